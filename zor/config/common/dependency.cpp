// The dependency checks: coordination store, message bus and search index.
#include "zor/config/common/dependency.h"

#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/base/thread_annotations.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "platform/zk/zk.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

using namespace std::chrono_literals;

// Shared refusal of the entry points here for arguments holding a NUL. They test for it before
// reading a file or dialling, because file names and curl's C strings would end silently at the
// NUL and name something shorter.
gofmt::error InvalidParameters() { return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid dependency parameters"); }

// "yes" in any letter case.
bool SecureMode(const std::string& mode) {
  // The length is tested first, so the loop below may index three characters without a further
  // bound.
  if (mode.size() != 3) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'Y' is 0x59 and becomes 0x79,
  // 'y'. So "YES" and "yEs" pass, while "true", being four characters long, has already been
  // refused above and means plain transport.
  for (std::size_t i = 0; i < 3; ++i)
    if ((mode[i] | 0x20) != "yes"[i]) return false;
  return true;
}

// Files named by a request, under the request path rule.
gofmt::error ReadWhole(const std::string& path, std::string* out) {
  return pyxerr::ReadNamedFile(paths::FromRequest(path), out);
}

// Puts the client certificate, its intermediates and the key into a context, for both the contexts
// NewContext builds and the one curl hands to Apply. Needs a non-empty chain, which initTLS
// ensures. The first failing step stops the rest through ok, and err may be null.
bool UsePair(SSL_CTX* ctx, const TLSConfig& cfg, std::string* err) {
  bool ok = SSL_CTX_use_certificate(ctx, cfg.chain.front().get()) == 1;
  // Starts at 1 because the leaf at index 0 was set above. The add1 form takes its own reference,
  // so the configuration keeps its certificates and can serve several contexts.
  for (std::size_t i = 1; ok && i < cfg.chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, cfg.chain[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, cfg.key.get()) == 1;
  if (!ok && err) *err = "cannot use the client certificate: " + tls::OpenSslErrors();
  return ok;
}

}  // namespace

// ---- TLS ---------------------------------------------------------------------

tls::SslCtxPtr TLSConfig::NewContext(const std::string& server_name, std::string* err) const {
  tls::ClientConfig c;
  c.roots = &roots;
  c.server_name = server_name;
  tls::SslCtxPtr ctx = tls::NewClientContext(c, err);
  // A context that cannot take the pair is dropped rather than returned half set up; the caller
  // then sees null with the reason in err.
  if (!ctx || !UsePair(ctx.get(), *this, err)) return nullptr;
  return ctx;
}

bool TLSConfig::Apply(SSL_CTX* ctx, std::string* err) const {
  // A new store on each call, since the context takes over the one it is given.
  tls::X509StorePtr store = roots.NewStore();
  if (!store) {
    if (err) *err = "cannot create certificate store";
    return false;
  }
  // The context now owns the store and frees the one it held before, hence release(): keeping the
  // pointer here as well would free it twice.
  SSL_CTX_set_cert_store(ctx, store.release());
  // Every certificate of the CA file is a trust anchor, also an intermediate.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // Without a callback, OpenSSL's own verdict on the chain stands and a bad one ends the
  // handshake. The host name is not set here; curl compares it with the certificate itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return UsePair(ctx, *this, err);
}

// Loads in a fixed order: CA file, certificate, key, then the match of the two. The first failure
// decides the error, so a missing CA file is reported even when the pair is bad too. On success
// the result is shared and const, as later users only read it.
gofmt::Result<std::shared_ptr<const TLSConfig>> initTLS(const std::string& ca_file, const std::string& cert_file,
                                                        const std::string& key_file) {
  if (strings::AnyHasNul({ca_file, cert_file, key_file})) return {nullptr, InvalidParameters()};
  auto cfg = std::make_shared<TLSConfig>();
  std::string ca_text;
  if (auto err = ReadWhole(ca_file, &ca_text)) return {nullptr, err};
  cfg->roots.AppendCertsFromPem(ca_text);  // none at all: the handshake fails later

  // The texts are kept beside the parsed objects because the message-bus client takes its
  // certificate and key as PEM strings, while the OpenSSL contexts take the objects.
  if (auto err = ReadWhole(cert_file, &cfg->cert_pem)) return {nullptr, err};
  if (auto err = ReadWhole(key_file, &cfg->key_pem)) return {nullptr, err};
  cfg->chain = tls::ParseCertificatesPem(cfg->cert_pem);
  // From here on chain.front() exists, which the match below and UsePair rely on.
  if (cfg->chain.empty()) return {nullptr, gofmt::NewError("tls: no certificate found in " + cert_file)};
  std::string why;
  cfg->key = tls::ReadPrivateKeyPem(cfg->key_pem, &why);
  if (!cfg->key) return {nullptr, gofmt::NewError("tls: cannot read the private key " + key_file + ": " + why)};
  // Only the first certificate is compared with the key, so the client's own certificate must
  // stand first in its file, ahead of any intermediates.
  if (X509_check_private_key(cfg->chain.front().get(), cfg->key.get()) != 1) {
    tls::OpenSslErrors();  // drop the queued mismatch
    return {nullptr, gofmt::NewError("tls: private key does not match public key")};
  }
  return {std::move(cfg), nullptr};
}

// ---- coordination store ----------------------------------------------------

namespace {

// Keeps the client's code and text under the source "zk", so callers can still tell a store
// failure from one of the product's own errors.
gofmt::error StoreFailure(const zk::Error& e) {
  return pyxerr::NewDriverError("zk", static_cast<long long>(e.code()), e.text());
}

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// What the handshakes of one session showed of the node's own trust. With
// required, a handshake whose chain does not prove it fails, so that no
// connection of the session (a reconnect included) carries the credentials
// to such a server.
struct NodeTrust {
  // The roots, the reason and the required flag are set by ReadNodeTrust before the first dial and
  // only read afterwards, so they need no lock.
  std::shared_ptr<X509_STORE> roots;  // null when the node's root CAs cannot be read
  std::string unreadable;             // why
  bool required = false;

  // Guards the note left by the latest handshake, since the verify callback writes it and
  // CheckZKURI reads it, possibly on different threads.
  base::Mutex mu;
  bool proven ZOR_GUARDED_BY(mu) = false;  // by the latest handshake that passed the CA file
  std::string why ZOR_GUARDED_BY(mu);      // why it did not prove it

  // Whether the chain seen, already verified under the CA file, verifies
  // under the node's root CAs with the same name, purpose and flags.
  bool Proves(X509_STORE_CTX* seen, std::string* reason) const {
    // Unreadable roots count as no proof instead of ending the check, so the steps that need no
    // credentials can still be made and reported.
    if (!roots) {
      *reason = unreadable;
      return false;
    }
    // A second verification context, so that the handshake's own one keeps the result reached
    // under the CA file. It takes the same leaf and the same certificates sent by the server, but
    // looks for its anchor in the node's roots.
    StoreCtxPtr node(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!node ||
        X509_STORE_CTX_init(node.get(), roots.get(), X509_STORE_CTX_get0_cert(seen),
                            X509_STORE_CTX_get0_untrusted(seen)) != 1 ||
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(node.get()), X509_STORE_CTX_get0_param(seen)) != 1) {
      *reason = "cannot verify the chain: " + tls::OpenSslErrors();
      return false;
    }
    // The verdict here rests on the node's roots alone; the CA file lends nothing but the
    // parameters copied above.
    if (X509_verify_cert(node.get()) == 1) return true;
    *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(node.get()));
    tls::OpenSslErrors();  // drop what the failed verification queued
    return false;
  }
};

