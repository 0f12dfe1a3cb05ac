// The store object: where the database is, the connection, the tables, the
// prepared statements and their release.
#include <string_view>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/dbconn/open.h"
#include "zor/microservices/mgmt/mdb/internal.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace mdb {

using detail::Log;
using detail::Pick;

// ---- where the database is ------------------------------------------------------

void sqlDb::SetSettingsSource(DBSettingsSource source) { source_ = std::move(source); }

namespace {

// Keeps the dialect next to the credentials it was derived from, so Init takes both from one read
// of the settings source.
struct DBInfo {
  DatastoreType type = DatastoreType::kMySql;
  zcrypt::DBCreds creds;
};

// On failure the value half is a default DBInfo whose type reads kMySql, so the error has to be
// checked before the type is used. The source's error comes back as it is; Init wraps it in
// ErrDBAccessFailed.
gofmt::Result<DBInfo> getDBInfo(const DBSettingsSource& src) {
  zcrypt::DBCreds creds;
  if (auto err = src.Creds(&creds)) return {DBInfo{}, err};
  DBInfo info;
  // The dialect is worked out from the address, so this has to run before creds is moved from on
  // the next line.
  info.type = dbconn::DialectOf(creds.URI);
  info.creds = std::move(creds);
  return {info, nullptr};
}

// ---- connection settings ----------------------------------------------------------
// The connection "string" is built and opened as every store does
// (dbconn): its parts are kept apart, user and password never
// parsed, and the MySQL TLS profile "custom" is one process-wide registration.

gofmt::Result<dbconn::ConnRequest> getDBConnectionString(const DBSettingsSource& src, DatastoreType t,
                                                         const zcrypt::DBCreds& creds, const std::string& name,
                                                         const zcrypt::DBSecureInfo& secure) {
  // Fetched for every dialect, so a source that cannot deliver it stops Init on MySQL as well,
  // although the value matters to SQL Server alone.
  std::string connparam;
  if (auto err = src.ConnParam(&connparam)) {
    Log(zlog::mod::MGMT, zlog::op::INIT, err).Errorf("Error while getting database conn param: %s", err);
    return {dbconn::ConnRequest{}, err};
  }
  dbconn::ConnRequest req;
  req.type = t;
  req.address = creds.URI;
  req.user = creds.User;
  req.password = creds.Password;
  // An exact, case-sensitive match: "yes" asks for TLS, while "YES", "Yes", "no" and an empty
  // value all give a plain connection.
  req.secure = secure.Secure == "yes";
  req.ca_file = secure.CA;
  req.database = name;
  req.connparam = std::move(connparam);  // SQL Server only
  req.dial_timeout = true;
  return {req, nullptr};
}

}  // namespace

// ---- set-up -------------------------------------------------------------------------

namespace {

// The texts of the failed opening steps ("ErrInitDBFailed" with the database
// name and the error); the profile's failures are logged where it is built,
// and there is no server level here.
constexpr dbconn::StepText kOpenFailures[] = {
    {dbconn::OpenStep::kSettings, "Error opening database %s. %v\n"},
    {dbconn::OpenStep::kOpen, "Error opening database %s. %v\n"},
    {dbconn::OpenStep::kPing, "Error opening database [%s]. %v\n"},
};

// A failed step of the set-up: a debug line and the driver's error, or a
// coded error naming the statement.
struct Step {
  // Each table entry sets one of the two texts: {"text"} fills debug, {nullptr, "text: %s"} fills
  // message.
  const char* debug = nullptr;    // debug line, with the error as status
  const char* message = nullptr;  // "ErrInitDBFailed" with this format and the text
};

// When message is set it wins: the query goes into its single %s and the driver's error is
// attached to a new ErrInitDBFailed. Otherwise the debug text is logged and the driver's own error
// is returned unwrapped.
gofmt::error StepFailure(const Step& step, const char* query, const gofmt::error& err) {
  if (step.message) return pyxerr::New(pyxerr::ErrInitDBFailed, gofmt::Sprintf(step.message, query), err);
  Log(zlog::mod::MGMT, zlog::op::INIT, err).Debugf(step.debug);
  return err;
}

struct Prep {
  // A pointer to member, so a table row can name its target field while PrepareAll supplies the
  // object.
  sqlDb::StmtPtr sqlDb::*field;
  const char* query;
  Step failure;
};

// Prepares in list order and stops at the first failure. Statements prepared before it stay in
// their fields and later fields are not touched, so a failed set-up still leaves something for
// ShutDown to close. s.db must already be open.
gofmt::error PrepareAll(sqlDb& s, std::initializer_list<Prep> list) {
  for (const Prep& p : list) {
    auto [stmt, err] = s.db->Prepare(p.query);
    s.*p.field = stmt;  // none when the prepare failed
    if (err) return StepFailure(p.failure, p.query, err);
  }
  return nullptr;
}

}  // namespace

