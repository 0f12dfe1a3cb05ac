#include "zor/shared/zzk/zzk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/nodesettings/nodesettings_testing.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk_internal.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace zzk {
namespace {

using namespace std::chrono_literals;
using internal::Session;

constexpr int kConnectAttempts = 3;
constexpr auto kConnectRetryWait = 3s;
constexpr char kDefaultUser[] = "zoruser";

// A connect to one server list while it runs; those who name the same list
// wait for its outcome.
struct Pending {
  bool done = false;
  gofmt::error err;
  Session store;
};

// A connection someone holds, to be shared by whoever names its servers.
struct Known {
  std::weak_ptr<zk::Conn> conn;
  std::vector<zk::Acl> acl;
};

// Process-wide state. Never destroyed: watch tasks and request threads may
// still use it while the process ends.
struct State {
  std::mutex mu;                      // the connections below; never held while dialling
  std::condition_variable connected;  // a pending connect ended
  Session store;                      // the process-wide connection: to the servers in force
  std::string servers;                // its server list
  Session kept;                       // the connection to the latest other list
  std::string kept_servers;
  std::map<std::string, Known> known;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::atomic<int> connects{0};
  std::atomic<int> watch_tasks{0};

  std::mutex creds_mu;  // taken after mu, never before
  std::optional<StoreCredentials> creds;

  std::mutex hook_mu;
  std::function<void()> dial_hook;
  std::function<void(const std::string&)> before_write;
};

State& S() {
  static base::NoDestructor<State> state;
  return *state;
}

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool Present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Files are chosen and read anew for every dial, so certificates installed
// later take effect.
zk::TlsSetup StoreTls() {
  return [](const zk::DialTarget& target, std::string* server_name, std::string* err) -> tls::SslCtxPtr {
    std::function<void()> hook;
    {
      std::lock_guard lk(S().hook_mu);
      hook = S().dial_hook;
    }
    if (hook) hook();
    zk::TlsSetup files = zk::TlsFromFiles(NodeRootCAFile(), NodeTlsFile(paths::kRelServerCertFile),
                                          NodeTlsFile(paths::kRelServerKeyFile));
    return files(target, server_name, err);
  };
}

zk::Options StoreOptions() {
  zk::Options o;
  o.session_timeout = 1000ms;
  o.dial_timeout = 1000ms;
  o.tls = StoreTls();
  return o;
}

// Creates path with content when it is missing. A node that appears between
// the question and the creation counts as created.
gofmt::error CreateIfMissing(const Session& s, const std::string& path, std::string_view content) {
  bool exists = false;
  if (zk::Error e = s.Exists(path, &exists)) return internal::StoreError(e);
  if (exists) return nullptr;
  zk::Error e = s.Create(path, content);
  if (e && e != zk::Code::NodeExists) return internal::StoreError(e);
  return nullptr;
}

// A new connection to servers (a ZK_URI text) with the store user's identity,
// the base nodes made sure of.
gofmt::error Dial(const std::string& uri, Session* out) {
  if (uri.empty()) return pyxerr::New(pyxerr::ErrConfigReadFailed, "Invalid ZK details");
  gofmt::Result<StoreCredentials> creds = GetStoreCredentials();
  if (creds.err()) return creds.err();

  const std::vector<std::string> servers = strings::Split(uri, ',');
  std::shared_ptr<zk::Conn> conn;
  zk::Error last;
  for (int attempt = 0; attempt < kConnectAttempts && !conn; ++attempt) {
    conn = zk::Conn::Connect(servers, StoreOptions(), &last);
    if (!conn) std::this_thread::sleep_for(kConnectRetryWait);
  }
  if (!conn) return internal::StoreError(last);

  auto fail = [&](gofmt::error err) {
    conn->Close();
    return err;
  };
  if (zk::Error e = conn->AddAuth("digest", creds.value().user + ":" + creds.value().password)) {
    return fail(internal::StoreError(e));
  }
  Session store{conn, zk::DigestAcl(creds.value().user, creds.value().password)};
  static constexpr std::pair<const char*, const char*> kBaseNodes[] = {
      {kRootNode, ""},     {kZorNode, ""},         {kConfigNode, ""},    {kLogLevelNode, "error"},
      {kRecoveryNode, ""}, {kMediaVolumeNode, ""}, {kMediaPathNode, ""}, {kMediaServerNode, ""},
  };
  for (const auto& [path, content] : kBaseNodes) {
    if (gofmt::error err = CreateIfMissing(store, path, content)) return fail(err);
  }
  *out = std::move(store);
  return nullptr;
}

// A client code that says the store could not be reached, rather than that it
// refused or answered otherwise.
bool Unreachable(zk::Code code) {
  return code == zk::Code::NoServer || code == zk::Code::RequestTimeout || code == zk::Code::ConnectionLoss ||
         code == zk::Code::Closing;
}

}  // namespace

