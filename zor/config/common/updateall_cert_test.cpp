// Certificate installation with the data-key re-wrap, under the directory
// sandbox (ZooKeeper for the data key).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/keysdb.h"
#include "zor/config/common/tempfiles.h"
#include "zor/microservices/auth/api/arest/directory_testenv.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zzk/zzk.h"

namespace {

namespace fs = std::filesystem;
using arest::testenv::Env;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
std::string Installed(const char* p) { return testsupport::ReadFile(paths::P(p)); }

// The three installed files are put back after each test, and the local
// configuration file removed; no wrapped data key is left stored.
class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env();
    for (const char* p : kInstalled) {
      saved_.push_back({paths::P(p), testsupport::ReadFile(paths::P(p)), ModeOf(paths::P(p))});
    }
  }
  void TearDown() override {
    for (const auto& s : saved_) testsupport::WriteFile(s.path, s.content, s.mode);
    fs::remove(paths::P(paths::kConfigFile));
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));
    fs::remove(zcrypt::testing::KeyFilePath(keys_));
  }

  // A source file in the sandbox.
  static std::string Source(const std::string& name, const std::string& content) {
    const std::string p = Env().scratch(name);
    testsupport::WriteFile(p, content);
    return p;
  }
  // A node key pair and a wrapped data key in the store, nothing in memory.
  void WrappedDataKey() {
    ASSERT_EQ(nullptr, common::CreateNodeKeyPairIfMissing());
    fs::create_directories(paths::P(paths::kCredsDir));
    keys_.SetZORKeysPath(paths::kCredsDir);
    ASSERT_EQ(nullptr, keys_.GenerateZORKey(zzk::Store::Node()));
    zcrypt::testing::Reset(keys_);
    keys_.SetZORKeysPath(paths::kCredsDir);
    ASSERT_TRUE(keys_.HasZOREncKey(zzk::Store::Node()));
  }
  static std::string StoredKey() { return zzk::Store::Node().GetConfigParam("zorkey").value(); }

  // The key package of the case, which the copies load and wrap with.
  zcrypt::KeyPackage keys_;
  static constexpr const char* kInstalled[] = {paths::kRootCAFile, paths::kServerCertFile, paths::kServerKeyFile};
  struct Saved {
    std::string path, content;
    int mode;
  };
  std::vector<Saved> saved_;
};

TEST_F(CertTest, InstallsWithoutKeyWorkWhenNothingChanges) {
  const std::string ca = Installed(paths::kRootCAFile), cert = Installed(paths::kServerCertFile),
                    key = Installed(paths::kServerKeyFile);
  WrappedDataKey();
  const std::string storedKey = StoredKey();

  // Missing destinations are created (the key 0600), whatever the data key.
  for (const char* p : kInstalled) fs::remove(paths::P(p));
  ASSERT_EQ(nullptr, common::copyCerts(zzk::Store::Node(), keys_, Source("ca.pem", ca), Source("cert.pem", cert),
                                       Source("key.pem", key))
                         .err());
  EXPECT_EQ(ca, Installed(paths::kRootCAFile));
  EXPECT_EQ(0644, ModeOf(paths::P(paths::kRootCAFile)));
  EXPECT_EQ(0644, ModeOf(paths::P(paths::kServerCertFile)));
  EXPECT_EQ(key, Installed(paths::kServerKeyFile));
  EXPECT_EQ(0600, ModeOf(paths::P(paths::kServerKeyFile)));

  // The same content from another path, and an empty installed file: written,
  // modes kept, no key work.
  ASSERT_EQ(0, ::chmod(paths::P(paths::kRootCAFile).c_str(), 0640));
  testsupport::WriteFile(paths::P(paths::kServerCertFile), "", 0640);
  auto [plan, err] = common::copyCerts(zzk::Store::Node(), keys_, Source("ca.pem", ca), Source("cert.pem", cert), "");
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ(cert, Installed(paths::kServerCertFile));
  EXPECT_EQ(0640, ModeOf(paths::P(paths::kRootCAFile)));
  EXPECT_EQ(0640, ModeOf(paths::P(paths::kServerCertFile)));
  EXPECT_FALSE(plan.rewrap());
  EXPECT_TRUE(plan.waiting.empty());
  EXPECT_TRUE(zcrypt::testing::DataKey(keys_).empty());
  EXPECT_EQ(storedKey, StoredKey());

  // Sources naming the installed files: nothing read or written, but the key
  // file's mode is set.
  ASSERT_EQ(0, ::chmod(paths::P(paths::kServerKeyFile).c_str(), 0644));
  ASSERT_EQ(nullptr, common::copyCerts(zzk::Store::Node(), keys_, paths::kRootCAFile, paths::P(paths::kServerCertFile),
                                       paths::kServerKeyFile)
                         .err());
  EXPECT_EQ(0600, ModeOf(paths::P(paths::kServerKeyFile)));

  // An unreadable source stops the copy before the files after it.
  testsupport::WriteFile(paths::P(paths::kServerCertFile), "old", 0644);
  err = common::copyCerts(zzk::Store::Node(), keys_, Env().scratch("missing.pem"), Source("cert.pem", cert), "").err();
  EXPECT_THAT(Text(err), ::testing::HasSubstr("no such file or directory"));
  EXPECT_EQ("old", Installed(paths::kServerCertFile));
}