// Needs dbType, the open pool and the settings table. It is separate from prepareCollections
// because Init executes the insert statement prepared here before it goes on to the collection
// statements.
gofmt::error sqlDb::prepareSettings() {
  return PrepareAll(
      *this,
      {
          {&sqlDb::inSettingsPrSt,
           Pick(dbType, queries::kInsertSettingsMsSql, queries::kInsertSettingsMySql),
           {"Settings table insertion statement preparation failed."}},
          {&sqlDb::getSettingsPrSt, queries::kGetSettings, {"Settings table get statement preparation failed."}},
          {&sqlDb::updateSettingsPrSt,
           queries::kUpdateSettings,
           {"Settings table update statement preparation failed."}},
          {&sqlDb::findSettingsPrSt, queries::kFindSettings, {"Settings table select statement preparation failed."}},
      });
}

gofmt::error sqlDb::prepareCollections() {
  // Shared by the select by collection ID and the select by type; the query put in at %s tells
  // which of the two failed.
  const char* const select_volumes =
      "Error preparing statement for selecting volumes from collection table for collection id, query: %s";
  // The order decides what is usable after a failure: if the tiers select cannot be prepared, the
  // ten statements before it are set, while it and the policy update after it are not.
  return PrepareAll(
      *this,
      {
          {&sqlDb::inColPrSt,
           Pick(dbType, queries::kInsertCollectionMsSql, queries::kInsertCollection),
           {"Collection table insertion statement preparation failed."}},
          {&sqlDb::queryByCollectionNameSt,
           queries::kQueryByCollectionName,
           {"Collection table selection statement preparation failed."}},
          {&sqlDb::queryByCollectionIdSt,
           queries::kQueryByCollectionID,
           {"Collection table selection statement preparation failed."}},
          {&sqlDb::delColByIDSt,
           queries::kDeleteCollection,
           {"Collection table deletion statement preparation failed."}},
          {&sqlDb::updateVolSt,
           queries::kUpdateVolumeCollection,
           {nullptr, "Error preparing statement for updating volumes to collection table, query: %s"}},
          {&sqlDb::findVolumeByVolumeNameSt,
           queries::kFindVolumeByName,
           {nullptr, "Error preparing statement for querying volume from collection table, query: %s"}},
          {&sqlDb::findVolumeByVolumeNamesSt,
           queries::kFindVolumeByNames,
           {nullptr, "Error preparing statement for querying volumes from collection table, query: %s"}},
          {&sqlDb::selectVolumeByCollectionIDSt, queries::kSelectVolumesByCollectionID, {nullptr, select_volumes}},
          {&sqlDb::getVolumeByTypes, queries::kSelectVolumesByType, {nullptr, select_volumes}},
          {&sqlDb::updateVolumeWithTierStateSt,
           queries::kUpdateVolumeTierState,
           {nullptr, "Error preparing statement for updating volume with tier state, query: %s"}},
          {&sqlDb::getCollectionByCollectionIDSt,
           queries::kGetCollectionByID,
           {nullptr, "Error preparing statement for getting collection details, query: %s"}},
          {&sqlDb::selectTiersByCollectionId,
           Pick(dbType, queries::kSelectTiersByCollectionMsSql, queries::kSelectTiersByCollectionMySql),
           {nullptr, "Error preparing statement for getting collection tier details %s"}},
          {&sqlDb::updateCollectionPolicyIdSt,
           queries::kUpdateCollectionPolicy,
           {"Updating policy id for collection failed"}},
      });
}

