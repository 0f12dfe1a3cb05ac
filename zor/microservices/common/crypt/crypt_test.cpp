/*
 * Exercises the key package at three levels: RSA key pair files on disk, wrapping and AES-GCM
 * encryption in memory, and a wrapped data key and credentials kept in ZooKeeper with copies in
 * files. CryptTest gives a test a new KeyPackage and removes the default key directories;
 * StoreTest adds a TLS store, blanked parameters and a Restart that forgets what was in memory.
 * The store tests compare the store parameter, the file and the key in memory, so a change that
 * reaches one without the others shows up. Much of the state belongs to the process (product root,
 * UUID variable, server list, working directory, log file), so fixtures reset it before a test
 * relies on it.
 */
#include "zor/microservices/common/crypt/crypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

namespace fs = std::filesystem;
using pyxerr::testing::IsCoded;

// Every path of the product lies under a private root for this binary, set
// before anything reads it.
const std::string kRoot = testsupport::PrivateProductRoot("zcrypt");

// A fresh directory under the root.
std::string Dir(const std::string& name) {
  std::string d = kRoot + "/" + name;
  // remove_all accepts a path that does not exist, so a first call and a repeated one both end in
  // an empty directory. Asking again for a name destroys what an earlier caller kept there.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The mask drops the file type bits and keeps the permission bits: a regular file with st_mode
// 0100600 gives 0600. When stat fails the expectation is recorded and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Re-encodes the directory's public key as PKCS #1 DER, the form that WrapZORKeyWithPublicKey is
// given. A read failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value; an encoding failure becomes "".
std::string PublicDer(const std::string& dir) {
  auto pub = zcrypt::ReadPublicFromKeyFiles(dir);
  EXPECT_EQ(pub.err(), nullptr);
  return tls::MarshalPkcs1PublicKeyDer(pub.value().get()).value_or("");
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the removals below would hit /etc and /certs of the machine itself, so
    // this check must stay ahead of them. ASSERT leaves SetUp at once.
    ASSERT_FALSE(kRoot.empty());
    keys_.emplace();
    fs::remove_all(kRoot + "/etc");
    fs::remove_all(kRoot + "/certs");
  }

  // An optional, so that emplace can destroy the package and build an empty one in the middle of a
  // test.
  std::optional<zcrypt::KeyPackage> keys_;
};

// ---- key pair files ---------------------------------------------------------

TEST_F(CryptTest, KeyPairFilesRoundTrip) {
  std::string d = Dir("pair");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d + "/"), nullptr);  // "//" in the paths is harmless
  std::string priv_text = testsupport::ReadFile(d + "/eprivatekey.pem");
  std::string pub_text = testsupport::ReadFile(d + "/epublickey.pem");
  auto blocks = tls::DecodeAllPem(priv_text);
  // Must be an ASSERT, since blocks[0] is read next.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");
  EXPECT_TRUE(blocks[0].headers.empty());
  ASSERT_EQ(tls::DecodeAllPem(pub_text).size(), 1u);
  EXPECT_EQ(tls::DecodeAllPem(pub_text)[0].type, "RSA PUBLIC KEY");
  EXPECT_EQ(ModeOf(d + "/eprivatekey.pem"), 0600u);
  EXPECT_EQ(ModeOf(d + "/epublickey.pem"), 0600u);

  auto priv = zcrypt::ReadPrivateFromKeyFiles(d);
  auto pub = zcrypt::ReadPublicFromKeyFiles(d + "/");
  ASSERT_EQ(priv.err(), nullptr);
  ASSERT_EQ(pub.err(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.value().get()), 2048);
  // EVP_PKEY_eq compares the public components, so a private key equals its own public half. It
  // returns 1 for a match and 0 or a negative number otherwise, hence the comparison with 1 and
  // not a plain truth test.
  EXPECT_EQ(EVP_PKEY_eq(priv.value().get(), pub.value().get()), 1);

  // A new pair over longer files with other modes: whole files, modes kept.
  testsupport::WriteFile(d + "/eprivatekey.pem", priv_text + std::string(4000, '~'), 0640);
  testsupport::WriteFile(d + "/epublickey.pem", pub_text + std::string(4000, '~'), 0644);
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
  EXPECT_EQ(ModeOf(d + "/eprivatekey.pem"), 0640u);
  EXPECT_EQ(ModeOf(d + "/epublickey.pem"), 0644u);
  // The old file was 4000 tildes longer than a key. Writing over it without cutting it would leave
  // a tail of them, and PEM text contains no '~' of its own.
  EXPECT_EQ(testsupport::ReadFile(d + "/eprivatekey.pem").find('~'), std::string::npos);
  auto priv2 = zcrypt::ReadPrivateFromKeyFiles(d);
  ASSERT_EQ(priv2.err(), nullptr);
  EXPECT_NE(EVP_PKEY_eq(priv2.value().get(), priv.value().get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(priv2.value().get(), zcrypt::ReadPublicFromKeyFiles(d).value().get()), 1);
}

