/*
 * Talks LDAP over TLS to a directory server by way of libldap. Dial checks the address, gives a
 * new handle its own TLS settings and connects it under a watchdog thread; the Conn it returns
 * owns that handle. Bind, Search and Modify each hold the connection's mutex, start an
 * asynchronous operation, wait for it in Await and turn the code into a Status in Result. A
 * network failure or a time-out marks the connection as lost, and later operations then fail at
 * once, so the caller has to dial again. SameDN stands apart and needs no connection.
 */
#include "platform/ldap/ldap.h"

#include <fcntl.h>
#include <lber.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/strings/strings.h"

// <ldap.h> declares "struct ldap" at global scope, which would clash with our
// namespace of that name; its declarations go into a namespace of their own.
// Its C functions keep their C linkage, and its macros stay global. Its
// forward declarations (struct sockaddr, struct timeval) name types of that
// namespace, so those are only ever passed by pointer.
namespace openldap {
#include <ldap.h>
}

namespace ldap {
namespace {

namespace ol = openldap;

// Creating libldap's first TLS context initialises the TLS library without a
// lock; do it once before any connection can race.
std::once_flag g_init;

// Makes a throwaway handle and a TLS context on it; the handle is never connected. Asking for an
// option without a handle first makes libldap set up its global options. Failures are ignored, as
// Dial goes through the same calls and reports them.
void InitLibrary() {
  std::call_once(g_init, [] {
    int version = 0;
    ol::ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    ol::LDAP* ld = nullptr;
    if (ol::ldap_initialize(&ld, "ldaps://127.0.0.1:1") == LDAP_SUCCESS && ld) {
      int is_server = 0;
      ol::ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
      ol::ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
  });
}

// libldap writes to sockets that the peer may have closed; keep SIGPIPE from
// ending the process, without touching the process-wide disposition.
class SigpipeBlock {
 public:
  // Blocks the signal for the calling thread only. A SIGPIPE raised meanwhile stays pending, and
  // the destructor takes it away before it puts the old mask back. Whether one was pending already
  // is noted before blocking, since that one is not ours to take.
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    // Signals of this kind do not queue, so one that came during the block cannot be told from one
    // that was pending before it; the older one stays.
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        timespec zero{0, 0};
        // The zero time-out takes the pending signal without waiting. Only an interruption repeats
        // the call; any other failure means there is nothing left to take.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // Must come last: with the signal still pending, unblocking would deliver it at once and by
    // default end the process. Restoring the saved mask rather than unblocking keeps a block that
    // the caller had set.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// libldap hands out an allocated string, which is copied and freed here. The result is empty when
// the handle has no message.
std::string Diagnostic(ol::LDAP* ld) {
  char* msg = nullptr;
  std::string out;
  if (ol::ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg) {
    out = msg;
    ol::ldap_memfree(msg);
  }
  return out;
}

// The codes after which a connection is given up. LDAP_TIMEOUT is among them because Await returns
// it for an answer that did not come in time.
bool IsNetworkFailure(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

Status Refused(int code, std::string text) { return Status{code, std::move(text)}; }

// A private copy of a PEM text for libldap, which reads its CAs from a file;
// removed again once the TLS context has been made from it.
class TempPem {
 public:
  // A constructor cannot return a failure, so it is kept in error_; callers check error() before
  // they use path(). mkstemp makes a new file under a unique name that only its owner can read.
  explicit TempPem(const std::string& pem) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorldapca.XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer with a closing
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
      error_ = "cannot create a CA file: " + std::string(std::strerror(errno));
      return;
    }
    // Set before the first write, so that the destructor also removes a file that was only written
    // in part.
    path_ = buf.data();
    size_t done = 0;
    // write may take fewer bytes than offered; done says where the next call goes on. A return of
    // 0 counts as a failure, which keeps the loop from spinning.
    while (done < pem.size()) {
      ssize_t n = write(fd, pem.data() + done, pem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = "cannot write a CA file: " + std::string(std::strerror(errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~TempPem() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempPem(const TempPem&) = delete;
  TempPem& operator=(const TempPem&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
};

// The host goes unescaped into a URI, and ldap_initialize accepts several URIs separated by spaces
// or commas. Letting in a slash, a comma or a space would change what is connected to.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The dot allows an IPv4 tail. A zone after a percent sign is not accepted.
bool IsIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Returns false so that a failed check can set its text and return in one statement; err may be
// null.
bool SetErr(std::string* err, std::string text) {
  if (err) *err = std::move(text);
  return false;
}

}  // namespace

// The connect callback holds a pointer to this object, so it must stay where it is for as long as
// ld exists. watch_mu guards connect_done, timed_out and watch_fd while the watchdog runs.
struct Conn::Handle {
  ol::LDAP* ld = nullptr;
  ol::ldap_conncb cb{};

  // libldap's network time-out bounds the TCP connect only; the TLS handshake
  // of an ldaps connection then blocks on the socket for as long as the peer
  // stays silent. The connect callback keeps a duplicate of the new socket,
  // and a watchdog shuts that socket down when the time is up, which ends the
  // handshake with an error. The duplicate keeps the socket number from being
  // reused by someone else before the watchdog is done.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool connect_done = false;
  bool timed_out = false;
  int watch_fd = -1;

  // Runs inside ldap_connect, on the connecting thread, while the watchdog waits on its own.
  // Returning 0 lets libldap carry on with the connection.
  static int OnConnect(ol::LDAP*, Sockbuf* sb, ol::LDAPURLDesc*, ol::sockaddr*, ol::ldap_conncb* ctx) {
    auto* self = static_cast<Handle*>(ctx->lc_arg);
    int fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return 0;
    std::lock_guard<std::mutex> lock(self->watch_mu);
    // After ConnectWithin has finished there is no watchdog left, and nobody would use a new
    // duplicate.
    if (self->connect_done) return 0;
    // A further socket takes the place of the one watched before, whose duplicate would otherwise
    // leak.
    if (self->watch_fd >= 0) close(self->watch_fd);
    self->watch_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The time may run out before there is a socket. The watchdog has then found watch_fd at -1
    // and ended, so the shutdown falls to this call.
    if (self->timed_out && self->watch_fd >= 0) shutdown(self->watch_fd, SHUT_RDWR);
    return 0;
  }
  // Nothing to undo: the duplicate is closed by ConnectWithin, not by the callback.
  static void OnDisconnect(ol::LDAP*, Sockbuf*, ol::ldap_conncb*) {}

  // Runs ldap_connect, shutting the socket down after timeout.
  int ConnectWithin(std::chrono::milliseconds timeout) {
    std::thread watchdog([this, timeout] {
      std::unique_lock<std::mutex> lock(watch_mu);
      // With the predicate, this is false only when the time is up and connect_done is still
      // unset; a spurious wake-up just goes on waiting.
      if (!watch_cv.wait_for(lock, timeout, [this] { return connect_done; })) {
        timed_out = true;
        // shutdown acts on the connection itself and so reaches libldap's own descriptor too.
        // Closing the duplicate would not disturb the handshake.
        if (watch_fd >= 0) shutdown(watch_fd, SHUT_RDWR);
      }
    });
    int rc;
    {
      SigpipeBlock block;
      rc = ol::ldap_connect(ld);
    }
    {
      // Set under the lock, because otherwise the watchdog could test the flag, miss the
      // notification and sleep until the timeout.
      std::lock_guard<std::mutex> lock(watch_mu);
      connect_done = true;
    }
    watch_cv.notify_all();
    // Once the watchdog is joined, watch_fd and timed_out can be used without the lock. A
    // std::thread that is still joinable when destroyed would end the process.
    watchdog.join();
    if (watch_fd >= 0) close(watch_fd);
    watch_fd = -1;
    return rc;
  }

  // The unbind writes to a peer that may be gone, hence the block. ld is null when ldap_initialize
  // failed, and there is nothing to release then.
  ~Handle() {
    if (ld) {
      SigpipeBlock block;
      ol::ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
  }
};

std::string ResultName(int code) {
  // This code is our own and means nothing to libldap, so it gets its name here.
  if (code == kNetworkError) return "Network error";
  return ol::ldap_err2string(code);
}

// For example "LDAP result code 49 (Invalid credentials)", followed by a colon and the text when
// there is one.
std::string Status::ToString() const {
  std::string s = "LDAP result code " + std::to_string(code) + " (" + ResultName(code) + ")";
  if (!text.empty()) s += ": " + text;
  return s;
}

// Accepts a host or a bracketed IPv6 address, each with a port that must be given: "h:636" splits
// into "h" and "636". err is written only on failure.
bool ValidHostPort(std::string_view text, std::string* err) {
  if (text.empty()) return SetErr(err, "empty address");
  std::string_view host, port;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return SetErr(err, "missing ']' in address");
    host = text.substr(1, close - 1);
    // Brackets are for IPv6 only, so "[h]:636" is refused for want of a colon inside them.
    if (host.empty() || host.find(':') == std::string_view::npos) return SetErr(err, "invalid IPv6 address");
    for (char c : host)
      if (!IsIpv6Char(c)) return SetErr(err, "invalid character in IPv6 address");
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return SetErr(err, "missing port in address");
    if (rest.front() != ':') return SetErr(err, "unexpected text after ']' in address");
    port = rest.substr(1);
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return SetErr(err, "missing port in address");
    // An IPv6 address without brackets ends here, as its last group could not be told from a port.
    if (text.find(':', colon + 1) != std::string_view::npos) return SetErr(err, "too many colons in address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return SetErr(err, "missing host in address");
    for (char c : host)
      if (!IsHostChar(c)) return SetErr(err, "invalid character in host");
  }
  // At most five digits keep value at 99999 or below, so the sum cannot overflow. Leading zeros
  // pass: "00636" is 636.
  if (port.empty() || port.size() > 5) return SetErr(err, "invalid port");
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return SetErr(err, "invalid port");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return SetErr(err, "invalid port");
  return true;
}

// Names compare without regard to case, and the first match wins. The pointer leads into this
// entry and holds only while attributes is unchanged. Null means that the attribute is absent,
// which differs from one present without values.
const std::vector<std::string>* Entry::Values(std::string_view name) const {
  for (const auto& a : attributes)
    if (strings::EqualFold(a.name, name)) return &a.values;
  return nullptr;
}

// A missing attribute and one without values both give an empty string; use Values to tell them
// apart.
std::string Entry::First(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

Conn::Conn(std::unique_ptr<Handle> h, std::string hostport, std::chrono::milliseconds operation_timeout)
    : h_(std::move(h)), hostport_(std::move(hostport)), operation_timeout_(operation_timeout) {}

Conn::~Conn() { Close(); }

// Returns null on failure with the reason in *status, which may be null if the caller does not
// care. On each early return the unique_ptr releases the libldap handle, and on success *status is
// reset.
std::unique_ptr<Conn> Conn::Dial(std::string_view hostport, const ConnectOptions& opts, Status* status) {
  Status dummy;
  Status& st = status ? *status : dummy;
  std::string why;
  // Comes before the URI is built, since the text goes into it as it is.
  if (!ValidHostPort(hostport, &why)) {
    st = Refused(kNetworkError, "invalid address \"" + std::string(hostport) + "\": " + why);
    return nullptr;
  }
  InitLibrary();
  const std::string uri = "ldaps://" + std::string(hostport);
  auto h = std::make_unique<Handle>();
  int rc = ol::ldap_initialize(&h->ld, uri.c_str());
  if (rc != LDAP_SUCCESS || !h->ld) {
    // Keeps the Handle's destructor from unbinding after a failed ldap_initialize.
    h->ld = nullptr;
    st = Refused(kOther, "cannot set up a connection to " + std::string(hostport) + ": " + ol::ldap_err2string(rc));
    return nullptr;
  }
  ol::LDAP* ld = h->ld;
  h->cb.lc_add = &Handle::OnConnect;
  h->cb.lc_del = &Handle::OnDisconnect;
  h->cb.lc_arg = h.get();
  std::optional<TempPem> pem;
  std::string ca_file = opts.ca_file.empty() ? kSystemCaFile : opts.ca_file;
  // A PEM text given by the caller takes the place of the CA file.
  if (opts.ca_pem) {
    pem.emplace(*opts.ca_pem);
    if (!pem->error().empty()) {
      st = Refused(kOther, pem->error());
      return nullptr;
    }
    ca_file = pem->path();
  }
  const int version = LDAP_VERSION3;
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int tls_min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int tls_max = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
  const int deref = LDAP_DEREF_NEVER;
  const int is_server = 0;
  // A timeout of zero or less becomes 1 ms. The split below turns 1500 ms into 1 s and 500000 us.
  auto ms = opts.timeout.count() > 0 ? opts.timeout.count() : 1;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  struct Option {
    int opt;
    const void* value;
    const char* name;
  };
  // Every TLS setting is made on this handle, so that no default of the host
  // (ldap.conf, LDAPTLS_* variables) adds trust anchors or a client
  // certificate; NEWCTX last builds the handle's context from them.
  const Option options[] = {
      {LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version"},
      {LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals"},
      {LDAP_OPT_RESTART, LDAP_OPT_ON, "restart"},
      {LDAP_OPT_DEREF, &deref, "alias dereferencing"},
      {LDAP_OPT_NETWORK_TIMEOUT, &tv, "network time-out"},
      {LDAP_OPT_CONNECT_CB, &h->cb, "connect callback"},
      {LDAP_OPT_X_TLS_CACERTDIR, nullptr, "CA directory"},
      {LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str(), "CA file"},
      {LDAP_OPT_X_TLS_CERTFILE, nullptr, "certificate file"},
      {LDAP_OPT_X_TLS_KEYFILE, nullptr, "key file"},
      {LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate check"},
      {LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_min, "lowest TLS version"},
      {LDAP_OPT_X_TLS_PROTOCOL_MAX, &tls_max, "highest TLS version"},
      {LDAP_OPT_X_TLS_NEWCTX, &is_server, "TLS context"},
  };
  // Applied in table order, and the first failure ends the attempt, so no connection is made with
  // only some of the settings in force.
  for (const auto& o : options) {
    if (ol::ldap_set_option(ld, o.opt, o.value) != LDAP_OPT_SUCCESS) {
      std::string diag = Diagnostic(ld);
      std::string text = std::string("cannot set the ") + o.name + " of the connection to " + std::string(hostport);
      // Making the context reads the CA file.
      if (o.opt == LDAP_OPT_X_TLS_NEWCTX && !opts.ca_pem) text += " from the CA file " + ca_file;
      if (!diag.empty()) text += ": " + diag;
      st = Refused(kOther, text);
      return nullptr;
    }
  }
  // The context has been made, so the temporary file can go now instead of lying around while the
  // connection is set up.
  pem.reset();
  // Cleared so that an error left from earlier work is not taken for the cause of a failed
  // connect.
  errno = 0;
  rc = h->ConnectWithin(opts.timeout.count() > 0 ? opts.timeout : std::chrono::milliseconds(1));
  if (rc != LDAP_SUCCESS) {
    int saved = errno;
    std::string diag = Diagnostic(ld);
    std::string text = "cannot connect to " + std::string(hostport) + ": ";
    // Asked first, because the watchdog's shutdown makes the handshake fail as well, and the
    // diagnostic would then name the wrong cause.
    if (h->timed_out) {
      text += "no TLS connection within " + std::to_string(opts.timeout.count()) + " ms";
    } else if (!diag.empty()) {
      // GnuTLS reports a refused certificate without a text of its own.
      text += "TLS handshake failed";
      if (diag != "(unknown error code)") text += ": " + diag;
    } else {
      text += "cannot contact the server";
      // ENOTCONN is what libldap's own readiness check leaves behind.
      if (saved != 0 && saved != ENOTCONN) text += " (" + std::string(std::strerror(saved)) + ")";
    }
    // Network failures share one code. Values from 1 to 255 pass through as they are, and the
    // rest, such as libldap's negative codes, become kOther.
    st = Refused(IsNetworkFailure(rc) ? kNetworkError : (rc > 0 && rc < 256 ? rc : kOther), text);
    return nullptr;
  }
  st = Status{};
  // Only the unique_ptr moves. The Handle stays at its address, so the callback's pointer to it
  // remains valid.
  return std::unique_ptr<Conn>(
      new Conn(std::move(h), std::string(hostport),
               opts.operation_timeout.count() > 0 ? opts.operation_timeout : std::chrono::milliseconds(1)));
}

// To be called with mu_ held. h_ is null after Close, and lost_ is set by Result after a network
// failure.
std::optional<Status> Conn::Unusable() const {
  if (!h_ || lost_) return Status{kNetworkError, "connection closed"};
  return std::nullopt;
}

// Waits for the answer to msgid and returns its result code. rc is what starting the operation
// returned, and a failure there is passed straight on. When *out is not null the caller has to
// free it, even if the code is an error.
int Conn::Await(int rc, int msgid, void** out) {
  auto** res = reinterpret_cast<ol::LDAPMessage**>(out);
  *res = nullptr;
  if (rc != LDAP_SUCCESS) return rc;
  const auto ms = operation_timeout_.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  // <ldap.h> names timeval inside its namespace; it is the same struct.
  int got = ol::ldap_result(h_->ld, msgid, LDAP_MSG_ALL, reinterpret_cast<ol::timeval*>(&tv), res);
  if (got == 0) {
    // Gives up on an answer that is late. LDAP_TIMEOUT then makes Result mark the connection as
    // lost, and timed_out_ selects the text that names the time limit.
    ol::ldap_abandon_ext(h_->ld, msgid, nullptr, nullptr);
    timed_out_ = true;
    return LDAP_TIMEOUT;
  }
  if (got < 0) {
    int err = LDAP_SERVER_DOWN;
    ol::ldap_get_option(h_->ld, LDAP_OPT_RESULT_CODE, &err);
    // The wait itself failed, so success must not be returned even if the handle has recorded no
    // error.
    return err == LDAP_SUCCESS ? LDAP_SERVER_DOWN : err;
  }
  int code = LDAP_OTHER;
  // Two codes are in play: the return value says whether the message could be parsed, and code is
  // the server's verdict. The final 0 keeps the message alive, because Search still reads entries
  // from it.
  if (ol::ldap_parse_result(h_->ld, *res, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
    return LDAP_OTHER;
  return code;
}

// Called with mu_ still held, as it changes lost_ and reads the diagnostic from the handle, where
// another operation could replace it.
Status Conn::Result(int rc) {
  if (rc == LDAP_SUCCESS) return Status{};
  if (IsNetworkFailure(rc)) {
    lost_ = true;
    if (timed_out_)
      return Status{kNetworkError,
                    "no answer within " + std::to_string(operation_timeout_.count()) + " ms, connection closed"};
    return Status{kNetworkError, "connection closed"};
  }
  std::string diag = Diagnostic(h_->ld);
  // Codes from 1 to 255 keep their number. Others, such as libldap's negative code for a bad
  // filter, become kOther, with libldap's name for the error in the text.
  if (rc > 0 && rc < 256) return Status{rc, diag};
  std::string text = ol::ldap_err2string(rc);
  if (!diag.empty()) text += ": " + diag;
  return Status{kOther, text};
}

Status Conn::Bind(std::string_view dn, std::string_view password) {
  if (dn.empty()) return Refused(kInvalidCredentials, "empty DN");
  // A simple bind with a DN but no password is an unauthenticated bind, which a server may answer
  // with success. Passing it on could make an empty password look like a correct one.
  if (password.empty()) return Refused(kInvalidCredentials, "empty password");
  // The DN goes to libldap as a C string and would be cut at a NUL, which would name a different
  // entry.
  if (strings::HasNul(dn) || strings::HasNul(password)) return Refused(kInvalidCredentials, "NUL in DN or password");
  // Held until the method returns, waiting included, so other calls on this connection may be held
  // up for as long as the operation timeout.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto bad = Unusable()) return *bad;
  std::string d(dn);
  // libldap only reads the credential; no copy of the password is made.
  ::berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  SigpipeBlock block;
  int msgid = 0;
  void* res = nullptr;
  int rc = ol::ldap_sasl_bind(h_->ld, d.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  rc = Await(rc, msgid, &res);
  if (res) ol::ldap_msgfree(static_cast<ol::LDAPMessage*>(res));
  return Result(rc);
}

// Reads the entry named by base and nothing below it. What is found is appended to entries, which
// is not cleared first and may be null. An empty filter matches any entry.
Status Conn::Search(std::string_view base, std::string_view filter, const std::vector<std::string>& attrs,
                    std::vector<Entry>* entries) {
  if (strings::HasNul(base) || strings::HasNul(filter)) return Refused(kOther, "NUL in search base or filter");
  for (const auto& a : attrs)
    if (strings::HasNul(a)) return Refused(kOther, "NUL in attribute name");
  std::lock_guard<std::mutex> lock(mu_);
  if (auto bad = Unusable()) return *bad;
  std::string b(base), f(filter.empty() ? std::string_view("(objectClass=*)") : filter);
  // Points into the strings of attrs and ends with a null, as libldap expects. With no names
  // given, null is passed instead of this list, which asks for all user attributes.
  std::vector<char*> names;
  for (const auto& a : attrs) names.push_back(const_cast<char*>(a.c_str()));
  names.push_back(nullptr);
  ol::LDAPMessage* res = nullptr;
  int rc;
  {
    SigpipeBlock block;
    int msgid = 0;
    void* raw = nullptr;
    // No time limit in the request itself: the wait is bounded here.
    rc = ol::ldap_search_ext(h_->ld, b.c_str(), LDAP_SCOPE_BASE, f.c_str(), attrs.empty() ? nullptr : names.data(), 0,
                             nullptr, nullptr, nullptr, 0, &msgid);
    rc = Await(rc, msgid, &raw);
    res = static_cast<ol::LDAPMessage*>(raw);
  }
  // Depends on there being an answer, not on its code, so entries may be filled in even when the
  // Status returned is a failure.
  if (res && entries) {
    for (ol::LDAPMessage* m = ol::ldap_first_entry(h_->ld, res); m; m = ol::ldap_next_entry(h_->ld, m)) {
      Entry e;
      if (char* dn = ol::ldap_get_dn(h_->ld, m)) {
        e.dn = dn;
        ol::ldap_memfree(dn);
      }
      ::BerElement* ber = nullptr;
      // The first call allocates ber as a cursor and the later ones advance it. Each name is
      // allocated as well and is freed at the end of its round.
      for (char* a = ol::ldap_first_attribute(h_->ld, m, &ber); a; a = ol::ldap_next_attribute(h_->ld, m, ber)) {
        Attribute attr;
        attr.name = a;
        // Without values the attribute is still added, with an empty list.
        if (::berval** vals = ol::ldap_get_values_len(h_->ld, m, a)) {
          // Copied by length, so binary values with NUL bytes in them arrive whole.
          for (::berval** v = vals; *v; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ol::ldap_value_free_len(vals);
        }
        e.attributes.push_back(std::move(attr));
        ol::ldap_memfree(a);
      }
      // The 0 spares the underlying buffer, which belongs to the message.
      if (ber) ::ber_free(ber, 0);
      entries->push_back(std::move(e));
    }
  }
  // Only now, since the entries walked above are parts of this message.
  if (res) ol::ldap_msgfree(res);
  return Result(rc);
}

// Makes one change to one attribute of the entry dn. The values go out by length and may hold
// NULs; the DN and the attribute name are C strings and may not.
Status Conn::Modify(std::string_view dn, ModOp op, std::string_view attr, const std::vector<std::string>& values) {
  if (strings::HasNul(dn) || strings::HasNul(attr)) return Refused(kOther, "NUL in DN or attribute name");
  if (attr.empty()) return Refused(kOther, "empty attribute name");
  std::lock_guard<std::mutex> lock(mu_);
  if (auto bad = Unusable()) return *bad;
  std::string d(dn), type(attr);
  std::vector<::berval> bvs;
  bvs.reserve(values.size());
  // These point into the caller's strings without copying them; the cast is there because berval
  // has no const form.
  for (const auto& v : values) bvs.push_back(::berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
  std::vector<::berval*> bvp;
  // Taken only once bvs is complete, as growing it could move its elements and leave these
  // pointers dangling.
  for (auto& b : bvs) bvp.push_back(&b);
  bvp.push_back(nullptr);
  ol::LDAPMod mod{};
  switch (op) {
    case ModOp::kAdd:
      mod.mod_op = LDAP_MOD_ADD;
      break;
    case ModOp::kReplace:
      mod.mod_op = LDAP_MOD_REPLACE;
      break;
    case ModOp::kDelete:
      mod.mod_op = LDAP_MOD_DELETE;
      break;
  }
  // Tells libldap to read mod_bvalues, which carries lengths, and not the C strings of mod_values.
  mod.mod_op |= LDAP_MOD_BVALUES;
  mod.mod_type = type.data();
  // Without values, a delete removes the whole attribute and a replace leaves it with none.
  mod.mod_bvalues = values.empty() ? nullptr : bvp.data();
  ol::LDAPMod* mods[] = {&mod, nullptr};
  SigpipeBlock block;
  int msgid = 0;
  void* res = nullptr;
  int rc = ol::ldap_modify_ext(h_->ld, d.c_str(), mods, nullptr, nullptr, &msgid);
  rc = Await(rc, msgid, &res);
  if (res) ol::ldap_msgfree(static_cast<ol::LDAPMessage*>(res));
  return Result(rc);
}

// Waits for an operation in progress, then drops the handle, which unbinds. A second call does
// nothing, and later operations report a closed connection.
void Conn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  h_.reset();
}

namespace {

// One attribute-value pair of an RDN as a DN comparison sees it.
struct Ava {
  std::string type;   // lower case
  std::string value;  // unescaped; ASCII lower case unless binary
  bool binary = false;
  bool operator==(const Ava&) const = default;
  // Compares type, then value, then binary, in the order the members are declared. ParseDN sorts
  // by it.
  auto operator<=>(const Ava&) const = default;
};
using ParsedDN = std::vector<std::vector<Ava>>;  // RDNs in order, each sorted

// As the directory reads a DN: RFC 4514, and the older forms it still takes
// (quoted values, ";" between RDNs).
std::optional<ParsedDN> ParseDN(std::string_view text) {
  // ldap_str2dn stops at a NUL, so only the front part of such a text would be compared.
  if (strings::HasNul(text)) return std::nullopt;
  const std::string s(text);
  ol::LDAPDN dn = nullptr;
  if (ol::ldap_str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) return std::nullopt;
  ParsedDN out;
  // dn may be null after a success, as with an empty text; the result is then a DN without any
  // RDN.
  for (int i = 0; dn && dn[i]; i++) {
    std::vector<Ava> rdn;
    for (int j = 0; dn[i][j]; j++) {
      const ol::LDAPAVA* ava = dn[i][j];
      Ava a;
      a.type = strings::AsciiLower(std::string_view(ava->la_attr.bv_val, ava->la_attr.bv_len));
      a.binary = (ava->la_flags & LDAP_AVA_BINARY) != 0;
      a.value.assign(ava->la_value.bv_val, ava->la_value.bv_len);
      // Lets "CN=A" and "cn=a" compare equal. Only ASCII letters are folded, so other characters
      // have to match exactly.
      if (!a.binary) a.value = strings::AsciiLower(a.value);
      rdn.push_back(std::move(a));
    }
    // The pairs within one RDN have no order, so "cn=a+ou=b" has to equal "ou=b+cn=a". The RDNs
    // themselves keep their order, which carries meaning.
    std::sort(rdn.begin(), rdn.end());
    out.push_back(std::move(rdn));
  }
  ol::ldap_dnfree(dn);
  return out;
}

}  // namespace

// Compares the parsed forms, so "CN=A, DC=X" and "cn=a,dc=x" are the same. A DN that cannot be
// read equals nothing, not even itself, and two empty DNs are not the same either.
bool SameDN(std::string_view a, std::string_view b) {
  const auto pa = ParseDN(a);
  const auto pb = ParseDN(b);
  return pa && pb && !pa->empty() && *pa == *pb;
}

}  // namespace ldap
