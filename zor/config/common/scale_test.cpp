// The name and identifier rules of scale registration; the exchange itself is
// tested end to end with the routes.
#include "zor/config/common/scale.h"

#include <gtest/gtest.h>

namespace {

TEST(ScaleNames, PeerNameIsAPlainHostOrAddress) {
  // The names are std::string so that the NUL case keeps all 5 bytes; a plain literal would end at
  // "ho" and pass as a valid name. The 63 and 64 letter labels sit on either side of the DNS label
  // limit.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"zor-1.example.com", true},
      {"10.0.0.7", true},
      {"::1", true},
      {"[fe80::1]", true},
      {std::string(63, 'a') + ".b", true},
      {"", false},
      {"host:8105", false},
      {"10.0.0.7:8105", false},
      {"[10.0.0.7]", false},
      {"user@host", false},
      {"host/path", false},
      {"-host", false},
      {"host-", false},
      {"a..b", false},
      {".host", false},
      {"host.", false},
      {"host name", false},
      {std::string("ho\0st", 5), false},
      {std::string(64, 'a') + ".b", false},
      {"h\xc3\xa9te", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(common::IsPlainHostName(name), ok) << name;
}

TEST(ScaleNames, CanonicalNodeIdentifier) {
  EXPECT_TRUE(common::IsCanonicalUUID("0b6f2b1e-1111-4000-8000-00000000000a"));
  // The braced entry is 36 characters long, so a length check alone would let it through; the
  // positions of the hyphens and digits must be checked too. "-type-config" stands for text the
  // configuration script could read as an option.
  for (const char* bad :
       {"", "0B6F2B1E-1111-4000-8000-00000000000A", "0b6f2b1e111140008000000000000000000a",
        "0b6f2b1e-1111-4000-8000-00000000000", "0b6f2b1e-1111-4000-8000-00000000000ag", "-type-config",
        "0b6f2b1e-1111-4000-8000_00000000000a", "{0b6f2b1e-1111-4000-8000-0000000000}"}) {
    EXPECT_FALSE(common::IsCanonicalUUID(bad)) << bad;
  }
}

}  // namespace
