/*
 * Runs the storage and cluster queries against files under a private root, with FakeCmdFile
 * objects in place of the services. VfsTest clears the command files, the mount table and the
 * server configuration before each test, so a service or file is absent until a test creates it.
 * ClusterTest builds on it with a server name and two fakes, one for the configuration and one for
 * the management list, whose replies agree on the resource names. The tests compare results, the
 * requests that the fakes recorded and the log texts.
 */
#include "zor/shared/vfs/vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/shared/manage/manage.h"
#include "zor/shared/manage/manage_testing.h"
#include "zor/shared/zlog/capture_testing.h"
#include "zor/shared/zlog/zlog.h"

namespace vfs {
namespace {

using manage::testing::FakeCmdFile;
using ::testing::HasSubstr;

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the root isn't the private one, SetUp ends here and the test body doesn't run, so the
    // unlinks below never touch the host's own files.
    ASSERT_EQ(paths::Root(), testsupport::PrivateProductRoot("vfs"));
    // Each parent stands before its children, as mkdir makes only one level. Folders left by an
    // earlier test make mkdir fail, which is ignored.
    for (const char* dir :
         {"/etc", "/etc/opt", "/etc/opt/kestro", "/etc/opt/kestro/Halvane", "/etc/opt/kestro/Halvane/conf", "/_admin",
          "/_admin/Manage_QVR", "/admin", "/admin/Kestro", "/admin/Kestro/Cluster"}) {
      ::mkdir(paths::P(dir).c_str(), 0755);
    }
    // A missing file is the normal case here, so the result of unlink is not looked at.
    for (const char* f : {paths::kStorageManageCmd, paths::kClusterConfigCmd, paths::kClusterManageCmd, paths::kMtab,
                          paths::kDirectoryServerConfigFile}) {
      ::unlink(paths::P(f).c_str());
    }
  }

  std::string Log() const { return log_.Lines(); }

  zlog::testing::LogCapture log_;
};