TEST_F(CryptTest, NoPartialPairAfterAFailure) {
  // The public file cannot be put in place (a directory holds its name).
  std::string d = Dir("partial");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
  std::string old_priv = testsupport::ReadFile(d + "/eprivatekey.pem");
  fs::remove(d + "/epublickey.pem");
  // A directory under the public file's name makes the second half of the write fail after the
  // private half could succeed. That is the moment when a new private key could be left beside no
  // matching public key.
  fs::create_directory(d + "/epublickey.pem");
  auto err = zcrypt::GenerateAndWriteKeyPair(d);
  EXPECT_THAT(err, IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to write public key"));
  EXPECT_EQ(testsupport::ReadFile(d + "/eprivatekey.pem"), old_priv);  // the old private key is back

  // The same failure with no earlier private key to put back: here the new private file has to
  // disappear.
  std::string fresh = Dir("partial-new");
  fs::create_directory(fresh + "/epublickey.pem");
  EXPECT_THAT(zcrypt::GenerateAndWriteKeyPair(fresh),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to write public key"));
  EXPECT_FALSE(fs::exists(fresh + "/eprivatekey.pem"));
  // The one entry counted is the directory made above, so a leftover temporary file of any name
  // would raise the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh), fs::directory_iterator()), 1);  // no temporaries

  EXPECT_THAT(zcrypt::GenerateAndWriteKeyPair(kRoot + "/no/such/dir"),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to write private key"));
}

// A pair whose write was cut short gets its public half from the private
// key; a whole pair is left as it is.
TEST_F(CryptTest, CompletingAPairDerivesThePublicKeyFromThePrivateOne) {
  const std::string d = Dir("complete");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
  const std::string priv = testsupport::ReadFile(d + "/eprivatekey.pem");
  const std::string pub = testsupport::ReadFile(d + "/epublickey.pem");
  auto other = zcrypt::GenerateRsaKeyPair();
  ASSERT_EQ(other.err(), nullptr);
  // The rows run in order on one directory. A row starts from the pair that the row before it had
  // restored, and the first row's damage does nothing, to show that a whole pair passes through
  // unchanged.
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"whole pair", [] {}},
      {"public file missing", [&] { fs::remove(d + "/epublickey.pem"); }},
      {"public key of another pair",
       [&] { testsupport::WriteFile(d + "/epublickey.pem", *tls::WritePkcs1PublicKeyPem(other->publicKey.get())); }},
      {"no key in the public file", [&] { testsupport::WriteFile(d + "/epublickey.pem", "just text\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(zcrypt::CompleteKeyPair(d), nullptr);
    EXPECT_EQ(testsupport::ReadFile(d + "/eprivatekey.pem"), priv);
    // Comparing bytes is enough to compare keys here: the PKCS #1 PEM is built from modulus and
    // exponent with no random part, so deriving the public file again gives the same text.
    EXPECT_EQ(testsupport::ReadFile(d + "/epublickey.pem"), pub);
  }
  // Without a usable private key nothing can be derived, and nothing changes.
  fs::remove(d + "/epublickey.pem");
  // The text held by the private file; "" means that no file is written at all.
  for (const char* held : {"", "not a key\n"}) {
    fs::remove(d + "/eprivatekey.pem");
    if (*held) testsupport::WriteFile(d + "/eprivatekey.pem", held);
    // The result is nullptr in both cases: CompleteKeyPair does not report a missing or unusable
    // private key, so a caller cannot take nullptr as proof that a pair exists.
    EXPECT_EQ(zcrypt::CompleteKeyPair(d), nullptr);
    EXPECT_FALSE(fs::exists(d + "/epublickey.pem"));
  }
}

TEST_F(CryptTest, KeyFileReadFailures) {
  std::string d = Dir("bad");
  auto missing = zcrypt::ReadPrivateFromKeyFiles(d);
  EXPECT_EQ(missing.value(), nullptr);
  EXPECT_THAT(missing.err(), IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to read private key"));
  EXPECT_THAT(zcrypt::ReadPublicFromKeyFiles(d).err(),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to read public key"));

  testsupport::WriteFile(d + "/epublickey.pem", "just text\n");
  auto nopem = zcrypt::ReadPublicFromKeyFiles(d);
  EXPECT_EQ(gofmt::ErrorText(nopem.err()), "ErrConfigWriteFailed: Failed to decode public key");  // wraps nothing

  // A private block in the public file is decoded, then refused by the parser.
  auto pair = zcrypt::GenerateRsaKeyPair();
  ASSERT_EQ(pair.err(), nullptr);
  testsupport::WriteFile(d + "/epublickey.pem", *tls::WritePkcs1PrivateKeyPem(pair->privateKey.get()));
  EXPECT_THAT(zcrypt::ReadPublicFromKeyFiles(d).err(),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to parse public key"));

  testsupport::TestPki pki = testsupport::MakeTestPki(Dir("pki"));
  // This key is valid PEM, so decoding succeeds and the failure comes from the parser, which
  // expects the PKCS #1 structure. The message therefore says parse, not decode.
  fs::copy_file(pki.server_key, d + "/eprivatekey.pem");  // PKCS #8
  EXPECT_THAT(zcrypt::ReadPrivateFromKeyFiles(d).err(),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to parse private key"));
}

TEST_F(CryptTest, DefaultKeyDirectory) {
  // SetUp has removed both candidate directories. With kDefaultKeyDir absent the answer is certs
  // under the root, even though that directory does not exist yet either; once kDefaultKeyDir
  // exists, further down, it takes precedence.
  EXPECT_EQ(zcrypt::finalPath(""), kRoot + "/certs");
  fs::create_directories(kRoot + "/certs");
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(""), nullptr);
  EXPECT_TRUE(fs::exists(kRoot + "/certs/eprivatekey.pem"));
  EXPECT_TRUE(fs::exists(kRoot + "/certs/epublickey.pem"));

  fs::create_directories(paths::P(paths::kDefaultKeyDir));
  EXPECT_EQ(zcrypt::finalPath(""), paths::P(paths::kDefaultKeyDir));
  EXPECT_EQ(zcrypt::finalPath("/etc/opt/kestro/zor/certs/"), paths::P("/etc/opt/kestro/zor/certs/"));
}

// ---- data key -----------------------------------------------------------------

TEST_F(CryptTest, GenerateEncryptKeySizes) {
  // The argument counts bits and 0 selects 256: 256 / 8 = 32 bytes, 128 / 8 = 16 bytes. An
  // unsupported size such as 64 gives an empty secret and no error, so a caller has to check for
  // empty.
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
  ASSERT_EQ(keys_->InitKeys(mine), nullptr);

  zcrypt::Secret key = zcrypt::GenerateEncryptKey(256);
  auto w1 = keys_->WrapZORKey(key.view());
  auto w2 = keys_->WrapZORKey(key.view());
  ASSERT_EQ(w1.err(), nullptr);
  // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of the
  // wrapped key.
  EXPECT_EQ(w1.value().size(), 256u);
  EXPECT_NE(w1.value(), w2.value());  // random seed per wrap
  auto u = keys_->UnwrapZORKey(w1.value());
  ASSERT_EQ(u.err(), nullptr);
  EXPECT_EQ(u.value().view(), key.view());

  // Wrapped for another node: only that node unwraps it.
  EXPECT_THAT(keys_->WrapZORKeyWithPublicKey(PublicDer(other)).err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to encrypt"));
  // WrapZORKeyWithPublicKey wraps the data key held in memory, not one passed to it. The call
  // above had nothing to wrap; the same call succeeds once the key is set.
  zcrypt::testing::SetDataKey(*keys_, std::string(key.view()));
  auto for_other = keys_->WrapZORKeyWithPublicKey(PublicDer(other));
  ASSERT_EQ(for_other.err(), nullptr);
  auto refused = keys_->UnwrapZORKey(for_other.value());
  EXPECT_THAT(refused.err(), IsCoded(pyxerr::ErrInternalError, "Failed to decrypt zorKey"));
  EXPECT_TRUE(refused.value().empty());
  auto damaged = w1.value();
  // One flipped bit gives the same error as a value wrapped for another node, so the message does
  // not tell the two causes apart.
  damaged[100] ^= 1;
  EXPECT_THAT(keys_->UnwrapZORKey(damaged).err(), IsCoded(pyxerr::ErrInternalError, "Failed to decrypt zorKey"));
  // Loading a second pair replaces the first in the same package, after which the value refused
  // above can be unwrapped.
  ASSERT_EQ(keys_->InitKeys(other), nullptr);
  EXPECT_EQ(keys_->UnwrapZORKey(for_other.value()).value().view(), key.view());

  EXPECT_THAT(keys_->WrapZORKeyWithPublicKey("not a key").err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to parse public key"));
}

TEST_F(CryptTest, NodeKeysLoadFromTheDefaultDirectoryOnFirstUse) {
  // No InitKeys has run, so the call looks for the pair itself and finds no directory. The failure
  // is not remembered: the same object succeeds below as soon as the files exist.
  EXPECT_THAT(keys_->WrapZORKey("k").err(), IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to read public key"));
  fs::create_directories(paths::P(paths::kDefaultKeyDir));
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(""), nullptr);
  auto w = keys_->WrapZORKey("0123456789abcdef0123456789abcdef");
  ASSERT_EQ(w.err(), nullptr);
  EXPECT_EQ(keys_->UnwrapZORKey(w.value()).value().view(), "0123456789abcdef0123456789abcdef");

  // A failed InitKeys empties the half it could not load.
  EXPECT_THAT(keys_->InitKeys(Dir("empty")), IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to read public key"));
}

TEST_F(CryptTest, CredentialsDirectory) {
  // Until SetZORKeysPath is called both files are relative to the working directory, so their
  // place depends on where the process was started.
  EXPECT_EQ(zcrypt::testing::KeyFilePath(*keys_), ".creds/.encZORKey");
  EXPECT_EQ(zcrypt::testing::CredsFilePath(*keys_), ".creds/.encZORCreds");
  keys_->SetZORKeysPath(paths::kCredsDir);
  // The name is joined on with its own slash even when the directory ends in one. The doubled
  // slash is expected text here, and the file system treats it as one.
  EXPECT_EQ(zcrypt::testing::KeyFilePath(*keys_), kRoot + "/etc/opt/kestro/zor/.creds//.encZORKey");
  keys_->SetZORKeysPath(paths::kConfigDir);
  EXPECT_EQ(zcrypt::testing::CredsFilePath(*keys_), kRoot + "/etc/opt/kestro/zor//.encZORCreds");
}

// ---- credential encryption ----------------------------------------------------

TEST_F(CryptTest, GcmLayoutAndTamperDetection) {
  const std::string key(32, 'k');
  auto a = zcrypt::EncryptGCM("password", key);
  auto b = zcrypt::EncryptGCM("password", key);
  ASSERT_EQ(a.err(), nullptr);
  // 8 bytes of encrypted text, 16 of tag and 12 of nonce make 36. The nonce therefore starts at 8
  // + 16 = 24, the offset used below.
  ASSERT_EQ(a.value().size(), 36u);
  EXPECT_NE(a.value().substr(24), b.value().substr(24));  // fresh nonce, the last 12 bytes
  EXPECT_NE(a.value(), b.value());
  auto back = zcrypt::DecryptGCM(a.value(), key);
  ASSERT_EQ(back.err(), nullptr);
  EXPECT_EQ(back.value(), "password");

  // Walks all 36 bytes, so text, tag and nonce are covered in turn. A change in any of them must
  // fail authentication and hand back no text.
  for (size_t i = 0; i < a.value().size(); ++i) {
    auto t = a.value();
    t[i] ^= 0x20;
    auto r = zcrypt::DecryptGCM(t, key);
    EXPECT_EQ(gofmt::ErrorText(r.err()), "cipher: message authentication failed") << "byte " << i;
    EXPECT_FALSE(pyxerr::AsError(r.err()));  // the cipher's own error, passed on
    EXPECT_TRUE(r.value().empty());
  }
  EXPECT_EQ(gofmt::ErrorText(zcrypt::DecryptGCM(a.value(), std::string(32, 'K')).err()),
            "cipher: message authentication failed");
  // 16 bytes is the shortest input that reaches the cipher; 15 is refused beforehand with the
  // package's own coded error. The length check thus lets through values shorter than the 28 bytes
  // that even an empty text takes, and leaves those to authentication.
  EXPECT_EQ(gofmt::ErrorText(zcrypt::DecryptGCM(a.value().substr(0, 16), key).err()),
            "cipher: message authentication failed");
  EXPECT_THAT(zcrypt::DecryptGCM(a.value().substr(0, 15), key).err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to decrypt, ciphertext too short"));
  EXPECT_EQ(gofmt::ErrorText(zcrypt::EncryptGCM("x", "short").err()), "invalid AES key size 5");

  auto small = zcrypt::EncryptGCM("", std::string(16, 's'));  // AES-128, empty text
  ASSERT_EQ(small.err(), nullptr);
  // With no text what remains is the fixed overhead, 16 bytes of tag and 12 of nonce.
  EXPECT_EQ(small.value().size(), 28u);
  EXPECT_EQ(zcrypt::DecryptGCM(small.value(), std::string(16, 's')).err(), nullptr);
}

TEST_F(CryptTest, EncryptWithTheDataKey) {
  // Encryption takes no store argument and so cannot fetch a missing data key.
  // DecryptWithZOREncKeyStr, which does take one, loads the key when needed.
  EXPECT_THAT(keys_->EncryptWithZOREncKeyStr("secret").err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to encrypt the cred, nocred"));
  zcrypt::testing::SetDataKey(*keys_, std::string(zcrypt::GenerateEncryptKey(256).view()));
  auto e = keys_->EncryptWithZOREncKeyStr("secret");
  ASSERT_EQ(e.err(), nullptr);
  EXPECT_EQ(e.value().size(), 6u + 28u);
  EXPECT_EQ(zcrypt::DecryptGCM(e.value(), zcrypt::testing::DataKey(*keys_)).value(), "secret");
}

TEST_F(CryptTest, CredentialsFileLines) {
  using zcrypt::detail::RewriteCredLines;
  // Each row stores the value v under name. "OTHER=x" first gets its missing line feed and then
  // the new line, giving "OTHER=x\nDB_CRED=v\n", whereas a sole line "DB_CRED=old" is replaced as
  // it stands and stays without one.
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
  // The explicit length 3 keeps the NUL byte in the value. Encrypted values are arbitrary bytes,
  // so nothing on this path may treat them as C strings.
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "DB_CRED", std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "KAFKA_CERT_CRED", "k1"), nullptr);
  // DB_CRED is replaced where it stands, so it remains the first line although it was stored last.
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(file, "DB_CRED", "d2"), nullptr);
  EXPECT_EQ(testsupport::ReadFile(file), "DB_CRED=d2\nKAFKA_CERT_CRED=k1\n");
  EXPECT_EQ(ModeOf(file), 0640u);
  // An error converts to true, so this expects a failure: the missing parent directory is not
  // created.
  EXPECT_TRUE(zcrypt::detail::StoreCredInFile(d + "/missing/.encZORCreds", "DB_CRED", "x"));
}

// The password's credential has one name: its line of the file and, in
// lower case, its store parameter.
TEST(CryptCredNames, ThePasswordLineIsItsStoreParameter) {
  EXPECT_EQ("DB_CRED", zcrypt::kDbCredName);
  EXPECT_EQ("DB_CRED", zcrypt::kCredNames[0]);
  // The lookup has to accept the file's spelling and hand back the store's own, since the store
  // tests write under DB_CRED and read the parameter db_cred.
  const zzk::ParamName p = zzk::IsValidParamName(zcrypt::kDbCredName);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(zzk::kDbCred.name, p.name);
}

TEST_F(CryptTest, ValuesForTheLineFormatHoldNoLineFeed) {
  const std::string key(32, 'q');
  // The result is 300 + 28 = 328 bytes that look random. The chance that none is a line feed is
  // (255/256)^328, about 0.28, so 40 passes in a row would practically not happen without the
  // repeated encryption.
  const std::string text(300, 'p');  // a plain encryption holds a line feed more often than not
  for (int i = 0; i < 40; ++i) {
    auto e = zcrypt::detail::EncryptForLine(text, key);
    ASSERT_EQ(e.err(), nullptr);
    ASSERT_EQ(e.value().find('\n'), std::string::npos);
    ASSERT_EQ(zcrypt::DecryptGCM(e.value(), key).value(), text);
  }
}

// ---- against the coordination store ---------------------------------------------

using namespace std::chrono_literals;
using testsupport::ZooKeeperServer;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// The full node path, for the places that go to ZooKeeper directly and not through the Store.
const std::string kZorKeyNode = std::string(zzk::kConfigNode) + "/zorkey";

// A node key pair made once: "mine" is this node's, "other" another node's.
const std::string& Keys(const std::string& which) {
  // Function-local statics, so each pair is generated on first use and shared by later tests; a
  // test must not alter these directories. Any argument other than "mine" selects the other pair.
  static const std::string mine = [] {
    std::string d = Dir("node-keys-mine");
    EXPECT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
    return d;
  }();
  static const std::string other = [] {
    std::string d = Dir("node-keys-other");
    EXPECT_EQ(zcrypt::GenerateAndWriteKeyPair(d), nullptr);
    return d;
  }();
  return which == "mine" ? mine : other;
}

std::string LogFile() { return kRoot + "/crypt.log"; }

// Store names (scale-node identifiers) not used before in this process.
std::string FreshNodeId() {
  // The process id separates runs and the counter separates calls, as in node-123-1 and
  // node-123-2. Server-key entries written here are not removed, so reusing an identifier could
  // find an old one where a case needs none.
  static int n = 0;
  return "node-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The private store over TLS, its files relative to the working directory as
// the product keeps them; the log goes to a file at debug level.
class StoreTest : public CryptTest {
 protected:
  static void SetUpTestSuite() {
    ZooKeeperServer& zk = ZooKeeperServer::Shared();
    const std::string work = kRoot + "/work";
    fs::create_directories(work + "/certs/rootCAs");
    // The certificate paths below are relative, so the change of directory has to come first. It
    // stays in force for the rest of the process.
    ASSERT_EQ(::chdir(work.c_str()), 0);
    testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
    testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    zzk::testing::ForgetCredentials();
    gofmt::error err;
    // Debug level puts the lowest entries in the file too, which matters for the test that
    // searches the log for passwords.
    zlog::ZlogInit(zlog::Logger{zlog::LogFile::Open(LogFile(), &err), "debug", ""});
    ASSERT_EQ(err, nullptr);
  }

  void SetUp() override {
    CryptTest::SetUp();
    nodesettings::SetServers(ZooKeeperServer::Shared().address());
    env::Unset("UUID");
    // The server outlives a test, so these values would carry over. Blanking is enough, because
    // the package treats an empty parameter as holding no key.
    for (const char* p : {"zorkey", "rsa", "db_cred"})
      ASSERT_EQ(zzk::Store::Node().SetConfigParam(p, ""), nullptr) << p;
    creds_ = Dir("store-creds");
    // Needs creds_, which it passes to the new package, so the directory has to be chosen first.
    Restart();
    // Measured last, so that entries written by the setup are not counted as the test's own.
    log_start_ = testsupport::ReadFile(LogFile()).size();
  }

  void TearDown() override {
    // The hook captures local variables of its test by reference and must not outlive them. A test
    // that stops early at an ASSERT still passes through here.
    zzk::testing::SetBeforeWriteHook(nullptr);
    // A UUID left set would send the next InitZORKeys to a server-key entry and away from the
    // zorkey parameter.
    env::Unset("UUID");
  }

  // As a new process of this node starts: nothing in memory, the node pair
  // loaded, the credentials directory set.
  void Restart() {
    // The files, the environment and the store are left alone, so a data key that turns up after
    // this must have come from the store or the key file.
    keys_.emplace();
    keys_->SetZORKeysPath(creds_);
    ASSERT_EQ(keys_->InitKeys(Keys("mine")), nullptr);
  }

  static std::string Param(const char* name) {
    auto r = zzk::Store::Node().GetConfigParam(name);
    EXPECT_EQ(r.err(), nullptr) << name;
    return r.value();
  }
  // The node's version, to show that nothing wrote it.
  static int32_t Version(const std::string& path) {
    // ZooKeeper raises a node's version on every set, even one that writes the same data. Equal
    // versions therefore prove that no write happened, which comparing the values could not.
    zk::Stat st;
    std::string data;
    EXPECT_FALSE(zzk::testing::Connection()->Get(path, &data, &st));
    return st.version;
  }
  // The log entries written since the test began.
  std::string NewLog() const { return testsupport::ReadFile(LogFile()).substr(log_start_); }
  std::string KeyFile() const { return creds_ + "/.encZORKey"; }
  std::string CredsFile() const { return creds_ + "/.encZORCreds"; }

  // Holds the wrapped key file and the credentials file of the running test.
  std::string creds_;
  // Length of the shared log when the test began; NewLog cuts there.
  size_t log_start_ = 0;
};

TEST_F(StoreTest, GeneratedKeyIsStoredWrappedAndFoundAfterARestart) {
  // A leftover value, so that finding rsa blank afterwards shows that GenerateZORKey cleared it.
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("rsa", "old"), nullptr);
  EXPECT_FALSE(keys_->HasZOREncKey(zzk::Store::Node()));
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  const std::string key = zcrypt::testing::DataKey(*keys_);
  ASSERT_EQ(key.size(), 32u);
  const std::string stored = Param("zorkey");
  EXPECT_EQ(stored.size(), 256u);
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), stored);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(keys_->UnwrapZORKey(stored).value().view(), key);
  EXPECT_TRUE(keys_->HasZOREncKey(zzk::Store::Node()));

  Restart();
  ASSERT_EQ(keys_->InitZORKeys(zzk::Store::Node()), nullptr);
  EXPECT_EQ(zcrypt::testing::DataKey(*keys_), key);
  // Once in memory the key is not looked for again.
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", "damaged"), nullptr);
  // Reading the damaged parameter would end in a failed unwrap, so success shows that the call
  // returned before looking at the store.
  EXPECT_EQ(keys_->InitZORKeys(zzk::Store::Node()), nullptr);
  EXPECT_EQ(zcrypt::testing::DataKey(*keys_), key);

  // A new key replaces both copies.
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_NE(zcrypt::testing::DataKey(*keys_), key);
  EXPECT_EQ(Param("zorkey").size(), 256u);
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), Param("zorkey"));

  // Without the credentials directory only the store holds the key.
  fs::remove_all(creds_);
  // Failing to write the key file is not an error for GenerateZORKey as long as the store took the
  // key, and the missing directory is not created for it.
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_EQ(keys_->UnwrapZORKey(Param("zorkey")).value().view(), zcrypt::testing::DataKey(*keys_));
  EXPECT_FALSE(fs::exists(creds_));
}

TEST_F(StoreTest, ReWrapUnderNewNodeKeys) {
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  const std::string key = zcrypt::testing::DataKey(*keys_);
  const std::string old_wrapped = Param("zorkey");
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("rsa", "old"), nullptr);
  // The new pair is loaded while the data key is still in memory. ReWrapZORKey wraps that key with
  // whichever public key is loaded, so calling it before this line would only renew the old
  // wrapping.
  ASSERT_EQ(keys_->InitKeys(Keys("other")), nullptr);
  ASSERT_EQ(keys_->ReWrapZORKey(zzk::Store::Node()), nullptr);
  const std::string wrapped = Param("zorkey");
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), wrapped);
  EXPECT_EQ(keys_->UnwrapZORKey(wrapped).value().view(), key);
  EXPECT_THAT(keys_->UnwrapZORKey(old_wrapped).err(), IsCoded(pyxerr::ErrInternalError, "Failed to decrypt zorKey"));

  // Nothing in memory: nothing is stored over the good copies.
  Restart();
  // The package now has a node pair but no data key. The refusal has to come before the first
  // write, or the wrapped copies would be lost with no key in memory to make them again.
  EXPECT_THAT(keys_->ReWrapZORKey(zzk::Store::Node()), IsCoded(pyxerr::ErrInternalError, "Failed to encrypt"));
  EXPECT_EQ(Param("zorkey"), wrapped);
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), wrapped);
}

