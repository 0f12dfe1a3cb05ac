// The REST frame over real TLS: adapter chains, token checks, error answers,
// router and static files, CORS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <mutex>

#include "platform/gojson/gojson.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/api/rest/router.h"
#include "zor/shared/zlog/zlog.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using rest::testing::Exchange;
using rest::testing::RequestText;

// The msg values of the log lines, in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = log.find(" msg=", pos)) != std::string::npos) {
    // The search text starts with a space so that a longer field name ending in msg= does not
    // match; the five characters skipped are that space, msg and the equals sign.
    pos += 5;
    std::string m;
    // A quoted value is unescaped up to its closing quote. As pos then rests on that quote, a "
    // msg=" inside a quoted message is not taken for a new entry.
    if (log[pos] == '"') {
      for (++pos; pos < log.size() && log[pos] != '"'; ++pos) {
        if (log[pos] == '\\') {
          char e = log[++pos];
          // An escaped n or t becomes the control character, and another escaped character stands
          // for itself, so \" gives a plain quote. Entries such as "ServeHTTP: Start\n" therefore
          // end in a real newline when the tests compare them.
          m.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        } else {
          m.push_back(log[pos]);
        }
      }
    } else {
      // A bare value ends at the next space or line end. At the end of the log, end is npos, and
      // substr then takes what is left.
      size_t end = log.find_first_of(" \n", pos);
      m = log.substr(pos, end - pos);
    }
    out.push_back(m);
  }
  return out;
}

// What the route handler saw.
struct Seen {
  // Handler calls add up here, while the fields below hold what the latest call wrote. Zero after
  // a request shows that something ahead of the handler answered it.
  int calls = 0;
  std::string user, role, body, ctx_err;
  // Empty when the context had no deadline, so a test can tell an ignored timeout argument from
  // one that was used.
  std::optional<rest::Context::Clock::time_point> deadline;
  std::weak_ptr<const rest::Context> ctx;  // must not outlive the request
};

// The handler at the end of the server's chains. It copies what it finds in the request and its
// context into the shared Seen, then returns the result fixed at construction, so one class plays
// both the route that succeeds and the routes that fail. It keeps a plain pointer to the Seen,
// which must outlive the server.
class Probe final : public rest::RestHandler {
 public:
  Probe(Seen* seen, gofmt::error result) : seen_(seen), result_(std::move(result)) {}
  gofmt::error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override {
    // The mutex is static because several Probe objects write to the same Seen; a lock per object
    // would not keep them apart.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    ++seen_->calls;
    seen_->body = r.body;
    auto ctx = rest::GetContext(r);
    if (ctx.ok()) {
      auto text = [&](const char* k) {
        // An absent key gives a null pointer and is recorded as an empty string. The cast expects
        // a std::string under both keys and throws on another type.
        const std::any* v = (*ctx)->Value(rest::keystr(k));
        return v ? std::any_cast<std::string>(*v) : std::string();
      };
      seen_->user = text("user");
      seen_->role = text("role");
      seen_->deadline = (*ctx)->Deadline();
      // Only a weak reference is kept, since a shared one would itself keep the context alive and
      // defeat the test that asks whether it has expired.
      seen_->ctx = *ctx;
    } else {
      seen_->ctx_err = gofmt::ErrorText(ctx.err());
    }
    // The body is written only on success. A failing handler writes nothing and leaves the answer
    // to the chain, which builds it from the returned error.
    if (!result_) w.Write("handled");
    return result_;
  }

 private:
  Seen* seen_;
  gofmt::error result_;
};

// Readable names for the last field given to rest::Chain. With true, the logging adapter wraps the
// context adapter, so "ServeHTTP: Start" is logged before "WithContext"; with false, the two
// entries change places.
constexpr bool kLogFirst = true;
constexpr bool kContextFirst = false;