TEST_F(VfsTest, ServerName) {
  const std::string conf = paths::P(paths::kDirectoryServerConfigFile);
  // No configuration file exists yet: the name is empty and the failure to open is logged.
  EXPECT_EQ(GetServerName(), "");
  EXPECT_THAT(Log(),
              HasSubstr("msg=\"Failed to get server name, error = open " + conf + ": no such file or directory\""));
  // In the first case "a=b" lacks the key and "server-name" lacks the "=", so the third line wins;
  // its key only has to contain "server-name". The third case has no line feed at its end. In the
  // last, the unfinished line passes the limit of 65536 bytes before its line feed is read, so the
  // reading ends and "late" is never reached.
  struct Case {
    std::string text, name;
  } cases[] = {
      {"a=b\nserver-name\nmy-server-name= srv 1 =x\nserver-name=other\n", " srv 1 "},
      {"x=1\r\nserver-name=srv\r\n", "srv"},
      {"server-name=last", "last"},
      {"server-name=\n", ""},
      {"host=a\n", ""},
      {std::string(70000, 'x') + "\nserver-name=late\n", ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, so that a failure doesn't print the line of 70000.
    SCOPED_TRACE(c.text.substr(0, 40));
    testsupport::WriteFile(conf, c.text);
    EXPECT_EQ(GetServerName(), c.name);
  }
  EXPECT_THAT(Log(), HasSubstr("Failed to get server name, error = reading " + conf + ": line too long"));
}

TEST_F(VfsTest, MountPathFromVolumeName) {
  const std::string mtab = paths::P(paths::kMtab);
  // The mount table doesn't exist yet, so this is the failure to open it. The message says
  // /etc/mtab, while the inner error names the path under the private root.
  auto [none, err] = GetMountPathFromVolumeName("vol1");
  EXPECT_EQ(gofmt::ErrorText(err),
            "Failed to open /etc/mtab file with error open " + mtab + ": no such file or directory");

  // The first vol1 line has only three fields and must be passed over for the second one, whose
  // fields are parted by a tab and by two spaces. The vol2 line has the right name but the wrong
  // type.
  testsupport::WriteFile(mtab,
                         "/dev/sda1 / ext4 rw 0 0\n"
                         "vol1 /mnt/short qvrvol\n"
                         "Vol1\t/share/Vol1  qvrvol rw,noatime 0 0\n"
                         "vol2 /share/vol2 ext4 rw 0 0\n");
  // The first three names all reduce to "vol1" or its upper case form and find the device "Vol1".
  // The error texts quote the name after this reduction: " /a/b/vol3/ " is reported as "vol3".
  struct Case {
    std::string volume, mount, err;
  } cases[] = {
      {"VOL1", "/share/Vol1", ""},
      {"vol1/", "/share/Vol1", ""},
      {"  /share/vol1// \t", "/share/Vol1", ""},
      {"vol2", "", "\"vol2\" is not a valid QVR volume"},
      {" /a/b/vol3/ ", "", "\"vol3\" is not a valid QVR volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    auto [mount, merr] = GetMountPathFromVolumeName(c.volume);
    EXPECT_EQ(mount, c.mount);
    EXPECT_EQ(gofmt::ErrorText(merr), c.err.empty() ? "<nil>" : c.err);
  }
}

TEST_F(VfsTest, VolumeList) {
  EXPECT_TRUE(GetVolumeList("p1").empty());  // no storage service
  EXPECT_THAT(Log(), HasSubstr("Failed to get volume list, error = open "));

  std::string reply;
  // The handler holds reply by reference, so assigning to it later changes what the service
  // answers.
  FakeCmdFile qvr(paths::P(paths::kStorageManageCmd), [&](const std::string&) { return reply; });
  reply =
      "<qvrReply><pool><getPoolInfo><volumeInfo>\n"
      "<volumeName>v1</volumeName><volumeName></volumeName><volumeName>v&amp;2</volumeName>\n"
      "</volumeInfo></getPoolInfo><result value=\"0\"/></pool></qvrReply>";
  // The empty volumeName between the two others is dropped, and "&amp;" arrives decoded as "&".
  EXPECT_EQ(GetVolumeList("p<1>"), (std::vector<std::string>{"v1", "v&2"}));
  // The fake was made after the first call of this test, so its first request is the one for
  // "p<1>". The pool name stands in it unescaped.
  EXPECT_EQ(qvr.Requests().at(0), std::string(manage::kHeader) +
                                      "<qvrRequest><pool><getPoolInfo><poolName>p<1></poolName><volumes/>"
                                      "</getPoolInfo></pool></qvrRequest>");
  EXPECT_THAT(Log(), HasSubstr("No volume name found, xml resp: <pool><getPoolInfo>"));
  EXPECT_THAT(Log(), HasSubstr("The Volume list is [v1 v&2]"));

  // A well-formed reply with another root element is a decoding failure, which again gives an
  // empty list.
  reply = "<qvrReply><other/></qvrReply>";
  EXPECT_TRUE(GetVolumeList("p1").empty());
  EXPECT_THAT(Log(),
              HasSubstr("Failed to get volume list, decoding error: expected element type <pool> but have <other>"));
}

TEST_F(VfsTest, CnFromDn) {
  // Only the part before the first comma is read, so "o,cn=A" gives "" although a cn follows.
  // "cn=A=B,o=C" stops at the second "=", and "cn=" has an empty value.
  const std::pair<std::string, std::string> cases[] = {
      {"cn=A,o=B", "A"}, {"cn=A=B,o=C", "A"}, {"noequals", ""}, {"", ""}, {"o,cn=A", ""}, {"cn=", ""},
  };
  for (const auto& [dn, cn] : cases) EXPECT_EQ(GetCnFromDn(dn), cn) << dn;
}

// A cluster node whose configuration lists pool and other resources, with
// the type text read as raw content.
class ClusterTest : public VfsTest {
 protected:
  void SetUp() override {
    // Must come first: it makes the folders for the fakes and unlinks the command files, which
    // would otherwise remove the ones set up below.
    VfsTest::SetUp();
    testsupport::WriteFile(paths::P(paths::kDirectoryServerConfigFile), "server-name=srv1\n");
    // Of the five resources three count as pool resources: res1, res2, whose type holds "pool"
    // inside a nested element, and resX. For res3 the capital in "Pool" rules it out, and ip1 has
    // another type.
    config_ = std::make_unique<FakeCmdFile>(paths::P(paths::kClusterConfigCmd), [](const std::string&) {
      return "<jmtReply><clusterConfig><listClusterResources>\n"
             "<resourceInfo><name>res1</name><resourceType>pool</resourceType><ipAddress>10.0.0.1</ipAddress>"
             "<distinguishedName>cn=R1,o=org</distinguishedName><poolName>P1</poolName></resourceInfo>\n"
             "<resourceInfo><name>res2</name><resourceType><t>volume pool</t></resourceType>"
             "<distinguishedName>cn=R2,o=org</distinguishedName><poolName>P2</poolName></resourceInfo>\n"
             "<resourceInfo><name>res3</name><resourceType>Pool</resourceType>"
             "<distinguishedName>cn=R3,o=org</distinguishedName><poolName>P3</poolName></resourceInfo>\n"
             "<resourceInfo><name>ip1</name><resourceType>ip</resourceType></resourceInfo>\n"
             "<resourceInfo><name>resX</name><resourceType>pool</resourceType>"
             "<distinguishedName>cn=RX,o=org</distinguishedName><poolName>PX</poolName></resourceInfo>\n"
             "<result value=\"0\"><description>ok</description></result>\n"
             "</listClusterResources></clusterConfig></jmtReply>";
    });
    // The same names in different states: res1 runs on this server, resX on the other one, and
    // res2 is offline there. res3 runs here but has the type "Pool", so it must not show up in any
    // list.
    manage_reply_ = "<jmtReply><clusterManage><listClusterResources>\n" + Managed("res1", "pool", "Running", "srv1") +
                    Managed("res2", "pool", "Offline", "srv2") + Managed("res3", "Pool", "Running", "srv1") +
                    Managed("resX", "pool", "Running", "srv2") +
                    "<result value=\"0\"/></listClusterResources></clusterManage></jmtReply>";
    manage_ = std::make_unique<FakeCmdFile>(paths::P(paths::kClusterManageCmd),
                                            [this](const std::string&) { return manage_reply_; });
  }
  // The management fake reads manage_reply_ through this, so the fakes are ended while the fixture
  // is still whole.
  void TearDown() override {
    manage_.reset();
    config_.reset();
    VfsTest::TearDown();
  }

  // Incarnation and start time are the same for each resource; the revision is an element that the
  // code doesn't read.
  static std::string Managed(const std::string& name, const std::string& type, const std::string& state,
                             const std::string& location) {
    return "<resourceInfo><name>" + name + "</name><resourceType>" + type + "</resourceType><state>" + state +
           "</state><location>" + location +
           "</location><incarnation>3</incarnation><revision>9</revision>"
           "<upSince>2024-01-02</upSince></resourceInfo>\n";
  }

  // Kept as a member so that a test can replace the reply while the fake is in use.
  std::string manage_reply_;
  std::unique_ptr<FakeCmdFile> config_, manage_;
};

TEST_F(ClusterTest, ResourceQueries) {
  auto [list, err] = GetResourceList();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(gofmt::Sprintf("%+v", list),
            "[{Name:res1 DistinguishedName:cn=R1,o=org PoolName:P1} {Name:res2 DistinguishedName:cn=R2,o=org "
            "PoolName:P2} {Name:resX DistinguishedName:cn=RX,o=org PoolName:PX}]");
  EXPECT_EQ(config_->Requests().at(0), std::string(manage::kHeader) +
                                           "<jmtRequest><clusterConfig><listClusterResources/></clusterConfig>"
                                           "</jmtRequest>");

  // The list keeps the reply's order and, without the filter, also holds the offline res2.
  auto [all, merr] = GetResourcesToManageList(false);
  ASSERT_EQ(merr, nullptr);
  EXPECT_EQ(gofmt::Sprintf("%v", all),
            "[{res1 Running srv1 3 2024-01-02} {res2 Offline srv2 3 2024-01-02} {resX Running srv2 3 2024-01-02}]");
  EXPECT_EQ(manage_->Requests().at(0), std::string(manage::kHeader) +
                                           "<jmtRequest><clusterManage><listClusterResources/></clusterManage>"
                                           "</jmtRequest>");
  // The filter looks at the state alone, so resX stays although it runs on srv2; the server is
  // compared only in GetResourcesToRegister.
  auto [running, rerr] = GetResourcesToManageList(true);
  ASSERT_EQ(rerr, nullptr);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].Name, "res1");
  EXPECT_EQ(running[1].Name, "resX");

  EXPECT_EQ(GetPoolNameFromResourceName("R2"), "P2");
  EXPECT_EQ(GetPoolNameFromResourceName("res2"), "");  // compared with the common name
  EXPECT_EQ(GetPoolNameFromResourceName("R3"), "");    // "Pool" is no pool resource
  auto [unique, uerr] = GetUniqueNameFromResourceName("res2");
  EXPECT_EQ(uerr, nullptr);
  EXPECT_EQ(unique.cn, "R2");
  EXPECT_EQ(unique.dn, "cn=R2,o=org");
  // The opposite of the pool lookup: this one compares the resource's name, so the common name
  // "R2" finds nothing.
  auto [unique2, nerr] = GetUniqueNameFromResourceName("R2");
  EXPECT_EQ(gofmt::ErrorText(nerr), "Could not find resource in cluster");
}

