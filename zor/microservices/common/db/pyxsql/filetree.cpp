// The file tree core_metadata_journal: one node per tiered file or folder.
#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Keeps the rows of core_metadata_journal, each with a node's source tier, parent id, name, file
// flag and metadata JSON. Init creates the table and fills tree_ with four prepared statements,
// which adding, retrieving, updating and checking an id depend on, so it has to run before them;
// fini empties tree_ again. The other methods send their query text through the pool or through a
// transaction the caller owns. Parent ids link the rows into a tree that ends at "root", and
// GetFileInfo climbs it one query per level. File and parent ids go through Key before they are
// bound.
constexpr char kRoot[] = "root";
// A parent chain longer than this is taken for a cycle.
constexpr int kMaxDepth = 4096;

zlog::LogFields Log(zlog::mname mod, zlog::Zlogop op, gofmt::error status = nullptr) {
  return {mod, op, std::move(status)};
}
zlog::LogFields Data(zlog::Zlogop op, gofmt::error status = nullptr) {
  return Log(zlog::mod::DATA, op, std::move(status));
}

// Logs the cause at debug level and wraps it in ErrDBAccessFailed under the same message, so the
// log line and the returned error agree.
gofmt::error Coded(zlog::Zlogop op, const std::string& msg, const gofmt::error& cause) {
  Data(op, cause).Debugf("%s", msg);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, cause);
}

}  // namespace

// The trigger step and the four prepares run only once the create statement has succeeded. A
// failed create or prepare is returned as ErrInitDBFailed with the driver's error as its cause.
gofmt::error ContentJournals::initMetadataJournal() {
  gofmt::error err;
  if (auto [r, cerr] =
          pool().Exec(Pick(dbType(), queries::kCreateMetadataJournalMsSql, queries::kCreateMetadataJournalMySql));
      cerr) {
    err = pyxerr::New(pyxerr::ErrInitDBFailed, "Init Metadata journal failed", cerr);
  } else {
    manageCoreMetadataJournalTriggers(*this);
    const std::pair<const char*, std::shared_ptr<sql::Stmt>*> statements[] = {
        {queries::kInsertNode, &tree_.insert_node},
        {queries::kReadNode, &tree_.read_node},
        {queries::kUpdateNode, &tree_.update_node},
        {queries::kNodeName, &tree_.node_name}};
    // Matched to statements by index, so both arrays and the loop bound of 4 must change together.
    const char* messages[] = {"Prepared statement for inserting into metadata journal failed",
                              "Prepared statement for querying from metadata journal failed",
                              "Prepared statement for updating into metadata journal failed",
                              "Prepared statement for checking fileid from metadata journal failed"};
    // Stops at the first statement that cannot be prepared. Pointers stored before that stay in
    // tree_: a failure at i = 2 leaves insert_node and read_node set.
    for (int i = 0; i < 4 && !err; ++i) {
      auto [st, perr] = pool().Prepare(statements[i].first);
      if (perr)
        err = pyxerr::New(pyxerr::ErrInitDBFailed, messages[i], perr);
      else
        *statements[i].second = st;
    }
  }
  if (err) Data(zlog::op::INIT, err).Errorf("Metadata journal Initialization failed");
  return err;
}

// Drops the shared statement pointers. From then on, as before init, retrieving a node or checking
// an id finds a null pointer and returns ErrStmtClosed instead of dereferencing it.
void ContentJournals::finiMetadataJournal() { tree_ = TreeStatements(); }

gofmt::error ContentJournals::AddtoMetadataJournal(const std::string& file, std::uint32_t source,
                                                   const std::string& parent, const std::string& name, bool isfile,
                                                   const std::string& metadata) {
  // Values are bound by position, so this order has to match kInsertNode. The flag is written as 1
  // or 0, and the read side takes only 1 as a file.
  if (auto [r, err] = ExecStmt(tree_.insert_node, {Key(file), source, Key(parent), name, isfile ? 1 : 0, metadata});
      err)
    return Coded(zlog::op::CREATE, gofmt::Sprintf("New entry insertion into metadata journal failed, %v", err), err);
  return nullptr;
}