std::string ChooseTlsFile(const std::string& rel, const std::string& fallback) {
  if (Missing(rel) && Present(fallback)) return fallback;
  return rel;
}

std::string NodeTlsFile(const char* rel) { return ChooseTlsFile(rel, paths::Under(paths::kConfigDir, rel)); }

std::string NodeRootCAFile() { return NodeTlsFile(paths::kRelRootCAFile); }

namespace {
// One server of a list in one spelling: host in lower case, with its port.
std::string CanonicalServer(std::string_view item) {
  std::string host(item), port = "2181";
  const size_t colon = item.rfind(':');
  const bool bracketed = !item.empty() && item.front() == '[';
  if (colon != std::string_view::npos && (!bracketed || item.find(']') < colon) &&
      (bracketed || item.find(':') == colon)) {
    host = std::string(item.substr(0, colon));
    port = std::string(item.substr(colon + 1));
  }
  return strings::AsciiLower(host) + ":" + port;
}
}  // namespace

std::vector<std::string> CanonicalServers(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& item : strings::Split(std::string(list), ',')) out.push_back(CanonicalServer(item));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool SameStoreServers(std::string_view a, std::string_view b) { return CanonicalServers(a) == CanonicalServers(b); }

namespace {

// Drops the process-wide connection once the servers in force are others
// (the connection to the old ones closes with its last holder): it is no
// longer shared either, so the next operation on them connects anew.
// REQUIRES: S().mu held; *replaced takes the connection, to be let go
// outside the lock.
void DropIfMoved(std::shared_ptr<zk::Conn>* replaced) {
  State& st = S();
  if (!st.store.conn || st.servers == nodesettings::Current().servers) return;
  if (auto it = st.known.find(st.servers); it != st.known.end() && it->second.conn.lock() == st.store.conn) {
    st.known.erase(it);
  }
  *replaced = std::move(st.store.conn);
  st.store = Session{};
  st.servers.clear();
}

// The connection to servers: the one someone holds, else the outcome of the
// connect to that list that is under way, else a new one. A connection to
// the servers in force becomes the process-wide one, one to another list the
// kept one; what they replace closes with its last holder.
gofmt::Result<Session> StoreFor(const std::string& servers) {
  State& st = S();
  const bool in_force = servers == nodesettings::Current().servers;
  std::shared_ptr<zk::Conn> replaced;  // dropped outside the lock
  std::unique_lock lk(st.mu);
  DropIfMoved(&replaced);
  auto adopt = [&](const Session& store) {
    if (!in_force && st.kept.conn != store.conn) {
      replaced = std::move(st.kept.conn);
      st.kept = store;
      st.kept_servers = servers;
    } else if (in_force && st.store.conn != store.conn) {
      replaced = std::move(st.store.conn);
      st.store = store;
      st.servers = servers;
    }
  };
  if (st.store.conn && st.servers == servers) return {st.store, nullptr};
  if (auto it = st.known.find(servers); it != st.known.end()) {
    if (std::shared_ptr<zk::Conn> conn = it->second.conn.lock()) {
      Session store{std::move(conn), it->second.acl};
      adopt(store);
      lk.unlock();
      return {store, nullptr};
    }
    st.known.erase(it);
  }
  if (auto it = st.pending.find(servers); it != st.pending.end()) {
    std::shared_ptr<Pending> p = it->second;
    st.connected.wait(lk, [&] { return p->done; });
    if (p->err) return {{}, p->err};
    adopt(p->store);
    lk.unlock();
    return {p->store, nullptr};
  }
  auto p = std::make_shared<Pending>();
  st.pending.emplace(servers, p);
  lk.unlock();
  Session store;
  gofmt::error err = Dial(servers, &store);
  lk.lock();
  st.pending.erase(servers);
  p->done = true;
  p->err = err;
  if (!err) {
    p->store = store;
    st.known[servers] = Known{store.conn, store.acl};
    st.connects.fetch_add(1, std::memory_order_relaxed);
    adopt(store);
  }
  st.connected.notify_all();
  lk.unlock();
  if (err) return {{}, err};
  return {store, nullptr};
}

zk::Error Noted(const Session& s, zk::Error e) {
  if (s.owner && Unreachable(e.code())) internal::Access::Keep(*s.owner, internal::StoreError(e));
  return e;
}

// The process-wide store of this moment, without connecting, and its
// server list.
Session CurrentStore(std::string* servers = nullptr) {
  std::shared_ptr<zk::Conn> replaced;  // dropped outside the lock
  std::lock_guard lk(S().mu);
  DropIfMoved(&replaced);
  if (servers) *servers = S().servers;
  return S().store;
}

std::string ParamPath(const std::string& name) { return std::string(kConfigNode) + "/" + name; }

// Connects when needed and looks the name up.
struct ParamNode {
  Session store;
  std::string path;
  std::string defVal;
};
gofmt::Result<ParamNode> PrepareParam(const Store& store, std::string_view name) {
  gofmt::Result<Session> c = internal::Access::Open(store);
  if (!c.ok()) return c.err();
  ParamName p = IsValidParamName(name);
  if (!p.found) return gofmt::NewError("Invalid config parameter");
  return ParamNode{std::move(*c), ParamPath(p.name), std::move(p.defVal)};
}

// Reads the node, or finds it missing (*found false, no error).
zk::Error ReadNode(const Session& s, const std::string& path, std::string* value, zk::Stat* stat, bool* found) {
  zk::Error e = s.Get(path, value, stat);
  *found = !e;
  if (e == zk::Code::NoNode) return {};
  return e;
}

// Writes value on condition of the version the node has now.
gofmt::error SetOnVersion(const Session& s, const std::string& path, std::string_view value) {
  bool exists = false;
  zk::Stat stat;
  if (zk::Error e = s.Exists(path, &exists, &stat)) return internal::StoreError(e);
  internal::BeforeWrite(path);
  if (zk::Error e = s.Set(path, value, stat.version)) return internal::StoreError(e);
  return nullptr;
}

// How often the log-level follower looks for a new process-wide connection
// while no change comes, and how long it waits before it reads again after a
// read that found no server.
constexpr auto kFollowPoll = 1s;

// A read of the log-level node that may work when tried again: the session
// is moving, being replaced or waiting for a quorum.
bool Passing(zk::Code code) {
  return code == zk::Code::ConnectionLoss || code == zk::Code::NoServer || code == zk::Code::RequestTimeout ||
         code == zk::Code::OperationTimeout || code == zk::Code::SessionExpired || code == zk::Code::SessionMoved;
}

// Follows the log-level node. conn holds the connection the watch was set
// through, so that connection stays open after a Reset; the node is read
// again through the process-wide connection of the moment, or through conn
// while there is none, after each notification, and when a new process-wide
// connection appears (the value is passed on then only when it changed). A
// read that found no server is tried again: the level follows the node
// across a read-back and a store failover. Once the servers in force are
// others than those of conn, the task connects to them itself (a list it
// could not reach is not tried again until the servers change), so the
// level follows the node of the store the service moved to. A node that is
// gone, or a store that refuses the read, ends the following.
void FollowLogLevel(std::shared_ptr<zk::Conn> conn, std::string servers, zk::Watch watch, std::string last,
                    LevelReceiver next) {
  std::string unreachable;
  for (;;) {
    bool notified = false;
    while (!notified) {
      notified = watch.wait_for(kFollowPoll) == std::future_status::ready;
      if (notified) break;
      const std::string in_force = nodesettings::Current().servers;
      if (in_force != servers && in_force != unreachable && !in_force.empty()) {
        if (StoreFor(in_force).err()) unreachable = in_force;
      }
      std::shared_ptr<zk::Conn> current = CurrentStore().conn;
      if (current && current != conn) break;
    }
    zk::Error e;
    for (;;) {
      std::string current_servers;
      if (std::shared_ptr<zk::Conn> current = CurrentStore(&current_servers).conn) {
        conn = std::move(current);
        servers = std::move(current_servers);
      }
      std::string value;
      zk::Watch again;
      e = conn->GetW(kLogLevelNode, &value, nullptr, &again);
      if (!e) {
        watch = std::move(again);
        if (notified || value != last) {
          last = value;
          next(std::move(value));
        }
        break;
      }
      if (!Passing(e.code())) break;
      std::this_thread::sleep_for(kFollowPoll);
    }
    if (e) break;
  }
  conn.reset();
  S().watch_tasks.fetch_sub(1, std::memory_order_release);
}

gofmt::Result<StoreCredentials> InvalidCredentials(std::string why) {
  return {StoreCredentials{},
          pyxerr::New(pyxerr::ErrConfigReadFailed, "Invalid ZK credentials", gofmt::NewError(std::move(why)))};
}

}  // namespace

