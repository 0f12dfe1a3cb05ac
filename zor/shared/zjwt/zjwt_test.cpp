/*
 * Exercises the token stores through their public functions, with real key files and tokens signed
 * by hand. The fixture makes one PKI and one extra RSA key for the whole suite, and empties the
 * store slots before each test, so a test must initialise the store it needs. Tests that depend on
 * time install FixedClock, which reads g_now_s; that variable is shared, so a test that moves it
 * has to move it back. ValidateToken is used for the wrapped result and ParseToken where the exact
 * cause matters.
 */
#include "zor/shared/zjwt/zjwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zjwt/jws.h"
#include "zor/shared/zjwt/zjwt_testing.h"

namespace {

using pyxerr::testing::IsCoded;
using zjwt::Claims;
using zjwt::detail::Base64UrlEncode;

std::int64_t g_now_s = 1700000000;
// The product stays inside 64 bits even a hundred years on: about 4.85e18 against a limit of about
// 9.22e18.
std::int64_t FixedClock() { return g_now_s * 1000000000; }

// An absent PEM is recorded as a failure and an empty text returned, so the caller carries on and
// fails later.
std::string Pem(EVP_PKEY* key, bool priv) {
  auto pem = priv ? tls::WritePkcs1PrivateKeyPem(key) : tls::WritePkcs1PublicKeyPem(key);
  EXPECT_TRUE(pem.has_value());
  return pem.value_or("");
}

// A token signed by hand, so that methods the store never issues can be tried.
std::string SignedToken(const std::string& header, const std::string& claims, EVP_PKEY* key, const char* md,
                        bool pss = false) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The digest is given by name, and pctx belongs to ctx: it is released along with it and must
  // not be freed separately.
  EXPECT_EQ(EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr), 1);
  // Has to come between the init and the first sign call, since the padding is part of how the
  // signature is computed.
  if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With no output buffer this call only reports the largest possible size. The second call writes
  // the signature and sets len to its real size, to which sig is then cut.
  EVP_DigestSign(ctx, nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()), 1);
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return input + "." + Base64UrlEncode(sig);
}

// Imitates a client that signs with a secret of its choice. The callers pass the store's public
// key material as that secret, which must not verify.
std::string HmacToken(const std::string& header, const std::string& claims, const std::string& secret) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// A self-signed certificate for key that expired an hour ago.
std::string ExpiredCertPem(EVP_PKEY* key) {
  X509* x = X509_new();
  // The stored number is one less than the version, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Offsets are seconds from now: the certificate was valid from two hours ago until one hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), -3600);
  // Points into the certificate, so filling it changes the subject directly and it is not freed
  // here.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  std::string pem = tls::CertificateToPem(x);
  X509_free(x);
  return pem;
}

class ZjwtTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as generating RSA keys is slow. The objects are raw pointers,
  // released in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("zjwt");
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->path()));
    // This key is not part of the PKI. It serves as the pair for the RSA store and also as the
    // foreign key whose signatures the certificate store must refuse.
    rsa_ = tls::GenerateRsaKey(2048).release();
    testsupport::WriteFile(dir_->file("pub1.pem"), Pem(rsa_, false));
    testsupport::WriteFile(dir_->file("priv1.pem"), Pem(rsa_, true));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    delete pki_;
    delete dir_;
  }
  // Slots are global to the process, so without this a store from one test would be visible in the
  // next.
  void SetUp() override { zjwt::testing::ResetSlots(); }
  // Removes the fixed clock, so that later tests that do not set one are not affected by it.
  void TearDown() override { zjwt::testing::SetClock(nullptr); }

  // The key of this run's test PKI (a repeated run makes a new one).
  static EVP_PKEY* ServerKey() {
    static std::string path;
    static tls::EvpPkeyPtr k;
    // The path stands for the PKI: when a repeated run has made new files, the cached key no
    // longer matches the certificate and is read again.
    if (path != pki_->server_key) {
      path = pki_->server_key;
      k = tls::ReadPrivateKeyPem(testsupport::ReadFile(path));
    }
    return k.get();
  }
  void InitCertStore() {
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails on the
    // empty slot.
    ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_->server_cert, pki_->server_key), nullptr);
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
  static EVP_PKEY* rsa_;
};
testsupport::TempDir* ZjwtTest::dir_ = nullptr;
testsupport::TestPki* ZjwtTest::pki_ = nullptr;
EVP_PKEY* ZjwtTest::rsa_ = nullptr;

