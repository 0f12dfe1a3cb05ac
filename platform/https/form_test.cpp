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
  for (const auto& c : cases) {
    auto r = Req("multipart/form-data; boundary=b");
    https::Form form = https::ParseForm(r, c.body);
    EXPECT_EQ(form.Value("a"), c.a) << c.name;
    EXPECT_EQ(form.err() != nullptr, c.fault) << c.name;
  }
}

TEST(Form, AFaultyBodyLeavesTheQuery) {
  // A malformed parameter may hide the boundary: the multipart body is not read.
  auto r = Req("multipart/form-data; boundary=\"b", "a=q");
  https::Form form = https::ParseForm(r, Part("form-data; name=a", "v") + "--b--");
  EXPECT_EQ(form.Value("a"), "q");
  EXPECT_NE(form.err(), nullptr);

  // A form-encoded body is read whatever its parameters, up to its limit.
  r = Req("application/x-www-form-urlencoded; charset=\"x", "a=q");
  EXPECT_EQ(https::ParseForm(r, "a=v").Value("a"), "v");
  form = https::ParseForm(r, "a=v&" + std::string(https::kMaxFormBody, 'x'));
  EXPECT_EQ(form.Value("a"), "q");
  EXPECT_NE(form.err(), nullptr);
}

TEST(Form, WhichBodiesAreForms) {
  EXPECT_TRUE(https::TakesFormBody(Req("Multipart/Form-Data; boundary=b", "", "GET")));
  EXPECT_TRUE(https::TakesFormBody(Req("application/x-www-form-urlencoded", "", "PATCH")));
  EXPECT_FALSE(https::TakesFormBody(Req("application/x-www-form-urlencoded", "", "GET")));
  EXPECT_FALSE(https::TakesFormBody(Req("application/json")));
  // A body that is no form stays out of the form.
  auto r = Req("application/json", "a=q");
  EXPECT_EQ(https::ParseForm(r, "a=v").Value("a"), "q");
}

}  // namespace
