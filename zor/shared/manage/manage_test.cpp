/*
 * Checks the storage and cluster exchanges from both ends: what they write into a command file,
 * and what they return and log for what they read back. Two kinds of file take the host's place. A
 * plain file gives the request's own bytes back and so shows the written form and the
 * wrong-envelope error, while a FakeCmdFile answers with a reply the test chose. The fixture
 * clears the command files first, so each test has to create the ones it needs, and a test that
 * creates none sees the open failure.
 */
#include "zor/shared/manage/manage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/shared/manage/manage_testing.h"
#include "zor/shared/zlog/capture_testing.h"
#include "zor/shared/zlog/zlog.h"

namespace manage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a private product root with the command directories in place, no command files
// and a log capture of its own.
class ManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: a fatal failure here ends SetUp and skips the test body, so the unlink
    // calls below cannot reach command files under another root.
    ASSERT_EQ(paths::Root(), testsupport::PrivateProductRoot("manage"));
    // Parents stand before their children because mkdir creates one level at a time. Its result is
    // ignored, as the directories may be there from an earlier test.
    for (const char* dir : {"/_admin", "/_admin/Manage_QVR", "/admin", "/admin/Kestro", "/admin/Kestro/Cluster"}) {
      ::mkdir(paths::P(dir).c_str(), 0755);
    }
    for (const char* f : {paths::kStorageManageCmd, paths::kClusterConfigCmd, paths::kClusterManageCmd}) {
      ::unlink(paths::P(f).c_str());
    }
  }

  std::string Log() const { return log_.Lines(); }

  zlog::testing::LogCapture log_;
};

// A plain file reads back what was written into it: the bytes of the request,
// which are not a reply envelope.
TEST_F(ManageTest, RequestBytesAndWrongEnvelope) {
  const std::string qvr = paths::P(paths::kStorageManageCmd);
  // The file must exist beforehand, since an exchange does not create it.
  testsupport::WriteFile(qvr, "");
  auto [data, err] =
      DoQVRRequest(zlog::op::LISTVOL, "<pool><getPoolInfo><poolName>p&1</poolName></getPoolInfo></pool>");
  // The bare & in p&1 is expected unchanged: data goes into the envelope as given, without
  // escaping.
  const std::string sent =
      "<virtualIO><datastream name=\"command\"/></virtualIO>"
      "<qvrRequest><pool><getPoolInfo><poolName>p&1</poolName></getPoolInfo></pool></qvrRequest>";
  EXPECT_EQ(testsupport::ReadFile(qvr), sent);
  ASSERT_NE(err, nullptr);
  // The name in the error is that of the header's element, so reading began at the file's first
  // byte and not where the write ended.
  EXPECT_EQ(err->Error(), "expected element type <qvrReply> but have <virtualIO>");
  EXPECT_EQ(data, "");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Sending request <qvrRequest><pool><getPoolInfo>"));
  EXPECT_THAT(log, HasSubstr("level=error msg=\"Error decoding qvr reply, err: expected element type <qvrReply> but "
                             "have <virtualIO>, data: <virtualIO><datastream name=\\\"command\\\"/></virtualIO>"
                             "<qvrRequest><pool>"));

  const std::string jmt = paths::P(paths::kClusterConfigCmd);
  testsupport::WriteFile(jmt, "");
  auto [jdata, jerr] = DoJMTRequest(paths::kClusterConfigCmd, zlog::op::LISTVOL,
                                    "<clusterConfig><listClusterResources/></clusterConfig>");
  EXPECT_EQ(testsupport::ReadFile(jmt),
            "<virtualIO><datastream name=\"command\"/></virtualIO>"
            "<jmtRequest><clusterConfig><listClusterResources/></clusterConfig></jmtRequest>");
  ASSERT_NE(jerr, nullptr);
  EXPECT_EQ(jerr->Error(), "expected element type <jmtReply> but have <virtualIO>");
  EXPECT_THAT(Log(), HasSubstr("Error decoding jmt reply, err: expected element type <jmtReply>"));
  // The log still holds the storage exchange's lines, so the pattern names the jmt envelope: a
  // cluster request is not logged this way.
  EXPECT_THAT(Log(), Not(HasSubstr("Sending request <jmtRequest>")));
}

TEST_F(ManageTest, RepliesThroughTheCommandFile) {
  // The fake's thread reads this through a reference. It is declared before the fake, so it
  // outlives the thread, which the fake's destructor joins.
  std::string reply;
  testing::FakeCmdFile qvr(paths::P(paths::kStorageManageCmd), [&](const std::string&) { return reply; });

  std::string long_body;
  // Line feeds keep each line far below the fake's limit of 4000 bytes. A line has 29 bytes plus
  // the digits of i, 9490 in all, and the terminal returns at most one line per read, so the reply
  // arrives in hundreds of pieces.
  for (int i = 0; i < 300; ++i) long_body += "<volumeName>vol" + std::to_string(i) + "</volumeName>\n";
  ASSERT_GT(long_body.size(), 2 * 4096u);

  // An empty err stands for success and is compared as "<nil>". For the empty reply the fake sends
  // just an end of file, which gives the error EOF.
  struct Case {
    std::string reply, data, err;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- r --><qvrReply><pool>" + long_body + "</pool></qvrReply>\n",
       "<pool>" + long_body + "</pool>", ""},
      // A missing end tag is supplied; an unknown entity stays as text.
      {"<qvrReply><pool><a>&bogus; &amp x</a>", "<pool><a>&bogus; &amp x</a>", ""},
      {"<qvrReply/>", "", ""},
      {"<qvrReply><a b></a></qvrReply>", "", "XML syntax error on line 1: attribute name without = in element"},
      {"", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    // Set before the request is sent, because the responder copies it when the request arrives.
    reply = c.reply;
    auto [data, err] = DoQVRRequest(zlog::op::LISTVOL, "<x/>");
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(gofmt::ErrorText(err), c.err.empty() ? "<nil>" : c.err);
  }
  // The fake records a request before answering it, so after the last exchange returned the list
  // is complete without waiting. Failed replies count too: one request per case shows that nothing
  // was sent twice.
  const auto requests = qvr.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0], std::string(kHeader) + "<qvrRequest><x/></qvrRequest>");

  testing::FakeCmdFile jmt(paths::P(paths::kClusterManageCmd),
                           [](const std::string&) { return "<jmtReply><clusterManage>ok</clusterManage></jmtReply>"; });
  auto [data, err] = DoJMTRequest(paths::kClusterManageCmd, zlog::op::LISTVOL, "<clusterManage/>");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(data, "<clusterManage>ok</clusterManage>");
  EXPECT_EQ(jmt.Requests().at(0), std::string(kHeader) + "<jmtRequest><clusterManage/></jmtRequest>");
}

TEST_F(ManageTest, MissingCommandFile) {
  const std::string path = paths::P(paths::kStorageManageCmd);
  auto [data, err] = DoQVRRequest(zlog::op::LISTVOL, "<x/>");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + path + ": no such file or directory");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // not created
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"Open file " + path + " failed, error = open " + path +
                               ": no such file or directory\""));

  // The cluster exchange reports a missing file in the same form.
  auto [jdata, jerr] = DoJMTRequest(paths::kClusterConfigCmd, zlog::op::LISTVOL, "<x/>");
  ASSERT_NE(jerr, nullptr);
  EXPECT_EQ(jerr->Error(), "open " + paths::P(paths::kClusterConfigCmd) + ": no such file or directory");
}

}  // namespace
}  // namespace manage