TEST_F(ZjwtTest, SlotsFillOnlyForKnownKindsAndOnlyWithKeys) {
  for (zjwt::KeyStore k : {0, 1, 2}) {
    auto inst = zjwt::Instance(k);
    EXPECT_EQ(inst.value(), nullptr);
    EXPECT_THAT(inst.err(), IsCoded(pyxerr::ErrInitFailed, "keystore not initialized"));
    // The phrase appears twice because the coded error and the cause it wraps carry the same text.
    EXPECT_EQ(gofmt::ErrorText(inst.err()), "ErrInitFailed: keystore not initialized, keystore not initialized");
  }
  auto issued = zjwt::NewToken(0, {}, 60 * gotime::Second);
  EXPECT_TRUE(issued->token.empty());
  EXPECT_EQ(issued->iat, 0);
  EXPECT_THAT(issued.err(), IsCoded(pyxerr::ErrInitFailed, "keystore not initialized"));

  // The paths do not exist, yet no error comes back: an unknown kind returns before any file is
  // opened.
  EXPECT_EQ(zjwt::InitializeByKeyPair(5, "/nonexistent", "/nonexistent"), nullptr);
  EXPECT_TRUE(zjwt::Instance(1).err());
  // A failed load leaves the slot as it was.
  EXPECT_TRUE(zjwt::InitializeByKeyPair(0, dir_->file("missing.pem"), pki_->server_key));
  EXPECT_TRUE(zjwt::Instance(0).err());

  InitCertStore();
  EXPECT_NE(zjwt::Instance(0).value(), nullptr);
  EXPECT_TRUE(zjwt::Instance(1).err());
  ASSERT_EQ(zjwt::InitializeByKeyPair(1, dir_->file("pub1.pem"), dir_->file("priv1.pem")), nullptr);
  EXPECT_NE(zjwt::Instance(1).value(), zjwt::Instance(0).value());
  // Kind 2 has no slot of its own and reads the one of kind 1, so both give the same pointer.
  EXPECT_EQ(zjwt::Instance(2).value(), zjwt::Instance(1).value());
}

TEST_F(ZjwtTest, IssueAndValidateRoundTrip) {
  InitCertStore();
  zjwt::testing::SetClock(FixedClock);
  // Supplies its own iss and exp to show that issuing replaces them, and an integer n to show how
  // numbers come back.
  Claims mine{{"iss", "someone"}, {"exp", 5}, {"type", "uauth"}, {"roles", "executeadmin"}, {"n", 3}};
  auto issued = zjwt::NewToken(0, mine, 360 * gotime::Second);
  ASSERT_EQ(issued.err(), nullptr) << gofmt::ErrorText(issued.err());
  EXPECT_EQ(issued->iat, g_now_s);
  EXPECT_EQ(issued->exp, g_now_s + 360);
  EXPECT_EQ(mine.at("iss"), "someone");  // the caller's map is untouched
  EXPECT_EQ(mine.at("exp"), 5);

  // Header exactly alg and typ; claims with whole-second integers.
  auto dot = issued->token.find('.');
  std::string header, payload;
  size_t bad = 0;
  ASSERT_TRUE(zjwt::detail::Base64UrlDecode(issued->token.substr(0, dot), &header, &bad));
  EXPECT_EQ(header, R"({"alg":"RS256","typ":"JWT"})");
  auto dot2 = issued->token.find('.', dot + 1);
  // The middle part starts after the first dot and runs up to the second, hence the length dot2 -
  // dot - 1.
  ASSERT_TRUE(zjwt::detail::Base64UrlDecode(issued->token.substr(dot + 1, dot2 - dot - 1), &payload, &bad));
  // An exact comparison also fixes the key order, which is alphabetical, and the integer form of
  // the times: 1700000000 + 360 gives the exp shown.
  EXPECT_EQ(payload, R"({"exp":1700000360,"iat":1700000000,"iss":"zor","n":3,"roles":"executeadmin","type":"uauth"})");
  EXPECT_EQ(issued->token.find('='), std::string::npos);

  auto checked = zjwt::ValidateToken(0, issued->token);
  ASSERT_EQ(checked.err(), nullptr) << gofmt::ErrorText(checked.err());
  EXPECT_EQ(checked.value().at("iss"), "zor");
  EXPECT_EQ(checked.value().at("type"), "uauth");
  ASSERT_TRUE(checked.value().at("exp").is_number_float());  // numbers come back as doubles
  EXPECT_EQ(checked.value().at("exp").get<double>(), 1700000360.0);
  EXPECT_TRUE(checked.value().at("n").is_number_float());
}

