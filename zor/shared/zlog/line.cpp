/*
 * Builds the text of a log line by appending to a string the caller owns, and turns level names
 * and call sites into text. AppendField writes the separator and key, then AppendValue chooses the
 * bare or the quoted form, and AppendQuoted does the escaping. CutValue works on text that is
 * already composed, while SourceText takes the function name from QualifiedName. Nothing is shared
 * between calls but constant tables.
 */
#include "zor/shared/zlog/line.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"

namespace zlog::detail {
namespace {

constexpr bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Built at compile time, so the test for each byte is one lookup. Bytes from 0x80 up match no
// range in IsBareChar, so a non-ASCII value is always quoted.
constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = IsBareChar(static_cast<char>(c));
  return t;
}();

// Bytes copied as they are into a quoted value: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainQuoted = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

void AppendU(std::string& out, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

bool ParseLevel(std::string_view name, Level* out) {
  const std::string lower = strings::AsciiLower(name);
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic},     {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
      {"warning", Level::Warning}, {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames) {
    // The whole name must match, so "warnings" and " info" are refused.
    if (lower == n) {
      *out = l;
      return true;
    }
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value, bool file_mode) {
  bool bare = file_mode;
  if (bare) {
    for (char c : value) {
      // Without the cast, a byte from 0x80 up could be a negative index where char is signed.
      if (!kBare[static_cast<unsigned char>(c)]) {
        bare = false;
        break;
      }
    }
  }
  if (bare) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t j = i;
    while (j < value.size() && kPlainQuoted[static_cast<unsigned char>(value[j])]) ++j;
    // Copies the run of plain bytes in one append; only the byte that stopped the run needs
    // decoding.
    out.append(value.data() + i, j - i);
    if (j == value.size()) break;
    const auto [r, n] = gofmt::DecodeRune(value, j);
    // Moves past the character before the switch, because its cases go straight back to the loop
    // head.
    i = j + n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // A negative rune marks a byte that is not valid UTF-8.
    if (r < 0) {
      // The byte's value is lost, but the line stays one a parser takes.
      AppendU(out, 0xFFFD);
    } else if (r >= 0x80 && gofmt::IsPrintRune(r)) {
      out.append(value.data() + j, n);
    } else if (r < 0x10000) {
      AppendU(out, static_cast<std::uint32_t>(r));
    } else {
      const auto v = static_cast<std::uint32_t>(r) - 0x10000;
      AppendU(out, 0xD800 + (v >> 10));
      AppendU(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void CutValue(std::string& text, std::size_t begin) {
  // Requires begin <= text.size(), as the unsigned difference would wrap otherwise. It is taken
  // before the cut because the mark reports the original length.
  const std::size_t length = text.size() - begin;
  if (length <= kMaxValueBytes) return;
  std::size_t end = begin + kMaxValueBytes;
  // text[end] is the first byte to be dropped; if it continues a sequence, the cut moves back
  // towards the lead byte. Three steps suffice, since a UTF-8 sequence has at most four bytes, and
  // they bound the loss on stray continuation bytes.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  text.resize(end);
  text += "...[cut, ";
  text += std::to_string(length);
  text += " bytes]";
}

void AppendField(std::string& out, std::string_view key, std::string_view value, bool file_mode) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value, file_mode);
}

// The qualified name of a function from its compiler signature:
// "virtual void ns::C::M(int) const" gives "ns::C::M".
std::string QualifiedName(std::string_view sig) {
  // Template arguments listed after the signature go first, so that their blanks and brackets
  // cannot disturb the scans below.
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The name ends at the first "(" outside angle brackets that does not
  // belong to an operator name.
  std::size_t end = std::string_view::npos;
  int angle = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') {
      // This "<" belongs to the name operator< and opens no bracket; counting it would hide the
      // parameter list's "(".
      if (sig.substr(0, i).ends_with("operator")) continue;
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      // The first pair of parentheses in "operator()(int)" is part of the name, so both are
      // skipped and the name ends at the second "(".
      if (sig.substr(0, i).ends_with("operator") && sig.substr(i).starts_with("()")) {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  // Drop the return type and specifiers: the text up to the last blank
  // outside angle brackets.
  angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    if (name[i] == '>' && angle > 0) --angle;
    // In "std::map<int, int> ns::G" the blank after the comma is inside brackets and is ignored;
    // the name starts after the last outer blank.
    if (name[i] == ' ' && angle == 0) start = i + 1;
  }
  return std::string(name.substr(start));
}

std::string SourceText(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string func = where.function_name() ? QualifiedName(where.function_name()) : "";
  if (file.empty()) file = "???";
  if (func.empty()) func = "???";
  // A line number means nothing without its file, so it becomes 0.
  const unsigned line = (file == "???") ? 0 : where.line();
  return gofmt::Sprintf("%s:%s:%d", file, func, line);
}

}  // namespace zlog::detail
