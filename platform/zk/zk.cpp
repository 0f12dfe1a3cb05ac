#include "platform/zk/zk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "platform/zk/jute.h"
#include "platform/zk/transport.h"

namespace zk {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Operation codes and the xids the server uses for its own messages.
constexpr int32_t kOpCreate = 1;
constexpr int32_t kOpDelete = 2;
constexpr int32_t kOpExists = 3;
constexpr int32_t kOpGetData = 4;
constexpr int32_t kOpSetData = 5;
constexpr int32_t kOpPing = 11;
constexpr int32_t kOpMulti = 14;
// The type of a refused operation in a multi answer.
constexpr int32_t kOpError = -1;
constexpr int32_t kOpAuth = 100;
constexpr int32_t kOpSetWatches = 101;
constexpr int32_t kOpCloseSession = -11;
constexpr int32_t kXidWatchEvent = -1;
constexpr int32_t kXidPing = -2;
constexpr int32_t kXidSetWatches = -8;

// Pause between two failed passes over the servers while nothing waits.
constexpr milliseconds kRetryPause{1000};

std::string Hex(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

Error ValidatePath(const std::string& path) {
  bool bad = path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
             (path.size() > 1 && path.back() == '/') || path.find("//") != std::string::npos;
  if (!bad && path.size() > 1) {
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string_view seg(path.data() + start, end - start);
      if (seg == "." || seg == "..") bad = true;
      start = end + 1;
    }
  }
  return bad ? Error(Code::InvalidPath, "\"" + path + "\"") : Error();
}

Stat ReadStat(jute::Reader& r) {
  Stat s;
  s.czxid = r.Long();
  s.mzxid = r.Long();
  s.ctime = r.Long();
  s.mtime = r.Long();
  s.version = r.Int();
  s.cversion = r.Int();
  s.aversion = r.Int();
  s.ephemeral_owner = r.Long();
  s.data_length = r.Int();
  s.num_children = r.Int();
  s.pzxid = r.Long();
  return s;
}

struct Addr {
  std::string host;  // as written
  std::string ip;    // numeric text
  int port = 0;
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text() const {
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }
};

Error Resolve(const Server& s, std::vector<Addr>* out) {
  if (s.host.empty()) return Error(Code::ResolveFailed, "empty host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(s.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(Code::ResolveFailed, s.host + ": " + gai_strerror(rc));
  size_t before = out->size();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Addr a;
    a.host = s.host;
    a.port = s.port;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    char ip[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
      in->sin_port = htons(static_cast<uint16_t>(s.port));
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
      in6->sin6_port = htons(static_cast<uint16_t>(s.port));
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    }
    a.ip = ip;
    bool dup = false;
    for (size_t i = before; i < out->size(); ++i) dup = dup || (*out)[i].ip == a.ip;
    if (!dup) out->push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (out->size() == before) return Error(Code::ResolveFailed, s.host + ": no address");
  return Error();
}

struct Reply {
  Error err;
  std::string body;  // after the reply header
};

enum class WatchKind { None, Data, Exist };

struct Req {
  int32_t xid = 0;
  int32_t op = 0;
  std::string body;
  std::string frame;
  std::promise<Reply> promise;
  std::atomic<bool> abandoned{false};
  // A watch to register when the answer arrives.
  WatchKind watch_kind = WatchKind::None;
  std::string path;
  std::shared_ptr<std::promise<Event>> watch;
  // Credentials to remember once the server accepts them.
  bool remember_auth = false;
  std::string auth_scheme, auth_data;
};

using WatchMap = std::map<std::string, std::vector<std::shared_ptr<std::promise<Event>>>>;

}  // namespace

// ---- codes -----------------------------------------------------------------

std::string CodeText(Code code) {
  switch (code) {
    case Code::Ok: return "zk: ok";
    case Code::SystemError: return "zk: system error";
    case Code::RuntimeInconsistency: return "zk: runtime inconsistency";
    case Code::DataInconsistency: return "zk: data inconsistency";
    case Code::ConnectionLoss: return "zk: connection closed";
    case Code::Marshalling: return "zk: marshalling error";
    case Code::Unimplemented: return "zk: unimplemented";
    case Code::OperationTimeout: return "zk: operation timeout";
    case Code::BadArguments: return "zk: invalid arguments";
    case Code::UnknownSession: return "zk: unknown session";
    case Code::NewConfigNoQuorum: return "zk: no quorum of new config is connected";
    case Code::ReconfigInProgress: return "zk: reconfiguration is in progress";
    case Code::ApiError: return "zk: api error";
    case Code::NoNode: return "zk: node does not exist";
    case Code::NoAuth: return "zk: not authenticated";
    case Code::BadVersion: return "zk: version conflict";
    case Code::NoChildrenForEphemerals: return "zk: ephemeral nodes may not have children";
    case Code::NodeExists: return "zk: node already exists";
    case Code::NotEmpty: return "zk: node has children";
    case Code::SessionExpired: return "zk: session has been expired by the server";
    case Code::InvalidCallback: return "zk: invalid callback specified";
    case Code::InvalidAcl: return "zk: invalid ACL specified";
    case Code::AuthFailed: return "zk: client authentication failed";
    case Code::Closing: return "zk: zookeeper is closing";
    case Code::Nothing: return "zk: no server responses to process";
    case Code::SessionMoved: return "zk: session moved to another server, so operation is ignored";
    case Code::NotReadOnly: return "zk: not a read-only call";
    case Code::EphemeralOnLocalSession: return "zk: ephemeral node on local session";
    case Code::NoWatcher: return "zk: no such watcher";
    case Code::ReconfigDisabled: return "zk: reconfiguration is disabled";
    case Code::QuotaExceeded: return "zk: quota exceeded";
    case Code::Throttled: return "zk: request throttled";
    case Code::NoServer: return "zk: could not connect to a server";
    case Code::RequestTimeout: return "zk: request timed out";
    case Code::InvalidPath: return "zk: invalid path";
    case Code::BadServerAddress: return "zk: invalid server address";
    case Code::ResolveFailed: return "zk: could not resolve host";
  }
  return "zk: unknown error " + std::to_string(static_cast<int32_t>(code));
}

std::string Error::text() const {
  std::string t = CodeText(code_);
  if (!detail_.empty()) t += ": " + detail_;
  return t;
}

std::string StateText(State s) {
  switch (s) {
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Expired: return "expired";
    case State::Closed: return "closed";
  }
  return "unknown";
}

// ---- ACLs ------------------------------------------------------------------

std::string DigestId(std::string_view user, std::string_view password) {
  std::string in;
  in.append(user).append(":").append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  OPENSSL_cleanse(in.data(), in.size());
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return std::string(user) + ":" + b64;
}

std::vector<Acl> DigestAcl(std::string_view user, std::string_view password, int32_t perms) {
  return {Acl{perms, "digest", DigestId(user, password)}};
}

std::vector<Acl> WorldAcl(int32_t perms) { return {Acl{perms, "world", "anyone"}}; }

// ---- servers ---------------------------------------------------------------

Error ParseServer(std::string_view entry, Server* out) {
  Server s;
  std::string_view port_text;
  bool has_port = false;
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return Error(Code::BadServerAddress, "\"" + std::string(entry) + "\"");
    s.host = std::string(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error(Code::BadServerAddress, "\"" + std::string(entry) + "\"");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      s.host = std::string(entry.substr(0, colon));
      port_text = entry.substr(colon + 1);
      has_port = true;
    } else {
      s.host = std::string(entry);  // no port, or a bare IPv6 address
    }
  }
  if (has_port) {
    int port = 0;
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) port = port * 10 + (c - '0');
    }
    if (!ok || port < 1 || port > 65535) return Error(Code::BadServerAddress, "\"" + std::string(entry) + "\"");
    s.port = port;
  }
  *out = std::move(s);
  return Error();
}

