// What an operator finds in the log of the zorconfiguration program: the
// level it was started to follow, the fields that tell whose entries they
// are, and no more bytes than the service's own texts for what a client
// chose to send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using config::testing::LinesWith;

// The keys of a log line in their order (values bare or quoted, escaped).
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    keys.push_back(line.substr(i, eq - i));
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') ++i;
    }
    ++i;  // the blank
  }
  return keys;
}

// The lines of one request's entries, from its start to its end, as the
// debug level writes them.
std::vector<std::string> RequestLines(const std::string& log) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : LinesWith(log, "level=")) {
    in = in || line.find("msg=\"ServeHTTP: Start\\n\"") != std::string::npos;
    if (in) out.push_back(line);
    if (in && line.find("msg=\"ServeHTTP: End\\n\"") != std::string::npos) break;
  }
  return out;
}
using ::testing::HasSubstr;

// Only the start environment names the store whose level the service
// follows: a local file that names a store it could reach is not followed
// silently, the start names the ZK_URI to set, and the entries go to the log
// at the debug level.
TEST(OperatorLogTest, AnEmptyLevelWithoutZkUriFollowsNoStoreOfTheLocalFile) {
  testsupport::ZooKeeperServer zk;
  const config::testing::Sandbox box("zorlog", config::testing::Stores::kUsed);
  box.InstallServer(zk.pki().server_cert, zk.pki().server_key, {zk.ca_file()});
  box.InstallStoreClient(zk.ca_file(), zk.client_cert(), zk.client_key());
  const std::string file = box.root() + "/etc/opt/kestro/zor/config";
  testsupport::WriteFile(file, "ZK_URI=" + zk.address() + "\n", 0600);
  // The store's level, had it been followed, would keep every entry out.
  config::testing::InStoreAs(zk, box.work(), zk.address(),
                             [] { ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam(zzk::kLogLevel, "panic")); });

  config::testing::ProgramRunner run(box);
  config::testing::Launch l;
  l.args = {"-loglvl="};
  l.env = {{"ZK_USER", zk.digest_user()}, {"ZK_PASS", zk.digest_password()}};
  l.chdir = box.work();
  ASSERT_TRUE(run.Start(l));
  EXPECT_EQ(0, run.Stop());

  const std::string said = "ZK_URI is not set in the start environment, so no store names the level; " + file +
                           " names the store " + zk.address() + ": start the service with ZK_URI=" + zk.address() +
                           " in its environment";
  const std::string out = config::testing::ReadIfThere(box.file("out.log"));
  const std::string log = config::testing::ReadIfThere(box.DefaultLog());
  EXPECT_EQ(1u, LinesWith(out, said).size()) << out;
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"" + said + "\""));
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Starting zorconfiguration "));
  EXPECT_THAT(log, HasSubstr("level=debug msg=\"[Waiting for Shutdown signal]\""));
}

// A login's entries name its DN and client from its body's reading to the
// request's end, its status entry included; after "msg" the fields stand in
// the order of their keys, as in every entry.
TEST(OperatorLogTest, EveryEntryOfALoginNamesItsDnAndClientInTheOrderOfTheKeys) {
  const config::testing::Sandbox box("zorlog");
  const testsupport::TestPki pki = testsupport::MakeTestPki(box.file("pki"));
  box.InstallServer(pki.server_cert, pki.server_key, {pki.ca_cert});
  config::testing::ProgramRunner run(box);
  ASSERT_TRUE(run.Start({}));
  const std::string dn = "cn=operator,ou=people,o=zortest";
  // A directory that refuses the connection: the login fails.
  const auto a = run.LoginAnswer(dn, "pw", "127.0.0.1:1");
  EXPECT_GE(a.status, 400) << a.raw;
  EXPECT_EQ(0, run.Stop());

  const std::vector<std::string> lines = RequestLines(config::testing::ReadIfThere(box.DefaultLog()));
  ASSERT_FALSE(lines.empty()) << config::testing::ReadIfThere(box.DefaultLog());
  bool named = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::vector<std::string> keys = Keys(line);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"time", "level", "msg"}),
              std::vector<std::string>(keys.begin(), keys.begin() + 3));
    EXPECT_TRUE(std::is_sorted(keys.begin() + 3, keys.end()));
    named = named || line.find(" dn=\"" + dn + "\"") != std::string::npos;
    if (named) {
      EXPECT_THAT(line, HasSubstr(" dn=\"" + dn + "\""));
      EXPECT_THAT(line, HasSubstr(" client=\"127.0.0.1:"));
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(1u, LinesWith(lines.back(), "ServeHTTP: End").size());
  EXPECT_EQ(1u, LinesWith(config::testing::ReadIfThere(box.DefaultLog()), "msg=\"http status=").size());
}

