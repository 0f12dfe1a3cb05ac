#pragma once
// The node's settings: what its stores are opened with, held as one value.
// The coordination-store servers in force (ZK_URI) and the database the SQL
// stores reach, seeded from the start environment on first use. Every change
// goes through Update, the one writer, which also keeps the process settings
// ZK_URI, DB_URI, DB_USER and DB_PASS in step, for child programs. Only a full
// configuration that succeeded (and a credential or parameter update, for its
// database part) changes them; a request that names servers for its own work
// reaches them through a store handle of its own. Safe for concurrent use.
//
//   const nodesettings::Settings now = nodesettings::Current();
//   nodesettings::Update([&](nodesettings::Settings& s) { s.dbUser = user; });
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nodesettings {

struct DbFiles {
  std::string secure;  // exactly "yes" turns TLS on
  std::string ca, cert, key;
};

struct Settings {
  std::string servers;  // the store servers in force, as ZK_URI names them
  std::string dbUri, dbUser, dbPass;
  // The database's TLS files and extra connection parameters as the node's
  // configuration gave them in this process; none: as stored.
  std::optional<DbFiles> dbFiles;
  std::optional<std::string> dbConnParam;
  // The servers a full configuration of this process wrote the node's
  // configuration into; empty while none did.
  std::string configuredServers;
  // Grows with every change of the database part, so that a store can tell
  // whether it was opened with what the node has now.
  std::uint64_t dbGeneration = 0;
};

// The settings now.
Settings Current();

// Applies change to the settings in one step. A change that leaves a value
// of the process settings holding NUL is not applied: the old settings stay.
void Update(const std::function<void(Settings&)>& change);

// Update for the store servers alone.
void SetServers(const std::string& servers);

}  // namespace nodesettings
