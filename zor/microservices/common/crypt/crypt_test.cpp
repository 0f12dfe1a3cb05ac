#include "zor/microservices/common/crypt/crypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace {

namespace fs = std::filesystem;

// Every path of the product lies under a private root for this binary, set
// before anything reads it.
testsupport::TempDir* g_root = nullptr;
const bool kRootSet = [] {
  g_root = new testsupport::TempDir("zcrypt");
  ::setenv("ZOR_ROOT", g_root->path().c_str(), 1);
  return true;
}();

class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override { delete g_root; }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// A fresh directory under the root.
std::string Dir(const std::string& name) {
  std::string d = g_root->path() + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void ExpectCoded(const gofmt::error& err, const char* code, const std::string& message) {
  auto coded = pyxerr::AsError(err);
  ASSERT_TRUE(coded) << gofmt::ErrorText(err);
  EXPECT_EQ(coded->Code().String(), code);
  EXPECT_EQ(coded->Message(), message);
}

std::string PublicDer(const std::string& dir) {
  auto pub = zcrypt::ReadPublicFromKeyFiles(dir);
  EXPECT_EQ(pub.err, nullptr);
  return tls::MarshalPkcs1PublicKeyDer(pub.key.get()).value_or("");
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRootSet);
    zcrypt::testing::Reset();
    fs::remove_all(g_root->path() + "/etc");
    fs::remove_all(g_root->path() + "/certs");
  }
};

// ---- key pair files ---------------------------------------------------------

TEST_F(CryptTest, KeyPairFilesRoundTrip) {
  std::string d = Dir("pair");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d + "/"), nullptr);  // "//" in the paths is harmless
  std::string priv_text = testsupport::ReadFile(d + "/eprivatekey.pem");
  std::string pub_text = testsupport::ReadFile(d + "/epublickey.pem");
  auto blocks = tls::DecodeAllPem(priv_text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");
  EXPECT_TRUE(blocks[0].headers.empty());
  ASSERT_EQ(tls::DecodeAllPem(pub_text).size(), 1u);
  EXPECT_EQ(tls::DecodeAllPem(pub_text)[0].type, "RSA PUBLIC KEY");
  EXPECT_EQ(ModeOf(d + "/eprivatekey.pem"), 0600u);
  EXPECT_EQ(ModeOf(d + "/epublickey.pem"), 0600u);

  auto priv = zcrypt::ReadPrivateFromKeyFiles(d);
  auto pub = zcrypt::ReadPublicFromKeyFiles(d + "/");
  ASSERT_EQ(priv.err, nullptr);
  ASSERT_EQ(pub.err, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(priv.key.get(), pub.key.get()), 1);

  // A new pair over longer files with other modes: whole files, modes kept.
  testsupport::WriteFile(d + "/eprivatekey.pem", priv_text + std::string(4000, '~'), 0640);
  testsupport::WriteFile(d + "/epublickey.pem", pub_text + std::string(4000, '~'), 0644);
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
  EXPECT_EQ(ModeOf(d + "/eprivatekey.pem"), 0640u);
  EXPECT_EQ(ModeOf(d + "/epublickey.pem"), 0644u);
  EXPECT_EQ(testsupport::ReadFile(d + "/eprivatekey.pem").find('~'), std::string::npos);
  auto priv2 = zcrypt::ReadPrivateFromKeyFiles(d);
  ASSERT_EQ(priv2.err, nullptr);
  EXPECT_NE(EVP_PKEY_eq(priv2.key.get(), priv.key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(priv2.key.get(), zcrypt::ReadPublicFromKeyFiles(d).key.get()), 1);
}

TEST_F(CryptTest, NoPartialPairAfterAFailure) {
  // The public file cannot be put in place (a directory holds its name).
  std::string d = Dir("partial");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
  std::string old_priv = testsupport::ReadFile(d + "/eprivatekey.pem");
  fs::remove(d + "/epublickey.pem");
  fs::create_directory(d + "/epublickey.pem");
  auto err = zcrypt::GenerateAndWriteKeyPair(d);
  ExpectCoded(err, pyxerr::ErrConfigWriteFailed, "Failed to write public key");
  EXPECT_EQ(testsupport::ReadFile(d + "/eprivatekey.pem"), old_priv);  // the old private key is back

  std::string fresh = Dir("partial-new");
  fs::create_directory(fresh + "/epublickey.pem");
  ExpectCoded(zcrypt::GenerateAndWriteKeyPair(fresh), pyxerr::ErrConfigWriteFailed, "Failed to write public key");
  EXPECT_FALSE(fs::exists(fresh + "/eprivatekey.pem"));
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh), fs::directory_iterator()), 1);  // no temporaries

  ExpectCoded(zcrypt::GenerateAndWriteKeyPair(g_root->path() + "/no/such/dir"), pyxerr::ErrConfigWriteFailed,
              "Failed to write private key");
}