// The node's root CAs as read now.
std::shared_ptr<NodeTrust> ReadNodeTrust(bool required) {
  // Reads the file on each call, so every session of a check is judged by the roots installed at
  // that moment. A failure is recorded in the object, which makes the result non-null in either
  // case.
  auto trust = std::make_shared<NodeTrust>();
  trust->required = required;
  const std::string file = zzk::NodeRootCAFile();
  std::string err;
  std::optional<tls::CertPool> pool = tls::CertPool::FromFile(file, &err);
  if (pool) trust->roots = std::shared_ptr<X509_STORE>(pool->NewStore().release(), X509_STORE_free);
  if (!trust->roots) trust->unreadable = "the file cannot be read: " + err;
  return trust;
}

// Replaces the handshake's chain check: the CA file's verdict, and the
// node's trust noted (and, when required, demanded) for chains it passes.
int VerifyServerChain(X509_STORE_CTX* seen, void* arg) {
  auto* trust = static_cast<NodeTrust*>(arg);
  // The CA file's verdict comes first. A chain it refuses leaves the note of the node's trust
  // untouched, so proven speaks only of handshakes that passed this step.
  const int ok = X509_verify_cert(seen);
  if (ok != 1) return ok;
  std::string why;
  const bool proven = trust->Proves(seen, &why);
  // Locked only after the verification is done, so that a reader of the note never waits for
  // certificate work.
  base::MutexLock lk(trust->mu);
  trust->proven = proven;
  trust->why = why;
  if (proven || !trust->required) return 1;
  // OpenSSL's verification has succeeded by now, so without this the failed handshake would carry
  // no certificate error to explain it.
  X509_STORE_CTX_set_error(seen, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

// A client for servers under the request's three files, built anew for
// every dial (a failure fails that dial only), its chains checked by trust,
// which outlives the client.
std::shared_ptr<zk::Conn> ConnectChecked(const std::string& servers, const std::string& ca_file,
                                         const std::string& cert_file, const std::string& key_file, NodeTrust* trust,
                                         zk::Error* created) {
  // Both time-outs are short because an administrator waits for the answer. The dial time-out
  // applies per address, so a list of three dead servers can take about 3 s to go through once.
  zk::Options opts;
  opts.session_timeout = 1000ms;
  opts.dial_timeout = 1000ms;
  // The file names are captured by copy, as the hook can run on later dials. The trust is a bare
  // pointer: the caller must hold its owner in a variable declared before the connection, as
  // CheckZKURI does.
  opts.tls = [ca_file, cert_file, key_file, trust](const zk::DialTarget&, std::string* server_name,
                                                   std::string* err) -> tls::SslCtxPtr {
    // Reading the files inside the hook means that a missing file or a mismatched pair appears as
    // a failed dial, and so as the store client's error at the first question, not as an error of
    // creating the client.
    auto t = initTLS(ca_file, cert_file, key_file);
    if (t.err()) {
      *err = t.err()->Error();
      return nullptr;
    }
    tls::SslCtxPtr ctx = t.value()->NewContext(*server_name, err);
    // Set on each new context, so a reconnect goes through the same check as the first connection.
    if (ctx) SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyServerChain, trust);
    return ctx;
  };
  return zk::Conn::Connect(strings::Split(servers, ','), std::move(opts), created);
}

// Closes the session on every way out of the scope, early returns included. Declare it after the
// connection's pointer, so that it runs before the pointer is released.
struct Closer {
  zk::Conn& c;
  ~Closer() { c.Close(); }
};

// The first round trip of a session: creating the client does not prove that a server was reached,
// so connection and handshake failures come out here.
gofmt::error AskRoot(zk::Conn& conn) {
  bool exists = false;
  if (zk::Error e = conn.Exists(zzk::kRootNode, &exists)) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr}.Errorf("/quillstone path exists:%t", exists);
    return StoreFailure(e);
  }
  return nullptr;  // a store without the node yet passes too
}

}  // namespace

