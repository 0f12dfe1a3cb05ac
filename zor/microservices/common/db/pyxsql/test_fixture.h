#pragma once
// Shared pieces of the store's tests: a settings source that points a store
// at the private MariaDB server, and a fixture with a freshly set-up "ZORCore".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/gofmt/error.h"
#include "platform/sql/fake_driver.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/capture_testing.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zlog/zlog_testing.h"

namespace pyxsql::testing {

inline std::string Text(const gofmt::error& err) { return err ? err->Error() : "<nil>"; }

// The coded error's code and message, "<nil>" for none.
inline std::string CodeMsg(const gofmt::error& err) {
  auto coded = pyxerr::AsError(err);
  if (!coded) return Text(err);
  return coded->Code().String() + ": " + coded->Message();
}

// The log lines written while it lives, at debug level.
using zlog::testing::LogCapture;

struct Settings {
  DBCreds creds;
  DBSecureInfo secure;
  std::string connparam;
};

// The store's settings for the shared MariaDB server, over verified TLS.
inline Settings MariaDbSettings() {
  auto& db = testsupport::MariaDbServer::Shared();
  Settings s;
  s.creds = {db.host() + ":" + std::to_string(db.port()), db.user(), db.password()};
  s.secure = {"yes", db.pki().ca_cert, db.pki().client_cert, db.pki().client_key};
  return s;
}

inline DBSettingsSource SourceOf(const Settings& s) {
  DBSettingsSource k;
  k.GetDBCreds = [s](DBCreds* out) {
    *out = s.creds;
    return gofmt::error();
  };
  k.GetDBSecureInfo = [s](DBSecureInfo* out) {
    *out = s.secure;
    return gofmt::error();
  };
  k.GetDBConnParam = [s](std::string* out) {
    *out = s.connparam;
    return gofmt::error();
  };
  return k;
}

// Points store's next Init at s.
inline void UseSettings(SqlDB& store, const Settings& s) { store.SetSettingsSource(SourceOf(s)); }

// Root access to the server, for what the store does not show.
inline std::string RootSql(const std::string& q) { return testsupport::MariaDbServer::Shared().RootSql(q); }

inline void DropCatalog() { RootSql("DROP DATABASE IF EXISTS ZORCore"); }

// A fresh "ZORCore" set up by Init for each test, closed after it.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DropCatalog();
    UseSettings(s, MariaDbSettings());
    ASSERT_EQ(nullptr, s.Init()) << "Init failed";
  }
  void TearDown() override { s.Fini(); }

  // The tables a tier needs to point at.
  void AddTierParents() {
    RootSql(
        "INSERT INTO ZORCore.policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-1', 'a1', 0, 'h', 'f');"
        "INSERT INTO ZORCore.policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) "
        "VALUES ('acc', 's3', 'u', 'r', 'k', 'x');"
        "INSERT INTO ZORCore.policy_policies (name, description, version, rules, masterid, status) "
        "VALUES ('pol', 'd', 1, '{}', 0, 1)");
  }

  SqlDB s;
};

// The recording driver in place of a database of the given kind.
struct Recorded {
  explicit Recorded(sql::Kind kind) : use(kind, fake) {}
  std::shared_ptr<sql::FakeDriver> fake = std::make_shared<sql::FakeDriver>();
  sql::driver::ScopedOverride use;

  // Statement texts run or prepared, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Calls())
      if (c.op == "prepare")
        out.push_back("prepare: " + c.query);
      else if ((c.op == "exec" || c.op == "query") && !c.prepared)
        out.push_back(c.query);
    return out;
  }
};

inline Settings MsSqlSettings() {
  Settings s;
  s.creds = {"server=sqlhost;port=1433", "sa", "secret"};
  s.secure = {"yes", "/certs/dbca.pem", "/certs/client.pem", "/certs/client.key"};
  s.connparam = ";app name=zor;packet size=4096";
  return s;
}

inline std::string Prep(const char* q) { return std::string("prepare: ") + q; }

}  // namespace pyxsql::testing
