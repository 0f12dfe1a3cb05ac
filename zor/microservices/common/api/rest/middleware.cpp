#include "zor/microservices/common/api/rest/middleware.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "zor/shared/zlog/zlog.h"

namespace rest {

// ---- ResponseBuffer ----

void ResponseBuffer::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  out_.status = status;
  out_.headers = header_;
}

void ResponseBuffer::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  out_.body.append(data);
}

void ResponseBuffer::Finish() {
  if (!wrote_) WriteHeader(200);
}

https::Handler ToServerHandler(Handler handler) {
  return [handler = std::move(handler)](const https::Request& in, https::Response& out) {
    Request r(in);
    ResponseBuffer w(out);
    handler(w, r);
    w.Finish();
  };
}

void ResponseLogger::WriteHeader(int status) {
  zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, nullptr}.Debugf("http status=%v(%s)\n", status,
                                                                      https::StatusText(status));
  w.WriteHeader(status);
}

// ---- Context ----

struct Context::CancelState {
  std::atomic<bool> cancelled{false};
};

ContextPtr Context::Background() {
  static const ContextPtr bg = [] {
    auto c = std::make_shared<Context>();
    c->kind_ = "background";
    return ContextPtr(c);
  }();
  return bg;
}

ContextPtr Context::WithCancel(ContextPtr parent) {
  auto c = std::make_shared<Context>();
  c->parent_ = std::move(parent);
  c->kind_ = "cancel";
  c->cancel_ = std::make_shared<CancelState>();
  return c;
}

ContextPtr Context::WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  auto c = std::make_shared<Context>();
  if (auto d = parent->Deadline(); d && *d < deadline) deadline = *d;  // a child never outlives its parent
  c->parent_ = std::move(parent);
  c->kind_ = "deadline";
  c->cancel_ = std::make_shared<CancelState>();
  c->deadline_ = deadline;
  return c;
}

ContextPtr Context::WithValue(ContextPtr parent, CtxKey key, std::any value) {
  auto c = std::make_shared<Context>();
  c->parent_ = std::move(parent);
  c->kind_ = "value";
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  return c;
}

const std::any* Context::Value(const CtxKey& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ && *c->key_ == key) return &c->value_;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_) return c->deadline_;
  }
  return std::nullopt;
}

void Context::Cancel() const {
  if (cancel_) cancel_->cancelled = true;
}

gofmt::error Context::Err() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->cancel_ && c->cancel_->cancelled) return gofmt::NewError("context canceled");
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return gofmt::NewError("context deadline exceeded");
  return nullptr;
}

std::string Context::String() const {
  if (kind_ == "background") return "background";
  std::string base = parent_ ? parent_->String() : "background";
  if (kind_ == "cancel") return base + ".WithCancel";
  if (kind_ == "deadline") {
    auto left = gotime::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Clock::now()));
    return base + ".WithDeadline(" + gotime::Time::FromChrono(*deadline_).UTC().FormatRFC3339Nano() + " [" +
           left.String() + "])";
  }
  return base + ".WithValue(" + std::string(key_->type) + ", " + key_->name + ")";
}

// ---- per-request store ----

namespace reqstore {
namespace {
std::mutex g_mu;
std::unordered_map<const Request*, std::map<int, std::any>> g_values;
}  // namespace

void Set(const Request& r, int key, std::any value) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_values[&r][key] = std::move(value);
}

std::optional<std::any> Get(const Request& r, int key) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_values.find(&r);
  if (it == g_values.end()) return std::nullopt;
  auto v = it->second.find(key);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

void Clear(const Request& r) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_values.erase(&r);
}

size_t Size() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_values.size();
}
}  // namespace reqstore

ContextResult GetContext(const Request& r) {
  auto v = reqstore::Get(r, kContextKey);
  if (v) {
    if (const ContextPtr* ctx = std::any_cast<ContextPtr>(&*v); ctx != nullptr && *ctx) return {*ctx, nullptr};
  }
  return {nullptr, gofmt::NewError("Can't find ctx")};
}

namespace {

struct SlotResult {
  gofmt::error value;
  gofmt::error err;  // "response value not available"
};

SlotResult getResponseValue(const ContextPtr& ctx) {
  const std::any* v = ctx->Value(RestCtxKeyError);
  if (v == nullptr || !v->has_value()) return {};
  if (const gofmt::error* e = std::any_cast<gofmt::error>(v)) return {*e, nullptr};
  return {nullptr, gofmt::NewError("response value not available")};
}

const zlog::LogFields kRestLog{zlog::mod::REST, zlog::op::HANDLER, nullptr};

}  // namespace