TlsSetup TlsFromFiles(std::string ca_file, std::string cert_file, std::string key_file) {
  return [ca_file = std::move(ca_file), cert_file = std::move(cert_file), key_file = std::move(key_file)](
             const DialTarget&, std::string* server_name, std::string* err) -> tls::SslCtxPtr {
    tls::CertPool pool;
    if (!pool.AppendFromFile(ca_file, nullptr, err)) return nullptr;
    tls::ClientConfig cfg;
    cfg.roots = &pool;
    cfg.cert_file = cert_file;
    cfg.key_file = key_file;
    cfg.server_name = *server_name;
    return tls::NewClientContext(cfg, err);
  };
}

// ---- the session -----------------------------------------------------------

struct Conn::Impl {
  Options opts;
  std::vector<Addr> addrs;

  // Shared with the calling threads, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  State state = State::Connecting;
  int64_t session_id = 0;
  int negotiated_ms = 0;
  std::string server;  // while connected
  bool closing = false;  // no new requests
  bool stop = false;     // the I/O thread ends
  std::deque<std::shared_ptr<Req>> queue;
  int32_t next_xid = 1;
  std::mutex close_mu;

  int wake_fd = -1;
  std::thread io;

  // The I/O thread's own: the protocol state of the session, and the
  // connection it runs over.
  std::string passwd = std::string(16, '\0');
  int64_t last_zxid = 0;
  std::map<int32_t, std::shared_ptr<Req>> sent;
  WatchMap data_watches, exist_watches;
  std::vector<std::pair<std::string, std::string>> auths;
  std::mt19937 rng{std::random_device{}()};
  detail::Transport net{-1, [this] { return Stopping(); }};
  bool drop = false;  // the server is about to end the connection
  milliseconds ping_every{333}, read_timeout{666};