// Works in two sessions. The first carries no credentials and only learns whether the server's
// chain also proves the node's roots; the second demands that proof in every handshake before the
// credentials are sent. A missing proof is a result with notMade filled, not an error, so callers
// must look at complete() as well.
gofmt::Result<StoreCheck> CheckZKURI(const std::string& servers, const std::string& ca_file,
                                     const std::string& cert_file, const std::string& key_file) {
  if (strings::AnyHasNul({servers, ca_file, cert_file, key_file})) return InvalidParameters();
  StoreCheck check;
  // Declared outside the block because the dial hook holds a bare pointer to it and because its
  // note is read after the first session has closed.
  const std::shared_ptr<NodeTrust> seen = ReadNodeTrust(false);
  {
    zk::Error created;
    std::shared_ptr<zk::Conn> conn = ConnectChecked(servers, ca_file, cert_file, key_file, seen.get(), &created);
    if (!conn) return StoreFailure(created);
    const Closer closer{*conn};
    if (gofmt::error err = AskRoot(*conn)) return err;
  }
  // Recorded only after the question was answered, since that answer is what shows that all three
  // steps worked.
  check.made = {"connection", "TLS handshake under the CA file", "session"};
  {
    // The first session is closed by now, so the note describes the last handshake it made that
    // passed the CA file.
    base::MutexLock lk(seen->mu);
    if (!seen->proven) {
      check.notMade = {"digest authentication as the store user", "/quillstone asked as the store user"};
      check.why = "the server's certificate does not chain to the node's installed root CAs (" + zzk::NodeRootCAFile() +
                  "): " + seen->why + "; the store credentials go only to servers that prove the product's certificate";
      return check;
    }
  }

  // The earlier proof is not carried over: a list may lead the second session to another server,
  // and a reconnect may do so later. With required set, a server that fails the proof ends the
  // handshake before AddAuth's data can reach it.
  const std::shared_ptr<NodeTrust> strict = ReadNodeTrust(true);
  zk::Error created;
  std::shared_ptr<zk::Conn> conn = ConnectChecked(servers, ca_file, cert_file, key_file, strict.get(), &created);
  if (!conn) return StoreFailure(created);
  const Closer closer{*conn};
  // Fetched only once the proof is known to be possible, so a node without store credentials still
  // gets the partial result above when the server does not prove itself.
  gofmt::Result<zzk::StoreCredentials> creds = zzk::GetStoreCredentials();
  if (creds.err()) return creds.err();
  if (zk::Error e = conn->AddAuth("digest", creds.value().user + ":" + creds.value().password)) return StoreFailure(e);
  // Asked again because this answer shows that the session still works after authenticating.
  if (gofmt::error err = AskRoot(*conn)) return err;
  check.made.insert(check.made.end(),
                    {"digest authentication as the store user", "/quillstone asked as the store user"});
  return check;
}

