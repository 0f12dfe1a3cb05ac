#pragma once
// The opening of a store's pool, the steps every store takes once it knows
// where its database is:
//
//   dbconn::OpenSteps steps;
//   steps.type = type;
//   steps.secure = secure;                       // profile "custom" when "yes"
//   steps.server = server;                       // optional: create the database first
//   steps.create_database = "CREATE DATABASE IF NOT EXISTS ZORCore";
//   steps.settings = [&] { return dbconn::BuildConnString(req); };
//   dbconn::Opened opened = dbconn::OpenStore(steps);
//   if (opened.ReachedPool()) pool_ = opened.pool;
//   if (opened.err) ...                          // the store's own text for opened.failed:
//                                                // dbconn::TextOf(kOpenFailures, opened.failed)
//
// In this order: a MySQL/MariaDB store with the secure flag "yes" registers
// the TLS profile "custom" (a SQL Server one takes its CA file from its
// settings); the database is created over a server-level handle that is
// closed again; the database-level settings are built; the pool opens with
// the stores' limits and has to answer a ping, else it is closed. The first
// failure ends the steps; nothing here logs it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"

namespace dbconn {

// The pool limits every store sets.
inline constexpr std::chrono::seconds kConnMaxLifetime{300};
inline constexpr int kMaxIdleConns = 10;
inline constexpr int kMaxOpenConns = 150;

// The step that failed.
enum class OpenStep { kNone, kProfile, kServerOpen, kCreateDatabase, kSettings, kOpen, kPing };

struct OpenSteps {
  Dialect type = Dialect::kMySql;
  zcrypt::DBSecureInfo secure;
  // The server level and the statement that creates the database there;
  // without a server level nothing is created.
  std::optional<ConnString> server;
  std::string create_database;
  // Whether the server-level handle stays open, in Opened::server, for the
  // caller to close when it is done; else it closes after the creation.
  bool keep_server = false;
  // The database-level settings, built once the database exists.
  std::function<gofmt::Result<ConnString>()> settings;
};

struct Opened {
  // The pool once its open was tried: null when the open failed, closed
  // after a failed ping.
  std::shared_ptr<sql::Pool> pool;
  // The server-level handle kept open (keep_server), also after a later failure.
  std::shared_ptr<sql::Pool> server;
  OpenStep failed = OpenStep::kNone;
  gofmt::error err;

  // Whether the steps got as far as opening the pool, so that pool is what
  // the store holds now.
  bool ReachedPool() const {
    return failed == OpenStep::kNone || failed == OpenStep::kOpen || failed == OpenStep::kPing;
  }
};

Opened OpenStore(const OpenSteps& steps);

// One row of a store's table of what it says when a step fails: the format of
// its log line or error, with the error (or the database name) as argument.
struct StepText {
  OpenStep step;
  const char* text;
};

// The text of step's row; null when the table has none, for a step whose
// error the store returns as it is.
const char* TextOf(std::span<const StepText> table, OpenStep step);

}  // namespace dbconn
