#pragma once
// Vsprintf and VsprintList (gofmt.h) appending to a buffer the caller keeps,
// so that a caller formatting often allocates nothing once its buffer is warm.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/gofmt/gofmt.h"

namespace gofmt {

// Called after each value's text is appended to out, with the offset where
// that text begins, so that the caller may shorten it (the log cuts what a
// client chose to a bounded length).
using AfterValue = void (*)(std::string& out, std::size_t begin);

void AppendVsprintf(std::string& out, std::string_view format, std::span<const Arg> args, AfterValue after = nullptr);
void AppendVsprintList(std::string& out, std::span<const Arg> args, AfterValue after = nullptr);

}  // namespace gofmt
