// The decisions of the service's start, as tables without files.
#include "zor/config/api/configrest/start_steps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "zor/shared/pyxerr/pyxerr.h"

namespace {

using configrest::CipherChoice;
using Suites = gofmt::Result<std::vector<std::uint16_t>>;

// An error carrying ENOENT must stay apart from every other error: EACCES and a plain error with
// no errno both give kUnreadable. A successful read of an empty list and one holding just 0xFEFE
// must end alike.
TEST(StartSteps, CipherListByWhatTheFileGave) {
  struct Case {
    const char* name;
    Suites suites;
    CipherChoice::Outcome want;
    // Checked on every row, so an outcome other than kSuites must also leave cipher_list empty.
    std::string want_list;
  } cases[] = {
      {"no file", pyxerr::NewOsError("open", "/etc/cipher.config", ENOENT), CipherChoice::kNoFile, ""},
      {"unreadable file", pyxerr::NewOsError("open", "/etc/cipher.config", EACCES), CipherChoice::kUnreadable, ""},
      {"another failure", gofmt::NewError("bad line"), CipherChoice::kUnreadable, ""},
      {"no suite at all", std::vector<std::uint16_t>{}, CipherChoice::kNoKnownSuite, ""},
      {"an unassigned suite number", std::vector<std::uint16_t>{0xFEFE}, CipherChoice::kNoKnownSuite, ""},
      {"a known suite", std::vector<std::uint16_t>{0xC02F}, CipherChoice::kSuites, "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherChoice got = configrest::ChooseCipherList(c.suites);
    EXPECT_EQ(c.want, got.outcome);
    EXPECT_EQ(c.want_list, got.cipher_list);
  }
}

TEST(StartSteps, HeaderTimeoutIsNeverNegativeNorBeyondADeadline) {
  // 100 years of 365 days are 3,153,600,000 seconds, more than a 32-bit int holds, so the first
  // factor is widened before the multiplication.
  constexpr std::int64_t kCentury = std::int64_t(100) * 365 * 24 * 3600;
  struct Case {
    // kCentury itself passes unchanged; one second more is cut back to it.
    std::int64_t given, want;
  } cases[] = {
      {-5, 0}, {0, 0}, {2, 2}, {kCentury, kCentury}, {kCentury + 1, kCentury}, {INT64_MAX, kCentury},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, configrest::HeaderTimeout(c.given).count()) << c.given;
}

}  // namespace
