// The certificate plan by what is installed, what a copy names and whether a
// wrapped data key exists, without files.
#include "zor/config/common/cert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"

namespace {

// Reduces a plan's list to its target paths in list order, so the vector comparisons below also
// fail on a wrong order, a duplicate or an extra file.
std::vector<std::string> Installed(const std::vector<common::CertPlan::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.installed);
  return out;
}

// Each row gives the files, whether a wrapped data key exists, and the expected split. With a
// wrapped key, content "new" over installed "old" lands in waiting; the same row without the key
// lands in now. In a mixed row the split is made per file: an unchanged CA goes ahead while the
// changed pair waits.
TEST(CertPlanTest, OnlyAChangedCertificateWaitsAndOnlyUnderAWrappedDataKey) {
  const char* kCa = paths::kRootCAFile;
  const char* kCert = paths::kServerCertFile;
  const char* kKey = paths::kServerKeyFile;
  // An empty optional means no installed file, which is distinct from "", a file that exists
  // without content. Both rows expect the copy to go ahead at once.
  const std::optional<std::string> kMissing;
  struct Case {
    const char* name;
    std::vector<common::CertFile> files;
    bool wrappedDataKey;
    std::vector<std::string> now, waiting;
  } cases[] = {
      // clang-format off
      {"nothing named", {}, true, {}, {}},
      {"a missing installed file", {{kCa, "s", "new", kMissing}}, true, {kCa}, {}},
      {"an empty installed file", {{kCa, "s", "new", ""}}, true, {kCa}, {}},
      {"the same content again", {{kCert, "s", "same", "same"}}, true, {kCert}, {}},
      {"a changed certificate", {{kCert, "s", "new", "old"}}, true, {}, {kCert}},
      {"a changed certificate, no wrapped data key", {{kCert, "s", "new", "old"}}, false, {kCert}, {}},
      {"a changed key alone", {{kKey, "s", "new", "old"}}, true, {}, {kKey}},
      {"the CA unchanged, the pair changed",
       {{kCa, "s", "ca", "ca"}, {kCert, "s", "new", "old"}, {kKey, "s", "new", "old"}},
       true, {kCa}, {kCert, kKey}},
      {"every file changed", {{kCa, "s", "a", "b"}, {kCert, "s", "a", "b"}, {kKey, "s", "a", "b"}},
       true, {}, {kCa, kCert, kKey}},
      {"every file changed, no wrapped data key", {{kCa, "s", "a", "b"}, {kCert, "s", "a", "b"}, {kKey, "s", "a", "b"}},
       false, {kCa, kCert, kKey}, {}},
      {"a new CA, a changed certificate", {{kCa, "s", "a", kMissing}, {kCert, "s", "a", "b"}}, true, {kCa}, {kCert}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::CertPlan plan = common::PlanCertCopy(c.files, c.wrappedDataKey);
    EXPECT_EQ(c.now, Installed(plan.now));
    EXPECT_EQ(c.waiting, Installed(plan.waiting));
    // A rewrap is expected exactly when some file waits, so a plan with an empty waiting list must
    // not ask for one.
    EXPECT_EQ(!c.waiting.empty(), plan.rewrap());
    // A wrapped data key matters only to a file that replaces another.
    for (const auto& f : c.files) {
      // Ties the table to the predicate: with a wrapped key, "same" over "same" must not count as
      // a replacement, while "new" over "old" must. Without the key the && stops early and the
      // predicate is not called.
      const bool waits = std::find(c.waiting.begin(), c.waiting.end(), f.installed) != c.waiting.end();
      EXPECT_EQ(waits, c.wrappedDataKey && common::ReplacesInstalledCertificate(f)) << f.installed;
    }
  }
}

TEST(CertPlanTest, TheFilesKeepTheirSourceAndContent) {
  const common::CertPlan plan = common::PlanCertCopy(
      {{paths::kRootCAFile, "/in/ca.pem", "ca", std::nullopt}, {paths::kServerCertFile, "/in/cert.pem", "new", "old"}},
      true);
  // ASSERT ends the test on a wrong size, since indexing an empty vector below would be undefined.
  ASSERT_EQ(1u, plan.now.size());
  EXPECT_EQ("/in/ca.pem", plan.now[0].source);
  EXPECT_EQ("ca", plan.now[0].content);
  ASSERT_EQ(1u, plan.waiting.size());
  EXPECT_EQ("/in/cert.pem", plan.waiting[0].source);
  EXPECT_EQ("new", plan.waiting[0].content);
}

}  // namespace