TEST_F(CertTest, ChangedCertificateRewrapsTheDataKeyOnTheSecondCopy) {
  const std::string oldCa = Installed(paths::kRootCAFile);
  const std::string newCa = testsupport::ReadFile(Env().slapd().pki().ca_cert);
  ASSERT_NE(oldCa, newCa);
  ASSERT_EQ(0, ::chmod(paths::P(paths::kRootCAFile).c_str(), 0640));
  WrappedDataKey();
  const std::string storedKey = StoredKey();
  const std::string src = Source("newca.pem", newCa);

  // First copy: the keys are loaded, the changed file waits.
  auto [plan, err] = common::copyCerts(zzk::Store::Node(), keys_, src, "", "");
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ(oldCa, Installed(paths::kRootCAFile));
  EXPECT_TRUE(plan.rewrap());
  EXPECT_FALSE(zcrypt::testing::DataKey(keys_).empty());
  EXPECT_EQ(storedKey, StoredKey());

  // Second copy: the data key is wrapped anew, then the file installed.
  const std::string dataKey = zcrypt::testing::DataKey(keys_);
  ASSERT_EQ(nullptr, common::ApplyCertPlan(zzk::Store::Node(), keys_, plan));
  EXPECT_EQ(newCa, Installed(paths::kRootCAFile));
  EXPECT_EQ(0640, ModeOf(paths::P(paths::kRootCAFile)));
  const std::string rewrapped = StoredKey();
  EXPECT_NE(storedKey, rewrapped);
  EXPECT_EQ(dataKey, zcrypt::testing::DataKey(keys_));
  auto unwrapped = keys_.UnwrapZORKey(rewrapped);
  ASSERT_EQ(nullptr, unwrapped.err()) << Text(unwrapped.err());
  EXPECT_EQ(dataKey, std::string(unwrapped.value().view()));

  // Installed now: copying it again changes nothing more.
  auto [again, againErr] = common::copyCerts(zzk::Store::Node(), keys_, src, "", "");
  ASSERT_EQ(nullptr, againErr);
  EXPECT_FALSE(again.rewrap());
  ASSERT_EQ(nullptr, common::ApplyCertPlan(zzk::Store::Node(), keys_, again));
  EXPECT_EQ(rewrapped, StoredKey());
}

// The keys are loaded once for a changed certificate: when that fails, the
// copy fails with the load's failure and the changed file stays as it was.
TEST_F(CertTest, KeysThatCannotBeLoadedFailTheCopy) {
  const std::string oldCa = Installed(paths::kRootCAFile), oldCert = Installed(paths::kServerCertFile);
  const std::string newCa = testsupport::ReadFile(Env().slapd().pki().ca_cert);
  WrappedDataKey();
  const std::string storedKey = StoredKey();
  const std::string privateKey = paths::P(paths::kNodePrivateKeyFile);
  fs::rename(privateKey, privateKey + ".away");

  auto [plan, err] =
      common::copyCerts(zzk::Store::Node(), keys_, Source("newca.pem", newCa), Source("cert.pem", oldCert), "");
  fs::rename(privateKey + ".away", privateKey);
  EXPECT_THAT(Text(err), ::testing::HasSubstr("eprivatekey.pem: no such file or directory"));
  EXPECT_EQ(oldCa, Installed(paths::kRootCAFile));
  EXPECT_EQ(oldCert, Installed(paths::kServerCertFile));
  EXPECT_TRUE(zcrypt::testing::DataKey(keys_).empty());
  EXPECT_EQ(storedKey, StoredKey());
}

