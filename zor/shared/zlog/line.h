#pragma once
// The text of an entry's line: level names, key=value pairs with the bare or
// quoted value form, and the "source" value of a call site. Pure functions,
// internal to the package.
//
//   std::string line;
//   AppendField(line, "level", LevelName(Level::Info), true);  // level=info
//   AppendField(line, "msg", "a b", true);                     // level=info msg="a b"
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "zor/shared/zlog/zlog.h"

namespace zlog::detail {

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
std::string_view LevelName(Level level);

// The level of a name, without regard to case; "warn" and "warning" both give
// warning. False for any other name (*out untouched).
bool ParseLevel(std::string_view name, Level* out);

// Appends value bare in the file mode when it is made only of ASCII letters,
// digits and - . _ / @ ^ + (or empty), quoted otherwise and always in the
// console mode.
void AppendValue(std::string& out, std::string_view value, bool file_mode);

// Appends value in double quotes, escaped as JSON strings are, so that every
// logfmt reader takes it: \" \\ \b \f \n \r \t, \uNNNN for other control
// and non-printable characters (a pair of surrogates above U+FFFF) and
// U+FFFD for each byte that is not valid UTF-8; printable characters,
// non-ASCII ones included, stay as they are.
void AppendQuoted(std::string& out, std::string_view value);

// Cuts the value that begins at text[begin] to kMaxValueBytes, back to the
// start of a UTF-8 sequence the cut would split, and ends it with the mark
// "...[cut, <its length> bytes]"; a value within the bound stays as it is.
void CutValue(std::string& text, std::size_t begin);

// Appends key=value, after a blank unless out is empty.
void AppendField(std::string& out, std::string_view key, std::string_view value, bool file_mode);

// The qualified name of a function from its compiler signature:
// "virtual void ns::C::M(int) const" gives "ns::C::M".
std::string QualifiedName(std::string_view sig);

// "<file base name>:<qualified function>:<line>" of a call site; "???" for a
// part that is not known (line 0 when the file is not).
std::string SourceText(const std::source_location& where);

}  // namespace zlog::detail