struct Store::Request {
  explicit Request(std::string servers) : servers(std::move(servers)) {}
  const std::string servers;
  std::mutex mu;  // the fields below
  gofmt::error failure;
  std::shared_ptr<zk::Conn> conn;
  std::vector<zk::Acl> acl;
};

// ---- internal ------------------------------------------------------------------

namespace internal {

gofmt::Result<Session> Access::Open(const Store& store) {
  Store::Request& r = *store.r_;
  {
    std::lock_guard lk(r.mu);
    if (r.failure) return {{}, r.failure};
    if (r.conn) return {Session{r.conn, r.acl, &store}, nullptr};
  }
  gofmt::Result<Session> c = StoreFor(r.servers);
  if (c.err()) {
    Keep(store, c.err());
    return c;
  }
  std::lock_guard lk(r.mu);
  if (!r.conn) {
    r.conn = c->conn;
    r.acl = c->acl;
  }
  return {Session{r.conn, r.acl, &store}, nullptr};
}

void Access::Keep(const Store& store, const gofmt::error& err) {
  std::lock_guard lk(store.r_->mu);
  if (!store.r_->failure) store.r_->failure = err;
}

zk::Error Session::Exists(const std::string& path, bool* exists, zk::Stat* stat) const {
  return Noted(*this, conn->Exists(path, exists, stat));
}

zk::Error Session::Get(const std::string& path, std::string* data, zk::Stat* stat) const {
  return Noted(*this, conn->Get(path, data, stat));
}

zk::Error Session::GetW(const std::string& path, std::string* data, zk::Stat* stat, zk::Watch* watch) const {
  return Noted(*this, conn->GetW(path, data, stat, watch));
}

zk::Error Session::Set(const std::string& path, std::string_view data, int32_t version) const {
  return Noted(*this, conn->Set(path, data, version));
}

zk::Error Session::Create(const std::string& path, std::string_view data) const {
  return Noted(*this, conn->Create(path, data, acl));
}

zk::Error Session::Multi(const std::vector<zk::SetOp>& ops) const { return Noted(*this, conn->Multi(ops)); }

zk::Error Session::Delete(const std::string& path, int32_t version) const {
  return Noted(*this, conn->Delete(path, version));
}

gofmt::error StoreError(const zk::Error& e) {
  if (e.ok()) return nullptr;
  return pyxerr::NewDriverError("zk", static_cast<long long>(e.code()), e.text());
}

namespace {
gofmt::error CreateFailure(const std::string& path, const zk::Error& e) {
  return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while creating object %s", path),
                     StoreError(e));
}
}  // namespace