// What the first copy leaves to the second, by what the request changes:
// only a certificate that replaces a different installed one while a wrapped
// data key exists waits, and only then is the data key wrapped anew.
TEST_F(CertTest, ThePlanWaitsOnlyForChangedCertificatesUnderAWrappedDataKey) {
  const std::string ca = Installed(paths::kRootCAFile), cert = Installed(paths::kServerCertFile),
                    key = Installed(paths::kServerKeyFile);
  const auto& pki = Env().slapd().pki();
  const std::string otherCa = testsupport::ReadFile(pki.ca_cert), otherCert = testsupport::ReadFile(pki.server_cert),
                    otherKey = testsupport::ReadFile(pki.server_key);
  ASSERT_NE(ca, otherCa);
  ASSERT_NE(cert, otherCert);
  ASSERT_NE(key, otherKey);
  const char* kCa = paths::kRootCAFile;
  const char* kCert = paths::kServerCertFile;
  const char* kKey = paths::kServerKeyFile;
  struct Case {
    const char* name;
    std::string ca, cert, key;  // the sources' content; "" names no source
    bool wrappedKey;
    std::vector<std::string> waiting;
  };
  const Case cases[] = {
      {"the installed certificates again (only the password changes)", ca, cert, key, true, {}},
      {"a new server certificate and key", ca, otherCert, otherKey, true, {kCert, kKey}},
      {"a new server key alone", "", "", otherKey, true, {kKey}},
      {"every file new", otherCa, otherCert, otherKey, true, {kCa, kCert, kKey}},
      {"every file new, no data key yet", otherCa, otherCert, otherKey, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : saved_) testsupport::WriteFile(s.path, s.content, s.mode);
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));
    zcrypt::testing::Reset(keys_);
    fs::remove(zcrypt::testing::KeyFilePath(keys_));
    if (c.wrappedKey) WrappedDataKey();
    const std::string storedKey = c.wrappedKey ? StoredKey() : "";
    auto source = [](const char* name, const std::string& content) {
      return content.empty() ? std::string() : Source(name, content);
    };

    auto [plan, err] = common::copyCerts(zzk::Store::Node(), keys_, source("ca.pem", c.ca), source("cert.pem", c.cert),
                                         source("key.pem", c.key));
    ASSERT_EQ(nullptr, err) << Text(err);
    std::vector<std::string> waiting;
    for (const auto& f : plan.waiting) waiting.push_back(f.installed);
    EXPECT_EQ(c.waiting, waiting);
    EXPECT_EQ(!c.waiting.empty(), plan.rewrap());
    EXPECT_EQ(!c.waiting.empty(), !zcrypt::testing::DataKey(keys_).empty());
    // The first copy installed the others; the waiting ones are as before.
    struct File {
      const char* path;
      const std::string &source, &before;
    };
    const File files[] = {{kCa, c.ca, ca}, {kCert, c.cert, cert}, {kKey, c.key, key}};
    for (const File& f : files) {
      const bool waits = std::find(c.waiting.begin(), c.waiting.end(), f.path) != c.waiting.end();
      EXPECT_EQ(waits || f.source.empty() ? f.before : f.source, Installed(f.path)) << f.path;
    }
    EXPECT_EQ(storedKey, c.wrappedKey ? StoredKey() : "");

    ASSERT_EQ(nullptr, common::ApplyCertPlan(zzk::Store::Node(), keys_, plan));
    for (const File& f : files) EXPECT_EQ(f.source.empty() ? f.before : f.source, Installed(f.path)) << f.path;
    EXPECT_EQ(0600, ModeOf(paths::P(kKey)));
    if (c.wrappedKey) {
      EXPECT_EQ(plan.rewrap(), storedKey != StoredKey());
    }
  }
}

// The files of a folder by name, as a crash at that moment would leave them.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename()] = testsupport::ReadFile(e.path());
  }
  return files;
}

