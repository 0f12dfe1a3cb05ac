// The routes that drive outside programs (service manager, container engine,
// product scripts) and tell about the host, through their chains. The
// programs are fakes that record their arguments: `systemctl` and `docker` on
// a test PATH, the product's scripts under the service's root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <list>

#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/common/hostinfo.h"

namespace {

using configrest::testing::AccessToken;
using configrest::testing::ErrorField;
using configrest::testing::FakeProgram;
using configrest::testing::TestPath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Drives the host routes end to end: each test scripts a fake program, sends a request through the
// route's chain with world_.Call, then compares the answer, the recorded arguments and the service
// log. This fixture puts fake systemctl and docker first in reach; ScriptRouteTest does the same
// for shell scripts under the service's root. Members are built in declaration order, so bin_ must
// stay ahead of path_ and both programs, which take their paths from it. A test that checks the
// log notes its size first and reads only what was added.
class HostRouteTest : public configrest::testing::HandlerTest {
 protected:
  testsupport::TempDir bin_{"fakebin"};
  TestPath path_{bin_.path()};
  FakeProgram systemctl_{bin_.file("systemctl"), ""};
  FakeProgram docker_{bin_.file("docker"), ""};
  const std::string token_ = AccessToken();
};

// Builds the request body. Dump escapes newlines and NUL bytes, so the odd names in the tests
// reach the handler as valid JSON. The status route is sent the same body with an empty action.
std::string Unit(const std::string& service, const std::string& action = "") {
  return gojson::Dump(gojson::Value{{"service", service}, {"action", action}});
}

TEST_F(HostRouteTest, ServiceVerbsFollowTheEndOfOptionsMarker) {
  systemctl_.Script("echo done");
  EXPECT_EQ(200, world_.Call("restartservice", Unit("qiv-zor-auth.service", "restart"), token_).status);
  EXPECT_EQ(200, world_.Call("restartservice", Unit("-x@1.socket", "reload-or-restart"), token_).status);
  EXPECT_EQ(200, world_.Call("enabledisableservice", Unit("qiv-zor-data.service", "disable"), token_).status);
  EXPECT_THAT(systemctl_.Calls(),
              ElementsAre("[--][restart][qiv-zor-auth.service]", "[--][reload-or-restart][-x@1.socket]",
                          "[--][disable][qiv-zor-data.service]"));
  // The same kind of request without a token gets 401.
  EXPECT_EQ(401, world_.Call("restartservice", Unit("a.service", "start")).status);
  EXPECT_EQ(401, world_.Call("enabledisableservice", Unit("a.service", "enable")).status);
}

// Each route has its own list of verbs: "enable" is refused by the restart route although the
// other one takes it, and "restart" the other way round. The unit name needs a known suffix and
// may hold no slash, blank, newline or NUL; the explicit length 10 keeps the NUL inside the C++
// string.
TEST_F(HostRouteTest, ServiceRequestsOutsideTheWhitelistRunNothing) {
  struct Case {
    const char* route;
    std::string body;
  } const cases[] = {
      {"restartservice", Unit("a.service", "enable")},
      {"restartservice", Unit("a.service", "--force")},
      {"restartservice", Unit("a.service", "")},
      {"restartservice", Unit("a.service", "kill")},
      {"restartservice", Unit("a", "restart")},
      {"restartservice", Unit("../a.service/x.mount", "restart")},
      {"restartservice", Unit("a b.service", "restart")},
      {"restartservice", Unit("a.service\n", "restart")},
      {"restartservice", Unit(std::string("a\0.service", 10), "restart")},
      {"restartservice", Unit(std::string(248, 'a') + ".service", "restart")},  // 256 characters
      {"enabledisableservice", Unit("a.service", "restart")},
      {"enabledisableservice", Unit("a.service", "mask")},
      {"enabledisableservice", Unit("", "enable")},
      {"checkservicestatus", Unit("--all")},
      {"checkservicestatus", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = world_.Call(c.route, c.body, token_);
    EXPECT_EQ(400, a.status) << a.body;
    EXPECT_EQ("ErrInvalidInput", ErrorField(a, "code"));
  }
  // Bodies that do not decode.
  for (const char* route : {"restartservice", "enabledisableservice", "checkservicestatus"}) {
    auto a = world_.Call(route, "", token_);
    EXPECT_EQ(500, a.status);
    EXPECT_EQ("EOF", ErrorField(a, "message"));
    EXPECT_EQ(500, world_.Call(route, R"({"service":5})", token_).status);
  }
  // One check covers both loops: no refused request may have started the program.
  EXPECT_THAT(systemctl_.Calls(), IsEmpty());
}

// The detail is the error output as written, then ", " and the run's error if there is one. So "no
// such unit\n" with exit 1 gives "no such unit\n, exit status 1", a silent kill gives ", signal:
// killed", and output with exit 0 has no suffix.
TEST_F(HostRouteTest, ErrorOutputOfTheServiceManager) {
  struct Case {
    const char* route;
    const char* action;
    std::string script;
    int status;
    std::string detail;
  } const cases[] = {
      // A refusal: its complaint leads the detail.
      {"restartservice", "restart", "echo 'Unit a.service not found.' >&2; exit 5", 500,
       "Unit a.service not found.\n, exit status 5"},
      // The restart counts any error output; enabling only a failed run.
      {"restartservice", "restart", "echo 'warning: changed on disk' >&2", 500, "warning: changed on disk\n"},
      {"enabledisableservice", "enable", "echo 'Created symlink' >&2", 200, ""},
      {"enabledisableservice", "enable", "echo 'no such unit' >&2; exit 1", 500, "no such unit\n, exit status 1"},
      {"restartservice", "stop", "kill -9 $$", 500, ", signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    systemctl_.Script(c.script);
    // The log grows over the whole test, so the mark keeps an earlier case's entries from
    // satisfying this one.
    const size_t mark = world_.ServiceLog().size();
    auto a = world_.Call(c.route, Unit("a.service", c.action), token_);
    EXPECT_EQ(c.status, a.status) << a.body;
    if (c.status == 200) continue;
    EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
    EXPECT_EQ(c.detail, ErrorField(a, "detail"));
    // Both routes log the same two texts, so a failed enable is also reported as a failed restart.
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Command execution failed: ErrInternalError"));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Service restart failed: ErrInternalError"));
  }

  // With the service manager missing from PATH.
  systemctl_.Remove();
  TestPath empty(bin_.file("none"), true);
  auto a = world_.Call("restartservice", Unit("a.service", "start"), token_);
  EXPECT_EQ(500, a.status);
  EXPECT_THAT(ErrorField(a, "detail"), HasSubstr("executable file not found in $PATH"));
}

// The answer rests on both exit status and output. Trailing newlines are dropped, so
// "active\n\n\n" passes, but " active" with a leading blank does not. "inactive" with exit 3 is a
// failed command, whereas "activating" with exit 0 ran well and fails on its text; the two are
// told apart in the log.
TEST_F(HostRouteTest, ServiceStatus) {
  struct Case {
    std::string script;
    int status;
    std::string log;
  } const cases[] = {
      {"printf 'active\\n\\n\\n'", 200, ""},
      {"printf 'active'", 200, ""},
      {"echo inactive; exit 3", 500, "Command execution failed: "},
      {"echo activating", 500, "Requested service hasn't started again: "},
      {"echo ' active'", 500, "Requested service hasn't started again: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    systemctl_.Script(c.script);
    const size_t mark = world_.ServiceLog().size();
    // No token needed.
    auto a = world_.Call("checkservicestatus", Unit("qiv-zor-mgmt.service"));
    EXPECT_EQ(c.status, a.status) << a.body;
    if (c.status == 200) continue;
    EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr(c.log));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Service Status check failed: "));
  }
  // Here the verb stands before the marker, unlike in the restart and enable calls.
  EXPECT_EQ("[is-active][--][qiv-zor-mgmt.service]", systemctl_.Calls().front());
}

// Thirteen enable calls are followed by one start of the target. The order is part of the
// expectation, and the fluentbit unit is enabled twice, as the first and the twelfth call.
TEST_F(HostRouteTest, StartZorServicesEnablesInOrderAndStopsAtTheFirstFailure) {
  systemctl_.Script("echo \"did $1 $2\"");
  auto a = world_.Call("startzorservices", "", token_);
  EXPECT_EQ(200, a.status) << a.body;
  const std::vector<std::string> enabled = {
      "[enable][qiv-zor-fluentbit.service]",    "[enable][qiv-zor-auth.service]",
      "[enable][qiv-zor-policy.service]",       "[enable][qiv-zor-data.service]",
      "[enable][qiv-zor-metadata.service]",     "[enable][qiv-zor-mgmt.service]",
      "[enable][qiv-zor-collector.service]",    "[enable][qiv-zor-aggregator.service]",
      "[enable][qiv-zor-repcollector.service]", "[enable][qiv-zor-repaggregator.service]",
      "[enable][qiv-zor-gateway.service]",      "[enable][qiv-zor-fluentbit.service]",
      "[enable][qiv-dashboard.service]"};
  std::vector<std::string> all = enabled;
  all.push_back("[start][qiv-zor-server.target]");
  EXPECT_EQ(all, systemctl_.Calls());

  // The fifth unit fails: the first four stay enabled, nothing else runs.
  systemctl_.ForgetCalls();
  // No "--" is passed on this route, so $1 is the verb and $2 the unit. The script fails for the
  // metadata unit alone.
  systemctl_.Script("echo \"did $1 $2\"; [ \"$2\" != qiv-zor-metadata.service ] || { echo nope >&2; exit 1; }");
  size_t mark = world_.ServiceLog().size();
  a = world_.Call("startzorservices", "", token_);
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("exit status 1", ErrorField(a, "message"));
  // The failing call is recorded too, hence five entries: four units enabled and the one that
  // failed.
  EXPECT_EQ(std::vector<std::string>(enabled.begin(), enabled.begin() + 5), systemctl_.Calls());
  // The log entry carries the output of the earlier runs joined together, with its line breaks
  // escaped; the backslash and n are two characters here.
  EXPECT_THAT(world_.LogSince(mark),
              HasSubstr("Failed to enable services exit status 1 did enable qiv-zor-fluentbit.service\\ndid enable"));

  // The target does not start.
  systemctl_.ForgetCalls();
  // For "enable" the test in the brackets holds and the script exits 0; for "start" it does not,
  // and the script exits 4.
  systemctl_.Script("[ \"$1\" != start ] || exit 4");
  mark = world_.ServiceLog().size();
  a = world_.Call("startzorservices", "", token_);
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("exit status 4", ErrorField(a, "message"));
  // All 13 enable calls went through before the start failed: 13 + 1 = 14.
  EXPECT_EQ(14u, systemctl_.Calls().size());
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("Failed to start services exit status 4"));
}

