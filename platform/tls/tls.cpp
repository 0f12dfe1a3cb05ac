/*
 * Wraps OpenSSL for certificates, RSA keys and TLS contexts, with owning pointers and error texts
 * in place of raw handles and the error queue. PEM text is split into blocks by DecodePem, the DER
 * inside goes to the certificate or key parsers, and the writers run the same path backwards. A
 * CertPool holds certificates by reference and fills an X509_STORE for VerifyCertificate and for
 * the client and server contexts. Failures go through Fail, which also drains the thread's error
 * queue, so one call's errors do not appear in the next one's message.
 */
#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"

namespace tls {

namespace {
// OpenSSL frees its locks and tables at exit, while connection threads that
// outlive main (a store connection's I/O thread) may be in a handshake:
// the process leaves them to the kernel. Set before the library's first use.
[[maybe_unused]] const bool g_no_cleanup_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

void X509Deleter::operator()(X509* p) const { X509_free(p); }
void EvpPkeyDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void SslCtxDeleter::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void SslDeleter::operator()(SSL* p) const { SSL_free(p); }
void X509StoreDeleter::operator()(X509_STORE* p) const { X509_STORE_free(p); }

// Adds a reference for the returned owner, so the caller's pointer keeps its own and both are
// freed independently.
X509Ptr UpRef(X509* cert) {
  if (cert == nullptr) return nullptr;
  X509_up_ref(cert);
  return X509Ptr(cert);
}

EvpPkeyPtr UpRef(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  EVP_PKEY_up_ref(key);
  return EvpPkeyPtr(key);
}

// Reads the calling thread's queue, oldest error first, joined by "; ". ERR_get_error removes what
// it returns, so a second call gives an empty text.
std::string OpenSslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

// Sets *err to what, followed by OpenSSL's queued errors when there are any.
// Always empties the queue so that a later call does not report stale errors.
void Fail(std::string* err, const std::string& what) {
  std::string detail = OpenSslErrors();
  if (err == nullptr) return;
  *err = detail.empty() ? what : what + ": " + detail;
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* err) {
  int e = 0;
  if (safefile::ReadFile(path, out, &e)) return true;
  // A directory can be opened for reading and fails only at the read, hence the other verb for
  // EISDIR.
  if (err) *err = std::string(e == EISDIR ? "read " : "open ") + path + ": " + std::strerror(e);
  return false;
}

// ---- PEM parsing ----

constexpr std::string_view kPemStart = "\n-----BEGIN ";
// The markers carry their leading line feed so that a search finds them at the start of a line
// only. Where a marker opens the text itself, substr(1) drops that line feed before comparing.
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// The first line of data with trailing blanks and CR removed, and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
    rest = {};
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// Standard padded base64; white space anywhere is ignored.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  // EVP_DecodeBlock takes an int length and whole groups of four characters, so other sizes are
  // refused first.
  if (clean.size() % 4 != 0 || clean.size() > size_t(INT_MAX)) return std::nullopt;
  // Padding only at the very end, at most two characters of it.
  size_t pad = 0;
  while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  // An '=' ahead of the trailing run fails here: "ab=c" has pad 0 and its '=' at 2, which is below
  // 4. Without any '=' find gives npos, which passes.
  if (pad > 2 || clean.find('=') < clean.size() - pad) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" gives n = 3 with pad 2, so the one byte
  // "a" is kept.
  out.resize(size_t(n) - pad);
  return out;
}

std::string EncodeBase64(std::string_view in) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes: one byte of input needs 5. The resize below drops the NUL again.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace

// Finds the first well-formed block and passes over malformed ones, so a damaged block does not
// hide a good one after it. On success *rest_out is the text after the END line; when no block is
// found it is the whole input.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest_out) {
  std::string_view original = data;
  for (;;) {
    // The block starts at the beginning of data or after a line feed.
    std::string_view rest;
    if (data.substr(0, kPemStart.size() - 1) == kPemStart.substr(1)) {
      rest = data.substr(kPemStart.size() - 1);
    } else {
      size_t i = data.find(kPemStart);
      if (i == std::string_view::npos) {
        if (rest_out) *rest_out = original;
        return std::nullopt;
      }
      rest = data.substr(i + kPemStart.size());
    }
    auto [type_line, after_type] = GetLine(rest);
    // The next search starts behind the BEGIN marker just tried, so data gets shorter with each
    // retry and the loop ends.
    auto skip = [&]() { data = rest; };
    if (type_line.size() < kPemEndOfLine.size() ||
        type_line.substr(type_line.size() - kPemEndOfLine.size()) != kPemEndOfLine) {
      skip();
      continue;
    }
    PemBlock block;
    block.type = std::string(type_line.substr(0, type_line.size() - kPemEndOfLine.size()));
    std::string_view body = after_type;

    // Optional "Key: value" headers, ended by the first line without a colon.
    for (;;) {
      if (body.empty()) break;
      auto [line, next] = GetLine(body);
      size_t colon = line.find(':');
      // Base64 holds no colon, so the first body line ends the headers. A blank line between the
      // two stays in body, where DecodeBase64 skips it.
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(std::string(strings::Trim(line.substr(0, colon))),
                                 std::string(strings::Trim(line.substr(colon + 1))));
      body = next;
    }

    size_t end_index, end_trailer;
    // Without headers or content the END marker is the first thing in body and has no line feed
    // before it, so the search for kPemEnd would miss it.
    if (block.headers.empty() && body.substr(0, kPemEnd.size() - 1) == kPemEnd.substr(1)) {
      // An empty body.
      end_index = 0;
      end_trailer = kPemEnd.size() - 1;
    } else {
      end_index = body.find(kPemEnd);
      end_trailer = end_index + kPemEnd.size();
    }
    if (end_index == std::string_view::npos) {
      skip();
      continue;
    }
    // The trailer must name the same type.
    std::string_view trailer = body.substr(end_trailer);
    // The closing dashes belong to the comparison; otherwise a block of type "A" could be ended by
    // the trailer of type "AB".
    std::string want = block.type + std::string(kPemEndOfLine);
    if (trailer.substr(0, want.size()) != want) {
      skip();
      continue;
    }
    auto [trailer_line, after] = GetLine(trailer.substr(want.size()));
    // GetLine has dropped trailing blanks and a carriage return, so anything still here is other
    // text on the END line, and the block is refused.
    if (!trailer_line.empty()) {
      skip();
      continue;
    }
    auto bytes = DecodeBase64(body.substr(0, end_index));
    if (!bytes) {
      skip();
      continue;
    }
    block.bytes = std::move(*bytes);
    if (rest_out) *rest_out = after;
    return block;
  }
}