gofmt::error zzkCreateNode(const Session& s, const std::string& path, std::string_view content) {
  if (zk::Error e = s.Create(path, content)) return CreateFailure(path, e);
  return nullptr;
}

EnsureResult EnsureContainer(const Session& s, const std::string& path) {
  bool exists = false;
  if (zk::Error e = s.Exists(path, &exists)) return {StoreError(e), nullptr};
  if (exists) return {};
  zk::Error e = s.Create(path, "");
  if (e && e != zk::Code::NodeExists) return {nullptr, CreateFailure(path, e)};
  return {};
}

gofmt::error WriteChild(const Session& s, const std::string& parent, std::string_view name, std::string_view content,
                        bool wrap_write_failure) {
  const std::string path = parent + "/" + std::string(name);
  bool exists = false;
  zk::Stat stat;
  if (zk::Error e = s.Exists(path, &exists, &stat)) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", name));
  }
  gofmt::error failure;
  if (exists) {
    BeforeWrite(path);
    failure = StoreError(s.Set(path, content, stat.version));
  } else {
    failure = zzkCreateNode(s, path, content);
  }
  if (!failure) return nullptr;
  const std::string message = gofmt::Sprintf("Error while writing object %s", name);
  if (!wrap_write_failure) return pyxerr::New(pyxerr::ErrConfigWriteFailed, message);
  return pyxerr::New(pyxerr::ErrConfigWriteFailed, message, failure);
}

