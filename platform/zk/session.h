#pragma once
// The protocol state of one session, apart from the I/O that carries it: the
// requests sent and awaiting their answers, the watches left, the credentials
// to send again, the last zxid seen and the session's password. Dispatch
// decides what a frame from the server means; nothing here touches a socket or
// waits, so a test feeds it frames. Internal to the package.
//
//   Session s(log);
//   net.SyncWrite(s.ConnectFrame(session_id, timeout), ...);   // then the answer:
//   switch (s.TakeGrant(answer, session_id, &grant)) { ... }
//   net.Queue(s.Reestablish(resumed, next_xid));
//   net.Queue(req->frame); s.Await(req);
//   switch (s.Dispatch(frame)) { ... }
//
// Not thread-safe: the session's I/O thread owns it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zk/zk.h"

namespace zk::detail {

// Operation codes and the xids the server uses for its own messages.
inline constexpr int32_t kOpCreate = 1;
inline constexpr int32_t kOpDelete = 2;
inline constexpr int32_t kOpExists = 3;
inline constexpr int32_t kOpGetData = 4;
inline constexpr int32_t kOpSetData = 5;
inline constexpr int32_t kOpPing = 11;
inline constexpr int32_t kOpMulti = 14;
// The type of a refused operation in a multi answer.
inline constexpr int32_t kOpError = -1;
inline constexpr int32_t kOpAuth = 100;
inline constexpr int32_t kOpSetWatches = 101;
inline constexpr int32_t kOpCloseSession = -11;
inline constexpr int32_t kXidWatchEvent = -1;
inline constexpr int32_t kXidPing = -2;
inline constexpr int32_t kXidSetWatches = -8;

// An answer: the server's code, and what follows the reply header.
struct Reply {
  Error err;
  std::string body;
};

enum class WatchKind { None, Data, Exist };

// One request. The thread that makes it fills it in, queues it and waits on
// promise; the I/O thread sets promise. abandoned is the one field both write
// afterwards: the caller sets it when it stops waiting.
struct Req {
  int32_t xid = 0;
  int32_t op = 0;
  std::string body;
  std::string frame;  // made by Seal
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

// Gives r its xid and makes its frame.
void Seal(Req& r, int32_t xid);

// Credentials for the session (scheme "digest", auth "user:password").
// remember: the server's acceptance adds them to what each new connection
// sends again; credentials sent again are not remembered twice.
std::shared_ptr<Req> AuthRequest(std::string_view scheme, std::string_view auth, bool remember);

// A ping, which the server answers with xid kXidPing.
std::string PingFrame();

// What the server answered a connect request.
struct Grant {
  int32_t timeout_ms = 0;
  int64_t session_id = 0;
};

class Session {
 public:
  using LogFn = std::function<void(const std::string&)>;
  explicit Session(LogFn log) : log_(std::move(log)) {}

  // The connect request: the session session_id (0: a new one) with its
  // password, the time-out asked for and the last zxid seen.
  std::string ConnectFrame(int64_t session_id, std::chrono::milliseconds timeout) const;

  enum class Setup {
    kMalformed,  // the answer cannot be read
    kExpired,    // the server no longer knows the session (a time-out of 0)
    kNew,        // a new session; one asked for and not granted has ended its watches
    kResumed,    // the session asked for
  };
  // Reads the answer to the connect request that asked for asked_id, keeping
  // the session's new password.
  Setup TakeGrant(std::string_view frame, int64_t asked_id, Grant* grant);

  // The session has expired: the next connect request asks for a new one.
  void ForgetPassword();

  // The frames that open a new connection of the session: the credentials
  // accepted so far, each awaited as a request with an xid from next_xid,
  // then, for a resumed session, its watches to set again.
  std::string Reestablish(bool resumed, const std::function<int32_t()>& next_xid);

  // A request whose frame is queued for sending: its answer is awaited.
  void Await(std::shared_ptr<Req> r);

  enum class Verdict {
    kHandled,
    kMalformed,           // the frame cannot be read
    kCredentialsRefused,  // the server is about to end the connection
  };
  // Handles one frame from the server (without its length prefix): completes
  // the request it answers (registering its watch, remembering its
  // credentials), fires the watches of an event, or takes note of a ping or
  // of the answer to the watches set again.
  Verdict Dispatch(std::string_view frame);

  // Every awaited request completes with err.
  void FailSent(const Error& err);
  // Every watch ends with NotWatching and err.
  void EndWatches(const Error& err);

 private:
  using WatchMap = std::map<std::string, std::vector<std::shared_ptr<std::promise<Event>>>>;

  void Log(const std::string& m) const {
    if (log_) log_(m);
  }
  void FireWatches(int32_t type, const std::string& path);

  const LogFn log_;
  std::string passwd_ = std::string(16, '\0');
  int64_t last_zxid_ = 0;
  std::map<int32_t, std::shared_ptr<Req>> sent_;
  WatchMap data_watches_, exist_watches_;
  std::vector<std::pair<std::string, std::string>> auths_;
};

}  // namespace zk::detail
