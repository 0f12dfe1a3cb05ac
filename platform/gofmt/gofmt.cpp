/*
 * Turns a format string and a span of arguments into text by the rules of Go's fmt package.
 * AppendVsprintf parses each % directive into a Directive, wraps it with the output string in a
 * State, and asks the next argument to format itself there. The functions in detail read that
 * directive, build the value's text and hand it back through Pad, Write or a bad-verb mark.
 * Everything is appended to one string, so positions in it are kept as offsets, which survive a
 * reallocation. Widths and text precisions count runes, which is why padding, quoting and cutting
 * rest on DecodeRune and its rule that a malformed byte is one rune of length 1.
 */
#include "platform/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/gofmt/append.h"
#include "platform/gofmt/printable_table.h"

namespace gofmt {

std::string QuoteWith(std::string_view s, bool ascii_only);

namespace {

// The kind of error NewError makes. The text is set at construction and Error returns a copy of
// it, so holders of the shared handle cannot alter it.
class PlainError : public ErrorIface {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Printable as Go's strconv.IsPrint judges it: letters, marks, numbers,
// punctuation, symbols and the ASCII blank, by Go's own Unicode 13.0 tables
// (a newer Unicode, as the host's libraries carry, would keep characters
// raw that Go escapes).
bool IsPrint(std::int32_t r) {
  // A negative r, which is how DecodeRune reports a malformed byte, also takes this branch and
  // comes out as not printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto u = static_cast<std::uint32_t>(r);
  const auto* end = std::end(detail::kPrintableRanges);
  // The ranges must be sorted and not overlap. upper_bound finds the first range that starts above
  // u, so the range before it is the one candidate, and u is printable if it does not pass that
  // range's inclusive end. When the first range already starts above u there is no range before it
  // to look at.
  const auto* it = std::upper_bound(std::begin(detail::kPrintableRanges), end, u,
                                    [](std::uint32_t v, const std::uint32_t(&range)[2]) { return v < range[0]; });
  return it != std::begin(detail::kPrintableRanges) && u <= (*(it - 1))[1];
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexLower[(v >> (4 * i)) & 0xF]);
}

void AppendQuotedRune(std::string& out, std::int32_t r, char quote, bool ascii_only = false) {
  // This comes before the printable test because the quote and the backslash are printable and
  // would otherwise go out raw. The other kind of quote needs no escape: a ' inside double quotes
  // stays as it is.
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? r < 0x80 && IsPrint(r) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendHexEscape(out, 'x', static_cast<std::uint32_t>(r), 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', static_cast<std::uint32_t>(r), 4);
  } else {
    AppendHexEscape(out, 'U', static_cast<std::uint32_t>(r), 8);
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // The step is at least 1 even on malformed bytes, so the loop ends, and each such byte counts as
  // one rune.
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// The first n runes of s.
std::string_view RunePrefix(std::string_view s, std::size_t n) {
  // i moves from rune to rune, so the cut cannot fall inside a character. The result is a view
  // into s and must not outlive it; if s has fewer than n runes, it is the whole of s.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

// Go's strconv.CanBackquote: valid UTF-8 without controls (tab aside),
// backquotes or a byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    i += n;
    // A length above 1 means a well-formed multi-byte character, so U+FFFD spelled out in the text
    // passes here, while a malformed byte has length 1 and is refused below.
    if (n > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r < 0) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The space and sharp flags combine. For the bytes of "hi" the plain form is 6869, space gives 68
// 69, sharp gives 0x6869, and both give 0x68 0x69. Empty input gives an empty text without a
// prefix.
std::string HexText(std::string_view s, bool upper, bool space, bool sharp) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (space && i > 0) out.push_back(' ');
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    // char may be signed, and a negative value would index outside the digit table.
    const auto b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Shortest decimal digits of v (v finite, > 0) and the position of the
// decimal point: v = 0.DIGITS * 10^dp.
void ShortestDigits(double v, int bits, std::string* digits, int* dp) {
  char buf[64];
  std::to_chars_result r;
  // A float32 must be narrowed back before its digits are sought, or the shortest text is the one
  // that identifies the widened double: 0.1f would come out as 0.10000000149011612 instead of 0.1.
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // The scientific form has its exponent after an 'e'. For 1234.5 the text is 1.2345e+03, which
  // gives the digits 12345 and dp = 3 + 1 = 4, that is 0.12345 * 10^4.
  const std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant) {
    if (c != '.') digits->push_back(c);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// Lays out digits from ShortestDigits with one digit before the point, so the exponent is dp - 1,
// written with a sign and at least two digits: "12345" with dp 4 gives 1.2345e+03. A single digit
// gets no point, as in 1e+06.
std::string ShortestE(const std::string& d, int dp, char e) {
  std::string out;
  out.push_back(d[0]);
  if (d.size() > 1) {
    out.push_back('.');
    out.append(d, 1, std::string::npos);
  }
  out.push_back(e);
  int x = dp - 1;
  out.push_back(x < 0 ? '-' : '+');
  if (x < 0) x = -x;
  if (x < 10) out.push_back('0');
  out += std::to_string(x);
  return out;
}

// Places the point by dp. A dp of 0 or less needs zeros after the point ("5" with -2 gives 0.005),
// a dp past the digits needs zeros at the end ("12" with 4 gives 1200), and otherwise the point
// falls at or inside the digits ("12345" with 4 gives 1234.5).
std::string ShortestF(const std::string& d, int dp) {
  std::string out;
  if (dp <= 0) {
    out = "0";
    out.push_back('.');
    out.append(static_cast<std::size_t>(-dp), '0');
    out += d;
  } else if (static_cast<std::size_t>(dp) >= d.size()) {
    out = d;
    out.append(static_cast<std::size_t>(dp) - d.size(), '0');
  } else {
    out = d.substr(0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(dp), std::string::npos);
  }
  return out;
}

}  // namespace

// ---- UTF-8 -----------------------------------------------------------------

std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // i must be below s.size(), as the first byte is read unchecked. Malformed input gives {-1, 1},
  // so a caller steps over one byte and tries again at the next.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The low six bits of the k-th byte after the first, or -1 both when the text ends early and
  // when the byte is no continuation byte, so a cut-off sequence is treated like a broken one.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out because they could only start an overlong spelling of an ASCII
  // character. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    const std::int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Three bytes could also spell values that fit in two, and the UTF-16 surrogates; UTF-8
    // permits neither.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const std::int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // A lead byte of F0 can still be overlong and F4 can still pass the last code point, so the
    // range is checked on the finished value.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

void AppendRune(std::string& out, std::int32_t r) {
  // What cannot be encoded becomes U+FFFD, so the bytes appended here are valid UTF-8 whatever r
  // is.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---- records ---------------------------------------------------------------

std::string detail::PackagePrefix(std::string_view spelled) {
  // Template arguments are not part of a record's spelling, so "::" only
  // separates scopes here.
  std::string_view package;
  // Walks the scopes from left to right and keeps the last named one; the type's own name follows
  // the last "::" and is not considered. Unnamed namespaces, spelled with a leading { or (, are
  // passed over: app::store::T gives "store.", app::{anonymous}::T gives "app.", and a bare T
  // gives an empty prefix.
  for (std::size_t at = spelled.find("::"); at != std::string_view::npos; at = spelled.find("::")) {
    const std::string_view scope = spelled.substr(0, at);
    if (!scope.empty() && scope.front() != '{' && scope.front() != '(') package = scope;
    spelled.remove_prefix(at + 2);
  }
  return package.empty() ? std::string() : std::string(package) + ".";
}

// ---- errors ----------------------------------------------------------------

error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

std::string ErrorText(const error& err) { return err ? err->Error() : "<nil>"; }

// ---- texts -----------------------------------------------------------------

namespace {

// Bytes that stand for themselves inside double quotes: printable ASCII but
// the quote and the backslash.
constexpr std::array<bool, 256> kPlainQuoted = [] {
  // Bytes from 0x80 up stay false, so any non-ASCII byte ends the fast run in AppendQuoteWith and
  // is decoded.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Multiplying this by a byte value repeats the value in all eight bytes of a word.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether some byte of x is zero.
constexpr std::uint64_t AnyZeroByte(std::uint64_t x) { return (x - kEachByte) & ~x & kHighBits; }

// Whether all eight bytes of x are plain, tested together.
constexpr bool PlainWord(std::uint64_t x) {
  // A byte below 0x20 borrows when 0x20 is taken from it, which sets its high bit: 0x0A becomes
  // 0xEA, while 0x41 becomes 0x21. The borrow can also mark the byte above, but only when a lower
  // byte was truly below 0x20, so the yes-or-no answer is exact even though the position is not.
  const std::uint64_t below_blank = (x - kEachByte * 0x20) & ~x & kHighBits;
  // XOR with a repeated character turns a matching byte into zero, so the quote, the backslash and
  // DEL are each found by the zero-byte test.
  return ((x & kHighBits) | below_blank | AnyZeroByte(x ^ (kEachByte * '"')) | AnyZeroByte(x ^ (kEachByte * '\\')) |
          AnyZeroByte(x ^ (kEachByte * 0x7F))) == 0;
}

// ascii_only: strconv.QuoteToASCII, every non-ASCII character escaped.
void AppendQuoteWith(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of plain bytes in one go, then look at what ends it.
    std::size_t j = i;
    // memcpy allows the read at any alignment, and byte order does not matter because the test
    // asks about the word as a whole. The byte loop below then finds the exact place where the run
    // ends and takes the last bytes that do not fill a word.
    for (std::uint64_t word; j + 8 <= s.size(); j += 8) {
      std::memcpy(&word, s.data() + j, 8);
      if (!PlainWord(word)) break;
    }
    while (j < s.size() && kPlainQuoted[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    auto [r, n] = DecodeRune(s, j);
    // The raw byte is escaped, not the -1 that stands for it, so the byte can be read back from
    // the \x form.
    if (r < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[j]), 2);
    } else if (r >= 0x80 && !ascii_only && IsPrint(r)) {
      // The bytes have just been decoded as valid, so they are copied instead of being encoded
      // again.
      out.append(s.data() + j, n);
    } else {
      AppendQuotedRune(out, r, '"', ascii_only);
    }
    i = j + n;
  }
  out.push_back('"');
}

}  // namespace

bool IsPrintRune(std::int32_t r) { return IsPrint(r); }

void AppendQuote(std::string& out, std::string_view s) { AppendQuoteWith(out, s, false); }

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  // Exact when nothing needs an escape: the text and its two quotes.
  out.reserve(s.size() + 2);
  AppendQuoteWith(out, s, ascii_only);
  return out;
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit rather than a comparison with 0, so that negative zero keeps its sign and prints as
  // -0. The digits are worked out from the absolute value and the sign is put back at the end.
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  std::string body;
  if (prec < 0) {
    std::string d;
    // ShortestDigits does not take 0, so zero is given by hand as the digit 0 with the point after
    // it: 0 in the 'f' layout, 0e+00 in the 'e' layout.
    int dp = 1;
    if (a == 0) {
      d = "0";
    } else {
      ShortestDigits(a, bits, &d, &dp);
    }
    switch (fmt) {
      case 'e':
      case 'E':
        body = ShortestE(d, dp, fmt);
        break;
      case 'f':
        body = ShortestF(d, dp);
        break;
      default: {  // 'g', 'G'
        const int exp = dp - 1;
        // Exponents from -4 to 5 are written plainly and the rest in scientific form: 123456 stays
        // 123456 but 1000000 becomes 1e+06, and 0.0001 stays while 0.00001 becomes 1e-05.
        if (a != 0 && (exp < -4 || exp >= 6)) {
          body = ShortestE(d, dp, fmt == 'G' ? 'E' : 'e');
        } else {
          body = ShortestF(d, dp);
        }
        break;
      }
    }
  } else {
    // With a precision the work goes to printf, using a format such as %.*f, so fmt must be a
    // floating-point conversion printf knows. The first call measures the text; the second needs
    // one more byte for its terminator, which is cut off again.
    char f[8] = {'%', '.', '*', fmt, 0};
    const int n = std::snprintf(nullptr, 0, f, prec, a);
    body.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), f, prec, a);
    body.resize(static_cast<std::size_t>(n));
  }
  return neg ? "-" + body : body;
}

// ---- State -----------------------------------------------------------------

void State::Pad(std::string_view s) {
  // A negative width means that none was given.
  if (directive_.width < 0) {
    out_.append(s);
    return;
  }
  // The width is measured in runes, not bytes: "é" is two bytes, but a width of 3 adds two fill
  // characters.
  const std::size_t n = RuneCount(s);
  const std::size_t w = static_cast<std::size_t>(directive_.width);
  if (n >= w) {
    out_.append(s);
    return;
  }
  const std::size_t fill = w - n;
  // The minus flag wins over the zero flag, since zeros at the end would change how a number
  // reads.
  if (directive_.minus) {
    out_.append(s);
    out_.append(fill, ' ');
  } else {
    out_.append(fill, directive_.zero ? '0' : ' ');
    out_.append(s);
  }
}

void State::Text(std::string_view s, std::string_view type_name) {
  switch (directive_.verb) {
    case 'v':
    case 's':
      // The precision cuts text by runes for v, s and q, but by bytes for x and X below, where
      // each byte is printed on its own.
      Pad(directive_.prec >= 0 ? RunePrefix(s, static_cast<std::size_t>(directive_.prec)) : s);
      return;
    case 'q': {
      // The cut comes before the quoting, so the quotes and escapes do not count against the
      // precision: %.2q of abc gives "ab".
      const std::string_view t = directive_.prec >= 0 ? RunePrefix(s, static_cast<std::size_t>(directive_.prec)) : s;
      // Backquotes are used only if the text can stand between them unescaped; otherwise # has no
      // effect and the double-quoted form is used, where + asks for ASCII only.
      if (directive_.sharp && CanBackquote(t)) {
        Pad("`" + std::string(t) + "`");
      } else {
        Pad(QuoteWith(t, directive_.plus));
      }
      return;
    }
    case 'x':
    case 'X':
      Pad(HexText(directive_.prec >= 0 ? s.substr(0, static_cast<std::size_t>(directive_.prec)) : s,
                  directive_.verb == 'X', directive_.space, directive_.sharp));
      return;
    default:
      BadVerbWith(type_name, [&](State& v) { v.Text(s); });
  }
}

void State::TypeText(std::string_view name) {
  // The precision shortens a type's name but leaves the <nil> mark whole.
  Pad(directive_.prec >= 0 && name != "<nil>" ? RunePrefix(name, static_cast<std::size_t>(directive_.prec)) : name);
}

// Gives the form %!verb(type=value), for example %!d(bool=true). It goes straight to the output,
// so the directive's width is not applied to it.
void State::BadVerb(std::string_view type_name, std::string_view value) {
  out_ += "%!";
  out_.push_back(directive_.verb);
  out_.push_back('(');
  out_.append(type_name);
  out_.push_back('=');
  out_.append(value);
  out_.push_back(')');
}

void State::Nil() {
  // Inside a list, map or record a nil interface prints as <nil> whatever the
  // verb; only the operand itself gets the bad-verb mark.
  if (depth_ > 0) {
    Write("<nil>");
    return;
  }
  if (directive_.verb == 'v') {
    Pad("<nil>");
    return;
  }
  // For %d this gives %!d(<nil>), with no type name because a nil interface has none to show.
  out_ += "%!";
  out_.push_back(directive_.verb);
  out_ += "(<nil>)";
}

namespace detail {

namespace {
// Pads to the width with blanks whatever the 0 flag says.
void PadBlanks(State& st, std::string_view s) {
  const Directive& sp = st.directive();
  const std::size_t n = RuneCount(s);
  // The comparison comes before the subtraction because the sizes are unsigned and a text wider
  // than the width would wrap to a huge fill.
  const std::size_t fill =
      sp.width > 0 && static_cast<std::size_t>(sp.width) > n ? static_cast<std::size_t>(sp.width) - n : 0;
  if (!sp.minus) st.Write(std::string(fill, ' '));
  st.Write(s);
  if (sp.minus) st.Write(std::string(fill, ' '));
}
}  // namespace

// The sign and the magnitude arrive apart so that the lowest signed 64-bit value fits. The c, q
// and U verbs are finished inside the switch; the others pick a base, digits and prefix there and
// share the code after it.
void FormatInteger(State& st, std::uint64_t magnitude, bool negative, std::string_view type_name) {
  const Directive& sp = st.directive();
  int base = 10;
  const char* digits = kHexLower;
  std::string prefix;
  switch (sp.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = kHexUpper;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = sp.sharp ? "0o0" : "0o";  // # adds octal's own 0 after the 0o
      break;
    case 'b':
      base = 2;
      if (sp.sharp) prefix = "0b";
      break;
    case 'c':
    case 'q': {
      // A negative or too large number is no character and becomes U+FFFD. The range is tested
      // before the narrowing, which could otherwise turn a large number into a valid character.
      const auto r = negative || magnitude > 0x10FFFF ? std::int32_t{0xFFFD} : static_cast<std::int32_t>(magnitude);
      std::string out;
      if (sp.verb == 'c') {
        AppendRune(out, r);
      } else {
        out.push_back('\'');
        AppendQuotedRune(out, r, '\'', sp.plus);
        out.push_back('\'');
      }
      st.Pad(out);
      return;
    }
    case 'U': {
      // The value as Go holds it: a negative one in two's complement.
      const std::uint64_t u = negative ? std::uint64_t(0) - magnitude : magnitude;
      std::string hex;
      // The test for an empty hex makes 0 give one digit. Zeros then bring it to at least four, so
      // 0x41 prints as U+0041; a precision above 4 raises that minimum.
      for (std::uint64_t x = u; x > 0 || hex.empty(); x >>= 4) hex.insert(hex.begin(), kHexUpper[x & 0xF]);
      const std::size_t digits = sp.prec > 4 ? static_cast<std::size_t>(sp.prec) : 4;
      if (hex.size() < digits) hex.insert(0, digits - hex.size(), '0');
      std::string out = "U+" + hex;
      if (sp.sharp && u <= 0x10FFFF && IsPrint(static_cast<std::int32_t>(u))) {
        out += " '";
        AppendRune(out, static_cast<std::int32_t>(u));
        out.push_back('\'');
      }
      PadBlanks(st, out);
      return;
    }
    default:
      st.BadVerbWith(type_name, [&](State& v) { FormatInteger(v, magnitude, negative, type_name); });
      return;
  }
  // As Go: a precision of 0 writes nothing of a 0 (no sign, no prefix)
  // but the padding.
  if (sp.prec == 0 && magnitude == 0) {
    PadBlanks(st, "");
    return;
  }
  // As Go: the 0 flag becomes a digit count (not counting the prefix), and
  // the padding is blanks.
  std::string num;
  // The loop below yields no digits for 0, so 0 is written by hand. The loop also uses magnitude
  // up and produces the lowest digit first, hence the reverse.
  if (magnitude == 0) {
    num = "0";
  } else {
    while (magnitude > 0) {
      num.push_back(digits[magnitude % static_cast<std::uint64_t>(base)]);
      magnitude /= static_cast<std::uint64_t>(base);
    }
    std::reverse(num.begin(), num.end());
  }
  const bool signed_out = negative || sp.plus || sp.space;
  int min_digits = sp.prec;
  // One place is kept for the sign: %05d of -42 pads the digits to four and gives -0042. An
  // explicit precision switches this off, so %08.3d of 5 gives 005 after five blanks.
  if (sp.prec < 0 && sp.zero && !sp.minus && sp.width > 0) min_digits = sp.width - (signed_out ? 1 : 0);
  if (min_digits > 0 && num.size() < static_cast<std::size_t>(min_digits)) {
    num.insert(0, static_cast<std::size_t>(min_digits) - num.size(), '0');
  }
  // A number that already starts with 0 does not need octal's extra 0: %#o of 0 gives 0 rather
  // than 00, and %#O of 0 gives 0o0. The prefix cannot be empty here, since both octal verbs set
  // one under #.
  if (base == 8 && sp.sharp && num[0] == '0') prefix.resize(prefix.size() - 1);
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  // PadBlanks and not Pad, because the 0 flag has already been spent on the digits and zeros here
  // would land before the sign.
  PadBlanks(st, sign + prefix + num);
}

void FormatBool(State& st, bool v) {
  if (st.verb() == 't' || st.verb() == 'v') {
    st.Pad(v ? "true" : "false");
  } else {
    st.BadVerbWith("bool", [&](State& s) { FormatBool(s, v); });
  }
}

void FormatFloatValue(State& st, double v, int bits) {
  const Directive& sp = st.directive();
  char verb = sp.verb;
  // -1 asks FormatFloat for the shortest digits, the default for v and g; e and f default to six
  // places. A precision in the directive replaces either.
  int prec = -1;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'g':
    case 'G':
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      prec = 6;
      break;
    default:
      st.BadVerbWith(bits == 32 ? "float32" : "float64", [&](State& s) { FormatFloatValue(s, v, bits); });
      return;
  }
  if (verb == 'F') verb = 'f';
  if (sp.prec >= 0) prec = sp.prec;
  // As Go: a sign place first, then the flags.
  std::string num = FormatFloat(v, verb, prec, bits);
  // From here num[0] holds a sign place, which the steps below rely on when they look at num[1] or
  // start from index 1.
  if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  // The second character tells infinity and NaN apart from digits. They are padded with blanks
  // even under the 0 flag, and NaN drops its sign place unless + or a blank was asked for, while
  // +Inf keeps its plus.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
    PadBlanks(st, num);
    return;
  }
  if (sp.sharp) {
    // A decimal point always, and %g's trailing zeros kept.
    int digits = 0;
    // For g this is how many significant digits the result should show; the loop counts down those
    // already there. For e and f it starts at 0 and so adds no zeros.
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        point = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and the zeros go before it: %#g of 1000000
        // turns 1e+06 into 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') nonzero = true;
        // Leading zeros are not significant, so 0.05 has used one digit of six and becomes
        // 0.0500000.
        if (nonzero) --digits;
      }
    }
    if (!point) {
      // In a plain 0 the zero itself counts as a digit, so %#g gives 0.00000, six digits in all.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }
  // A plus is shown only when asked for; a minus, or the blank that replaced the plus above, is
  // kept.
  if (sp.plus || num[0] != '+') {
    // Pad would put its zeros before the sign, so this case is written out here: %+06.1f of 2.5
    // gives +002.5. Without a sign, Pad's own zeros are right.
    if (sp.zero && !sp.minus && sp.width > static_cast<int>(num.size())) {
      // The sign before the zeros.
      st.Write(num[0]);
      st.Write(std::string(static_cast<std::size_t>(sp.width) - num.size(), '0'));
      st.Write(std::string_view(num).substr(1));
      return;
    }
    st.Pad(num);
    return;
  }
  st.Pad(std::string_view(num).substr(1));
}

void FormatPointer(State& st, const void* p, std::string_view type_name) {
  const auto u = reinterpret_cast<std::uintptr_t>(p);
  char buf[32];
  switch (st.verb()) {
    case 'p':
    case 'v':
      // The buffer of 32 holds the longest form, a 64-bit address of 16 hex digits with its
      // prefix, or 20 digits in decimal. A null pointer prints as 0x0.
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(u));
      break;
    case 'x':
      std::snprintf(buf, sizeof buf, st.directive().sharp ? "0x%llx" : "%llx", static_cast<unsigned long long>(u));
      break;
    case 'X':
      std::snprintf(buf, sizeof buf, st.directive().sharp ? "0X%llX" : "%llX", static_cast<unsigned long long>(u));
      break;
    case 'd':
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u));
      break;
    default:
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(u));
      st.BadVerb(type_name, buf);
      return;
  }
  st.Pad(buf);
}

