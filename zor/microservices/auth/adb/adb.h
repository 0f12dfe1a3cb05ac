#pragma once
// The auth store: the product's authentication data in the database
// "ZORCore" on Microsoft SQL Server or MySQL/MariaDB — token records
// (authjwt), the directory configuration (authconfig) and administrator roles
// (authroles).
//
//   adb::sqlDb s;                       // the service's start builds one
//   s.SetSettingsSource(settings);      // else the process key package's lookup
//   if (auto err = s.Init()) ...        // database, pool, the three tables
//   auto [roles, err] = s.ListRoles();
//
// The dialect follows the database address: one with ":" (host:port) is
// MySQL/MariaDB, any other ("server=host;port=1433") Microsoft SQL Server.
// Statements mark their arguments with "?" and run without a time-out.
//
// Thread safety: the store is shared by every request thread. Init replaces
// the dialect and the pool together; an operation works on the pair it found
// when it started, and a replaced pool closes when its last user lets go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/dbconn/tlsprofile.h"

namespace adb {

// The dialect, the connection settings and the MySQL TLS profile "custom"
// are those every store shares (dbconn).
using DatastoreType = dbconn::Dialect;

inline constexpr const char kDatabaseName[] = "ZORCore";

using dbconn::DialectOf;
using dbconn::getDriverName;

using dbconn::BuildConnString;
using dbconn::ConnRequest;
using dbconn::ConnString;

using dbconn::CustomTLS;
using dbconn::OpenConn;
using dbconn::RegisterCustomTLS;

// ---- records -------------------------------------------------------------------

// One row of authroles.
struct AdminRole {
  std::string AdminName;   // lower-cased; primary key
  std::string AdminDN;     // lower-cased
  std::string Role;        // "rootadmin", "executeadmin" or "readadmin"
  std::string ObjectType;  // "user" or "group", not checked
};
GO_RECORD(AdminRole, (AdminName, "admin"), (AdminDN, "admindn"), (Role, "role"), (ObjectType, "objecttype"))

// Exactly "rootadmin", "executeadmin" or "readadmin" (case-sensitive).
bool isValidRole(std::string_view role);

// The directory configuration, stored as JSON in authconfig.
struct LDAPConfig {
  std::string Host;
  std::string ProxyDN;
  // The proxy password encrypted with the product data key (raw bytes).
  std::string ProxyCred;
  std::vector<std::string> LoginContext;
  std::string ServerContext;
  std::string ConfigServer;
  // When the proxy password must change next.
  gotime::Time ProxyPassCh;
};
GO_RECORD(LDAPConfig, (Host, "host"), (ProxyDN, "proxyDN"), (ProxyCred, "proxyCred"), (LoginContext, "loginContext"),
          (ServerContext, "serverContext"), (ConfigServer, "configServer"), (ProxyPassCh, "ProxyPassCh"))

// The value of the directory attribute "zorhost-info".
struct HalvContextInfo {
  std::vector<std::string> ConfigServers;
};
GO_RECORD(HalvContextInfo, (ConfigServers, "ConfigServers"))

// ---- where Init finds the database -------------------------------------------
// The store's settings source, as every store has one (dbconn).

using dbconn::DBSettingsSource;
using dbconn::DefaultDBSettings;

// ---- the store -------------------------------------------------------------------

class sqlDb {
 public:
  sqlDb() = default;
  sqlDb(const sqlDb&) = delete;
  sqlDb& operator=(const sqlDb&) = delete;

  // Looks the database up, creates "ZORCore" and the three tables when they
  // are missing and opens a pool (lifetime 300 s, 10 idle, 150 open) that
  // answered a ping. Every failure is logged once and returned unchanged.
  gofmt::error Init();
  // Closes the pool, if one was ever opened.
  void Fini();

  DatastoreType dbType() const;
  // The pool in use (null before the first Init opened one).
  std::shared_ptr<sql::Pool> pool() const;

