// The route "validatecerts" through its chain, with certificates made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"

namespace {

using configrest::testing::AccessToken;
using configrest::testing::ErrorField;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// A certificate of cn signed by the issuer (self-signed without one), valid
// from now + from_days to now + to_days, written with its key as PEM.
void MakeCert(const std::string& issuer_cert, const std::string& issuer_key, const std::string& cn, bool ca,
              long from_days, long to_days, const std::string& cert_out, const std::string& key_out) {
  // The ASSERT_ macros return from the function with no value, so MakeCert has to stay void and
  // hands its results over as files.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(nullptr, key);
  X509* c = X509_new();
  // The version field counts from zero: 2 means X.509 version 3, the one that may carry the
  // extensions added below.
  X509_set_version(c, 2);
  // The serial comes from the name, so two names under one issuer are unlikely to share one. The
  // mask keeps 31 bits, which leaves the number non-negative.
  ASN1_INTEGER_set(X509_get_serialNumber(c), long(std::hash<std::string>()(cn) & 0x7fffffff));
  // Both ends are offsets from now in seconds. With from_days -30 and to_days -1 they are -2592000
  // and -86400, a certificate that ran out yesterday.
  X509_gmtime_adj(X509_getm_notBefore(c), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), to_days * 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own issuer and signs with its own key. These are then
  // aliases, not second objects, which the clean-up at the end depends on.
  X509* issuer = c;
  EVP_PKEY* signer = key;
  if (!issuer_cert.empty()) {
    FILE* f = fopen(issuer_cert.c_str(), "r");
    issuer = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(issuer_key.c_str(), "r");
    signer = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_TRUE(issuer && signer);
  }
  // The subject must be set before this step, because a self-signed certificate copies its own
  // subject name here.
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  // A CA may sign certificates and revocation lists, a leaf only serves TLS. The empty value for a
  // CA means that no extended key usage is written, and the loop skips it.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
                            std::pair{NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "digitalSignature"},
                            std::pair{NID_ext_key_usage, ca ? "" : "serverAuth"}}) {
    if (!*value) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free. The -1 appends
    // it after those already present.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's length, and 0 when it fails.
  ASSERT_GT(X509_sign(c, signer, EVP_sha256()), 0);
  FILE* f = fopen(cert_out.c_str(), "w");
  PEM_write_X509(f, c);
  fclose(f);
  f = fopen(key_out.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // Only an issuer read from files is a separate object. In the self-signed case both pointers
  // equal c and key, and freeing them here as well would free those twice.
  if (issuer != c) {
    X509_free(issuer);
    EVP_PKEY_free(signer);
  }
  X509_free(c);
  EVP_PKEY_free(key);
}

// The files of the checks, under the service's root (request paths are taken
// under it).
class CertsRouteTest : public configrest::testing::HandlerTest {
 protected:
  // Runs once for the suite, as each certificate costs an RSA key generation. The order matters:
  // the folder comes before the files, and the intermediate before the leaf, which is signed with
  // the files the intermediate left behind.
  static void SetUpTestSuite() {
    // The closing slash is needed because F() joins folder and file name by plain concatenation.
    // The tests also pass this folder itself as a path that is not a regular file.
    dir_ = paths::P("/certcheck/");
    fs::create_directories(dir_);
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_ + "pki"));
    MakeCert(pki_->ca_cert, pki_->ca_key, "intermediate", true, -1, 30, F("int.pem"), F("int.key"));
    // Signed by the intermediate and not by the root, so it verifies only where the intermediate
    // is supplied: the CA file int+root.pem passes, the root alone does not.
    MakeCert(F("int.pem"), F("int.key"), "leaf", false, -1, 30, F("leaf.pem"), F("leaf.key"));
    MakeCert(pki_->ca_cert, pki_->ca_key, "expired", false, -30, -1, F("expired.pem"), F("expired.key"));
    // One file with two PEM blocks, the intermediate first, to show that reading goes on past the
    // first certificate.
    testsupport::WriteFile(F("int+root.pem"),
                           testsupport::ReadFile(F("int.pem")) + testsupport::ReadFile(pki_->ca_cert));
    // A valid key and a valid certificate in the wrong order: the PEM decodes, but its first block
    // is not a certificate.
    testsupport::WriteFile(F("key-first.pem"),
                           testsupport::ReadFile(pki_->server_key) + testsupport::ReadFile(pki_->server_cert));
    testsupport::WriteFile(F("garbage.pem"), "not a certificate\n");
  }
  static void TearDownTestSuite() {
    delete pki_;
    fs::remove_all(dir_);
  }
  static std::string F(const std::string& name) { return dir_ + name; }
  static std::string Body(const std::string& cert, const std::string& key, const std::string& ca) {
    return gojson::Dump(gojson::Value{{"zorservercert", cert}, {"zorserverkey", key}, {"zorcacert", ca}});
  }

  // Static because SetUpTestSuite is. The PKI is held by pointer so that it is made when the suite
  // starts and not when the program loads.
  static std::string dir_;
  static testsupport::TestPki* pki_;
};
std::string CertsRouteTest::dir_;
testsupport::TestPki* CertsRouteTest::pki_ = nullptr;