bool ValidChildName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !strings::HasNul(name);
}

void BeforeWrite(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(S().hook_mu);
    hook = S().before_write;
  }
  if (hook) hook(path);
}

gofmt::error InvalidChildName() { return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid object name"); }

}  // namespace internal

// ---- connection ----------------------------------------------------------------

// ---- the store handle ----------------------------------------------------------

Store::Store() : Store(std::string()) {}

Store::Store(std::string servers) : r_(std::make_shared<Request>(std::move(servers))) {}

Store Store::Node() { return Store(nodesettings::Current().servers); }

const std::string& Store::servers() const { return r_->servers; }

gofmt::error Store::failure() const {
  std::lock_guard lk(r_->mu);
  return r_->failure;
}

gofmt::error Store::Connect() const { return internal::Access::Open(*this).err(); }

void Reset() {
  std::shared_ptr<zk::Conn> old;
  {
    std::lock_guard lk(S().mu);
    // Not shared any more either: the next operation connects anew.
    if (auto it = S().known.find(S().servers); it != S().known.end() && it->second.conn.lock() == S().store.conn) {
      S().known.erase(it);
    }
    old = std::move(S().store.conn);
    S().store = Session{};
    S().servers.clear();
  }
  // Dropped outside the lock: when nobody else holds it, closing the session
  // waits for its I/O thread.
  old.reset();
}

zk::Code StoreErrorCode(const gofmt::error& err) {
  auto driver = pyxerr::AsDriverError(err);
  if (!driver || driver->Source() != "zk") return zk::Code::Ok;
  return static_cast<zk::Code>(driver->NativeCode());
}

// ---- store credentials -----------------------------------------------------

gofmt::Result<StoreCredentials> GetStoreCredentials() {
  std::lock_guard lk(S().creds_mu);
  if (S().creds) return {*S().creds, nullptr};
  gofmt::Result<StoreCredentials> r = LoadCredentials(paths::P(paths::kZkCredsFile));
  if (!r.ok()) return r;
  S().creds = *r;
  // Child programs get their environment from the settings map.
  env::Unset("ZK_PASS");
  return r;
}

gofmt::Result<StoreCredentials> LoadCredentials(const std::string& file) {
  StoreCredentials c;
  struct stat st {};
  const bool file_missing = ::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (!file_missing) {
    std::map<std::string, std::string> values;
    std::string why;
    if (!env::ReadSettingsFile(file, &values, &why)) return InvalidCredentials(why);
    if (auto it = values.find("ZK_USER"); it != values.end()) c.user = it->second;
    if (auto it = values.find("ZK_PASS"); it != values.end()) c.password = it->second;
    if (c.password.empty()) return InvalidCredentials(file + ": no ZK_PASS");
  } else {
    c.user = env::Get("ZK_USER");
    c.password = env::Get("ZK_PASS");
    // Named, so that an operator knows which file the service looked for.
    if (c.password.empty()) return InvalidCredentials(file + ": no such file, and ZK_PASS is not set");
  }
  if (c.user.empty()) c.user = kDefaultUser;
  // The digest identity is "user:password": a user with ":" would match nobody.
  if (c.user.find(':') != std::string::npos) {
    return InvalidCredentials((file_missing ? "" : file + ": ") + "ZK_USER holds \":\"");
  }
  return {std::move(c), nullptr};
}

// ---- parameters ------------------------------------------------------------

ParamName IsValidParamName(std::string_view name) {
  const std::string lower = strings::AsciiLower(name);
  for (const ConfParamT& row : kConfParams) {
    if (row.name == lower) return {std::string(row.name), std::string(row.defVal), true};
  }
  return {};
}

gofmt::Result<std::string> Store::GetConfigParam(std::string_view name) const {
  std::int64_t modified = 0;
  return GetConfigParam(name, &modified);
}

gofmt::Result<std::string> Store::GetConfigParam(std::string_view name, std::int64_t* modified_ms) const {
  auto [p, err] = PrepareParam(*this, name);
  if (err) return err;
  std::string value;
  zk::Stat stat;
  bool found = false;
  if (zk::Error e = ReadNode(p.store, p.path, &value, &stat, &found)) return internal::StoreError(e);
  if (!found) {
    // Created with its default (or by another writer meanwhile), then read
    // with the store's time of its creation.
    zk::Error e = p.store.Create(p.path, p.defVal);
    if (e && e != zk::Code::NodeExists) return internal::StoreError(e);
    if (zk::Error e2 = p.store.Get(p.path, &value, &stat)) return internal::StoreError(e2);
  }
  *modified_ms = stat.mtime;
  return {std::move(value), nullptr};
}