  ~Impl() {
    net.Close();
    if (wake_fd >= 0) close(wake_fd);
  }

  void Log(const std::string& m) const {
    if (opts.log) opts.log(m);
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> l(mu);
    return stop;
  }

  // Closing or stopped: no connection is made any more.
  bool Ending() const {
    std::lock_guard<std::mutex> l(mu);
    return stop || closing;
  }

  void Wake() const {
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;
  }

  void DrainWake() const {
    uint64_t v;
    ssize_t r = read(wake_fd, &v, sizeof v);
    (void)r;
  }

  void SetState(State s) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (state == s) return;
      state = s;
      if (s != State::Connected) server.clear();
    }
    cv.notify_all();
    if (opts.on_state) opts.on_state(s);
  }

  int32_t NextXidLocked() {
    int32_t x = next_xid;
    next_xid = next_xid == INT32_MAX ? 1 : next_xid + 1;
    return x;
  }

  void Frame(Req& r) {
    jute::Writer w;
    w.Int(r.xid);
    w.Int(r.op);
    w.Raw(r.body);
    r.frame = w.Frame();
  }

  // Queues a request; internal ones pass even while closing.
  bool Enqueue(const std::shared_ptr<Req>& r, bool internal) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (stop || (closing && !internal)) return false;
      r->xid = NextXidLocked();
      Frame(*r);
      queue.push_back(r);
    }
    Wake();
    return true;
  }

  Reply Call(const std::shared_ptr<Req>& r) {
    std::future<Reply> fut = r->promise.get_future();
    if (!Enqueue(r, false)) return Reply{Error(Code::Closing), {}};
    if (fut.wait_for(opts.request_timeout) != std::future_status::ready) {
      r->abandoned = true;
      return Reply{Error(Code::RequestTimeout), {}};
    }
    return fut.get();
  }

  void CloseConnection() {
    net.Close();
    drop = false;
  }

  enum class DialResult { Ok, Failed, Expired };

  // A session on one server: TCP, TLS, then the session's own set-up.
  DialResult Dial(const Addr& a, std::string* err) {
    CloseConnection();
    if (!net.ConnectTcp(reinterpret_cast<const sockaddr*>(&a.sa), a.len, opts.dial_timeout, err))
      return DialResult::Failed;
    auto deadline = Clock::now() + opts.handshake_timeout;
    if (!StartTls(a, deadline, err)) return DialResult::Failed;
    return StartSession(a, deadline, err);
  }

  bool StartTls(const Addr& a, Clock::time_point deadline, std::string* err) {
    if (!opts.tls) {
      *err = "no TLS set-up";
      return false;
    }
    DialTarget target{a.host, a.ip, a.port};
    std::string server_name = a.host;
    std::string terr;
    tls::SslCtxPtr ctx = opts.tls(target, &server_name, &terr);
    if (!ctx) {
      *err = "TLS set-up: " + terr;
      return false;
    }
    return net.Handshake(ctx.get(), server_name, deadline, err);
  }

  // Asks for the session this client last had (or a new one) and takes what
  // the server grants. Expired when the server no longer knows the session.
  DialResult StartSession(const Addr& a, Clock::time_point deadline, std::string* err) {
    int64_t sid;
    {
      std::lock_guard<std::mutex> l(mu);
      sid = session_id;
    }
    jute::Writer w;
    w.Int(0);  // protocol version
    w.Long(last_zxid);
    w.Int(static_cast<int32_t>(opts.session_timeout.count()));
    w.Long(sid);
    w.Buffer(passwd);
    w.Bool(false);  // not read-only
    std::string frame;
    std::string serr;
    if (!net.SyncWrite(w.Frame(), deadline, &serr) || !net.SyncReadFrame(&frame, deadline, &serr)) {
      *err = "session set-up: " + serr;
      return DialResult::Failed;
    }
    jute::Reader r(frame);
    r.Int();  // protocol version
    int32_t timeout = r.Int();
    int64_t new_sid = r.Long();
    std::string new_passwd = r.Buffer();
    if (!r.ok()) {
      *err = "session set-up: malformed answer";
      return DialResult::Failed;
    }
    if (timeout <= 0) {
      CloseConnection();
      return DialResult::Expired;
    }
    bool resumed = sid != 0 && new_sid == sid;
    if (sid != 0 && !resumed) EndWatches(Error(Code::SessionExpired));
    passwd = new_passwd;
    {
      std::lock_guard<std::mutex> l(mu);
      session_id = new_sid;
      negotiated_ms = timeout;
      server = a.host + ":" + std::to_string(a.port);
    }
    ping_every = milliseconds(std::max(timeout / 3, 1));
    read_timeout = milliseconds(std::max(timeout * 2 / 3, 1));
    net.MarkActive();
    Log("connected to " + a.text() + (resumed ? ", session " : ", new session ") + Hex(new_sid) +
        ", time-out " + std::to_string(timeout) + " ms");
    OnConnected(resumed);
    return DialResult::Ok;
  }

  void OnConnected(bool resumed) {
    SetState(State::Connected);
    // Credentials first, then the watches of a resumed session, then what waits.
    for (const auto& [scheme, data] : auths) {
      auto r = std::make_shared<Req>();
      r->op = kOpAuth;
      jute::Writer w;
      w.Int(0);
      w.Buffer(scheme);
      w.Buffer(data);
      r->body = w.take();
      {
        std::lock_guard<std::mutex> l(mu);
        r->xid = NextXidLocked();
      }
      Frame(*r);
      net.Queue(r->frame);
      sent[r->xid] = r;
    }
    if (resumed && (!data_watches.empty() || !exist_watches.empty())) {
      jute::Writer w;
      w.Int(kXidSetWatches);
      w.Int(kOpSetWatches);
      w.Long(last_zxid);
      for (const WatchMap* m : {&data_watches, &exist_watches}) {
        w.Int(static_cast<int32_t>(m->size()));
        for (const auto& kv : *m) w.Buffer(kv.first);
      }
      w.Int(0);  // child watches
      net.Queue(w.Frame());
    }
  }

  // Tries every address once, in random order.
  bool ConnectPass(std::string* last_err) {
    std::vector<size_t> order(addrs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      if (Ending()) return false;
      std::string err;
      DialResult r = Dial(addrs[i], &err);
      if (r == DialResult::Expired) {
        OnExpired();
        r = Dial(addrs[i], &err);  // a new session on the same server
        if (r == DialResult::Expired) err = "the server expired a new session";
      }
      if (r == DialResult::Ok) return true;
      CloseConnection();
      *last_err = addrs[i].text() + ": " + err;
      Log("dial " + *last_err);
    }
    return false;
  }

  void OnExpired() {
    int64_t old;
    {
      std::lock_guard<std::mutex> l(mu);
      old = session_id;
      session_id = 0;
      negotiated_ms = 0;
    }
    passwd.assign(16, '\0');
    Log("session " + Hex(old) + " expired");
    SetState(State::Expired);
    FailSent(Error(Code::SessionExpired));
    FailQueued(Error(Code::SessionExpired));
    EndWatches(Error(Code::SessionExpired));
  }

  void FailSent(const Error& e) {
    auto s = std::move(sent);
    sent.clear();
    for (auto& [xid, r] : s) r->promise.set_value(Reply{e, {}});
  }

  void FailQueued(const Error& e) {
    std::deque<std::shared_ptr<Req>> q;
    {
      std::lock_guard<std::mutex> l(mu);
      q.swap(queue);
    }
    for (auto& r : q) r->promise.set_value(Reply{e, {}});
  }

  void EndWatches(const Error& e) {
    for (WatchMap* m : {&data_watches, &exist_watches}) {
      WatchMap w = std::move(*m);
      m->clear();
      for (auto& [path, list] : w)
        for (auto& p : list) p->set_value(Event{EventType::NotWatching, path, e});
    }
  }

  void FireWatches(int32_t type, const std::string& path) {
    auto fire = [&](WatchMap& m) {
      auto it = m.find(path);
      if (it == m.end()) return;
      auto list = std::move(it->second);
      m.erase(it);
      for (auto& p : list) p->set_value(Event{static_cast<EventType>(type), path, Error()});
    };
    switch (static_cast<EventType>(type)) {
      case EventType::NodeCreated:
      case EventType::NodeDeleted:
      case EventType::NodeDataChanged:
        fire(data_watches);
        fire(exist_watches);
        break;
      default:
        break;
    }
  }

  // Handles one frame from the server. False when it cannot be read.
  bool Dispatch(const std::string& frame) {
    jute::Reader r(frame);
    int32_t xid = r.Int();
    int64_t zxid = r.Long();
    auto code = static_cast<Code>(r.Int());
    if (!r.ok()) return false;
    if (zxid > last_zxid) last_zxid = zxid;
    if (xid == kXidWatchEvent) {
      int32_t type = r.Int();
      r.Int();  // keeper state
      std::string path = r.Buffer();
      if (!r.ok()) return false;
      FireWatches(type, path);
      return true;
    }
    if (xid == kXidPing) return true;
    if (xid == kXidSetWatches) {
      if (code != Code::Ok) Log("restoring watches failed: " + CodeText(code));
      return true;
    }
    auto it = sent.find(xid);
    if (it == sent.end()) {
      Log("answer to unknown request " + std::to_string(xid));
      return true;
    }
    std::shared_ptr<Req> req = std::move(it->second);
    sent.erase(it);
    if (req->watch) {
      if (code == Code::Ok && req->watch_kind != WatchKind::None)
        data_watches[req->path].push_back(req->watch);
      else if (code == Code::NoNode && req->watch_kind == WatchKind::Exist)
        exist_watches[req->path].push_back(req->watch);
    }
    if (code == Code::Ok && req->remember_auth) auths.emplace_back(req->auth_scheme, req->auth_data);
    if (req->op == kOpAuth && code == Code::AuthFailed) {
      // The server closes the connection after refusing credentials; what is
      // sent from now on goes over the next one.
      drop = true;
      if (!req->remember_auth) Log("credentials sent again were refused: " + CodeText(code));
    }
    req->promise.set_value(Reply{Error(code), frame.substr(16)});
    return true;
  }

  // Runs a connection until it fails or the session is closed. Returns why.
  std::string Serve() {
    std::string err;
    for (;;) {
      std::deque<std::shared_ptr<Req>> q;
      {
        std::lock_guard<std::mutex> l(mu);
        if (stop) return "closed";
        q.swap(queue);
      }
      for (auto& r : q) {
        if (r->abandoned) continue;
        net.Queue(r->frame);
        sent[r->xid] = std::move(r);
      }
      auto now = Clock::now();
      if (now - net.last_send() >= ping_every && net.nothing_to_send()) {
        jute::Writer w;
        w.Int(kXidPing);
        w.Int(kOpPing);
        net.Queue(w.Frame());
      }
      if (!net.EncryptApp(&err) || !net.SendSome(&err)) return err;
      // What arrived before a failure is still handled: a refusal is often
      // followed at once by the end of the connection.
      std::string recv_err, read_err;
      bool recv_ok = net.RecvSome(&recv_err);
      bool read_ok = net.ReadApp(&read_err);

      size_t pos = 0;
      bool bad = false;
      std::string frame;
      while (net.TakeFrame(&pos, &frame, &bad))
        if (!Dispatch(frame)) return "malformed answer";
      net.Consume(pos);
      if (!recv_ok) return recv_err;
      if (!read_ok) return read_err;
      if (!net.SendSome(&err)) return err;
      if (bad) return "bad frame length";
      if (drop) return "the server refused the credentials";
      if (net.peer_eof()) return "connection closed by the server";

      now = Clock::now();
      if (now - net.last_recv() > read_timeout)
        return "no answer for " + std::to_string(read_timeout.count()) + " ms";
      auto next = net.last_recv() + read_timeout;
      if (net.nothing_to_send()) next = std::min(next, net.last_send() + ping_every);
      int ms = next <= now ? 0 : static_cast<int>(std::chrono::duration_cast<milliseconds>(next - now).count()) + 1;
      short events = POLLIN;
      if (net.net_pending()) events |= POLLOUT;
      pollfd p[2] = {{net.fd(), events, 0}, {wake_fd, POLLIN, 0}};
      int r = poll(p, 2, ms);
      if (r < 0 && errno != EINTR) return std::string("poll: ") + strerror(errno);
      if (r > 0 && (p[1].revents & POLLIN)) DrainWake();
    }
  }

  void Run() {
    std::string last_err = "no address";
    while (!Ending()) {
      if (!net.open()) {
        if (!ConnectPass(&last_err)) {
          if (Ending()) break;
          FailQueued(Error(Code::NoServer, last_err));
          // Wait a little before the next pass; a new request starts one at once.
          pollfd p{wake_fd, POLLIN, 0};
          if (poll(&p, 1, static_cast<int>(kRetryPause.count())) > 0) DrainWake();
          continue;
        }
      }
      std::string why = Serve();
      CloseConnection();
      // The server ends the connection after closing the session.
      if (Ending()) break;
      Log("connection lost: " + why);
      FailSent(Error(Code::ConnectionLoss, why));
      SetState(State::Disconnected);
    }
    CloseConnection();
    FailSent(Error(Code::Closing));
    FailQueued(Error(Code::Closing));
    EndWatches(Error(Code::Closing));
    SetState(State::Closed);
  }

  void Close() {
    std::lock_guard<std::mutex> cl(close_mu);
    bool connected;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stop) return;
      closing = true;
      connected = state == State::Connected;
    }
    if (connected) {
      auto r = std::make_shared<Req>();
      r->op = kOpCloseSession;
      std::future<Reply> fut = r->promise.get_future();
      if (Enqueue(r, true)) fut.wait_for(std::min(opts.request_timeout, milliseconds(3000)));
    }
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    Wake();
    if (io.joinable()) {
      if (io.get_id() == std::this_thread::get_id())
        io.detach();  // the last holder let go on the I/O thread; the thread keeps Impl alive
      else
        io.join();
    }
  }
};