TEST_F(HostRouteTest, LoadDockerImagesRunsTheImportScript) {
  // Error output alone does not fail this route, unlike a service restart; only the exit status
  // counts.
  FakeProgram script(paths::P(paths::kActivateZorScript), "echo loading; echo noise >&2");
  auto a = world_.Call("loaddockerimages", "", token_);
  EXPECT_EQ(200, a.status) << a.body;
  // "[]" is the record of one run without arguments.
  EXPECT_THAT(script.Calls(), ElementsAre("[]"));

  script.Script("exit 2");
  a = world_.Call("loaddockerimages", "", token_);
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("exit status 2", ErrorField(a, "message"));

  // A missing script is found by a stat before anything is run, so the message names the path and
  // not a failed start.
  script.Remove();
  const size_t mark = world_.ServiceLog().size();
  a = world_.Call("loaddockerimages", "", token_);
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("stat " + script.path() + ": no such file or directory", ErrorField(a, "message"));
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("activate zor script not found: stat "));
}

// Fixture for the routes that run a script by name. The scripts lie under the service's root and
// not in a temporary directory of the fixture, so TearDown has to remove them or the next test
// would find them.
class ScriptRouteTest : public configrest::testing::HandlerTest {
 protected:
  void TearDown() override {
    for (const auto& s : scripts_) s.Remove();
  }
  // A script of the product's script directory that records how the shell
  // ran it ($0 and the arguments), then runs body.
  const FakeProgram& Script(const std::string& name, const std::string& body) {
    const FakeProgram& s = scripts_.emplace_back(paths::P(paths::kBinDir) + name);
    fs::create_directories(paths::P(paths::kBinDir));
    // The record is written ahead of body, so that a script that kills itself still counts as run.
    // Mode 0644 leaves out the execute bit: the script runs only if it is handed to a shell as a
    // file to read.
    testsupport::WriteFile(s.path(), "echo \"$0 $#\" >> '" + s.path() + ".calls'\n" + body + "\n", 0644);
    return s;
  }
  static std::string Body(const std::string& name) { return gojson::Dump(gojson::Value{{"script_name", name}}); }

