#pragma once
// A ZooKeeper client over TLS.
//
// A Conn is one session. Connect resolves the servers and starts the session's
// I/O thread, which dials them in random order and keeps the session alive
// (pings at a third of the negotiated time-out), reconnects to the same session
// after a connection loss and, when the server has expired the session, starts
// a new one (authentication is sent again; watches of the old session end).
// Requests may be made from any number of threads; each waits at most the
// request time-out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/tls.h"

namespace zk {

// Result codes. Negative values are the server's; positive ones are made by
// this client and never travel on the wire.
enum class Code : int32_t {
  Ok = 0,
  SystemError = -1,
  RuntimeInconsistency = -2,
  DataInconsistency = -3,
  ConnectionLoss = -4,
  Marshalling = -5,
  Unimplemented = -6,
  OperationTimeout = -7,
  BadArguments = -8,
  UnknownSession = -12,
  NewConfigNoQuorum = -13,
  ReconfigInProgress = -14,
  ApiError = -100,
  NoNode = -101,
  NoAuth = -102,
  BadVersion = -103,
  NoChildrenForEphemerals = -108,
  NodeExists = -110,
  NotEmpty = -111,
  SessionExpired = -112,
  InvalidCallback = -113,
  InvalidAcl = -114,
  AuthFailed = -115,
  Closing = -116,
  Nothing = -117,
  SessionMoved = -118,
  NotReadOnly = -119,
  EphemeralOnLocalSession = -120,
  NoWatcher = -121,
  ReconfigDisabled = -123,
  QuotaExceeded = -125,
  Throttled = -127,

  NoServer = 1,        // every address was tried without success
  RequestTimeout = 2,  // no answer within the request time-out
  InvalidPath = 3,
  BadServerAddress = 4,
  ResolveFailed = 5,
};

// The fixed text of a code ("zk: node does not exist", ...).
std::string CodeText(Code code);

// An outcome: Ok, or a code with an optional detail (such as the last dial
// failure). Converts to true when it is an error, so that
// `if (auto err = conn->Set(...))` reads naturally.
class Error {
 public:
  Error() = default;
  explicit Error(Code code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}

  Code code() const { return code_; }
  bool ok() const { return code_ == Code::Ok; }
  explicit operator bool() const { return !ok(); }
  const std::string& detail() const { return detail_; }
  // The code's text, then ": " and the detail when there is one.
  std::string text() const;

  friend bool operator==(const Error& e, Code c) { return e.code_ == c; }