// DecodePem skips malformed blocks itself, so its first empty result means that no usable block is
// left.
std::vector<PemBlock> DecodeAllPem(std::string_view data) {
  std::vector<PemBlock> out;
  for (;;) {
    std::string_view rest;
    auto b = DecodePem(data, &rest);
    if (!b) break;
    out.push_back(std::move(*b));
    data = rest;
  }
  return out;
}

std::string EncodePem(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  for (const auto& [k, v] : block.headers) out += k + ": " + v + "\n";
  // The blank line parts the headers from the base64 text.
  if (!block.headers.empty()) out += "\n";
  std::string b64 = EncodeBase64(block.bytes);
  // Lines hold 64 characters: 100 bytes become 136 characters, written as 64, 64 and 8. An empty
  // block gets no line here, which is the form DecodePem matches separately.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + block.type + "-----\n";
  return out;
}

bool IsIpAddress(std::string_view text) {
  // inet_pton needs text that ends in NUL, which a view does not promise. The buffer fits the 16
  // bytes of an IPv6 address, and the parsed address itself is not used.
  std::string s(text);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ---- certificates ----

X509Ptr ParseCertificateDer(std::string_view der, std::string* err) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) {
    Fail(err, "x509: malformed certificate");
    return nullptr;
  }
  // d2i_X509 moves p past what it has read, so any other position than the end means extra bytes
  // after the certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    Fail(err, "x509: trailing data after certificate");
    return nullptr;
  }
  return cert;
}

X509Ptr ParseCertificatePem(std::string_view pem, std::string* err) {
  for (const auto& b : DecodeAllPem(pem)) {
    // The first CERTIFICATE block settles the result: if it does not parse, later ones are not
    // tried.
    if (b.type == "CERTIFICATE") return ParseCertificateDer(b.bytes, err);
  }
  if (err) *err = "no CERTIFICATE PEM block found";
  return nullptr;
}

// Unlike ParseCertificatePem, this collects what it can: blocks of another type, blocks with
// headers and certificates that do not parse are left out without a report. The result may
// therefore be empty.
std::vector<X509Ptr> ParseCertificatesPem(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (const auto& b : DecodeAllPem(pem)) {
    if (b.type != "CERTIFICATE" || !b.headers.empty()) continue;
    if (auto c = ParseCertificateDer(b.bytes)) out.push_back(std::move(c));
  }
  return out;
}