  // Replaces where Init finds the database (at first the key package's
  // lookup); the next Init reads it.
  void SetSettingsSource(DBSettingsSource source);

  // The generation of the node's database settings that the last successful
  // opening used, as its opener notes it (0 before any).
  std::uint64_t openedGeneration() const { return openedGeneration_.load(); }
  void NoteOpenedGeneration(std::uint64_t generation) { openedGeneration_.store(generation); }

  // ---- token records (authjwt) ----
  gofmt::error InsertJWT(const std::string& jti, std::int64_t refiat, std::int64_t authiat, std::int64_t refeat,
                         std::int64_t tokentype);
  gofmt::error UpdateJWTriat(const std::string& jti, std::int64_t refiat, std::int64_t refeat);
  gofmt::error UpdateJWTaiat(const std::string& jti, std::int64_t authiat);
  struct Iat {
    std::int64_t refiat = 0;
    std::int64_t authiat = 0;
  };
  gofmt::Result<Iat> GetiatWithJti(const std::string& jti);
  gofmt::error DeleteJWT(const std::string& jti);
  // True only when the database reports that no row has the jti.
  bool HasRemovedJWT(const std::string& jti);
  // Deletes the rows whose refresh token expired before now.
  gofmt::error CleanupTokens();

  // ---- administrator roles (authroles) ----
  gofmt::error InsertRole(const std::string& name, const std::string& dn, const std::string& objectType,
                          const std::string& role);
  // Empty objectType: any type. An unknown name: empty role, no error.
  gofmt::Result<std::string> GetRole(const std::string& name, const std::string& objectType);
  // The rows read so far come with a failure.
  gofmt::Result<std::vector<AdminRole>> ListRoles();
  // Deletes every row whose name or DN is the name; never the last root
  // administrator.
  gofmt::error DeleteRole(const std::string& name, const std::string& role);
  // Removes the one row InsertRole stored with these values (an undo of it);
  // no such row is no failure. ErrInternalError "Remove role failed".
  gofmt::error RemoveRoleRow(const std::string& name, const std::string& dn, const std::string& objectType,
                             const std::string& role);
  // The highest of the user's own role and the roles of the matching groups.
  gofmt::Result<std::string> GetGroupRoles(const std::string& name, const std::vector<std::string>& groups);
  gofmt::error UpdateRole(const std::string& name, const std::string& objectType, const std::string& role);
  gofmt::Result<std::string> GetDNFromRoles(const std::string& name, const std::string& objectType);
  gofmt::Result<std::string> GetUserInfo(const std::string& name);
  gofmt::Result<std::string> GetRootAdminDN(const std::string& name);

  // ---- directory configuration (authconfig) ----
  // No row: no record and no error.
  gofmt::Result<std::optional<LDAPConfig>> GetLdapConfigDB();
  // Rewrites the one row (or adds it); an empty ProxyCred keeps the stored one.
  gofmt::error UpdateLdapConfigDB(const LDAPConfig& config);
  // Adds a row, whatever is stored.
  gofmt::error AddLdapConfigDB(const LDAPConfig& config);
  // Removes every directory configuration row (an undo of the first
  // UpdateLdapConfigDB). ErrInternalError "Failed to remove LdapConfig database".
  gofmt::error RemoveLdapConfigDB();
  // The time of the last change, in UTC.
  gofmt::Result<gotime::Time> GetConfigModTime();

 private:
  struct Snapshot {
    DatastoreType type = DatastoreType::kMySql;
    std::shared_ptr<sql::Pool> pool;
  };
  Snapshot current() const;
  DBSettingsSource source() const;

  mutable std::mutex mu_;
  DatastoreType dbType_ = DatastoreType::kMySql;
  std::shared_ptr<sql::Pool> db_;
  DBSettingsSource source_ = DefaultDBSettings();
  std::atomic<std::uint64_t> openedGeneration_{0};
};

}  // namespace adb