void SetRestHandlerError(const Request& r, gofmt::error err) {
  auto got = GetContext(r);
  if (got.err) {
    zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, got.err}.Errorf("SetRestHandlerError: %v", got.err);
    return;
  }
  reqstore::Set(r, kContextKey, Context::WithValue(got.ctx, RestCtxKeyError, std::move(err)));
}

// ---- adapters ----

Handler Adapt(Handler h, const std::vector<Adapter>& adapters) {
  for (const auto& a : adapters) h = a(std::move(h));
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    struct Clear {
      const Request& r;
      ~Clear() { reqstore::Clear(r); }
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
  if (pyxerr::Error coded = pyxerr::AsError(err)) {
    status = coded->Code().GetHTTPError();
    ErrResponse resp;
    coded->PopulateRestError(resp.Err);
    body = gojson::Marshal(resp).text;
  } else if (auto peer = std::dynamic_pointer_cast<const pyxerr::PeerServiceError>(err)) {
    status = peer->GetHTTPError();
    body = peer->PeerError();
  } else {
    std::string text = gofmt::ErrorText(err);
    ErrResponse resp{{pyxerr::ErrInternalError, text, ""}};
    body = gojson::Marshal(resp).text;
    kRestLog.Debugf("ErrorHandler: default - ErrUnknown: %s", text);
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  body.push_back('\n');
  w.Write(body);
}

namespace {

// The request in one line, without credentials.
std::string DumpRequest(const Request& r) {
  std::map<std::string, std::vector<std::string>> header;
  for (const auto& [k, v] : r.headers.all()) {
    std::string key = CanonicalHeaderKey(k);
    if (key == "Authorization" || key == "Proxy-Authorization") continue;
    header[key].push_back(v);
  }
  std::string uri = RedactedURI(r);
  return gofmt::Sprintf("&{Method:%s URL:%s Proto:HTTP/1.%d Header:%v ContentLength:%d Host:%s RemoteAddr:%s "
                        "RequestURI:%s}",
                        r.method, RedactedURL(r), r.version == 10 ? 0 : 1, header, r.body.size(), r.host,
                        r.remote_addr, uri);
}

}  // namespace

Adapter Logger() {
  return [](Handler h) -> Handler {
    static const std::string label = "ServeHTTP:";
    return [h = std::move(h)](ResponseWriter& w, Request& r) {
      kRestLog.Debugf("%s Start\n", label);
      kRestLog.Debugf("URL=%s URI=%s\n", r.path, RedactedURI(r));
      kRestLog.Debugf("%v\n", DumpRequest(r));
      ResponseLogger logged(w);
      auto t0 = std::chrono::steady_clock::now();
      h(logged, r);
      gotime::Duration took(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0));
      kRestLog.Debugf("%s\t%s\t%v\n", r.method, RedactedURI(r), took);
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
      if (!timeout.empty() && !gotime::ParseDuration(timeout, &d)) {
        auto now = Context::Clock::now();
        auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::time_point::max() - now);
        auto add = std::chrono::nanoseconds(std::min<std::int64_t>(d.Nanoseconds(), room.count()));
        ctx = Context::WithDeadline(Context::Background(), now + std::chrono::duration_cast<Context::Clock::duration>(add));
      } else {
        ctx = Context::WithCancel(Context::Background());
      }
      kRestLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", static_cast<const void*>(&r), kContextKey,
                      ctx->String());
      reqstore::Set(r, kContextKey, ctx);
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
      auto got = GetContext(r);
      if (got.err) {
        setHTTPErrorResponse(w, got.err);
        return;
      }
      reqstore::Set(r, kContextKey, Context::WithValue(got.ctx, RestCtxKeyError, gofmt::error()));
      h(w, r);
      got = GetContext(r);
      if (got.err) {
        setHTTPErrorResponse(w, got.err);
        return;
      }
      SlotResult slot = getResponseValue(got.ctx);
      if (slot.err) {
        setHTTPErrorResponse(w, slot.err);
      } else if (slot.value) {
        setHTTPErrorResponse(w, slot.value);
      }
    };
  };
}

Handler XFrameOptionHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    h(w, r);
  };
}

}  // namespace rest