TEST_F(ZjwtTest, OnlyRsaPkcs1MethodsWithTheStoreKeyAreAccepted) {
  InitCertStore();
  const std::string claims = R"({"sub":"admin","roles":"rootadmin"})";
  auto pub_pem = testsupport::ReadFile(pki_->server_cert);
  // The same public key in its other binary form, as a second guess at the secret an HMAC check
  // might use.
  auto pub_der =
      tls::MarshalPkcs1PublicKeyDer(tls::CertificatePublicKey(tls::ParseCertificatePem(pub_pem).get()).get()).value();
  auto good = SignedToken(R"({"alg":"RS256","typ":"JWT"})", claims, ServerKey(), "SHA256");
  auto tampered = good;
  {
    auto d1 = good.find('.');
    auto d2 = good.find('.', d1 + 1);
    // Swaps the claims between the dots and keeps the old signature, which then covers different
    // bytes.
    tampered.replace(d1 + 1, d2 - d1 - 1, Base64UrlEncode(R"({"sub":"admin","roles":"server"})"));
  }
  // Deep enough to exhaust the stack of a parser that recurses without a limit; the test expects
  // an ordinary error.
  const std::string deep = R"({"a":)" + std::string(150000, '[') + std::string(150000, ']') + "}";
  // Ends in a dot, so the token still has three parts and the last one is empty. It is thus not
  // refused for a wrong number of parts.
  std::string unsigned_none = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(claims) + ".";

  // Each refused case differs from an accepted token in one respect. The last-character case turns
  // a final A into B and any other character into A, so the text is sure to differ from good.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"RS256", good, true},
      {"RS384", SignedToken(R"({"alg":"RS384"})", claims, ServerKey(), "SHA384"), true},
      {"RS512", SignedToken(R"({"alg":"RS512"})", claims, ServerKey(), "SHA512"), true},
      {"padded signature", good + "==", false},
      {"non-canonical last character", good.substr(0, good.size() - 1) + (good.back() == 'A' ? 'B' : 'A'), false},
      {"PS256", SignedToken(R"({"alg":"PS256"})", claims, ServerKey(), "SHA256", true), false},
      {"HS256 with the PEM certificate", HmacToken(R"({"alg":"HS256"})", claims, pub_pem), false},
      {"HS256 with the DER key", HmacToken(R"({"alg":"HS256"})", claims, pub_der), false},
      {"none", unsigned_none, false},
      {"lower-case alg", SignedToken(R"({"alg":"rs256"})", claims, ServerKey(), "SHA256"), false},
      {"RS384 label with a SHA-256 signature", SignedToken(R"({"alg":"RS384"})", claims, ServerKey(), "SHA256"), false},
      {"another key", SignedToken(R"({"alg":"RS256"})", claims, rsa_, "SHA256"), false},
      {"tampered payload", tampered, false},
      {"claims not an object", SignedToken(R"({"alg":"RS256"})", "[1]", ServerKey(), "SHA256"), false},
      {"claims nested 150,000 deep", SignedToken(R"({"alg":"RS256"})", deep, ServerKey(), "SHA256"), false},
      {"header nested 150,000 deep", SignedToken(R"({"alg":"RS256","x":)" + deep + "}", claims, ServerKey(), "SHA256"),
       false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"four segments", good + ".x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = zjwt::ValidateToken(0, c.token);
    if (c.ok) {
      EXPECT_EQ(r.err(), nullptr) << c.name << ": " << gofmt::ErrorText(r.err());
      EXPECT_EQ(r.value().at("roles"), "rootadmin") << c.name;
    } else {
      EXPECT_THAT(r.err(), IsCoded(pyxerr::ErrTokenInvalidOrExpired, "ValidateToken failed"));
      // No claims may come back with an error, so a caller that overlooks the error finds nothing
      // to act on.
      EXPECT_TRUE(r.value().empty()) << c.name;
    }
  }
  // The key selector names the refused method.
  zjwt::ParsedToken hs;
  // ParseToken is called directly because it returns the plain cause, which ValidateToken wraps in
  // its own coded error.
  EXPECT_EQ(gofmt::ErrorText(
                zjwt::ParseToken(HmacToken(R"({"alg":"HS256"})", claims, pub_pem), *zjwt::Instance(0).value(), &hs)),
            "unexpected signing method: HS256");
}

