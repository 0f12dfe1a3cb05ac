/*
 * Implements the public calls that turn arguments into ZooKeeper requests and answers into
 * results, along with the texts, access lists, server parsing and TLS set-up around them. The node
 * calls validate the path, encode a Req body with jute::Writer, pass it to impl_->Call and decode
 * the Reply with jute::Reader. Failures come back as Error values in that order: a bad path before
 * anything is sent, the reply's own error, then Marshalling when the body does not decode. The
 * order of writes and reads is the wire format, so it cannot be rearranged.
 */
#include "platform/zk/zk.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "platform/zk/conn_impl.h"
#include "platform/zk/jute.h"
#include "platform/zk/session.h"

namespace zk {

using detail::kOpCreate;
using detail::kOpDelete;
using detail::kOpError;
using detail::kOpExists;
using detail::kOpGetData;
using detail::kOpMulti;
using detail::kOpSetData;
using detail::Reply;
using detail::Req;
using detail::WatchKind;

namespace {

// Accepts an absolute path without a NUL, an empty segment, a trailing slash or a "." or ".."
// segment; the root "/" alone may end in a slash. Checking here spares a round trip to the server.
Error ValidatePath(const std::string& path) {
  bool bad = path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
             (path.size() > 1 && path.back() == '/') || path.find("//") != std::string::npos;
  if (!bad && path.size() > 1) {
    size_t start = 1;
    // Walks the segments: "/a/../b" gives "a" at 1, then ".." at 3, which is refused. For the last
    // segment end is the path's size, so start moves past it and the loop ends.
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

// Reads the 68 bytes of a Stat record: six longs and five ints, in the server's order. A short
// body is not reported here, so callers test the reader's ok() afterwards.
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

}  // namespace

// ---- codes -----------------------------------------------------------------

std::string CodeText(Code code) {
  // There is no default case, so compilers can warn when a new Code has no text here.
  switch (code) {
    case Code::Ok:
      return "zk: ok";
    case Code::SystemError:
      return "zk: system error";
    case Code::RuntimeInconsistency:
      return "zk: runtime inconsistency";
    case Code::DataInconsistency:
      return "zk: data inconsistency";
    case Code::ConnectionLoss:
      return "zk: connection closed";
    case Code::Marshalling:
      return "zk: marshalling error";
    case Code::Unimplemented:
      return "zk: unimplemented";
    case Code::OperationTimeout:
      return "zk: operation timeout";
    case Code::BadArguments:
      return "zk: invalid arguments";
    case Code::UnknownSession:
      return "zk: unknown session";
    case Code::NewConfigNoQuorum:
      return "zk: no quorum of new config is connected";
    case Code::ReconfigInProgress:
      return "zk: reconfiguration is in progress";
    case Code::ApiError:
      return "zk: api error";
    case Code::NoNode:
      return "zk: node does not exist";
    case Code::NoAuth:
      return "zk: not authenticated";
    case Code::BadVersion:
      return "zk: version conflict";
    case Code::NoChildrenForEphemerals:
      return "zk: ephemeral nodes may not have children";
    case Code::NodeExists:
      return "zk: node already exists";
    case Code::NotEmpty:
      return "zk: node has children";
    case Code::SessionExpired:
      return "zk: session has been expired by the server";
    case Code::InvalidCallback:
      return "zk: invalid callback specified";
    case Code::InvalidAcl:
      return "zk: invalid ACL specified";
    case Code::AuthFailed:
      return "zk: client authentication failed";
    case Code::Closing:
      return "zk: zookeeper is closing";
    case Code::Nothing:
      return "zk: no server responses to process";
    case Code::SessionMoved:
      return "zk: session moved to another server, so operation is ignored";
    case Code::NotReadOnly:
      return "zk: not a read-only call";
    case Code::EphemeralOnLocalSession:
      return "zk: ephemeral node on local session";
    case Code::NoWatcher:
      return "zk: no such watcher";
    case Code::ReconfigDisabled:
      return "zk: reconfiguration is disabled";
    case Code::QuotaExceeded:
      return "zk: quota exceeded";
    case Code::Throttled:
      return "zk: request throttled";
    case Code::NoServer:
      return "zk: could not connect to a server";
    case Code::RequestTimeout:
      return "zk: request timed out";
    case Code::InvalidPath:
      return "zk: invalid path";
    case Code::BadServerAddress:
      return "zk: invalid server address";
    case Code::ResolveFailed:
      return "zk: could not resolve host";
  }
  // Reached by a number without an enumerator, as Multi casts codes straight from the wire: -999
  // gives "zk: unknown error -999".
  return "zk: unknown error " + std::to_string(static_cast<int32_t>(code));
}

std::string Error::text() const {
  std::string t = CodeText(code_);
  // For example, InvalidPath for the path a reads: zk: invalid path: "a".
  if (!detail_.empty()) t += ": " + detail_;
  return t;
}

std::string StateText(State s) {
  switch (s) {
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    case State::Expired:
      return "expired";
    case State::Closed:
      return "closed";
  }
  return "unknown";
}

// ---- ACLs ------------------------------------------------------------------

std::string DigestId(std::string_view user, std::string_view password) {
  // ZooKeeper's digest scheme fixes both the "user:password" input and SHA-1; another hash would
  // give an id that the server never matches with the user's credentials.
  std::string in;
  in.append(user).append(":").append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  // Wipes the joined copy of the password before the string's memory is released.
  OPENSSL_cleanse(in.data(), in.size());
  // Base64 turns every 3 bytes, rounded up, into 4 characters: 20 bytes of SHA-1 need 4 * 7 = 28.
  // The extra byte holds the NUL that EVP_EncodeBlock appends; its result leaves that out, so the
  // resize below drops it.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return std::string(user) + ":" + b64;
}

std::vector<Acl> DigestAcl(std::string_view user, std::string_view password, int32_t perms) {
  // The entry holds the hash and not the password, whereas AddAuth is given "user:password" in
  // plain form.
  return {Acl{perms, "digest", DigestId(user, password)}};
}

std::vector<Acl> WorldAcl(int32_t perms) { return {Acl{perms, "world", "anyone"}}; }

// ---- servers ---------------------------------------------------------------

Error ParseServer(std::string_view entry, Server* out) {
  // Filled in locally and moved to *out at the end, so a refused entry leaves *out unchanged.
  // Without a port in the entry, the default from Server stays.
  Server s;
  std::string_view port_text;
  bool has_port = false;
  // In "[::1]:2182" the bracket closes at 4, so the host is "::1" and the rest is ":2182". The
  // rest may be empty, but otherwise must begin with a colon.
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
    // Exactly one colon separates host and port. With two or more, as in "::1", the whole entry is
    // taken as an IPv6 address, so such an address needs brackets to carry a port.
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
    // Five digits make at most 99999, so port cannot overflow an int before the range check.
    // "zk1:" fails here, because a colon promises a port.
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      // Once ok is false it stays false, and no further character is added to port.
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
  // The closure owns copies of the file names, so it can outlive the caller's strings and be
  // called for any number of dials.
  return [ca_file = std::move(ca_file), cert_file = std::move(cert_file), key_file = std::move(key_file)](
             const DialTarget&, std::string* server_name, std::string* err) -> tls::SslCtxPtr {
    tls::CertPool pool;
    if (!pool.AppendFromFile(ca_file, nullptr, err)) return nullptr;
    tls::ClientConfig cfg;
    // cfg merely points to pool, which therefore has to live until NewClientContext has returned.
    cfg.roots = &pool;
    cfg.cert_file = cert_file;
    cfg.key_file = key_file;
    cfg.server_name = *server_name;
    return tls::NewClientContext(cfg, err);
  };
}

// ---- requests ------------------------------------------------------------

Error Conn::AddAuth(std::string_view scheme, std::string_view auth) {
  return impl_->Call(detail::AuthRequest(scheme, auth, true)).err;
}

Error Conn::Create(const std::string& path, std::string_view data, const std::vector<Acl>& acl, CreateMode mode,
                   std::string* created_path) {
  if (auto e = ValidatePath(path)) return e;
  auto r = std::make_shared<Req>();
  r->op = kOpCreate;
  jute::Writer w;
  w.Buffer(path);
  w.Buffer(data);
  // A jute vector is its element count followed by the elements, here perms, scheme and id.
  w.Int(static_cast<int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.Int(a.perms);
    w.Buffer(a.scheme);
    w.Buffer(a.id);
  }
  // The enumerator's number goes on the wire as it is, so the values of CreateMode must not be
  // renumbered.
  w.Int(static_cast<int32_t>(mode));
  r->body = w.take();
  Reply rep = impl_->Call(r);
  if (rep.err) return rep.err;
  jute::Reader rd(rep.body);
  // The server answers with the name it really used; for the sequential modes that is path with a
  // counter appended.
  std::string p = rd.Buffer();
  if (!rd.ok()) return Error(Code::Marshalling, "create answer");
  if (created_path) *created_path = p;
  return Error();
}

namespace {

Error ParseExists(const Reply& rep, bool* exists, Stat* stat) {
  // Tested before the general error check, because a missing node is a valid answer. Returning Ok
  // is also what lets ExistsW hand out a watch for a node that does not exist yet.
  if (rep.err == Code::NoNode) {
    if (exists) *exists = false;
    if (stat) *stat = Stat{};
    return Error();
  }
  if (rep.err) return rep.err;
  // The outputs are written after the whole record has decoded, so a malformed answer leaves them
  // as they were.
  jute::Reader rd(rep.body);
  Stat s = ReadStat(rd);
  if (!rd.ok()) return Error(Code::Marshalling, "exists answer");
  if (exists) *exists = true;
  if (stat) *stat = s;
  return Error();
}

// The answer holds the data first and the Stat after it. Both must decode before either output is
// touched, and each output may be null.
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

// Exists and getData requests have the same body: the path, then one flag that asks the server to
// set a watch.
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

// A read that leaves a watch of the given kind once it succeeds; *watch is the
// future of its event.
std::shared_ptr<Req> WatchedReq(int32_t op, WatchKind kind, const std::string& path, Watch* watch) {
  auto r = PathWatchReq(op, path, true);
  r->watch_kind = kind;
  // The future is taken before the request is handed to Call, so the caller's end exists before an
  // event can arrive. A promise gives out its future just once.
  r->watch = std::make_shared<std::promise<Event>>();
  *watch = r->watch->get_future();
  return r;
}

}  // namespace

Error Conn::Exists(const std::string& path, bool* exists, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  return ParseExists(impl_->Call(PathWatchReq(kOpExists, path, false)), exists, stat);
}

Error Conn::ExistsW(const std::string& path, bool* exists, Stat* stat, Watch* watch) {
  if (auto e = ValidatePath(path)) return e;
  // The future is held locally and passed on after success; on a failure the caller's *watch keeps
  // what it had.
  Watch fut;
  Error e = ParseExists(impl_->Call(WatchedReq(kOpExists, WatchKind::Exist, path, &fut)), exists, stat);
  if (!e && watch) *watch = std::move(fut);
  return e;
}

Error Conn::Get(const std::string& path, std::string* data, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  return ParseGet(impl_->Call(PathWatchReq(kOpGetData, path, false)), data, stat);
}

// Unlike ExistsW, a missing node is an error here (NoNode), so no watch is handed out for it.
Error Conn::GetW(const std::string& path, std::string* data, Stat* stat, Watch* watch) {
  if (auto e = ValidatePath(path)) return e;
  Watch fut;
  Error e = ParseGet(impl_->Call(WatchedReq(kOpGetData, WatchKind::Data, path, &fut)), data, stat);
  if (!e && watch) *watch = std::move(fut);
  return e;
}

Error Conn::Set(const std::string& path, std::string_view data, int32_t version, Stat* stat) {
  if (auto e = ValidatePath(path)) return e;
  auto r = std::make_shared<Req>();
  r->op = kOpSetData;
  jute::Writer w;
  w.Buffer(path);
  w.Buffer(data);
  // The comparison is left to the server, which makes it atomic with the write. To update what was
  // read, pass the version from the Stat of Get; a write in between then gives BadVersion.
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
  // A successful delete has nothing to decode, so the reply's error is the whole result.
  return impl_->Call(r).err;
}

namespace {

// The header in front of each operation of a multi request and answer, and
// the closing one (done, type -1).
void MultiHeader(jute::Writer& w, int32_t type, bool done) {
  w.Int(type);
  w.Bool(done);
  // The header's err field carries no result in a request; the protocol puts -1 there.
  w.Int(-1);
}

}  // namespace

Error Conn::Multi(const std::vector<SetOp>& ops, std::vector<Error>* results) {
  // Cleared before anything can fail, so results of an earlier call never pass for those of this
  // one.
  if (results) results->clear();
  // All paths are checked before encoding starts; one bad path means that nothing is sent.
  for (const SetOp& op : ops) {
    if (auto e = ValidatePath(op.path)) return e;
  }
  auto r = std::make_shared<Req>();
  r->op = kOpMulti;
  jute::Writer w;
  for (const SetOp& op : ops) {
    if (op.create) {
      // The same fields as in Create, but the mode is fixed to Persistent and op.version plays no
      // part.
      MultiHeader(w, kOpCreate, false);
      w.Buffer(op.path);
      w.Buffer(op.data);
      w.Int(static_cast<int32_t>(op.acl.size()));
      for (const auto& a : op.acl) {
        w.Int(a.perms);
        w.Buffer(a.scheme);
        w.Buffer(a.id);
      }
      w.Int(static_cast<int32_t>(CreateMode::Persistent));
      continue;
    }
    MultiHeader(w, kOpSetData, false);
    w.Buffer(op.path);
    w.Buffer(op.data);
    w.Int(op.version);
  }
  // The server reads operations until it meets this header, as the body carries no count.
  MultiHeader(w, -1, true);
  r->body = w.take();
  Reply rep = impl_->Call(r);
  if (rep.err) return rep.err;

  jute::Reader rd(rep.body);
  std::vector<Error> outcomes;
  Error refused;
  // If the second of three writes has a stale version, the answers are Ok, BadVersion and
  // RuntimeInconsistency. All three land in outcomes, and refused becomes BadVersion.
  for (;;) {
    const int32_t type = rd.Int();
    const bool done = rd.Bool();
    rd.Int();  // err of the header, unused
    // Checked before type and done are used, since a truncated body leaves them without meaning.
    if (!rd.ok()) return Error(Code::Marshalling, "multi answer");
    if (done) break;
    if (type == kOpError) {
      Error e(static_cast<Code>(rd.Int()));
      // RuntimeInconsistency marks a write that fell with the transaction, so it is passed over in
      // the search for the write that caused the failure.
      if (!refused && e && e != Code::RuntimeInconsistency) refused = e;
      outcomes.push_back(std::move(e));
    } else if (type == kOpSetData) {
      // The Stat is read and dropped to move the reader on to the next header.
      ReadStat(rd);
      outcomes.emplace_back();
    } else if (type == kOpCreate) {
      rd.Buffer();  // the path created
      outcomes.emplace_back();
    } else {
      return Error(Code::Marshalling, "multi answer of type " + std::to_string(type));
    }
    // Also stops an answer with more outcomes than writes, so outcomes cannot grow on without
    // limit.
    if (!rd.ok() || outcomes.size() > ops.size()) return Error(Code::Marshalling, "multi answer");
  }
  // Outcomes are matched to writes by position, so a count that falls short makes the whole answer
  // unusable.
  if (outcomes.size() != ops.size()) return Error(Code::Marshalling, "multi answer");
  // When the sole errors are RuntimeInconsistency, the first of them is returned, so that a
  // transaction that was not applied is not reported as Ok.
  if (!refused) {
    for (const Error& e : outcomes) {
      if (e) {
        refused = e;
        break;
      }
    }
  }
  // Handed over when a write was refused too, so the caller can see which one. refused is a copy,
  // so moving outcomes does not affect it.
  if (results) *results = std::move(outcomes);
  return refused;
}

}  // namespace zk
