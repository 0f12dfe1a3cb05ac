#pragma once
// The check of a server certificate, its key and a CA file that a client names
// before it uses them in a configuration.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"

namespace common {

// Paths of the files to check.
struct ValidateCertsRequest {
  std::string ZorServerCert;  // PEM
  std::string ZorServerKey;   // required to exist only
  std::string ZorCaCert;      // PEM, one or more certificates
};
GO_RECORD(ValidateCertsRequest, (ZorServerCert, "zorservercert"), (ZorServerKey, "zorserverkey"),
          (ZorCaCert, "zorcacert"))

// All three paths must exist (the first missing one is reported), and the
// first PEM block of the certificate file must be a certificate that verifies
// for server authentication, now, against the certificates of the CA file,
// each of them a trust anchor. Nothing is written. Failures are logged and
// returned as plain errors; a path holding NUL is refused with ErrInvalidInput.
gofmt::error ValidateCerts(const ValidateCertsRequest& req);

}  // namespace common
