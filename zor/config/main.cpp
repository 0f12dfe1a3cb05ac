// zorconfiguration: the configuration service. Serves the web configuration
// application over HTTPS until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/https/https.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "zor/shared/tlscipher/tlscipher.h"

namespace {

struct Flags {
  std::string loglvl = "Debug";
  std::string logpath = paths::kLogFile;
  std::string port = "8105";
  long long readheadertimeout = 2;
};

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -loglvl string\n"
               "    \tUsed for setting the log level (default \"Debug\")\n"
               "  -logpath string\n"
               "    \tUsed for setting the log path (default \"%s\")\n"
               "  -port string\n"
               "    \tUsed for configuring config server port (default \"8105\")\n"
               "  -readheadertimeout int\n"
               "    \tUsed for configuring http header read timeout (default 2)\n",
               prog, paths::kLogFile);
}

// Flags with one or two dashes, the value after "=" or as the next argument;
// parsing stops at the first non-flag argument or at "--".
bool ParseFlags(int argc, char** argv, Flags* f) {
  std::map<std::string, std::string*> text = {{"loglvl", &f->loglvl}, {"logpath", &f->logpath}, {"port", &f->port}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      return false;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return false;
    bool known = text.count(name) > 0 || name == "readheadertimeout";
    if (!known) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    if (name == "readheadertimeout") {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 0);  // 0x hexadecimal, leading 0 octal
      if (value.empty() || *end != '\0' || errno == ERANGE) {
        std::fprintf(stderr, "invalid value \"%s\" for flag -%s: parse error\n", value.c_str(), name.c_str());
        return false;
      }
      f->readheadertimeout = v;
    } else {
      *text[name] = value;
    }
  }
  return true;
}

// The web application: the file at the request path inside the folder, the
// folder's "/index.html" in place of anything that does not exist.
class WebApp {
 public:
  explicit WebApp(std::string root) : root_(std::move(root)) {}

  void Serve(const https::Request& req, https::Response& w) const {
    const std::string& url = req.path;
    if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
      Redirect(req, w, "./");
      return;
    }
    https::ResolvedFile f = Open(url);
    if (f.status == https::FileStatus::Ok && f.is_dir) {
      if (url.empty() || url.back() != '/') {
        Redirect(req, w, Base(url) + "/");
        return;
      }
      f = Open(url + "index.html");
      if (f.status == https::FileStatus::Ok && f.is_dir) f.status = https::FileStatus::NotFound;  // no listings
    } else if (f.status == https::FileStatus::Ok && !url.empty() && url.back() == '/') {
      Redirect(req, w, "../" + Base(url));
      return;
    }
    https::ServeFile(req, w, f);
  }

 private:
  https::ResolvedFile Open(const std::string& name) const {
    https::ResolvedFile f = https::ResolveInRoot(root_, name);
    if (f.status == https::FileStatus::NotFound) f = https::ResolveInRoot(root_, "/index.html");
    return f;
  }

  static std::string Base(const std::string& url) {
    std::string u = url;
    while (u.size() > 1 && u.back() == '/') u.pop_back();
    auto slash = u.rfind('/');
    return slash == std::string::npos ? u : u.substr(slash + 1);
  }

  static void Redirect(const https::Request& req, https::Response& w, std::string location) {
    if (!req.query.empty()) location += "?" + req.query;
    w.status = 301;
    w.headers.Set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      w.headers.Set("Content-Type", "text/html; charset=utf-8");
      w.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    }
  }

  std::string root_;
};

void Stderr(const std::string& msg) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    Usage(argv[0]);
    return 2;
  }

  // Signals are taken by sigwait below; every thread started later inherits
  // the blocked mask, so none of them is interrupted by one.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Client certificates are asked for and checked against the root CAs, but
  // never required, so browsers without one go on as before.
  const std::string ca_dir = paths::P(paths::kRootCADir);
  std::string err;
  auto pool = tls::CertPool::FromDirectory(ca_dir, &err, [](const std::string& name, const std::string& e) {
    Stderr("Error while reading ca certificate from certs/rootCAs/" + name + ": " + e);
  });
  if (!pool) {
    Stderr("Failed to read rootCAs from directory " + ca_dir + ": " + err);
    return 1;
  }
  std::error_code ec;
  if (std::filesystem::is_empty(ca_dir, ec) && !ec) {
    Stderr("No root CA files in rootdir -  " + ca_dir);
    return 1;
  }

  https::ServerOptions opts;
  opts.port = flags.port;
  // 0 (or less) lets the read time-out bound the header too.
  const long long max_seconds = 100LL * 365 * 24 * 3600;
  opts.header_timeout = std::chrono::seconds(std::clamp(flags.readheadertimeout, 0LL, max_seconds));
  opts.tls.cert_file = paths::P(paths::kServerCertFile);
  opts.tls.key_file = paths::P(paths::kServerKeyFile);
  opts.tls.client_cas = &*pool;
  opts.tls.client_auth = tls::ClientAuth::VerifyIfGiven;
  auto suites = tlscipher::GetCipherSuit("server");
  if (!suites.err) opts.tls.cipher_list = tls::CipherListFromIds(suites.suites);
  opts.error_log = [](const std::string& e) { Stderr(e); };

  WebApp app(paths::P(paths::kManageAppDir));
  https::Server server(std::move(opts), [&app](const https::Request& req, https::Response& w) {
    w.headers.Set("X-Frame-Options", "SAMEORIGIN");
    app.Serve(req, w);
  });
  std::string why = server.Start();
  if (!why.empty()) {
    Stderr("Error while starting secure Confguration Service listener: " + why);
    return 1;
  }

  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  // In-flight requests are not waited for: the process ends here.
  std::fflush(nullptr);
  std::_Exit(0);
}
