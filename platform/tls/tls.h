#pragma once
// PEM and X.509 helpers, CA pools, RSA key encodings and TLS client and server
// contexts on OpenSSL 3.
//
// Error convention: a fallible function takes a trailing `std::string* err`
// (may be null). On failure it returns false or a null pointer and writes a
// readable text that includes OpenSSL's own error string where there is one.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tls {

// ---- RAII pointers ---------------------------------------------------------

struct X509Deleter {
  void operator()(X509* p) const;
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const;
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const;
};
struct SslDeleter {
  void operator()(SSL* p) const;
};
struct X509StoreDeleter {
  void operator()(X509_STORE* p) const;
};

using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// New owning references to shared objects (reference count raised).
X509Ptr UpRef(X509* cert);
EvpPkeyPtr UpRef(EVP_PKEY* key);

// The queued OpenSSL errors as one text ("" when none), emptying the queue.
std::string OpenSslErrors();

// True when text is a literal IPv4 or IPv6 address (no brackets, no port).
bool IsIpAddress(std::string_view text);

// ---- PEM -------------------------------------------------------------------

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", ...
  std::vector<std::pair<std::string, std::string>> headers;  // "Key: value" lines, in order
  std::string bytes;                                         // the decoded body
};

// Finds the first well-formed PEM block in data. Text before it is skipped, and
// malformed blocks are skipped too. When rest is given it receives the text
// after the block (or all of data when nothing was found).
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

// Every well-formed block of data, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view data);

// One block as text, body in 64-column base64 lines.
std::string EncodePem(const PemBlock& block);

// ---- certificates ----------------------------------------------------------

X509Ptr ParseCertificateDer(std::string_view der, std::string* err = nullptr);
// The first "CERTIFICATE" block of pem.
X509Ptr ParseCertificatePem(std::string_view pem, std::string* err = nullptr);
// Every "CERTIFICATE" block that parses; bad blocks are skipped.
std::vector<X509Ptr> ParseCertificatesPem(std::string_view pem);
std::string CertificateToDer(X509* cert);
std::string CertificateToPem(X509* cert);
// The subject and issuer in OpenSSL's one-line RFC 2253 form.
std::string SubjectText(X509* cert);
std::string IssuerText(X509* cert);
// The end of the certificate's validity in seconds since 1970 (UTC); false
// when its notAfter field cannot be read.
bool NotAfter(X509* cert, std::int64_t* unix_seconds);
// The start of its validity, likewise (notBefore).
bool NotBefore(X509* cert, std::int64_t* unix_seconds);
// Whether the present moment lies within the certificate's validity; false
// when its dates cannot be read.
bool ValidNow(X509* cert);

// ---- CA pools --------------------------------------------------------------

// A set of trusted certificates. Copying shares the certificates.
class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool& o);
  CertPool& operator=(const CertPool& o);
  CertPool(CertPool&&) noexcept = default;
  CertPool& operator=(CertPool&&) noexcept = default;

  // Adds every "CERTIFICATE" block of pem that parses; other blocks and text are
  // skipped. Returns true when at least one certificate was added.
  bool AppendCertsFromPem(std::string_view pem);
  void AddCert(X509Ptr cert);
  // Reads a file and appends its certificates. False with err on a read
  // failure; *added (if given) tells whether a certificate was added.
  bool AppendFromFile(const std::string& path, bool* added = nullptr, std::string* err = nullptr);

  // A pool of one file's certificates. Fails when the file cannot be read or
  // holds no certificate.
  static std::optional<CertPool> FromFile(const std::string& path, std::string* err = nullptr);
  // A pool of the certificates of every file in dir, files taken in name
  // order, temporary files of safefile left out. Fails only when dir cannot
  // be listed; a file that cannot be read is reported through on_file_error
  // (file name, error text) and skipped.
  static std::optional<CertPool> FromDirectory(
      const std::string& dir, std::string* err = nullptr,
      const std::function<void(const std::string& name, const std::string& error)>& on_file_error = {});
  // The host's default trust store (OpenSSL's default CA file, SSL_CERT_FILE
  // honoured; else the files of its default CA directory).
  static std::optional<CertPool> System(std::string* err = nullptr);

  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const std::vector<X509Ptr>& certs() const { return certs_; }

  // A new X509_STORE holding every certificate of the pool.
  X509StorePtr NewStore() const;
  // Adds the pool's certificates to an existing store (duplicates ignored).
  void AddToStore(X509_STORE* store) const;

 private:
  std::vector<X509Ptr> certs_;
};

// ---- chain verification ----------------------------------------------------

enum class Purpose { Any, ServerAuth, ClientAuth };

struct VerifyOptions {
  const CertPool* intermediates = nullptr;  // untrusted certificates that may complete the chain
  std::string host;                         // DNS name or IP address to match; "" = no name check
  Purpose purpose = Purpose::Any;           // a certificate without extended key usage passes
};

// Verifies cert at the present time. Every pool certificate is a trust anchor,
// also when it is not self-signed (partial chains allowed). The purpose check
// is OpenSSL's: extended key usage when present, and key usage when present.
bool VerifyCertificate(X509* cert, const CertPool& roots, const VerifyOptions& opts = {}, std::string* err = nullptr);

// ---- keys ------------------------------------------------------------------

// A fresh RSA key with two primes.
EvpPkeyPtr GenerateRsaKey(int bits, std::string* err = nullptr);

