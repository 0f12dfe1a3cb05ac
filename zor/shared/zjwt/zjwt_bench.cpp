/*
 * Measures validating one token again and again, on one to four threads, and issuing new ones on a
 * single thread. Both use the certificate store that the shared fixture fills.
 */
#include <benchmark/benchmark.h>

#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

struct Fixture {
  testsupport::TempDir dir{"zjwtbench"};
  std::string token;
  Fixture() {
    auto pki = testsupport::MakeTestPki(dir.path());
    if (zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki.server_cert, pki.server_key)) std::abort();
    zjwt::Claims claims{{"jti", "0f8c1f6e-5d7a-4a43-9a57-3b0b8a9a2f11"},
                        {"type", "uauth"},
                        {"sub", "cn=admin,ou=people,dc=example,dc=com"},
                        {"uid", "admin"},
                        {"roles", "executeadmin"}};
    // It expires 120 seconds after this point, so validation runs that last longer end in "token
    // refused".
    token = zjwt::NewToken(zjwt::CertificateKeyStore, claims, 120 * gotime::Second)->token;
  }
};

// Initialisation of a local static is thread-safe, so the benchmark threads share one store and
// token.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_ValidateToken(benchmark::State& state) {
  const std::string& token = F().token;
  for (auto _ : state) {
    auto r = zjwt::ValidateToken(zjwt::CertificateKeyStore, token);
    if (r.err()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateToken)->ThreadRange(1, 4);

void BM_NewToken(benchmark::State& state) {
  // Fills the store before the timed loop starts.
  F();
  zjwt::Claims claims{{"type", "uauth"}, {"roles", "executeadmin"}};
  for (auto _ : state) {
    auto r = zjwt::NewToken(zjwt::CertificateKeyStore, claims, 120 * gotime::Second);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewToken);

}  // namespace
