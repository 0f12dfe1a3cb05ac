#pragma once
// A request's form, read once and then looked up as often as needed:
//
//   https::Form form = https::ParseForm(req, std::move(req.body));  // when TakesFormBody(req)
//   std::string timeout = form.Value("timeout");
//
// The form is the fields of a form-encoded body (POST, PUT and PATCH only),
// then the query arguments, then the non-file fields of a multipart body, in
// that order of lookup. A body that cannot be read gives no fields, and its
// fault is kept in err(); the query still counts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/https/headers.h"

namespace https {

// Form-encoded bodies beyond this are not read.
inline constexpr size_t kMaxFormBody = size_t(10) << 20;
// What the fields of a multipart body may hold: each field costs its value,
// its name and kFieldOverhead bytes. A body over it gives no fields.
inline constexpr size_t kMaxMultipartFields = 10000000 + (size_t(10) << 20);
inline constexpr size_t kFieldOverhead = 200;
// The longest boundary a multipart type may name; one longer makes the type
// malformed, as a malformed parameter does.
inline constexpr size_t kMaxBoundary = 70;

class Form {
 public:
  // A non-file field of a multipart body: its name and where its value lies
  // in the kept body.
  struct Field {
    std::string name;
    size_t offset = 0, size = 0;
  };

  Form() = default;

  // The first value of name, or "".
  std::string Value(std::string_view name) const;
  // Why the body gave no fields; none when it did or when there was no form body.
  const gofmt::error& err() const { return err_; }

 private:
  friend Form ParseForm(const Request& r, std::string body);

  // Where the next delimiter line ("\n" + delim) of a multipart body at or
  // after from starts, or npos. Text that merely begins like the delimiter (the
  // boundary followed by anything but blanks, a line end, "--" or the end) is
  // part content. The bytes of body it read are added to *read when given: at
  // most twice the body's size when delim holds no line break.
  size_t FindDelimiter(std::string_view body, std::string_view delim, size_t from, size_t* read = nullptr);

  std::string body_;  // the form body, kept whole; fields point into it
  std::string query_;
  bool encoded_ = false;       // body_ is a form-encoded body that is read
  std::vector<Field> fields_;  // a multipart body's non-file fields, in order
  gofmt::error err_;
};

// Whether the request's body is a form body: a form-encoded one of a POST,
// PUT or PATCH, or a multipart one. Reading the form takes such a body away.
bool TakesFormBody(const Request& r);

// The form of r, with body in place of r.body; body is only read when
// TakesFormBody(r). The result keeps body.
Form ParseForm(const Request& r, std::string body);

// Where the next delimiter line ("\n" + delim) of a multipart body at or
// after from starts, or npos. Text that merely begins like the delimiter (the
// boundary followed by anything but blanks, a line end, "--" or the end) is
// part content. The bytes of body it read are added to *read when given: at
// most twice the body's size when delim holds no line break.
size_t FindDelimiter(std::string_view body, std::string_view delim, size_t from, size_t* read = nullptr);

}  // namespace https
