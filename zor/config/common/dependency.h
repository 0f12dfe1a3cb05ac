#pragma once
// Checks that the infrastructure an administrator names can be reached with
// the product's certificates: the coordination store (always over TLS), the
// message bus and the search index (over TLS when the secure mode is "yes" in
// any case). Each check opens its connections, asks one question, closes
// again and keeps nothing.
//
// The certificate triple (CA file, client certificate, client key) is read
// anew by every check and every store dial. A CA file without certificates
// trusts nothing, so the handshake that follows fails. Server chains are
// verified against the CA file, names against the host that was dialled; the
// store's credentials need the node's own root CAs as well (CheckZKURI).
//
// Values that reach a connection (server lists, addresses, file names) may not
// hold NUL: ErrInvalidInput "Invalid dependency parameters".
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/tls/tls.h"

namespace common {

// The TLS client settings the checks share.
struct TLSConfig {
  tls::CertPool roots;              // the CA file's certificates (may be empty)
  std::vector<tls::X509Ptr> chain;  // the client certificate, then any intermediates of its file
  tls::EvpPkeyPtr key;              // its private key
  std::string cert_pem, key_pem;    // the two files' texts

  // A client context (TLS 1.2 to 1.3) that trusts roots only, checks the
  // server's name against server_name (when not empty) and presents the pair.
  tls::SslCtxPtr NewContext(const std::string& server_name, std::string* err) const;
  // Makes an existing client context trust roots only and present the pair.
  bool Apply(SSL_CTX* ctx, std::string* err) const;
};

// Reads the CA file (a read failure is returned unchanged), pools its
// certificates and loads the client pair (a failure to read, parse or match
// them is returned).
gofmt::Result<std::shared_ptr<const TLSConfig>> initTLS(const std::string& ca_file, const std::string& cert_file,
                                                        const std::string& key_file);

// What the coordination-store check made: its steps in order, and those it
// could not make, with why.
struct StoreCheck {
  std::vector<std::string> made;
  std::vector<std::string> notMade;
  std::string why;  // "" when every step was made
  bool complete() const { return notMade.empty(); }
};

// The coordination store: servers split on "," (port 2181 when none is
// given), session time-out 1 s, dial time-out 1 s per address. A session
// under the CA file and the client pair, without credentials, asks whether
// "/quillstone" exists: the connection, the TLS handshake and the session.
// The node's store credentials go only to servers whose certificate chains to
// the root CAs installed on the node (zzk::NodeRootCAFile) as well, never on
// the strength of the CA file alone: then a second session, whose every
// handshake must prove that, authenticates as the service's own store user
// and asks again (either answer passes). A server that does not prove it is
// asked nothing more; the result names the two steps as not made and why.
// The first failure of creating the client, reaching a server,
// authenticating or asking is returned unchanged; an unreachable list or a
// failed handshake shows as the failure of the first question.
gofmt::Result<StoreCheck> CheckZKURI(const std::string& servers, const std::string& ca_file,
                                     const std::string& cert_file, const std::string& key_file);

// CheckZKURI for work that needs the credentials at those servers: servers
// that do not prove the node's root CAs are refused with ErrInvalidInput
// "The coordination-store servers do not prove the product's certificate",
// wrapping why.
gofmt::error ValidateZKURI(const std::string& servers, const std::string& ca_file, const std::string& cert_file,
                           const std::string& key_file);

// The message bus: a client over the broker list fetches the cluster's
// metadata and is closed again. Failures of the TLS set-up, of creating the
// client and of reaching a broker are returned unchanged.
gofmt::error ValidateKafkaURI(const std::string& brokers, const std::string& secure_mode, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file);

// The wait of production between two requests to a search-index node that
// answers 503.
inline constexpr std::chrono::milliseconds kESRetryWait{10000};

// The search index: GET of "https://" (secure) or "http://" followed by the
// address, 300 s per request. One node (no ","): 200 passes, 503 is asked
// again after retry_wait up to five requests in all, another status fails
// with "Elastic search validation failed", and a request that cannot be built
// or sent returns that failure. A list: entries trimmed and tried in order until
// one answers 200; none does: ErrESInitFailed "Elasticsearch validate request
// failed.".
gofmt::error ValidateESURI(const std::string& address, const std::string& secure_mode, const std::string& ca_file,
                           const std::string& cert_file, const std::string& key_file,
                           std::chrono::milliseconds retry_wait);

}  // namespace common
