/*
 * Checks a requested script name and joins it to the script directory; the join checks nothing
 * itself, so CheckScriptName must accept the name before ScriptPath is used.
 */
#include "zor/config/common/scripts.h"

#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace common {

gofmt::error CheckScriptName(const std::string& name) {
  // With "/" refused, "." and ".." are the only names left that lead to a directory outside or
  // above a plain file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || strings::HasNul(name)) {
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid script name: not a file name in the script directory");
  }
  return nullptr;
}

std::string ScriptPath(const std::string& name) { return paths::Under(paths::kBinDir, name); }

}  // namespace common