// What a client sends is trusted only once its signature is ours: before
// that, only a small header is read.
TEST_F(ZjwtTest, TheSignatureIsCheckedBeforeTheClaimsAreRead) {
  InitCertStore();
  zjwt::testing::SetClock(FixedClock);
  const std::string deep = R"({"a":)" + std::string(150000, '[') + std::string(150000, ']') + "}";
  const std::string expired = R"({"exp":)" + std::to_string(g_now_s - 60) + "}";
  // The signature is well formed and the digest matches the header, so the key is the only thing
  // wrong with these tokens.
  auto forged = [](const std::string& header, const std::string& claims) {
    return SignedToken(header, claims, rsa_, "SHA256");  // a key the store does not have
  };
  // The same faulty claims appear forged and properly signed. Forged, they must give the signature
  // error; signed, the claims or time error, which proves the order of the checks. The filler of
  // 560 characters brings the long header to 582 bytes.
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  } const cases[] = {
      {"claims nested 150,000 deep, forged", forged(R"({"alg":"RS256"})", deep), "signature verification failed"},
      {"claims not JSON, forged", forged(R"({"alg":"RS256"})", "{"), "signature verification failed"},
      {"expired, forged", forged(R"({"alg":"RS256"})", expired), "signature verification failed"},
      {"a header of 600 bytes", forged(R"({"alg":"RS256","x":")" + std::string(560, 'x') + R"("})", "{}"),
       "token header too large"},
      {"claims not JSON, signed", SignedToken(R"({"alg":"RS256"})", "{", ServerKey(), "SHA256"),
       "token claims: malformed JSON"},
      {"expired, signed", SignedToken(R"({"alg":"RS256"})", expired, ServerKey(), "SHA256"), "token is expired"},
  };
  for (const Case& c : cases) {
    zjwt::ParsedToken parsed;
    // Compares only the start, because the JSON error may go on with details.
    EXPECT_THAT(gofmt::ErrorText(zjwt::ParseToken(c.token, *zjwt::Instance(0).value(), &parsed)),
                ::testing::StartsWith(c.error))
        << c.name;
  }
}

TEST_F(ZjwtTest, TimeClaims) {
  InitCertStore();
  zjwt::testing::SetClock(FixedClock);
  // Signed with the store's own key, so that the time claims alone decide the outcome.
  auto tok = [](const std::string& claims) { return SignedToken(R"({"alg":"RS256"})", claims, ServerKey(), "SHA256"); };
  const std::string now = std::to_string(g_now_s);
  const std::string later = std::to_string(g_now_s + 60);
  const std::string earlier = std::to_string(g_now_s - 60);
  // Times are rounded down before they are compared. With the clock at 1700000000, an exp of
  // 1700000000.9 becomes 1700000000 and is still good, while an nbf of 1700000001.5 becomes
  // 1700000001 and is too early. The test for zero looks at the value before rounding, so 0.5
  // counts as a real time, long past.
  struct Case {
    std::string claims;
    bool ok;
  } cases[] = {
      {R"({"exp":)" + now + "}", true},  // good during the second named by exp
      {R"({"exp":)" + std::to_string(g_now_s - 1) + "}", false},
      {R"({"exp":)" + now + ".9}", true},
      {R"({"exp":0})", true},     // zero counts as absent
      {R"({"exp":0.5})", false},  // a moment in 1970, not zero
      {R"({"exp":-0.5})", false},
      {R"({"iat":)" + now + ".5}", true},  // fractions round down to the second
      {R"({"nbf":)" + now + ".5}", true},
      {R"({"nbf":)" + std::to_string(g_now_s + 1) + ".5}", false},
      {R"({"exp":")" + earlier + R"("})", true},  // not a number: absent
      {R"({"nbf":)" + later + "}", false},
      {R"({"iat":)" + later + "}", false},
      {R"({"nbf":)" + earlier + R"(,"iat":)" + earlier + "}", true},
      {"{}", true},
  };
  for (const auto& c : cases) {
    auto r = zjwt::ValidateToken(0, tok(c.claims));
    EXPECT_EQ(r.err() == nullptr, c.ok) << c.claims << ": " << gofmt::ErrorText(r.err());
  }
  // A token without exp stays good for ever.
  auto forever = tok(R"({"sub":"x"})");
  // The LL matters: the product is 3153600000, more than a 32-bit int holds.
  g_now_s += 100LL * 365 * 86400;
  EXPECT_EQ(zjwt::ValidateToken(0, forever).err(), nullptr);
  g_now_s -= 100LL * 365 * 86400;

  // An issued token expires one second after its exp second.
  auto issued = zjwt::NewToken(0, {}, 120 * gotime::Second);
  // Now equals exp, and that second is still accepted; one more second makes the token expire.
  g_now_s += 120;
  EXPECT_EQ(zjwt::ValidateToken(0, issued->token).err(), nullptr);
  g_now_s += 1;
  EXPECT_TRUE(zjwt::ValidateToken(0, issued->token).err());
  // Undoes both steps, 120 and 1, since later tests share the variable.
  g_now_s -= 121;
}

