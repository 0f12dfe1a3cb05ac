/*
 * Reads JSON text and writes it back out in the manner of Go's encoding/json, and holds the
 * base64, float and error-text helpers that go with it. Reading takes two passes: Scanner checks
 * the bytes one at a time and yields Go's error texts and offsets, then Reader walks the same text
 * again to build a tree. Reader does few checks of its own, so CheckValid or ScanFirst must have
 * accepted the text first. Scanning, building and dumping keep nesting on explicit stacks, while
 * FormatTree, which prints trees for gofmt, recurses.
 */
#include "platform/gojson/gojson.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace gojson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// One shared instance: ScanFirst returns it and IsEOF compares with it.
const gofmt::error& EofError() {
  static const gofmt::error e = gofmt::NewError("EOF");
  return e;
}

using gofmt::AppendRune;
using gofmt::DecodeRune;

// Go's quoting of one input byte in syntax errors: 'x', '\'', '"', '\n'.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled by hand because the general path below borrows double-quote
  // rules, which escape " and leave ' bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, not as a piece of UTF-8, so 0xE9 is shown as U+00E9.
  // Quote's own double quotes are then cut off and single ones put on.
  AppendRune(utf8, c);
  const std::string q = gofmt::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---- scanner ---------------------------------------------------------------