// The fixture runs one TLS server for the whole suite, with its keys, log file, web folder and
// routes built once. Tests talk to it through Post or Exchange, read what the handler saw from
// seen_ and cut their own part out of the common log with LogMark and LogSince. Only seen_ is
// reset between tests, so a test must not leave other shared state changed.
class RestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("resttest");
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->file("pki")));
    // Tokens are signed with the server's TLS key pair. The key store has to be set up before
    // Token can issue anything and before the checks see a token.
    ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_->server_cert, pki_->server_key), nullptr);
    gofmt::error err;
    log_path_ = dir_->file("rest.log");
    auto file = zlog::LogFile::Open(log_path_, &err);
    ASSERT_TRUE(file) << gofmt::ErrorText(err);
    // The level must be debug: the tests that count chain entries expect debug entries among them,
    // and a higher level would drop those.
    zlog::ZlogInit({file, "debug", "test"});

    app_ = dir_->file("app");
    fs::create_directories(app_ + "/js");
    fs::create_directories(app_ + "/empty");
    testsupport::WriteFile(app_ + "/index.html", "<html>index</html>");
    testsupport::WriteFile(app_ + "/js/app.js", "var a = 1;");
    // The secret lies beside the web folder, not in it. Requests that climb with .. must not reach
    // it, and neither must the link made next, which sits inside the folder but points out of it.
    testsupport::WriteFile(dir_->file("secret.txt"), "secret");
    fs::create_symlink(dir_->file("secret.txt"), app_ + "/leak.txt");

    // One record serves every Probe. Its address is handed to the handlers here, so it must stay
    // the same until the server is gone.
    seen_ = new Seen;
    auto ok = std::make_shared<Probe>(seen_, nullptr);
    const rest::Check access = rest::ValidateAuthenticationToken(zjwt::CertificateKeyStore);
    const rest::Check refresh = rest::ValidateRefreshToken(zjwt::CertificateKeyStore);
    // Each entry gives name, method, path and handler chain. A null check makes a route that needs
    // no token. The two refresh routes share one check and differ in path, which is what decides
    // the token type they take. The last two routes fail on purpose, one with a plain error and
    // one with a coded error.
    rest::Routes routes = {
        {"L", "POST", "/api/v1/config/validatecerts", rest::Chain({ok, access, kLogFirst})},
        {"C", "POST", "/api/v1/config/zordetailedconfigstatus", rest::Chain({ok, access, kContextFirst})},
        {"Open", "POST", "/api/v1/config/healthcheck", rest::Chain({ok, nullptr, kContextFirst})},
        {"Ips", "POST", "/api/v1/config/ips", rest::Chain({ok, access, kContextFirst})},
        {"Refresh", "POST", "/api/v1/config/refreshauthtoken", rest::Chain({ok, refresh, kContextFirst})},
        {"SrvRefresh", "POST", "/api/v1/auth/srv/refresh", rest::Chain({ok, refresh, kContextFirst})},
        {"Plain", "POST", "/plain",
         rest::Chain({std::make_shared<Probe>(seen_, gofmt::NewError("disk <full> & gone")), nullptr, kContextFirst})},
        {"Coded", "POST", "/coded",
         rest::Chain({std::make_shared<Probe>(seen_, pyxerr::New("ErrNotInTheTable", "what <happened>",
                                                                 pyxerr::New(pyxerr::ErrConfigReadFailed, "inner"))),
                      nullptr, kContextFirst})},
    };
    auto router = rest::NewRouter(routes, true, app_);
    // Any origin is accepted, with credentials. PATCH is left out of the methods, which gives the
    // CORS table a method to be refused.
    rest::CorsOptions cors{{"*"}, {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"}, true};
    https::ServerOptions o;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; tests ask
    // server_->port() for the real one.
    o.port = "0";
    o.tls.cert_file = pki_->server_cert;
    o.tls.key_file = pki_->server_key;
    // The order of wrapping matters. The X-Frame-Options adapter is outermost, so its header is
    // also on the answers CORS gives by itself, such as a refused preflight, and on the router's
    // redirects and files.
    server_ = new https::Server(
        o, rest::ToServerHandler(rest::XFrameOptionHandler(rest::CORS(cors, rest::AsHandler(router)))));
    ASSERT_EQ(server_->Start(), nullptr);
  }
  static void TearDownTestSuite() {
    // The server goes first because its handlers point into seen_, and the folder goes last
    // because the key and log files lie in it. After a failed assertion in the setup the later
    // pointers are still null, and deleting null does nothing.
    delete server_;
    delete seen_;
    delete pki_;
    delete dir_;
  }

  // The contents are replaced, not the object, because the handlers hold its address.
  void SetUp() override { *seen_ = Seen{}; }

  // A token of the type ("" = no type claim at all).
  static std::string Token(const std::string& type, const std::string& role = "executeadmin") {
    // The roles claim is what the handler later finds in the context as role, and sub is what it
    // finds as user. The default role is one that the validatecerts route accepts.
    zjwt::Claims c{{"jti", "6f1c2f4e-0000-4000-8000-000000000001"}, {"sub", "cn=admin,o=org"}, {"roles", role}};
    if (!type.empty()) c["type"] = type;
    auto t = zjwt::NewToken(zjwt::CertificateKeyStore, c, 120 * gotime::Second);
    EXPECT_EQ(t.err(), nullptr);
    return t->token;
  }

  // Sends one POST on a new connection. With an empty token no Authorization header is sent at
  // all, which is how tests give the token by query or form instead, or leave it out.
  static rest::testing::Answer Post(const std::string& target, const std::string& token = "",
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    const std::string& body = "") {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return Exchange(server_->port(), RequestText("POST", target, headers, body));
  }

  // The log text written since the call's start.
  static size_t LogMark() { return testsupport::ReadFile(log_path_).size(); }
  // The mark is the file size in bytes before the request, so the text from that offset on is what
  // was logged after it.
  static std::string LogSince(size_t mark) { return testsupport::ReadFile(log_path_).substr(mark); }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
  static std::string log_path_, app_;
  static Seen* seen_;
  static https::Server* server_;
};
testsupport::TempDir* RestTest::dir_ = nullptr;
testsupport::TestPki* RestTest::pki_ = nullptr;
std::string RestTest::log_path_, RestTest::app_;
Seen* RestTest::seen_ = nullptr;
https::Server* RestTest::server_ = nullptr;

