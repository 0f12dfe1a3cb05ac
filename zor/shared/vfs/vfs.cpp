/*
 * Answers questions about the host's storage and cluster from two kinds of source: text files
 * scanned line by line, and XML replies to requests sent through manage. GetServerName and
 * GetMountPathFromVolumeName hand ScanLines a callback that stops at the first fitting line. The
 * cluster queries share ListClusterResources for request and decoding, and PoolResources for the
 * choice of elements. GetResourcesToRegister joins them: it takes the managed resources, drops
 * those running on another server and looks up the names of the rest in the cluster's
 * configuration. No results are kept between calls, so one such call can send many requests.
 */
#include "zor/shared/vfs/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "platform/gofmt/gofmt.h"
#include "platform/goxml/goxml.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"
#include "zor/shared/manage/manage.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace vfs {
namespace {

const zlog::LogFields kLog{zlog::mod::UPL_AGENT, zlog::op::LISTVOL, nullptr};

// Only the inner element is written here; manage adds the header and the outer request element.
// The element's name is also the root name that the reply must have.
constexpr char kConfigRequest[] = "<clusterConfig><listClusterResources/></clusterConfig>";
constexpr char kManageRequest[] = "<clusterManage><listClusterResources/></clusterManage>";

// A line (without its line feed) of this length or more ends the reading.
constexpr std::size_t kMaxLine = 64 * 1024;

bool IsSpace(char c) { return strings::kAsciiSpace.find(c) != std::string_view::npos; }

// Splits at runs of white space, so " a\t b " gives "a" and "b" and never an empty field. The
// views point into s and are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Hands each line of fd (without "\n" and a "\r" before it) to f until f
// returns true or the file ends; a read failure or an overlong line ends the
// reading with an error.
gofmt::error ScanLines(int fd, const std::string& path, const std::function<bool(std::string_view)>& f) {
  // Drops one "\r" at most, so "x\r\r" keeps its first.
  auto line_of = [](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  };
  std::string buf;
  char chunk[8192];
  for (;;) {
    std::size_t start = 0;
    // Hands out the complete lines in buf. The views given to f point into buf, which changes
    // after this loop, so f must copy what it wants to keep.
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (f(line_of(std::string_view(buf).substr(start, nl - start)))) return nullptr;
    }
    // Only the unfinished last line stays; the next chunk is appended to it. This is how a line
    // split over two reads comes out whole.
    buf.erase(0, start);
    // What is left here has no line feed, so this bound keeps a file without line feeds from
    // filling the memory.
    if (buf.size() >= kMaxLine) return gofmt::Errorf("reading %s: line too long", path);
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pyxerr::NewOsError("read", path, errno);
    }
    if (n == 0) {
      // The last line may lack its line feed. What f returns no longer matters, as the reading
      // ends either way; an empty rest is not handed out, so "a\n" is one line.
      if (!buf.empty()) f(line_of(buf));
      return nullptr;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The pool resources of a cluster reply: the resourceInfo elements whose
// resourceType content contains "pool".
std::vector<const goxml::Element*> PoolResources(const goxml::Element& reply) {
  // The pointers lead into reply, which must outlive the list.
  std::vector<const goxml::Element*> out;
  for (const auto* list : reply.All("listClusterResources")) {
    for (const auto* info : list->All("resourceInfo")) {
      // The raw content is searched, with case: "<t>volume pool</t>" counts, "Pool" doesn't.
      if (info->ChildInner("resourceType").find("pool") != std::string::npos) out.push_back(info);
    }
  }
  return out;
}

// Sends a listClusterResources request through file and reads the reply's
// root element, which must be named root.
gofmt::error ListClusterResources(const char* file, const char* request, const char* root, goxml::Element* out) {
  auto [reply, err] = manage::DoJMTRequest(file, zlog::op::LISTVOL, request);
  if (err) {
    kLog.Errorf("Error in get resource list, error processing jmt request: %s", err);
    return err;
  }
  if (auto perr = goxml::Decode(reply, root, out)) {
    kLog.Errorf("Error in get resource list, error decoding xml response: %s", perr);
    return perr;
  }
  return nullptr;
}

}  // namespace

std::string GetServerName() {
  const std::string path = paths::P(paths::kDirectoryServerConfigFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kLog.Errorf("Failed to get server name, error = %s", pyxerr::NewOsError("open", path, errno));
    return "";
  }
  const safefile::FdCloser closer(fd);
  std::string name;
  bool found = false;
  // A line that names "server-name" without a "=" doesn't end the search. For "my-server-name= srv
  // 1 =x" the value starts after the first "=" and is cut at the next, which gives " srv 1 " with
  // its spaces.
  const auto err = ScanLines(fd, path, [&](std::string_view line) {
    if (line.find("server-name") == std::string_view::npos) return false;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view value = line.substr(eq + 1);
    name = std::string(value.substr(0, value.find('=')));
    found = true;
    return true;
  });
  // A file read to its end without a match logs nothing and gives "".
  if (!found && err) kLog.Errorf("Failed to get server name, error = %s", err);
  return name;
}

gofmt::Result<std::string> GetMountPathFromVolumeName(std::string_view volume) {
  // The order matters: the white space goes first so that the slashes are at the end, and they go
  // before the last path element is cut out. "  /share/vol1// \t" becomes "/share/vol1" and then
  // "vol1".
  std::string_view name = strings::Trim(volume);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  const std::string path = paths::P(paths::kMtab);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {"", gofmt::Errorf("Failed to open /etc/mtab file with error %s", pyxerr::NewOsError("open", path, errno))};
  }
  const safefile::FdCloser closer(fd);
  std::string mount;
  bool found = false;
  (void)ScanLines(fd, path, [&](std::string_view line) {
    const auto f = Fields(line);
    // The size is tested first, so the fields can be indexed. They are the device, the mount point
    // and the type, as in an mtab line.
    if (f.size() < 4 || f[2] != "qvrvol" || !strings::EqualFold(f[0], name)) return false;
    mount = std::string(f[1]);
    found = true;
    return true;
  });
  if (!found) return {"", gofmt::Errorf("\"%s\" is not a valid QVR volume", name)};
  return {std::move(mount), nullptr};
}