// Every step builds on the one before: settings, pool, tables, settings statements, the first
// settings row, collection statements. Nothing is rolled back on failure, so created tables and
// prepared statements remain and the caller is expected to call ShutDown. After a ShutDown the
// same object can be initialised again.
gofmt::error sqlDb::Init(const std::string& name) {
  const DBSettingsSource src = source_;

  auto [info, err] = getDBInfo(src);
  if (err)
    return pyxerr::New(pyxerr::ErrDBAccessFailed,
                       gofmt::Sprintf("Error while getting datastore config, exiting, err: %v", err), err);

  zcrypt::DBSecureInfo secure;
  // This error is logged and returned unchanged, so a caller can still compare it with the
  // source's own error; a failed credentials read above is wrapped instead.
  if ((err = src.Secure(&secure))) {
    Log(zlog::mod::MGMT, zlog::op::INIT, err).Errorf("Error while getting database secure config: %s", err);
    return err;
  }
  // Has to be set before the Pick calls below and in the two prepare functions, which choose the
  // SQL text by it.
  dbType = info.type;

  auto [conn, cerr] = getDBConnectionString(src, dbType, info.creds, name, secure);
  if (cerr) {
    Log(zlog::mod::MGMT, zlog::op::INIT, cerr).Errorf("Error while getting database connection string : %s", cerr);
    return cerr;
  }

  dbconn::OpenSteps steps;
  steps.type = dbType;
  steps.secure = secure;
  // A malformed address or extra parameter fails as the open fails.
  steps.settings = [&conn = conn] { return dbconn::BuildConnString(conn); };
  // The settings callback refers to the local conn, so steps must not be used beyond this
  // function.
  dbconn::Opened opened = dbconn::OpenStore(steps);
  // A failed ping also hands over its pool, so db can be non-null after Init has returned an
  // error. A profile failure leaves db as it was.
  if (opened.failed != dbconn::OpenStep::kProfile) db = opened.pool;  // none when the open failed
  if (opened.failed != dbconn::OpenStep::kNone) {
    // A step without an entry in kOpenFailures, such as kProfile, gives no text and its error is
    // returned bare. A failed ping on "NoSuchDatabase" becomes "Error opening database
    // [NoSuchDatabase]. " followed by the driver's error.
    const char* text = dbconn::TextOf(kOpenFailures, opened.failed);
    if (!text) return opened.err;
    return pyxerr::New(pyxerr::ErrInitDBFailed, gofmt::Sprintf(text, name, opened.err), opened.err);
  }

  // The tables come before any prepare because the server rejects a statement on a table that does
  // not exist. These texts run on every Init, so they also meet tables that are already there.
  const std::pair<const char*, const char*> tables[] = {
      {Pick(dbType, queries::kCreateCollectionsMsSql, queries::kCreateCollectionsMySql),
       "Collection table Initialization failed."},
      {Pick(dbType, queries::kCreateVolumesMsSql, queries::kCreateVolumesMySql), "Volume table Initialization failed."},
      {Pick(dbType, queries::kCreateSettingsMsSql, queries::kCreateSettingsMySql),
       "Settings table Initialization failed."},
  };
  for (const auto& [query, failed] : tables) {
    if (auto [res, terr] = db->Exec(query); terr) {
      Log(zlog::mod::MGMT, zlog::op::INIT, terr).Debugf(failed);
      return terr;
    }
  }

  if ((err = prepareSettings())) return err;
  // Runs on every Init, not just the first, so the insert has to cope with an existing row: on
  // MySQL a suffix changed to "_OWN" is still "_OWN" after the next Init.
  if (auto [res, serr] = inSettingsPrSt->Exec({"stubsuffix", "_CBV"}); serr) {
    Log(zlog::mod::MGMT, zlog::op::INIT, serr).Debugf("Settings table insertion statement execution failed.");
    return serr;
  }
  return prepareCollections();
}

// Closes the statements first, then the pool they were prepared on. Fields that were never
// prepared are skipped, so it works after an Init that stopped halfway. The pointers are kept, not
// reset, so later calls meet a closed statement and a second ShutDown closes again. A new
// statement field has to be added to this list as well as to its prepare table.
void sqlDb::ShutDown() {
  for (StmtPtr sqlDb::*field :
       {&sqlDb::inColPrSt, &sqlDb::queryByCollectionNameSt, &sqlDb::updateVolSt, &sqlDb::findVolumeByVolumeNameSt,
        &sqlDb::findVolumeByVolumeNamesSt, &sqlDb::selectVolumeByCollectionIDSt, &sqlDb::getVolumeByTypes,
        &sqlDb::updateVolumeWithTierStateSt, &sqlDb::getCollectionByCollectionIDSt, &sqlDb::queryByCollectionIdSt,
        &sqlDb::delColByIDSt, &sqlDb::selectTiersByCollectionId, &sqlDb::updateCollectionPolicyIdSt,
        &sqlDb::inSettingsPrSt, &sqlDb::getSettingsPrSt, &sqlDb::updateSettingsPrSt, &sqlDb::findSettingsPrSt}) {
    if (this->*field) (this->*field)->Close();
  }
  // Without a pool there is nothing to report, so the closing entry is not logged.
  if (!db) return;
  if (auto err = db->Close()) {
    Log(zlog::mod::MGMT, zlog::op::DATABASE, err).Errorf("Error while trying to close DB connection");
    return;
  }
  Log(zlog::mod::MGMT, zlog::op::DATABASE).Debugf("Mgmt DB Connection has gone down");
}

}  // namespace mdb
