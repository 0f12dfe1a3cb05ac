// What an operator finds in the log of the zorconfiguration program: the
// level it was started to follow, the fields that tell whose entries they
// are, and no more bytes than the service's own texts for what a client
// chose to send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using config::testing::LinesWith;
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

}  // namespace