gofmt::error ValidateZKURI(const std::string& servers, const std::string& ca_file, const std::string& cert_file,
                           const std::string& key_file) {
  // An error and an incomplete check are kept apart: the first is passed on unchanged, the second
  // becomes ErrInvalidInput with the reason wrapped inside.
  auto [check, err] = CheckZKURI(servers, ca_file, cert_file, key_file);
  if (err) return err;
  if (check.complete()) return nullptr;
  return pyxerr::New(pyxerr::ErrInvalidInput, "The coordination-store servers do not prove the product's certificate",
                     gofmt::NewError(check.why));
}

// ---- message bus -------------------------------------------------------------

namespace {

// How long a bus check waits for the cluster's metadata.
constexpr auto kKafkaTimeout = 30s;
// The length of one metadata request. Short slices let the loop look at the reported broker errors
// in between: a dead list is noticed after a slice or so instead of after the full 30 s.
constexpr int kKafkaSliceMs = 500;

// What the client reported about its brokers while the check ran.
struct KafkaEvents {
  std::mutex mu;
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string text;
  bool all_down = false;
};

// Runs inside rd_kafka_poll and keeps the latest failure. For example, "Connection refused"
// followed by the report that all brokers are down keeps the refusal's code and text and only sets
// all_down; when that report comes alone, it supplies code and text itself.
void OnKafkaError(rd_kafka_t*, int code, const char* reason, void* opaque) {
  auto* ev = static_cast<KafkaEvents*>(opaque);
  std::lock_guard lk(ev->mu);
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    ev->all_down = true;
    if (!ev->text.empty()) return;  // the broker's own failure says more
  }
  ev->code = static_cast<rd_kafka_resp_err_t>(code);
  ev->text = reason ? reason : rd_kafka_err2str(ev->code);
}

// With no trusted CA at all, every server chain is refused.
int RefuseEveryChain(rd_kafka_t*, const char*, int32_t, int* x509_error, int, const char*, size_t, char* errstr,
                     size_t errstr_size, void*) {
  *x509_error = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  // librdkafka takes this text into its own error, and the 0 returned below refuses the
  // certificate.
  std::snprintf(errstr, errstr_size, "no trusted CA certificate");
  return 0;
}

gofmt::error KafkaFailure(rd_kafka_resp_err_t code, const std::string& text) {
  return pyxerr::NewDriverError("kafka", static_cast<long long>(code), text);
}

// Owns the configuration until rd_kafka_new succeeds, so early returns free it. Set does nothing
// after the first refusal, which lets a caller make all its settings in a row and test failed
// once.
struct KafkaConf {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  ~KafkaConf() {
    if (conf) rd_kafka_conf_destroy(conf);
  }
  std::string failed;  // the first refused setting's reason
  void Set(const char* name, const std::string& value) {
    char errstr[512];
    if (failed.empty() && rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK)
      failed = errstr;
  }
};

}  // namespace

