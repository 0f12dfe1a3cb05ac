/*
 * Wraps a route's handler in layers that share state through the Request: the context, the error
 * slot and the log fields. Control passes inwards through logging, context creation and the check,
 * then unwinds, and clean-up on the way out relies on destructors so that it also happens when a
 * handler throws. A failure takes one of two ways to the same JSON answer: a handler's error is
 * written at once, while a check's refusal waits in the slot until the inner chain has returned.
 * Answers collect in an https::Response whose header fields are fixed when the status is written.
 */
#include "zor/microservices/common/api/rest/middleware.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "zor/shared/zlog/group.h"
#include "zor/shared/zlog/zlog.h"

namespace rest {

// ---- ResponseBuffer ----

void ResponseBuffer::WriteHeader(int status) {
  // The first status wins. The header fields are copied out at this moment, which is why later
  // changes to header_ do not reach the answer.
  if (wrote_) return;
  wrote_ = true;
  out_.status = status;
  out_.headers = header_;
}

void ResponseBuffer::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  out_.body.append(data);
}

void ResponseBuffer::WriteFile(const https::FileBody& file) {
  if (!wrote_) WriteHeader(200);
  out_.file = file;
}

void ResponseBuffer::Finish() {
  if (!wrote_) WriteHeader(200);
}

https::Handler ToServerHandler(Handler handler) {
  return [handler = std::move(handler)](https::Request& in, https::Response& out) {
    // The request's fields are moved, not copied, and go back for the framing.
    Request r(std::move(in));
    // Declared after r, so it is destroyed before r and can still move the fields back into in, on
    // a normal return and on an exception alike.
    struct GiveBack {
      https::Request& to;
      Request& from;
      ~GiveBack() { to = std::move(static_cast<https::Request&>(from)); }
    } give_back{in, r};
    ResponseBuffer w(out);
    handler(w, r);
    w.Finish();
  };
}

// Sees only statuses set through this wrapper. A bare Write goes straight to the wrapped writer,
// so the 200 that writer then supplies is not logged.
void ResponseLogger::WriteHeader(int status) {
  zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, nullptr}.Debugf("http status=%v(%s)\n", status,
                                                                      https::StatusText(status));
  w.WriteHeader(status);
}

namespace {

const zlog::LogFields kRestLog{zlog::mod::REST, zlog::op::HANDLER, nullptr};

// The context's slot as the WithContext entry names it.
constexpr int kContextKey = 2;

gofmt::error NoContext() { return gofmt::NewError("Can't find ctx"); }

}  // namespace

gofmt::Result<ContextPtr> GetContext(const Request& r) {
  if (!r.ctx) return NoContext();
  return r.ctx;
}

void SetRestHandlerError(Request& r, gofmt::error err) {
  if (!r.ctx) {
    gofmt::error missing = NoContext();
    zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, missing}.Errorf("SetRestHandlerError: %v", missing);
    return;
  }
  r.refusal = std::move(err);
}

// ---- adapters ----

Handler Adapt(Handler h, const std::vector<Adapter>& adapters) {
  // Each pass wraps the result of the one before: for a list {A, B} the handler becomes B(A(h)),
  // so B sees the request first.
  for (const auto& a : adapters) h = a(std::move(h));
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Runs after every adapter has unwound, so the layers inside can still use the context and the
    // slot up to their last line.
    struct Clear {
      Request& r;
      ~Clear() {
        r.ctx = nullptr;
        r.refusal = nullptr;
      }
    } clear{r};
    h(w, r);
  };
}

Handler ErrorHandler(std::shared_ptr<const RestHandler> rh) {
  return [rh = std::move(rh)](ResponseWriter& w, Request& r) {
    if (gofmt::error err = rh->ServeHTTP(w, r)) setHTTPErrorResponse(w, err);
  };
}

void setHTTPErrorResponse(ResponseWriter& w, const gofmt::error& err) {
  int status = 500;
  std::string body;
  // Three cases, tried in turn: an error with a code of its own gives its status and fields; a
  // failure reported by a peer service passes on that peer's status and body unchanged; anything
  // else becomes a 500 with ErrInternalError and the error's text as the message.
  if (pyxerr::Error coded = pyxerr::AsError(err)) {
    status = coded->Code().GetHTTPError();
    ErrResponse resp;
    coded->PopulateRestError(resp.Err);
    body = gojson::Marshal(resp).value();
  } else if (auto peer = std::dynamic_pointer_cast<const pyxerr::PeerServiceError>(err)) {
    status = peer->GetHTTPError();
    body = peer->PeerError();
  } else {
    std::string text = gofmt::ErrorText(err);
    ErrResponse resp{{pyxerr::ErrInternalError, text, ""}};
    body = gojson::Marshal(resp).value();
    kRestLog.Debugf("ErrorHandler: default - ErrUnknown: %s", text);
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  body.push_back('\n');
  w.Write(body);
}

namespace {

// The header fields without credentials as the system prints its header map:
// "map[Accept:[*/*] X-A:[1 2]]", names canonical and sorted, the values of a
// name in their order.
std::string HeaderText(const Request& r) {
  std::vector<std::pair<std::string, std::string_view>> fields;
  fields.reserve(r.headers.all().size());
  for (const auto& [k, v] : r.headers.all()) {
    std::string key = CanonicalHeaderKey(k);
    // Compared in canonical form, so "authorization" in lower case is left out as well.
    if (key == "Authorization" || key == "Proxy-Authorization") continue;
    fields.emplace_back(std::move(key), v);
  }
  // The sort must be stable to keep repeated fields in arrival order. With Accept, X-A:1 and
  // x-a:2, the second entry closes Accept's bracket and opens "X-A:[", and the third only adds "
  // 2". The last name's bracket is closed after the loop; with no fields the result is "map[]".
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool first_of_name = i == 0 || fields[i].first != fields[i - 1].first;
    if (first_of_name) {
      if (i > 0) out += "] ";
      out += fields[i].first;
      out += ":[";
    } else {
      out += ' ';
    }
    out += fields[i].second;
  }
  if (!fields.empty()) out += ']';
  out += ']';
  return out;
}

// A text of a request log entry, made only when the entry is written (at
// levels below debug the arguments of these calls would be built for nothing).
template <class F>
struct WhenLogged {
  // The lambdas passed here capture by reference, so the text has to be made while the logging
  // call is still running.
  F make;
  std::string String() const { return make(); }
};
template <class F>
WhenLogged(F) -> WhenLogged<F>;

}  // namespace