 private:
  Code code_ = Code::Ok;
  std::string detail_;
};

// ---- nodes -----------------------------------------------------------------

enum Perm : int32_t {
  PermRead = 1,
  PermWrite = 2,
  PermCreate = 4,
  PermDelete = 8,
  PermAdmin = 16,
  PermAll = 31,
};

struct Acl {
  int32_t perms = PermAll;
  std::string scheme;  // "digest", "world", "x509", ...
  std::string id;
};

// "user:" + base64(sha1("user:password")), the identity of a digest user.
std::string DigestId(std::string_view user, std::string_view password);
// One entry for that digest user.
std::vector<Acl> DigestAcl(std::string_view user, std::string_view password, int32_t perms = PermAll);
// One entry for everyone ("world", "anyone").
std::vector<Acl> WorldAcl(int32_t perms = PermAll);

struct Stat {
  int64_t czxid = 0, mzxid = 0, ctime = 0, mtime = 0;
  int32_t version = 0, cversion = 0, aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0, num_children = 0;
  int64_t pzxid = 0;
};

enum class CreateMode : int32_t {
  Persistent = 0,
  Ephemeral = 1,
  PersistentSequential = 2,
  EphemeralSequential = 3,
};

// Any version, for Set and Delete.
inline constexpr int32_t kAnyVersion = -1;

// One write of a Multi: data into the node, when its version equals version
// (kAnyVersion: always); with create, a new persistent node holding data,
// with the access list acl, which fails when the node exists.
struct SetOp {
  std::string path;
  std::string data;
  int32_t version = kAnyVersion;
  bool create = false;
  std::vector<Acl> acl{};
};

// ---- sessions and watches --------------------------------------------------

enum class State {
  Connecting,    // no session yet
  Connected,     // a live connection with a session
  Disconnected,  // the connection was lost or no server could be reached
  Expired,       // the server expired the session (a new one is sought)
  Closed,        // Close was called
};
std::string StateText(State s);

enum class EventType : int32_t {
  NodeCreated = 1,
  NodeDeleted = 2,
  NodeDataChanged = 3,
  NodeChildrenChanged = 4,
  // The watch ended without a change of the node: the session expired or the
  // connection was closed (err tells which).
  NotWatching = -2,
};

struct Event {
  EventType type = EventType::NotWatching;
  std::string path;
  Error err;
};

// A one-shot watch: it becomes ready with the first event for its node.
using Watch = std::future<Event>;

// ---- servers and TLS -------------------------------------------------------

struct Server {
  std::string host;  // as written, without brackets
  int port = 2181;
};

// "host", "host:port", "[v6 address]:port" or a bare IPv6 address; port 2181
// when none is given. A port that is not a number in 1..65535 is an error.
Error ParseServer(std::string_view entry, Server* out);

// The address being dialled: the host as written, the resolved address, the port.
struct DialTarget {
  std::string host;
  std::string ip;
  int port = 0;
};

// Builds the TLS client context for one dial; called anew for every dial, so
// changed files take effect. server_name arrives set to target.host and is the
// name checked against the server's certificate (and sent as SNI); a setup may
// change it. A null result fails that dial with err.
using TlsSetup = std::function<tls::SslCtxPtr(const DialTarget& target, std::string* server_name, std::string* err)>;

// Trusts the certificates of ca_file (an empty file trusts nothing) and
// presents cert_file/key_file when both are given. Reads the files on every dial.
TlsSetup TlsFromFiles(std::string ca_file, std::string cert_file, std::string key_file);

struct Options {
  std::chrono::milliseconds session_timeout{1000};    // asked for; the server may change it
  std::chrono::milliseconds dial_timeout{1000};       // TCP connect, per address
  std::chrono::milliseconds handshake_timeout{5000};  // TLS handshake and session set-up, per address
  std::chrono::milliseconds request_timeout{10000};
  TlsSetup tls;  // required
  // Called on the I/O thread at every state change; must not block and must
  // not call the Conn.
  std::function<void(State)> on_state;
  // Diagnostics (dial failures, dropped connections), on the I/O thread.
  std::function<void(const std::string&)> log;
};

class Conn {
 public:
  // Parses and resolves every server (a malformed entry or a host that does not
  // resolve fails here, with err set and a null result) and starts connecting in
  // the background. Requests made before a session exists wait for it; they fail
  // with NoServer when a pass over every address fails.
  static std::shared_ptr<Conn> Connect(const std::vector<std::string>& servers, Options opts, Error* err);

  // Closes the session and joins the I/O thread.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Ends the session (CloseSession when connected) and stops the I/O thread.
  // Later requests fail with Closing; open watches end with NotWatching.
  void Close();

  State state() const;
  int64_t session_id() const;
  // The server of the live connection ("host:port" as given), "" when there is none.
  std::string server() const;
  std::chrono::milliseconds negotiated_timeout() const;
  // True once connected, false at the deadline or when closed.
  bool WaitConnected(std::chrono::milliseconds timeout) const;

  // Adds credentials to the session (scheme "digest", auth "user:password").
  // Accepted credentials are sent again on every later connection.
  Error AddAuth(std::string_view scheme, std::string_view auth);

  Error Create(const std::string& path, std::string_view data, const std::vector<Acl>& acl,
               CreateMode mode = CreateMode::Persistent, std::string* created_path = nullptr);
  // A missing node is not an error: *exists is false.
  Error Exists(const std::string& path, bool* exists, Stat* stat = nullptr);
  // As Exists, with a watch on the node: on its change or deletion, or on its
  // creation when it does not exist yet.
  Error ExistsW(const std::string& path, bool* exists, Stat* stat, Watch* watch);
  Error Get(const std::string& path, std::string* data, Stat* stat = nullptr);
  // As Get, with a watch on the node's data (change or deletion).
  Error GetW(const std::string& path, std::string* data, Stat* stat, Watch* watch);
  // Writes when the node's version equals version (kAnyVersion: always).
  Error Set(const std::string& path, std::string_view data, int32_t version, Stat* stat = nullptr);
  Error Delete(const std::string& path, int32_t version);
  // The writes as one transaction: the server applies all of them or none.
  // The first write that the server refused gives the result (BadVersion,
  // NoNode, ...), else the request's own failure. results, when given, gets
  // one outcome per write, as the server reported it (a write that was not
  // refused itself but fell with the transaction: Ok before the refused one,
  // RuntimeInconsistency after it); it is left empty when the request failed.
  Error Multi(const std::vector<SetOp>& ops, std::vector<Error>* results = nullptr);

 private:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zk
