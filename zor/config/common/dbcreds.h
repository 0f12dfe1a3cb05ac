#pragma once
// Changing the user and password with which the product's services reach the
// SQL database.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "zor/config/common/stores.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

// The request of the credential update. Address and TLS values serve only the
// check of the new credentials; nothing of them is stored.
struct DbUpdateRequest {
  std::string DbUser;
  std::string DbPass;  // in clear; stored only encrypted
  std::string DbUri;
  std::string DbSecure;  // "yes" for TLS
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  std::string ZkUri;  // comma-separated coordination-store servers
};
GO_RECORD(DbUpdateRequest, (DbUser, "db_user"), (DbPass, "db_pass"), (DbUri, "db_uri"), (DbSecure, "db_secure"),
          (DbClientCA, "db_client_ca"), (DbClientCert, "db_client_cert"), (DbClientKey, "db_client_key"),
          (ZkUri, "zkUri"))

// Checks the new credentials against the database, then, under the full
// configuration's lock, points ZK_URI at the request's servers, makes the
// configuration directory the key package's credentials directory for the
// rest of the process, loads the data key, stores the user ("dbuser") and
// the password encrypted ("db_cred" and the DB_CRED line of both credentials
// files, KeepDbCredFiles). Failures:
//   ErrInputError "One or more input parameters are missing" (user, password,
//   address or servers empty), ErrInvalidInput "Invalid zkUri" (NUL),
//   ErrInputError "Validating new credentials failed." (wrapping the check's
//   error) — nothing changed yet; afterwards the store's or key package's
//   error unchanged, with what was stored before it left in place.
gofmt::error UpdateDbCreds(const Stores& stores, const DbUpdateRequest& req);

// The database password is kept in two credentials files: the full
// configuration's, in paths::kCredsDir, and the credential update's, in
// paths::kConfigDir. After either route has stored the password (or found it
// stored), both files are brought to the stored "db_cred" value: the route's
// own file (ownDir) always, also when it is missing or cannot be read, the
// other one when it exists (null ownDir: each only when it exists). A file
// whose DB_CRED line holds that value is not rewritten. The store's or the
// file's error unchanged.
gofmt::error KeepDbCredFiles(const zzk::Store& store, const char* ownDir);
// The same with "db_cred" as the caller knows it (stored; "": none).
gofmt::error KeepDbCredFiles(const std::string& stored, const char* ownDir);

// For the start, on a thread of its own: on a configured node, brings the
// credentials files that exist to the "db_cred" of the store the node is
// configured with, as a write cut short between the store and the files
// leaves them behind. Under the full configuration's lock; failures are
// logged.
void MendDbCredFiles();

}  // namespace common
