/*
 * Checks a named certificate, key and CA file in stages, and the first failure is logged and ends
 * the check. Request paths are screened and converted, then looked up, and only then are the
 * certificate and CA contents read. The CA contents fill a pool of roots, against which the parsed
 * certificate is verified last.
 */
#include "zor/config/common/certcheck.h"

#include <string>

#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

gofmt::error ValidateCerts(const ValidateCertsRequest& req) {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
  // Comes before the paths are converted or opened: file calls taking C strings would stop at a
  // NUL and act on a shorter path than the one named.
  if (strings::AnyHasNul({req.ZorServerCert, req.ZorServerKey, req.ZorCaCert})) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInvalidInput, "Invalid certificate path");
    log.Errorf("%v", err);
    return err;
  }
  const std::string cert = paths::FromRequest(req.ZorServerCert), key = paths::FromRequest(req.ZorServerKey),
                    ca = paths::FromRequest(req.ZorCaCert);

  // Only absence stops the check here; a path that cannot be examined for
  // another reason fails when it is read.
  struct Exists {
    // A reference is enough here, because cert, key and ca outlive the loop.
    const std::string& path;
    const char* missing;
  };
  for (const Exists& e : {Exists{cert, "Zor server cert not found: %v"}, Exists{key, "Zor server key not found: %v"},
                          Exists{ca, "Zor ca cert not found: %v"}}) {
    bool missing = false;
    gofmt::error err = StatPath(e.path, &missing);
    if (missing) {
      log.Errorf(e.missing, err);
      return err;
    }
  }

  std::string certPem, caPem;
  if (gofmt::error err = pyxerr::ReadNamedFile(cert, &certPem)) {
    log.Errorf("failed to read certificate: %v", err);
    return err;
  }
  if (gofmt::error err = pyxerr::ReadNamedFile(ca, &caPem)) {
    log.Errorf("failed to read root certificate: %v", err);
    return err;
  }
  tls::CertPool roots;
  if (!roots.AppendCertsFromPem(caPem)) {
    // The text is built once so that the log and the caller get the same words. It is logged
    // through "%s" because the path in it may itself contain a percent sign.
    const std::string text = gofmt::Sprintf("failed to parse root certificate. %v", ca);
    log.Errorf("%s", text);
    return gofmt::NewError(text);
  }
  // Only this one block is used from here on, so further certificates in the same file play no
  // part in the verification.
  const auto block = tls::DecodePem(certPem);
  if (!block) {
    const char* text = "failed to parse certificate PEM";
    log.Error(text);
    return gofmt::NewError(text);
  }
  std::string why;
  tls::X509Ptr parsed = tls::ParseCertificateDer(block->bytes, &why);
  if (!parsed) {
    log.Errorf("failed to parse certificate: %v", why);
    return gofmt::NewError(why);
  }
  if (!tls::VerifyCertificate(parsed.get(), roots, {nullptr, "", tls::Purpose::ServerAuth}, &why)) {
    log.Errorf("failed to verify certificate: %v", why);
    return gofmt::NewError(why);
  }
  return nullptr;
}

}  // namespace common
