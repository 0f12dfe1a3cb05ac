// The line format alone: pairs, the bare and the quoted value form, level
// names and the function names of "source".
#include "zor/shared/zlog/line.h"

#include <gtest/gtest.h>

#include <string>

namespace zlog::detail {
namespace {

TEST(LineFormat, Pairs) {
  struct Case {
    const char* name;
    // AppendField decides on the separating blank from this text alone: empty means no blank.
    std::string before;  // the line so far
    const char* key;
    std::string value;
    bool file_mode;
    std::string want;
  };
  const Case cases[] = {
      {"first pair without a blank", "", "level", "info", true, "level=info"},
      {"later pair after one blank", "level=info", "msg", "hello", true, "level=info msg=hello"},
      {"every bare character", "", "msg", "a-b.c_d/e@f^g+h09", true, "msg=a-b.c_d/e@f^g+h09"},
      {"empty value bare in the file mode", "", "msg", "", true, "msg="},
      {"empty value quoted in the console mode", "", "msg", "", false, R"(msg="")"},
      {"console mode quotes a bare value", "", "level", "info", false, R"(level="info")"},
      {"time value always quoted", "", "time", "2021-03-04T05:06:07+01:00", true,
       R"(time="2021-03-04T05:06:07+01:00")"},
      {"blank", "", "msg", "a b", true, R"(msg="a b")"},
      {"equals sign and comma", "", "msg", "k=v,w", true, R"(msg="k=v,w")"},
      {"quote and backslash", "", "msg", R"(say "hi" \ok)", true, R"(msg="say \"hi\" \\ok")"},
      // The escapes of JSON strings only, which every logfmt reader takes.
      {"named control characters", "", "msg", "\a\b\f\n\r\t\v", true, R"(msg="\u0007\b\f\n\r\t\u000b")"},
      {"other control characters and invalid UTF-8", "", "msg", "\x01\x1f\xff", true, R"(msg="\u0001\u001f\ufffd")"},
      {"non-printable characters", "", "msg", "\u00AD\U000E0001", true, R"(msg="\u00ad\udb40\udc01")"},
      {"printable non-ASCII kept inside quotes", "", "msg", "größe 日本", true, R"(msg="größe 日本")"},
  };
  for (const auto& c : cases) {
    // Works on a copy, since AppendField extends the string it is given.
    std::string line = c.before;
    AppendField(line, c.key, c.value, c.file_mode);
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// A value is cut to the bound, never inside a UTF-8 sequence, and says how
// long it was; what precedes it stays.
TEST(LineFormat, ALongValueIsCutWithAMark) {
  // The expected lengths in the marks are written out as numbers and hold for a bound of 2048
  // bytes; changing the bound means changing them too.
  const std::size_t max = kMaxValueBytes;
  const std::string a(max, 'a');
  struct Case {
    const char* name;
    std::string text;
    // Where the value starts in text; the bytes before it count neither towards the bound nor in
    // the reported length.
    std::size_t begin;
    // For the two-byte row, 2047 letters and the character make 2049 bytes. The byte at index 2048
    // is the character's second, so the cut moves back to 2047 and drops it whole. In the row with
    // eight continuation bytes after 2044 letters, the cut stops after three steps at 2045, which
    // leaves one of them in place.
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {"short", "abc", 0, "abc"},
      {"at the bound", a, 0, a},
      {"one byte over", a + "b", 0, a + "...[cut, 2049 bytes]"},
      {"far over", std::string(1 << 20, 'x'), 0, std::string(max, 'x') + "...[cut, 1048576 bytes]"},
      {"a two-byte character across the bound", a.substr(1) + "\u00e9", 0, a.substr(1) + "...[cut, 2049 bytes]"},
      {"a four-byte character across the bound", a.substr(2) + "\U0001F600", 0, a.substr(2) + "...[cut, 2050 bytes]"},
      {"a character that ends at the bound", a.substr(2) + "\u00e9z", 0, a.substr(2) + "\u00e9...[cut, 2049 bytes]"},
      {"stray continuation bytes: three at most given back", a.substr(1) + "\x80\x80\x80\x80", 0, a.substr(2) + "...[cut, 2051 bytes]"},
      {"a run of continuation bytes", a.substr(4) + std::string(8, '\x80'), 0, a.substr(4) + "\x80...[cut, 2052 bytes]"},
      {"the text before the value stays", "msg: " + a + "b", 5, "msg: " + a + "...[cut, 2049 bytes]"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string text = c.text;
    CutValue(text, c.begin);
    EXPECT_EQ(text, c.want) << c.name;
    // The mark comes on top of the value bound, so the total may exceed kMaxValueBytes, but by no
    // more than kMaxCutMarkBytes.
    EXPECT_LE(text.size() - c.begin, kMaxValueBytes + kMaxCutMarkBytes) << c.name;
  }
}

// Parses each name and writes the level back, which shows that letter case is dropped and that
// "warn" comes out as "warning".
TEST(LineFormat, LevelNames) {
  struct Case {
    const char* name;
    const char* text;
    bool known;
    // Left empty for unknown names, where it is not compared.
    const char* written;  // the name written into a line
  };
  const Case cases[] = {
      {"panic", "panic", true, "panic"},
      {"fatal in capitals", "FATAL", true, "fatal"},
      {"error", "Error", true, "error"},
      {"warn", "warn", true, "warning"},
      {"warning in capitals", "WARNING", true, "warning"},
      {"info", "Info", true, "info"},
      {"debug", "debug", true, "debug"},
      {"trace", "TRACE", true, "trace"},
      {"empty", "", false, ""},
      {"a longer word", "warnings", false, ""},
      {"a blank before", " info", false, ""},
  };
  for (const auto& c : cases) {
    // A known starting value, so that a refused name can be shown to leave the output untouched.
    Level level = Level::Trace;
    // Ends the test on a mismatch, because the branch below relies on the result being the
    // expected one.
    ASSERT_EQ(ParseLevel(c.text, &level), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(LevelName(level), c.written) << c.name;
    } else {
      EXPECT_EQ(level, Level::Trace) << c.name;
    }
  }
}

// The signatures are fixed strings, so the results do not depend on the compiler that builds the
// test.
TEST(LineFormat, QualifiedFunctionNames) {
  struct Case {
    const char* name;
    const char* signature;  // as the compiler gives it
    const char* want;
  };
  // The rows cover the places where a plain search for a blank or "(" would go wrong: a blank
  // within a return type's brackets, the parentheses of operator(), the unpaired "<" of operator<
  // and the trailing template arguments. For the lambda the name ends at the first "(", so the
  // enclosing function ns::F is reported.
  const Case cases[] = {
      {"plain function", "int main()", "main"},
      {"virtual const member", "virtual void ns::C::M(int) const", "ns::C::M"},
      {"anonymous namespace", "void zlog::{anonymous}::LogFromHelper(int*)", "zlog::{anonymous}::LogFromHelper"},
      {"constructor", "ns::C::C()", "ns::C::C"},
      {"blank inside the return type", "std::map<int, int> ns::G()", "ns::G"},
      {"template with its arguments", "T ns::F(T) [with T = int]", "ns::F"},
      {"call operator", "bool ns::C::operator()(int) const", "ns::C::operator()"},
      {"less-than operator", "bool ns::operator<(const A&, const B&)", "ns::operator<"},
      {"lambda", "ns::F()::<lambda()>", "ns::F"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, and the remaining rows still run.
    EXPECT_EQ(QualifiedName(c.signature), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zlog::detail
