/*
 * Compares the formatter's output with expected texts, mostly through tables of got and want pairs
 * checked in one loop. The types in testrec reach the branches that plain values cannot: records,
 * nested records, a Stringer and a derived error. Each table is filled completely before its loop
 * runs, and the loops over tables use EXPECT_EQ, so one wrong row does not hide the rows after it.
 * The later tests cover joining, quoting and float text separately.
 */
#include "platform/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace testrec {
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;
};
// %+v prints the member names, as in "Cn:pool1"; the quoted names given here do not appear in the
// formatted text.
GO_RECORD(ResourceData, (Cn, "cn"), (Fdn, "fdn"), (Name, "name"))

struct Outer {
  // gofmt::Int rather than int, so that a bad-verb mark names the type "int" and not "int32".
  gofmt::Int ID = 0;
  ResourceData Res;
  std::vector<std::string> Tags;
  // Left empty in the tests, to show an absent value inside a record.
  std::optional<std::string> Note;
};
GO_RECORD(Outer, (ID, "id"), (Res, "res"), (Tags, "tags"), (Note, "note"))

struct Failure {
  std::string Op;
  gofmt::error Err;
};
// The quoted names can be left out. The null Err inside this record must print as <nil> even under
// %s, where a null error at the top level gives "%!s(<nil>)".
GO_RECORD(Failure, (Op), (Err))

struct Uuid {
  // The class is not declared as a record, so String() is its only way into the formatter.
  std::string String() const { return "0b7c1f5e-0000-4000-8000-000000000001"; }
};

// Used both by value and through a shared pointer, which take different branches of FormatValue.
class CodedError : public gofmt::ErrorIface {
 public:
  std::string Error() const override { return "ErrX: boom"; }
};
}  // namespace testrec