// Go's JSON scanner: one step per input byte, the nesting kept on an explicit
// stack (so depth costs no native stack), the same error texts and offsets.
class Scanner {
 public:
  // What a byte meant to the scanner. A number has no closing byte, so the byte after it gives the
  // code: in "[1,2]" the comma returns kArrayValue and so also ends the 1. kEnd says that the
  // top-level value ended before this byte.
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError
  };

  // The caller raises bytes_ before each input byte, so that error offsets count the offending
  // byte. After an error the state stays kError and err_ keeps the first complaint.
  int Step(unsigned char c) {
    switch (state_) {
      case St::kBeginValueOrEmpty:
        return BeginValueOrEmpty(c);
      case St::kBeginValue:
        return BeginValue(c);
      case St::kBeginStringOrEmpty:
        return BeginStringOrEmpty(c);
      case St::kBeginString:
        return BeginString(c);
      case St::kEndValue:
        return EndValue(c);
      case St::kEndTop:
        return EndTop(c);
      case St::kInString:
        return InString(c);
      case St::kInStringEsc:
        return InStringEsc(c);
      case St::kEscU:
        return EscHex(c, St::kEscU1);
      case St::kEscU1:
        return EscHex(c, St::kEscU12);
      case St::kEscU12:
        return EscHex(c, St::kEscU123);
      case St::kEscU123:
        return EscHex(c, St::kInString);
      case St::kNeg:
        return Neg(c);
      case St::kOne:
        return One(c);
      case St::kZero:
        return Zero(c);
      case St::kDot:
        return Dot(c);
      case St::kDot0:
        return Dot0(c);
      case St::kE:
        return E(c);
      case St::kESign:
        return ESign(c);
      case St::kE0:
        return E0(c);
      case St::kT:
        return Lit(c, 'r', St::kTr, "in literal true (expecting 'r')");
      case St::kTr:
        return Lit(c, 'u', St::kTru, "in literal true (expecting 'u')");
      case St::kTru:
        return Lit(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
      case St::kF:
        return Lit(c, 'a', St::kFa, "in literal false (expecting 'a')");
      case St::kFa:
        return Lit(c, 'l', St::kFal, "in literal false (expecting 'l')");
      case St::kFal:
        return Lit(c, 's', St::kFals, "in literal false (expecting 's')");
      case St::kFals:
        return Lit(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
      case St::kN:
        return Lit(c, 'u', St::kNu, "in literal null (expecting 'u')");
      case St::kNu:
        return Lit(c, 'l', St::kNul, "in literal null (expecting 'l')");
      case St::kNul:
        return Lit(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      case St::kError:
        return kError;
    }
    return kError;
  }

  // The end of the input: kEnd when a whole value was read, else kError.
  int Eof() {
    // An error may be waiting here that no Step has returned: for "1 x" the last byte records it
    // but gives kEnd.
    if (err_) return kError;
    if (end_top_) return kEnd;
    // A trial space closes a literal that only the end of the input ends, such as "12". In "1."
    // the space is itself the bad byte and sets err_, so the general message below is used only
    // when nothing else was recorded, as for "[1" or empty input.
    Step(' ');
    if (end_top_) return kEnd;
    if (!err_) err_ = std::make_shared<SyntaxError>("unexpected end of JSON input", bytes_);
    return kError;
  }

  std::size_t bytes_ = 0;  // bytes stepped so far (kept by the caller)
  gofmt::error err_;

 private:
  // kEndValue covers the gap after a finished value or object key; the top of nest_ decides what
  // may follow there. The kEscU states count the hex digits read so far, and the kT, kF and kN
  // families the letters of a literal.
  enum class St : std::uint8_t {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kEscU,
    kEscU1,
    kEscU12,
    kEscU123,
    kNeg,
    kOne,
    kZero,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError
  };
  // One entry per open container. An object's entry flips between key and value at each colon and
  // comma, an array's stays the same.
  enum Nest : std::uint8_t { kObjectKeyState, kObjectValueState, kArrayValueState };
  // 10000 open containers are accepted; opening one more is an error.
  static constexpr std::size_t kMaxDepth = 10000;

  static bool Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Moves to kError for good, which is why callers may set state_ first and still fail afterwards.
  int Error(unsigned char c, std::string_view context) {
    state_ = St::kError;
    err_ = std::make_shared<SyntaxError>("invalid character " + QuoteChar(c) + " " + std::string(context), bytes_);
    return kError;
  }

  // Callers set the next state before calling, because on too deep a nesting Error must have the
  // last word on state_.
  int Push(unsigned char c, Nest n, int op) {
    nest_.push_back(n);
    if (nest_.size() <= kMaxDepth) return op;
    return Error(c, "exceeded max depth");
  }

  // Closing the outermost container sets end_top_ at once, so Eof needs no further byte after
  // "{}".
  void Pop() {
    nest_.pop_back();
    if (nest_.empty()) {
      state_ = St::kEndTop;
      end_top_ = true;
    } else {
      state_ = St::kEndValue;
    }
  }

  int BeginValueOrEmpty(unsigned char c) {
    if (Space(c)) return kSkipSpace;
    // Only the state right after '[' comes through here, so "[]" is accepted. After a comma the
    // state is kBeginValue, and "[1,]" fails on the bracket.
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  int BeginValue(unsigned char c) {
    if (Space(c)) return kSkipSpace;
    switch (c) {
      case '{':
        state_ = St::kBeginStringOrEmpty;
        return Push(c, kObjectKeyState, kBeginObject);
      case '[':
        state_ = St::kBeginValueOrEmpty;
        return Push(c, kArrayValueState, kBeginArray);
      case '"':
        state_ = St::kInString;
        return kBeginLiteral;
      case '-':
        state_ = St::kNeg;
        return kBeginLiteral;
      case '0':
        state_ = St::kZero;
        return kBeginLiteral;
      case 't':
        state_ = St::kT;
        return kBeginLiteral;
      case 'f':
        state_ = St::kF;
        return kBeginLiteral;
      case 'n':
        state_ = St::kN;
        return kBeginLiteral;
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      state_ = St::kOne;
      return kBeginLiteral;
    }
    return Error(c, "looking for beginning of value");
  }

  int BeginStringOrEmpty(unsigned char c) {
    if (Space(c)) return kSkipSpace;
    if (c == '}') {
      // The entry still says that a key is awaited, and EndValue accepts '}' only after a value.
      // Without the switch "{}" would fail with "after object key".
      nest_.back() = kObjectValueState;
      return EndValue(c);
    }
    return BeginString(c);
  }

  // Reached straight from the state after a comma as well, where '}' is not allowed: {"a":1,}
  // fails here.
  int BeginString(unsigned char c) {
    if (Space(c)) return kSkipSpace;
    if (c == '"') {
      state_ = St::kInString;
      return kBeginLiteral;
    }
    return Error(c, "looking for beginning of object key string");
  }

  // Judges the first byte after a value or key. Number states pass on the byte they cannot use, so
  // it is handled in the same step and must not be fed again.
  int EndValue(unsigned char c) {
    // A top-level string, number or word has no entry on the stack, so its end is noticed only at
    // the byte after it.
    if (nest_.empty()) {
      state_ = St::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (Space(c)) {
      state_ = St::kEndValue;
      return kSkipSpace;
    }
    switch (nest_.back()) {
      case kObjectKeyState:
        if (c == ':') {
          nest_.back() = kObjectValueState;
          state_ = St::kBeginValue;
          return kObjectKey;
        }
        return Error(c, "after object key");
      case kObjectValueState:
        if (c == ',') {
          nest_.back() = kObjectKeyState;
          state_ = St::kBeginString;
          return kObjectValue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Error(c, "after object key:value pair");
      case kArrayValueState:
        if (c == ',') {
          state_ = St::kBeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Error(c, "after array element");
    }
    return Error(c, "");
  }

  int EndTop(unsigned char c) {
    // The complaint about a byte after the value comes with the next step.
    if (!Space(c)) Error(c, "after top-level value");
    // kEnd is returned even when the byte was bad. ScanFirst can then accept the value before it,
    // while CheckValid meets the stored error at the next step or in Eof.
    return kEnd;
  }

  int InString(unsigned char c) {
    if (c == '"') {
      state_ = St::kEndValue;
      return kContinue;
    }
    if (c == '\\') {
      state_ = St::kInStringEsc;
      return kContinue;
    }
    // Raw control bytes must be escaped in a string. Bytes from 0x80 up pass without a UTF-8
    // check; ReadString replaces the malformed ones later.
    if (c < 0x20) return Error(c, "in string literal");
    return kContinue;
  }

  int InStringEsc(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        state_ = St::kInString;
        return kContinue;
      case 'u':
        state_ = St::kEscU;
        return kContinue;
      default:
        return Error(c, "in string escape code");
    }
  }

  // Four states call this in turn, each naming the next, so exactly four hex digits are taken
  // before the scanner is back in the string.
  int EscHex(unsigned char c, St next) {
    if (Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      state_ = next;
      return kContinue;
    }
    return Error(c, "in \\u hexadecimal character escape");
  }

  // A minus sign alone is no number: a digit must follow, and after "-0" no further digit is
  // allowed.
  int Neg(unsigned char c) {
    if (c == '0') {
      state_ = St::kZero;
      return kContinue;
    }
    if (c >= '1' && c <= '9') {
      state_ = St::kOne;
      return kContinue;
    }
    return Error(c, "in numeric literal");
  }

  int One(unsigned char c) {
    if (Digit(c)) return kContinue;
    // A number that began with 1 to 9 may go on with whatever may follow a 0, so the rest is
    // shared.
    return Zero(c);
  }

  // Digits are not accepted here, which rules out leading zeros: in "01" the 1 goes to EndValue
  // and is reported as a byte after the top-level value.
  int Zero(unsigned char c) {
    if (c == '.') {
      state_ = St::kDot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      state_ = St::kE;
      return kContinue;
    }
    return EndValue(c);
  }

  int Dot(unsigned char c) {
    if (Digit(c)) {
      state_ = St::kDot0;
      return kContinue;
    }
    return Error(c, "after decimal point in numeric literal");
  }

  int Dot0(unsigned char c) {
    if (Digit(c)) return kContinue;
    if (c == 'e' || c == 'E') {
      state_ = St::kE;
      return kContinue;
    }
    return EndValue(c);
  }

  // The sign is optional but a digit is not: "1e5" and "1e+5" pass, "1e+" does not.
  int E(unsigned char c) {
    if (c == '+' || c == '-') {
      state_ = St::kESign;
      return kContinue;
    }
    return ESign(c);
  }

  int ESign(unsigned char c) {
    if (Digit(c)) {
      state_ = St::kE0;
      return kContinue;
    }
    return Error(c, "in exponent of numeric literal");
  }

  int E0(unsigned char c) {
    if (Digit(c)) return kContinue;
    return EndValue(c);
  }

  // Matches one letter of true, false or null. The last letter leads to kEndValue, so "truex" is
  // refused at the x as a byte that cannot follow a value.
  int Lit(unsigned char c, char want, St next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return kContinue;
    }
    return Error(c, context);
  }

  St state_ = St::kBeginValue;
  // Set once the top-level value is complete and not cleared again, so a Scanner serves one text.
  bool end_top_ = false;
  std::vector<Nest> nest_;
};

bool NonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Accepts exactly one value with optional white space around it. kEnd does not stop the loop,
// since the bytes after the value must be checked too.
gofmt::error CheckValid(std::string_view data) {
  Scanner sc;
  for (char c : data) {
    ++sc.bytes_;
    if (sc.Step(static_cast<unsigned char>(c)) == Scanner::kError) return sc.err_;
  }
  if (sc.Eof() == Scanner::kError) return sc.err_;
  return nullptr;
}

// Finds where the first value ends and ignores what follows. On success *end counts from the start
// of data, leading white space included: "12 34" gives 2 and " 12 34" gives 3. On failure *end is
// not written.
gofmt::error ScanFirst(std::string_view data, std::size_t* end) {
  Scanner sc;
  for (std::size_t i = 0; i < data.size(); ++i) {
    ++sc.bytes_;
    switch (sc.Step(static_cast<unsigned char>(data[i]))) {
      case Scanner::kEnd:
        // A literal ends at the byte after it, which is not part of the value.
        *end = i;
        return nullptr;
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        // A closing bracket may or may not be the outermost one, and a trial space tells: it gives
        // kEnd at the top level and is skipped, with no effect on the state, inside another
        // container.
        if (sc.Step(' ') == Scanner::kEnd) {
          *end = i + 1;
          return nullptr;
        }
        break;
      case Scanner::kError:
        return sc.err_;
      default:
        break;
    }
  }
  // A number, string or word that runs up to the end of the data is completed by a trial space, as
  // in Eof.
  if (sc.Step(' ') == Scanner::kEnd) {
    *end = data.size();
    return nullptr;
  }
  // A value cut short differs from no value at all: "[1" gives "unexpected EOF", while empty or
  // blank data gives the error that IsEOF recognises, which lets a caller stop reading a stream of
  // values.
  if (NonSpace(data)) return gofmt::NewError("unexpected EOF");
  return EofError();
}

// ---- reading validated text ------------------------------------------------

void Reader::SkipSpace() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

// Expects the next value or key to be a string and returns it unescaped, as UTF-8. The closing
// quote is consumed.
std::string Reader::ReadString() {
  SkipSpace();
  std::string out;
  ++i_;  // opening quote
  while (i_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      // The byte after the backslash is read without a bounds test; the scanner has made sure that
      // an escape is complete.
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u': {
          std::int32_t r = Hex4(i_);
          i_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate: a pair when a low half follows, else U+FFFD.
            const int lo = i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? Hex4(i_ + 2) : -1;
            if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendRune(out, r);
          continue;
        }
        default:
          out.push_back(e);
          continue;  // " \ /
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    auto [r, n] = DecodeRune(s_, i_);
    // Malformed UTF-8 becomes U+FFFD rather than an error, so the result holds only well-formed
    // text from these bytes.
    if (r < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s_.substr(i_, n));
    }
    i_ += n;
  }
  return out;
}

// Returns the value of four hex digits, or -1 when fewer than four bytes remain or one is no hex
// digit. Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9. It does not move
// the reader.
int Reader::Hex4(std::size_t at) const {
  if (at + 4 > s_.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char h = s_[at + k];
    v <<= 4;
    if (h >= '0' && h <= '9')
      v |= h - '0';
    else if (h >= 'a' && h <= 'f')
      v |= h - 'a' + 10;
    else if (h >= 'A' && h <= 'F')
      v |= h - 'A' + 10;
    else
      return -1;
  }
  return v;
}

// Returns the raw bytes of a number, true, false or null, up to but without the delimiter. The
// result is a view into the reader's text, not a copy, and its spelling is not checked here.
std::string_view Reader::ReadLiteral() {
  SkipSpace();
  const std::size_t start = i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ',' || c == '}' || c == ']' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    ++i_;
  }
  return s_.substr(start, i_ - start);
}

// Steps over one value and returns its raw text, without the space before it. Open brackets are
// only counted, not matched by kind, which is enough for validated text: in {"a":[1,2]} the depth
// goes 1, 2, 1, 0. A scalar leaves it at 0, so the loop ends after one pass.
std::string_view Reader::SkipValue() {
  SkipSpace();
  const std::size_t start = i_;
  std::size_t depth = 0;
  do {
    const char c = s_[i_];
    if (c == '"') {
      // Strings are passed as a unit, so brackets inside them do not count. A backslash takes the
      // next byte with it, which keeps \" from ending the string.
      ++i_;
      while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
      ++i_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i_;
    } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i_;
    } else {
      ReadLiteral();
    }
  } while (depth > 0 && i_ < s_.size());
  return s_.substr(start, i_ - start);
}