gofmt::error Store::SetConfigParam(std::string_view name, std::string_view value) const {
  auto [p, err] = PrepareParam(*this, name);
  if (err) return err;
  bool exists = false;
  zk::Stat stat;
  if (zk::Error e = p.store.Exists(p.path, &exists, &stat)) return internal::StoreError(e);
  if (!exists) {
    // Created with its default first; one that another writer created
    // meanwhile is written on the version it has.
    zk::Error e = p.store.Create(p.path, p.defVal);
    if (e && e != zk::Code::NodeExists) return internal::StoreError(e);
    if (e) return SetOnVersion(p.store, p.path, value);
    stat = zk::Stat{};
  }
  internal::BeforeWrite(p.path);
  if (zk::Error e = p.store.Set(p.path, value, stat.version)) return internal::StoreError(e);
  return nullptr;
}

gofmt::Result<std::vector<ReadParam>> Store::ReadConfigParams(const std::vector<std::string_view>& names) const {
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (!c.ok()) return c.err();
  std::vector<ReadParam> out;
  for (std::string_view name : names) {
    ParamName p = IsValidParamName(name);
    if (!p.found) return gofmt::NewError("Invalid config parameter");
    ReadParam r{std::move(p.name), "", false, 0};
    zk::Stat stat;
    if (zk::Error e = ReadNode(*c, ParamPath(r.name), &r.value, &stat, &r.found)) return internal::StoreError(e);
    if (r.found) {
      r.version = stat.version;
    } else {
      r.value = std::move(p.defVal);
    }
    out.push_back(std::move(r));
  }
  return out;
}

gofmt::error Store::SetConfigParams(const std::vector<ParamValue>& params) const {
  if (params.empty()) return nullptr;
  std::vector<std::string_view> names;
  for (const ParamValue& p : params) names.push_back(p.name);
  // One read per node, then one store operation: a node that is missing is
  // created in it, with the value, and one that another writer created or
  // changed meanwhile fails it whole.
  auto [read, err] = ReadConfigParams(names);
  if (err) return err;
  return SetConfigParams(params, read);
}

gofmt::error Store::SetConfigParams(const std::vector<ParamValue>& params, const std::vector<ReadParam>& read) const {
  return SetConfigParams(params, read, {}, {});
}

gofmt::error Store::SetConfigParams(const std::vector<ParamValue>& params, const std::vector<ReadParam>& read,
                                    const std::vector<NodeValue>& nodes, const std::vector<NodeRead>& nodesRead) const {
  if (params.empty() && nodes.empty()) return nullptr;
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (!c.ok()) return c.err();
  std::vector<zk::SetOp> ops;
  for (const ParamValue& param : params) {
    ParamName p = IsValidParamName(param.name);
    if (!p.found) return gofmt::NewError("Invalid config parameter");
    auto it = std::find_if(read.begin(), read.end(), [&](const ReadParam& r) { return r.name == p.name; });
    if (it == read.end()) return gofmt::NewError("Config parameter " + p.name + " was not read");
    zk::SetOp op{ParamPath(p.name), std::string(param.value), it->version};
    if (!it->found) {
      op.create = true;
      op.acl = c->acl;
    }
    ops.push_back(std::move(op));
  }
  for (const NodeValue& node : nodes) {
    auto it = std::find_if(nodesRead.begin(), nodesRead.end(), [&](const NodeRead& r) { return r.path == node.path; });
    if (it == nodesRead.end()) return gofmt::NewError("Node " + node.path + " was not read");
    zk::SetOp op{node.path, node.value, it->version};
    if (!it->found) {
      op.create = true;
      op.acl = c->acl;
    }
    ops.push_back(std::move(op));
  }
  for (const zk::SetOp& op : ops) internal::BeforeWrite(op.path);
  if (zk::Error e = c->Multi(ops)) return internal::StoreError(e);
  return nullptr;
}

namespace {
// Record nodes live under these containers.
constexpr const char* kRecordContainers[] = {kAgentConfigNode, kDataScaleNode};
}  // namespace

