#pragma once
// The frame every REST route runs in: the handler types, the adapters that
// wrap one handler in another, request logging, the per-request context, the
// token checks, and the conversion of a returned error into the JSON error
// answer. A route's whole chain comes from Chain:
//
//   rest::Handler h = rest::Chain({.handler = std::make_shared<MyHandler>(),
//                                  .check = rest::ValidateAuthenticationToken(zjwt::CertificateKeyStore),
//                                  .log_outside_context = true});
//
// Handlers and token checks both return their failure; the frame answers it.
// What a request carries through its chain (its context and a check's
// refusal) lives on the Request and ends with it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/https/https.h"
#include "zor/microservices/common/api/rest/context.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zjwt/zjwt.h"

namespace zlog {
class EntryFields;
}  // namespace zlog

namespace rest {

// ---- requests and answers ----------------------------------------------------

// A request as the handlers see it.
struct Request : https::Request {
  Request() = default;
  explicit Request(const https::Request& r) : https::Request(r) {}
  explicit Request(https::Request&& r) : https::Request(std::move(r)) {}
  // The request's form once read (ReadForm): its fields, the body it took
  // away (a form-encoded or multipart body) and why that body gave none.
  std::optional<https::Form> form;
  // The request context, made by WithContext; null outside it.
  ContextPtr ctx;
  // The error slot: a refusal that a token check hands on, for
  // ContextErrorAdapter to answer once the inner chain has returned.
  gofmt::error refusal;
  // The fields of every entry the request makes on its thread, opened empty
  // by Logger for the whole request (its status and end included); a handler
  // adds whom the request concerns. Null outside Logger.
  zlog::EntryFields* log_fields = nullptr;
};

// Where a handler writes its answer: header fields first, then the status,
// then the body. The first Write without a status sends status 200; header
// changes after the status has been written have no effect, and so has a
// second status.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual https::Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Bytes of an open file, after all that was written.
  virtual void WriteFile(const https::FileBody& file) = 0;
};

// A ResponseWriter that fills an https::Response, which the server sends once
// the handler has returned.
class ResponseBuffer final : public ResponseWriter {
 public:
  explicit ResponseBuffer(https::Response& out) : out_(out) {}
  https::Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteFile(const https::FileBody& file) override;
  // An answer that nobody wrote is 200 with an empty body.
  void Finish();

 private:
  https::Response& out_;
  https::Headers header_;
  bool wrote_ = false;
};

// An HTTP handler.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Serves handler on an https::Server: each request is copied into a Request
// and answered through a ResponseBuffer.
https::Handler ToServerHandler(Handler handler);

// A handler that returns its failure; no error means it has written its answer.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual gofmt::error ServeHTTP(ResponseWriter& w, Request& r) const = 0;
};

// A function that wraps one handler in another.
using Adapter = std::function<Handler(Handler)>;

// The error body: {"error":{"code":…,"message":…,"detail":…}}.
struct ErrResponse {
  pyxerr::RestErrorT Err;
};
GO_RECORD(ErrResponse, (Err, "error"))

// A writer that logs each explicit status ("http status=401(Unauthorized)")
// and forwards everything to w.
class ResponseLogger final : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& w) : w(w) {}
  https::Headers& Header() override { return w.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override { w.Write(data); }
  void WriteFile(const https::FileBody& file) override { w.WriteFile(file); }

 private:
  ResponseWriter& w;
};

// The request's context; fails with "Can't find ctx" outside WithContext.
gofmt::Result<ContextPtr> GetContext(const Request& r);

// Puts err into the request's error slot, for ContextErrorAdapter to answer
// (outside WithContext it is logged and dropped).
void SetRestHandlerError(Request& r, gofmt::error err);

// ---- the route chain -----------------------------------------------------------

// A token check: none lets the request go on to the handler; otherwise the
// refusal, which the frame answers as it answers a handler's error. A check
// may add values to r.ctx for the handler.
using Check = std::function<gofmt::error(Request& r)>;

// What a route's chain is made of.
struct ChainParts {
  std::shared_ptr<const RestHandler> handler;
  Check check;                       // null: no token is looked at
  bool log_outside_context = false;  // Logger outside WithContext, else inside it
};

// The chain a route runs in, from the outside in: Logger and WithContext in the
// order log_outside_context picks, ContextErrorAdapter, the check (when there
// is one), ErrorHandler, the handler. A refused request never reaches the
// handler; its refusal is answered by ContextErrorAdapter. The two orders
// differ only in the order of the debug entries.
Handler Chain(ChainParts parts);

// ---- adapters --------------------------------------------------------------

// Applies the adapters in list order (the first innermost), then, outermost,
// the clean-up that empties the request's context and error slot.
Handler Adapt(Handler h, const std::vector<Adapter>& adapters);

// Runs r and answers its error (setHTTPErrorResponse).
Handler ErrorHandler(std::shared_ptr<const RestHandler> r);

// Request logging at debug level: start, URL, request dump, status, method,
// URI and elapsed time, end. Credentials never appear in these entries. Opens
// the request's log_fields.
Adapter Logger();

// Gives the request a fresh context (r.ctx), with the deadline now + the
// request's "timeout" argument when that is a duration ("300ms", "5s"), and
// cancels it when the inner handler returns.
Adapter WithContext();

// Empties the error slot (r.refusal), runs the inner handler, and answers a
// refusal found in the slot afterwards. Outside WithContext it answers "Can't
// find ctx" instead.
Adapter ContextErrorAdapter();

// Sets X-Frame-Options: SAMEORIGIN, then runs h.
Handler XFrameOptionHandler(Handler h);

// The token checks (kind: the token key store to validate against). The
// access check takes "uauth" and "sauth" tokens whose role the route rules
// accept for the path, and adds "user" and "role" to the context; the refresh
// check takes "uref" on the user refresh paths and "sref" on "/auth/srv/"
// paths. Each logs its refusal before returning it.
Check ValidateAuthenticationToken(zjwt::KeyStore kind);
Check ValidateRefreshToken(zjwt::KeyStore kind);

// The JSON error answer of err: the status of its code, the body
// {"error":{...}} and a line feed.
void setHTTPErrorResponse(ResponseWriter& w, const gofmt::error& err);

// ---- request helpers ----------------------------------------------------------

// The request's form, read on first use and kept on r (r.form): the fields of
// a form-encoded body (POST, PUT, PATCH), then the query, then the fields of a
// multipart body. Reading it takes a form body out of r.body.
const https::Form& ReadForm(Request& r);
// The first form value of name in ReadForm(r), or "".
std::string FormValue(Request& r, std::string_view name);

// The query text without its "access_token" arguments.
std::string RedactQuery(std::string_view query);
// The request target, path and query, without "access_token" arguments.
std::string RedactedURI(const Request& r);
// The decoded path and, when there is a query, "?" and the query without
// "access_token" arguments.
std::string RedactedURL(const Request& r);

// A header name in its canonical form ("content-type" -> "Content-Type"); a
// name with characters that are not allowed in a field name stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The path with every byte escaped that may not stand in a URL path.
std::string EscapePath(std::string_view path);

}  // namespace rest