// A token checked once is not checked in full again, but only while the store
// still verifies with the key that checked it.
TEST_F(ZjwtTest, AVerifiedTokenCountsOnlyWithItsKey) {
  InitCertStore();
  auto issued = zjwt::NewToken(0, {{"sub", "a"}}, 60 * gotime::Second);
  ASSERT_EQ(issued.err(), nullptr);
  // Repeats the call so that a remembered result, and not only the first full check, has to give
  // the right claims.
  for (int i = 0; i < 3; ++i) {
    auto r = zjwt::ValidateToken(0, issued->token);
    ASSERT_EQ(r.err(), nullptr) << gofmt::ErrorText(r.err());
    EXPECT_EQ(r.value().at("sub"), "a");
  }
  // Instance hands out a const pointer, but this test must change the keys of the very same store
  // object. That is acceptable here because no other thread is using it.
  auto* store = const_cast<zjwt::KeyStoreManager*>(zjwt::Instance(0).value());
  // The order matters, as each case starts from the keys the one before left behind. Reading the
  // first key again makes a new key object with the same contents, and the token must count again;
  // going back to the other key must refuse it once more.
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"the same store with another key", pki_->other_server_cert, pki_->other_server_key, false},
      {"the same store with the first key read again", pki_->server_cert, pki_->server_key, true},
      {"the other key once more", pki_->other_server_cert, pki_->other_server_key, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(store->initKeyPair(c.cert, c.key), nullptr) << c.name;
    // The second call shows that the answer of the first, whether good or bad, is not remembered
    // wrongly.
    for (int i = 0; i < 2; ++i) {
      auto r = zjwt::ValidateToken(0, issued->token);
      EXPECT_EQ(r.err() == nullptr, c.ok) << c.name << ": " << gofmt::ErrorText(r.err());
    }
  }
  zjwt::ParsedToken parsed;
  // The store still holds the other key from the last case, so the signature is what fails, not
  // the format or the time.
  EXPECT_EQ(gofmt::ErrorText(zjwt::ParseToken(issued->token, *store, &parsed)), "signature verification failed");

  // A new store of the kind with another key.
  ASSERT_EQ(zjwt::InitializeByKeyPair(0, pki_->server_cert, pki_->server_key), nullptr);
  EXPECT_EQ(zjwt::ValidateToken(0, issued->token).err(), nullptr);
  // Replaces the slot's store with a new object, so a result remembered under the earlier store
  // must not be used either.
  ASSERT_EQ(zjwt::InitializeByKeyPair(0, pki_->other_server_cert, pki_->other_server_key), nullptr);
  EXPECT_TRUE(zjwt::ValidateToken(0, issued->token).err());
}