std::string CertificateToDer(X509* cert) {
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the output itself, and OPENSSL_free has to give it back once
  // it is copied.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

std::string CertificateToPem(X509* cert) { return EncodePem(PemBlock{"CERTIFICATE", {}, CertificateToDer(cert)}); }

namespace {
std::string NameText(X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  // The RFC 2253 form starts with the last part of the name: one stored as O=Example and then
  // CN=node reads "CN=node,O=Example".
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text must be copied before BIO_free.
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}
}  // namespace

std::string SubjectText(X509* cert) { return NameText(X509_get_subject_name(cert)); }
std::string IssuerText(X509* cert) { return NameText(X509_get_issuer_name(cert)); }

namespace {
bool UnixSeconds(const ASN1_TIME* t, std::int64_t* unix_seconds) {
  struct tm tm {};
  // ASN1_TIME_to_tm takes a null time to mean the current one, so null has to be refused before
  // the call. The fields it fills are UTC, which is why timegm converts them and not mktime, which
  // would apply the local zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *unix_seconds = static_cast<std::int64_t>(timegm(&tm));
  return true;
}
}  // namespace

bool NotAfter(X509* cert, std::int64_t* unix_seconds) { return UnixSeconds(X509_get0_notAfter(cert), unix_seconds); }
bool NotBefore(X509* cert, std::int64_t* unix_seconds) { return UnixSeconds(X509_get0_notBefore(cert), unix_seconds); }

// The start has to compare as past, which is negative, and the end as still to come, which is
// positive. Both tests are strict, so the 0 of an unreadable date fails either one.
bool ValidNow(X509* cert) {
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* until = X509_get0_notAfter(cert);
  // 0 is returned for a date that cannot be read.
  return from != nullptr && until != nullptr && X509_cmp_current_time(from) < 0 && X509_cmp_current_time(until) > 0;
}

// ---- CertPool ----

CertPool::CertPool(const CertPool& o) {
  certs_.reserve(o.certs_.size());
  // Copies of a pool share the certificates by reference count; only the vector is new.
  for (const auto& c : o.certs_) certs_.push_back(UpRef(c.get()));
}

CertPool& CertPool::operator=(const CertPool& o) {
  if (this != &o) {
    // The copy is completed before certs_ is touched, so an exception while copying leaves this
    // pool as it was.
    CertPool tmp(o);
    certs_ = std::move(tmp.certs_);
  }
  return *this;
}

// Returns whether the text brought at least one certificate. Certificates already in the pool are
// added again, since nothing here compares them.
bool CertPool::AppendCertsFromPem(std::string_view pem) {
  auto certs = ParseCertificatesPem(pem);
  bool added = !certs.empty();
  for (auto& c : certs) certs_.push_back(std::move(c));
  return added;
}

void CertPool::AddCert(X509Ptr cert) {
  if (cert) certs_.push_back(std::move(cert));
}

// Keeps two outcomes apart: the return value says whether the file could be read, *added whether
// it held a certificate. A readable file without one succeeds here, while FromFile turns it into
// an error.
bool CertPool::AppendFromFile(const std::string& path, bool* added, std::string* err) {
  if (added) *added = false;
  std::string text;
  if (!ReadWholeFile(path, &text, err)) return false;
  bool a = AppendCertsFromPem(text);
  if (added) *added = a;
  return true;
}

std::optional<CertPool> CertPool::FromFile(const std::string& path, std::string* err) {
  CertPool pool;
  bool added = false;
  if (!pool.AppendFromFile(path, &added, err)) return std::nullopt;
  if (!added) {
    if (err) *err = "no certificate found in " + path;
    return std::nullopt;
  }
  return pool;
}

// Only a folder that cannot be listed fails the call. A file that cannot be read is passed to
// on_file_error, when given, and skipped; files without certificates add nothing. The returned
// pool may therefore be empty, and System checks for that.
std::optional<CertPool> CertPool::FromDirectory(
    const std::string& dir, std::string* err,
    const std::function<void(const std::string&, const std::string&)>& on_file_error) {
  std::vector<std::string> names;
  safefile::Failure fail;
  if (!safefile::ListFolder(dir, &names, &fail)) {
    if (err) *err = "open " + dir + ": " + std::strerror(fail.errnum);
    return std::nullopt;
  }
  CertPool pool;
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  for (const auto& n : names) {
    std::string ferr;
    if (!pool.AppendFromFile(base + n, nullptr, &ferr) && on_file_error) on_file_error(n, ferr);
  }
  return pool;
}

// Tries the certificate file first and the folder second. An environment variable set to an empty
// value counts as unset, so OpenSSL's built-in path is used. An unreadable file and one without
// certificates both lead on to the folder.
std::optional<CertPool> CertPool::System(std::string* err) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  std::string file = file_env && *file_env ? file_env : X509_get_default_cert_file();
  CertPool pool;
  bool added = false;
  if (pool.AppendFromFile(file, &added) && added) return pool;
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  std::string dir = dir_env && *dir_env ? dir_env : X509_get_default_cert_dir();
  std::string derr;
  auto from_dir = FromDirectory(dir, &derr);
  if (from_dir && !from_dir->empty()) return from_dir;
  if (err) *err = "no system trust store found (tried " + file + " and " + dir + ")";
  return std::nullopt;
}