  // Script returns references into this container. A list keeps them valid when more scripts are
  // added; a vector could move its elements and leave them dangling.
  std::list<FakeProgram> scripts_;
  const std::string token_ = AccessToken();
};

TEST_F(ScriptRouteTest, RunsTheNamedScriptThroughTheShell) {
  // Not executable: the shell reads it; blanks and shell characters are part of
  // the one path.
  const auto& plain = Script("activate_ha.sh", "echo started");
  const auto& odd = Script("a b;$(x).sh", "echo odd");
  for (const char* route : {"runactivatescript", "runactivatehascript"}) {
    EXPECT_EQ(200, world_.Call(route, Body("activate_ha.sh"), token_).status);
    EXPECT_EQ(200, world_.Call(route, Body("a b;$(x).sh"), token_).status);
    EXPECT_EQ(401, world_.Call(route, Body("activate_ha.sh")).status);
  }
  // Two entries come from the two routes; the calls without a token added none. The "0" is the
  // argument count, so a name with blanks was not split into several words.
  EXPECT_THAT(plain.Calls(), ElementsAre(plain.path() + " 0", plain.path() + " 0"));
  EXPECT_THAT(odd.Calls(), ElementsAre(odd.path() + " 0", odd.path() + " 0"));
}

TEST_F(ScriptRouteTest, NamesOutsideTheScriptDirectoryAreRefused) {
  // This file exists, so a refusal comes from the check of the name and not from a script that
  // cannot be found.
  const auto& outside = Script("../outside.sh", "echo ran");
  // The name must be a plain file name. Even the full path of a file in the script directory is
  // refused, as is a subdirectory. The length 6 keeps the NUL and the "y" after it.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../outside.sh"),
        paths::P(paths::kBinDir) + "x.sh", std::string("sub/x.sh"), std::string("x.sh\0y", 6)}) {
    for (const char* route : {"runactivatescript", "runactivatehascript"}) {
      SCOPED_TRACE(name + " " + route);
      auto a = world_.Call(route, Body(name), token_);
      EXPECT_EQ(400, a.status) << a.body;
      EXPECT_EQ("ErrInvalidInput", ErrorField(a, "code"));
    }
  }
  EXPECT_THAT(outside.Calls(), IsEmpty());

  for (const char* route : {"runactivatescript", "runactivatehascript"}) {
    auto a = world_.Call(route, "[]", token_);
    EXPECT_EQ(500, a.status);
    EXPECT_THAT(ErrorField(a, "detail"), StartsWith("Error while decoding the request, json: cannot unmarshal"));
    const size_t mark = world_.ServiceLog().size();
    // A well-formed name passes the name check and fails at the stat, which gives 500 instead of
    // 400.
    a = world_.Call(route, Body("missing.sh"), token_);
    EXPECT_EQ(500, a.status);
    EXPECT_EQ("stat " + paths::P(paths::kBinDir) + "missing.sh: no such file or directory", ErrorField(a, "message"));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Activate script not found: stat "));
  }
}

