/*
 * Text helpers that work on bytes: trimming returns views into the caller's text, while lowering
 * and splitting build new strings. The one-byte AsciiLower is the base of the string overload, of
 * EqualFold and of UnicodeLower's path for plain ASCII text. UnicodeLower and EqualFoldKey turn to
 * gofmt's rune decoder where bytes outside ASCII count. The only state kept between calls is
 * UnicodeLower's locale, made on first use.
 */
#include "platform/strings/strings.h"

#include <locale.h>

#include <cwctype>

#include "platform/gofmt/gofmt.h"

namespace strings {

std::string_view Trim(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  // With npos as its start, substr would throw, so a text made up of set alone ends here.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view TrimField(std::string_view s) {
  while (!s.empty() && kBlanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlanksAndCR.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string UnicodeLower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return AsciiLower(s);
  // Never freed: one locale object for the life of the process.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A negative r marks bytes that do not decode; n still moves i past them, so the loop goes on.
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (r < 0) r = 0xFFFD;
    if (utf8 && r >= 0x80)
      r = static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    else if (r >= 'A' && r <= 'Z')
      r += 'a' - 'A';
    gofmt::AppendRune(out, r);
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool EqualFoldKey(std::string_view key, std::string_view name) {
  std::size_t t = 0;
  for (char sc : key) {
    if (t >= name.size()) return false;
    const auto sb = static_cast<unsigned char>(sc);
    const auto tb = static_cast<unsigned char>(name[t]);
    if (tb < 0x80 || sb >= 0x80) {
      if (sb != tb) {
        // Clearing bit 0x20 joins both cases of a letter: 'k' (0x6B) and 'K' (0x4B) give 0x4B. The
        // range test keeps '@' from matching '`', which differs in that bit too.
        const unsigned upper = sb & 0xDFu;
        if (sb >= 0x80 || upper < 'A' || upper > 'Z' || upper != (tb & 0xDFu)) return false;
      }
      ++t;
      continue;
    }
    const auto [r, n] = gofmt::DecodeRune(name, t);
    const unsigned lower = sb | 0x20u;
    if (!((lower == 's' && r == 0x017F) || (lower == 'k' && r == 0x212A))) return false;
    // One letter of key may stand against a rune of two or three bytes, so t can run ahead of the
    // position in key.
    t += n;
  }
  return t == name.size();
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool AnyHasNul(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (HasNul(v)) return true;
  }
  return false;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // For "a," the last start is 2, the size of s, where substr still gives the empty final piece.
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace strings
