// The start of the configuration service's HTTPS server.
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/https/https.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/api/configrest/slots.h"
#include "zor/config/api/configrest/start_steps.h"
#include "zor/config/common/cert.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/tlscipher/tlscipher.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::uint64_t kMaxBody = std::uint64_t(16) << 20;
constexpr std::size_t kMaxHeader = std::size_t(1) << 20;
// Open connections: room for 10,000 idle ones with the clients being served beside them.
constexpr std::size_t kMaxConnections = 12000;

const zlog::LogFields kInitLog{zlog::mod::DREST, zlog::op::INIT, nullptr};

constexpr char kListenerFailure[] = "Error while starting secure Confguration Service listener";

// A server certificate this close to its end is worth a warning at start.
constexpr std::int64_t kExpiryWarningDays = 30;

// A start-up fault or warning goes to standard error as well as to the log:
// an operator starting the service reads the one, a service manager keeps it.
void WarnAtStart(const std::string& msg) {
  StderrLine(msg);
  kInitLog.Warnf("%s", msg);
}

std::string UtcText(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Clients refuse an expired certificate only in their handshakes, one alert
// each; a key that others can read is no secret. The same certificate is the
// node's client certificate towards the coordination store, which takes it
// only for client use and only from a root CA: without those, every store
// call of a configured node fails with a handshake error naming no file. All
// of it is said once, here.
void WarnAboutServerPair(const std::string& cert_path, const std::string& key_path, const tls::CertPool& roots,
                         const std::string& ca_dir) {
  std::string pem;
  std::int64_t end = 0;
  if (safefile::ReadFile(cert_path, &pem)) {
    std::vector<tls::X509Ptr> chain = tls::ParseCertificatesPem(pem);
    bool current = true;
    std::int64_t start = 0;
    if (!chain.empty() && tls::NotBefore(chain.front().get(), &start) && start > time(nullptr)) {
      // Clients refuse it until then; the issuer check below would say so
      // only as a chain that does not verify.
      current = false;
      WarnAtStart("Server certificate " + cert_path + " is not valid yet: valid from " + UtcText(start));
    }
    if (!chain.empty() && tls::NotAfter(chain.front().get(), &end)) {
      const std::int64_t left = end - static_cast<std::int64_t>(time(nullptr));
      if (left <= 0) {
        current = false;
        WarnAtStart("Server certificate " + cert_path + " expired on " + UtcText(end));
      } else if (left < kExpiryWarningDays * 24 * 3600) {
        const std::int64_t days = left / (24 * 3600);
        WarnAtStart("Server certificate " + cert_path + " expires on " + UtcText(end) + ", " +
                    (days == 0 ? std::string("in less than a day") : "in " + std::to_string(days) + " days"));
      }
    }
    if (!chain.empty()) {
      X509* leaf = chain.front().get();
      if (X509_check_purpose(leaf, X509_PURPOSE_SSL_CLIENT, 0) != 1) {
        WarnAtStart("Server certificate " + cert_path +
                    " does not carry the client-auth usage (extended key usage clientAuth): the coordination "
                    "store refuses it as the node's client certificate");
      }
      tls::CertPool intermediates;
      for (std::size_t i = 1; i < chain.size(); ++i) intermediates.AddCert(tls::UpRef(chain[i].get()));
      tls::VerifyOptions opts;
      opts.intermediates = &intermediates;
      std::string why;
      // An expired or not yet valid certificate fails any check; it is named above.
      if (current && !roots.empty() && !tls::VerifyCertificate(leaf, roots, opts, &why)) {
        WarnAtStart("Server certificate " + cert_path + " was not issued by a root CA of " + ca_dir + ": " + why);
      }
    }
  }
  struct stat st {};
  if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    WarnAtStart("Server key " + key_path + " is readable or writable by group or others (mode " + mode + ")");
  }
}

// Requests at least this large go to a handler thread whatever they ask for:
// reading their form, token and log entries takes time in proportion.
constexpr std::size_t kMaxInlineBytes = 64 * 1024;

