#pragma once
// The encryption keys (core_encrypt_journal, encrypt_pool), the encryption
// policy (encrypt_policy) and the backup copies of a table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

// The encryption policy, stored as the JSON text of these four members.
struct CryptPolicy {
  std::uint8_t EncMgmtType = 0;
  std::uint16_t Version = 0;
  std::uint16_t EncKeySize = 0;
  std::uint16_t Poolsize = 0;
};
GO_RECORD(CryptPolicy, (EncMgmtType, "encMgmtType"), (Version, "version"), (EncKeySize, "encryptKeySize"),
          (Poolsize, "encryptPoolSize"))

class EncryptJournal : public virtual Core {
 public:
  EncryptJournal() = default;
  EncryptJournal(const EncryptJournal&) = delete;
  EncryptJournal& operator=(const EncryptJournal&) = delete;

  // encryption keys (core_encrypt_journal, encrypt_pool) and policy
  // (encrypt_policy). Keys are the caller's bytes, at most 32.
  gofmt::error initEncryptJournal();
  void finiEncryptJournal();
  gofmt::error AddtoEncryptJournal(std::int64_t id, const std::string& key);
  gofmt::Result<std::string> GetKeyfromEncryptJournal(std::int64_t id);
  // Success when exactly one journal row has the identifier. Identifier
  // texts are signed 64-bit decimals ("-7", "+7"); any other text is
  // "ErrInputError" "Invalid encryptid" before a statement runs.
  gofmt::error CheckEncryptIDfromEncryptJournal(const std::string& id);
  gofmt::error DeletefromEncryptJournalwithTx(const std::string& id, sql::Tx& tx);
  gofmt::Result<std::string> GetKeyfromEncryptPool(std::int64_t id);
  gofmt::error AddtoEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx);
  gofmt::error UpdateEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx);
  // The policy of the first row the database gives; none for an empty table.
  gofmt::Result<std::optional<CryptPolicy>> GetEncryptPolicy();
  // Updates the first row and adds one more (two on an empty table).
  gofmt::error UpdateEncryptPolicy(const CryptPolicy& policy);
  // Adds a row to an empty table, else updates the first row; management
  // type 2 adds one more row.
  gofmt::error UpdateEncryptPolicyTr(const CryptPolicy& policy, sql::Tx& tx);
  // Keeps "bk_<table>" level with the table, else makes "bkk_<table>" anew.
  void UpdateBackupTables(const std::string& table);

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    std::shared_ptr<sql::Stmt> insert_key;
    std::shared_ptr<sql::Stmt> key_by_id;
    std::shared_ptr<sql::Stmt> count_id;
    std::shared_ptr<sql::Stmt> insert_policy;
    std::shared_ptr<sql::Stmt> update_policy;
    // Kept for the data services; unused here.
    std::shared_ptr<sql::Stmt> list_policy;
  };

  Statements st_;
};

}  // namespace pyxsql
