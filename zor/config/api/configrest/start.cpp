// The start of the configuration service's HTTPS server.
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/https/https.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/tls/tls.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/common/cert.h"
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
// Longer header time-outs than this are taken as this (the deadline must not overflow).
constexpr std::int64_t kMaxHeaderSeconds = std::int64_t(100) * 365 * 24 * 3600;

// What the server needs for as long as the process runs. It is never freed:
// the process ends without waiting for requests in flight.
struct Service {
  tls::CertPool client_cas;
  std::unique_ptr<https::Server> server;
};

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
      // An expired certificate fails any check; it is named above.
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

// Whether req is answered on the I/O thread: GET and HEAD of a path no route
// takes, in either trailing-slash spelling, which the router answers from the
// web application's files (or with a redirect); and a route whose work is
// quick and local (rest::Route::local), called by its own path. None of those
// answers waits on anything outside the machine, and only a small request is
// taken (SmallRequest). Everything else goes to a handler thread.
bool RunsInline(const rest::Router& router, const https::Request& req) {
  if (req.path.empty() || req.path[0] != '/' || !SmallRequest(req)) return false;
  bool other_form = false;
  if (const rest::Route* route = router.Find(req.method, req.path, &other_form)) return route->local && !other_form;
  return req.method == "GET" || req.method == "HEAD";
}

}  // namespace

void StderrLine(const std::string& msg) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
}

gofmt::error Start(const std::string& port, std::int64_t readheadertimeout) {
  routesInit();
  auto router = rest::NewRouter(routes(), true, paths::P(paths::kManageAppDir));
  rest::CorsOptions cors;
  cors.allowed_origins = {"*"};
  cors.allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"};
  cors.allow_credentials = true;

  zlog::Info("Initializing Configuration Service via HTTPs listener");

  auto* service = new Service;  // lives until the process ends
  const std::string ca_dir = paths::P(paths::kRootCADir);
  std::vector<std::string> names;
  if (safefile::Failure fail; !safefile::ListFolder(ca_dir, &names, &fail)) {
    const gofmt::error err = pyxerr::NewOsError(fail.op, fail.path, fail.errnum);
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, err}.Errorf("Failed to read rootCAs from directory %s", ca_dir);
    delete service;
    return err;
  }
  if (names.empty()) {
    StderrLine("No root CA files in rootdir -  " + ca_dir);
    kInitLog.Fatalf("No root CA files in rootdir -  %s", ca_dir);
  }
  for (const std::string& name : names) {
    std::string why;
    bool added = false;
    if (!service->client_cas.AppendFromFile(ca_dir + name, &added, &why)) {
      StderrLine("Error while reading ca certificate from certs/rootCAs/" + name + ": " + why);
      zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, gofmt::NewError(why)}.ErrorfWithStatus(
          "Error while reading ca certificate from certs/rootCAs/%s", name);
    } else if (!added) {
      WarnAtStart("Root CA file " + ca_dir + name + " holds no certificate");
    }
  }

  https::ServerOptions opts;
  auto [suites, suites_err] = tlscipher::GetCipherSuit("server");
  if (auto os = pyxerr::AsDriverError(suites_err); os && os->Source() == "os" && os->NativeCode() == ENOENT) {
    // No list is the installer's choice, not a fault.
    kInitLog.Infof("No cipher list %s: the platform's default suites are used", paths::P(paths::kServerCipherFile));
  } else if (suites_err) {
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, suites_err}.ErrorfWithStatus("Error while getting cipher suit");
  } else {
    zlog::Debugf("CipherSuit from config file %+v", suites);
    opts.tls.cipher_list = tls::CipherListFromIds(suites);
    // An empty list leaves the server with the platform's defaults, which
    // the operator did not choose.
    if (opts.tls.cipher_list.empty()) {
      WarnAtStart("No cipher suite named in " + paths::P(paths::kServerCipherFile) +
                  " is known: the platform's default suites are used");
    }
  }
  opts.tls.cert_file = paths::P(paths::kServerCertFile);
  opts.tls.key_file = paths::P(paths::kServerKeyFile);
  // A client certificate is asked for, naming the root CAs; none is required
  // and none fails the handshake, so browsers and clients with other
  // certificates go on as before. Only the scale registration route refuses
  // a caller without one that chains to the root CAs for client use.
  opts.tls.client_cas = &service->client_cas;
  opts.tls.client_auth = tls::ClientAuth::Request;

  rest::Handler handler = rest::XFrameOptionHandler(rest::CORS(cors, rest::AsHandler(router)));

  opts.host = "";
  opts.port = port;
  // Zero lets the read time-out bound the header; a negative value would leave
  // the header without any bound, so it counts as zero.
  opts.header_timeout = std::chrono::seconds(std::clamp<std::int64_t>(readheadertimeout, 0, kMaxHeaderSeconds));
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.idle_timeout = std::chrono::milliseconds(0);  // the read time-out applies
  opts.max_header_bytes = kMaxHeader;
  opts.max_body_bytes = kMaxBody;
  opts.max_connections = kMaxConnections;
  opts.run_inline = [router](const https::Request& req) { return RunsInline(*router, req); };
  opts.error_log = StderrLine;  // connection-level events of the server
  // A connection closed by an exception on its way: an error entry with its cause.
  opts.fault_log = [](const std::string& msg) {
    zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, nullptr}.Errorf("%s", msg);
  };

  const std::string cert_path = paths::P(paths::kServerCertFile);
  if (gofmt::error err =
          zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, paths::kServerCertFile, paths::kServerKeyFile)) {
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, err}.Errorf("Failed to read certificates %s", cert_path);
    delete service;
    return err;
  }
  WarnAboutServerPair(cert_path, paths::P(paths::kServerKeyFile), service->client_cas, ca_dir);

  service->server = std::make_unique<https::Server>(std::move(opts), rest::ToServerHandler(std::move(handler)));
  // Start returns once the server listens on threads of its own.
  zlog::Info("Starting starting secure listener");
  if (gofmt::error err = service->server->Start()) {
    const std::string why = common::ListenerFailureReason(gofmt::ErrorText(err));
    StderrLine(std::string(kListenerFailure) + ": " + why);
    zlog::LogFields{zlog::mod::DREST, zlog::op::INIT, gofmt::NewError(why)}.FatalfWithStatus(kListenerFailure);
    return nullptr;  // at the level "panic" the fatal entry does not end the process
  }
  // "-port 0" (or a service name) leaves the port to the system: say which.
  if (const std::string bound = std::to_string(service->server->port()); bound != port) {
    StderrLine("Listening on port " + bound);
    kInitLog.Infof("Listening on port %s", bound);
  }
  return nullptr;
}

}  // namespace configrest