X509StorePtr CertPool::NewStore() const {
  X509StorePtr store(X509_STORE_new());
  if (store) AddToStore(store.get());
  return store;
}

// The store takes its own reference to each certificate, so it may outlive the pool. The queue is
// cleared at the end so that errors from adding do not turn up in a later message.
void CertPool::AddToStore(X509_STORE* store) const {
  for (const auto& c : certs_) X509_STORE_add_cert(store, c.get());  // a duplicate is no failure
  ERR_clear_error();
}

// ---- verification ----

namespace {

// An empty host leaves the name check off. An address has to be set through its own call, because
// it is matched against the IP entries of a certificate and not against its DNS names.
bool SetHostCheck(X509_VERIFY_PARAM* param, const std::string& host, std::string* err) {
  if (host.empty()) return true;
  int ok;
  if (IsIpAddress(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A "*" then has to stand for a whole label; a pattern such as "w*" in a label does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (ok != 1) {
    Fail(err, "invalid host name " + host);
    return false;
  }
  return true;
}

struct StackDeleter {
  // Frees the certificates along with the stack: each was pushed with a reference of its own,
  // which freeing the stack alone would leak.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

}  // namespace

// Builds a store and a context for this one call. The roots go into the store, where a chain may
// end; the intermediates go into a separate stack that can only help to link cert to one of the
// roots. Host and purpose are set before X509_verify_cert, which checks them along with the
// signatures and dates.
bool VerifyCertificate(X509* cert, const CertPool& roots, const VerifyOptions& opts, std::string* err) {
  if (cert == nullptr) {
    if (err) *err = "x509: no certificate";
    return false;
  }
  X509StorePtr store = roots.NewStore();
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  if (!store || !untrusted) {
    Fail(err, "x509: out of memory");
    return false;
  }
  if (opts.intermediates != nullptr) {
    // UpRef makes a reference for the stack to own, and release hands it over, so the pool's own
    // reference stays untouched.
    for (const auto& c : opts.intermediates->certs()) sk_X509_push(untrusted.get(), UpRef(c.get()).release());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
    Fail(err, "x509: cannot set up verification");
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A certificate in roots then ends the chain even when it is not self-signed, so a pool may hold
  // just an intermediate or the certificate itself.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (!SetHostCheck(param, opts.host, err)) return false;
  if (opts.purpose == Purpose::ServerAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (opts.purpose == Purpose::ClientAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason lies in ctx and not in the error queue, so clearing the queue does not lose it.
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (err) {
      *err = std::string("x509: certificate verification failed: ") + X509_verify_cert_error_string(code);
    }
    return false;
  }
  return true;
}

// ---- keys ----

namespace {

// Shared by the PKCS #1 parsers; selection decides whether a key pair or only the public half is
// read, and what names the form in error texts.
EvpPkeyPtr DecodeRsaDer(std::string_view der, int selection, const char* what, std::string* err) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
  if (dctx == nullptr) {
    Fail(err, std::string("cannot decode ") + what);
    return nullptr;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder moves p and lowers len by what it used, so a len other than 0 afterwards shows
  // bytes behind the key.
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  // Taking ownership before the checks frees the key on the error paths too.
  EvpPkeyPtr key(pkey);
  if (ok != 1 || !key) {
    Fail(err, std::string("malformed ") + what);
    return nullptr;
  }
  if (len != 0) {
    Fail(err, std::string("trailing data after ") + what);
    return nullptr;
  }
  ERR_clear_error();
  return key;
}

std::optional<std::string> EncodeRsaDer(EVP_PKEY* key, int selection, const char* what, std::string* err) {
  if (key == nullptr || !IsRsaKey(key)) {
    if (err) *err = std::string("not an RSA key, cannot encode ") + what;
    return std::nullopt;
  }
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", "type-specific", nullptr);
  // OpenSSL can return a context without an encoder that suits the key and the format, so the
  // count is tested as well.
  if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx) == 0) {
    OSSL_ENCODER_CTX_free(ectx);
    Fail(err, std::string("cannot encode ") + what);
    return std::nullopt;
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) {
    Fail(err, std::string("cannot encode ") + what);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// The block's type is not looked at: the functions that read keys from PEM judge by the DER
// inside, not by the label.
std::optional<PemBlock> FirstBlock(std::string_view pem, std::string* err) {
  auto b = DecodePem(pem);
  if (!b && err) *err = "no PEM block found";
  return b;
}

}  // namespace

// An RSA-PSS key is a type of its own to OpenSSL and gives false here, so EncodeRsaDer refuses it.
bool IsRsaKey(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

EvpPkeyPtr GenerateRsaKey(int bits, std::string* err) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  // The steps depend on each other: the size and the number of primes can be set only after
  // keygen_init and must be set before the key is generated. The || chain stops at the first
  // failure.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 || EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
    Fail(err, "RSA key generation failed");
    return nullptr;
  }
  return EvpPkeyPtr(pkey);
}

EvpPkeyPtr ParsePkcs1PrivateKeyDer(std::string_view der, std::string* err) {
  // OpenSSL's decoder also takes the PKCS #8 wrapping; this form must not.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()))) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    ERR_clear_error();
    if (err) *err = "malformed PKCS #1 RSA private key (the data is PKCS #8)";
    return nullptr;
  }
  // Failing to parse as PKCS #8 is the expected case and leaves errors queued; they would
  // otherwise appear in the message of DecodeRsaDer.
  ERR_clear_error();
  return DecodeRsaDer(der, OSSL_KEYMGMT_SELECT_KEYPAIR, "PKCS #1 RSA private key", err);
}

EvpPkeyPtr ParsePkcs1PublicKeyDer(std::string_view der, std::string* err) {
  // Nor the SubjectPublicKeyInfo wrapping.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (X509_PUBKEY* spki = d2i_X509_PUBKEY(nullptr, &p, long(der.size()))) {
    X509_PUBKEY_free(spki);
    ERR_clear_error();
    if (err) *err = "malformed PKCS #1 RSA public key (the data is SubjectPublicKeyInfo)";
    return nullptr;
  }
  // Clears the errors of the failed probe above, as the private key parser does.
  ERR_clear_error();
  return DecodeRsaDer(der, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PKCS #1 RSA public key", err);
}

std::optional<std::string> MarshalPkcs1PrivateKeyDer(EVP_PKEY* key, std::string* err) {
  return EncodeRsaDer(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PKCS #1 RSA private key", err);
}

std::optional<std::string> MarshalPkcs1PublicKeyDer(EVP_PKEY* key, std::string* err) {
  return EncodeRsaDer(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PKCS #1 RSA public key", err);
}

EvpPkeyPtr ParsePkcs8PrivateKeyDer(std::string_view der, std::string* err) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (p8 == nullptr) {
    Fail(err, "malformed PKCS #8 private key");
    return nullptr;
  }
  // Extra bytes are noticed before a key is built, so they get their own message instead of
  // passing as an unsupported key.
  bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  // The structure names its own algorithm, so the result need not be an RSA key; callers that need
  // one can ask IsRsaKey.
  EvpPkeyPtr key(trailing ? nullptr : EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) {
    Fail(err, trailing ? "trailing data after PKCS #8 private key" : "unsupported PKCS #8 private key");
    return nullptr;
  }
  return key;
}

EvpPkeyPtr ReadPkcs1PrivateKeyPem(std::string_view pem, std::string* err) {
  auto b = FirstBlock(pem, err);
  return b ? ParsePkcs1PrivateKeyDer(b->bytes, err) : nullptr;
}

EvpPkeyPtr ReadPkcs1PublicKeyPem(std::string_view pem, std::string* err) {
  auto b = FirstBlock(pem, err);
  return b ? ParsePkcs1PublicKeyDer(b->bytes, err) : nullptr;
}

EvpPkeyPtr ReadPkcs8PrivateKeyPem(std::string_view pem, std::string* err) {
  auto b = FirstBlock(pem, err);
  return b ? ParsePkcs8PrivateKeyDer(b->bytes, err) : nullptr;
}

// Tries PKCS #1 first and PKCS #8 second on the same block, whatever its label says. The first
// parser refuses PKCS #8 data, so the two forms are not confused. When both fail, only the second
// error is reported.
EvpPkeyPtr ReadPrivateKeyPem(std::string_view pem, std::string* err) {
  auto b = FirstBlock(pem, err);
  if (!b) return nullptr;
  if (auto k = ParsePkcs1PrivateKeyDer(b->bytes)) return k;
  std::string e8;
  if (auto k = ParsePkcs8PrivateKeyDer(b->bytes, &e8)) return k;
  if (err) *err = "no PKCS #1 or PKCS #8 private key: " + e8;
  return nullptr;
}

std::optional<std::string> WritePkcs1PrivateKeyPem(EVP_PKEY* key, std::string* err) {
  auto der = MarshalPkcs1PrivateKeyDer(key, err);
  if (!der) return std::nullopt;
  // The DER is moved into the block, and the empty braces mean no headers, so EncodePem writes no
  // blank line.
  return EncodePem(PemBlock{"RSA PRIVATE KEY", {}, std::move(*der)});
}

std::optional<std::string> WritePkcs1PublicKeyPem(EVP_PKEY* key, std::string* err) {
  auto der = MarshalPkcs1PublicKeyDer(key, err);
  if (!der) return std::nullopt;
  return EncodePem(PemBlock{"RSA PUBLIC KEY", {}, std::move(*der)});
}

EvpPkeyPtr CertificatePublicKey(X509* cert) {
  if (cert == nullptr) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the key may outlive the certificate.
  return EvpPkeyPtr(X509_get_pubkey(cert));
}

// ---- contexts ----

std::string CipherListFromIds(const std::vector<uint16_t>& ids) {
  // The context serves only to list the suites this OpenSSL has, each with its protocol number and
  // name. The result keeps the order of ids and drops numbers that are not found: {0xC02F, 0x1301}
  // gives "ECDHE-RSA-AES128-GCM-SHA256", as the second is a TLS 1.3 suite.
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) {
    ERR_clear_error();
    return {};
  }
  // Every suite this build knows, whatever the security level says.
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
  ERR_clear_error();
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx.get());
  std::string out;
  for (uint16_t id : ids) {
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
      if (SSL_CIPHER_get_protocol_id(c) != id) continue;
      // SSL_CTX_set_cipher_list, which SetCiphers calls, rules TLS 1.2 and below only, so a TLS
      // 1.3 name has no place in the list.
      if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
      if (!out.empty()) out += ':';
      out += SSL_CIPHER_get_name(c);
      break;
    }
  }
  return out;
}

namespace {

// Both ends are pinned: versions below TLS 1.2 are refused whatever the library's own defaults
// are, and TLS 1.3 is the highest offered.
bool SetVersions(SSL_CTX* ctx, std::string* err) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    Fail(err, "cannot set TLS versions");
    return false;
  }
  return true;
}

