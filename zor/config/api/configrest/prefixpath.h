#pragma once
// The cluster prefix path: the folder on a media volume that holds a copy of
// the product's configuration, and the server that owns it.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"

namespace configrest {

// The request body of both prefix-path routes.
struct InPrePath {
  std::string Prefixpath;
  bool IsCluster = false;  // only logged; the host itself tells (IsCluster())
};
GO_RECORD(InPrePath, (Prefixpath, "prefixpath"), (IsCluster, "iscluster"))

// path without one trailing "/", unless it is "/" itself.
std::string trimPrefix(std::string path);

// Whether this host is a node of the cluster service: its management command
// file can be examined.
bool IsCluster();

struct ClusterOwner {
  std::string name;   // the owning resource's common name
  std::string pool;   // its pool
  std::string mount;  // the mount path of the volume that holds path
};
// The cluster pool resource whose pool has a volume mounted at path or above
// it (the last such resource in list order, the first matching volume within
// one); empty texts when none. A volume whose mount path cannot be found ends
// the walk with that error beside what was found so far.
gofmt::Result<ClusterOwner> GetServerNameCluster(const std::string& path);

}  // namespace configrest