// Sends certificate, key and CA combinations that must pass, each answered with 200 and an empty
// body. The second case gives a folder as the key and still passes, so the key's content plays no
// part in the answer.
TEST_F(CertsRouteTest, VerifiesAgainstEveryCertificateOfTheCaFile) {
  struct Case {
    std::string cert, key, ca;
  } const passes[] = {
      {pki_->server_cert, pki_->server_key, pki_->ca_cert},
      // Only the key's existence counts.
      {pki_->server_cert, dir_, pki_->ca_cert},
      // The intermediate in the CA file is a trust anchor of its own.
      {F("leaf.pem"), F("leaf.key"), F("int+root.pem")},
  };
  for (const Case& c : passes) {
    SCOPED_TRACE(c.cert + " " + c.ca);
    auto a = world_.Call("validatecerts", Body(c.cert, c.key, c.ca), AccessToken());
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_EQ("", a.body);
  }
  // The body is the first one that passed above, so the missing access token is the only reason
  // left for the 401.
  EXPECT_EQ(401, world_.Call("validatecerts", Body(pki_->server_cert, pki_->server_key, pki_->ca_cert)).status);
}

// Each body breaks one stage of the validation: decoding, existence of the files, their kind,
// their PEM content, and the verification itself. Where several things are wrong at once, the
// expected text shows which one is reported first.
TEST_F(CertsRouteTest, Failures) {
  const std::string cert = pki_->server_cert, key = pki_->server_key, ca = pki_->ca_cert;
  const std::string missing = F("missing.pem"), fifo = F("fifo.pem");
  ::unlink(fifo.c_str());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));  // no writer: an open that waits would hang
  struct Case {
    std::string body;
    int status;
    std::string message;  // its beginning
  } const cases[] = {
      {"", 500, "EOF"},
      {R"({"zorservercert":1})", 500, "json: cannot unmarshal number"},
      // Only the first missing path is reported.
      {Body(missing, missing, missing), 500, "stat " + missing + ": no such file or directory"},
      {Body(cert, missing, missing), 500, "stat " + missing + ": no such file or directory"},
      {Body(cert, key, missing), 500, "stat " + missing + ": no such file or directory"},
      // Only regular files are read.
      {Body(dir_, key, ca), 400, "open " + dir_ + ": not a regular file"},
      {Body(cert, key, dir_), 400, "open " + dir_ + ": not a regular file"},
      {Body(cert, key, "/dev/zero"), 400, "open /dev/zero: not a regular file"},
      {Body(fifo, key, ca), 400, "open " + fifo + ": not a regular file"},
      {Body(cert, key, F("garbage.pem")), 500, "failed to parse root certificate. " + F("garbage.pem")},
      {Body(F("garbage.pem"), key, ca), 500, "failed to parse certificate PEM"},
      {Body(F("key-first.pem"), key, ca), 500, "x509: malformed certificate"},
      {Body(pki_->other_server_cert, key, ca), 500, "x509: certificate verification failed"},
      {Body(pki_->client_cert, key, ca), 500, "x509: certificate verification failed: unsuitable certificate purpose"},
      {Body(F("expired.pem"), key, ca), 500, "x509: certificate verification failed: certificate has expired"},
      // No intermediate is taken from the certificate file.
      {Body(F("leaf.pem"), key, ca), 500, "x509: certificate verification failed"},
      {Body(cert + std::string(1, '\0') + "x", key, ca), 400, ""},
  };
  // The two kinds of refusal carry their text in different fields: a 400 in "detail", a 500 in
  // "message". Both are compared by their beginning only, so the tail of an OpenSSL or JSON text
  // may vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = world_.Call("validatecerts", c.body, AccessToken());
    EXPECT_EQ(c.status, a.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ("ErrInvalidInput", ErrorField(a, "code"));
      // The case with a NUL in the path expects an empty text, which any detail starts with, so
      // only its status and code are pinned.
      EXPECT_THAT(ErrorField(a, "detail"), StartsWith(c.message));
      continue;
    }
    EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
    EXPECT_THAT(ErrorField(a, "message"), StartsWith(c.message));
  }
}

}  // namespace