// Builds the client's configuration, creates a producer that sends nothing, and asks for metadata
// until an answer, a report that all brokers are down, or the deadline. The certificate files are
// read only in secure mode, so they may be empty names otherwise.
gofmt::error ValidateKafkaURI(const std::string& brokers, const std::string& secure_mode, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file) {
  if (strings::AnyHasNul({brokers, secure_mode, ca_file, cert_file, key_file})) return InvalidParameters();
  KafkaConf kc;
  KafkaEvents events;
  kc.Set("bootstrap.servers", brokers);
  if (SecureMode(secure_mode)) {
    auto t = initTLS(ca_file, cert_file, key_file);
    if (t.err()) return t.err();
    kc.Set("security.protocol", "ssl");
    kc.Set("ssl.endpoint.identification.algorithm", "https");
    kc.Set("enable.ssl.certificate.verification", "true");
    if (t.value()->roots.empty()) {
      // An empty pool must not simply leave the CA setting out, as librdkafka would then fall back
      // to the system's default CAs and might accept the server.
      rd_kafka_conf_set_ssl_cert_verify_cb(kc.conf, RefuseEveryChain);
    } else {
      std::string ca_pem;
      for (const auto& c : t.value()->roots.certs()) ca_pem += tls::CertificateToPem(c.get());
      kc.Set("ssl.ca.pem", ca_pem);
    }
    kc.Set("ssl.certificate.pem", t.value()->cert_pem);
    kc.Set("ssl.key.pem", t.value()->key_pem);
  }
  // Tested before the client is created, so a refused setting is reported with its own reason.
  if (!kc.failed.empty()) return gofmt::NewError(kc.failed);
  // Without a log callback librdkafka does not write its broker messages to stderr; the error
  // callback collects what the check needs.
  rd_kafka_conf_set_log_cb(kc.conf, nullptr);
  rd_kafka_conf_set_error_cb(kc.conf, OnKafkaError);
  rd_kafka_conf_set_opaque(kc.conf, &events);

  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, kc.conf, errstr, sizeof errstr);
  if (!rk) return gofmt::NewError(errstr);
  // On success the client frees the configuration, so the pointer is cleared to keep KafkaConf
  // from freeing it again. On the failure above ownership did not pass, and KafkaConf frees it.
  kc.conf = nullptr;  // the client owns it now
  struct Closer {
    rd_kafka_t* rk;
    ~Closer() { rd_kafka_destroy(rk); }
  } closer{rk};

  // A steady clock, so that setting the system time during the check neither shortens nor prolongs
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + kKafkaTimeout;
  for (;;) {
    const rd_kafka_metadata_t* md = nullptr;
    // With no topic given and the all-topics flag 0, the request concerns the cluster and its
    // brokers, not its topic list.
    rd_kafka_resp_err_t r = rd_kafka_metadata(rk, 0, nullptr, &md, kKafkaSliceMs);
    if (r == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return nullptr;
    }
    rd_kafka_poll(rk, 0);  // delivers the broker errors
    // Taken after the poll, not before: OnKafkaError runs within the poll on this thread and locks
    // the same mutex, so holding it there would deadlock.
    std::lock_guard lk(events.mu);
    if (events.all_down || std::chrono::steady_clock::now() >= deadline) {
      // No broker error was reported before the deadline, so the metadata request's own code is
      // the best reason left.
      if (events.text.empty()) return KafkaFailure(r, rd_kafka_err2str(r));
      return KafkaFailure(events.code, events.text);
    }
  }
}

// ---- search index ------------------------------------------------------------