// Whether req's size keeps its work small: its target, header fields and body
// together stay under kMaxInlineBytes.
bool SmallRequest(const https::Request& req) {
  std::size_t size = req.target.size() + req.body.size();
  for (const auto& [name, value] : req.headers.all()) size += name.size() + value.size();
  return size < kMaxInlineBytes;
}

// Where a route finds its token (the Authorization field, the query, the
// body), none holds more than this for the route to be answered on the I/O
// thread: an issued token is a little over a kilobyte, and a larger one, which
// cannot be ours, is refused on a handler thread.
constexpr std::size_t kMaxInlineTokenBytes = 4 * 1024;

bool SmallTokenPlaces(const https::Request& req) {
  for (const auto& [name, value] : req.headers.all()) {
    if (value.size() > kMaxInlineTokenBytes && strings::EqualFold(name, "Authorization")) return false;
  }
  return req.query.size() <= kMaxInlineTokenBytes && req.body.size() <= kMaxInlineTokenBytes;
}

// Whether req is answered on the I/O thread: GET and HEAD of a path no route
// takes, in either trailing-slash spelling, which the router answers from the
// web application's files (or with a redirect); and a route whose work is
// quick and local (rest::Route::local), called by its own path. None of those
// answers waits on anything outside the machine, and only a small request is
// taken (SmallRequest). Also a program route's request while its client
// has no program slot free: its refusal is quick, and needs no handler
// thread. Everything else goes to a handler thread. The route looked up stays
// with the request for the router.
bool RunsInline(const rest::Router& router, https::Request& req) {
  if (req.path.empty() || req.path[0] != '/' || !SmallRequest(req)) return false;
  bool other_form = false;
  if (const rest::Route* route = router.Lookup(req, &other_form)) {
    if (other_form || !SmallTokenPlaces(req)) return false;
    if (RunsProgram(*route)) return !ProgramSlot::Free(req.remote_addr);
    return route->local;
  }
  return req.method == "GET" || req.method == "HEAD";
}

// How long the refusal of a program route waits on the I/O thread before it
// goes out. Refused at once, a client that asks again at once is refused as
// fast as it can ask: each refusal is a round trip of processor for the
// service, which the others wait for.
constexpr std::chrono::milliseconds kProgramRefusalHold{200};

// The server's handler: next, with the refusals of program routes (those
// answered on the I/O thread, see RunsInline) held for kProgramRefusalHold.
https::Handler HoldingProgramRefusals(std::shared_ptr<const rest::Router> router, https::Handler next) {
  return [router = std::move(router), next = std::move(next)](https::Request& req, https::Response& resp) {
    bool other_form = false;
    const rest::Route* route = router->Lookup(req, &other_form);
    const bool refused = route != nullptr && RunsProgram(*route) && https::OnEventLoop();
    next(req, resp);
    if (refused) resp.hold = kProgramRefusalHold;
  };
}

// Adds every certificate of the root CA folder to pool. A folder that
// cannot be listed fails the start; an empty one ends the process; a file
// that cannot be read, or holds no certificate, is said and skipped.
gofmt::error LoadRootCAs(const std::string& ca_dir, tls::CertPool* pool) {
  std::vector<std::string> names;
  if (safefile::Failure fail; !safefile::ListFolder(ca_dir, &names, &fail)) {
    const gofmt::error err = pyxerr::NewOsError(fail.op, fail.path, fail.errnum);
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, err}.Errorf("Failed to read rootCAs from directory %s", ca_dir);
    return err;
  }
  if (names.empty()) {
    StderrLine("No root CA files in rootdir -  " + ca_dir);
    kInitLog.Fatalf("No root CA files in rootdir -  %s", ca_dir);
  }
  for (const std::string& name : names) {
    std::string why;
    bool added = false;
    if (!pool->AppendFromFile(ca_dir + name, &added, &why)) {
      StderrLine("Error while reading ca certificate from certs/rootCAs/" + name + ": " + why);
      zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, gofmt::NewError(why)}.ErrorfWithStatus(
          "Error while reading ca certificate from certs/rootCAs/%s", name);
    } else if (!added) {
      WarnAtStart("Root CA file " + ca_dir + name + " holds no certificate");
    }
  }
  return nullptr;
}

