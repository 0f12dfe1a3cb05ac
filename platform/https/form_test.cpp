/*
 * Checks the form lookup through its public functions, on requests built in memory. Most tests run
 * ParseForm on a content type, query and body, then compare Value and err(), so they see the
 * fallback from body to query as well as the parsing. The delimiter search is also called
 * directly, with its count of bytes read, to hold it to linear work on bodies made of near
 * matches. Each test builds its own requests, so no order between them matters.
 */
#include "platform/https/form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

https::Request Req(const std::string& content_type, const std::string& query = "", const std::string& method = "POST") {
  https::Request r;
  r.method = method;
  r.query = query;
  r.headers.Set("Content-Type", content_type);
  return r;
}

// One part under the boundary "b". The final line break belongs to the delimiter that has to
// follow, either another Part or "--b--": ReadMultipart cuts it off, so value comes back
// unchanged.
std::string Part(const std::string& disposition, const std::string& value) {
  return "--b\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
}

TEST(Form, MultipartBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string a;  // the value of "a"
    bool fault;
  } const cases[] = {
      // clang-format off
      {"text that only begins like the delimiter is content",
       Part("form-data; name=a", "x\r\n--bz\r\n--b-y") + "--b--", "x\r\n--bz\r\n--b-y", false},
      {"blanks after a delimiter",
       "--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--\r\n", "v", false},
      {"a file part is no field",
       Part("form-data; name=a; filename=f", "file") + Part("form-data; name=a", "v") + "--b--", "v", false},
      {"a part without a name is skipped",
       Part("form-data", "w") + Part("form-data; name=a", "v") + "--b--", "v", false},
      {"the first of two fields",
       Part("form-data; name=a", "1") + Part("form-data; name=a", "2") + "--b--", "1", false},
      {"fields over the budget",
       Part("form-data; name=x", std::string(https::kMaxMultipartFields / 2, 'x')) +
           Part("form-data; name=a", std::string(https::kMaxMultipartFields / 2, 'y')) + "--b--", "", true},
      {"no delimiter at all", "just text", "", true},
      // As the program's frame and token check must read them alike.
      {"bare line feeds",
       "--b\nContent-Disposition: form-data; name=x\n\n1\n--b\n" "Content-Disposition: form-data; name=a\n\nv\n--b--\n",
       "v", false},
      {"a preamble and text after the closing delimiter",
       "preamble\r\n" + Part("form-data; name=\"a\"", "v") + "--b--\r\nepilogue\r\n", "v", false},
      {"an 11 MB field before it",
       Part("form-data; name=\"big\"", std::string(11 << 20, 'x')) + Part("form-data; name=\"a\"", "v") + "--b--\r\n",
       "v", false},
      {"a part header line without a colon",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\nno colon\r\n\r\n1\r\n" + Part("form-data; name=a", "v") +
           "--b--\r\n", "", true},
      {"text after a delimiter",
       Part("form-data; name=x", "1") + "--b trailing text\r\n" +
           "Content-Disposition: form-data; name=a\r\n\r\nv\r\n--b--\r\n", "", true},
      {"an unterminated quoted name", Part("form-data; name=\"a", "v") + "--b--\r\n", "", false},
      {"no closing delimiter", Part("form-data; name=a", "v"), "", true},
      // clang-format on
  };
  // In the budget case each field holds 10242880 bytes and costs 10243081 with its one-byte name
  // and the overhead of 200. The first leaves 10242679 of 20485760, so the second does not fit.
  for (const auto& c : cases) {
    auto r = Req("multipart/form-data; boundary=b");
    https::Form form = https::ParseForm(r, c.body);
    // The query is empty here, so a faulty body must give "": ParseForm clears even the fields
    // read before the fault.
    EXPECT_EQ(form.Value("a"), c.a) << c.name;
    EXPECT_EQ(form.err() != nullptr, c.fault) << c.name;
  }
}