// ---- Conn ------------------------------------------------------------------

std::shared_ptr<Conn> Conn::Connect(const std::vector<std::string>& servers, Options opts, Error* err) {
  Error dummy;
  if (!err) err = &dummy;
  *err = Error();
  auto impl = std::make_shared<Impl>();
  for (const auto& entry : servers) {
    Server s;
    if ((*err = ParseServer(entry, &s))) return nullptr;
    if ((*err = Resolve(s, &impl->addrs))) return nullptr;
  }
  if (impl->addrs.empty()) {
    *err = Error(Code::BadServerAddress, "no servers");
    return nullptr;
  }
  if (!opts.tls) {
    *err = Error(Code::BadArguments, "no TLS set-up");
    return nullptr;
  }
  impl->opts = std::move(opts);
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->net.SetWakeFd(impl->wake_fd);
  if (impl->wake_fd < 0) {
    *err = Error(Code::SystemError, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  impl->io = std::thread([keep = impl] { keep->Run(); });
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::~Conn() { impl_->Close(); }

void Conn::Close() { impl_->Close(); }

State Conn::state() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->state;
}

int64_t Conn::session_id() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->session_id;
}

std::string Conn::server() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->state == State::Connected ? impl_->server : std::string();
}

std::chrono::milliseconds Conn::negotiated_timeout() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return milliseconds(impl_->negotiated_ms);
}