TEST_F(ZjwtTest, KeyFileFailures) {
  testsupport::WriteFile(dir_->file("text.pem"), "no pem here\n");
  testsupport::WriteFile(dir_->file("ecpriv.pem"), "");
  // The code depends on the step and the kind. An unreadable file gives ErrConfigWriteFailed for
  // both kinds; content that does not parse gives ErrConfigReadFailed for kind 0, with the path in
  // the message, and ErrConfigWriteFailed for kind 1.
  struct Case {
    zjwt::KeyStore kind;
    bool pub;
    std::string path;
    const char* code;
    std::string message;
  } cases[] = {
      {0, true, dir_->file("missing"), pyxerr::ErrConfigWriteFailed, "Failed to read public key"},
      {1, true, dir_->file("missing"), pyxerr::ErrConfigWriteFailed, "Failed to read public key"},
      {0, false, dir_->file("missing"), pyxerr::ErrConfigWriteFailed, "Failed to read private key"},
      {0, true, pki_->server_key, pyxerr::ErrConfigReadFailed,
       "Error while parsing the certificate from " + pki_->server_key},
      {0, true, dir_->file("text.pem"), pyxerr::ErrConfigReadFailed,
       "Error while parsing the certificate from " + dir_->file("text.pem")},
      {1, true, dir_->file("text.pem"), pyxerr::ErrConfigWriteFailed, "Failed to decode public key"},
      {1, true, pki_->server_cert, pyxerr::ErrConfigWriteFailed, "Failed to parse public key"},
      {1, false, dir_->file("text.pem"), pyxerr::ErrConfigWriteFailed, "Failed to decode private key"},
      {1, false, pki_->server_key, pyxerr::ErrConfigWriteFailed, "Failed to parse private key"},  // PKCS #8
      {0, false, pki_->server_cert, pyxerr::ErrConfigReadFailed,
       "Error while parsing the private key information from file " + pki_->server_cert},
  };
  for (const auto& c : cases) {
    auto r = c.pub ? zjwt::readPublicFromKeyFiles(c.kind, c.path) : zjwt::readPrivateFromKeyFiles(c.kind, c.path);
    EXPECT_EQ(r.value(), nullptr) << c.message;
    EXPECT_THAT(r.err(), IsCoded(c.code, c.message));
  }
  // Checks the whole chain of texts once: the code, the message, then the failed operation with
  // its path and system error.
  auto missing = zjwt::readPublicFromKeyFiles(0, dir_->file("missing"));
  EXPECT_EQ(gofmt::ErrorText(missing.err()), "ErrConfigWriteFailed: Failed to read public key, open " +
                                                 dir_->file("missing") + ": no such file or directory");
  // PKCS #8 and PKCS #1 private keys both load for the certificate store.
  EXPECT_TRUE(zjwt::readPrivateFromKeyFiles(0, pki_->server_key).value());
  EXPECT_TRUE(zjwt::readPrivateFromKeyFiles(0, dir_->file("priv1.pem")).value());
}

TEST_F(ZjwtTest, ExpiredCertificateStillCarriesTheKey) {
  // Two things at once: text before the PEM block must be skipped, and the dates of the
  // certificate must not matter.
  testsupport::WriteFile(dir_->file("old.pem"), "leading text\n" + ExpiredCertPem(rsa_));
  // The certificate was made for rsa_ and priv1.pem holds the same key, so what one signs the
  // other verifies.
  ASSERT_EQ(zjwt::InitializeByKeyPair(0, dir_->file("old.pem"), dir_->file("priv1.pem")), nullptr);
  auto issued = zjwt::NewToken(0, {{"sub", "a"}}, 60 * gotime::Second);
  ASSERT_EQ(issued.err(), nullptr);
  EXPECT_EQ(zjwt::ValidateToken(0, issued->token).err(), nullptr);
}

TEST_F(ZjwtTest, RsaPairStoreAndInitKeys) {
  ASSERT_EQ(zjwt::InitializeByKeyPair(1, dir_->file("pub1.pem"), dir_->file("priv1.pem")), nullptr);
  auto issued = zjwt::NewToken(1, {{"a", "b"}}, 60 * gotime::Second);
  ASSERT_EQ(issued.err(), nullptr);
  EXPECT_EQ(zjwt::ValidateToken(1, issued->token).err(), nullptr);
  EXPECT_TRUE(zjwt::ValidateToken(0, issued->token).err());  // no certificate store

  // initKeys looks for the store's own file names in the directory.
  testsupport::TempDir keys;
  testsupport::WriteFile(keys.file("epublickey.pem"), Pem(rsa_, false));
  testsupport::WriteFile(keys.file("eprivatekey.pem"), Pem(rsa_, true));
  auto store = const_cast<zjwt::KeyStoreManager*>(zjwt::Instance(1).value());
  // This store is of kind 1, so it looks for epublickey.pem and eprivatekey.pem and not for the
  // certificate names.
  EXPECT_EQ(store->initKeys(keys.path()), nullptr);
}

}  // namespace