// What one request a client shapes at will costs the log: each value it chose
// (a URL, a header, a DN) is cut in every entry, so an entry of the request
// holds the service's own texts and at most a few cut values.
struct Hostile {
  const char* name;
  const char* level;
  std::function<void(const config::testing::ProgramRunner&)> send;
  const char* entry;  // a text of an entry the request makes as before
};

void ExpectABoundedLog(const Hostile& c) {
  SCOPED_TRACE(c.name);
  const config::testing::Sandbox box("zorlog");
  const testsupport::TestPki pki = testsupport::MakeTestPki(box.file("pki"));
  box.InstallServer(pki.server_cert, pki.server_key, {pki.ca_cert});
  config::testing::ProgramRunner run(box);
  config::testing::Launch l;
  l.args = {"-loglvl", c.level};
  ASSERT_TRUE(run.Start(l));
  const std::size_t before = config::testing::ReadIfThere(box.DefaultLog()).size();
  c.send(run);
  EXPECT_EQ(0, run.Stop());
  const std::string written = config::testing::ReadIfThere(box.DefaultLog()).substr(before);

  // Two copies of a cut value (a URL and its URI), a third for good measure,
  // and the entry's own text.
  constexpr std::size_t kEntryBound = 3 * (zlog::kMaxValueBytes + zlog::kMaxCutMarkBytes) + 1024;
  const std::vector<std::string> lines = LinesWith(written, "level=");
  ASSERT_GE(lines.size(), 2u) << written.substr(0, 4096);  // the request's and the shutdown's
  for (const std::string& line : lines) EXPECT_LE(line.size(), kEntryBound) << line.substr(0, 300);
  EXPECT_LE(written.size(), lines.size() * kEntryBound);
  EXPECT_NE(std::string::npos, written.find("...[cut, ")) << written.substr(0, 4096);
  EXPECT_NE(std::string::npos, written.find(c.entry)) << written.substr(0, 4096);
}

TEST(OperatorLogTest, ARefusedRequestWritesABoundedLogWhateverItsTarget) {
  const std::string target = "/api/v1/config/ips?q=" + std::string(64 * 1024, 'q');
  auto refused = [&](const config::testing::ProgramRunner& run) {
    const auto a = rest::testing::Exchange(run.port(), rest::testing::RequestText("POST", target));
    EXPECT_EQ(401, a.status) << a.raw.substr(0, 300);
  };
  // clang-format off
  const Hostile cases[] = {
      {"info: the refusal's entry", "info", refused, "level=error msg=\"[/api/v1/config/ips?q=qqqq"},
      {"debug: the request's entries besides", "debug", refused, "msg=\"&{Method:POST URL:/api/v1/config/ips?q=qqqq"},
  };
  // clang-format on
  for (const auto& c : cases) ExpectABoundedLog(c);
}

TEST(OperatorLogTest, ALoginWithAHugeDnWritesABoundedLog) {
  const std::string dn = "cn=" + std::string(1 << 20, 'n');
  auto login = [&](const config::testing::ProgramRunner& run) {
    const auto a = run.LoginAnswer(dn, "pw", "127.0.0.1:1");
    EXPECT_GE(a.status, 400) << a.raw.substr(0, 300);
  };
  ExpectABoundedLog({"a login's entries", "debug", login, "msg=\"Ldap validation failed: "});
}

}  // namespace
