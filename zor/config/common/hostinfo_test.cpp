// Reading the container engine's node list and choosing the host's addresses.
#include "zor/config/common/hostinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gojson/gojson.h"

namespace {

using common::InterfaceAddr;

TEST(NodeList, CountsLinesAndDownNodes) {
  struct Case {
    std::string out;
    std::string json;
  } const cases[] = {
      {"\"a,Ready\"\n\"b,Down\"\n\"c,Ready\"\n", R"({"nodescount":3,"nodesready":2,"nodesdown":["b"]})"},
      {"", R"({"nodescount":0,"nodesready":0,"nodesdown":null})"},
      {"\n", R"({"nodescount":1,"nodesready":1,"nodesdown":null})"},
      // Without a final newline the last line is not counted, but a Down in it is.
      {"\"a,Ready\"\n\"b,Down\"", R"({"nodescount":1,"nodesready":0,"nodesdown":["b"]})"},
      // "Down" anywhere, case-sensitive; the host name is the text before the
      // first comma, without its double quotes.
      {"\"\"a\"\",Down,x\n\"b,down\"\n\"Downtown,Ready\"\n",
       R"({"nodescount":3,"nodesready":1,"nodesdown":["a","Downtown"]})"},
      {"\"\",Down\n", R"({"nodescount":1,"nodesready":0,"nodesdown":[""]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.json, gojson::Marshal(common::ParseNodeList(c.out)).value());
  }
}

InterfaceAddr V4(const std::string& iface, const std::string& ip, bool loopback = false) {
  return {iface, ip, 24, true, loopback};
}
InterfaceAddr V6(const std::string& iface, const std::string& ip, bool loopback = false) {
  return {iface, ip, 64, false, loopback};
}

TEST(HostAddresses, LocalIpIsTheLastIPv4OfEth0) {
  struct Case {
    std::vector<InterfaceAddr> addrs;
    std::string ip;
  } const cases[] = {
      {{V4("eth1", "10.0.0.1"), V4("lo", "127.0.0.1", true)}, ""},
      {{V4("eth0", "10.0.0.1"), V4("eth1", "10.0.1.1"), V4("eth0", "10.0.0.2")}, "10.0.0.2"},
      {{V6("eth0", "fe80::1"), V6("eth0", "2001:db8::1")}, ""},
      {{V4("eth0", "10.0.0.1"), V4("eth0", "127.0.0.2", true), V6("eth0", "fe80::1")}, "10.0.0.1"},
      {{V4("eth00", "10.0.0.1"), V4("Eth0", "10.0.0.2")}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ip, common::LastIPv4Of(c.addrs, "eth0"));
}

TEST(HostAddresses, IpsLeaveOutOnlyAddressesBeginningWith127) {
  EXPECT_EQ(R"([{"device":"0","ipaddress":"::1"}])",
            gojson::Marshal(common::HostIPs({V4("lo", "127.0.0.1", true), V6("lo", "::1", true)})).value());
  EXPECT_EQ("null", gojson::Marshal(common::HostIPs({V4("lo", "127.0.0.1", true)})).value());
  // The rule is on the text: an IPv6 address beginning with "127" goes too.
  EXPECT_EQ(
      R"([{"device":"0","ipaddress":"10.1.2.3"},{"device":"0","ipaddress":"2001:db8::127"}])",
      gojson::Marshal(common::HostIPs({V4("eth0", "10.1.2.3"), V6("eth0", "1270::1"), V6("eth0", "2001:db8::127")}))
          .value());
}

TEST(HostAddresses, TheHostListsItsLoopback) {
  std::vector<InterfaceAddr> addrs;
  ASSERT_EQ(nullptr, common::ListInterfaceAddrs(&addrs));
  bool loopback = false;
  for (const auto& a : addrs) {
    if (a.ip == "127.0.0.1") {
      loopback = true;
      EXPECT_TRUE(a.ipv4 && a.loopback);
      EXPECT_EQ(8, a.prefix_len);
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
