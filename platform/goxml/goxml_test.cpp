/*
 * Checks the XML reader and the raw-element writer against literal inputs, comparing trees and
 * error messages exactly. Well-formed input comes first, then the two leniencies, then malformed
 * input, where the whole message counts, line number included. Two tests build deeply nested
 * input: one goes past the depth the reader accepts, the other stays within it and runs on a
 * thread with little stack. The tests share no state, so they can run in any order.
 */
#include "platform/goxml/goxml.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace goxml {
namespace {

// The bare "&" must come out unescaped, and empty content still gives a start and an end tag, not
// the short form.
TEST(GoxmlTest, RawElement) {
  EXPECT_EQ(RawElement("qvrRequest", "<pool a=\"1\">&x</pool>"), "<qvrRequest><pool a=\"1\">&x</pool></qvrRequest>");
  EXPECT_EQ(RawElement("jmtRequest", ""), "<jmtRequest></jmtRequest>");
}

TEST(GoxmlTest, TreeTextAndRawContent) {
  // The DOCTYPE holds a ">" inside quotes and another inside its brackets; neither may end it, or
  // the rest would be read as content.
  const std::string in =
      "<?xml version=\"1.0\"?>\n<!-- lead --> stray text <!DOCTYPE r [<!ENTITY e \"x>\">]>"
      "<r id='7' k=\"a&amp;b\">one<a>A<b/>&lt;x&gt;</a><![CDATA[<raw>&amp;]]>two\r\n<a>second</a><!-- c --><c/></r>"
      "trailing <junk";
  Element r;
  ASSERT_EQ(ReadFirst(in, &r), nullptr);
  EXPECT_EQ(r.Name, "r");
  EXPECT_EQ(r.Attr("id"), "7");
  EXPECT_EQ(r.Attr("k"), "a&b");
  EXPECT_EQ(r.Attr("none"), "");
  // CDATA is taken literally, so its "&amp;" keeps all five characters, and "\r\n" becomes "\n"
  // here while Inner keeps both bytes.
  EXPECT_EQ(r.Text, "one<raw>&amp;two\n");
  EXPECT_EQ(r.Inner, "one<a>A<b/>&lt;x&gt;</a><![CDATA[<raw>&amp;]]>two\r\n<a>second</a><!-- c --><c/>");
  ASSERT_EQ(r.Children.size(), 3u);
  EXPECT_EQ(r.All("a").size(), 2u);
  EXPECT_EQ(r.All("a")[0]->Text, "A<x>");
  EXPECT_EQ(r.All("a")[0]->Inner, "A<b/>&lt;x&gt;");
  EXPECT_EQ(r.ChildText("a"), "second");  // the last one counts
  EXPECT_EQ(r.ChildInner("c"), "");
  EXPECT_EQ(r.ChildText("missing"), "");
}

// Missing end tags are supplied; unknown or malformed entities stay as text.
TEST(GoxmlTest, Lenient) {
  // In the third case </c> also ends the open <d>; the "b" belongs to <d>, so the text of <c> is
  // only "a". "&#0;" is well formed but stays as text, while "&#65;" becomes "A".
  struct Case {
    std::string in, inner, text, child_text;
  } cases[] = {
      {"<r>x<c>y", "x<c>y", "x", "y"},
      {"<r>x<c>y</r>tail", "x<c>y", "x", "y"},
      {"<r><c>a<d>b</c>z</r>", "<c>a<d>b</c>z", "z", "a"},
      {"<r>&foo; &amp &#xZZ; &#; & &#0; &#65;&lt;<c>&bar;</c></r>",
       "&foo; &amp &#xZZ; &#; & &#0; &#65;&lt;<c>&bar;</c>", "&foo; &amp &#xZZ; &#; & &#0; A<", "&bar;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Element r;
    ASSERT_EQ(ReadFirst(c.in, &r), nullptr);
    EXPECT_EQ(r.Inner, c.inner);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.ChildText("c"), c.child_text);
  }
  // Attribute values follow the same entity rule as text.
  Element r;
  ASSERT_EQ(ReadFirst("<r a='&x; &amp;'/>", &r), nullptr);
  EXPECT_EQ(r.Attr("a"), "&x; &");
}

TEST(GoxmlTest, Malformed) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "EOF"},
      {"  <!-- only -->", "EOF"},
      {"</r>", "XML syntax error on line 1: unexpected end element </r>"},
      {"<r>\n<c></d></r>", "XML syntax error on line 2: unexpected end element </d>"},
      {"<r", "XML syntax error on line 1: unexpected EOF"},
      {"<r a>", "XML syntax error on line 1: attribute name without = in element"},
      {"<r a=1>", "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<r a='<'>", "XML syntax error on line 1: unescaped < inside quoted string"},
      {"<r><!-- open", "XML syntax error on line 1: unexpected EOF"},
      {"<r></r x>", "XML syntax error on line 1: invalid characters between </r and >"},
      {"<1r>", "XML syntax error on line 1: expected element name after <"},
      {"<r>\x01</r>", "XML syntax error on line 1: illegal character code U+0001"},
      {"<r>\xff</r>", "XML syntax error on line 1: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Element r;
    const auto err = ReadFirst(c.in, &r);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.err);
  }
  // Missing end tags alone would be supplied, so only the depth can make this input fail.
  std::string deep;
  for (int i = 0; i < 10001; ++i) deep += "<d>";
  Element r;
  const auto err = ReadFirst(deep, &r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "XML syntax error on line 1: exceeded max depth");
}

// Reads and drops a document as deep as the reader takes on a thread with a
// small stack: neither step may recurse once per level.
TEST(GoxmlTest, DeepTreesNeedNoStack) {
  std::string deep;
  for (int i = 0; i < 9999; ++i) deep += "<d>";
  struct Job {
    const std::string* in;
    gofmt::error err;
    int depth = 0;
  } job{&deep, nullptr, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB over 9999 levels is about 13 bytes a level, too little for a call frame each.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // The tree is local to the thread, so its destructor runs on the small stack too.
    Element r;
    j->err = ReadFirst(*j->in, &r);
    for (const Element* e = &r; !e->Children.empty(); e = &e->Children[0]) ++j->depth;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.err, nullptr);
  // The root is not counted: 9999 elements make 9998 steps down.
  EXPECT_EQ(job.depth, 9998);
}

TEST(GoxmlTest, DecodeChecksTheName) {
  Element e;
  ASSERT_EQ(Decode("<?xml version=\"1.0\"?><qvrReply>x</qvrReply>", "qvrReply", &e), nullptr);
  EXPECT_EQ(e.Inner, "x");
  const auto err = Decode("<jmtReply>x</jmtReply>", "qvrReply", &e);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "expected element type <qvrReply> but have <jmtReply>");
}

}  // namespace
}  // namespace goxml