namespace {

void CurlGlobalInit() {
  static std::once_flag once;
  // curl's global set-up should run once before other curl use, and several checks may start on
  // different threads; call_once makes the later ones wait for the first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Must return the full byte count: curl takes a smaller number as a write error and would fail a
// request whose status is all the check wants.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// curl calls this with its OpenSSL context before the handshake. Only a code can be returned, so
// Apply's text is dropped and a failure shows as curl's certificate error.
CURLcode InstallTls(CURL*, void* ssl_ctx, void* user) {
  std::string err;
  return static_cast<const TLSConfig*>(user)->Apply(static_cast<SSL_CTX*>(ssl_ctx), &err) ? CURLE_OK
                                                                                          : CURLE_SSL_CERTPROBLEM;
}

// At most one of the two errors is set, and status has a meaning only when both are null. They are
// separate because they are logged differently for a list.
struct Answer {
  gofmt::error build_err;  // the request could not be made
  gofmt::error send_err;   // it could not be sent or no answer came
  long status = 0;
};

// An HTTP client for one check: 300 s per request; with TLS it trusts the
// check's CA file only, presents the pair and uses no proxy.
class EsClient {
 public:
  explicit EsClient(std::shared_ptr<const TLSConfig> tls) : tls_(std::move(tls)) { CurlGlobalInit(); }

  // Sends one GET on a handle of its own, so nothing of one request, such as an open connection,
  // carries over to the next. An HTTP status like 404 is not an error here; the caller judges it.
  Answer Get(const std::string& url) const {
    Answer a;
    CURLU* u = curl_url();
    CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
      if (u) curl_url_cleanup(u);
      a.build_err = pyxerr::NewDriverError("curl", uc, gofmt::Sprintf("parse %q: %s", url, curl_url_strerror(uc)));
      return a;
    }
    CURL* h = curl_easy_init();
    if (!h) {
      curl_url_cleanup(u);
      a.build_err = gofmt::NewError("cannot create an HTTP request");
      return a;
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    // The handle uses the parsed URL without copying it, so u has to live until the transfer is
    // over and is released after h.
    curl_easy_setopt(h, CURLOPT_CURLU, u);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Time-outs then work without signals, which would be unsuitable in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Redirects get the same limit as the first request, so an answer cannot send the check on to
    // another kind of URL such as a file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (tls_) {
      // An empty string switches proxies off, including those that curl would take from the
      // environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      // Clears curl's built-in CA locations and, below, its cached store, so that the store set by
      // InstallTls is the only source of trust.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, InstallTls);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls_.get());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // The buffer holds the detailed reason when curl has one; otherwise the general text of the
      // code is used.
      const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      a.send_err = pyxerr::NewDriverError("curl", rc, gofmt::Sprintf("Get %q: %s", url, detail));
    } else {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    }
    curl_easy_cleanup(h);
    curl_url_cleanup(u);
    return a;
  }

 private:
  std::shared_ptr<const TLSConfig> tls_;
};

// Counts the first request too: five requests mean at most four waits, 40 s in all with the
// production wait of 10 s.
constexpr int kEsMaxRequests = 5;

}  // namespace

// One address and a list follow different rules. One address returns the precise failure and
// repeats on 503; in a list a failing entry is logged, the next is tried, and the caller gets one
// general error.
gofmt::error ValidateESURI(const std::string& address, const std::string& secure_mode, const std::string& ca_file,
                           const std::string& cert_file, const std::string& key_file,
                           std::chrono::milliseconds retry_wait) {
  if (strings::AnyHasNul({address, secure_mode, ca_file, cert_file, key_file})) return InvalidParameters();
  const bool secure = SecureMode(secure_mode);
  std::shared_ptr<const TLSConfig> tls;
  if (secure) {
    auto t = initTLS(ca_file, cert_file, key_file);
    if (t.err()) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, t.err()}.Error(
          "Error while doing TLS init for elasticsearch", t.err());
      return t.err();
    }
    tls = t.value();
  }
  const EsClient client(tls);
  const std::string scheme = secure ? "https://" : "http://";

  if (address.find(',') == std::string::npos) {
    // The address is used as given, without trimming, so a leading space makes the URL unparsable
    // and is reported as such.
    const std::string url = scheme + address;
    for (int sent = 1;; ++sent) {
      Answer a = client.Get(url);
      if (a.build_err) return a.build_err;
      if (a.send_err) return a.send_err;
      if (a.status == 200) return nullptr;
      // The fifth 503 no longer meets this condition and falls through to the failure below, like
      // any other status.
      if (a.status == 503 && sent < kEsMaxRequests) {
        std::this_thread::sleep_for(retry_wait);
        continue;
      }
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr}.Error("Response code from ES:", a.status);
      return gofmt::NewError("Elastic search validation failed");
    }
  }

  const zlog::LogFields handler_log{zlog::mod::REPORT_AGGREGATOR, zlog::op::ESHANDLER, nullptr};
  for (const std::string& raw : strings::Split(address, ',')) {
    const std::string entry(strings::Trim(raw));
    // Each entry gets one request, whatever its status: a 503 moves on to the next node instead of
    // waiting for this one.
    Answer a = client.Get(scheme + entry);
    if (a.build_err) {
      handler_log.Errorf("Error while creating request to elasticsearch...  %s %v ", entry, a.build_err);
      continue;
    }
    if (a.send_err) {
      handler_log.Debugf("Request to elastic search failed...  %s ", a.send_err);
      continue;
    }
    if (a.status == 200) return nullptr;
    zlog::LogFields{zlog::mod::ELASTICSEARCH, zlog::op::INIT, nullptr}.Errorf("Response code from ES: %v\n", a.status);
  }
  return pyxerr::New(pyxerr::ErrESInitFailed, "Elasticsearch validate request failed.");
}

}  // namespace common