bool Conn::WaitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return impl_->state == State::Connected || impl_->stop; });
  return impl_->state == State::Connected;
}

Error Conn::AddAuth(std::string_view scheme, std::string_view auth) {
  auto r = std::make_shared<Req>();
  r->op = kOpAuth;
  jute::Writer w;
  w.Int(0);
  w.Buffer(scheme);
  w.Buffer(auth);
  r->body = w.take();
  r->remember_auth = true;
  r->auth_scheme = std::string(scheme);
  r->auth_data = std::string(auth);
  return impl_->Call(r).err;
}

Error Conn::Create(const std::string& path, std::string_view data, const std::vector<Acl>& acl, CreateMode mode,
                   std::string* created_path) {
  if (auto e = ValidatePath(path)) return e;
  auto r = std::make_shared<Req>();
  r->op = kOpCreate;
  jute::Writer w;
  w.Buffer(path);
  w.Buffer(data);
  w.Int(static_cast<int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.Int(a.perms);
    w.Buffer(a.scheme);
    w.Buffer(a.id);
  }
  w.Int(static_cast<int32_t>(mode));
  r->body = w.take();
  Reply rep = impl_->Call(r);
  if (rep.err) return rep.err;
  jute::Reader rd(rep.body);
  std::string p = rd.Buffer();
  if (!rd.ok()) return Error(Code::Marshalling, "create answer");
  if (created_path) *created_path = p;
  return Error();
}

