/*
 * Checks the URL helpers and StatusText against fixed inputs, malformed escapes and empty query
 * parts among them.
 */
#include "platform/https/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/https/headers.h"

namespace {

TEST(HttpsHelpers, CleanPathDecodeAndQuery) {
  struct {
    const char* in;
    const char* out;
  } clean[] = {{"", "/"},          {"/", "/"},         {"a/b", "/a/b"},     {"//a///b/", "/a/b/"},
               {"/a/./b", "/a/b"}, {"/../../x", "/x"}, {"/a/b/../..", "/"}, {"/a/../b/", "/b/"}};
  // The input is printed on failure, since the cases share one line.
  for (const auto& c : clean) EXPECT_EQ(https::CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(https::PercentDecode("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(https::PercentDecode("a+c", true), "a c");
  // One case ends before its second digit, the next has a character that is no hex digit.
  EXPECT_EQ(https::PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(https::PercentDecode("%g0"), std::nullopt);
  using KV = std::vector<std::pair<std::string, std::string>>;
  // "bad=%zz" and the empty part in "&&" vanish, while the pairs around them keep their order.
  EXPECT_EQ(https::ParseQuery("timeout=5s&a=&b&c=x+y%21&bad=%zz&&d=1"),
            (KV{{"timeout", "5s"}, {"a", ""}, {"b", ""}, {"c", "x y!"}, {"d", "1"}}));
  EXPECT_EQ(https::StatusText(401), "Unauthorized");
  EXPECT_EQ(https::StatusText(599), "");
}

}  // namespace