TEST_F(CryptTest, KeyFileReadFailures) {
  std::string d = Dir("bad");
  auto missing = zcrypt::ReadPrivateFromKeyFiles(d);
  EXPECT_EQ(missing.key, nullptr);
  ExpectCoded(missing.err, pyxerr::ErrConfigWriteFailed, "Failed to read private key");
  ExpectCoded(zcrypt::ReadPublicFromKeyFiles(d).err, pyxerr::ErrConfigWriteFailed, "Failed to read public key");

  testsupport::WriteFile(d + "/epublickey.pem", "just text\n");
  auto nopem = zcrypt::ReadPublicFromKeyFiles(d);
  EXPECT_EQ(gofmt::ErrorText(nopem.err), "ErrConfigWriteFailed: Failed to decode public key");  // wraps nothing

  // A private block in the public file is decoded, then refused by the parser.
  auto pair = zcrypt::GenerateRsaKeyPair();
  ASSERT_EQ(pair.err, nullptr);
  testsupport::WriteFile(d + "/epublickey.pem", *tls::WritePkcs1PrivateKeyPem(pair.privateKey.get()));
  ExpectCoded(zcrypt::ReadPublicFromKeyFiles(d).err, pyxerr::ErrConfigWriteFailed, "Failed to parse public key");

  testsupport::TestPki pki = testsupport::MakeTestPki(Dir("pki"));
  fs::copy_file(pki.server_key, d + "/eprivatekey.pem");  // PKCS #8
  ExpectCoded(zcrypt::ReadPrivateFromKeyFiles(d).err, pyxerr::ErrConfigWriteFailed, "Failed to parse private key");
}

TEST_F(CryptTest, DefaultKeyDirectory) {
  EXPECT_EQ(zcrypt::finalPath(""), g_root->path() + "/certs");
  fs::create_directories(g_root->path() + "/certs");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(""), nullptr);
  EXPECT_TRUE(fs::exists(g_root->path() + "/certs/eprivatekey.pem"));
  EXPECT_TRUE(fs::exists(g_root->path() + "/certs/epublickey.pem"));

  fs::create_directories(paths::P(paths::kDefaultKeyDir));
  EXPECT_EQ(zcrypt::finalPath(""), paths::P(paths::kDefaultKeyDir));
  EXPECT_EQ(zcrypt::finalPath("/etc/opt/kestro/zor/certs/"), paths::P("/etc/opt/kestro/zor/certs/"));
}

// ---- data key -----------------------------------------------------------------

TEST_F(CryptTest, GenerateEncryptKeySizes) {
  EXPECT_EQ(zcrypt::GenerateEncryptKey(0).size(), 32u);
  EXPECT_EQ(zcrypt::GenerateEncryptKey(256).size(), 32u);
  EXPECT_EQ(zcrypt::GenerateEncryptKey(128).size(), 16u);
  EXPECT_TRUE(zcrypt::GenerateEncryptKey(64).empty());
  EXPECT_NE(zcrypt::GenerateEncryptKey(256).view(), zcrypt::GenerateEncryptKey(256).view());
}