namespace {

template <class J>
J NumberValue(std::string_view text, bool as_any, std::string* bad) {
  // Whole numbers stay exact instead of going through a double, which holds integers exactly only
  // up to 2^53. Negative ones use the signed type and the others the unsigned one, so
  // 18446744073709551615 still fits; what does not fit falls through to the double below.
  if (!as_any && text.find_first_of(".eE") == std::string_view::npos) {
    if (text[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return J(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return J(v);
    }
  }
  // The copy supplies the terminating zero that strtod needs and a view does not have.
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  if (as_any && std::isinf(d)) {
    // Only the first out-of-range number is kept, so *bad must be empty at the start.
    if (bad != nullptr && bad->empty()) *bad = std::string(text);
    return J(nullptr);
  }
  return J(d);
}

// The tree of one value, built with an explicit stack. as_any: numbers become
// doubles (Go's interface{}); an out-of-range number becomes null and sets
// *bad to its text.
template <class J>
void BuildTree(Reader& r, J* out, bool as_any, std::string* bad) {
  // Pointers to the containers still open, outermost first. They stay valid because only the
  // innermost one grows: a parent gets its next element after the child has been popped, so no
  // open node is moved by a reallocation.
  std::vector<J*> open;
  J* slot = out;
  while (true) {
    const char c = r.Peek();
    bool opened = false;
    // The first byte is enough to tell the kind, since the text has been validated.
    switch (c) {
      case '{':
        r.Consume();
        *slot = J::object();
        opened = true;
        break;
      case '[':
        r.Consume();
        *slot = J::array();
        opened = true;
        break;
      case '"':
        *slot = r.ReadString();
        break;
      case 't':
      case 'f':
        r.ReadLiteral();
        *slot = c == 't';
        break;
      case 'n':
        r.ReadLiteral();
        *slot = nullptr;
        break;
      default: {
        const std::string_view text = r.ReadLiteral();
        *slot = NumberValue<J>(text, as_any, bad);
        break;
      }
    }
    if (opened) open.push_back(slot);
    // Find the next slot to fill, closing what ends here.
    while (true) {
      // No container is open, so the value just stored was the root.
      if (open.empty()) return;
      J* top = open.back();
      const char n = r.Peek();
      if (n == '}' || n == ']') {
        r.Consume();
        open.pop_back();
        // One value can end several containers, as the 1 in [[1]] does, so closing goes on until
        // something else is found.
        continue;
      }
      // Before the first element there is no comma, hence the test; the same path serves first and
      // later elements.
      if (n == ',') r.Consume();
      if (top->is_object()) {
        std::string key = r.ReadString();
        r.TakeIf(':');
        // A repeated key finds the slot it already has, so the last value wins: {"a":1,"a":2}
        // yields 2.
        slot = &(*top)[key];
      } else {
        // A null is appended first to have an element to point at; the next turn of the outer loop
        // overwrites it.
        top->push_back(J());
        slot = &top->back();
      }
      break;
    }
  }
}

}  // namespace

// Here whole numbers keep their 64-bit integer form, while ReadAny turns each number into a double
// and reports the first one out of range.
void Reader::ReadTree(Value* out) { BuildTree(*this, out, false, nullptr); }
void Reader::ReadAny(Any* out, std::string* bad) { BuildTree(*this, out, true, bad); }

}  // namespace detail

namespace {

// Writes a scalar; false for an array or object.
template <class J>
bool DumpScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no spelling for NaN or the infinities, so they are written as null.
      if (std::isnan(d) || std::isinf(d)) {
        out += "null";
      } else {
        detail::AppendFloat(out, d, 64);
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return true;
    // Raw bytes go out as a base64 string.
    case nlohmann::json::value_t::binary:
      out.push_back('"');
      out +=
          Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
      out.push_back('"');
      return true;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return false;
  }
  return true;
}

// The compact text of a tree, with an explicit stack (trees may be deep).
template <class J>
void DumpTo(std::string& out, const J& root) {
  // A container being written: the next child to write, and whether a comma is due before it. The
  // tree must not change meanwhile, as node and it point into it.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> open;
  // Scalars are finished at once; a container writes its opening bracket and waits on the stack
  // for the loop.
  auto enter = [&](const J& v) {
    if (DumpScalar(out, v)) return;
    out.push_back(v.is_object() ? '{' : '[');
    open.push_back(Frame{&v, v.cbegin(), true});
  };
  enter(root);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.it == f.node->cend()) {
      out.push_back(f.node->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.node->is_object()) {
      AppendQuoted(out, f.it.key());
      out.push_back(':');
    }
    const J& child = *f.it;
    // The iterator must move on before enter, which may push onto the stack and reallocate it.
    // After that f no longer refers to a live frame, whereas child lies in the tree and stays
    // good.
    ++f.it;
    enter(child);
  }
}

