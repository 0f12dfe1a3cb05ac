#pragma once
// Shared by the parts of package zzk; not for other packages.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/zk/zk.h"
#include "zor/shared/zzk/zzk.h"

namespace zzk::internal {

// A connection with the access list its nodes get, used for one operation of
// a handle. Requests go through these members, so that a failure to reach
// the store is kept by the handle (owner, when there is one).
struct Session {
  std::shared_ptr<zk::Conn> conn;
  std::vector<zk::Acl> acl;
  const Store* owner = nullptr;

  zk::Error Exists(const std::string& path, bool* exists, zk::Stat* stat = nullptr) const;
  zk::Error Get(const std::string& path, std::string* data, zk::Stat* stat = nullptr) const;
  zk::Error GetW(const std::string& path, std::string* data, zk::Stat* stat, zk::Watch* watch) const;
  zk::Error Set(const std::string& path, std::string_view data, int32_t version) const;
  zk::Error Create(const std::string& path, std::string_view data) const;
  zk::Error Multi(const std::vector<zk::SetOp>& ops) const;
  zk::Error Delete(const std::string& path, int32_t version) const;
};

// The connection of the handle, made first when it holds none; the handle's
// kept failure when there is one.
struct Access {
  static gofmt::Result<Session> Open(const Store& store);
  static void Keep(const Store& store, const gofmt::error& err);
};

// A client failure as the error the package returns.
gofmt::error StoreError(const zk::Error& e);

// Creates path persistent with content and the access list, without asking
// first; failure: ErrConfigWriteFailed "Error while creating object <path>"
// wrapping the client's error.
gofmt::error zzkCreateNode(const Session& s, const std::string& path, std::string_view content);

// Makes sure an empty container node exists. exists_err: asking failed (the
// client's error); create_err: creating it failed (zzkCreateNode's error). A
// node that another task creates between the question and the creation
// counts as created.
struct EnsureResult {
  gofmt::error exists_err;
  gofmt::error create_err;
};
EnsureResult EnsureContainer(const Session& s, const std::string& path);

// Writes content into the child name of parent: on condition of the version
// just asked for when the child exists, created otherwise. Failures are
// ErrConfigWriteFailed "Error while checking object <name>" and "Error while
// writing object <name>", the latter wrapping the cause when asked to.
gofmt::error WriteChild(const Session& s, const std::string& parent, std::string_view name, std::string_view content,
                        bool wrap_write_failure = true);

// Runs the test hook between the version read and a conditional write.
void BeforeWrite(const std::string& path);

// Whether name can be one segment of a node path.
bool ValidChildName(std::string_view name);
// ErrInvalidInput "Invalid object name".
gofmt::error InvalidChildName();

// Writes the scanner record of an agent (its node is created when missing,
// the record goes into its child "scnrconfig"), or, for "scnrdefaultinfo",
// the default scanner record.
gofmt::error zzkSetScanConfig(const Store& store, std::string_view name, const AgtScanInfo& info);

}  // namespace zzk::internal