// The two routes judge a run differently: "runactivatescript" fails on any error output,
// "runactivatehascript" only on the exit status. So warn.sh, which complains and exits 0, gives
// 500 on the first and 200 on the second. A script ended by a signal has no exit status and is
// logged as -1.
TEST_F(ScriptRouteTest, ErrorOutputAndExitStatus) {
  Script("warn.sh", "echo 'a warning' >&2");
  Script("three.sh", "echo 'it broke' >&2; exit 3");
  Script("killed.sh", "kill -9 $$");
  struct Case {
    const char* script;
    int status, ha_status;
    std::string detail, ha_message, ha_log;
  } const cases[] = {
      {"warn.sh", 500, 200, "a warning\n", "", ""},
      {"three.sh", 500, 500, "it broke\n, exit status 3", "exit status 3", "three.sh : 3"},
      {"killed.sh", 500, 500, ", signal: killed", "signal: killed", "killed.sh : -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    size_t mark = world_.ServiceLog().size();
    auto a = world_.Call("runactivatescript", Body(c.script), token_);
    EXPECT_EQ(c.status, a.status);
    // No condition is needed, since every case fails on this route.
    EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
    EXPECT_EQ(c.detail, ErrorField(a, "detail"));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Writing : ErrInternalError: "));

    mark = world_.ServiceLog().size();
    a = world_.Call("runactivatehascript", Body(c.script), token_);
    EXPECT_EQ(c.ha_status, a.status) << a.body;
    if (c.ha_status == 200) {
      EXPECT_THAT(world_.LogSince(mark), Not(HasSubstr("Exit Status of")));
      continue;
    }
    EXPECT_EQ(c.ha_message, ErrorField(a, "message"));
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("Exit Status of " + paths::P(paths::kBinDir) + c.ha_log));
  }
}

