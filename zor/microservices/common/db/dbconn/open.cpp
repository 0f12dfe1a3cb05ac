// The steps of opening a store's pool.
#include "zor/microservices/common/db/dbconn/open.h"

#include "zor/microservices/common/db/dbconn/tlsprofile.h"

namespace dbconn {

namespace {

// Runs the opening steps in turn and reports the first error together with the step it came from.
// OpenStore handles the TLS profile and the optional creation of the database, then passes the
// profile on to OpenDatabase, which builds the settings, opens the pool and pings it. Failure
// packs an error into an Opened.
Opened Failure(OpenStep step, gofmt::error err, std::shared_ptr<sql::Pool> pool = nullptr) {
  return Opened{std::move(pool), nullptr, step, std::move(err)};
}

// The database level: its settings, the pool with the limits, the ping.
Opened OpenDatabase(const OpenSteps& steps, const sql::TlsSettings& profile) {
  auto [conn, serr] = steps.settings();
  if (serr) return Failure(OpenStep::kSettings, serr);
  auto [pool, err] = OpenConn(conn, &profile);
  if (err) return Failure(OpenStep::kOpen, err, pool);
  pool->SetConnMaxLifetime(kConnMaxLifetime);
  pool->SetMaxIdleConns(kMaxIdleConns);
  pool->SetMaxOpenConns(kMaxOpenConns);
  if (auto ping = pool->Ping()) {
    pool->Close();
    return Failure(OpenStep::kPing, ping, pool);
  }
  return Opened{pool, nullptr, OpenStep::kNone, nullptr};
}

}  // namespace

Opened OpenStore(const OpenSteps& steps) {
  // Stays at its defaults when nothing is registered; OpenConn then refuses a string that has
  // tls_custom set.
  sql::TlsSettings profile;
  if (steps.secure.Secure == "yes" && steps.type != Dialect::kMsSql) {
    auto [p, err] = RegisterCustomTLS(steps.secure.CA, steps.secure.Cert, steps.secure.Key);
    if (err) return Failure(OpenStep::kProfile, err);
    profile = p;
  }
  if (!steps.server) return OpenDatabase(steps, profile);

  // The server-level handle serves the creation of the database only.
  auto [handle, err] = OpenConn(*steps.server, &profile);
  if (err) return Failure(OpenStep::kServerOpen, err);
  auto [res, cerr] = handle->Exec(steps.create_database);
  // Closed before cerr is looked at, so a failed creation does not leave the handle open either.
  if (!steps.keep_server) handle->Close();
  Opened opened = cerr ? Failure(OpenStep::kCreateDatabase, cerr) : OpenDatabase(steps, profile);
  if (steps.keep_server) opened.server = handle;
  return opened;
}

const char* TextOf(std::span<const StepText> table, OpenStep step) {
  for (const StepText& row : table)
    if (row.step == step) return row.text;
  return nullptr;
}

}  // namespace dbconn
