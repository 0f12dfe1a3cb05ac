#pragma once
// Administration of the directory: the trusted CA certificates and TLS
// settings of the package's own directory connections, its copy of the
// directory configuration, and applying a new directory configuration
// (server-context attribute "zorhost-info", proxy password, login contexts,
// coordination-store records and the auth-store row).
//
//   arest::Directory directory(auth, keys);             // the service's start builds one
//   directory.SetCAcertTLS(caPath);                     // later connections trust that CA
//   if (auto err = directory.UpdateLdapConfig(store, *conn, cfg)) ...  // store: a zzk::Store
//
// Directory failures travel as pyxerr::DriverError with source "ldap", the
// LDAP result code as native code (200 for a network failure) and the text
// "LDAP result code 32 (No such object): ...".
//
// Thread safety: the CA pool, the TLS settings and the configuration copy sit
// under one reader/writer lock. UpdateLdapConfig itself must not run twice at
// the same time (its caller serialises full configurations).
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/ldap/ldap.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"

namespace arest {

// The source name of directory failures.
inline constexpr const char kLdapErrorSource[] = "ldap";

// A failed directory operation as an error (none for a success).
gofmt::error LdapError(const ldap::Status& st);
// The LDAP result code of a directory failure; nullopt for any other error.
std::optional<int> LdapResultCode(const gofmt::error& err);

// How a run writes the server context's "zorhost-info".
enum class ContextWrite {
  kMove,   // onto the request's context and off the stored one
  kSet,    // onto the request's context, or the stored one for a new configuration server
  kCheck,  // added to the stored context when it lacks it
};

// A directory configuration decided before anything is written, for a
// caller that applies it in steps of its own around one store operation:
// PlanDirectoryChange decides it, MarkServerContexts writes the directory,
// the caller stores params and records (with nodesRead) in its store
// operation, SaveDirectoryChange writes the auth-store row and
// UseDirectoryChange the package's copy; Unmark... and UndoSave... put back
// what was written. Proxy passwords are not changed on this path.
struct DirectoryChange {
  adb::LDAPConfig cfg;                    // as asked
  std::optional<adb::LDAPConfig> stored;  // the auth store's record before, none when none was stored
  adb::LDAPConfig cur;                    // the record saved
  ContextWrite context = ContextWrite::kCheck;
  std::string contextValue;  // the JSON of "zorhost-info"
  // The parameters ("ldaphost", "ldapserverctx") and the configuration
  // server's records, with the records as read.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<zzk::NodeValue> records;
  std::vector<zzk::NodeRead> recordsRead;
  bool save = false;  // the auth-store row and the package's copy are written
  // The values of "zorhost-info" on each entry MarkServerContexts wrote,
  // as they were before.
  struct Marked {
    std::string dn;
    std::vector<std::string> before;
  };
  std::vector<Marked> marked;
};

class Directory;
namespace testing {  // the hook of arest_internal.h
struct State;
State Snapshot(const Directory& directory);
}  // namespace testing

// The directory package of one service: its CA pool, the TLS settings of
// its connections and its configuration copy, over the auth store whose row
// it writes and the key package whose data key encrypts the proxy password.
// The service's start builds one and hands it to the routes; a test builds
// its own. auth and keys must outlive it.
class Directory {
 public:
  // No CA pool loaded, the host's default trust, an empty configuration copy.
  Directory(adb::sqlDb& auth, zcrypt::KeyPackage& keys);
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Loads every certificate of the PEM file caPath (a path of the product,
  // put under the test root) as the package's CA pool; blocks that are not
  // certificates are skipped, a file without one gives an empty pool. A file
  // that cannot be read: its read error, and the pool stays as it was.
  gofmt::error SetCAcertTLS(const std::string& caPath);

  // Applies cfg over the stored directory configuration: tests a new host,
  // records a new configuration server, marks the server context, gives the
  // proxy user a new password, checks login contexts, then writes
  // "ldaphost", "ldapserverctx" (records and parameters into store), the
  // auth-store row and the package's copy.
  // conn must be bound with rights to modify the server-context entries and
  // the proxy user. Nothing is rolled back after a failure; a new proxy
  // password is saved in the auth store as soon as the directory has taken
  // it.
  gofmt::error UpdateLdapConfig(const zzk::Store& store, ldap::Conn& conn, const adb::LDAPConfig& cfg);

  // ---- UpdateLdapConfig in steps, for the full configuration ----

  // What asks only the directory, on conn: a new host answers (not dialled
  // again when conn reaches it), the server context cfg names and every
  // login context exist. A missing server context fails as its write would
  // (ErrInvalidDN "Failed to update <dn> "). Errors as UpdateLdapConfig's.
  gofmt::error CheckDirectoryEntries(ldap::Conn& conn, const adb::LDAPConfig& cfg);
  // The change cfg makes over stored (the auth store's record, as read)
  // and the records of store; reads only. Errors as UpdateLdapConfig's.
  gofmt::Result<DirectoryChange> PlanDirectoryChange(const std::optional<adb::LDAPConfig>& stored,
                                                     const zzk::Store& store, const adb::LDAPConfig& cfg);
  // Writes "zorhost-info" as planned, noting in change what each entry held
  // before. Errors as UpdateLdapConfig's; what was written is noted.
  gofmt::error MarkServerContexts(ldap::Conn& conn, DirectoryChange& change);
  // Puts back what MarkServerContexts wrote; failures are logged.
  void UnmarkServerContexts(ldap::Conn& conn, const DirectoryChange& change);
  // The auth-store row of a planned change, into auth; and its undo.
  gofmt::error SaveDirectoryChange(adb::sqlDb& auth, const DirectoryChange& change);
  gofmt::error UndoSaveDirectoryChange(adb::sqlDb& auth, const DirectoryChange& change);
  // The package's copy of a change saved.
  gofmt::error UseDirectoryChange(const DirectoryChange& change);
  // A failure as UpdateLdapConfig settles and logs it.
  static gofmt::error Outcome(gofmt::error err);

  // ---- the package's inner steps, for its own files and tests ----

  // A TLS connection to host (host:port) trusting the CA pool (the host's
  // default trust store while none is loaded); the settings become the
  // package's. Empty host: the configuration copy's host with the package's
  // settings, under the read side of the lock. Failure: ErrInternalError
  // "Failed to connect to ldap server" wrapping the client's failure (and a
  // null connection).
  gofmt::Result<std::unique_ptr<ldap::Conn>> dial(const std::string& host);

  // Takes cfg (or, when null, the auth store's record) as the package's
  // configuration copy, without its credential, and makes new TLS settings
  // for its host.
  gofmt::error updateGlobAuthConf(const adb::LDAPConfig* cfg);

 private:
  friend testing::State testing::Snapshot(const Directory& directory);

  adb::sqlDb& auth_;
  zcrypt::KeyPackage& keys_;
  mutable std::shared_mutex mu_;
  // The trusted CA certificates as PEM text; nullopt until a file was loaded.
  std::optional<std::string> caPool_;
  // The TLS settings of connections to the configured host.
  ldap::ConnectOptions tls_;
  std::string serverName_;
  // The directory configuration, never with its credential.
  adb::LDAPConfig conf_;
};

}  // namespace arest
