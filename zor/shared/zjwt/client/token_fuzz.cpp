// The request-side token check on arbitrary input. The first byte picks the
// form: a token text in the Authorization header, the query, a form body or
// a multipart body; or a JOSE header and claims (split at the first NUL)
// signed with the store's own key, so that the checks after the signature
// (time claims, roles against the route rules) see arbitrary claims too.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/https/https.h"
#include "testsupport/testsupport.h"
#include "zor/shared/zjwt/client/client.h"
#include "zor/shared/zjwt/jws.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/zlog.h"

namespace {

EVP_PKEY* g_key = nullptr;

void Init() {
  static testsupport::TempDir dir("token_fuzz");
  const testsupport::TestPki pki = testsupport::MakeTestPki(dir.file("pki"));
  if (zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki.server_cert, pki.server_key)) std::abort();
  gofmt::error err;
  zlog::Logger quiet;  // the authorisation's debug entry is formatted, not kept
  quiet.File = zlog::LogFile::Open("/dev/null", &err);
  quiet.LogLevel = "debug";
  (void)zlog::ZlogInit(quiet);
  FILE* f = std::fopen(pki.server_key.c_str(), "r");
  if (f == nullptr) std::abort();
  g_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (g_key == nullptr) std::abort();
}

std::string Signed(std::string_view header, std::string_view claims) {
  std::string input = zjwt::detail::Base64UrlEncode(header) + "." + zjwt::detail::Base64UrlEncode(claims);
  std::string sig;
  if (zjwt::detail::SignPkcs1(g_key, zjwt::detail::RsaPkcs1Digest("RS256"), input, &sig)) std::abort();
  return input + "." + zjwt::detail::Base64UrlEncode(sig);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  https::Request r;
  r.method = "POST";
  r.path = r.raw_path = "/api/v1/config/ips";
  switch (data[0] % 5) {
    case 0:
      r.headers.Set("Authorization", std::string(in));
      break;
    case 1:
      r.query = std::string(in);
      break;
    case 2:
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = std::string(in);
      break;
    case 3:
      r.headers.Set("Content-Type", "multipart/form-data; boundary=b");
      r.body = std::string(in);
      break;
    default: {
      const std::size_t nul = in.find('\0');
      const std::string_view header = nul == std::string_view::npos ? R"({"alg":"RS256"})" : in.substr(0, nul);
      const std::string_view claims = nul == std::string_view::npos ? in : in.substr(nul + 1);
      r.headers.Set("Authorization", "Bearer " + Signed(header, claims));
      // The claims' own text also serves as a request path to authorise.
      r.path = r.raw_path = std::string(claims.substr(0, 200));
    }
  }
  r.target = r.raw_path + (r.query.empty() ? "" : "?" + r.query);
  https::Response w;
  const gofmt::Result<zjwt::Claims> res = zjwt::client::ValidateToken(zjwt::CertificateKeyStore, w, r);
  if (res.ok()) (void)zjwt::client::ValidateAuthorization(zjwt::client::RequestURL(r), *res);
  return 0;
}