namespace {

Error ParseExists(const Reply& rep, bool* exists, Stat* stat) {
  if (rep.err == Code::NoNode) {
    if (exists) *exists = false;
    if (stat) *stat = Stat{};
    return Error();
  }
  if (rep.err) return rep.err;
  jute::Reader rd(rep.body);
  Stat s = ReadStat(rd);
  if (!rd.ok()) return Error(Code::Marshalling, "exists answer");
  if (exists) *exists = true;
  if (stat) *stat = s;
  return Error();
}

Error ParseGet(const Reply& rep, std::string* data, Stat* stat) {
  if (rep.err) return rep.err;
  jute::Reader rd(rep.body);
  std::string d = rd.Buffer();
  Stat s = ReadStat(rd);
  if (!rd.ok()) return Error(Code::Marshalling, "get answer");
  if (data) *data = std::move(d);
  if (stat) *stat = s;
  return Error();
}

std::shared_ptr<Req> PathWatchReq(int32_t op, const std::string& path, bool watch) {
  auto r = std::make_shared<Req>();
  r->op = op;
  jute::Writer w;
  w.Buffer(path);
  w.Bool(watch);
  r->body = w.take();
  r->path = path;
  return r;
}

}  // namespace

// Sends a read that leaves a watch of the given kind once it succeeds.
template <class Parse>
Error WatchedCall(Conn::Impl& impl, int32_t op, WatchKind kind, const std::string& path, Watch* watch,
                  Parse parse) {
  if (auto e = ValidatePath(path)) return e;
  auto r = PathWatchReq(op, path, true);
  r->watch_kind = kind;
  r->watch = std::make_shared<std::promise<Event>>();
  Watch fut = r->watch->get_future();
  Error e = parse(impl.Call(r));
  if (!e && watch) *watch = std::move(fut);
  return e;
}