// Indexed by a 6-bit value; B64Value is the inverse and must keep the same order.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding and line breaks land here as well; Base64DecodeAt sorts them out from the rest.
  return -1;
}

// Prints a tree as Go prints maps and slices: {"b":[1,2],"a":"x"} comes out as map[a:x b:[1 2]]
// under a plain verb. Numbers and booleans go through FormatValue and so follow the verb in st.
template <class J>
void FormatTree(gofmt::State& st, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      st.Nil();
      return;
    case nlohmann::json::value_t::boolean:
      gofmt::FormatValue(st, v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      gofmt::FormatValue(st, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      gofmt::FormatValue(st, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      gofmt::FormatValue(st, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      st.Text(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      st.Text("[binary]");
      return;
    case nlohmann::json::value_t::array: {
      st.Write('[');
      bool first = true;
      st.Nested([&] {
        for (const auto& e : v) {
          if (!first) st.Write(' ');
          first = false;
          FormatTree(st, e);
        }
      });
      st.Write(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string_view, const J*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Sorting by key makes the output independent of the order in which the tree stores its
      // members. The views and pointers in items refer to v, so nothing is copied.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      st.Write("map[");
      bool first = true;
      st.Nested([&] {
        for (const auto& [k, e] : items) {
          if (!first) st.Write(' ');
          first = false;
          st.Text(k);
          st.Write(':');
          FormatTree(st, *e);
        }
      });
      st.Write(']');
      return;
    }
  }
}

}  // namespace

// ---- public functions ------------------------------------------------------

bool IsEOF(const gofmt::error& err) { return err && err == EofError(); }

// Validation comes first because the reader relies on it, and it also means that *out is left
// alone when the text is bad.
gofmt::error Parse(std::string_view data, Value* out) {
  if (gofmt::error err = detail::CheckValid(data)) return err;
  detail::Reader r(data);
  r.ReadTree(out);
  return nullptr;
}

// For several values in a row: the caller goes on at data.substr(*consumed). With {"a":1}[2] that
// is 7. consumed may be null, and neither output is written on failure.
gofmt::error ParseFirst(std::string_view data, Value* out, std::size_t* consumed) {
  std::size_t end = 0;
  if (gofmt::error err = detail::ScanFirst(data, &end)) return err;
  // The text is cut at the end of the value, because what follows has not been validated.
  detail::Reader r(data.substr(0, end));
  r.ReadTree(out);
  if (consumed) *consumed = end;
  return nullptr;
}

std::string Dump(const Value& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

std::string Dump(const Any& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

// Appends s as a JSON string. Bytes that need no escape are not copied one by one: s[start, i) is
// a pending run, flushed just before each escape and once at the end.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // Malformed UTF-8 is written as the escape for U+FFFD, so the output stays valid text.
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    // These two line separators are legal in JSON, but older JavaScript treats them as line ends
    // inside a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit digits from the top: "Man" becomes "TWFu".
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two digits, the second padded with zero bits: "M" becomes "TQ==".
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three digits: "Ma" becomes "TWE=".
    const std::uint32_t v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  // For callers that do not need the failure offset. On false, *out may hold the part decoded
  // before the fault.
  std::size_t at = 0;
  return detail::Base64DecodeAt(text, out, &at);
}

std::string UnmarshalTypeError::Error() const {
  // The struct form is chosen as soon as either name is set; the plain form is for a value outside
  // any record.
  if (!record_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + record_ + "." + field_ + " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

namespace detail {

void AppendFloat(std::string& out, double v, int bits) {
  const double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    // Plain notation covers 1e-6 up to but not including 1e21, and zero. For 32 bits the
    // comparison is made in float, so that a value is judged as it will be printed and not by its
    // double neighbour.
    if (bits == 64 ? (a < 1e-6 || a >= 1e21) : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) {
      fmt = 'e';
    }
  }
  std::string s = gofmt::FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    const std::size_t n = s.size();
    // Go's JSON drops the leading zero of a one-digit negative exponent: "1e-07" becomes "1e-7".
    // Two-digit exponents such as "1e-10" do not match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

gofmt::error UnsupportedValue(std::string_view text) {
  return gofmt::NewError("json: unsupported value: " + std::string(text));
}

gofmt::error MarshalerError(std::string_view type_name, const gofmt::error& cause) {
  // The cause goes in as text only; its error object is not kept in the result.
  return gofmt::NewError("json: error calling MarshalJSON for type " + std::string(type_name) + ": " +
                         gofmt::ErrorText(cause));
}

gofmt::error TimeMarshalError() {
  return MarshalerError("time.Time", gofmt::NewError("Time.MarshalJSON: year outside of range [0,9999]"));
}

gofmt::error Base64Error(std::size_t at) {
  return gofmt::NewError("illegal base64 data at input byte " + std::to_string(at));
}

// Go's standard decoding, quantum by quantum: line breaks are skipped,
// padding must complete the last quantum, and the offset of a failure is the
// one Go reports.
bool Base64DecodeAt(std::string_view src, std::string* out, std::size_t* bad_at) {
  // On failure *out keeps the groups decoded so far and *bad_at is set; on success *bad_at is not
  // touched.
  out->clear();
  std::size_t si = 0;
  while (si < src.size()) {
    int v[4] = {0, 0, 0, 0};
    int len = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out between groups is the normal end, also after trailing line breaks. Within a
        // group the input is too short, and the offset points back to its start: "TWFuTW" stops
        // with si = 6 and j = 2 and reports 4.
        if (j == 0) return true;
        *bad_at = si - static_cast<std::size_t>(j);
        return false;
      }
      const char in = src[si++];
      const int d = B64Value(in);
      if (d >= 0) {
        v[j] = d;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Undoes the loop's increment, so that a line break does not use up a digit position.
        --j;
        continue;
      }
      // Padding can stand only in the third or fourth place, since one digit holds fewer than the
      // eight bits of a byte.
      if (in != '=' || j < 2) {
        *bad_at = si - 1;
        return false;
      }
      // Padding in the third place needs a second '=' to fill the group; line breaks may stand
      // between the two.
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) {
          *bad_at = src.size();
          return false;
        }
        if (src[si] != '=') {
          *bad_at = si - 1;
          return false;
        }
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Only line breaks may follow the padding, so joined encodings such as "TQ==TQ==" are
      // refused at offset 4.
      if (si < src.size()) {
        *bad_at = si;
        return false;
      }
      // j is now the number of real digits: 2 give one byte and 3 give two. For "TQ==" the digits
      // 19 and 16 make 0x4D0000, of which only 0x4D, "M", is written.
      len = j;
      done = true;
      break;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out->push_back(static_cast<char>((n >> 16) & 0xFF));
    if (len >= 3) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (len >= 4) out->push_back(static_cast<char>(n & 0xFF));
    if (done) break;
  }
  return true;
}

// Names a value's kind by its first byte, in the words Go uses in type errors. Any byte not listed
// counts as a number, so c must come from validated text.
std::string KindAt(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool ParseFloatText(std::string_view text, int bits, double* out) {
  const std::string t(text);
  if (bits == 32) {
    // The text is read straight as a float, since going through a double would round twice. The
    // range check then fits the target too: 1e39 fails for 32 bits and passes for 64.
    const float f = std::strtof(t.c_str(), nullptr);
    if (std::isinf(f)) return false;
    *out = f;
    return true;
  }
  const double d = std::strtod(t.c_str(), nullptr);
  // Too large a number gives false and leaves *out alone; one too small to represent is no
  // failure.
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

gofmt::error DecodeTime(std::string_view raw, gotime::Time* out) {
  // A null is no error and leaves the time as it was, as Go does.
  if (raw == "null") return nullptr;
  // Time's own reading takes the raw JSON text, quotes included.
  return gotime::Parse("\"2006-01-02T15:04:05Z07:00\"", raw, out);
}

}  // namespace detail
}  // namespace gojson

namespace gofmt::detail {
// FormatTree has no name outside this file, so these two overloads, one per tree type, are how
// gofmt reaches it.
void FormatJsonTree(State& st, const gojson::Value& v) { gojson::FormatTree(st, v); }
void FormatJsonTree(State& st, const gojson::Any& v) { gojson::FormatTree(st, v); }
}  // namespace gofmt::detail