bool LoadPair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file, std::string* err) {
  // The certificate goes in first, so that loading the key compares the two at once and a mismatch
  // can be told from an unreadable key file.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    Fail(err, "cannot load certificate " + cert_file);
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the error in the queue, where Fail still finds it for the message.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      Fail(err, "private key " + key_file + " does not match certificate " + cert_file);
      return false;
    }
    Fail(err, "cannot load private key " + key_file);
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    Fail(err, "private key " + key_file + " does not match certificate " + cert_file);
    return false;
  }
  return true;
}

bool SetCiphers(SSL_CTX* ctx, const std::string& list, std::string* err) {
  // An empty list keeps OpenSSL's default suites.
  if (list.empty()) return true;
  // Names that OpenSSL does not know are passed over; the call fails when no suite is left.
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    Fail(err, "no usable cipher suite in \"" + list + "\"");
    return false;
  }
  return true;
}

}  // namespace

// Sets up what every connection made from the context inherits: versions, certificate store, host
// check, client certificate and ciphers. Each step that fails returns null and the context frees
// itself. Without cfg.roots the system's default store is used.
SslCtxPtr NewClientContext(const ClientConfig& cfg, std::string* err) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be added to this call's
  // message.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    Fail(err, "cannot create TLS client context");
    return nullptr;
  }
  if (!SetVersions(ctx.get(), err)) return nullptr;
  if (cfg.roots != nullptr) {
    X509StorePtr store = cfg.roots->NewStore();
    if (!store) {
      Fail(err, "cannot create certificate store");
      return nullptr;
    }
    // The context takes over the store, hence release: a second owner would free it twice.
    SSL_CTX_set_cert_store(ctx.get(), store.release());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    Fail(err, "cannot load the system trust store");
    return nullptr;
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Connections copy these parameters, so the name set here is the one SetServerName finds when it
  // is given none.
  if (!SetHostCheck(param, cfg.server_name, err)) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!cfg.cert_file.empty() || !cfg.key_file.empty()) {
    // One file name without the other is refused instead of silently connecting without a client
    // certificate.
    if (cfg.cert_file.empty() || cfg.key_file.empty()) {
      if (err) *err = "a client certificate needs both a certificate and a key file";
      return nullptr;
    }
    if (!LoadPair(ctx.get(), cfg.cert_file, cfg.key_file, err)) return nullptr;
  }
  if (!SetCiphers(ctx.get(), cfg.cipher_list, err)) return nullptr;
  return ctx;
}