std::vector<std::string> GetVolumeList(std::string_view pool) {
  std::string request = "<pool><getPoolInfo><poolName>";
  request.append(pool).append("</poolName><volumes/></getPoolInfo></pool>");
  auto [reply, err] = manage::DoQVRRequest(zlog::op::LISTVOL, request);
  if (err) {
    kLog.Errorf("Failed to get volume list, error = %s", err);
    return {};
  }
  goxml::Element root;
  if (auto perr = goxml::Decode(reply, "pool", &root)) {
    kLog.Errorf("Failed to get volume list, decoding error: %v", perr);
    return {};
  }
  std::vector<std::string> volumes;
  for (const auto* info : root.All("getPoolInfo")) {
    for (const auto* vols : info->All("volumeInfo")) {
      for (const auto* vol : vols->All("volumeName")) {
        // An empty name is logged with the whole reply and skipped; the other volumes are still
        // returned.
        if (vol->Text.empty()) {
          kLog.Errorf("No volume name found, xml resp: %s", reply);
          continue;
        }
        volumes.push_back(vol->Text);
      }
    }
  }
  kLog.Debugf("The Volume list is %v", volumes);
  return volumes;
}

gofmt::Result<std::vector<ResourceEntry>> GetResourceList() {
  goxml::Element reply;
  if (auto err = ListClusterResources(paths::kClusterConfigCmd, kConfigRequest, "clusterConfig", &reply)) {
    return {{}, err};
  }
  std::vector<ResourceEntry> list;
  for (const auto* r : PoolResources(reply)) {
    list.push_back(ResourceEntry{r->ChildText("name"), r->ChildText("distinguishedName"), r->ChildText("poolName")});
  }
  return {std::move(list), nullptr};
}