gofmt::Result<NodeRead> Store::ReadRecordNode(std::string_view path) const {
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (!c.ok()) return c.err();
  for (const char* parent : kRecordContainers) {
    internal::EnsureResult r = internal::EnsureContainer(*c, parent);
    if (gofmt::error err = r.exists_err ? r.exists_err : r.create_err) return err;
  }
  NodeRead out{std::string(path), "", false, 0};
  zk::Stat stat;
  if (zk::Error e = ReadNode(*c, out.path, &out.value, &stat, &out.found)) return internal::StoreError(e);
  if (out.found) out.version = stat.version;
  return out;
}

gofmt::error Store::RestoreRecordNodes(const std::vector<NodeRead>& nodes) const {
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (!c.ok()) return c.err();
  gofmt::error first;
  std::vector<zk::SetOp> ops;
  for (const NodeRead& n : nodes) {
    if (!n.found) continue;
    bool exists = false;
    zk::Stat stat;
    if (zk::Error e = c->Exists(n.path, &exists, &stat)) {
      first = internal::StoreError(e);
      break;
    }
    zk::SetOp op{n.path, n.value, stat.version};
    if (!exists) {
      op.create = true;
      op.acl = c->acl;
    }
    ops.push_back(std::move(op));
  }
  if (!first && !ops.empty()) {
    for (const zk::SetOp& op : ops) internal::BeforeWrite(op.path);
    first = internal::StoreError(c->Multi(ops));
  }
  for (const NodeRead& n : nodes) {
    if (n.found) continue;
    zk::Error e = c->Delete(n.path, zk::kAnyVersion);
    if (e && e != zk::Code::NoNode && !first) first = internal::StoreError(e);
  }
  return first;
}

gofmt::error Store::GetLogLevelW(std::string* level, LevelReceiver next) const {
  level->clear();
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (c.err()) return c.err();
  std::string value;
  zk::Watch watch;
  if (zk::Error e = c->GetW(kLogLevelNode, &value, nullptr, &watch)) return internal::StoreError(e);
  *level = value;
  S().watch_tasks.fetch_add(1, std::memory_order_relaxed);
  std::thread(FollowLogLevel, std::move(c->conn), servers(), std::move(watch), std::move(value), std::move(next))
      .detach();
  return nullptr;
}

gofmt::error Store::SetMediaVolume(std::string_view path, std::string_view serverName) const {
  gofmt::Result<Session> c = internal::Access::Open(*this);
  if (c.err()) return c.err();
  if (gofmt::error err = SetOnVersion(*c, kMediaPathNode, path)) return err;
  return SetOnVersion(*c, kMediaServerNode, serverName);
}

// ---- test hooks --------------------------------------------------------------

namespace testing {

std::shared_ptr<zk::Conn> Connection() { return CurrentStore().conn; }

int Connects() { return S().connects.load(std::memory_order_relaxed); }

int WatchTasks() { return S().watch_tasks.load(std::memory_order_acquire); }

void ForgetCredentials() {
  std::lock_guard lk(S().creds_mu);
  S().creds.reset();
}

KeepStoreSettings::KeepStoreSettings() {
  for (const char* k : {"ZK_URI", "ZK_USER", "ZK_PASS", "DB_URI", "DB_USER", "DB_PASS"}) {
    settings_.emplace_back(k, env::Lookup(k));
  }
  node_ = nodesettings::testing::Held();
  std::lock_guard lk(S().creds_mu);
  creds_ = S().creds;
}

KeepStoreSettings::~KeepStoreSettings() {
  Reset();
  // The connection to another list goes too: its I/O thread would run on into
  // the next test.
  std::shared_ptr<zk::Conn> kept;
  {
    std::lock_guard lk(S().mu);
    kept = std::move(S().kept.conn);
    S().kept = Session{};
    S().kept_servers.clear();
  }
  kept.reset();
  for (const auto& [k, v] : settings_) {
    if (v) {
      env::Set(k, *v);
    } else {
      env::Unset(k);
    }
  }
  nodesettings::testing::Restore(node_);
  std::lock_guard lk(S().creds_mu);
  S().creds = creds_;
}

void SetDialHook(std::function<void()> hook) {
  std::lock_guard lk(S().hook_mu);
  S().dial_hook = std::move(hook);
}

void SetBeforeWriteHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lk(S().hook_mu);
  S().before_write = std::move(hook);
}

}  // namespace testing
}  // namespace zzk
