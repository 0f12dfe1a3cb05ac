// Arbitrary bytes as the wire of one connection: the HTTP library's request
// parser (with the header and body limits of a server), the server's split of
// the request target,
// and the service's handler chain (X-Frame-Options, CORS, router with path
// cleaning and redirects, request logging, context, token checks, a JSON
// body decode, static files). Every request that parses is answered; none
// may crash or throw.
#include <utility>
// (utility first: Asio 1.74 uses std::exchange without it)
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gojson/gojson.h"
#include "platform/https/url.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/microservices/common/api/rest/router.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/zlog.h"

namespace {

namespace http = boost::beast::http;

struct Body {
  std::string Service;
  std::vector<std::string> Hosts;
};
GO_RECORD(Body, (Service, "service"), (Hosts, "hosts"))

// Decodes the body and answers 200, as the service's handlers begin.
class DecodeHandler final : public rest::RestHandler {
 public:
  gofmt::error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override {
    Body b;
    if (auto err = gojson::Decode(r.body, &b)) return err;
    w.WriteHeader(200);
    return nullptr;
  }
};

https::Handler* g_handler = nullptr;

void Init() {
  static testsupport::TempDir dir("request_fuzz");
  const testsupport::TestPki pki = testsupport::MakeTestPki(dir.file("pki"));
  if (zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki.server_cert, pki.server_key)) std::abort();
  gofmt::error err;
  zlog::Logger quiet;
  quiet.File = zlog::LogFile::Open("/dev/null", &err);
  quiet.LogLevel = "debug";  // the request logging runs too
  (void)zlog::ZlogInit(quiet);
  testsupport::WriteFile(dir.file("app/index.html"), "<html>index</html>");
  testsupport::WriteFile(dir.file("app/a/b.js"), "x");

  auto decode = std::make_shared<DecodeHandler>();
  auto chain = [&](rest::Check check) {
    return rest::Chain({.handler = decode, .check = std::move(check), .log_outside_context = true});
  };
  const rest::Routes routes = {
      {"Open", "POST", "/api/v1/config/checkservicestatus", chain(nullptr)},
      {"Access", "POST", "/api/v1/config/ips", chain(rest::ValidateAuthenticationToken(zjwt::CertificateKeyStore))},
      {"Refresh", "POST", "/api/v1/config/refreshauthtoken",
       chain(rest::ValidateRefreshToken(zjwt::CertificateKeyStore))},
      {"Slash", "POST", "/api/v1/config/dir/", chain(nullptr)},
  };
  static const auto router = rest::NewRouter(routes, true, dir.file("app"));
  rest::CorsOptions cors;
  cors.allowed_origins = {"*"};
  cors.allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"};
  cors.allow_credentials = true;
  g_handler =
      new https::Handler(rest::ToServerHandler(rest::XFrameOptionHandler(rest::CORS(cors, rest::AsHandler(router)))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  // Pipelined requests, one after the other, as on a kept-alive connection.
  for (int n = 0; n < 8 && !wire.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(65536);
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec || !parser.is_done()) return 0;
    wire.remove_prefix(used);
    auto& msg = parser.get();
    https::Request req;
    req.method = std::string(msg.method_string());
    req.version = int(msg.version());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = "127.0.0.1:1";
    if (!https::ParseTarget(std::string_view(msg.target().data(), msg.target().size()), req)) return 0;
    req.host = req.headers.Get("Host");
    https::Response resp;
    (*g_handler)(req, resp);
    if (resp.status < 100 || resp.status > 599) std::abort();
    if (resp.headers.Get("X-Frame-Options") != "SAMEORIGIN") std::abort();
  }
  return 0;
}
