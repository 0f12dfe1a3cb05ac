/*
 * Keeps the protocol state of a session across connections and builds and reads its frames. Sent
 * requests wait in sent_ under their number until Dispatch matches an answer or FailSent gives up
 * on them. Watches, accepted credentials, the password and the highest zxid outlast a connection,
 * so that ConnectFrame and Reestablish can restore the session on the next one. Session takes no
 * lock, so its calls have to come from one thread at a time.
 */
#include "platform/zk/session.h"

#include "platform/zk/jute.h"

namespace zk::detail {

// The length in front counts number, operation and body but not itself: a 5-byte body gives a
// length of 13 and a frame of 17 bytes.
void Seal(Req& r, int32_t xid) {
  r.xid = xid;
  jute::Writer w;
  w.Int(r.xid);
  w.Int(r.op);
  w.Raw(r.body);
  r.frame = w.Frame();
}

std::shared_ptr<Req> AuthRequest(std::string_view scheme, std::string_view auth, bool remember) {
  auto r = std::make_shared<Req>();
  r->op = kOpAuth;
  jute::Writer w;
  w.Int(0);  // auth type
  w.Buffer(scheme);
  w.Buffer(auth);
  r->body = w.take();
  // Dispatch adds remembered credentials to auths_ once they are accepted. Reestablish passes
  // false, since its credentials come from auths_ and would otherwise be added again at every
  // reconnect.
  if (remember) {
    r->remember_auth = true;
    r->auth_scheme = std::string(scheme);
    r->auth_data = std::string(auth);
  }
  return r;
}

std::string PingFrame() {
  jute::Writer w;
  w.Int(kXidPing);
  w.Int(kOpPing);
  return w.Frame();
}

std::string Session::ConnectFrame(int64_t session_id, std::chrono::milliseconds timeout) const {
  jute::Writer w;
  w.Int(0);  // protocol version
  w.Long(last_zxid_);
  w.Int(static_cast<int32_t>(timeout.count()));
  w.Long(session_id);
  w.Buffer(passwd_);
  w.Bool(false);  // not read-only
  return w.Frame();
}

Session::Setup Session::TakeGrant(std::string_view frame, int64_t asked_id, Grant* grant) {
  jute::Reader r(frame);
  r.Int();  // protocol version
  const int32_t timeout = r.Int();
  const int64_t granted_id = r.Long();
  std::string passwd = r.Buffer();
  if (!r.ok()) return Setup::kMalformed;
  if (timeout <= 0) return Setup::kExpired;
  // Asking for 7 and getting 7 resumes the session; asking for 0 gives a new one. Asking for 7 and
  // getting 9 is also new, and the watches of session 7 end because the server does not hold them
  // for session 9.
  const bool resumed = asked_id != 0 && granted_id == asked_id;
  if (asked_id != 0 && !resumed) EndWatches(Error(Code::SessionExpired));
  passwd_ = std::move(passwd);
  grant->timeout_ms = timeout;
  grant->session_id = granted_id;
  return resumed ? Setup::kResumed : Setup::kNew;
}

void Session::ForgetPassword() { passwd_.assign(16, '\0'); }

std::string Session::Reestablish(bool resumed, const std::function<int32_t()>& next_xid) {
  std::string out;
  // Credentials first, then the watches of a resumed session; what waits in
  // the caller's queue goes after both.
  for (const auto& [scheme, data] : auths_) {
    auto r = AuthRequest(scheme, data, false);
    Seal(*r, next_xid());
    out += r->frame;
    sent_[r->xid] = std::move(r);
  }
  if (resumed && (!data_watches_.empty() || !exist_watches_.empty())) {
    jute::Writer w;
    w.Int(kXidSetWatches);
    w.Int(kOpSetWatches);
    // Lets the server fire at once the watches whose nodes changed after this zxid, so changes
    // made during the break are not missed.
    w.Long(last_zxid_);
    for (const WatchMap* m : {&data_watches_, &exist_watches_}) {
      w.Int(static_cast<int32_t>(m->size()));
      for (const auto& kv : *m) w.Buffer(kv.first);
    }
    w.Int(0);  // child watches
    out += w.Frame();
  }
  return out;
}

void Session::Await(std::shared_ptr<Req> r) {
  const int32_t xid = r->xid;
  sent_[xid] = std::move(r);
}

void Session::FailSent(const Error& err) {
  auto s = std::move(sent_);
  sent_.clear();
  for (auto& [xid, r] : s) r->promise.set_value(Reply{err, {}});
}

void Session::EndWatches(const Error& err) {
  for (WatchMap* m : {&data_watches_, &exist_watches_}) {
    WatchMap w = std::move(*m);
    m->clear();
    for (auto& [path, list] : w)
      for (auto& p : list) p->set_value(Event{EventType::NotWatching, path, err});
  }
}

void Session::FireWatches(int32_t type, const std::string& path) {
  auto fire = [&](WatchMap& m) {
    auto it = m.find(path);
    if (it == m.end()) return;
    // A watch fires once: its entry leaves the map before the promises are fulfilled.
    auto list = std::move(it->second);
    m.erase(it);
    for (auto& p : list) p->set_value(Event{static_cast<EventType>(type), path, Error()});
  };
  switch (static_cast<EventType>(type)) {
    case EventType::NodeCreated:
    case EventType::NodeDeleted:
    case EventType::NodeDataChanged:
      fire(data_watches_);
      fire(exist_watches_);
      break;
    default:
      break;
  }
}

Session::Verdict Session::Dispatch(std::string_view frame) {
  jute::Reader r(frame);
  const int32_t xid = r.Int();
  const int64_t zxid = r.Long();
  const auto code = static_cast<Code>(r.Int());
  if (!r.ok()) return Verdict::kMalformed;
  // Moves forward only, so a header with a lower zxid, such as -1, changes nothing.
  if (zxid > last_zxid_) last_zxid_ = zxid;
  if (xid == kXidWatchEvent) {
    const int32_t type = r.Int();
    r.Int();  // keeper state
    const std::string path = r.Buffer();
    if (!r.ok()) return Verdict::kMalformed;
    FireWatches(type, path);
    return Verdict::kHandled;
  }
  if (xid == kXidPing) return Verdict::kHandled;
  if (xid == kXidSetWatches) {
    if (code != Code::Ok) Log("restoring watches failed: " + CodeText(code));
    return Verdict::kHandled;
  }
  auto it = sent_.find(xid);
  if (it == sent_.end()) {
    Log("answer to unknown request " + std::to_string(xid));
    return Verdict::kHandled;
  }
  std::shared_ptr<Req> req = std::move(it->second);
  sent_.erase(it);
  // Watches are stored before the answer's promise is fulfilled below. An Exist request on a
  // missing node waits in exist_watches_ for its creation; on success the watch goes to
  // data_watches_. Other failures store none.
  if (req->watch) {
    if (code == Code::Ok && req->watch_kind != WatchKind::None)
      data_watches_[req->path].push_back(req->watch);
    else if (code == Code::NoNode && req->watch_kind == WatchKind::Exist)
      exist_watches_[req->path].push_back(req->watch);
  }
  if (code == Code::Ok && req->remember_auth) auths_.emplace_back(req->auth_scheme, req->auth_data);
  Verdict verdict = Verdict::kHandled;
  if (req->op == kOpAuth && code == Code::AuthFailed) {
    // The server closes the connection after refusing credentials; what is
    // sent from now on goes over the next one.
    verdict = Verdict::kCredentialsRefused;
    if (!req->remember_auth) Log("credentials sent again were refused: " + CodeText(code));
  }
  // The header read above takes 4 + 8 + 4 = 16 bytes, and the ok() check proved they are there, so
  // substr cannot throw.
  req->promise.set_value(Reply{Error(code), std::string(frame.substr(16))});
  return verdict;
}

}  // namespace zk::detail