TEST_F(CryptTest, WrapAndUnwrap) {
  std::string mine = Dir("mine");
  std::string other = Dir("other");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(mine), nullptr);
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(other), nullptr);
  ASSERT_EQ(zcrypt::InitKeys(mine), nullptr);

  zcrypt::Secret key = zcrypt::GenerateEncryptKey(256);
  auto w1 = zcrypt::WrapZORKey(key.view());
  auto w2 = zcrypt::WrapZORKey(key.view());
  ASSERT_EQ(w1.err, nullptr);
  EXPECT_EQ(w1.bytes.size(), 256u);
  EXPECT_NE(w1.bytes, w2.bytes);  // random seed per wrap
  auto u = zcrypt::UnwrapZORKey(w1.bytes);
  ASSERT_EQ(u.err, nullptr);
  EXPECT_EQ(u.bytes.view(), key.view());

  // Wrapped for another node: only that node unwraps it.
  ExpectCoded(zcrypt::WrapZORKeyWithPublicKey(PublicDer(other)).err, pyxerr::ErrInternalError, "Failed to encrypt");
  zcrypt::testing::SetDataKey(std::string(key.view()));
  auto for_other = zcrypt::WrapZORKeyWithPublicKey(PublicDer(other));
  ASSERT_EQ(for_other.err, nullptr);
  auto refused = zcrypt::UnwrapZORKey(for_other.bytes);
  ExpectCoded(refused.err, pyxerr::ErrInternalError, "Failed to decrypt zorKey");
  EXPECT_TRUE(refused.bytes.empty());
  auto damaged = w1.bytes;
  damaged[100] ^= 1;
  ExpectCoded(zcrypt::UnwrapZORKey(damaged).err, pyxerr::ErrInternalError, "Failed to decrypt zorKey");
  ASSERT_EQ(zcrypt::InitKeys(other), nullptr);
  EXPECT_EQ(zcrypt::UnwrapZORKey(for_other.bytes).bytes.view(), key.view());

  ExpectCoded(zcrypt::WrapZORKeyWithPublicKey("not a key").err, pyxerr::ErrInternalError,
              "Failed to parse public key");
}

TEST_F(CryptTest, NodeKeysLoadFromTheDefaultDirectoryOnFirstUse) {
  ExpectCoded(zcrypt::WrapZORKey("k").err, pyxerr::ErrConfigWriteFailed, "Failed to read public key");
  fs::create_directories(paths::P(paths::kDefaultKeyDir));
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(""), nullptr);
  auto w = zcrypt::WrapZORKey("0123456789abcdef0123456789abcdef");
  ASSERT_EQ(w.err, nullptr);
  EXPECT_EQ(zcrypt::UnwrapZORKey(w.bytes).bytes.view(), "0123456789abcdef0123456789abcdef");

  // A failed InitKeys empties the half it could not load.
  ExpectCoded(zcrypt::InitKeys(Dir("empty")), pyxerr::ErrConfigWriteFailed, "Failed to read public key");
}

TEST_F(CryptTest, CredentialsDirectory) {
  EXPECT_EQ(zcrypt::testing::KeyFilePath(), ".creds/.encZORKey");
  EXPECT_EQ(zcrypt::testing::CredsFilePath(), ".creds/.encZORCreds");
  zcrypt::SetZORKeysPath(paths::kCredsDir);
  EXPECT_EQ(zcrypt::testing::KeyFilePath(), g_root->path() + "/etc/opt/kestro/zor/.creds//.encZORKey");
  zcrypt::SetZORKeysPath(paths::kConfigDir);
  EXPECT_EQ(zcrypt::testing::CredsFilePath(), g_root->path() + "/etc/opt/kestro/zor//.encZORCreds");
}

// ---- credential encryption ----------------------------------------------------