// A name given here replaces the one to be checked for this connection; an empty one keeps the
// context's name and only reads it back to announce it. Must run before the handshake, since the
// name goes out in the first message.
bool SetServerName(SSL* ssl, const std::string& server_name, std::string* err) {
  std::string name = server_name;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (name.empty()) {
    const char* h = X509_VERIFY_PARAM_get0_host(param, 0);
    if (h != nullptr) name = h;
  } else if (!SetHostCheck(param, name, err)) {
    return false;
  }
  // The server name extension carries host names only, so no name is announced for an IP address.
  if (!name.empty() && !IsIpAddress(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    Fail(err, "cannot set server name " + name);
    return false;
  }
  return true;
}

SslPtr NewClientSsl(SSL_CTX* ctx, const std::string& server_name, std::string* err) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    Fail(err, "cannot create TLS connection");
    return nullptr;
  }
  if (!SetServerName(ssl.get(), server_name, err)) return nullptr;
  return ssl;
}

namespace {

// What a client may present for checking. A chain is checked signature by
// signature with the keys it brings, and an RSA key whose public exponent is
// as long as its modulus makes each check cost as much as a signing: so
// longer chains and larger keys are not checked at all.
constexpr int kMaxClientChain = 10;  // certificates, the client's own included
// The bytes of the client's certificate message: OpenSSL decodes every
// certificate of it before any check can look at the chain, and that alone
// costs as much as a handshake for every few dozen certificates. A larger
// message ends the handshake.
constexpr long kMaxClientChainBytes = 20 << 10;
constexpr int kMaxClientRsaBits = 4096;
// The common exponent 65537 takes 17 bits and passes.
constexpr int kMaxRsaExponentBits = 32;

// Keys a registering node can have: RSA up to 4096 bits with a short public
// exponent, or EC on P-256 or P-384. Any other kind or size (DSA, a longer
// modulus) costs a check more than it can be worth, and is not checked.
bool KeyWithinLimits(X509* cert) {
  // This pointer is borrowed from the certificate and must not be freed, unlike the one
  // CertificatePublicKey returns.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return false;
  if (EVP_PKEY_is_a(key, "EC")) {
    char curve[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1) return false;
    const std::string_view name(curve, len);
    // The same curve can be reported by its OpenSSL name or its NIST name, so both spellings of
    // each are accepted.
    return name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384";
  }
  if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "RSA-PSS")) return false;
  if (EVP_PKEY_get_bits(key) > kMaxClientRsaBits) return false;
  BIGNUM* e = nullptr;
  // Called with a null e, this allocates the number, so BN_free has to follow.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  const bool ok = BN_num_bits(e) <= kMaxRsaExponentBits;
  BN_free(e);
  return ok;
}