// Takes info->FileID as the input and fills the other fields of the same object from the row
// found.
gofmt::error ContentJournals::RetrievefromMetadataJournal(zalmsg::MetadataInfo* info) {
  std::string metadata;
  int isfile = 0;
  gofmt::error err = tree_.read_node ? tree_.read_node->QueryRow({Key(info->FileID)})
                                           .Scan(info->Source, info->ParentID, info->Name, isfile, metadata)
                                     : gofmt::error(sql::ErrStmtClosed);
  if (!err) {
    info->Isfile = isfile == 1;
    std::map<std::string, gojson::Any> parsed;
    // Parsing goes into a local map, so bad JSON leaves info->Metadata untouched, although Source,
    // ParentID, Name and Isfile already hold the row's values by then.
    if (auto jerr = gojson::Unmarshal(metadata, &parsed)) {
      Data(zlog::op::READ, jerr).Debugf("json unmarshalling error, %v", jerr);
      err = pyxerr::New(pyxerr::ErrUnmarshallingFailed, gofmt::Sprintf("json unmarshalling error, %v", jerr), jerr);
    } else {
      info->Metadata = std::move(parsed);
    }
  }
  // A JSON error passes through here as well and is wrapped a second time: the outer code is
  // ErrDBAccessFailed and its cause is ErrUnmarshallingFailed.
  if (err) return Coded(zlog::op::READ, gofmt::Sprintf("Metadata journal retrieval error, %v", err), err);
  return nullptr;
}

gofmt::error ContentJournals::UpdateMetadataJournal(const std::string& file, std::uint32_t source,
                                                    const std::string& parent, const std::string& name, bool isfile,
                                                    const std::string& metadata) {
  // The file id comes last here, not first as in the insert, because it selects the row. The
  // affected row count is not examined, so an id without a row also returns nullptr.
  if (auto [r, err] = ExecStmt(tree_.update_node, {source, Key(parent), name, isfile ? 1 : 0, metadata, Key(file)});
      err)
    return Coded(zlog::op::MODIFY, gofmt::Sprintf("Updation into metadata journal failed, %v", err), err);
  return nullptr;
}

// Existence is tested by reading the name, which is then discarded. A missing row and a failed
// query both return ErrDBAccessFailed; only the cause tells them apart.
gofmt::error ContentJournals::CheckFileIDfromMetadataJournal(const std::string& file) {
  std::string name;
  gofmt::error err =
      tree_.node_name ? tree_.node_name->QueryRow({Key(file)}).Scan(name) : gofmt::error(sql::ErrStmtClosed);
  if (err) return pyxerr::New(pyxerr::ErrDBAccessFailed, gofmt::Sprintf("Fileid %v not found", file), err);
  return nullptr;
}

// Works inside the caller's transaction and neither commits nor rolls back, so the row is gone for
// good only after the caller commits.
gofmt::error ContentJournals::DeletefromMetadataJournalwithTx(const std::string& file, sql::Tx& tx) {
  auto [st, perr] = tx.Prepare(queries::kDeleteNode);
  if (perr) {
    const std::string msg =
        gofmt::Sprintf("Creating a prepared statement for Deleting from metadata Journal, %v", perr);
    Data(zlog::op::DELETE, perr).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, perr);
  }
  auto [r, err] = st->Exec({Key(file)});
  // Closed before err is looked at, so the statement is released on the failure path too.
  st->Close();
  if (err)
    return Coded(zlog::op::DELETE,
                 gofmt::Sprintf("Deleting an entry with fileid: %s from metadata journal failed, %v", file, err), err);
  return nullptr;
}

gofmt::Result<bool> ContentJournals::IsSourceInUse(std::uint32_t tier) {
  std::uint32_t source = 0;
  gofmt::error err =
      pool().QueryRow(Pick(dbType(), queries::kTierHasFileMsSql, queries::kTierHasFileMySql), {tier}).Scan(source);
  // No row is the normal answer for an unused tier. This test must stay ahead of the general one,
  // or an unused tier would be reported as a database failure.
  if (err == sql::ErrNoRows) return {false, nullptr};
  if (err) {
    Log(zlog::mod::POLICY, zlog::op::READ, err)
        .Warnf("Unknown error occurred while querying source in metadatatable, ID: %d", tier);
    return {false, pyxerr::New(pyxerr::ErrDBAccessFailed, "Unknown error accessing DB", err)};
  }
  if (source != tier) return {false, pyxerr::New(pyxerr::ErrDBAccessFailed, "sourceID doesn't match")};
  return {true, nullptr};
}