Adapter Logger() {
  return [](Handler h) -> Handler {
    static const std::string label = "ServeHTTP:";
    return [h = std::move(h)](ResponseWriter& w, Request& r) {
      zlog::EntryFields fields;
      // Declared after fields, so the request lets go of the pointer before the object it points
      // to is destroyed.
      struct Close {
        Request& r;
        ~Close() { r.log_fields = nullptr; }
      } close{r};
      r.log_fields = &fields;
      {
        // Made in a row: one write for the three.
        zlog::Group together;
        kRestLog.Debugf("%s Start\n", label);
        kRestLog.Debugf("URL=%s URI=%s\n", r.path, WhenLogged{[&] { return RedactedURI(r); }});
        // The request in one line, without credentials; each value the client
        // chose an operand of its own, which the log cuts alone.
        kRestLog.Debugf(
            "&{Method:%s URL:%s Proto:HTTP/1.%d Header:%s ContentLength:%d Host:%s RemoteAddr:%s RequestURI:%s}\n",
            r.method, WhenLogged{[&] { return RedactedURL(r); }}, r.version == 10 ? 0 : 1,
            WhenLogged{[&] { return HeaderText(r); }}, r.body.size(), r.host, r.remote_addr,
            WhenLogged{[&] { return RedactedURI(r); }});
      }
      ResponseLogger logged(w);
      auto t0 = std::chrono::steady_clock::now();
      h(logged, r);
      gotime::Duration took(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0));
      // A second group, opened only once h has returned; the first one closed before h ran, so the
      // handler's own entries fall in neither.
      zlog::Group together;
      kRestLog.Debugf("%s\t%s\t%v\n", r.method, WhenLogged{[&] { return RedactedURI(r); }}, took);
      kRestLog.Debugf("%s End\n", label);
    };
  };
}

Adapter WithContext() {
  return [](Handler h) -> Handler {
    return [h = std::move(h)](ResponseWriter& w, Request& r) {
      std::string timeout = FormValue(r, "timeout");
      gotime::Duration d;
      ContextPtr ctx;
      if (!timeout.empty() && gotime::ParseDuration(timeout, &d) == nullptr) {  // a duration
        auto now = Context::Clock::now();
        // Keeps now + add from overflowing: a timeout near the top of the 64-bit nanosecond range,
        // about 292 years, would pass the clock's last time point, so it is cut to the room left.
        // A negative timeout is not cut and gives a deadline already past.
        auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::time_point::max() - now);
        auto add = std::chrono::nanoseconds(std::min<std::int64_t>(d.Nanoseconds(), room.count()));
        ctx = Context::WithDeadline(Context::Background(),
                                    now + std::chrono::duration_cast<Context::Clock::duration>(add));
      } else {
        ctx = Context::WithCancel(Context::Background());
      }
      kRestLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", static_cast<const void*>(&r), kContextKey,
                      WhenLogged{[&] { return ctx->String(); }});
      r.ctx = ctx;
      // Holds the context made here, not r.ctx, which a check may have replaced with a child
      // carrying values. Cancelling this one ends such children too, since Err looks through their
      // ancestors.
      struct CancelOnExit {
        const ContextPtr& ctx;
        ~CancelOnExit() { ctx->Cancel(); }
      } cancel{ctx};
      h(w, r);
    };
  };
}

Adapter ContextErrorAdapter() {
  return [](Handler h) -> Handler {
    return [h = std::move(h)](ResponseWriter& w, Request& r) {
      if (!r.ctx) return setHTTPErrorResponse(w, NoContext());
      // Emptied first, so that a refusal found after h can only have been set during h.
      r.refusal = nullptr;
      h(w, r);
      if (r.refusal) setHTTPErrorResponse(w, r.refusal);
    };
  };
}

Handler XFrameOptionHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Set before h runs, because header fields no longer count once h has written its status.
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    h(w, r);
  };
}

// ---- the route chain ----

namespace {

// Runs check before next; a refusal goes to the error slot instead of next.
Adapter Checked(Check check) {
  return [check = std::move(check)](Handler next) -> Handler {
    // check is copied rather than moved, so the adapter can wrap more than one handler.
    return [check, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (gofmt::error refusal = check(r)) return SetRestHandlerError(r, std::move(refusal));
      next(w, r);
    };
  };
}

}  // namespace

Handler Chain(ChainParts parts) {
  std::vector<Adapter> adapters;  // the first ends up innermost
  if (parts.check) adapters.push_back(Checked(std::move(parts.check)));
  // Must sit outside the check, whose refusal it reads afterwards, and inside WithContext, without
  // which it answers an error and runs nothing further.
  adapters.push_back(ContextErrorAdapter());
  if (parts.log_outside_context) {
    adapters.push_back(WithContext());
    adapters.push_back(Logger());
  } else {
    adapters.push_back(Logger());
    adapters.push_back(WithContext());
  }
  return Adapt(ErrorHandler(std::move(parts.handler)), adapters);
}

}  // namespace rest
