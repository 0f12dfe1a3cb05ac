// Handlers of the cluster prefix path: copying the configuration there, and
// recording the path with its owner in the coordination store.
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/prefixpath.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/vfs/vfs.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace configrest {
namespace {

// Serves two prefix-path routes, which both decode with DecodePrePath and drop one trailing slash
// with trimPrefix. UpdatePrefixPath checks that the path exists and runs the copy script on it.
// UpdatePrefixPathInZK works out an owner name, from GetServerNameCluster on a cluster node or
// vfs::GetServerName elsewhere, and stores path and name together. Both write the 200 only after
// their work has succeeded, so an error return leaves the response unwritten.
const zlog::LogFields kInitLog{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};

// refuseOption: the path goes on to a program's argument list.
gofmt::error DecodePrePath(const rest::Request& r, InPrePath* in, bool refuseOption) {
  if (gofmt::error err = gojson::Decode(r.body, in)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", err);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error();
    return e;
  }
  // NUL would cut the path short; as a script's argument a leading "-" would
  // read as an option.
  const std::string& p = in->Prefixpath;
  // The empty test has to come before front(), which is undefined on an empty string. An empty
  // path passes both checks.
  if (strings::HasNul(p) || (refuseOption && !p.empty() && p.front() == '-')) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInvalidInput, "Invalid prefix path");
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return e;
  }
  return nullptr;
}

// Whether a volume mounted at mount holds path.
bool UnderMount(const std::string& path, const std::string& mount) {
  if (path == mount) return true;
  // The slash keeps siblings apart: mount "/share/v1" gives the base "/share/v1/", which
  // "/share/v1/config" starts with and "/share/v1x" does not.
  const std::string base = !mount.empty() && mount.back() == '/' ? mount : mount + "/";
  return path.compare(0, base.size(), base) == 0;
}

}  // namespace

std::string trimPrefix(std::string path) {
  // Only one slash goes, so "/a/b//" becomes "/a/b/" and "//" becomes "/".
  if (path != "/" && !path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The presence of the cluster management command decides this, not the IsCluster field of the
// request.
bool IsCluster() { return common::StatPath(paths::P(paths::kClusterManageCmd)) == nullptr; }

gofmt::Result<ClusterOwner> GetServerNameCluster(const std::string& path) {
  std::vector<vfs::ResourceData> resources;
  if (vfs::GetResourcesToRegister(&resources, true) != 0) {
    zlog::LogFields{zlog::mod::UPL_AGENT, zlog::op::JOBRUN, nullptr}.Infof("No cluster resources found to register\n");
  }
  ClusterOwner owner;
  for (const vfs::ResourceData& res : resources) {
    const std::string pool = vfs::GetPoolNameFromResourceName(res.Cn);
    for (const std::string& volume : vfs::GetVolumeList(pool)) {
      gofmt::Result<std::string> mount = vfs::GetMountPathFromVolumeName(volume);
      // The owner found so far is returned along with the error, and UpdatePrefixPathInZK still
      // stores its name.
      if (!mount.ok()) return {owner, mount.err()};
      if (UnderMount(path, *mount)) {
        owner.name = res.Cn;
        owner.pool = pool;
        owner.mount = *mount;
        // This ends the walk over one pool's volumes only. Later resources are still looked at,
        // and one whose mount also holds the path replaces the owner.
        break;
      }
    }
  }
  return owner;
}

gofmt::error UpdatePrefixPath(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  InPrePath in;
  if (gofmt::error err = DecodePrePath(r, &in, true)) return err;
  if (gofmt::error err = common::StatPath(paths::FromRequest(in.Prefixpath))) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, err}.Errorf(
        "Provided path not valid - path: %s iscluster: %v, err: %v\n", in.Prefixpath, in.IsCluster, err);
    return err;
  }
  const std::string path = trimPrefix(in.Prefixpath);
  // The path is an argument of its own, not part of a command string.
  const exec::Result res = exec::Run(paths::kUsrBinShell, {paths::P(paths::kCp2PrefixPathScript), path});
  // Output on stderr alone is no failure: a script that prints a warning and exits 0 still gets a
  // 200, while "disk full" with exit 2 is answered as "disk full, exit status 2".
  if (pyxerr::Error e = common::CapturedFailure(res, false)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, e}.Error("Error while copying config file to prefix path");
    return e;
  }
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error UpdatePrefixPathInZK(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  kInitLog.Debug("Update Prefix Path in zookeeper");
  InPrePath in;
  if (gofmt::error err = DecodePrePath(r, &in, false)) return err;
  const std::string path = trimPrefix(in.Prefixpath);
  std::string name;
  // The root path is stored with an empty name. An empty path is not "/" and so still goes through
  // the owner lookup.
  if (path != "/") {
    if (!IsCluster()) {
      kInitLog.Debug("Getting server name for server as a stand alone");
      name = vfs::GetServerName();
    } else {
      kInitLog.Debug("Getting server name for server as a cluster res");
      auto [owner, owner_err] = GetServerNameCluster(path);
      if (owner_err) {
        // The lookup error is logged and not returned, so the request goes on with the name found
        // up to then, which may be empty.
        zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, owner_err}.Error("Error while getting the server name  ",
                                                                               owner_err);
      }
      name = owner.name;
    }
    kInitLog.Debugf("Server name from prefix path %s ", name);
  }
  if (gofmt::error err = zzk::Store::Node().SetMediaVolume(path, name)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, err}.Error("Error while adding media volname to zk ", err);
    return err;
  }
  kInitLog.Debugf("Server name from prefix path %s ", name);
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