namespace {

using gofmt::Sprintf;

TEST(Sprintf, VerbsOnPlainValues) {
  struct Case {
    std::string got, want;
  };
  // Has a name so that its address can be taken. The address changes between runs, so that row
  // compares only the leading "0x".
  const int x = 5;
  // A width counts the sign: %05d of -42 is "-0042", five characters. In the %q row the lone byte
  // \xff is invalid UTF-8 and is escaped, while the é after it is kept. The smallest Int is
  // written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  const Case cases[] = {
      {Sprintf("%s|%d|%t|%v", "a", -42, true, 3u), "a|-42|true|3"},
      {Sprintf("%v %v %v", 1.5, 1e6, 123456.0), "1.5 1e+06 123456"},
      {Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {Sprintf("%q", std::string("a\"b\n\x01\xff\u00e9")), "\"a\\\"b\\n\\x01\\xff\u00e9\""},
      {Sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {Sprintf("%5d|%-5s|%05d|%.2f|%.3s", 42, "ab", -42, 3.14159, "abcdef"), "   42|ab   |-0042|3.14|abc"},
      {Sprintf("%+d %+v", 5, 5), "+5 5"},
      {Sprintf("%c %q %U %q", 65, 120, 0x1F600, 'x'), "A 'x' U+1F600 \"x\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v %v", 'c', static_cast<std::uint8_t>(7)), "c 7"},
      {Sprintf("%p", static_cast<const int*>(nullptr)), "0x0"},
      {Sprintf("%v", static_cast<const int*>(nullptr)), "<nil>"},
      {Sprintf("%T %T %T", gofmt::Int{1}, "s", std::vector<std::string>{}), "int string []string"},
      // Go's int and uint are 64 bits; the sized types keep their names.
      {Sprintf("%T %T %T %T %T", gofmt::Uint{1}, 1, 1u, std::int64_t{1}, std::uint64_t{1}),
       "uint int32 uint32 int64 uint64"},
      {Sprintf("%d", gofmt::Int{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%s", std::vector<std::uint8_t>{'h', 'i'}), "hi"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", &x).substr(0, 2), "0x"},
      // A precision of 0 writes nothing of a 0 but the padding.
      {Sprintf("[%+.0d|%#.0x|% .0v|%+4.0d|%-#3.0o]", 0, 0, 0, 0, 0), "[|||    |   ]"},
      {Sprintf("%#O %#O %O", 7, 0, 7), "0o07 0o0 0o7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ListsRecordsErrorsAndMissingValues) {
  testrec::ResourceData r{"pool1", "cn=pool1,o=org", "pool1"};
  testrec::Outer o{7, r, {"x", "y"}, std::nullopt};
  const std::vector<testrec::ResourceData> list{r, {"a", "b", "c"}};
  // Default-constructed, so it is the null error.
  gofmt::error none;
  gofmt::error plain = gofmt::NewError("disk full");
  // Its static type is the derived class and not gofmt::error, so it checks that a shared pointer
  // to any error type prints the error's text.
  std::shared_ptr<const testrec::CodedError> coded = std::make_shared<testrec::CodedError>();
  struct Case {
    std::string got, want;
  };
  // The row for an empty Outer under %s shows each kind of field: ID gives "%!s(int=0)", three
  // empty texts leave only their two separating blanks in "{  }", Tags gives "[]", and Note gives
  // its nil pointer mark. In the last row, the width in %05p counts the zeros but not the "0x"
  // prefix, and # removes the prefix.
  const Case cases[] = {
      {Sprintf("%v", r), "{pool1 cn=pool1,o=org pool1}"},
      {Sprintf("%+v", r), "{Cn:pool1 Fdn:cn=pool1,o=org Name:pool1}"},
      {Sprintf("%+v", list), "[{Cn:pool1 Fdn:cn=pool1,o=org Name:pool1} {Cn:a Fdn:b Name:c}]"},
      {Sprintf("%+v", o), "{ID:7 Res:{Cn:pool1 Fdn:cn=pool1,o=org Name:pool1} Tags:[x y] Note:<nil>}"},
      {Sprintf("%v", &r), "&{pool1 cn=pool1,o=org pool1}"},
      {Sprintf("%v", std::vector<std::uint16_t>{4865, 4866}), "[4865 4866]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v|%s|%v", none, plain, coded), "<nil>|disk full|ErrX: boom"},
      {Sprintf("%s", none), "%!s(<nil>)"},
      {Sprintf("%v", testrec::CodedError{}), "ErrX: boom"},
      {Sprintf("%v %s", testrec::Uuid{}, testrec::Uuid{}),
       "0b7c1f5e-0000-4000-8000-000000000001 0b7c1f5e-0000-4000-8000-000000000001"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", gofmt::Int{5}), "%!s(int=5)"},
      {Sprintf("%t", 1u), "%!t(uint32=1)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "a", gofmt::Int{2}), "1%!(EXTRA string=a, int=2)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%v", std::optional<int>(3)), "3"},
      // A nil inside a record or list is <nil> with any verb.
      {Sprintf("%s", std::vector<gofmt::error>{nullptr, plain}), "[<nil> disk full]"},
      {Sprintf("%s|%d", testrec::Failure{"a", nullptr}, std::vector<std::nullptr_t>{nullptr}), "{a <nil>}|[<nil>]"},
      {Sprintf("%v", std::map<std::string, gofmt::error>{{"k", nullptr}}), "map[k:<nil>]"},
      // Type names carry the record's package.
      {Sprintf("%T %T", r, list), "testrec.ResourceData []testrec.ResourceData"},
      {Sprintf("%d", r), "{%!d(string=pool1) %!d(string=cn=pool1,o=org) %!d(string=pool1)}"},
      // An empty optional is Go's nil pointer, an empty optional list or map
      // Go's nil slice or map, and a nil pointer to a Stringer a bare <nil>.
      {Sprintf("%s|%d|%v|%x|%T", std::optional<std::string>{}, std::optional<std::string>{},
               std::optional<std::string>{}, std::optional<std::string>{}, std::optional<std::string>{}),
       "%!s(*string=<nil>)|0|<nil>|0|*string"},
      {Sprintf("%s", std::optional<testrec::ResourceData>{}), "%!s(*testrec.ResourceData=<nil>)"},
      {Sprintf("%v %s %d %T", std::optional<std::vector<std::string>>{},
               std::optional<std::map<std::string, std::string>>{}, std::optional<std::vector<std::uint8_t>>{},
               std::optional<std::vector<std::string>>{}),
       "[] map[] [] []string"},
      {Sprintf("%s|%5.1v", std::optional<testrec::Uuid>{}, std::optional<testrec::Uuid>{}), "<nil>|<nil>"},
      {Sprintf("%s", testrec::Outer{}), "{%!s(int=0) {  } [] %!s(*string=<nil>)}"},
      {Sprintf("%p %05p %#p", std::optional<std::vector<std::string>>{}, static_cast<const int*>(nullptr),
               static_cast<const int*>(nullptr)),
       "0x0 0x00000 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, JoinersAndErrorf) {
  // The operands may have different types, unlike the elements of a vector, and still print as one
  // list.
  EXPECT_EQ(gofmt::SprintList("Error while reading", gofmt::NewError("x")), "[Error while reading x]");
  EXPECT_EQ(gofmt::SprintList(), "[]");
  EXPECT_EQ(gofmt::SprintList("Set to default log level Error"), "[Set to default log level Error]");
  // A blank goes only between 1 and 2, the one pair in which neither side is a text, so the result
  // is "a1 2bc".
  EXPECT_EQ(gofmt::Sprint("a", 1, 2, "b", "c"),
            "a1 2b"
            "c");
  // Unlike Sprint, the blank is written here even next to a text.
  EXPECT_EQ(gofmt::Sprintln("a", 1, true), "a 1 true\n");
  EXPECT_EQ(gofmt::Errorf("bad %s: %d", "x", 3)->Error(), "bad x: 3");
  // A null error is accepted and gives the same text as %v.
  EXPECT_EQ(gofmt::ErrorText(nullptr), "<nil>");
}

TEST(Quote, GoEscapes) {
  EXPECT_EQ(gofmt::Quote("a\\b\t\a\v\x7f"), "\"a\\\\b\\t\\a\\v\\x7f\"");
  // A no-break space, a zero-width space and a line separator are all valid UTF-8 but not
  // printable, so they are escaped by code point and not byte by byte.
  EXPECT_EQ(gofmt::Quote("\u00a0\u200b\u2028"), "\"\\u00a0\\u200b\\u2028\"");
  EXPECT_EQ(gofmt::Quote("\xe2\x82"), "\"\\xe2\\x82\"");  // truncated sequence: bytes one by one
  // Printable characters outside ASCII stay as they are, here three bytes each.
  EXPECT_EQ(gofmt::Quote("日本"), "\"日本\"");
}

// Printable: letters, marks, numbers, punctuation, symbols; everything else
// (unassigned, format, private-use, non-characters, separators) escaped.
TEST(Quote, PrintableByGeneralCategory) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\u0378", R"("\u0378")"},              // unassigned
      {"\u0600", R"("\u0600")"},              // format: number sign
      {"x\u061Cy", R"("x\u061cy")"},          // format: bidi mark between plain runs
      {"\u0890", R"("\u0890")"},              // format: pound mark above
      {"\uFDD0", R"("\ufdd0")"},              // non-character
      {"\U000E0001", R"("\U000e0001")"},      // format: language tag
      {"\u00AD\uE000", R"("\u00ad\ue000")"},  // soft hyphen, private use
      {"\U0010FFFF", R"("\U0010ffff")"},      // non-character
      {"\u3000", R"("\u3000")"},              // separator other than the ASCII blank
      {"é\u0301\u0660\u060C\u20AC\U0001F600", "\"é\u0301\u0660\u060C\u20AC\U0001F600\""},  // L M N P S kept
      // Go's tables are Unicode 13.0: what came later is unassigned there.
      {"\u9FFC\U0001FAD6\U0002A6DD", "\"\u9FFC\U0001FAD6\U0002A6DD\""},
      {"\u9FFD\U0001FAE0\U0002A6DE\U00031350\u061D", R"("\u9ffd\U0001fae0\U0002a6de\U00031350\u061d")"},
  };
  // Many of the inputs are invisible, so a failure also prints the expected text to identify the
  // row.
  for (const auto& c : cases) EXPECT_EQ(gofmt::Quote(c.in), c.want) << c.want;
}

// Every single byte at every place of a plain text: the runs copied in words
// and the byte that ends them must come out as if quoted one by one.
TEST(Quote, EachByteAtEachPlace) {
  // Works out the expected escape for one byte without calling Quote, so the two can be compared.
  auto escaped = [](unsigned char b) -> std::string {
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\a':
        return "\\a";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '\v':
        return "\\v";
      default:
        break;
    }
    // The quote and the backslash lie in this range too, but the switch has already returned for
    // them.
    if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    return gofmt::Sprintf("\\x%02x", static_cast<int>(b));  // controls, DEL, a lone byte of UTF-8
  };
  // b is an int because an unsigned char would wrap from 255 to 0 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    // Twenty bytes make two eight-byte words and a tail of four, so the tested byte falls at each
    // position of a word and also in the remainder.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string in(20, 'a');
      in[at] = static_cast<char>(b);
      const std::string want =
          "\"" + in.substr(0, at) + escaped(static_cast<unsigned char>(b)) + in.substr(at + 1) + "\"";
      // Stops at the first mismatch, since one defect could otherwise report up to 5120 failures.
      ASSERT_EQ(gofmt::Quote(in), want) << "byte " << b << " at " << at;
    }
  }
}

TEST(FormatFloat, ShortestForms) {
  // A precision of -1 asks for the fewest digits that read back as the same value, so no zeros
  // follow the 1.
  EXPECT_EQ(gofmt::FormatFloat(1e21, 'e', -1), "1e+21");
  // 'f' never switches to an exponent, however many digits the number needs.
  EXPECT_EQ(gofmt::FormatFloat(1600000000, 'f', -1), "1600000000");
  EXPECT_EQ(gofmt::FormatFloat(0.000001, 'f', -1), "0.000001");
  EXPECT_EQ(gofmt::FormatFloat(-2.5, 'g', -1), "-2.5");
  // 'g' changes to the exponent form from 10^6 on; 123456 in the first table is still written out.
  EXPECT_EQ(gofmt::FormatFloat(1234567, 'g', -1), "1.234567e+06");
  // With the default of 64 bits the widened value would need many more digits than 0.1.
  EXPECT_EQ(gofmt::FormatFloat(0.1f, 'g', -1, 32), "0.1");
}

}  // namespace