TEST_F(CryptTest, GcmLayoutAndTamperDetection) {
  const std::string key(32, 'k');
  auto a = zcrypt::EncryptGCM("password", key);
  auto b = zcrypt::EncryptGCM("password", key);
  ASSERT_EQ(a.err, nullptr);
  ASSERT_EQ(a.bytes.size(), 36u);
  EXPECT_NE(a.bytes.substr(24), b.bytes.substr(24));  // fresh nonce, the last 12 bytes
  EXPECT_NE(a.bytes, b.bytes);
  auto back = zcrypt::DecryptGCM(a.bytes, key);
  ASSERT_EQ(back.err, nullptr);
  EXPECT_EQ(back.bytes, "password");

  for (size_t i = 0; i < a.bytes.size(); ++i) {
    auto t = a.bytes;
    t[i] ^= 0x20;
    auto r = zcrypt::DecryptGCM(t, key);
    EXPECT_EQ(gofmt::ErrorText(r.err), "cipher: message authentication failed") << "byte " << i;
    EXPECT_FALSE(pyxerr::AsError(r.err));  // the cipher's own error, passed on
    EXPECT_TRUE(r.bytes.empty());
  }
  EXPECT_EQ(gofmt::ErrorText(zcrypt::DecryptGCM(a.bytes, std::string(32, 'K')).err),
            "cipher: message authentication failed");
  EXPECT_EQ(gofmt::ErrorText(zcrypt::DecryptGCM(a.bytes.substr(0, 16), key).err),
            "cipher: message authentication failed");
  ExpectCoded(zcrypt::DecryptGCM(a.bytes.substr(0, 15), key).err, pyxerr::ErrInternalError,
              "Failed to decrypt, ciphertext too short");
  EXPECT_EQ(gofmt::ErrorText(zcrypt::EncryptGCM("x", "short").err), "invalid AES key size 5");

  auto small = zcrypt::EncryptGCM("", std::string(16, 's'));  // AES-128, empty text
  ASSERT_EQ(small.err, nullptr);
  EXPECT_EQ(small.bytes.size(), 28u);
  EXPECT_EQ(zcrypt::DecryptGCM(small.bytes, std::string(16, 's')).err, nullptr);
}

TEST_F(CryptTest, EncryptWithTheDataKey) {
  ExpectCoded(zcrypt::EncryptWithZOREncKeyStr("secret").err, pyxerr::ErrInternalError,
              "Failed to encrypt the cred, nocred");
  zcrypt::testing::SetDataKey(std::string(zcrypt::GenerateEncryptKey(256).view()));
  auto e = zcrypt::EncryptWithZOREncKeyStr("secret");
  ASSERT_EQ(e.err, nullptr);
  EXPECT_EQ(e.bytes.size(), 6u + 28u);
  EXPECT_EQ(zcrypt::DecryptGCM(e.bytes, zcrypt::testing::DataKey()).bytes, "secret");
}

TEST_F(CryptTest, CredentialsFileLines) {
  using zcrypt::detail::RewriteCredLines;
  struct Case {
    std::string old, name, want;
  } cases[] = {
      {"", "DB_CRED", "DB_CRED=v\n"},
      {"OTHER=x\nDB_CRED=old\n", "DB_CRED", "OTHER=x\nDB_CRED=v\n"},
      {"DB_CRED=old\nKAFKA_CERT_CRED=k\n", "KAFKA_CERT_CRED", "DB_CRED=old\nKAFKA_CERT_CRED=v\n"},
      {"OTHER=x", "DB_CRED", "OTHER=x\nDB_CRED=v\n"},
      {"DB_CRED=old", "DB_CRED", "DB_CRED=v"},
      {"DB_CRED=old\n", "KAFKA_CERT_CRED", "DB_CRED=old\nKAFKA_CERT_CRED=v\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteCredLines(c.old, c.name, "v"), c.want) << c.old;

  // On disk: a new file is 0600, an existing one keeps its mode, both names.
  std::string d = Dir("creds");
  std::string file = d + "/.encZORCreds";
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "DB_CRED", std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "KAFKA_CERT_CRED", "k1"), nullptr);
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "DB_CRED", "d2"), nullptr);
  EXPECT_EQ(testsupport::ReadFile(file), "DB_CRED=d2\nKAFKA_CERT_CRED=k1\n");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_TRUE(zcrypt::detail::StoreCredInFile(d + "/missing/.encZORCreds", "DB_CRED", "x"));
}

TEST_F(CryptTest, ValuesForTheLineFormatHoldNoLineFeed) {
  const std::string key(32, 'q');
  const std::string text(300, 'p');  // a plain encryption holds a line feed more often than not
  for (int i = 0; i < 40; ++i) {
    auto e = zcrypt::detail::EncryptForLine(text, key);
    ASSERT_EQ(e.err, nullptr);
    ASSERT_EQ(e.bytes.find('\n'), std::string::npos);
    ASSERT_EQ(zcrypt::DecryptGCM(e.bytes, key).bytes, text);
  }
}

}  // namespace