TEST_F(StoreTest, InitZORKeysLooksInItsSourcesInOrder) {
  zcrypt::Secret key = zcrypt::GenerateEncryptKey(256);
  // One data key is wrapped under both pairs. After Restart loads "mine" again, theirs is a
  // well-formed 256-byte value that cannot be unwrapped, which marks a source that was read when
  // it should not have been.
  const std::string mine = keys_->WrapZORKey(key.view()).value();
  ASSERT_EQ(keys_->InitKeys(Keys("other")), nullptr);
  const std::string theirs = keys_->WrapZORKey(key.view()).value();
  ASSERT_EQ(mine.size(), 256u);
  ASSERT_EQ(theirs.size(), 256u);

  const std::string failed = "ErrInternalError: Failed to get the zorKey, ";
  const std::string not_found = failed + "ErrConfigNotFound: Failed to get zorKey from Zookeeper/file";
  // NoUuid leaves UUID unset, so the zorkey parameter is the source. The other three set it to a
  // new identifier whose server-key entry is absent, blank or holds mine.
  enum Entry { NoUuid, Missing, Empty, Mine };
  struct Case {
    const char* name;
    Entry entry;
    // param is the zorkey parameter and file the key file, "" meaning blank or absent. Rows are
    // arranged so that a wrong lookup changes the outcome: with "no server-key entry" both hold a
    // usable key and the call must still fail, and with "another node's key" the good file must
    // not rescue the bad parameter.
    std::string param, file;
    std::string want_err;  // a prefix of the error text; "" for none
  } cases[] = {
      {"zorkey", NoUuid, mine, theirs, ""},
      {"empty zorkey, key file", NoUuid, "", mine, ""},
      {"nowhere", NoUuid, "", "", not_found},
      {"another node's key", NoUuid, theirs, mine, failed + "ErrInternalError: Failed to decrypt zorKey, "},
      {"server-key entry", Mine, theirs, theirs, ""},
      {"no server-key entry", Missing, mine, mine, failed + "Failed to get zorKey from zookeeper."},
      {"empty server-key entry, key file", Empty, theirs, mine, ""},
      {"empty server-key entry, no key file", Empty, mine, "", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data key left from the row before would make InitZORKeys return without looking at any
    // source.
    Restart();
    const size_t log_start = testsupport::ReadFile(LogFile()).size();
    env::Unset("UUID");
    if (c.entry != NoUuid) {
      const std::string id = FreshNodeId();
      env::Set("UUID", id);
      if (c.entry != Missing) {
        ASSERT_EQ(zzk::Store::Node().SetServerKeyConfig(id, c.entry == Mine ? mine : ""), nullptr);
      }
    }
    ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", c.param), nullptr);
    if (c.file.empty()) {
      fs::remove(KeyFile());
    } else {
      testsupport::WriteFile(KeyFile(), c.file);
    }

    gofmt::error err = keys_->InitZORKeys(zzk::Store::Node());
    if (c.want_err.empty()) {
      EXPECT_EQ(err, nullptr) << Text(err);
      EXPECT_EQ(zcrypt::testing::DataKey(*keys_), key.view());
    } else {
      // Only the beginning is compared, because some rows end in the text of an underlying cause
      // that the table does not spell out.
      EXPECT_EQ(Text(err).substr(0, c.want_err.size()), c.want_err) << Text(err);
      EXPECT_EQ(zcrypt::testing::DataKey(*keys_), "");
    }
    // A source that is empty is reported before the outcome.
    const std::string log = testsupport::ReadFile(LogFile()).substr(log_start);
    const size_t fallback = log.find("Failed to get zorKey from zookeeper, reading from file");
    // The key file is consulted when the chosen source exists but is blank: the entry when UUID is
    // set, otherwise the parameter. A missing entry does not count, since it ends in an error with
    // no fallback.
    const bool empty_source = c.entry == Empty || (c.entry == NoUuid && c.param.empty());
    EXPECT_EQ(fallback != std::string::npos, empty_source) << log;
    if (empty_source && !c.want_err.empty()) {
      EXPECT_LT(fallback, log.find("Failed to get the zorKey")) << log;
    }
  }
}

TEST_F(StoreTest, FailedGenerationLeavesNoKeyInMemory) {
  // The write of zorkey loses a race; meanwhile the key state's lock is free
  // and the new key is already in memory.
  std::thread reader;
  std::future<std::string> seen;
  zzk::testing::SetBeforeWriteHook([&](const std::string& path) {
    // Lets the race happen once and for the zorkey write alone. After the first run reader is
    // joinable, and assigning a new thread to a joinable one would terminate the process.
    if (path != kZorKeyNode || reader.joinable()) return;
    // Shared with the thread, so the promise survives until set_value is done even if the wait
    // below times out and the hook returns first.
    auto done = std::make_shared<std::promise<std::string>>();
    seen = done->get_future();
    reader = std::thread([this, done] { done->set_value(zcrypt::testing::DataKey(*keys_)); });
    // If GenerateZORKey held the key state's lock during the store write, the reader would block
    // on it. The time limit turns that deadlock into a failed expectation.
    EXPECT_EQ(seen.wait_for(30s), std::future_status::ready);
    // Version -1 matches any version, so this write goes through and raises the node's version.
    // The store's own write, made against the version it saw earlier, then fails with BadVersion.
    EXPECT_FALSE(zzk::testing::Connection()->Set(path, "raced", -1));
  });
  gofmt::error err = keys_->GenerateZORKey(zzk::Store::Node());
  zzk::testing::SetBeforeWriteHook(nullptr);
  // If the hook had not run, seen would have no shared state and could not be read, so the test
  // stops here.
  ASSERT_TRUE(reader.joinable());
  reader.join();
  EXPECT_EQ(seen.get().size(), 32u);
  EXPECT_EQ(zzk::StoreErrorCode(err), zk::Code::BadVersion) << Text(err);
  // The reader saw 32 bytes during the write, so the key was taken back after the failure.
  // Otherwise credentials could be encrypted under a key that no copy preserves.
  EXPECT_EQ(zcrypt::testing::DataKey(*keys_), "");
  EXPECT_EQ(Param("zorkey"), "raced");
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_NE(NewLog().find("Generate ZOR key returning: err:"), std::string::npos);

  // No public key to wrap with: nothing stored.
  keys_.emplace();
  keys_->SetZORKeysPath(creds_);
  // InitKeys was left out, so wrapping looks in the default directory, which SetUp removed.
  EXPECT_THAT(keys_->GenerateZORKey(zzk::Store::Node()),
              IsCoded(pyxerr::ErrConfigWriteFailed, "Failed to read public key"));
  EXPECT_EQ(zcrypt::testing::DataKey(*keys_), "");
  EXPECT_EQ(Param("zorkey"), "raced");
}

TEST_F(StoreTest, UpdateZORKeyMakesTheKeyFileFollowTheStore) {
  // As long as a real wrapped key, but not the result of any wrapping. UpdateZORKey accepts them,
  // so it compares and copies the values without unwrapping them.
  const std::string a(256, 'a');
  const std::string b(256, 'b');

  // The store takes the key file's copy when it has none.
  testsupport::WriteFile(KeyFile(), a, 0640);
  ASSERT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_EQ(Param("zorkey"), a);

  // Equal copies: nothing is written.
  const int32_t version = Version(kZorKeyNode);
  ASSERT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_EQ(Version(kZorKeyNode), version);

  // The store's copy wins over a different file, whose mode stays.
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", b), nullptr);
  ASSERT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), b);
  // 0640 dates from the first write of this test; a file created anew would show 0600, as it does
  // further down.
  EXPECT_EQ(ModeOf(KeyFile()), 0640u);
  EXPECT_EQ(Param("zorkey"), b);

  // A key file that cannot be written is no failure; a new one is 0600.
  fs::remove(KeyFile());
  // A directory under the key file's name can be neither read nor replaced as a file, which breaks
  // the local copy while the store's stays good.
  fs::create_directory(KeyFile());
  EXPECT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  fs::remove(KeyFile());
  ASSERT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);

  // Two empty copies: reported, no failure.
  fs::remove(KeyFile());
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", ""), nullptr);
  EXPECT_EQ(keys_->UpdateZORKey(zzk::Store::Node()), nullptr);
  EXPECT_NE(NewLog().find("No ZOR key found"), std::string::npos);
  EXPECT_FALSE(fs::exists(KeyFile()));

  // HasZOREncKey: either copy will do.
  EXPECT_FALSE(keys_->HasZOREncKey(zzk::Store::Node()));
  // One byte is no wrapped key, yet it counts: HasZOREncKey tells whether a copy is present, not
  // whether it can be unwrapped.
  testsupport::WriteFile(KeyFile(), "k");
  EXPECT_TRUE(keys_->HasZOREncKey(zzk::Store::Node()));
  fs::remove(KeyFile());
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", a), nullptr);
  EXPECT_TRUE(keys_->HasZOREncKey(zzk::Store::Node()));
}

