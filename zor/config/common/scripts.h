#pragma once
// The product's scripts that a request names: only a plain file name inside
// the product's script directory is accepted.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"

namespace common {

// The request body of the activation-script routes.
struct ActivateScriptType {
  std::string ScriptName;  // a file name inside the product's script directory
};
GO_RECORD(ActivateScriptType, (ScriptName, "script_name"))

// None when name is a single file name (not empty, no "/", no NUL, neither
// "." nor ".."); else ErrInvalidInput.
gofmt::error CheckScriptName(const std::string& name);

// The full path of the named script inside the product's script directory.
std::string ScriptPath(const std::string& name);

}  // namespace common
