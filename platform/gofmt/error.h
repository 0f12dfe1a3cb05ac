#pragma once
// The system's error value: what Go calls `error`. An error is a shared,
// immutable object with a text; "no error" is the null handle.
//
//   gofmt::error err = gofmt::NewError("boom");
//   if (err) log(err->Error());
//
// Richer error kinds (coded errors and the like) derive from ErrorIface, travel
// as gofmt::error and are recognised with std::dynamic_pointer_cast.
#include <memory>
#include <string>
#include <string_view>

namespace gofmt {

class ErrorIface {
 public:
  virtual ~ErrorIface() = default;
  // The error's text.
  virtual std::string Error() const = 0;
};

// An error, or none (null).
using error = std::shared_ptr<const ErrorIface>;

// A plain error with a fixed text.
error NewError(std::string text);

// The text of err, or "<nil>" when there is none.
std::string ErrorText(const error& err);

// Errorf (format with values, giving a plain error) is declared in gofmt.h.

}  // namespace gofmt