// Sets the cipher list of the server's TLS settings as ChooseCipherList
// decides, and says what it decided.
void ApplyCipherList(tls::ServerConfig* tls) {
  const gofmt::Result<std::vector<std::uint16_t>> suites = tlscipher::GetCipherSuit("server");
  const CipherChoice choice = ChooseCipherList(suites);
  const std::string file = paths::P(paths::kServerCipherFile);
  switch (choice.outcome) {
    case CipherChoice::kNoFile:
      kInitLog.Infof("No cipher list %s: the platform's default suites are used", file);
      break;
    case CipherChoice::kUnreadable:
      zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, suites.err()}.ErrorfWithStatus(
          "Error while getting cipher suit");
      WarnAtStart("The cipher list " + file + " cannot be read (" + gofmt::ErrorText(suites.err()) +
                  "): the platform's default suites are used");
      break;
    case CipherChoice::kNoKnownSuite:
    case CipherChoice::kSuites:
      zlog::Debugf("CipherSuit from config file %+v", suites.value());
      tls->cipher_list = choice.cipher_list;
      if (choice.outcome == CipherChoice::kNoKnownSuite) {
        WarnAtStart("No cipher suite named in " + file + " is known: the platform's default suites are used");
      }
      break;
  }
}

// The server's options: TLS files, cipher list and client CAs, the port,
// time-outs and limits, and where its own events are logged.
https::ServerOptions ServerOptionsFor(const std::string& port, std::int64_t readheadertimeout,
                                      const tls::CertPool& client_cas) {
  https::ServerOptions opts;
  ApplyCipherList(&opts.tls);
  opts.tls.cert_file = paths::P(paths::kServerCertFile);
  opts.tls.key_file = paths::P(paths::kServerKeyFile);
  // A client certificate is asked for, naming the root CAs; none is required
  // and none fails the handshake, so browsers and clients with other
  // certificates go on as before. Only the scale registration route refuses
  // a caller without one that chains to the root CAs for client use.
  opts.tls.client_cas = &client_cas;
  opts.tls.client_auth = tls::ClientAuth::Request;

  opts.host = "";
  opts.port = port;
  opts.header_timeout = HeaderTimeout(readheadertimeout);
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.idle_timeout = std::chrono::milliseconds(0);  // the read time-out applies
  opts.max_header_bytes = kMaxHeader;
  opts.max_body_bytes = kMaxBody;
  opts.max_connections = kMaxConnections;
  opts.error_log = StderrLine;  // connection-level events of the server
  // A connection closed by an exception on its way: an error entry with its cause.
  opts.fault_log = [](const std::string& msg) {
    zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, nullptr}.Errorf("%s", msg);
  };
  return opts;
}

// The token key store, from the server certificate and key.
// The key store's failure names a public and a private key: which of the
// two files is at fault, and what to do, is said beside it.
gofmt::error LoadTokenKeys() {
  if (gofmt::error err =
          zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, paths::kServerCertFile, paths::kServerKeyFile)) {
    const std::string cert = paths::P(paths::kServerCertFile);
    const std::string key = paths::P(paths::kServerKeyFile);
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, err}.Errorf("Failed to read certificates %s", cert);
    std::string pem;
    const bool cert_ok = safefile::ReadFile(cert, &pem) && !tls::ParseCertificatesPem(pem).empty();
    const std::string msg =
        cert_ok ? "The server key " + key + " cannot be used (" + gofmt::ErrorText(err) + "): put the private key of " +
                      cert + " there (PEM, mode 0600) and start the service again"
                : "The server certificate " + cert + " cannot be used (" + gofmt::ErrorText(err) +
                      "): put the node's certificate (PEM, issued by a root CA of certs/rootCAs/) there and start "
                      "the service again";
    StderrLine(msg);
    kInitLog.Errorf("%s", msg);
    return err;
  }
  return nullptr;
}