// Prints 0 as a hexadecimal integer with the # flag turned round, so a plain directive gives 0x0
// and # gives 0. The changed directive needs a State of its own; FormatInteger has applied the
// width there, so the result is written without padding it again.
void FormatNullAddress(State& st) {
  Directive d = st.directive();
  d.verb = 'x';
  d.sharp = !d.sharp;  // # drops the 0x
  std::string out;
  State hex(out, d);
  FormatInteger(hex, 0, false, "uintptr");
  st.Write(out);
}

void FormatBytes(State& st, std::string_view bytes, std::string_view type_name) { st.Text(bytes, type_name); }

void FormatError(State& st, const ErrorIface& e) {
  switch (st.verb()) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      // The string Error returns lives until Text has returned, by which time its characters are
      // in the output.
      st.Text(e.Error(), "error");
      return;
    default:
      st.BadVerbWith("error", [&](State& s) { s.Text(e.Error()); });
  }
}

}  // namespace detail

// ---- the printers ----------------------------------------------------------

namespace {

// Formats with a fresh Directive, so no flag, width or precision from a surrounding format reaches
// the value.
void FormatArgV(std::string& out, const Arg& a) {
  State st(out, Directive{});
  a.Format(st);
}

}  // namespace

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // Only a guess at the final size, the format plus 16 bytes for each argument; the string still
  // grows when needed.
  out.reserve(format.size() + 16 * args.size());
  AppendVsprintf(out, format, args);
  return out;
}