// Checks the client's chain in place of OpenSSL's own call, which goes on
// after an error whenever the verify callback lets it. Here the check stops
// at the first error, which settles the outcome (kept as the verify result).
// When the handshake may go on without a verified client (arg non-null), a
// failed check does not end it; only a client key beyond the limits does,
// since the handshake itself checks a signature made with it.
int CheckClientChain(X509_STORE_CTX* ctx, void* arg) {
  // Only whether arg is null counts; what it points to is not read.
  const bool handshake_goes_on = arg != nullptr;
  X509* own = X509_STORE_CTX_get0_cert(ctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  // This test comes first and returns 0 even when the handshake could otherwise go on, before any
  // signature made with the key is checked.
  if (own == nullptr || !KeyWithinLimits(own)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  int error = X509_V_OK;
  if (sent != nullptr && sk_X509_num(sent) > kMaxClientChain) {
    error = X509_V_ERR_CERT_CHAIN_TOO_LONG;
  }
  // Runs only if the count was accepted, so at most ten keys are looked at, and the first one
  // beyond the limits ends the loop.
  for (int i = 0; error == X509_V_OK && sent != nullptr && i < sk_X509_num(sent); ++i) {
    if (!KeyWithinLimits(sk_X509_value(sent, i))) error = X509_V_ERR_APPLICATION_VERIFICATION;
  }
  if (error == X509_V_OK) {
    X509_STORE_CTX_set_verify_cb(ctx, [](int ok, X509_STORE_CTX*) { return ok; });  // stop at the first error
    if (X509_verify_cert(ctx) != 1) {
      error = X509_STORE_CTX_get_error(ctx);
      // A failed check must not leave X509_V_OK behind, or VerifiedPeerCertificate would take the
      // client as verified.
      if (error == X509_V_OK) error = X509_V_ERR_UNSPECIFIED;
    }
  }
  ERR_clear_error();
  // OpenSSL keeps this value as the connection's verify result. When the handshake goes on after a
  // failed check, it is the one sign of the failure, and VerifiedPeerCertificate relies on it.
  X509_STORE_CTX_set_error(ctx, error);
  return error == X509_V_OK || handshake_goes_on ? 1 : 0;
}

}  // namespace

// The order matters: the server's pair and the client CA store have to be in place before the
// chain is built at the end, which reads both. As in NewClientContext, a failed step returns null
// and frees the context.
SslCtxPtr NewServerContext(const ServerConfig& cfg, std::string* err) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    Fail(err, "cannot create TLS server context");
    return nullptr;
  }
  if (!SetVersions(ctx.get(), err)) return nullptr;
  if (!LoadPair(ctx.get(), cfg.cert_file, cfg.key_file, err)) return nullptr;
  if (!SetCiphers(ctx.get(), cfg.cipher_list.empty() ? kDefaultServerCiphers : cfg.cipher_list, err)) return nullptr;
  // A TLS 1.2 client cannot start a second handshake on an open connection.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Sessions resumed with a client certificate need a context id.
  static const unsigned char kSessionId[] = "zor-https";
  // The size less one leaves out the literal's closing NUL, so the id is its nine characters.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionId, sizeof kSessionId - 1);
  // Tickets resume sessions, in TLS 1.2 and 1.3: a server-side cache would
  // only keep what any client sent (its whole certificate chain among it)
  // for hours.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  if (cfg.client_cas != nullptr) {
    X509StorePtr store = cfg.client_cas->NewStore();
    if (!store) {
      Fail(err, "cannot create certificate store");
      return nullptr;
    }
    SSL_CTX_set_cert_store(ctx.get(), store.release());
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The subjects of the CAs are sent with the certificate request, so a client can choose a
    // certificate that fits. The context takes over the list, which is why each name is a copy.
    for (const auto& c : cfg.client_cas->certs()) {
      X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.get()));
      if (n != nullptr) sk_X509_NAME_push(names, n);
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  switch (cfg.client_auth) {
    case ClientAuth::None:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::VerifyIfGiven:
      // A client that sends no certificate still gets through; one that is sent must pass the
      // check.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::Require:
      // The second flag also ends the handshake of a client that sends no certificate; it has an
      // effect only together with SSL_VERIFY_PEER.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
    case ClientAuth::Request:
      // The chain is checked, and its outcome kept as the verify result, but
      // no failure ends the handshake (see CheckClientChain).
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      break;
  }
  if (cfg.client_auth != ClientAuth::None) {
    // The chain must then be fit for client use: a certificate whose extended key usage allows
    // only servers fails the check.
    X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx.get()), X509_PURPOSE_SSL_CLIENT);
    SSL_CTX_set_max_cert_list(ctx.get(), kMaxClientChainBytes);
    // Only its address is used, as the non-null arg of CheckClientChain; being static, it stays
    // valid as long as a context may pass it on.
    static int handshake_goes_on;
    SSL_CTX_set_cert_verify_callback(ctx.get(), CheckClientChain,
                                     cfg.client_auth == ClientAuth::Request ? &handshake_goes_on : nullptr);
  }
  // A certificate file without its chain would have OpenSSL build one from
  // the store above at every handshake, and send the self-signed root with
  // it, which a client holds already or cannot trust: every client would
  // pay for a certificate more. The chain is built here once, without the
  // root; a chain in the file goes as it stands.
  STACK_OF(X509)* given = nullptr;
  SSL_CTX_get0_chain_certs(ctx.get(), &given);
  // The count is -1 for a null stack and 0 for an empty one; both mean that the file brought no
  // chain.
  if (sk_X509_num(given) <= 0) {
    // As far as the store leads; a chain that ends early (an issuer not in
    // the store) is sent as it is.
    SSL_CTX_build_cert_chain(ctx.get(), SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
    ERR_clear_error();
  }
  // Stops OpenSSL from building a chain during handshakes, so what the context holds now is what
  // is sent, even if that is the server's certificate alone.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  return ctx;
}

// Lets go of the other certificates the peer sent. The leaf and the verify result stay, so
// VerifiedPeerCertificate still works afterwards. A null ssl or a missing chain does nothing.
void DropPeerChain(SSL* ssl) {
  // The session's own stack: emptied in place, the leaf stays with the
  // session (and so in its tickets), with the outcome of its check.
  STACK_OF(X509)* chain = ssl == nullptr ? nullptr : SSL_get_peer_cert_chain(ssl);
  while (chain != nullptr && sk_X509_num(chain) > 0) X509_free(sk_X509_pop(chain));
}

// Null unless the connection asked for a certificate, got one and the check succeeded. The caller
// owns the returned reference, so it may outlive ssl.
X509Ptr VerifiedPeerCertificate(SSL* ssl) {
  if (ssl == nullptr || (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return nullptr;
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  // The result alone does not settle it: OpenSSL also reports X509_V_OK when the peer sent no
  // certificate, so both conditions are needed.
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  return cert;
}

}  // namespace tls