// ---- error answers ----

TEST(ErrorAnswer, BodyStatusAndHeaders) {
  struct Case {
    const char* name;
    gofmt::error err;
    int status;
    const char* body;
  } cases[] = {
      {"coded with user message", pyxerr::New(pyxerr::ErrAccessDenied, "Permission denied"), 401,
       R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"},
      {"code without user message, wrapped cause", pyxerr::New("ErrOdd", "a<b", gofmt::NewError("x&y")), 500,
       R"({"error":{"code":"ErrOdd","message":"Unknown internal error occurred","detail":"a\u003cb, x\u0026y"}})"},
      {"foreign error", gofmt::NewError("boom <1>"), 500,
       R"({"error":{"code":"ErrInternalError","message":"boom \u003c1\u003e","detail":""}})"},
      {"input error", pyxerr::New(pyxerr::ErrInvalidInput, "bad"), 400, nullptr},
  };
  for (const auto& c : cases) {
    https::Response out;
    rest::ResponseBuffer w(out);
    rest::setHTTPErrorResponse(w, c.err);
    // The response is read only after Finish, as in the other tests that use a buffer without a
    // server.
    w.Finish();
    EXPECT_EQ(out.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(out.body, std::string(c.body) + "\n") << c.name;
    }
    EXPECT_EQ(out.headers.Get("Content-Type"), "application/json; charset=UTF-8") << c.name;
    EXPECT_EQ(out.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

TEST(ResponseBuffer, FirstStatusWinsAndLateHeadersDoNotCount) {
  https::Response out;
  rest::ResponseBuffer w(out);
  w.Header().Set("A", "1");
  // The first Write fixes status 200 and the headers set so far. The later 500 and header B
  // therefore have no effect, while the body still grows to "xy".
  w.Write("x");
  w.WriteHeader(500);
  w.Header().Set("B", "2");
  w.Write("y");
  w.Finish();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "xy");
  EXPECT_EQ(out.headers.Get("A"), "1");
  EXPECT_FALSE(out.headers.Has("B"));
}

TEST_F(RestTest, HandlerErrorsBecomeJsonAnswers) {
  auto a = Post("/plain");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"disk \\u003cfull\\u003e \\u0026 gone\","
            "\"detail\":\"\"}}\n");
  EXPECT_EQ(a.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  // The code of this error is not in the message table, so the client gets status 500 and the
  // general message. The cause appears in detail with its own code in front of its text.
  a = Post("/coded");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body,
              HasSubstr("\"message\":\"Unknown internal error occurred\",\"detail\":\"what \\u003chappened\\u003e, "
                        "ErrConfigReadFailed: inner\""));
}

// ---- token checks ----

TEST_F(RestTest, AccessCheckRefusals) {
  // Each row is refused with 401, even the one whose token is valid but whose role does not fit;
  // only code, message and detail tell the cases apart. Details are compared by their start
  // because the first row's text goes on with a cause not spelled out here.
  struct Case {
    const char* name;
    std::string token;
    const char* code;
    const char* message;
    const char* detail_start;
  } cases[] = {
      {"no token", "", "ErrTokenInvalidOrExpired", "Unknown internal error occurred",
       "Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, "},
      {"bad signature", Token("uauth").substr(0, Token("uauth").size() - 4) + "AAAA", "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Token validataion failed, "},
      {"refresh token", Token("uref"), "ErrTokenInvalidOrExpired", "Unknown internal error occurred",
       "Invalid token type"},
      {"role that does not fit", Token("uauth", "readadmin"), "ErrAccessDenied", "Access denied", "Permission denied"},
      {"no type claim", Token(""), "ErrTokenInvalidOrExpired", "Unknown internal error occurred", "Invalid token type"},
  };
  for (const auto& c : cases) {
    // The two routes have the same check but opposite adapter order, so a refusal must look the
    // same to the client in both.
    for (const char* path : {"/api/v1/config/validatecerts", "/api/v1/config/zordetailedconfigstatus"}) {
      auto a = Post(path, c.token);
      EXPECT_EQ(a.status, 401) << c.name << " " << path;
      gojson::Value v;
      // A body that is not JSON ends the test here, since the lookups below need the parsed
      // object.
      ASSERT_EQ(gojson::Parse(a.body, &v), nullptr) << a.raw;
      EXPECT_EQ(v["error"]["code"], c.code) << c.name;
      EXPECT_EQ(v["error"]["message"], c.message) << c.name;
      EXPECT_THAT(v["error"]["detail"].get<std::string>(), StartsWith(c.detail_start)) << c.name;
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(a.headers.Get("X-Frame-Options"), "SAMEORIGIN");
    }
  }
  // A refusal must end the chain before the handler, so ten refused requests leave the count at
  // zero.
  EXPECT_EQ(seen_->calls, 0);
}

TEST_F(RestTest, AccessTokenReachesTheHandlerWithUserAndRole) {
  for (const char* type : {"uauth", "sauth"}) {
    auto a = Post("/api/v1/config/validatecerts", Token(type, "rootadmin"));
    EXPECT_EQ(a.status, 200) << type << a.raw;
    EXPECT_EQ(a.body, "handled");
  }
  EXPECT_EQ(seen_->calls, 2);
  EXPECT_EQ(seen_->user, "cn=admin,o=org");
  EXPECT_EQ(seen_->role, "rootadmin");
  // The token may come as the access_token argument too.
  EXPECT_EQ(Post("/api/v1/config/ips?access_token=" + Token("uauth")).status, 200);
  // The handler's context must have no owner left once the request is answered. A reference kept
  // somewhere in the chain would make this fail.
  EXPECT_TRUE(seen_->ctx.expired());
}

TEST_F(RestTest, RefreshCheckTakesTheTypeOfThePath) {
  struct Case {
    const char* path;
    const char* type;
    int status;
  } cases[] = {
      {"/api/v1/config/refreshauthtoken", "uref", 200},
      {"/api/v1/config/refreshauthtoken", "uauth", 401},
      {"/api/v1/config/refreshauthtoken", "sref", 401},
      {"/api/v1/config/refreshauthtoken", "", 401},
      {"/api/v1/auth/srv/refresh", "sref", 200},
      {"/api/v1/auth/srv/refresh", "uref", 401},
      // Only the path counts, not the query.
      {"/api/v1/config/refreshauthtoken?x=/auth/srv/", "sref", 401},
      {"/api/v1/auth/srv/refresh?x=config/refreshauthtoken", "uref", 401},
  };
  for (const auto& c : cases) {
    auto a = Post(c.path, Token(c.type));
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.type;
    if (c.status == 401) {
      EXPECT_THAT(a.body, HasSubstr("\"detail\":\"Invalid token type\"")) << c.path;
    }
  }
}

TEST_F(RestTest, TokenlessRouteNeedsNoToken) {
  auto a = Post("/api/v1/config/healthcheck");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "handled");
}

TEST_F(RestTest, LogEntriesInChainOrderWithoutCredentials) {
  // A token of the refresh type is refused on this access route, so the log also holds the
  // refusal's entries, and those must be free of the token too.
  const std::string token = Token("uref");
  auto mark = LogMark();
  Post("/api/v1/config/validatecerts?a=1&access_token=" + token + "&b=2", "",
       {{"Authorization", "Bearer " + token}, {"x-b", "1"}, {"X-A", "2"}, {"X-B", "3"}});
  std::string log = LogSince(mark);
  // The end of the token is part of its signature, which differs between tokens, whereas the start
  // is alike in tokens of the same kind. Twenty characters are enough to find it, whether it
  // leaked from the query or from the header.
  EXPECT_THAT(log, Not(HasSubstr(token.substr(token.size() - 20))));
  auto m = Messages(log);
  // Exactly nine entries are required before they are indexed. An entry added to or dropped from
  // the chain shifts the positions below and in the second half.
  ASSERT_EQ(m.size(), 9u) << log;
  EXPECT_EQ(m[0], "ServeHTTP: Start\n");
  EXPECT_EQ(m[1], "URL=/api/v1/config/validatecerts URI=/api/v1/config/validatecerts?a=1&b=2\n");
  EXPECT_THAT(m[2], StartsWith("&{Method:POST URL:/api/v1/config/validatecerts?a=1&b=2 Proto:HTTP/1.1 Header:map["));
  EXPECT_THAT(m[2], HasSubstr(" X-A:[2] X-B:[1 3]"));  // canonical names, sorted, values in order
  EXPECT_THAT(m[3], StartsWith("WithContext: r=0x"));
  EXPECT_EQ(m[4], "[/api/v1/config/validatecerts?a=1&b=2]");  // the check's debug entry
  EXPECT_EQ(m[5], "[/api/v1/config/validatecerts?a=1&b=2]");  // its refusal
  EXPECT_EQ(m[6], "http status=401(Unauthorized)\n");
  EXPECT_THAT(m[7], StartsWith("POST\t/api/v1/config/validatecerts?a=1&b=2\t"));
  EXPECT_EQ(m[8], "ServeHTTP: End\n");
  EXPECT_THAT(log, HasSubstr("level=error"));

  mark = LogMark();
  Post("/api/v1/config/zordetailedconfigstatus");
  m = Messages(LogSince(mark));
  ASSERT_EQ(m.size(), 9u);
  // This route has the context adapter outside, so the WithContext entry moves from fourth place
  // to first and the number of entries stays the same.
  EXPECT_THAT(m[0], StartsWith("WithContext: r=0x"));
  EXPECT_EQ(m[1], "ServeHTTP: Start\n");
  EXPECT_EQ(m[8], "ServeHTTP: End\n");
}

// ---- the chain builder ----

// Logs "<name>\n" at debug level, so that the log shows where in the chain it ran.
void Mark(const char* name) { zlog::LogFields{zlog::mod::REST, zlog::op::HANDLER, nullptr}.Debugf("%s\n", name); }

// A counterpart of Probe that records its place in the log instead of the request's data, so the
// order of check and handler can be read together with the adapters' own entries.
class MarkingHandler final : public rest::RestHandler {
 public:
  explicit MarkingHandler(gofmt::error result) : result_(std::move(result)) {}
  gofmt::error ServeHTTP(rest::ResponseWriter& w, rest::Request&) const override {
    Mark("handler");
    if (!result_) w.Write("handled");
    return result_;
  }

 private:
  gofmt::error result_;
};

// Runs the chain directly on a hand-made request, without a server, and compares both log and
// answer for each combination of order and outcome. A refusal skips the handler entry, yet the
// closing "POST" and "ServeHTTP: End" entries still come.
TEST_F(RestTest, ChainRunsItsPartsInOrderAndAnswersRefusals) {
  const gofmt::error denied = pyxerr::New(pyxerr::ErrAccessDenied, "Permission denied");
  // This error has no code. The log names it ErrUnknown, while the client's body says
  // ErrInternalError.
  const gofmt::error broken = gofmt::NewError("broken");
  enum CheckKind { kNoCheck, kPasses, kRefuses };
  struct Answer {
    int status;
    const char* body;
    const char* content_type;
  };
  // What the client gets: the handler's own answer, or the error answer of a
  // coded refusal or of a foreign error.
  const Answer handled{200, "handled", ""};
  const Answer refused{401,
                       R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"
                       "\n",
                       "application/json; charset=UTF-8"};
  const Answer failed{500,
                      R"({"error":{"code":"ErrInternalError","message":"broken","detail":""}})"
                      "\n",
                      "application/json; charset=UTF-8"};
  struct Case {
    const char* name;
    bool log_outside_context;
    CheckKind check;
    gofmt::error handler_result;
    std::vector<std::string> messages;  // each entry's start, in order
    Answer answer;
  } cases[] = {
      // clang-format off
      {"log first, check passes", kLogFirst, kPasses, nullptr,
       {"ServeHTTP: Start", "URL=/chain URI=/chain?a=1", "&{Method:POST", "WithContext: r=0x", "check", "handler",
        "POST\t/chain?a=1\t", "ServeHTTP: End"}, handled},
      {"context first, check passes", kContextFirst, kPasses, nullptr,
       {"WithContext: r=0x", "ServeHTTP: Start", "URL=", "&{", "check", "handler", "POST\t", "ServeHTTP: End"},
       handled},
      {"log first, refused", kLogFirst, kRefuses, nullptr,
       {"ServeHTTP: Start", "URL=", "&{", "WithContext: r=0x", "check", "http status=401(Unauthorized)", "POST\t",
        "ServeHTTP: End"}, refused},
      {"context first, refused", kContextFirst, kRefuses, nullptr,
       {"WithContext: r=0x", "ServeHTTP: Start", "URL=", "&{", "check", "http status=401(Unauthorized)", "POST\t",
        "ServeHTTP: End"}, refused},
      {"no check, the handler fails", kContextFirst, kNoCheck, broken,
       {"WithContext: r=0x", "ServeHTTP: Start", "URL=", "&{", "handler", "ErrorHandler: default - ErrUnknown: broken",
        "http status=500(Internal Server Error)", "POST\t", "ServeHTTP: End"}, failed},
      // clang-format on
  };
  for (const auto& c : cases) {
    // Stays empty for kNoCheck, which the chain takes as a route without a check.
    rest::Check check;
    if (c.check != kNoCheck) {
      // The result is chosen when the lambda is made and stored in it: the denied error for
      // kRefuses, null for kPasses. A null result lets the chain go on to the handler.
      check = [refusal = c.check == kRefuses ? denied : nullptr](rest::Request& r) {
        Mark("check");
        EXPECT_NE(r.ctx, nullptr);  // checks run inside the context
        return refusal;
      };
    }
    rest::Handler chain =
        rest::Chain({std::make_shared<MarkingHandler>(c.handler_result), check, c.log_outside_context});
    rest::Request r;
    r.method = "POST";
    r.target = "/chain?a=1";
    r.raw_path = r.path = "/chain";
    // Path and query are set apart as well as in target, because the chain logs both forms:
    // URL=/chain and URI=/chain?a=1.
    r.query = "a=1";
    https::Response out;
    rest::ResponseBuffer w(out);
    auto mark = LogMark();
    chain(w, r);
    w.Finish();

    // Entries are matched by their start because some end in text that changes from run to run,
    // such as the request's address after r=0x. The array matcher still demands the exact number
    // and order.
    std::vector<::testing::Matcher<std::string>> want;
    for (const auto& m : c.messages) want.push_back(StartsWith(m));
    EXPECT_THAT(Messages(LogSince(mark)), ElementsAreArray(want)) << c.name;
    EXPECT_EQ(out.status, c.answer.status) << c.name;
    EXPECT_EQ(out.body, c.answer.body) << c.name;
    EXPECT_EQ(out.headers.Get("Content-Type"), c.answer.content_type) << c.name;
    // Nothing of the request's chain stays on it.
    EXPECT_EQ(r.ctx, nullptr) << c.name;
    EXPECT_EQ(r.refusal, nullptr) << c.name;
  }
}

TEST_F(RestTest, ContextDeadlineFromTheTimeoutArgument) {
  // Taken before the request is sent, so the deadline cannot be earlier than this plus 5 seconds.
  // The upper bound leaves a further minute for a slow machine.
  auto before = rest::Context::Clock::now();
  Post("/api/v1/config/healthcheck?timeout=5s");
  ASSERT_TRUE(seen_->deadline);
  EXPECT_GE(*seen_->deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*seen_->deadline, before + std::chrono::seconds(65));
  // A number without a unit, an empty value and a word are not durations. They are ignored rather
  // than refused: the handler still runs and overwrites the earlier deadline with none.
  for (const char* t : {"5", "", "soon"}) {
    Post(std::string("/api/v1/config/healthcheck?timeout=") + t);
    EXPECT_FALSE(seen_->deadline) << t;
  }
  // From a form body, which the handler then no longer gets; a token in that
  // form still counts.
  auto a = Post("/api/v1/config/ips", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
                "timeout=1h&access_token=" + Token("uauth"));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(seen_->deadline);
  // Looking for the arguments in a form uses the body up, so the handler finds it empty, although
  // both timeout and token from it took effect.
  EXPECT_EQ(seen_->body, "");
  std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"timeout\"\r\n\r\n2m\r\n--XyZ--\r\n";
  Post("/api/v1/config/healthcheck", "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart);
  EXPECT_TRUE(seen_->deadline);
  // A JSON body stays.
  Post("/api/v1/config/healthcheck", "", {{"Content-Type", "application/json"}}, "{\"a\":1}");
  EXPECT_EQ(seen_->body, "{\"a\":1}");
}

// The time left of a deadline of the smallest timeout lies beyond the range
// of a duration: the context's description holds it at the range's end.
TEST_F(RestTest, TheDescribedTimeLeftOfTheSmallestTimeoutSaturates) {
  auto mark = LogMark();
  // This is the lowest 64-bit count of nanoseconds, -9223372036854775808. The time left is
  // measured a moment after the deadline was set, so it would fall below that value and is held
  // there instead of wrapping round to a positive one.
  auto a = Post("/api/v1/config/healthcheck?timeout=-2562047h47m16.854775808s");
  // A deadline long past does not stop the request; the handler still runs and answers.
  EXPECT_EQ(a.status, 200) << a.raw;
  ASSERT_TRUE(seen_->deadline);
  const std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr(" [-2562047h47m16.854775808s])")) << log;
}

// ---- router and static files ----

TEST_F(RestTest, RouterCleansPathsAndServesTheWebApplication) {
  // Paths are decoded and cleaned before lookup, and .. cannot climb above the root:
  // /%2e%2e/%2e%2e/secret.txt is redirected to /secret.txt, which is then looked for inside the
  // web folder. What is neither route nor file gets index.html with status 200, so the web
  // application can handle its own paths. Redirects from the file part are relative, such as js/
  // or ../nowhere.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // nullptr: none expected
    const char* body;      // nullptr: not checked
  } cases[] = {
      {"POST", "/api/v1/config/ips/?x=1", 301, "/api/v1/config/ips?x=1", nullptr},
      {"POST", "/api/v1//config/./healthcheck", 301, "/api/v1/config/healthcheck", nullptr},
      {"GET", "/js/../../../etc/passwd", 301, "/etc/passwd", nullptr},
      {"GET", "/%2e%2e/%2e%2e/secret.txt", 301, "/secret.txt", nullptr},
      {"GET", "/secret.txt", 200, nullptr, "<html>index</html>"},  // outside the folder: not there
      {"GET", "/leak.txt", 403, nullptr, nullptr},                 // a link out of the folder
      {"GET", "/a%00b", 400, nullptr, nullptr},
      {"GET", "/api/v1/config/validatecerts", 200, nullptr, "<html>index</html>"},  // route path, other method
      {"POST", "/api/v1/config/nosuchroute", 200, nullptr, "<html>index</html>"},
      {"GET", "/", 200, nullptr, "<html>index</html>"},
      {"GET", "/js/app.js", 200, nullptr, "var a = 1;"},
      {"GET", "/js", 301, "js/", nullptr},
      {"GET", "/empty/", 200, nullptr, "<html>index</html>"},
      {"GET", "/js/index.html", 301, "./", nullptr},
      {"GET", "/nowhere/", 301, "../nowhere", nullptr},
      {"GET", "/%0d%0aSet-Cookie:%20x/", 301, "../%0D%0ASet-Cookie:%20x", nullptr},
  };
  for (const auto& c : cases) {
    // The target goes out exactly as written. A client that tidied up paths would hide the very
    // cases tested here.
    auto a = Exchange(server_->port(), RequestText(c.method, c.target));
    EXPECT_EQ(a.status, c.status) << c.target << "\n" << a.raw;
    if (c.location) {
      EXPECT_EQ(a.headers.Get("Location"), c.location) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    EXPECT_EQ(a.headers.Get("X-Frame-Options"), "SAMEORIGIN") << c.target;
    // The encoded line break in the last row must stay encoded in Location. Written out raw, it
    // would start a header line of its own.
    EXPECT_FALSE(a.headers.Has("Set-Cookie")) << c.target;
  }
  auto a = Exchange(server_->port(), RequestText("GET", "/js/app.js"));
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  a = Exchange(server_->port(), RequestText("GET", "/whatever"));
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // None of the requests may run a route handler, not even those whose path matches a route in
  // another method or with an extra slash.
  EXPECT_EQ(seen_->calls, 0);
}

TEST(RouterFind, TakesTheFirstRouteOfTheMethodInEitherTrailingSlashForm) {
  // The handlers are null because the routes are only looked up, not called. A2 repeats the method
  // and path of A and must never be found, as the first match wins.
  rest::Routes routes = {{"A", "POST", "/a", nullptr},
                         {"B", "POST", "/b/", nullptr},
                         {"A2", "POST", "/a", nullptr},
                         {"G", "GET", "/a/", nullptr}};
  auto router = rest::NewRouter(routes, false, "");
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // nullptr: none
    bool other_form;
  } cases[] = {
      {"POST", "/a", "A", false},       {"POST", "/a/", "A", true},    {"POST", "/b/", "B", false},
      {"POST", "/b", "B", true},        {"GET", "/a/", "G", false},    {"GET", "/a", "G", true},
      {"POST", "/a//", nullptr, false}, {"PUT", "/a", nullptr, false}, {"POST", "/ab", nullptr, false},
      {"POST", "", nullptr, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the test fails if Find leaves it unset,
    // including when it finds no route. Only one trailing slash may differ: /a/ finds A, but /a//
    // finds nothing.
    bool other_form = !c.other_form;
    const rest::Route* r = router->Find(c.method, c.path, &other_form);
    EXPECT_EQ(r == nullptr ? std::string("none") : r->Name, c.route == nullptr ? "none" : c.route)
        << c.method << " " << c.path;
    EXPECT_EQ(other_form, c.other_form) << c.method << " " << c.path;
  }
}

// The server looks a request's route up to choose the thread that runs it;
// the router then serves from that lookup instead of searching again, but
// only from one made by itself for the request as it stands.
TEST(RouterLookup, ARequestIsLookedUpOnceOnItsWay) {
  auto answer = [](std::string body) { return [body](rest::ResponseWriter& w, rest::Request&) { w.Write(body); }; };
  const rest::Routes routes = {
      {"A", "POST", "/a", answer("A")}, {"B", "POST", "/b", answer("B")}, {"C", "POST", "/c/", answer("C")}};
  auto router = rest::NewRouter(routes, false, "");
  // Has the same routes but is a different router, which shows that a kept lookup is tied to the
  // router that made it and not to equal contents.
  auto another = rest::NewRouter(routes, false, "");
  // Joins status, Location and body into one text, so "200 B" shows which handler ran and "301
  // /c/" shows a redirect with an empty body.
  auto serve = [](const rest::Router& by, rest::Request& r) {
    https::Response out;
    rest::ResponseBuffer w(out);
    by.ServeHTTP(w, r);
    w.Finish();
    return std::to_string(out.status) + " " + out.headers.Get("Location") + out.body;
  };
  rest::Request r;
  r.method = "POST";
  r.path = "/a";
  bool other_form = true;
  const rest::Route* found = router->Lookup(r, &other_form);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name, "A");
  EXPECT_FALSE(other_form);
  // The pointer form of any_cast gives null when the note holds something else. It points into the
  // request's own note, so a change made through it changes what the router will find there.
  auto* kept = std::any_cast<rest::RouteLookup>(&r.note);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(router->Lookup(r, &other_form), found);

  // What is kept is what is served: a kept answer naming B is taken as it is.
  kept->route = router->Get("B");
  EXPECT_EQ(serve(*router, r), "200 B");
  EXPECT_EQ(router->Lookup(r, &other_form)->Name, "B");
  // A lookup by another router, or for another method or path, is not.
  EXPECT_EQ(serve(*another, r), "200 A");
  // Spoils one field at a time. The kept route still names B, so an answer of A proves that the
  // router dropped the stale lookup and searched again by the request's real method and path.
  for (std::string rest::RouteLookup::*field : {&rest::RouteLookup::method, &rest::RouteLookup::path}) {
    rest::RouteLookup stale = *kept;
    stale.*field = "/x";
    rest::Request copy = r;
    copy.note = stale;
    EXPECT_EQ(serve(*router, copy), "200 A");
  }

  // The other trailing-slash form is kept too, and answered with the redirect.
  rest::Request slash;
  slash.method = "POST";
  slash.path = "/c";
  EXPECT_EQ(router->Lookup(slash, &other_form)->Name, "C");
  EXPECT_TRUE(other_form);
  EXPECT_EQ(serve(*router, slash), "301 /c/");
}

