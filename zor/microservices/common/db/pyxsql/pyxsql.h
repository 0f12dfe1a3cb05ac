#pragma once
// The catalog store: the SQL store of the product database "ZORCore" with
// the policy-engine tables (agents, cloud accounts, policies, tiers, ...) and
// the tables of tiered content.
//
//   pyxsql::SqlDB s;
//   s.SetSettingsSource(settings);          // else the key package's lookup
//   if (auto err = s.Init()) ...            // database, pool, every table
//   auto [agent, err] = s.FindByAgentNameInAgentsListJournal("a1");
//   auto [tx, err] = s.Begin();             // rolled back unless committed
//   s.Fini();
//
// The dialect follows the database address: one with ":" (host:port) is
// MySQL/MariaDB, any other ("server=host;port=1433") Microsoft SQL Server.
// Every operation returns its failure as an error, mostly a coded error of
// pyxerr; operations whose names end in WithTx, Tx or take a transaction run
// in the caller's transaction and never commit or roll it back.
//
// Init and Fini run on one thread at a time and never while operations run;
// between them the operations share the pool from any number of threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/pyxsql/agents.h"
#include "zor/microservices/common/db/pyxsql/cloudaccounts.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/db/pyxsql/enckeys.h"
#include "zor/microservices/common/db/pyxsql/policies.h"
#include "zor/microservices/common/db/pyxsql/runhistory.h"
#include "zor/microservices/common/db/pyxsql/tiers.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

// ---- where Init finds the database -------------------------------------------
// Init looks the database up at every call, through the store's settings
// source (dbconn), as every store does.

using DBCreds = zcrypt::DBCreds;
using DBSecureInfo = zcrypt::DBSecureInfo;
using dbconn::DBSettingsSource;
using dbconn::DefaultDBSettings;

// ---- shared helpers ----------------------------------------------------------

// A time column that may be NULL. Scan takes a date-and-time value, or its
// text "2021-03-04 05:06:07[.fraction]" read as UTC; NULL leaves Valid false.
struct NullTime {
  gotime::Time Time;
  bool Valid = false;

  gofmt::error Scan(const sql::Value& v);
};

// ---- the store -------------------------------------------------------------------

// The store is its table groups, each a base that owns its statements and
// its SQL texts, built on the one shared core (the pool and the dialect); the
// system's operations are the groups' own members. Only the frame is the
// store's own: Init, Fini and the order of the groups' set-up and close.
//
//   agents, policy_agents:                      AgentsListJournal (agents.h)
//   cloud accounts, policy_cloudaccounts:       CloudAccountJournal (cloudaccounts.h)
//   policies, policy_policies:                  PolicyJournal (policies.h)
//   tiers and tier views, policy_tiers:         TiersJournal (tiers.h)
//   run history, policy_runhistory:             RunHistoryJournal (runhistory.h)
//   encryption keys and policy:                 EncryptJournal (enckeys.h)
//   objects, chunks, files, file tree:          ContentJournals (content.h)
class SqlDB : public AgentsListJournal,
              public CloudAccountJournal,
              public PolicyJournal,
              public TiersJournal,
              public RunHistoryJournal,
              public EncryptJournal,
              public ContentJournals {
 public:
  using ChunkObject = ::pyxsql::ChunkObject;

  SqlDB() = default;

  // ---- frame ----
  // Looks the database up, creates "ZORCore" when missing, opens and pings a
  // new pool and sets every catalog table up, in the order of the foreign keys.
  gofmt::error Init();
  // Closes every prepared statement and the pool; safe after a failed Init
  // and when repeated.
  void Fini();
  // Replaces where Init finds the database (at first the key package's
  // lookup); the next Init reads it. Called as Init is, never beside it.
  void SetSettingsSource(DBSettingsSource source);
  const DBSettingsSource& settings_source() const { return source_; }

 private:
  gofmt::error initEngineJournals();
  gofmt::error initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

  DBSettingsSource source_ = DefaultDBSettings();
};

}  // namespace pyxsql