TEST_F(StoreTest, CredentialsSurviveARestart) {
  EXPECT_THAT(keys_->SetCredInConf(zzk::Store::Node(), "DB_CRED", "pw0"),
              IsCoded(pyxerr::ErrInternalError, "Failed to set cred in conf, zorkey not initialized"));
  EXPECT_FALSE(fs::exists(CredsFile()));
  EXPECT_EQ(Param("db_cred"), "");

  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  const std::string key = zcrypt::testing::DataKey(*keys_);
  // Another component's credential line is already there.
  auto kafka = zcrypt::detail::EncryptForLine("kafka-secret", key);
  ASSERT_EQ(kafka.err(), nullptr);
  // Written straight to the file, because SetCredInConf refuses this name, as shown below.
  ASSERT_EQ(zcrypt::detail::StoreCredInFile(CredsFile(), "KAFKA_CERT_CRED", kafka.value()), nullptr);

  ASSERT_EQ(keys_->SetCredInConf(zzk::Store::Node(), "DB_CRED", "first-password"), nullptr);
  // Set twice, so that the comparison below catches a second DB_CRED line added where the first
  // should have been replaced.
  ASSERT_EQ(keys_->SetCredInConf(zzk::Store::Node(), "DB_CRED", "second-password"), nullptr);
  const std::string stored = Param("db_cred");
  EXPECT_EQ(stored.size(), std::string("second-password").size() + 28);
  // The file holds the very bytes of the store parameter. Encrypting separately for each place
  // would give two different values, since the nonce changes.
  EXPECT_EQ(testsupport::ReadFile(CredsFile()), "KAFKA_CERT_CRED=" + kafka.value() + "\nDB_CRED=" + stored + "\n");
  EXPECT_EQ(ModeOf(CredsFile()), 0600u);

  // The store has no parameter for the second name: the file stays as it is.
  const std::string before = testsupport::ReadFile(CredsFile());
  EXPECT_EQ(Text(keys_->SetCredInConf(zzk::Store::Node(), "KAFKA_CERT_CRED", "k2")), "Invalid config parameter");
  // A store parameter that the file does not take.
  EXPECT_THAT(keys_->SetCredInConf(zzk::Store::Node(), "hostaddress", "h"),
              IsCoded(pyxerr::ErrInternalError, "Invalid config param hostaddress"));
  EXPECT_EQ(testsupport::ReadFile(CredsFile()), before);
  // The refusal above concerns the file, so the store may already have taken the value. It is
  // blanked because other tests share the store.
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("hostaddress", ""), nullptr);

  // After a restart the key is found again and every copy decrypts.
  Restart();
  // No InitZORKeys after the restart: GetEncryptedFromZK loads the data key itself, as the check
  // of the key in memory confirms.
  auto db = keys_->GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED");
  ASSERT_EQ(db.err(), nullptr) << Text(db.err());
  EXPECT_EQ(db.value(), "second-password");
  EXPECT_EQ(zcrypt::testing::DataKey(*keys_), key);
  std::map<std::string, std::string> lines;
  std::istringstream in(testsupport::ReadFile(CredsFile()));
  // Reading line by line works because the stored values hold no line feed. The split is at the
  // first '=', since the encrypted bytes may contain more of them while the names have none.
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    auto plain = keys_->DecryptWithZOREncKeyStr(zzk::Store::Node(), line.substr(eq + 1));
    ASSERT_EQ(plain.err(), nullptr) << Text(plain.err());
    lines[line.substr(0, eq)] = plain.value();
  }
  EXPECT_EQ(lines,
            (std::map<std::string, std::string>{{"DB_CRED", "second-password"}, {"KAFKA_CERT_CRED", "kafka-secret"}}));

  // No password ever reaches the log.
  const std::string log = testsupport::ReadFile(LogFile());
  // Searches the log from its beginning, not just the part written by this test.
  for (const char* secret : {"first-password", "second-password", "kafka-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(NewLog().find("Successfully set cred for param DB_CRED"), std::string::npos);
  EXPECT_NE(NewLog().find("Failed to set cred for param KAFKA_CERT_CRED, err:Invalid config parameter"),
            std::string::npos);
}

TEST_F(StoreTest, DecryptingStoredCredentials) {
  // An empty stored value is no credential.
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  // SetUp blanked db_cred, so an empty value reaches DecryptGCM and fails its length check. The
  // outer message is added by the credential layer around that error.
  EXPECT_EQ(Text(keys_->GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").err()),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, ciphertext too short");
  EXPECT_EQ(Text(keys_->GetEncryptedFromZK(zzk::Store::Node(), "db-cred").err()), "Invalid config parameter");
  ASSERT_EQ(keys_->SetCredInConf(zzk::Store::Node(), "DB_CRED", "pw"), nullptr);
  auto value = keys_->EncryptWithZOREncKeyStr("proxy-password");
  ASSERT_EQ(value.err(), nullptr);

  // A process that has not loaded the key loads it on the first decryption.
  Restart();
  auto plain = keys_->DecryptWithZOREncKeyStr(zzk::Store::Node(), value.value());
  ASSERT_EQ(plain.err(), nullptr) << Text(plain.err());
  EXPECT_EQ(plain.value(), "proxy-password");
  auto altered = value.value();
  altered[0] ^= 1;
  EXPECT_EQ(Text(keys_->DecryptWithZOREncKeyStr(zzk::Store::Node(), altered).err()),
            "ErrInternalError: Failed to decrypt the cred, cipher: message authentication failed");

  // When that load fails the value is not handed back.
  Restart();
  // Both sources have to go: with the parameter alone blank the key would still be found in the
  // key file.
  ASSERT_EQ(zzk::Store::Node().SetConfigParam("zorkey", ""), nullptr);
  fs::remove(KeyFile());
  EXPECT_THAT(keys_->DecryptWithZOREncKeyStr(zzk::Store::Node(), value.value()).err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to decrypt the cred, nocred"));
  EXPECT_NE(NewLog().find("Init ZOR Key not called for the module"), std::string::npos);
  // db_cred still holds a good encrypted value from above, so this failure comes from the missing
  // data key and not from the credential.
  EXPECT_THAT(keys_->GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").err(),
              IsCoded(pyxerr::ErrInternalError, "Failed to decrypt the cred, nocred"));
}

TEST_F(StoreTest, StoreFailuresArePassedOn) {
  ASSERT_EQ(keys_->GenerateZORKey(zzk::Store::Node()), nullptr);
  const std::string key = zcrypt::testing::DataKey(*keys_);
  const std::string wrapped = Param("zorkey");
  Restart();
  // The key and its wrapped form were read while the store still answered. From here the
  // connection is reset and the server list empty, so store calls fail on their settings.
  zzk::Reset();
  nodesettings::SetServers("");
  const std::string invalid = "ErrConfigReadFailed: Invalid ZK details";
  EXPECT_EQ(Text(keys_->InitZORKeys(zzk::Store::Node())), "ErrInternalError: Failed to get the zorKey, " + invalid);
  // Repeats the check along the other path, where a set UUID makes the server-key entry the
  // source; the error must come out the same.
  env::Set("UUID", FreshNodeId());
  EXPECT_EQ(Text(keys_->InitZORKeys(zzk::Store::Node())), "ErrInternalError: Failed to get the zorKey, " + invalid);
  EXPECT_EQ(Text(keys_->UpdateZORKey(zzk::Store::Node())), invalid);
  EXPECT_TRUE(keys_->HasZOREncKey(zzk::Store::Node()));  // the key file answers
  EXPECT_EQ(Text(keys_->GetEncryptedFromZK(zzk::Store::Node(), "DB_CRED").err()), invalid);
  // Set directly, since it cannot be loaded without the store. Without it the next two calls would
  // stop at their own missing-key errors and not reach the store.
  zcrypt::testing::SetDataKey(*keys_, key);
  EXPECT_EQ(Text(keys_->SetCredInConf(zzk::Store::Node(), "DB_CRED", "pw")), invalid);
  EXPECT_EQ(Text(keys_->ReWrapZORKey(zzk::Store::Node())), invalid);
  // A failed store write must leave both files as they were, or the file and store copies would no
  // longer agree.
  EXPECT_FALSE(fs::exists(CredsFile()));
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), wrapped);
  const std::string log = NewLog();
  EXPECT_NE(log.find("Failed to get zorKey from zookeeper:" + invalid), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to set cred for param DB_CRED, err:" + invalid), std::string::npos) << log;
}

}  // namespace
