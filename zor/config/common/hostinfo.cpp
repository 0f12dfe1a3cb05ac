/*
 * Collects facts about the host from two sources, the system's interface list and the container
 * engine's command line. ListInterfaceAddrs turns the system's list into plain values, from which
 * LastIPv4Of and HostIPs choose without asking the system again. GetInfraNodesStatus runs the node
 * list command and hands its output to ParseNodeList. The choosing and parsing functions work on
 * their arguments alone, so they can be tested with made-up input.
 */
#include "zor/config/common/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/exec/exec.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

namespace {

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  return bits;
}

}  // namespace

gofmt::error ListInterfaceAddrs(std::vector<InterfaceAddr>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return gofmt::NewError("getifaddrs: " + exec::ErrnoText(errno));
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system may list an interface without an address, so this must come before the family is
    // read.
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    addr.iface = a->ifa_name ? a->ifa_name : "";
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      inet_ntop(AF_INET, &in, text, sizeof text);
      addr.ipv4 = true;
      addr.loopback = (ntohl(in.s_addr) >> 24) == 127;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&in6)) {
        // An IPv4-mapped address is an IPv4 address in its text and its kind.
        inet_ntop(AF_INET, in6.s6_addr + 12, text, sizeof text);
        addr.ipv4 = true;
        addr.loopback = in6.s6_addr[12] == 127;
      } else {
        inet_ntop(AF_INET6, &in6, text, sizeof text);
        addr.loopback = IN6_IS_ADDR_LOOPBACK(&in6);
      }
    } else {
      continue;
    }
    addr.ip = text;
    addr.prefix_len = PrefixLen(a->ifa_netmask);
    out->push_back(std::move(addr));
  }
  freeifaddrs(list);
  return nullptr;
}

std::string LastIPv4Of(const std::vector<InterfaceAddr>& addrs, const std::string& iface) {
  std::string last;
  for (const auto& a : addrs) {
    // The name must match exactly, and a later match overwrites an earlier one.
    if (a.iface == iface && a.ipv4 && !a.loopback) last = a.ip;
  }
  return last;
}

std::vector<HostIp> HostIPs(const std::vector<InterfaceAddr>& addrs) {
  std::vector<HostIp> out;
  for (const auto& a : addrs) {
    if (a.ip.size() >= 3 && a.ip.compare(0, 3, "127") == 0) continue;
    out.push_back(HostIp{"0", a.ip});
  }
  return out;
}

InfraNodesStatus ParseNodeList(const std::string& out) {
  InfraNodesStatus st;
  int pieces = 0;
  size_t start = 0;
  for (;;) {
    const size_t nl = out.find('\n', start);
    const std::string piece = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    ++pieces;
    if (piece.find("Down") != std::string::npos) {
      // Without a comma the whole piece is taken as the host. For a line "b,Down" in its quotes,
      // the cut leaves a quote and b, and the trimming below leaves b.
      std::string host = piece.substr(0, piece.find(','));
      const size_t first = host.find_first_not_of('"');
      // A host made only of quotes gives an empty name; without this case substr would be called
      // with npos and throw.
      host = first == std::string::npos ? "" : host.substr(first, host.find_last_not_of('"') - first + 1);
      st.NodesDown.push_back(std::move(host));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Output ending in a newline leaves one empty piece after it, which is not a node: three lines
  // make four pieces and a count of 3. Empty output is a single piece and counts 0.
  st.NodesCount = pieces - 1;
  st.NodesReady = pieces - 1 - static_cast<gofmt::Int>(st.NodesDown.size());
  return st;
}

gofmt::error GetInfraNodesStatus(InfraNodesStatus* status) {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};
  // The inner quotes belong to the format, so each line arrives enclosed in them.
  const exec::Result res = RunLimited("docker", {"node", "ls", "--format", "\"{{.Hostname}},{{.Status}}\""});
  // On failure status is left as the caller passed it.
  if (pyxerr::Error err = CapturedFailure(res, true)) {
    log.Errorf("Unable to get Docker node list: %v", err);
    return err;
  }
  log.Debugf("Docker Node ls --format \"{{.Hostname}},{{.Status}}\" :: %s", res.out);
  *status = ParseNodeList(res.out);
  return nullptr;
}

}  // namespace common
