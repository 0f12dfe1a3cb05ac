#pragma once
// The system's printf-style formatting, with Go's verbs and value forms.
//
//   gofmt::Sprintf("%s has %d items: %v", name, n, list)   // "x has 2 items: [a b]"
//
// Each conversion takes the next value. Verbs:
//   %v  natural form: texts as they are, integers in decimal, bools true/false,
//       floats shortest ('g' style, "1e+06"), an error as its text, no value
//       (nullptr, a null error or pointer, an empty optional) as <nil>, lists
//       as "[a b]", maps as "map[k:v k2:v2]" (keys sorted), records (GO_RECORD,
//       record.h) as "{a b}", a pointer to a record at the top level as "&{a b}",
//       other pointers as 0x… addresses.
//   %+v as %v with each record field as Name:value ("{Cn:a Fdn:b}").
//   %s  a text, an error's text, a Stringer's String(); lists and records apply
//       it to their elements.
//   %d  an integer in decimal (also %x %X %o %b %c); %t a bool; %q a quoted
//       text (Go's strconv.Quote) or quoted char; %x/%X a text or byte list as
//       hexadecimal; %p a pointer as 0x…; %e %f %g a float; %T the Go-style type
//       name; %% a percent sign.
//   Flags + - # 0 blank, a width and a precision are accepted; the
//   width pads each primitive value, the precision cuts texts and sets float
//   digits.
// Mistakes print as Go does: "%!d(string=abc)" for a verb that does not fit
// its value, "%!d(MISSING)" for a missing value, "%!(EXTRA int=1, string=a)"
// for values left over, "%!(NOVERB)" for a lone % at the end.
//
// Value kinds understood: bool; char (a one-character text); every other
// integer type; enums (their number); float/double; std::string,
// std::string_view, const char*, char arrays; nullptr; gofmt::error and any
// type derived from ErrorIface (by reference or shared_ptr); Stringers (a type
// with `std::string String() const`, used by %v %s %q %x %X); std::optional
// (the value; an empty one as Go's nil pointer, "<nil>" or "%!s(*string=<nil>)",
// and an empty optional list or map as Go's nil slice or map, "[]" or "map[]");
// raw and shared pointers; ranges (std::vector, std::array, std::set, ...);
// maps; GO_RECORD records. A vector/array of uint8_t prints as numbers with %v
// ("[1 2]") and as bytes with %s %q %x. Other types can specialise
// gofmt::Formatter<T> (static void Format(State&, const T&); a `static
// constexpr bool kStringer = true` in it says that Go prints the type through
// its String method).
// An unsupported type is a compile-time error.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"

