/*
 * Table-driven checks of the text helpers: each test walks a list of inputs with the results
 * wanted and names the failing input through SCOPED_TRACE. The rows concentrate on borders, such
 * as empty text, the neighbours of the letter ranges, bytes outside ASCII and invalid UTF-8.
 * Non-ASCII text is written as hex escapes, split into adjacent literals where a following letter
 * would be read as another hex digit.
 */
#include "platform/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The set decides what goes: with kBlanks a carriage return at either end shields the blanks
// behind it, so "\r a \n" comes back whole. The row with NUL bytes needs an explicit length of 4,
// since a plain literal would end at its first NUL.
TEST(TrimTest, RemovesOnlyTheCharactersOfItsSetAtEitherEnd) {
  struct Case {
    std::string_view in;
    std::string_view set;
    std::string_view want;
  };
  const Case cases[] = {
      // clang-format off
      {"", strings::kAsciiSpace, ""},
      {" \t\n\v\f\r", strings::kAsciiSpace, ""},
      {" \t\n a b \v\f\r", strings::kAsciiSpace, "a b"},
      {"a", strings::kAsciiSpace, "a"},
      // Bytes outside ASCII are never space, not even a no-break space.
      {"\xc2\xa0" "a", strings::kAsciiSpace, "\xc2\xa0" "a"},
      {"\r a \n", strings::kBlanks, "\r a \n"},
      {" \t a\r", strings::kBlanks, "a\r"},
      {" \ta \t", strings::kBlanks, "a"},
      {"\r a \r", strings::kBlanksAndCR, "a"},
      {"\n a \r", strings::kBlanksAndCR, "\n a"},
      {std::string_view("\0 a\0", 4), strings::kAsciiSpace, std::string_view("\0 a\0", 4)},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << c.in << "\"");
    EXPECT_EQ(strings::Trim(c.in, c.set), c.want);
  }
}

TEST(TrimTest, DefaultSetIsAsciiSpace) { EXPECT_EQ(strings::Trim("\f x \v"), "x"); }

// In "\r a" the first character stops the trim at the front, so the blank after it stays as well.
// At the back, blanks and carriage returns go in whatever order they come.
TEST(TrimFieldTest, KeepsALeadingCarriageReturnAndDropsTrailingOnes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {" \t", ""},
      {"\r\r", ""},       {"  form-data; name=\"a\" \t\r", "form-data; name=\"a\""},
      {"\r a", "\r a"},   {" a \r \r", "a"},
      {"\na\n", "\na\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << in << "\"");
    EXPECT_EQ(strings::TrimField(in), want);
  }
}

// The bytes just outside the letter ranges guard against an off-by-one in the comparison.
TEST(LowerTest, AsciiLowerTouchesOnlyAsciiCapitals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // "ÉTÉ": only the T
      {"\xff"
       "A",
       "\xff"
       "a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << in << "\"");
    EXPECT_EQ(strings::AsciiLower(in), want);
  }
  EXPECT_EQ(strings::AsciiLower('Z'), 'z');
  // Where char is signed this byte is negative and lies below 'A'; where it is unsigned it lies
  // above 'Z'. It must come back unchanged in both cases.
  EXPECT_EQ(strings::AsciiLower('\xc9'), '\xc9');
}

// Pure ASCII rows take the short path through AsciiLower. The accented and Greek rows need the
// C.UTF-8 locale: without it UnicodeLower lowers A to Z only, and they would fail.
TEST(LowerTest, UnicodeLowerLowersEveryLetter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"CN=Admin,DC=Example", "cn=admin,dc=example"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                // "ÉTÉ" -> "été"
      {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x83\xce\xbf\xcf\x86"},  // Greek capitals
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},                                     // an invalid byte becomes U+FFFD
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong form too, byte by byte
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << in << "\"");
    EXPECT_EQ(strings::UnicodeLower(in), want);
  }
}

TEST(EqualFoldTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"chunked", "chunke", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
      {"\xc3\x89", "\xc3\x89", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=\"" << c.a << "\" b=\"" << c.b << "\"");
    EXPECT_EQ(strings::EqualFold(c.a, c.b), c.want);
    // The comparison must not depend on the order of its arguments, so each row runs both ways,
    // unlike EqualFoldKey, whose two sides have different roles.
    EXPECT_EQ(strings::EqualFold(c.b, c.a), c.want);
  }
}

// The near misses matter as much as the matches: "ldap_pas" ends before key does, "ldap_passs" has
// a letter left over, and the last Kelvin sign of the "kelvin" row is left over in the same way
// after all six letters have matched.
TEST(EqualFoldKeyTest, AlsoMatchesTheKelvinSignAndTheLongS) {
  struct Case {
    std::string_view key, name;
    bool want;
  };
  const Case cases[] = {
      // clang-format off
      {"ldap_pass", "LDAP_Pass", true},
      {"ldap_pass", "ldap_pas", false},
      {"ldap_pass", "ldap_passs", false},
      {"key", "\xe2\x84\xaa" "ey", true},  // U+212A KELVIN SIGN for k
      {"Key", "\xe2\x84\xaa" "EY", true},
      {"pass", "pa\xc5\xbf" "s", true},  // U+017F LONG S for s
      {"pass", "pa\xc5\xbf" "\xc5\xbf", true},
      {"pa\xc5\xbf" "s", "pass", false},  // only a name's rune folds to a key's letter
      {"kelvin", "\xe2\x84\xaa" "elvin\xe2\x84\xaa", false},
      {"ab", "a\xc3\xa9", false},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xc3\xa9", "\xc3\x89", false},
      {"@", "`", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key=\"" << c.key << "\" name=\"" << c.name << "\"");
    EXPECT_EQ(strings::EqualFoldKey(c.key, c.name), c.want);
  }
}

// There is one piece more than there are separators: "a,,b," has three commas and gives four
// pieces, the last one empty. Blanks around a piece are not trimmed.
TEST(SplitTest, KeepsEveryPieceEmptyOnesIncluded) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {",", {"", ""}},
      {"a", {"a"}},
      {"h1:2181,h2:2181", {"h1:2181", "h2:2181"}},
      {"a,,b,", {"a", "", "b", ""}},
      {" a , b ", {" a ", " b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in=\"" << c.in << "\"");
    EXPECT_EQ(strings::Split(c.in, ','), c.want);
  }
  EXPECT_EQ(strings::Split("a;b", ';'), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
