// Modify-time triggers, views and indexes of the catalog tables. MySQL/MariaDB
// tables update their time columns themselves and declare their indexes in
// their CREATE TABLE, so there only the views need statements.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"

namespace pyxsql {
namespace {

// Keeps just the error of the result, since these statements return nothing that the callers need.
gofmt::error Run(Core& s, const std::string& query) { return s.pool().Exec(query).err(); }

// Drops the trigger if present and makes it again.
gofmt::error ModifyTimeTrigger(Core& s, const char* trigger, const char* table, const char* column, const char* key) {
  // Null means success, so callers can run the same set-up on either kind of database.
  if (s.dbType() != DatastoreType::kMsSql) return nullptr;
  // The drop text takes the trigger name twice. If the drop fails, the create is not tried.
  if (auto err = Run(s, gofmt::Sprintf(queries::kDropTriggerMsSql, trigger, trigger))) return err;
  // The arguments fill the text by position, with the table and the key each used twice, so their
  // order must follow the query constant.
  return Run(s, gofmt::Sprintf(queries::kCreateTriggerMsSql, trigger, table, column, table, key, key));
}

struct Index {
  const char* name;
  const char* column;
};

// Makes each index that no table of the database has under its name yet.
gofmt::error Indexes(Core& s, const char* table, std::initializer_list<Index> indexes) {
  if (s.dbType() != DatastoreType::kMsSql) return nullptr;
  // Stops at the first failure and leaves the indexes made so far. A later run passes over those
  // by name and goes on with the rest.
  for (const Index& ix : indexes)
    if (auto err = Run(s, gofmt::Sprintf(queries::kCreateIndexMsSql, ix.name, ix.name, table, ix.column))) return err;
  return nullptr;
}

gofmt::error View(Core& s, const char* drop_mssql, const char* create_mssql, const char* create_mysql) {
  // SQL Server needs two statements, and a failure between them leaves the database without the
  // view. The other branch sends one statement, which has to cope with a view left by an earlier
  // set-up.
  if (s.dbType() == DatastoreType::kMsSql) {
    if (auto err = Run(s, drop_mssql)) return err;
    return Run(s, create_mssql);
  }
  return Run(s, create_mysql);
}

}  // namespace

gofmt::error managePolicyCloudAccountTriggers(Core& s) {
  return ModifyTimeTrigger(s, "cloudaccounts_modifytime_trigger", "policy_cloudaccounts", "modifytime", "id");
}
gofmt::error managePolicyAgentTriggers(Core& s) {
  return ModifyTimeTrigger(s, "agents_modifytime_trigger", "policy_agents", "modifytime", "id");
}
gofmt::error managePoliciesTriggers(Core& s) {
  return ModifyTimeTrigger(s, "policies_modifytime_trigger", "policy_policies", "modifytime", "id");
}
gofmt::error managePolicyTierTriggers(Core& s) {
  return ModifyTimeTrigger(s, "policytier_modifytime_trigger", "policy_tiers", "modifytime", "id");
}
// The journal tables name their time column and key differently from the policy tables, so both
// are passed in.
gofmt::error manageCoreChunkTriggers(Core& s) {
  return ModifyTimeTrigger(s, "chunkjournal_time_trigger", "core_chunk_journal", "time", "chunkid");
}
gofmt::error manageCoreMetadataJournalTriggers(Core& s) {
  return ModifyTimeTrigger(s, "metajournal_time_trigger", "core_metadata_journal", "time", "fileid");
}

gofmt::error managePolicyTierView(Core& s) {
  return View(s, queries::kDropTiersViewMsSql, queries::kCreateTiersViewMsSql, queries::kCreateTiersViewMySql);
}
// The view reads the run history table, so that table has to be created and altered before this
// call.
gofmt::error managePolicyRunHistoryView(Core& s) {
  return View(s, queries::kDropRunInfoViewMsSql, queries::kCreateRunInfoViewMsSql, queries::kCreateRunInfoViewMySql);
}

// The two-letter prefixes keep the names distinct. A name already taken in the database would make
// the index be skipped without an error.
gofmt::error manageObjectIndexes(Core& s) {
  return Indexes(s, "core_object_journal",
                 {{"iu_object", "usecount"},
                  {"ih_object", "hash"},
                  {"it_object", "target"},
                  {"ib_object", "bucket"},
                  {"ie_object", "enckey"}});
}
gofmt::error manageFileIndexes(Core& s) {
  return Indexes(s, "core_file_journal", {{"ic_file", "chunkid"}, {"if_file", "fileid"}});
}

}  // namespace pyxsql