// Each output line is one quoted "name,status" pair. Of m1, m2 and m3 two are Ready, so the count
// is 3, the ready ones 2, and m2 is listed as down. With no node down the list is null and not an
// empty array.
TEST_F(HostRouteTest, InfraNodes) {
  struct Case {
    std::string script;
    int status;
    std::string body_or_detail;
  } const cases[] = {
      {R"(printf '"m1,Ready"\n"m2,Down"\n"m3,Ready"\n')", 200, R"({"nodescount":3,"nodesready":2,"nodesdown":["m2"]})"},
      {"true", 200, R"({"nodescount":0,"nodesready":0,"nodesdown":null})"},
      // Any error output fails the list, whatever the exit status.
      {R"(printf '"m1,Ready"\n'; echo 'WARNING: x' >&2)", 500, "WARNING: x\n"},
      {"echo 'not a swarm manager' >&2; exit 1", 500, "not a swarm manager\n, exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    docker_.Script(c.script);
    // This route is called without a token.
    auto a = world_.Call("checkinfranodes", "");
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.body_or_detail, c.status == 200 ? a.body : ErrorField(a, "detail"));
  }
  // The double quotes belong to the format argument.
  EXPECT_EQ(R"([node][ls][--format]["{{.Hostname}},{{.Status}}"])", docker_.Calls().front());
}

// The expected values are computed from the interfaces of the machine running the test, so it
// holds on any host, whatever addresses it has.
TEST_F(HostRouteTest, AddressesOfTheHost) {
  std::vector<common::InterfaceAddr> addrs;
  ASSERT_EQ(nullptr, common::ListInterfaceAddrs(&addrs));
  auto a = world_.Call("getlocalip", "", token_);
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(common::LastIPv4Of(addrs, "eth0"), a.body);
  EXPECT_FALSE(a.headers.Has("Content-Type"));

  a = world_.Call("ips", "", token_);
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(gojson::Marshal(common::HostIPs(addrs)).value() + "\n", a.body);
  EXPECT_THAT(a.body, Not(HasSubstr("\"127.")));
  for (const char* route : {"getlocalip", "ips", "doespathexist"}) EXPECT_EQ(401, world_.Call(route, "{}").status);
}

TEST_F(HostRouteTest, DoesPathExist) {
  const std::string dir = paths::P("/pathcheck");
  fs::create_directories(dir);
  testsupport::WriteFile(dir + "/file", "x");
  // The stat follows links, so a link whose target is missing counts as a missing path.
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");
  auto body = [](const std::string& p) { return gojson::Dump(gojson::Value{{"isPath", p}}); };
  EXPECT_EQ(200, world_.Call("doespathexist", body(dir), token_).status);
  EXPECT_EQ(200, world_.Call("doespathexist", body(dir + "/file"), token_).status);
  const size_t mark = world_.ServiceLog().size();
  for (const std::string& p : {dir + "/missing", dir + "/dangling", dir + "/file/x"}) {
    auto a = world_.Call("doespathexist", body(p), token_);
    EXPECT_EQ(500, a.status);
    // Only the beginning is compared because the reasons differ: "/file/x" fails since a regular
    // file is used as a directory, the others since nothing is there.
    EXPECT_THAT(ErrorField(a, "message"), StartsWith("stat " + p + ": "));
  }
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("DoesPathExist - " + dir + "/missing, err: stat "));
  // Cut at the NUL this would be the existing directory and give 200; the 400 shows that the whole
  // string was looked at.
  EXPECT_EQ(400, world_.Call("doespathexist", body(dir + std::string("\0/x", 3)), token_).status);
  auto a = world_.Call("doespathexist", "nope", token_);
  EXPECT_EQ(500, a.status);
  EXPECT_THAT(ErrorField(a, "detail"), StartsWith("Error while decoding the request, invalid character"));
  // The directory lies under the service's root, where nothing in this fixture would remove it.
  fs::remove_all(dir);
}

}  // namespace