// ---- CORS ----

TEST_F(RestTest, CorsTable) {
  // A preflight is answered without reaching the handler: 400 without a requested method, 405 for
  // a method not listed, 403 for a header not allowed. Authorization is refused because no extra
  // headers were configured, while the names in the default-headers row pass despite spaces, lower
  // case and an empty item. The allowed method is named for PUT but not for POST.
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool reaches_handler;
    const char* allow_origin;   // "" = absent
    const char* allow_methods;  // "" = absent
  } cases[] = {
      // clang-format off
      {"OPTIONS without Origin", "OPTIONS", {}, 200, false, "", ""},
      {"POST without Origin", "POST", {}, 200, true, "", ""},
      {"preflight without method", "OPTIONS", {{"Origin", "https://a"}}, 400, false, "", ""},
      {"preflight, method not allowed", "OPTIONS",
       {{"Origin", "https://a"}, {"Access-Control-Request-Method", "PATCH"}}, 405, false, "", ""},
      {"preflight, other header", "OPTIONS",
       {{"Origin", "https://a"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Accept, Authorization"}}, 403, false, "", ""},
      {"preflight, default headers", "OPTIONS",
       {{"Origin", "https://a"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", " accept ,content-language,"}}, 200, false, "*", ""},
      {"preflight, PUT", "OPTIONS", {{"Origin", "https://a"}, {"Access-Control-Request-Method", "PUT"}}, 200, false,
       "*", "PUT"},
      {"POST with Origin", "POST", {{"Origin", "https://a"}}, 200, true, "*", ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    // Reset for each row because SetUp runs only once per test.
    seen_->calls = 0;
    auto a = Exchange(server_->port(), RequestText(c.method, "/api/v1/config/healthcheck", c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
    EXPECT_EQ(seen_->calls, c.reaches_handler ? 1 : 0) << c.name;
    if (!c.reaches_handler) {
      EXPECT_EQ(a.body, "") << c.name;
    }
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), c.allow_methods) << c.name;
    // The credentials header goes together with the origin header: a row that expects no origin
    // must not have it either.
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Credentials"), *c.allow_origin ? "true" : "") << c.name;
    EXPECT_EQ(a.headers.Get("X-Frame-Options"), "SAMEORIGIN") << c.name;
  }
}

// ---- helpers ----

TEST(RequestHelpers, RedactionAndSpelling) {
  EXPECT_EQ(rest::RedactQuery("a=1&access_token=x&b=2"), "a=1&b=2");
  // The name is decoded before it is compared, so writing the underscore as %5F does not keep the
  // token in the text.
  EXPECT_EQ(rest::RedactQuery("access%5Ftoken=x"), "");
  // A part between two & signs that holds a semicolon is dropped whole, harmless a=1 included,
  // since the token may stand behind the semicolon.
  EXPECT_EQ(rest::RedactQuery("a=1;access_token=x"), "");
  EXPECT_EQ(rest::RedactQuery("my_access_token=x"), "my_access_token=x");
  EXPECT_EQ(rest::CanonicalHeaderKey("content-LANGUAGE"), "Content-Language");
  // A space is not allowed in a header name, so the text is returned unchanged rather than
  // respelled.
  EXPECT_EQ(rest::CanonicalHeaderKey("bad header"), "bad header");
  // Slashes stay as separators, while ? and # are encoded because they would end the path. The ü
  // becomes two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(rest::EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

TEST(ContextTest, ValuesDeadlinesAndCancel) {
  auto bg = rest::Context::Background();
  auto c = rest::Context::WithCancel(bg);
  auto v = rest::Context::WithValue(c, rest::keystr("user"), std::string("u"));
  EXPECT_EQ(std::any_cast<std::string>(*v->Value(rest::keystr("user"))), "u");
  EXPECT_EQ(v->Value(rest::CtxKeyT("user")), nullptr);  // same text, other key type
  EXPECT_EQ(v->Err(), nullptr);
  // The cancel is made on the parent and read from the child, so it must travel down the chain.
  c->Cancel();
  EXPECT_EQ(gofmt::ErrorText(v->Err()), "context canceled");
  // A deadline already one second past makes the error show at once, without waiting.
  auto d = rest::Context::WithDeadline(bg, rest::Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(gofmt::ErrorText(d->Err()), "context deadline exceeded");
  // The description reads from the root outwards and names the key by type and text.
  EXPECT_THAT(v->String(), StartsWith("background.WithCancel.WithValue(rest.keystr, user)"));
}

}  // namespace