// A kill before each flush and each rename of the replacement (the kept
// copies' and the pair's own), and after the last: the next start serves the
// old pair or the new one, and leaves no copy behind.
TEST_F(CertTest, AKillAtAnyStepOfThePairReplacementLeavesAPairTheStartServes) {
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));  // no data key: the files are installed at once
  const std::string certDir = paths::P(paths::kCertDir);
  const std::string oldCert = Installed(paths::kServerCertFile), oldKey = Installed(paths::kServerKeyFile);
  const auto& pki = Env().slapd().pki();
  const std::string newCert = testsupport::ReadFile(pki.server_cert), newKey = testsupport::ReadFile(pki.server_key);
  ASSERT_NE(oldCert, newCert);
  ASSERT_EQ("", common::ServerPairFault());

  std::vector<std::pair<std::string, std::map<std::string, std::string>>> crashes;  // one per crash point
  safefile::testing::SetStepHook([&](std::string_view step, const std::string& target) {
    crashes.emplace_back(std::string(step) + " " + target, Snapshot(certDir));
  });
  common::testing::SetPairRenameHook([&](int renamed) {
    if (renamed == 2) crashes.emplace_back("after both renames", Snapshot(certDir));
  });
  gofmt::error err =
      common::copyCerts(zzk::Store::Node(), keys_, "", Source("newcert.pem", newCert), Source("newkey.pem", newKey))
          .err();
  safefile::testing::SetStepHook(nullptr);
  common::testing::SetPairRenameHook(nullptr);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(newCert, Installed(paths::kServerCertFile));
  EXPECT_EQ(newKey, Installed(paths::kServerKeyFile));
  EXPECT_EQ("", common::ServerPairFault());
  // The two new files flushed, the two kept copies flushed and renamed, the
  // two renames, and after them.
  ASSERT_EQ(9u, crashes.size());

  int mismatched = 0, restored = 0;
  for (const auto& [at, files] : crashes) {
    SCOPED_TRACE("crash " + at);
    // The next start finds what the crash left.
    for (const auto& e : fs::directory_iterator(certDir)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    for (const auto& [name, content] : files) testsupport::WriteFile(certDir + name, content, 0600);
    const bool mismatch = !common::ServerPairFault().empty();
    mismatched += mismatch;
    common::RemoveStaleTemporaries();
    common::RestoreKeptServerPair();
    for (const auto& e : fs::directory_iterator(certDir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(safefile::IsTemporaryName(name)) << e.path();
      EXPECT_FALSE(name.ends_with(".kept")) << e.path();
    }
    const std::string cert = Installed(paths::kServerCertFile), key = Installed(paths::kServerKeyFile);
    const bool oldPair = cert == oldCert && key == oldKey, newPair = cert == newCert && key == newKey;
    EXPECT_TRUE(oldPair || newPair);
    EXPECT_EQ("", common::ServerPairFault());
    restored += mismatch && oldPair;
  }
  // Between the key's rename and the certificate's the pair did not match.
  EXPECT_EQ(1, mismatched);
  EXPECT_EQ(1, restored);
}

TEST_F(CertTest, ThePairGoesInPlaceOnlyWhenEveryStepSucceeded) {
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("zorkey", ""));
  const std::string oldCert = Installed(paths::kServerCertFile), oldKey = Installed(paths::kServerKeyFile);
  const auto& pki = Env().slapd().pki();
  // The key's source cannot be read: the certificate prepared before it is
  // not put in place beside the old key.
  const std::string missing = Env().scratch("missing-key.pem");
  gofmt::error err = common::copyCerts(zzk::Store::Node(), keys_, "",
                                       Source("newcert.pem", testsupport::ReadFile(pki.server_cert)), missing)
                         .err();
  EXPECT_THAT(Text(err), ::testing::HasSubstr("open " + paths::P(missing) + ": no such file or directory"));
  EXPECT_EQ(oldCert, Installed(paths::kServerCertFile));
  EXPECT_EQ(oldKey, Installed(paths::kServerKeyFile));
  for (const auto& e : fs::directory_iterator(paths::P(paths::kCertDir))) {
    EXPECT_FALSE(safefile::IsTemporaryName(e.path().filename().string())) << e.path();
  }
}

TEST_F(CertTest, PairFaultsNameTheFileAndWhy) {
  const std::string cert = paths::P(paths::kServerCertFile), key = paths::P(paths::kServerKeyFile);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string fault;
  } cases[] = {
      {"certificate missing", [&] { fs::remove(cert); },
       "server certificate: open " + cert + ": no such file or directory"},
      {"key missing", [&] { fs::remove(key); }, "server key: open " + key + ": no such file or directory"},
      {"no certificate in the file", [&] { testsupport::WriteFile(cert, "garbage\n"); },
       "server certificate " + cert + " holds no certificate: "},
      {"a certificate where the key should be", [&] { testsupport::WriteFile(key, Installed(paths::kRootCAFile)); },
       "server key " + key + " holds no private key: "},
  };
  for (const auto& c : cases) {
    for (const auto& s : saved_) testsupport::WriteFile(s.path, s.content, s.mode);
    c.damage();
    EXPECT_THAT(common::ServerPairFault(), ::testing::StartsWith(c.fault)) << c.name;
    EXPECT_EQ(common::ServerPairFault() + "; why", common::ListenerFailureReason("why")) << c.name;
  }
}

}  // namespace
