#pragma once
// Small text helpers that several packages would otherwise each write again.
// They work on bytes and never consult the process locale, so a result does
// not change with the environment a program starts in.
//
//   std::string_view v = strings::Trim("  a b \r\n");             // "a b"
//   std::string_view k = strings::Trim(" key\t", strings::kBlanks); // "key"
//   if (strings::EqualFold(name, "Content-Type")) ...
//   for (const std::string& server : strings::Split(uri, ',')) ...
//
// Where callers differ in what counts as space or how letters fold, each
// variant is its own function or set below, so a caller names the one it means.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace strings {

// ---- trimming ----------------------------------------------------------------

// Blank and tab.
inline constexpr std::string_view kBlanks = " \t";
// Blank, tab and carriage return (lines split at "\n" that may end in "\r").
inline constexpr std::string_view kBlanksAndCR = " \t\r";
// The six ASCII white-space characters: blank, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without any of the characters of set at its start and at its end; empty
// when s holds nothing else.
std::string_view Trim(std::string_view s, std::string_view set = kAsciiSpace);

// s without blanks and tabs at its start, and without blanks, tabs and
// carriage returns at its end: a header line or value of a text whose lines
// may end in CRLF, where a carriage return at the start is part of the value.
std::string_view TrimField(std::string_view s);

// ---- lower case ------------------------------------------------------------------

// c with an ASCII capital letter lowered; every other byte as it is.
char AsciiLower(char c);
// s with each ASCII capital letter lowered; other bytes (UTF-8 included) kept.
std::string AsciiLower(std::string_view s);

// s with every letter lowered, not only ASCII ones, by the C.UTF-8 rules. A
// byte that is not part of valid UTF-8 becomes U+FFFD; a text of ASCII bytes
// only is lowered as AsciiLower does.
std::string UnicodeLower(std::string_view s);

// ---- comparison ----------------------------------------------------------------

// Whether a and b are equal when ASCII letters are compared without regard to
// case; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// Whether name, a key read from input, matches key, a declared key, under
// simple case folding: ASCII letters in either case, and also the Kelvin sign
// U+212A for a 'k' and the long s U+017F for an 's' of key. Other bytes of key
// must match exactly.
bool EqualFoldKey(std::string_view key, std::string_view name);

// ---- NUL bytes -------------------------------------------------------------------

// Whether s holds a NUL byte, which a C interface (a path, a program argument,
// a library's text) would take as the end of the text.
bool HasNul(std::string_view s);
// Whether any of values holds one.
bool AnyHasNul(std::initializer_list<std::string_view> values);

// ---- splitting -------------------------------------------------------------------

// The pieces of s between occurrences of sep, every one kept: "a,,b" gives
// "a", "" and "b", and an empty s one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace strings