Error Conn::Exists(const std::string& path, bool* exists, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  return ParseExists(impl_->Call(PathWatchReq(kOpExists, path, false)), exists, stat);
}

Error Conn::ExistsW(const std::string& path, bool* exists, Stat* stat, Watch* watch) {
  return WatchedCall(*impl_, kOpExists, WatchKind::Exist, path, watch,
                     [&](const Reply& rep) { return ParseExists(rep, exists, stat); });
}

Error Conn::Get(const std::string& path, std::string* data, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  return ParseGet(impl_->Call(PathWatchReq(kOpGetData, path, false)), data, stat);
}

Error Conn::GetW(const std::string& path, std::string* data, Stat* stat, Watch* watch) {
  return WatchedCall(*impl_, kOpGetData, WatchKind::Data, path, watch,
                     [&](const Reply& rep) { return ParseGet(rep, data, stat); });
}

Error Conn::Set(const std::string& path, std::string_view data, int32_t version, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  auto r = std::make_shared<Req>();
  r->op = kOpSetData;
  jute::Writer w;
  w.Buffer(path);
  w.Buffer(data);
  w.Int(version);
  r->body = w.take();
  Reply rep = impl_->Call(r);
  if (rep.err) return rep.err;
  jute::Reader rd(rep.body);
  Stat s = ReadStat(rd);
  if (!rd.ok()) return Error(Code::Marshalling, "set answer");
  if (stat) *stat = s;
  return Error();
}

