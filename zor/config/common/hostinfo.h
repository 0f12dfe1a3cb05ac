#pragma once
// What the host tells about itself: its interface addresses and the nodes of
// its container engine's cluster.
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/record.h"

namespace common {

// The container engine's cluster: nodes listed, ready and down.
struct InfraNodesStatus {
  gofmt::Int NodesCount = 0;
  gofmt::Int NodesReady = 0;
  std::vector<std::string> NodesDown;  // host names, in list order; null in JSON when none
};
GO_RECORD(InfraNodesStatus, (NodesCount, "nodescount"), (NodesReady, "nodesready"), (NodesDown, "nodesdown"))

// One address of the host.
struct HostIp {
  std::string Device;     // always "0"
  std::string IPaddress;  // without prefix length
};
GO_RECORD(HostIp, (Device, "device"), (IPaddress, "ipaddress"))

// One address of one interface, as the host lists them.
struct InterfaceAddr {
  std::string iface;
  std::string ip;  // text form; an IPv4 (or IPv4-mapped) address in dotted form
  int prefix_len = 0;
  bool ipv4 = false;  // has an IPv4 form
  bool loopback = false;
};

// Every address of every interface, in the order the host lists them.
gofmt::error ListInterfaceAddrs(std::vector<InterfaceAddr>* out);

// The last non-loopback IPv4 address of the interface named iface, "" when
// there is none.
std::string LastIPv4Of(const std::vector<InterfaceAddr>& addrs, const std::string& iface);

// The addresses the "ips" route answers: all but those whose text begins with
// "127", IPv6 ones included.
std::vector<HostIp> HostIPs(const std::vector<InterfaceAddr>& addrs);

// Reads the output of `docker node ls --format "{{.Hostname}},{{.Status}}"`:
// one line per node, each enclosed in double quotes; a line holding "Down"
// is a node that is down.
InfraNodesStatus ParseNodeList(const std::string& out);

// Runs the container engine's node list and reads it. Any output on its error
// stream counts as failure: an ErrInternalError with that output as message,
// wrapping the run failure when there was one.
gofmt::error GetInfraNodesStatus(InfraNodesStatus* status);

}  // namespace common