gofmt::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool onlyRunning) {
  const std::string path = paths::P(paths::kClusterManageCmd);
  struct stat st;
  // Only a missing command file means "no cluster". Any other stat failure goes on to the request
  // below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    kLog.Debugf("%s not found, server doesn't appear to be a cluster environment", path);
    return {{}, nullptr};
  }
  goxml::Element reply;
  if (auto err = ListClusterResources(paths::kClusterManageCmd, kManageRequest, "clusterManage", &reply)) {
    return {{}, err};
  }
  std::vector<ResourceToManageEntry> list;
  for (const auto* r : PoolResources(reply)) {
    ResourceToManageEntry e{r->ChildText("name"), r->ChildText("state"), r->ChildText("location"),
                            r->ChildText("incarnation"), r->ChildText("upSince")};
    if (!onlyRunning || e.State == "Running") list.push_back(std::move(e));
  }
  return {std::move(list), nullptr};
}

std::string GetCnFromDn(std::string_view dn) {
  // Without a comma find gives npos and the whole text is the first part. "cn=A=B,o=C" is cut to
  // "cn=A=B" and ends as "A"; "o,cn=A" gives "", since only the first part is searched.
  const std::string_view first = dn.substr(0, dn.find(','));
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view value = first.substr(eq + 1);
  return std::string(value.substr(0, value.find('=')));
}

// Compares name with the common name taken from each distinguished name, not with the entry's
// Name; the first match wins. A failure gives "" too, so a caller can't tell it from an unknown
// resource.
std::string GetPoolNameFromResourceName(std::string_view name) {
  const auto [list, err] = GetResourceList();
  if (err) return "";
  for (const auto& entry : list) {
    kLog.Debugf("Resource is %s and the list has %+v", name, entry);
    const std::string cn = GetCnFromDn(entry.DistinguishedName);
    kLog.Debugf("Comparing cn %s and resource %s", cn, name);
    if (cn == name) return entry.PoolName;
  }
  return "";
}

// Here the entry's Name is compared, unlike in GetPoolNameFromResourceName. Each call fetches the
// whole configuration list again.
gofmt::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name) {
  const auto [list, err] = GetResourceList();
  if (err) {
    kLog.Errorf("Failed to get resource list, error = %s", err);
    return err;
  }
  for (const auto& entry : list) {
    if (entry.Name == name) return UniqueName{GetCnFromDn(entry.DistinguishedName), entry.DistinguishedName};
  }
  return gofmt::NewError("Could not find resource in cluster");
}

int GetResourcesToRegister(std::vector<ResourceData>* list, bool onlyRunning) {
  const auto [entries, err] = GetResourcesToManageList(onlyRunning);
  if (err) {
    kLog.Errorf("Failed to get resource list, error = %s", err);
    return -1;
  }
  const std::string server = GetServerName();
  kLog.Infof("Resources to manage = %+v and server is %s", entries, server);
  for (const auto& e : entries) {
    // A running resource is left out unless it runs here; one in any other state is taken wherever
    // it is. If the server name is "", each running resource with a location is left out. The test
    // stands before the lookup, which saves a configuration request for each entry dropped.
    if (e.State == "Running" && e.Location != server) continue;
    auto [unique, uerr] = GetUniqueNameFromResourceName(e.Name);
    // One failed lookup ends the walk, and the entries after it are not tried.
    if (uerr) {
      kLog.Errorf("Failed to get resource list, error = %s", uerr);
      return -1;
    }
    list->push_back(ResourceData{std::move(unique.cn), std::move(unique.dn), e.Name});
  }
  kLog.Infof("Resources to register = %+v", *list);
  return 0;
}

}  // namespace vfs