// Deletes a tier's rows in batches of at most limit, all in the caller's transaction. With 2500
// rows and a limit of 1000 the passes remove 1000, 1000, 500 and 0 rows, and the last one ends the
// loop. On an error, earlier batches are undone only if the caller rolls back.
gofmt::error ContentJournals::DeletefromMetadataJournalForTierIDwithTxandLimit(sql::Tx& tx, std::int64_t limit,
                                                                               zalmsg::TierIDT tier) {
  if (auto err = CheckBatchLimit(limit)) return err;
  const bool mssql = dbType() == DatastoreType::kMsSql;
  for (;;) {
    // The two dialects place the row limit differently in the statement, so the bound values swap
    // places: limit then tier for MsSql, tier then limit for MySql.
    auto [res, err] = mssql ? tx.Exec(queries::kDeleteNodesOfTierMsSql, {limit, tier})
                            : tx.Exec(queries::kDeleteNodesOfTierMySql, {tier, limit});
    if (err) return err;
    auto [n, cerr] = res.RowsAffected();
    if (cerr) return cerr;
    Log(zlog::mod::POLICY, zlog::op::DELETE).Infof("Deleted %d rows in core_metadata_journal for TierID %v", n, tier);
    if (n == 0) return nullptr;
  }
}

// Climbs from the file to the root. For vol/docs/a.txt it reads a.txt, then docs, which goes into
// between, then vol, whose parent is "root". The result is top "vol", own "a.txt" and list
// ["docs", ""].
gofmt::Result<FileInfo> ContentJournals::GetFileInfo(const std::string& file) {
  const auto failed = [&](const gofmt::error& err) {
    Log(zlog::mod::MDATA, zlog::op::READ, err).Warnf("Failed to get the parent information for File, ID: %s", file);
    return gofmt::Result<FileInfo>{FileInfo{},
                                   pyxerr::New(pyxerr::ErrDBAccessFailed, "Unknown error accessing DB", err)};
  };
  std::string parent, own;
  if (auto err = pool().QueryRow(queries::kNodeParent, {Key(file)}).Scan(parent, own)) return failed(err);
  std::vector<std::string> between;  // from the file's parent upwards
  // A file directly under the root never enters the loop, so its own name serves as top.
  std::string top = own;
  for (int depth = 0; parent != kRoot; ++depth) {
    if (depth >= kMaxDepth) return failed(gofmt::NewError("parent chain does not reach root"));
    std::string next, name;
    if (auto err = pool().QueryRow(queries::kNodeParent, {Key(parent)}).Scan(next, name)) return failed(err);
    // The highest folder is left out because it is returned separately as top.
    if (next != kRoot) between.push_back(name);
    top = name;
    parent = next;
  }
  // Names were gathered from the bottom up and are reversed to read from the top down. The empty
  // last element is added in every case, so a file directly inside the top folder gets [""] and
  // not an empty list.
  std::vector<std::string> list(between.rbegin(), between.rend());
  list.emplace_back();
  return {FileInfo{top, own, list}, nullptr};
}

gofmt::Result<std::string> ContentJournals::GetVolFromFileID(const std::string& file) {
  std::string volume;
  if (auto err = pool().QueryRow(queries::kVolumeOfNode, {Key(file)}).Scan(volume)) {
    Data(zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for volume name from fileID", "GetVolFromFileID");
    return {"",
            pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for volume name from fileID", err)};
  }
  return {volume, nullptr};
}

// On success the open Rows are moved to the caller, who has to read them to the end or close them.
gofmt::Result<sql::Rows> ContentJournals::GetFileIDsFromMetaDataJournalByTierID(std::uint32_t tier) {
  auto [rows, err] = pool().Query(queries::kNodesOfTier, {tier});
  if (err) {
    Data(zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for chunks for tier", "GetFileIDFromMetaDataJournalByTierID");
    return {sql::Rows(),
            pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for chunks for tier", err)};
  }
  return {std::move(rows), nullptr};
}

// Rebinds only the node's parent and name. Children refer to their parent by id, so moving a
// folder needs no change to the rows below it.
gofmt::error ContentJournals::UpdateMetadataDst(const std::string& file, const std::string& parent,
                                                const std::string& name) {
  if (auto [r, err] = pool().Exec(queries::kMoveNode, {Key(parent), name, Key(file)}); err) {
    Data(zlog::op::MODIFY, err).Errorf("%s: Error occurred while updating metadata for %s", "UpdateMetadataDst", file);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while updating metadata", err);
  }
  return nullptr;
}

}  // namespace pyxsql