namespace gofmt {

// Go's int and uint, 64 bits on this platform. C++'s own int and unsigned are
// Go's int32 and uint32, and are named so (%T, bad verbs, JSON type errors);
// std::int64_t and std::uint64_t are int64 and uint64.
using Int = long long;
using Uint = unsigned long long;
static_assert(sizeof(Int) == 8 && !std::same_as<Int, std::int64_t> && !std::same_as<Uint, std::uint64_t>,
              "Go's int must be a 64-bit type of its own");

class Arg;

// ---- the formatting functions ----------------------------------------------

// Formats according to format (fmt.Sprintf).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args);

// The values in their %v form, with a blank between two operands when neither
// is a text (fmt.Sprint).
template <class... A>
std::string Sprint(const A&... args);

// The values in their %v form, separated by blanks, then "\n" (fmt.Sprintln).
template <class... A>
std::string Sprintln(const A&... args);

// The whole list printed as one list value: "[", the values in their %v form
// separated by single blanks, "]". No values give "[]".
template <class... A>
std::string SprintList(const A&... args);

// A plain error whose text is the formatted text (fmt.Errorf without %w).
template <class... A>
error Errorf(std::string_view format, const A&... args);

// The same with values already packed (for wrappers that forward their
// arguments across a non-template boundary).
std::string Vsprintf(std::string_view format, std::span<const Arg> args);
std::string Vsprint(std::span<const Arg> args);
std::string Vsprintln(std::span<const Arg> args);
std::string VsprintList(std::span<const Arg> args);

// Go's strconv.Quote: a double-quoted text with \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// other non-printable characters; printable characters (letters, marks,
// numbers, punctuation, symbols of Unicode 13.0, as Go 1.19 has them, and the
// ASCII blank), non-ASCII ones included, stay as they are.
std::string Quote(std::string_view s);
// The same appended to out.
void AppendQuote(std::string& out, std::string_view s);

// UTF-8: the code point that starts at s[i] and its length in bytes; -1 and 1
// for a byte that does not start a valid sequence (overlong forms and
// surrogates included).
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
// Appends r in UTF-8 (U+FFFD for a value that is not a character).
void AppendRune(std::string& out, std::int32_t r);
// Whether Quote keeps r as it is (Go's strconv.IsPrint).
bool IsPrintRune(std::int32_t r);

// ---- formatter interface ---------------------------------------------------

// One conversion: verb, flags, width and precision (-1 when not given).
struct Directive {
  char verb = 'v';
  bool plus = false;    // a sign on numbers, ASCII-only %q
  bool plus_v = false;  // %+v: field names (the + of %+v is no sign)
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

// The output of one conversion. Formatters write through it.
class State {
 public:
  State(std::string& out, Directive d) : out_(out), directive_(d) {}
  const Directive& directive() const { return directive_; }
  char verb() const { return directive_.verb; }
  // %+v: records print their field names.
  bool plus() const { return directive_.plus_v; }
  // 0 for the operand itself, 1 and more inside lists, maps and records.
  int depth() const { return depth_; }

  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  // Writes s padded to the conversion's width.
  void Pad(std::string_view s);
  // Writes a text with the text verbs (%v %s %q %x %X), or a bad-verb mark.
  void Text(std::string_view s, std::string_view type_name = "string");
  // Writes a type name for %T.
  void TypeText(std::string_view name);
  // Writes "%!<verb>(<type>=<value>)".
  void BadVerb(std::string_view type_name, std::string_view value);
  // The same, the value written by render with %v and this conversion's
  // flags, width and precision, as Go prints it.
  template <class F>
  void BadVerbWith(std::string_view type_name, F&& render) {
    out_ += "%!";
    out_.push_back(directive_.verb);
    out_.push_back('(');
    out_.append(type_name);
    out_.push_back('=');
    State v(out_, directive_);
    v.directive_.verb = 'v';
    v.directive_.plus_v = false;
    v.depth_ = depth_;
    render(v);
    out_.push_back(')');
  }
  // Writes "<nil>" for %v and inside composites, "%!<verb>(<nil>)" otherwise.
  void Nil();

  // Runs f with the depth one deeper (for elements of composites).
  template <class F>
  void Nested(F&& f) {
    ++depth_;
    f();
    --depth_;
  }

 private:
  std::string& out_;
  Directive directive_;
  int depth_ = 0;
};

// Specialise for a type of your own: static void Format(State&, const T&).
template <class T>
struct Formatter;

// Formats one value with st's conversion.
template <class T>
void FormatValue(State& st, const T& v);

// The Go-style type name of T ("string", "int64", "[]string", the record's name).
template <class T>
std::string TypeName();

// A reference to one operand of any supported type. It refers to the value,
// which must outlive it.
class Arg {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Arg>) Arg(const T& v)  // NOLINT(google-explicit-constructor)
      : p_(static_cast<const void*>(std::addressof(v))),
        fmt_(&FormatThunk<T>),
        name_(&NameThunk<T>),
        is_text_(IsTextType<T>()) {}

  void Format(State& st) const { fmt_(st, p_); }
  std::string TypeName() const { return name_(); }
  // Whether the operand is a text (for Sprint's spacing rule).
  bool IsText() const { return is_text_; }

 private:
  template <class T>
  static void FormatThunk(State& st, const void* p) {
    FormatValue(st, *static_cast<const T*>(p));
  }
  template <class T>
  static std::string NameThunk() {
    return gofmt::TypeName<T>();
  }
  template <class T>
  static constexpr bool IsTextType();

  const void* p_;
  void (*fmt_)(State&, const void*);
  std::string (*name_)();
  bool is_text_;
};

}  // namespace gofmt

#include "platform/gofmt/gofmt_impl.h"
