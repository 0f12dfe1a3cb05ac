#pragma once
// Shared pieces of the store's tests: database settings that point the store
// at the private MariaDB server, the catalog the store's statements read, and
// a fixture with the management tables freshly set up by Init.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/gofmt/error.h"
#include "testsupport/mariadb_server.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"

namespace mdb::testing {

inline std::string Text(const gofmt::error& err) { return err ? err->Error() : "<nil>"; }

// What the settings lookup answers.
struct DbSettings {
  zcrypt::DBCreds creds;
  zcrypt::DBSecureInfo secure;
  std::string connparam;
  gofmt::error creds_err, secure_err, connparam_err;
};

inline DBSettingsSource SourceOf(const DbSettings& s) {
  return DBSettingsSource{[s](zcrypt::DBCreds* out) {
                            *out = s.creds;
                            return s.creds_err;
                          },
                          [s](zcrypt::DBSecureInfo* out) {
                            *out = s.secure;
                            return s.secure_err;
                          },
                          [s](std::string* out) {
                            *out = s.connparam;
                            return s.connparam_err;
                          }};
}

// Points store's next Init at s.
inline void Use(sqlDb& store, const DbSettings& s) { store.SetSettingsSource(SourceOf(s)); }

// The shared MariaDB server over verified TLS with a client certificate.
inline DbSettings MariaDb() {
  auto& db = testsupport::MariaDbServer::Shared();
  DbSettings s;
  s.creds = {db.host() + ":" + std::to_string(db.port()), db.user(), db.password()};
  s.secure = {"yes", db.pki().ca_cert, db.pki().client_cert, db.pki().client_key};
  return s;
}

inline std::string RootSql(const std::string& q) { return testsupport::MariaDbServer::Shared().RootSql(q); }

// "ZORCore" as the catalog store's Init leaves it (tables and views), made
// once per test process.
inline void EnsureCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    RootSql("DROP DATABASE IF EXISTS ZORCore");
    pyxsql::SqlDB catalog;
    catalog.SetSettingsSource(SourceOf(MariaDb()));
    gofmt::error err = catalog.Init();
    catalog.Fini();
    if (err) throw std::runtime_error("catalog set-up failed: " + err->Error());
  });
}

inline void DropMgmtTables() { RootSql("DROP TABLE IF EXISTS ZORCore.collections, ZORCore.volumes, ZORCore.settings"); }

// A store of its own set up on a catalog without management tables.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCatalog();
    DropMgmtTables();
    Use(s, MariaDb());
    ASSERT_EQ(nullptr, s.Init("ZORCore"));
  }
  void TearDown() override { s.ShutDown(); }

  sqlDb s;
};

}  // namespace mdb::testing
