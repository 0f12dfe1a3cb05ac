// The full configuration's plan as values, without servers: which
// parameters the one store operation writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zor/config/common/fullconfig.h"
#include "zor/microservices/common/crypt/crypt.h"

namespace {

using common::fullconfig::DataKey;
using common::fullconfig::Params;
using common::fullconfig::Passwords;

// A map drops repeated names, so comparing its size with that of the list reveals a parameter
// written twice.
std::map<std::string, std::string> AsMap(const Params& params) { return {params.begin(), params.end()}; }

// The common starting request. Each case replaces DbUri and LdapHost, the two fields whose empty
// value keeps the stored one; the fields not set here stay empty and are still written.
common::UpdateAllRequest Request() {
  common::UpdateAllRequest r;
  r.DbUser = "u";
  r.DbUri = "db:3306";
  r.DbSecure = "yes";
  r.LdapHost = "dir:636";
  r.LdapServerCtx = "ou=servers";
  r.HostAddress = "192.0.2.7";
  return r;
}

TEST(FullConfigPlanTest, TheStoreOperationWritesWhatTheRunDecided) {
  // A real 32-byte key and not a placeholder text, because the password is encrypted with it by
  // ParametersOf and decrypted again below.
  const zcrypt::Secret key("0123456789abcdef0123456789abcdef");
  // The braces of pw give the current password, then the stored one. Those of dataKey give the
  // key, its new wrapping, the repair value for the store and the value for the key file. The
  // written list need not be complete: it names the parameters that matter to the case, and
  // notWritten those that must be absent.
  struct Case {
    const char* name;
    std::string dbUri, ldapHost;  // the request's
    Passwords pw;
    DataKey dataKey;
    std::vector<std::string> written, notWritten;
    std::map<std::string, std::string> values;
  };
  // clang-format off
  const Case cases[] = {
      {"new configuration", "db:3306", "dir:636", {"pw", ""}, {key, "W", "", "W"},
       {"dbuser", "dburi", "ldaphost", "ldapserverctx", "hostaddress", "db_cred", "zorkey", "rsa"}, {},
       {{"zorkey", "W"}, {"rsa", ""}, {"dburi", "db:3306"}}},
      {"configured, the stored password again", "db:3306", "dir:636", {"pw", "pw"}, {key, "", "", ""},
       {"dbuser", "dburi"}, {"db_cred", "zorkey", "rsa"}, {}},
      {"configured, a new password", "db:3306", "dir:636", {"new", "pw"}, {key, "", "", ""},
       {"db_cred"}, {"zorkey", "rsa"}, {}},
      {"empty database address and directory host keep the stored ones", "", "", {"pw", "pw"}, {key, "", "", ""},
       {"dbuser", "ldapserverctx"}, {"dburi", "ldaphost"}, {}},
      {"changed certificates: the key wrapped anew", "db:3306", "dir:636", {"pw", "pw"}, {key, "R", "", "R"},
       {"zorkey", "rsa"}, {"db_cred"}, {{"zorkey", "R"}}},
      {"an empty stored key takes the key file's", "db:3306", "dir:636", {"pw", "pw"}, {key, "", "F", ""},
       {"zorkey"}, {"rsa"}, {{"zorkey", "F"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request();
    r.DbUri = c.dbUri;
    r.LdapHost = c.ldapHost;
    // No store or directory is needed: the function gets everything as values and returns the list
    // to be written.
    auto [params, err] = common::fullconfig::ParametersOf(r, c.pw, c.dataKey);
    ASSERT_EQ(nullptr, err);
    const auto m = AsMap(params);
    EXPECT_EQ(m.size(), params.size()) << "a parameter twice";
    for (const std::string& name : c.written) EXPECT_EQ(1u, m.count(name)) << name;
    for (const std::string& name : c.notWritten) EXPECT_EQ(0u, m.count(name)) << name;
    for (const auto& [name, value] : c.values) EXPECT_EQ(value, m.at(name)) << name;
    // Every parameter written is one the run reads first.
    const auto names = common::fullconfig::ParameterNames();
    // Checks that ParameterNames covers the output. A parameter written but not read beforehand
    // would have no earlier value to put back.
    for (const auto& [name, value] : params) {
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;
    }
    // The stored password is checked by decrypting it with the case's key, which shows that it was
    // encrypted under the data key of the same run. In the first case the stored password is empty
    // and the current one is "pw", so "pw" must come back.
    if (m.count("db_cred")) {
      auto plain = zcrypt::DecryptGCM(m.at("db_cred"), key.view());
      ASSERT_EQ(nullptr, plain.err());
      EXPECT_EQ(c.pw.current, *plain);
    }
  }
}

}  // namespace

namespace {

using common::fullconfig::FileBefore;
using common::fullconfig::Journal;

// What a start reads back after a kill is what the run wrote, byte for byte;
// a journal cut short or altered puts nothing back.
TEST(FullConfigJournal, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  Journal j;
  j.servers = "127.0.0.1:2281,10.0.0.5:2281";
  // The explicit length 5 keeps the leading zero byte, at which a plain literal would end. The
  // blank and the newline inside are the journal's own separators, and 0xff tests a byte with its
  // high bit set. The empty last value exercises a line that ends in a blank.
  j.params = {{"dburi", "db:3306"}, {"db_cred", std::string("\0\x01 \n\xff", 5)}, {"ldaphost", ""}};
  j.nodes = {{"/quillstone/zor/config/agentconfig/agtdefaultinfo", "{\"a\":1}", true, 0},
             {"/quillstone/zor/config/datascale/zorserver", "", false, 0}};
  // One file for each state word: with content, absent, and left alone. The first path contains a
  // blank and its content a newline, neither of which may split the record.
  j.files = {FileBefore{"/etc/x/creds file", std::string("secret\nlines"), 0600, false},
             FileBefore{"/etc/x/none", std::nullopt, 0644, false}, FileBefore{"/etc/x/kept", std::nullopt, 0600, true}};
  const std::string text = j.Text();
  Journal back;
  ASSERT_TRUE(Journal::Parse(text, &back));
  EXPECT_EQ(back.servers, j.servers);
  EXPECT_EQ(back.params, j.params);
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[0].value, j.nodes[0].value);
  EXPECT_TRUE(back.nodes[0].found);
  EXPECT_FALSE(back.nodes[1].found);
  ASSERT_EQ(back.files.size(), 3u);
  EXPECT_EQ(back.files[0].content, j.files[0].content);
  EXPECT_EQ(back.files[0].mode, mode_t(0600));
  // Text writes the same empty field for no content and for empty content, so this passes only
  // because the state word "none" is honoured.
  EXPECT_EQ(back.files[1].content, std::nullopt);
  EXPECT_EQ(back.files[1].mode, mode_t(0644));
  EXPECT_TRUE(back.files[2].leave);

  const std::string file_line = text.substr(text.find("file "));
  // clang-format off
  const struct { const char* name; std::string text; } kBad[] = {
      {"empty",              ""},
      {"cut before its end", text.substr(0, text.size() - 4)},
      {"cut mid-line",       text.substr(0, text.size() / 2)},
      {"no end line",        text.substr(0, text.rfind("end\n"))},
      {"an odd hex field",   "servers abc\nend\n"},
      {"an unknown line",    "servers 61\nmystery 61\nend\n"},
      {"a mode not a number", "file 61 none x 61\nend\n"},
      {"a mode out of range", "file 61 none 99999999999999999999999 61\nend\n"},
  };
  // clang-format on
  for (const auto& c : kBad) {
    // Each text fails at a different check. Taking off the last four bytes removes exactly "end"
    // and its newline, so every remaining line parses but the end is never seen. "abc" has an odd
    // number of digits. The overlong mode must be refused by the six-digit limit, since std::stoul
    // would throw on it and end the test with an exception.
    Journal out;
    EXPECT_FALSE(Journal::Parse(c.text, &out)) << c.name;
  }
}

}  // namespace