// Copies literal text in runs up to the next %, then reads flags, width, precision and verb in
// that order. Mistakes in the format do not stop the caller: they show as marks in the output.
// What out already holds is left in place.
void AppendVsprintf(std::string& out, std::string_view format, std::span<const Arg> args, AfterValue after) {
  std::size_t argi = 0;
  const std::size_t n = format.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Directive sp;
    // flags
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    // width
    if (i < n && format[i] >= '0' && format[i] <= '9') {
      // The flag loop has taken any leading zeros, so in %05d the 0 is the flag and the width is
      // 5.
      int w = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') w = w * 10 + (format[i++] - '0');
      sp.width = w;
    }
    // precision
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means a precision of 0, not the absence of one.
      int p = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') p = p * 10 + (format[i++] - '0');
      sp.prec = p;
    }
    // The format ended inside a directive. The arguments not yet used are still reported as extra
    // after the loop.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // %% takes no argument, and flags or a width between the two signs have no effect.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    sp.verb = verb;
    // With v the plus asks for the fuller form of the value, so it moves to its own flag; left in
    // place it would put a + before each number and make quoting ASCII only.
    if (verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plus_v = true;
    }
    // Nothing is consumed and the scan goes on: %d %d with the single value 1 gives 1
    // %!d(MISSING).
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Taken before the value is written, so after sees where its text starts. The callback may
    // shorten out, and what follows is appended at the new end.
    const std::size_t begin = out.size();
    State st(out, sp);
    args[argi++].Format(st);
    if (after) after(out, begin);
  }
  // Leftover arguments are listed as type=value, separated by commas, inside %!(EXTRA ...). A nil
  // has no type to name and is shown as <nil> alone, without a call to after.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      const std::string t = args[k].TypeName();
      if (t == "<nil>") {
        out += "<nil>";
        continue;
      }
      out += t;
      out.push_back('=');
      const std::size_t begin = out.size();
      FormatArgV(out, args[k]);
      if (after) after(out, begin);
    }
    out.push_back(')');
  }
}

std::string Vsprint(std::span<const Arg> args) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // A blank goes between two operands only when neither is text: 1, 2, "a", 3 gives 1 2a3.
    // Vsprintln below puts one between all operands.
    if (k > 0 && !args[k].IsText() && !args[k - 1].IsText()) out.push_back(' ');
    FormatArgV(out, args[k]);
  }
  return out;
}

std::string Vsprintln(std::span<const Arg> args) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    FormatArgV(out, args[k]);
  }
  out.push_back('\n');
  return out;
}

std::string VsprintList(std::span<const Arg> args) {
  std::string out;
  AppendVsprintList(out, args);
  return out;
}

// Writes the values as a bracketed list separated by blanks, [] when there are none. Nested marks
// each value as an element of a list rather than an operand of its own.
void AppendVsprintList(std::string& out, std::span<const Arg> args, AfterValue after) {
  out.push_back('[');
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    // Taken after the blank, so that after gets the value's text without the separator.
    const std::size_t begin = out.size();
    State st(out, Directive{});
    st.Nested([&] { args[k].Format(st); });
    if (after) after(out, begin);
  }
  out.push_back(']');
}

}  // namespace gofmt