Error Conn::Delete(const std::string& path, int32_t version) {
  if (auto e = ValidatePath(path)) return e;
  auto r = std::make_shared<Req>();
  r->op = kOpDelete;
  jute::Writer w;
  w.Buffer(path);
  w.Int(version);
  r->body = w.take();
  return impl_->Call(r).err;
}

namespace {

// The header in front of each operation of a multi request and answer, and
// the closing one (done, type -1).
void MultiHeader(jute::Writer& w, int32_t type, bool done) {
  w.Int(type);
  w.Bool(done);
  w.Int(-1);
}

}  // namespace

Error Conn::Multi(const std::vector<SetOp>& ops, std::vector<Error>* results) {
  if (results) results->clear();
  for (const SetOp& op : ops) {
    if (auto e = ValidatePath(op.path)) return e;
  }
  auto r = std::make_shared<Req>();
  r->op = kOpMulti;
  jute::Writer w;
  for (const SetOp& op : ops) {
    MultiHeader(w, kOpSetData, false);
    w.Buffer(op.path);
    w.Buffer(op.data);
    w.Int(op.version);
  }
  MultiHeader(w, -1, true);
  r->body = w.take();
  Reply rep = impl_->Call(r);
  if (rep.err) return rep.err;

  jute::Reader rd(rep.body);
  std::vector<Error> outcomes;
  Error refused;
  for (;;) {
    const int32_t type = rd.Int();
    const bool done = rd.Bool();
    rd.Int();  // err of the header, unused
    if (!rd.ok()) return Error(Code::Marshalling, "multi answer");
    if (done) break;
    if (type == kOpError) {
      Error e(static_cast<Code>(rd.Int()));
      if (!refused && e && e != Code::RuntimeInconsistency) refused = e;
      outcomes.push_back(std::move(e));
    } else if (type == kOpSetData) {
      ReadStat(rd);
      outcomes.emplace_back();
    } else {
      return Error(Code::Marshalling, "multi answer of type " + std::to_string(type));
    }
    if (!rd.ok() || outcomes.size() > ops.size()) return Error(Code::Marshalling, "multi answer");
  }
  if (outcomes.size() != ops.size()) return Error(Code::Marshalling, "multi answer");
  if (!refused) {
    for (const Error& e : outcomes) {
      if (e) {
        refused = e;
        break;
      }
    }
  }
  if (results) *results = std::move(outcomes);
  return refused;
}

}  // namespace zk
