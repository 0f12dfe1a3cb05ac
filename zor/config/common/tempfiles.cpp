/*
 * Clears leftover temporary files from a fixed list of product folders and logs each path removed;
 * run during a write, it could delete the file that write is about to rename.
 */
#include "zor/config/common/tempfiles.h"

#include <string>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

void RemoveStaleTemporaries() {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
  for (const char* dir :
       {paths::kConfigDir, paths::kCredsDir, paths::kRelCredsDir, paths::kCertDir, paths::kRootCADir}) {
    for (const std::string& path : safefile::RemoveTemporaries(paths::P(dir))) {
      log.Infof("Removed %s, left by an interrupted write", path);
    }
  }
}

}  // namespace common
