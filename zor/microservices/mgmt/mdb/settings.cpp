// The settings table: name/value rows; the stub suffix is the only setting.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/mgmt/mdb/internal.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace mdb {

using detail::Log;

namespace {
// This text is both the value bound to the name column and the one compared while reading, so
// changing it would orphan a row already stored.
const char kStubSuffix[] = "stubsuffix";
const char kReadFailed[] = "Error getting settings in ZOR, Settings Name: StubSuffix";
const char kWriteFailed[] = "Error inserting settings in ZOR, Settings Name: StubSuffix";
}  // namespace

// Reads the whole table and keeps the one row it knows; rows with other names are skipped. An
// empty table is no failure: the result is an empty StubSuffix with a null error.
gofmt::Result<types::Settings> sqlDb::GetSettings() {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::MGMT, zlog::op::READ, status); };
  types::Settings out;
  auto [rows, err] = detail::Query(getSettingsPrSt, {});
  if (err) {
    log(err).Errorf(kReadFailed);
    return {out, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for settings", err)};
  }
  while (rows.Next()) {
    // The statement is SELECT *, so these two targets have to follow the table's column order,
    // name and then value.
    std::string name, value;
    if (auto serr = rows.Scan(name, value)) {
      log(serr).Errorf(kReadFailed);
      // The loop is left before Next has run out, so the rows are closed by hand.
      rows.Close();
      return {out, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for settings", serr)};
    }
    if (name == kStubSuffix) out.StubSuffix = value;
  }
  // Next also returns false when reading breaks off, and only Err tells that from a normal end.
  if (auto rerr = rows.Err()) {
    log(rerr).Errorf(kReadFailed);
    return {out, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for settings", rerr)};
  }
  log(nullptr).Debugf("Retrieved details for settings: stubsuffix");
  return {out, nullptr};
}

// Answers two questions at once. A stored "_A" checked against "_B" gives a null error and false;
// a missing row or a failed lookup gives an error and false. True comes only with a null error.
std::pair<gofmt::error, bool> sqlDb::FindSettingsInSettingsJournal(const types::Settings& settings) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::MGMT, zlog::op::READ, status); };
  std::string name, value;
  auto err = detail::QueryRow(findSettingsPrSt, {kStubSuffix}, name, value);
  // A missing row gets a plain error without a pyxerr code, while a failed query below carries
  // ErrDBAccessFailed. PostSettings treats the two alike.
  if (err == sql::ErrNoRows) {
    log(err).Debugf("No rows found with settings: stubsuffix");
    return {gofmt::NewError("Settings not present in the DB"), false};
  }
  if (err) {
    log(err).Debugf("Error occurred querying DB with settings name: stubsuffix");
    return {pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB", err), false};
  }
  log(nullptr).Debugf("Retrieved details for settings: stubsuffix");
  return {nullptr, value == settings.StubSuffix};
}

gofmt::error sqlDb::PostSettings(const types::Settings& settings) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::MGMT, zlog::op::MODIFY, status); };
  if (settings.StubSuffix.empty()) return pyxerr::New(pyxerr::ErrInputError, "Specify a stub suffix");
  auto [ferr, same] = FindSettingsInSettingsJournal(settings);
  // Besides saving a write, this keeps an unchanged value from failing: MySQL by default counts
  // only rows whose content changed, and a count of zero is an error below.
  if (same) {
    log(nullptr).Infof("Same value already exists for stub");
    return nullptr;
  }
  // No row read (missing, or the lookup failed): insert; another value: update.
  auto [res, err] = ferr ? detail::Exec(inSettingsPrSt, {kStubSuffix, settings.StubSuffix})
                         : detail::Exec(updateSettingsPrSt, {settings.StubSuffix, kStubSuffix});
  if (err) return pyxerr::New(pyxerr::ErrDBAccessFailed, kWriteFailed, err);
  auto [n, nerr] = res.RowsAffected();
  // Zero is tested before nerr, so a failed count that yields zero is reported as no rows affected
  // and its cause goes only to the log. INSERT IGNORE on MySQL also counts zero when the row is
  // already there, which can happen after a failed lookup.
  if (n == 0) {
    log(nerr).Errorf(kWriteFailed);
    return pyxerr::New(pyxerr::ErrDBUpdateFailed, kWriteFailed, detail::NoRowsAffected());
  }
  if (nerr) return pyxerr::New(pyxerr::ErrDBUpdateFailed, "Error occurred during query DB for settings", nerr);
  log(nullptr).Debugf("Updated details for settings: stubsuffix");
  return nullptr;
}

}  // namespace mdb
