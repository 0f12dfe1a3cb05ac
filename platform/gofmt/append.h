#pragma once
// Vsprintf and VsprintList (gofmt.h) appending to a buffer the caller keeps,
// so that a caller formatting often allocates nothing once its buffer is warm.
#include <span>
#include <string>
#include <string_view>

#include "platform/gofmt/gofmt.h"

namespace gofmt {

void AppendVsprintf(std::string& out, std::string_view format, std::span<const Arg> args);
void AppendVsprintList(std::string& out, std::span<const Arg> args);

}  // namespace gofmt
