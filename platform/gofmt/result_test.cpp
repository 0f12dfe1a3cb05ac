#include "platform/gofmt/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

class CodedError : public gofmt::ErrorIface {
 public:
  std::string Error() const override { return "ErrX: boom"; }
};

gofmt::Result<int> ParsePort(const std::string& text) {
  if (text.empty()) return gofmt::NewError("no port");
  if (text == "coded") return std::make_shared<const CodedError>();  // a richer handle converts too
  if (text == "partial") return {7, gofmt::NewError("trailing text")};
  return std::stoi(text);
}

TEST(Result, HoldsAValueOrAnError) {
  gofmt::Result<int> good = ParsePort("8443");
  EXPECT_TRUE(good.ok());
  EXPECT_FALSE(good.err());
  EXPECT_EQ(8443, good.value());
  EXPECT_EQ(8443, *good);

  gofmt::Result<int> bad = ParsePort("");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ("no port", gofmt::ErrorText(bad.err()));
  EXPECT_EQ(0, bad.value());  // empty, never undefined
  EXPECT_EQ(-1, bad.value_or(-1));
  EXPECT_EQ(8443, good.value_or(-1));

  // A value the function hands back beside its failure.
  gofmt::Result<int> partial = ParsePort("partial");
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(7, *partial);
  EXPECT_EQ("ErrX: boom", gofmt::ErrorText(ParsePort("coded").err()));

  // A null error is success with an empty value; so is a default result.
  EXPECT_TRUE(gofmt::Result<std::string>(gofmt::error()).ok());
  EXPECT_TRUE(gofmt::Result<std::string>().ok());
}

TEST(Result, BindsToValueAndError) {
  auto [port, err] = ParsePort("80");
  static_assert(std::is_same_v<decltype(port), int>);
  static_assert(std::is_same_v<decltype(err), gofmt::error>);
  EXPECT_EQ(80, port);
  EXPECT_FALSE(err);

  const gofmt::Result<int> kept = ParsePort("");
  const auto& [none, why] = kept;
  EXPECT_EQ(0, none);
  EXPECT_EQ(kept.err().get(), why.get());

  // Bound by value from a temporary, the value is moved out, not copied.
  auto [list, list_err] = gofmt::Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  list.push_back("c");
  EXPECT_EQ(3u, list.size());
  EXPECT_FALSE(list_err);
}

TEST(Result, MovesAndConverts) {
  gofmt::Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(5, **owned);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(5, *taken);

  gofmt::Result<std::string> text(gofmt::Result<std::string_view>("abc"));
  static_assert(!std::is_convertible_v<gofmt::Result<std::string_view>, gofmt::Result<std::string>>);
  EXPECT_EQ(3u, text->size());
  gofmt::Result<int64_t> failed = ParsePort("partial");
  EXPECT_EQ(7, *failed);
  EXPECT_EQ("trailing text", gofmt::ErrorText(failed.err()));

  // Into assigns both halves, as an assignment of a Go pair does.
  int port = 1;
  gofmt::error err = ParsePort("partial").Into(&port);
  EXPECT_EQ(7, port);
  EXPECT_EQ("trailing text", gofmt::ErrorText(err));
  err = ParsePort("").Into(&port);
  EXPECT_EQ(0, port);

  err = ParsePort("").err();
  EXPECT_EQ("no port", gofmt::ErrorText(err));
}

}  // namespace