// The router behind the CORS and X-Frame-Options wrappers.
rest::Handler WithHeaders(std::shared_ptr<const rest::Router> router) {
  rest::CorsOptions cors;
  cors.allowed_origins = {"*"};
  cors.allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"};
  cors.allow_credentials = true;
  return rest::XFrameOptionHandler(rest::CORS(cors, rest::AsHandler(std::move(router))));
}

// Starts server, which returns once it listens on threads of its own. A
// server that cannot listen is one fatal entry, which ends the process; a
// port the system chose ("-port 0", or a service name) is said.
void Listen(https::Server& server, const std::string& port) {
  zlog::Info("Starting starting secure listener");
  if (gofmt::error err = server.Start()) {
    const std::string why = common::ListenerFailureReason(gofmt::ErrorText(err));
    StderrLine(std::string(kListenerFailure) + ": " + why);
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, gofmt::NewError(why)}.FatalfWithStatus(kListenerFailure);
    return;  // at the level "panic" the fatal entry does not end the process
  }
  if (const std::string bound = std::to_string(server.port()); bound != port) {
    StderrLine("Listening on port " + bound);
    kInitLog.Infof("Listening on port %s", bound);
  }
}

}  // namespace

CipherChoice ChooseCipherList(const gofmt::Result<std::vector<std::uint16_t>>& suites) {
  CipherChoice choice;
  if (auto os = pyxerr::AsDriverError(suites.err()); os && os->Source() == "os" && os->NativeCode() == ENOENT) {
    choice.outcome = CipherChoice::kNoFile;
  } else if (suites.err()) {
    choice.outcome = CipherChoice::kUnreadable;
  } else {
    choice.cipher_list = tls::CipherListFromIds(suites.value());
    // An empty list leaves the server with the platform's defaults, which
    // the operator did not choose.
    choice.outcome = choice.cipher_list.empty() ? CipherChoice::kNoKnownSuite : CipherChoice::kSuites;
  }
  return choice;
}

std::chrono::seconds HeaderTimeout(std::int64_t readheadertimeout) {
  // Longer header time-outs than this are taken as this (the deadline must not overflow).
  constexpr std::int64_t kMaxHeaderSeconds = std::int64_t(100) * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(readheadertimeout, 0, kMaxHeaderSeconds));
}

void StderrLine(const std::string& msg) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
}

Service::Service(zcrypt::KeyPackage& keys) : directory(auth, keys), stores(auth, catalog, mgmt, keys, directory) {
  auth.SetSettingsSource(dbconn::DBSettingsOf(keys));
  catalog.SetSettingsSource(dbconn::DBSettingsOf(keys));
  mgmt.SetSettingsSource(dbconn::DBSettingsOf(keys));
}

gofmt::Result<std::unique_ptr<Service>> Start(const std::string& port, std::int64_t readheadertimeout) {
  auto service = std::make_unique<Service>(zcrypt::ProcessKeys());
  auto router = rest::NewRouter(Routes(service->stores), true, paths::P(paths::kManageAppDir));

  zlog::Info("Initializing Configuration Service via HTTPs listener");
  const std::string ca_dir = paths::P(paths::kRootCADir);
  if (gofmt::error err = LoadRootCAs(ca_dir, &service->client_cas)) return err;
  https::ServerOptions opts = ServerOptionsFor(port, readheadertimeout, service->client_cas);
  opts.run_inline = [router](https::Request& req) { return RunsInline(*router, req); };
  if (gofmt::error err = LoadTokenKeys()) return err;
  WarnAboutServerPair(paths::P(paths::kServerCertFile), paths::P(paths::kServerKeyFile), service->client_cas, ca_dir);

  service->server = std::make_unique<https::Server>(
      std::move(opts), HoldingProgramRefusals(router, rest::ToServerHandler(WithHeaders(router))));
  Listen(*service->server, port);
  return service;
}

}  // namespace configrest