TEST(Form, ABoundaryOver70CharactersIsAMalformedType) {
  for (size_t size : {https::kMaxBoundary, https::kMaxBoundary + 1, size_t(60000)}) {
    SCOPED_TRACE(size);
    const std::string b(size, 'b');
    // Well formed apart from the boundary's length, so a fault at 71 or 60000 can only come from
    // that limit.
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--" + b + "--\r\n";
    for (const std::string& type : {"boundary=" + b, "boundary=\"" + b + "\""}) {
      https::Form form = https::ParseForm(Req("multipart/form-data; " + type, "q=1"), body);
      const bool taken = size <= https::kMaxBoundary;
      EXPECT_EQ(form.Value("a"), taken ? "v" : "");
      EXPECT_EQ(form.err() != nullptr, !taken);
      EXPECT_EQ(form.Value("q"), "1");
    }
  }
}

TEST(Form, TheDelimiterSearchReadsABodyOfNearMatchesAboutOnce) {
  // The longest delimiter, all of it dashes, so that every dash of a body
  // begins a match that fails only at its last byte.
  const std::string delim = "--" + std::string(https::kMaxBoundary, '-');
  // 71 dashes against a delimiter of 72.
  const std::string almost = delim.substr(0, delim.size() - 1);
  const size_t size = size_t(1) << 20;
  // Appends whole pieces, so the result may run past size; the limits below therefore use the
  // body's own length. An empty piece would loop forever.
  auto repeat = [&](const std::string& piece) {
    std::string s;
    while (s.size() < size) s += piece;
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
  } const cases[] = {
      {"near matches without line breaks", repeat(almost + "x")},
      {"a near match after every line break", repeat("\n" + almost + "x")},
      {"a near match cut by a line break", repeat("\n" + almost)},
      {"line breaks only", repeat("\n")},
      {"dashes only", repeat("-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FindDelimiter adds to the count rather than setting it, so it starts at zero for each body.
    size_t read = 0;
    EXPECT_EQ(https::FindDelimiter(c.body, delim, 0, &read), std::string::npos);
    // Line breaks alone come closest to the limit: each is read once in the search and, except the
    // first, once more as a failed comparison, 2097151 reads for 1048576 bytes.
    EXPECT_LE(read, 2 * c.body.size());
  }
  // One delimiter at the end is found there, after as little reading.
  const std::string body = repeat("\n" + almost + "x") + "\n" + delim + "--";
  size_t read = 0;
  // The result is the index of the line break before the delimiter, hence 3 more bytes from the
  // end: that break and the closing "--".
  EXPECT_EQ(https::FindDelimiter(body, delim, 0, &read), body.size() - delim.size() - 3);
  EXPECT_LE(read, 2 * body.size());
}

TEST(Form, AFaultyBodyLeavesTheQuery) {
  // A malformed parameter may hide the boundary: the multipart body is not read.
  auto r = Req("multipart/form-data; boundary=\"b", "a=q");
  https::Form form = https::ParseForm(r, Part("form-data; name=a", "v") + "--b--");
  EXPECT_EQ(form.Value("a"), "q");
  EXPECT_NE(form.err(), nullptr);

  // A form-encoded body is read whatever its parameters, up to its limit.
  r = Req("application/x-www-form-urlencoded; charset=\"x", "a=q");
  // ParseMediaType fails on the open quote but has already set the type, which is enough here. The
  // body is looked up before the query, so "v" wins over "q".
  EXPECT_EQ(https::ParseForm(r, "a=v").Value("a"), "v");
  // Four bytes over the limit. The whole body is refused, even the "a=v" at its start.
  form = https::ParseForm(r, "a=v&" + std::string(https::kMaxFormBody, 'x'));
  EXPECT_EQ(form.Value("a"), "q");
  EXPECT_NE(form.err(), nullptr);
}

TEST(Form, WhichBodiesAreForms) {
  // Multipart counts under any method and the type is matched without regard to case; the method
  // matters only for the form-encoded type.
  EXPECT_TRUE(https::TakesFormBody(Req("Multipart/Form-Data; boundary=b", "", "GET")));
  EXPECT_TRUE(https::TakesFormBody(Req("application/x-www-form-urlencoded", "", "PATCH")));
  EXPECT_FALSE(https::TakesFormBody(Req("application/x-www-form-urlencoded", "", "GET")));
  EXPECT_FALSE(https::TakesFormBody(Req("application/json")));
  // A body that is no form stays out of the form.
  auto r = Req("application/json", "a=q");
  EXPECT_EQ(https::ParseForm(r, "a=v").Value("a"), "q");
}

}  // namespace