TEST_F(ClusterTest, ResourcesToRegister) {
  // Running resources count only on this server; others whatever their place.
  std::vector<ResourceData> list = {{"old", "cn=old", "o"}};
  // res1 is appended behind the entry already in the list. resX runs on srv2 and is dropped before
  // its lookup, hence the single configuration request below.
  EXPECT_EQ(GetResourcesToRegister(&list, true), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(gojson::Marshal(list[1]).value(), R"({"cn":"R1","fdn":"cn=R1,o=org","name":"res1"})");
  EXPECT_EQ(config_->Requests().size(), 1u);  // one configuration request per registered entry

  // Keeps only the old entry, so the second call can be checked from the same start.
  list.resize(1);
  // Now res2 is added as well: it is offline, so its place on srv2 doesn't count. resX is still
  // dropped.
  EXPECT_EQ(GetResourcesToRegister(&list, false), 0);
  EXPECT_EQ(gofmt::Sprintf("%v", list), "[{old cn=old o} {R1 cn=R1,o=org res1} {R2 cn=R2,o=org res2}]");
  EXPECT_THAT(Log(), HasSubstr("Resources to register = [{Cn:old Fdn:cn=old Name:o} {Cn:R1"));

  // A resource the configuration does not know ends the walk; what came before stays.
  manage_reply_ = "<jmtReply><clusterManage><listClusterResources>" + Managed("res1", "pool", "Offline", "x") +
                  Managed("gone", "pool", "Offline", "x") + Managed("res2", "pool", "Offline", "x") +
                  "</listClusterResources></clusterManage></jmtReply>";
  list.clear();
  // res1 is appended, "gone" fails its lookup and res2 is never tried, which leaves one entry.
  EXPECT_EQ(GetResourcesToRegister(&list, false), -1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "res1");
  EXPECT_THAT(Log(), HasSubstr("Failed to get resource list, error = Could not find resource in cluster"));

  // A reply that is not a management reply.
  manage_reply_ = "<jmtReply><clusterConfig/></jmtReply>";
  // The root element is the wrong one, so decoding fails before any resource is read.
  EXPECT_EQ(GetResourcesToRegister(&list, false), -1);
  EXPECT_THAT(Log(), HasSubstr("Error in get resource list, error decoding xml response: expected element type "
                               "<clusterManage> but have <clusterConfig>"));
}

// Uses the plain fixture, where neither command file exists. A missing management file is no
// failure, so registering gives 0 and an empty list; a missing configuration file is one.
TEST_F(VfsTest, NotAClusterNode) {
  std::vector<ResourceData> list;
  EXPECT_EQ(GetResourcesToRegister(&list, true), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(Log(), HasSubstr(paths::P(paths::kClusterManageCmd) +
                               " not found, server doesn't appear to be a cluster environment"));
  // Without the configuration file the resource queries fail, and the
  // lookups that never fail give empty texts.
  auto [rl, err] = GetResourceList();
  // The failure to open comes back unchanged, without the text that the log entry puts in front of
  // it.
  EXPECT_EQ(gofmt::ErrorText(err), "open " + paths::P(paths::kClusterConfigCmd) + ": no such file or directory");
  EXPECT_THAT(Log(), HasSubstr("Error in get resource list, error processing jmt request: open "));
  EXPECT_EQ(GetPoolNameFromResourceName("R1"), "");
}

}  // namespace
}  // namespace vfs
