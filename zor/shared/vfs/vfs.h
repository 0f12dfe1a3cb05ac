#pragma once
// What the host tells about its storage and cluster: the server name, volume
// mount points, the volumes of a storage pool and the pool resources of the
// cluster service. Reads the mount table and the directory server's
// configuration and asks the services through their command files
// (package manage). Every log entry has module UPL-AGENT and operation
// LISTVOL. Nothing is cached: each call reads and asks anew.
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"

namespace vfs {

// A pool resource of the cluster's configuration.
struct ResourceEntry {
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;
};
GO_RECORD(ResourceEntry, (Name), (DistinguishedName), (PoolName))

// A pool resource as the cluster manages it.
struct ResourceToManageEntry {
  std::string Name;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string UpSince;
};
GO_RECORD(ResourceToManageEntry, (Name), (State), (Location), (Incarnation), (UpSince))

// A cluster pool resource to register.
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;
};
GO_RECORD(ResourceData, (Cn, "cn"), (Fdn, "fdn"), (Name, "name"))

// The server name from the directory server's configuration: on the first
// line holding "server-name" and a "=", the text after the first "=" up to
// the next one, untrimmed. "" when the file cannot be read or no line holds it.
std::string GetServerName();

// The mount point of a storage volume (type "qvrvol") in the mount table. The
// name is trimmed, loses its trailing "/"s and keeps only its last path
// element; devices are compared without regard to case. Fails with
// "Failed to open /etc/mtab file with error ..." or "\"<name>\" is not a
// valid QVR volume".
gofmt::Result<std::string> GetMountPathFromVolumeName(std::string_view volume);

// The volume names of a storage pool, in the service's order; empty on any
// failure (logged). The pool name goes into the request unescaped.
std::vector<std::string> GetVolumeList(std::string_view pool);

// The pool resources of the cluster's configuration, in reply order.
gofmt::Result<std::vector<ResourceEntry>> GetResourceList();

// The pool resources the cluster manages; with onlyRunning, only those in
// state "Running". On a host that is not a cluster node (no management
// command file) an empty list and no error.
gofmt::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool onlyRunning);

// The pool of the resource whose common name is name; "" when none or on failure.
std::string GetPoolNameFromResourceName(std::string_view name);

struct UniqueName {
  std::string cn;
  std::string dn;
};
// Common and distinguished name of the resource named name (exact match);
// the plain error "Could not find resource in cluster" when there is none.
gofmt::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name);

// The value of the first attribute of dn: in "cn=A,o=B" it is "A"; "" when
// that part has no "=".
std::string GetCnFromDn(std::string_view dn);

// Appends to *list the resources to register: those not running, and the
// running ones located on this server. 0 on success, -1 on failure; what was
// appended before a failure stays.
int GetResourcesToRegister(std::vector<ResourceData>* list, bool onlyRunning);

}  // namespace vfs
