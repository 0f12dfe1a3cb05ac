/*
 * Feeds hand-built server frames to a Session and checks what comes out: completed promises, fired
 * or dropped watches, log lines, verdicts and the frames to send next. Await plays the calling
 * thread and keeps only the futures of the request it hands over, while HelloOf and
 * CredentialsSentAgain read private state back through the frames made from it. No socket or
 * second thread takes part, so a promise is settled by the time the session's method returns and
 * Ready can look without waiting. The first test runs a table, each case on a fresh Session; the
 * others follow connect answers, re-establishment and shutdown.
 */
#include "platform/zk/session.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/zk/jute.h"

namespace zk::detail {
namespace {

using namespace std::chrono_literals;
using Verdict = Session::Verdict;

// Frames as the server sends them, without the length prefix.
std::string ReplyFrame(int32_t xid, int64_t zxid, Code code, std::string_view body = {}) {
  // The header is 4 + 8 + 4 = 16 bytes, so the table's 15-byte frame is the longest one still too
  // short to be an answer. The body follows without a length of its own: whatever is left of the
  // frame belongs to it.
  jute::Writer w;
  w.Int(xid);
  w.Long(zxid);
  w.Int(static_cast<int32_t>(code));
  w.Raw(body);
  return w.take();
}

// The header takes 16 bytes and the type and state 8 more, so the path's length begins at byte 24.
// Cutting the frame at 26 ends it inside that length, which is how the table makes an event that
// lacks its path.
std::string EventFrame(EventType type, const std::string& path) {
  jute::Writer w;
  w.Int(kXidWatchEvent);
  w.Long(0);
  w.Int(0);
  w.Int(static_cast<int32_t>(type));
  w.Int(3);  // keeper state: connected
  w.Buffer(path);
  return w.take();
}

// With a 16-byte password the answer is 4 + 4 + 8 + 20 + 1 = 37 bytes. Cut to 10, it keeps the
// time-out but only two bytes of the session id, so it has to be reported as malformed, not as a
// grant.
std::string GrantFrame(int32_t timeout_ms, int64_t session_id, std::string_view passwd) {
  jute::Writer w;
  w.Int(0);
  w.Int(timeout_ms);
  w.Long(session_id);
  w.Buffer(passwd);
  w.Bool(false);
  return w.take();
}

// The frames of a byte stream, each without its length prefix.
std::vector<std::string> Frames(const std::string& stream) {
  std::vector<std::string> out;
  jute::Reader r(stream);
  while (r.remaining() > 0) {
    // A length followed by that many bytes is also how jute writes a buffer, so one Buffer() call
    // takes one frame together with its prefix.
    out.push_back(r.Buffer());
    if (!r.ok()) ADD_FAILURE() << "not a sequence of frames";
  }
  return out;
}

// What the next connect request names: the last zxid seen and the password.
struct Hello {
  int64_t last_zxid = 0;
  int64_t session_id = 0;
  std::string passwd;
};

// Reads the session's password and last zxid out of a connect request, since neither has an
// accessor. ConnectFrame is const, so a test can call this at any point without changing what it
// checks next.
Hello HelloOf(const Session& s, int64_t session_id) {
  std::vector<std::string> f = Frames(s.ConnectFrame(session_id, 1000ms));
  EXPECT_EQ(1u, f.size());
  Hello h;
  // ASSERT_ macros cannot be used in a function that returns a value, so the missing frame is
  // recorded above and a default Hello returned before f[0] is touched.
  if (f.empty()) return h;
  jute::Reader r(f[0]);
  r.Int();  // protocol version
  h.last_zxid = r.Long();
  EXPECT_EQ(1000, r.Int());
  h.session_id = r.Long();
  h.passwd = r.Buffer();
  EXPECT_FALSE(r.Bool());
  EXPECT_TRUE(r.ok());
  return h;
}

// A zero wait only looks at the state. A promise destroyed without a value makes its future ready
// too, so true means "settled", not "has a value"; get() tells the two apart.
bool Ready(const auto& future) { return future.wait_for(0s) == std::future_status::ready; }

// A request as a caller makes it, awaited by the session.
struct Sent {
  int32_t xid;
  int32_t op = kOpGetData;
  WatchKind watch = WatchKind::None;
  std::string path = {};       // of the watch
  bool remember_auth = false;  // kOpAuth: an AddAuth, not credentials sent again
};

// The caller's ends of a request. event is empty when the request asked for no watch, which the
// table test uses to tell which requests have an entry in events.
struct Awaited {
  std::future<Reply> reply;
  std::optional<std::future<Event>> event;
};

Awaited Await(Session& s, const Sent& sent) {
  auto r = sent.op == kOpAuth ? AuthRequest("digest", "user:password", sent.remember_auth) : std::make_shared<Req>();
  r->op = sent.op;
  // The futures have to be taken before the request is moved into the session, as no reference to
  // it is kept here. That also leaves the session as sole owner of the watch promise: if it lets
  // the request go without registering the watch, the future breaks, and the tests see it.
  Awaited a{r->promise.get_future(), std::nullopt};
  if (sent.watch != WatchKind::None) {
    r->watch_kind = sent.watch;
    r->path = sent.path;
    r->watch = std::make_shared<std::promise<Event>>();
    a.event = r->watch->get_future();
  }
  // The xid has to be in place before Await, because the answer is matched to the request by it.
  Seal(*r, sent.xid);
  s.Await(std::move(r));
  return a;
}

// What became of a request's watch: fired with an event, still set, or never
// set (the session let its promise go).
struct WatchEnd {
  // Three states are coded in two fields: fired holds a type when an event came; otherwise set
  // tells a watch still pending (true) from one whose promise was dropped (false).
  std::optional<EventType> fired = {};
  bool set = true;
};
WatchEnd Fired(EventType type) { return WatchEnd{type}; }
constexpr WatchEnd kStillSet{std::nullopt, true}, kNeverSet{std::nullopt, false};

// How many credentials a new connection sends again.
size_t CredentialsSentAgain(Session& s) {
  // Passing false leaves the watches out, so each frame counted is one set of credentials. The
  // call also makes the session await those requests; xids from 1000 keep them clear of the ones
  // used in the table.
  int32_t xid = 1000;
  return Frames(s.Reestablish(false, [&] { return xid++; })).size();
}

TEST(ZkSession, DispatchDecidesWhatEachFrameMeans) {
  struct Outcome {
    std::optional<Code> code = {};  // none: still awaited
    std::string body = {};
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent = {};
    std::vector<std::string> frames = {};
    std::vector<Outcome> replies = {};   // one per request sent
    // Indexed by a counter of its own, not by request: with a watch on the second request only,
    // its entry would still be events[0].
    std::vector<WatchEnd> events = {};   // one per request sent with a watch
    std::vector<Verdict> verdicts = {};  // one per frame; empty: every frame handled
    std::vector<std::string> log = {};
    size_t credentials_again = 0;
    // The highest zxid seen, not the latest: answers with 7 and then 6 leave 7, and pings with 9
    // and then 4 leave 9.
    int64_t last_zxid = 0;
  } cases[] = {
      // Answers to requests.
      {"an answer completes its request with its code and body",
       {{1}},
       {ReplyFrame(1, 5, Code::Ok, std::string("\0\0\0\1x", 5))},
       {{Code::Ok, std::string("\0\0\0\1x", 5)}},
       {},
       {},
       {},
       0,
       5},
      {"answers out of order each reach their own request",
       {{1}, {2}, {3}},
       {ReplyFrame(3, 7, Code::NoNode), ReplyFrame(1, 6, Code::Ok, "a")},
       {{Code::Ok, "a"}, {}, {Code::NoNode, ""}},
       {},
       {},
       {},
       0,
       7},
      {"an answer to no awaited request is logged and passed over",
       {{1}},
       {ReplyFrame(7, 0, Code::Ok), ReplyFrame(1, 0, Code::BadVersion), ReplyFrame(1, 0, Code::Ok)},
       {{Code::BadVersion, ""}},
       {},
       {},
       {"answer to unknown request 7", "answer to unknown request 1"}},
      {"the close answer completes the close request",
       {{1, kOpCloseSession}},
       {ReplyFrame(1, 0, Code::Ok)},
       {{Code::Ok, ""}}},
      {"a ping's answer completes nothing",
       {{1}},
       {ReplyFrame(kXidPing, 9, Code::Ok), ReplyFrame(kXidPing, 4, Code::Ok)},
       {{}},
       {},
       {},
       {},
       0,
       9},
      {"a refusal of the watches set again is logged",
       {},
       {ReplyFrame(kXidSetWatches, 0, Code::Ok), ReplyFrame(kXidSetWatches, 0, Code::NoAuth)},
       {},
       {},
       {},
       {"restoring watches failed: zk: not authenticated"}},

      // Watches.
      {"a read that succeeds leaves its watch, which fires once",
       {{1, kOpGetData, WatchKind::Data, "/a"}},
       {ReplyFrame(1, 0, Code::Ok), EventFrame(EventType::NodeDataChanged, "/a"),
        EventFrame(EventType::NodeDeleted, "/a")},
       {{Code::Ok, ""}},
       {Fired(EventType::NodeDataChanged)}},
      {"a read that fails leaves no watch",
       {{1, kOpGetData, WatchKind::Data, "/a"}},
       {ReplyFrame(1, 0, Code::NoNode), EventFrame(EventType::NodeCreated, "/a")},
       {{Code::NoNode, ""}},
       {kNeverSet}},
      {"an exists watch on a missing node fires on its creation",
       {{1, kOpExists, WatchKind::Exist, "/a"}},
       {ReplyFrame(1, 0, Code::NoNode), EventFrame(EventType::NodeCreated, "/a")},
       {{Code::NoNode, ""}},
       {Fired(EventType::NodeCreated)}},
      {"an exists watch on a node fires on its deletion",
       {{1, kOpExists, WatchKind::Exist, "/a"}},
       {ReplyFrame(1, 0, Code::Ok), EventFrame(EventType::NodeDeleted, "/a")},
       {{Code::Ok, ""}},
       {Fired(EventType::NodeDeleted)}},
      {"events of another node and child events fire no watch",
       {{1, kOpGetData, WatchKind::Data, "/a"}},
       {ReplyFrame(1, 0, Code::Ok), EventFrame(EventType::NodeDataChanged, "/b"),
        EventFrame(EventType::NodeChildrenChanged, "/a"), EventFrame(EventType::NodeDataChanged, "/a/b")},
       {{Code::Ok, ""}},
       {kStillSet}},
      {"every watch of a node fires with its event",
       {{1, kOpGetData, WatchKind::Data, "/a"}, {2, kOpExists, WatchKind::Exist, "/a"}},
       {ReplyFrame(2, 0, Code::Ok), ReplyFrame(1, 0, Code::Ok), EventFrame(EventType::NodeDataChanged, "/a")},
       {{Code::Ok, ""}, {Code::Ok, ""}},
       {Fired(EventType::NodeDataChanged), Fired(EventType::NodeDataChanged)}},

      // Credentials.
      {"accepted credentials are sent again on the next connection",
       {{1, kOpAuth, WatchKind::None, "", true}},
       {ReplyFrame(1, 0, Code::Ok)},
       {{Code::Ok, ""}},
       {},
       {},
       {},
       1},
      {"refused credentials end the connection; an AddAuth's refusal goes to its caller only",
       {{1, kOpAuth, WatchKind::None, "", true}, {2}},
       {ReplyFrame(1, 0, Code::AuthFailed), ReplyFrame(2, 0, Code::Ok)},
       {{Code::AuthFailed, ""}, {Code::Ok, ""}},
       {},
       {Verdict::kCredentialsRefused, Verdict::kHandled}},
      {"credentials sent again and refused are logged",
       {{1, kOpAuth}},
       {ReplyFrame(1, 0, Code::AuthFailed)},
       {{Code::AuthFailed, ""}},
       {},
       {Verdict::kCredentialsRefused},
       {"credentials sent again were refused: zk: client authentication failed"}},
      {"credentials sent again are not remembered twice",
       {{1, kOpAuth}},
       {ReplyFrame(1, 0, Code::Ok)},
       {{Code::Ok, ""}}},
      {"an authentication failure of another request ends nothing",
       {{1}},
       {ReplyFrame(1, 0, Code::AuthFailed)},
       {{Code::AuthFailed, ""}}},

      // Frames that cannot be read.
      {"a frame shorter than the reply header", {{1}}, {std::string(15, '\0')}, {{}}, {}, {Verdict::kMalformed}},
      {"an event without its path",
       {{1, kOpGetData, WatchKind::Data, "/a"}},
       {ReplyFrame(1, 0, Code::Ok), EventFrame(EventType::NodeDeleted, "/a").substr(0, 26)},
       {{Code::Ok, ""}},
       {kStillSet},
       {Verdict::kHandled, Verdict::kMalformed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    // The callback holds a reference to log, so log is declared first and outlives the session.
    Session s([&](const std::string& m) { log.push_back(m); });
    std::vector<Awaited> awaited;
    // All requests are awaited before the first frame is dispatched, so the frames may answer them
    // in any order.
    for (const Sent& sent : c.sent) awaited.push_back(Await(s, sent));

    for (size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(c.verdicts.empty() ? Verdict::kHandled : c.verdicts.at(i), s.Dispatch(c.frames[i])) << "frame " << i;

    // The loop below indexes replies by request, so a row with too few outcomes must stop here. An
    // ASSERT_ leaves the whole test, and the later rows do not run.
    ASSERT_EQ(c.replies.size(), awaited.size());
    size_t watch = 0;
    for (size_t i = 0; i < awaited.size(); ++i) {
      const Outcome& want = c.replies[i];
      // Checked in both directions: a request without an expected code must still be pending. It
      // has to be fatal, because get() on a pending future would block for ever.
      ASSERT_EQ(want.code.has_value(), Ready(awaited[i].reply)) << "request " << i;
      if (want.code) {
        Reply got = awaited[i].reply.get();
        EXPECT_EQ(*want.code, got.err.code()) << "request " << i;
        EXPECT_EQ(want.body, got.body) << "request " << i;
      }
      if (!awaited[i].event) continue;
      const WatchEnd want_watch = c.events.at(watch++);
      std::future<Event>& event = *awaited[i].event;
      // Ready is expected for a fired watch and for one never set, whose promise is gone; only a
      // watch still set is pending. For example, a read answered with NoNode drops its Data watch,
      // while an Exist watch stays after the same answer.
      ASSERT_EQ(want_watch.fired || !want_watch.set, Ready(event)) << "watch of request " << i;
      if (!want_watch.set) {
        // The dropped promise shows up as a broken-promise error, which proves that the watch was
        // let go and not fired with some event.
        EXPECT_THROW(event.get(), std::future_error) << "watch of request " << i;
      } else if (want_watch.fired) {
        Event ev = event.get();
        EXPECT_EQ(*want_watch.fired, ev.type);
        EXPECT_EQ(c.sent[i].path, ev.path);
        EXPECT_TRUE(ev.err.ok());
      }
    }
    // Catches a row that lists more watch results than its requests have watches; too few would
    // already have thrown in at().
    EXPECT_EQ(c.events.size(), watch);
    // Rows that leave log out expect silence, so an unexpected message fails them as well.
    EXPECT_EQ(c.log, log);
    // This comes after the checks of the replies because it adds awaited requests to the session.
    EXPECT_EQ(c.credentials_again, CredentialsSentAgain(s));
    EXPECT_EQ(c.last_zxid, HelloOf(s, 0).last_zxid);
  }
}

// The connect answer tells a resumed session from a new one and from an
// expired one; a new session in place of the one asked for ends its watches.
TEST(ZkSession, ConnectAnswerResumesRenewsOrExpires) {
  const std::string passwd(16, 'p');
  struct Case {
    const char* name;
    int64_t asked;
    std::string answer;
    Session::Setup setup;
    // True only where a session was asked for and another one granted. A first session is kNew as
    // well, but it asked for 0 and so replaces nothing.
    bool watch_ended;
    std::string passwd_after;  // sent with the next connect request
  } cases[] = {
      {"a first session", 0, GrantFrame(4000, 0x10, passwd), Session::Setup::kNew, false, passwd},
      {"the session asked for", 0x10, GrantFrame(4000, 0x10, passwd), Session::Setup::kResumed, false, passwd},
      {"another session than the one asked for", 0x10, GrantFrame(4000, 0x20, passwd), Session::Setup::kNew, true,
       passwd},
      {"a time-out of 0: the session has expired", 0x10, GrantFrame(0, 0, ""), Session::Setup::kExpired, false,
       std::string(16, '\0')},
      {"an answer cut short", 0x10, GrantFrame(4000, 0x10, passwd).substr(0, 10), Session::Setup::kMalformed, false,
       std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null callback is allowed: Log tests it before calling.
    Session s(nullptr);
    EXPECT_EQ(std::string(16, '\0'), HelloOf(s, c.asked).passwd);
    // Leaves one registered watch, so that the connect answer has something to end or to keep.
    Awaited read = Await(s, {1, kOpGetData, WatchKind::Data, "/a"});
    ASSERT_EQ(Verdict::kHandled, s.Dispatch(ReplyFrame(1, 0, Code::Ok)));

    Grant grant;
    EXPECT_EQ(c.setup, s.TakeGrant(c.answer, c.asked, &grant));
    // The other two outcomes grant nothing, so the contents of grant are not checked for them.
    if (c.setup == Session::Setup::kNew || c.setup == Session::Setup::kResumed) {
      EXPECT_EQ(4000, grant.timeout_ms);
      EXPECT_NE(0, grant.session_id);
    }
    // Expiry leaves the watch pending as well: TakeGrant only reports it, and ending the watches
    // is a separate call to EndWatches.
    ASSERT_EQ(c.watch_ended, Ready(*read.event));
    if (c.watch_ended) {
      Event ev = read.event->get();
      EXPECT_EQ(EventType::NotWatching, ev.type);
      EXPECT_EQ("/a", ev.path);
      EXPECT_EQ(Code::SessionExpired, ev.err.code());
    }
    // A granted session's password must replace the old one, since the next connect request has to
    // present it.
    EXPECT_EQ(c.passwd_after, HelloOf(s, grant.session_id).passwd);
    s.ForgetPassword();
    EXPECT_EQ(std::string(16, '\0'), HelloOf(s, 0).passwd);
  }
}

// A new connection sends the accepted credentials, each as an awaited
// request, then the watches of a resumed session.
TEST(ZkSession, ReestablishSendsCredentialsThenWatches) {
  std::vector<std::string> log;
  Session s([&](const std::string& m) { log.push_back(m); });
  int32_t auth_xid = 1;
  for (const char* auth : {"u1:p1", "u2:p2"}) {
    // Built here and not through the Await helper, which has one fixed pair of credentials; two
    // different pairs are needed to check their order.
    auto r = AuthRequest("digest", auth, true);
    Seal(*r, auth_xid++);
    s.Await(r);
  }
  Awaited data = Await(s, {3, kOpGetData, WatchKind::Data, "/d"});
  Awaited exist = Await(s, {4, kOpExists, WatchKind::Exist, "/e"});
  // Only the last answer carries a zxid, 0x42, which must turn up in the frame that sets the
  // watches again. Its NoNode still registers the exists watch on /e.
  for (const std::string& f : {ReplyFrame(1, 0, Code::Ok), ReplyFrame(2, 0, Code::Ok), ReplyFrame(3, 0, Code::Ok),
                               ReplyFrame(4, 0x42, Code::NoNode)})
    ASSERT_EQ(Verdict::kHandled, s.Dispatch(f));

  // The two credentials take xids 100 and 101 from this counter. The watches use the fixed
  // kXidSetWatches, so three frames consume two numbers.
  int32_t xid = 100;
  std::vector<std::string> frames = Frames(s.Reestablish(true, [&] { return xid++; }));
  ASSERT_EQ(3u, frames.size());
  for (int i = 0; i < 2; ++i) {
    jute::Reader r(frames[i]);
    EXPECT_EQ(100 + i, r.Int());
    EXPECT_EQ(kOpAuth, r.Int());
    EXPECT_EQ(0, r.Int());
    EXPECT_EQ("digest", r.Buffer());
    EXPECT_EQ(i == 0 ? "u1:p1" : "u2:p2", r.Buffer());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(0u, r.remaining());
  }
  // The watches come last, after the credentials. The frame carries the last zxid seen and then
  // three lists of paths, data, exist and child, each led by its count; a path in the wrong list
  // would be watched for the wrong events.
  jute::Reader w(frames[2]);
  EXPECT_EQ(kXidSetWatches, w.Int());
  EXPECT_EQ(kOpSetWatches, w.Int());
  EXPECT_EQ(0x42, w.Long());
  EXPECT_EQ(1, w.Int());
  EXPECT_EQ("/d", w.Buffer());
  EXPECT_EQ(1, w.Int());
  EXPECT_EQ("/e", w.Buffer());
  EXPECT_EQ(0, w.Int());  // child watches
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(0u, w.remaining());

  // The credentials sent again are awaited: a refusal ends the connection.
  EXPECT_EQ(Verdict::kHandled, s.Dispatch(ReplyFrame(100, 0, Code::Ok)));
  // These credentials were accepted earlier, so no AddAuth caller is waiting to hear of the
  // refusal; the log line is what reports it.
  EXPECT_EQ(Verdict::kCredentialsRefused, s.Dispatch(ReplyFrame(101, 0, Code::AuthFailed)));
  EXPECT_EQ(std::vector<std::string>{"credentials sent again were refused: zk: client authentication failed"}, log);

  // A new session has no watches to set again; the credentials still go.
  EXPECT_EQ(2u, Frames(s.Reestablish(false, [&] { return xid++; })).size());
  // Leaving the watches out of the frames does not end them. The count of two above also shows
  // that accepting xid 100 remembered nothing twice and that refusing 101 removed nothing.
  EXPECT_FALSE(Ready(*data.event));
  EXPECT_FALSE(Ready(*exist.event));
}

TEST(ZkSession, FailingEndsEveryAwaitedRequestAndWatch) {
  Session s(nullptr);
  Awaited read = Await(s, {1, kOpGetData, WatchKind::Data, "/a"});
  Awaited exist = Await(s, {2, kOpExists, WatchKind::Exist, "/b"});
  // Never answered, so this is the one request still awaited when FailSent runs; the other two
  // have completed and left registered watches behind.
  Awaited pending = Await(s, {3});
  ASSERT_EQ(Verdict::kHandled, s.Dispatch(ReplyFrame(1, 0, Code::Ok)));
  ASSERT_EQ(Verdict::kHandled, s.Dispatch(ReplyFrame(2, 0, Code::NoNode)));

  s.FailSent(Error(Code::ConnectionLoss, "no answer for 666 ms"));
  ASSERT_TRUE(Ready(pending.reply));
  EXPECT_EQ("zk: connection closed: no answer for 666 ms", pending.reply.get().err.text());
  // Losing the connection fails requests but not watches, because a resumed session sets them
  // again.
  EXPECT_FALSE(Ready(*read.event));
  // Nothing is awaited any more: a late answer is unknown.
  EXPECT_EQ(Verdict::kHandled, s.Dispatch(ReplyFrame(3, 0, Code::Ok)));

  // One watch is a data watch and the other an exists watch, so both of the session's maps have to
  // be emptied.
  s.EndWatches(Error(Code::Closing));
  const std::pair<std::future<Event>*, const char*> watches[] = {{&*read.event, "/a"}, {&*exist.event, "/b"}};
  for (const auto& [event, path] : watches) {
    ASSERT_TRUE(Ready(*event)) << path;
    Event ev = event->get();
    EXPECT_EQ(EventType::NotWatching, ev.type);
    EXPECT_EQ(path, ev.path);
    EXPECT_EQ(Code::Closing, ev.err.code());
  }
  // Ended watches fire no more.
  EXPECT_EQ(Verdict::kHandled, s.Dispatch(EventFrame(EventType::NodeCreated, "/b")));
}

}  // namespace
}  // namespace zk::detail