// PKCS #1 DER encodings of RSA keys (RSAPrivateKey, RSAPublicKey).
EvpPkeyPtr ParsePkcs1PrivateKeyDer(std::string_view der, std::string* err = nullptr);
EvpPkeyPtr ParsePkcs1PublicKeyDer(std::string_view der, std::string* err = nullptr);
std::optional<std::string> MarshalPkcs1PrivateKeyDer(EVP_PKEY* key, std::string* err = nullptr);
std::optional<std::string> MarshalPkcs1PublicKeyDer(EVP_PKEY* key, std::string* err = nullptr);
// PKCS #8 PrivateKeyInfo DER (unencrypted), any key type; check IsRsaKey if needed.
EvpPkeyPtr ParsePkcs8PrivateKeyDer(std::string_view der, std::string* err = nullptr);

// PEM forms: "RSA PRIVATE KEY" / "RSA PUBLIC KEY" (PKCS #1), "PRIVATE KEY" (PKCS #8).
// Readers take the first PEM block whatever its type is.
EvpPkeyPtr ReadPkcs1PrivateKeyPem(std::string_view pem, std::string* err = nullptr);
EvpPkeyPtr ReadPkcs1PublicKeyPem(std::string_view pem, std::string* err = nullptr);
EvpPkeyPtr ReadPkcs8PrivateKeyPem(std::string_view pem, std::string* err = nullptr);
// PKCS #1 first, then PKCS #8.
EvpPkeyPtr ReadPrivateKeyPem(std::string_view pem, std::string* err = nullptr);
std::optional<std::string> WritePkcs1PrivateKeyPem(EVP_PKEY* key, std::string* err = nullptr);
std::optional<std::string> WritePkcs1PublicKeyPem(EVP_PKEY* key, std::string* err = nullptr);

bool IsRsaKey(EVP_PKEY* key);
// The certificate's public key (shared reference).
EvpPkeyPtr CertificatePublicKey(X509* cert);

// ---- TLS contexts ----------------------------------------------------------

// OpenSSL cipher names of IANA suite numbers, ":"-joined, in the given order.
// Numbers this OpenSSL does not offer are left out.
std::string CipherListFromIds(const std::vector<uint16_t>& ids);

struct ClientConfig {
  // Trust anchors (copied into the context); null = the host's default store.
  const CertPool* roots = nullptr;
  std::string cert_file;  // optional client certificate chain (PEM)
  std::string key_file;   // its private key (PEM), required with cert_file
  // Name checked against the server's certificate (a DNS name, or an IP address
  // matched against IP SANs). Also sent as SNI by NewClientSsl when it is a DNS
  // name. "" = chain check only.
  std::string server_name;
  std::string cipher_list;  // TLS 1.2 suites in OpenSSL syntax; "" = defaults
};

// TLS 1.2 to 1.3, peer verification always on.
SslCtxPtr NewClientContext(const ClientConfig& cfg, std::string* err = nullptr);

// An SSL for ctx that checks server_name (or the context's name when empty)
// and sends it as SNI when it is a DNS name.
SslPtr NewClientSsl(SSL_CTX* ctx, const std::string& server_name = "", std::string* err = nullptr);
// The same on an existing SSL (as made by a library such as Asio).
bool SetServerName(SSL* ssl, const std::string& server_name, std::string* err = nullptr);

enum class ClientAuth {
  None,           // no certificate requested
  VerifyIfGiven,  // requested, verified when sent (a bad one fails the handshake), never required
  Require,        // required and verified
  // Requested, never required, and checked when sent without ever failing the
  // handshake: VerifiedPeerCertificate gives it only when it chains to
  // client_cas for client use, so that the one place that needs a verified
  // client can refuse, and every other client goes on as before. In every
  // mode the check stops at its first error, and a chain of more than 10
  // certificates or a key other than RSA of at most 4096 bits (with an
  // exponent of at most 32 bits) or EC on P-256 or P-384 is not checked; a
  // certificate message beyond 20 KB, or a client key beyond those limits,
  // ends the handshake before any signature is checked with it.
  Request,
};

struct ServerConfig {
  std::string cert_file;  // certificate chain (PEM; every certificate is sent)
  std::string key_file;   // private key (PEM)
  // TLS 1.2 suites in OpenSSL syntax; "" = kDefaultServerCiphers.
  std::string cipher_list;
  // Anchors for client certificates, also named to clients as acceptable
  // issuers; copied into the context, so it need only live for the call.
  const CertPool* client_cas = nullptr;
  ClientAuth client_auth = ClientAuth::None;
};

// The TLS 1.2 suites of a server given no list: forward-secret AEAD only.
inline constexpr const char kDefaultServerCiphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!PSK:!aNULL";

// TLS 1.2 to 1.3. Fails when the pair cannot be loaded or does not match, or
// when the cipher list names no suite.
SslCtxPtr NewServerContext(const ServerConfig& cfg, std::string* err = nullptr);

// After the handshake: lets go of the certificates the peer sent above its
// own, which were needed only to check it; a connection would otherwise keep
// a client's whole chain (up to the size limit, parsed) while it lasts.
void DropPeerChain(SSL* ssl);

// The peer's certificate when it was sent and verified (with ClientAuth::Request:
// when it chains to the pool for client use), else null.
X509Ptr VerifiedPeerCertificate(SSL* ssl);

}  // namespace tls
