// Changing the database credentials of the product's services.
#include "zor/config/common/dbcreds.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"
#include "zor/config/common/config.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/ldapauth.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

// Joined as the key package joins its credentials directory.
std::string CredsFileIn(const char* dir) { return paths::P(dir) + "/.encZORCreds"; }

bool HoldsLine(const std::string& path, std::string_view line) {
  std::string content;
  if (!safefile::ReadFile(path, &content)) return false;
  for (size_t pos = 0;;) {
    const size_t nl = content.find('\n', pos);
    if (std::string_view(content).substr(pos, nl == content.npos ? content.npos : nl - pos) == line) return true;
    if (nl == content.npos) return false;
    pos = nl + 1;
  }
}

// A store the node is not configured with: the pair is encrypted with that
// store's own data key (one the node key cannot unwrap refuses the request),
// and the node's files, key and settings stay those of its own store.
gofmt::error UpdateOtherStoresCreds(const zzk::Store& store, zcrypt::KeyPackage& keys, const DbUpdateRequest& req) {
  auto key = keys.StoredDataKey(store);
  if (key.err()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to get the zorKey", key.err());
    zlog::LogFields{zlog::mod::POLICY, zlog::op::INIT, err}.Error("Failed to initialize the ZOR key");
    return err;
  }
  auto value = zcrypt::EncryptCredential(req.DbPass, *key);
  gofmt::error err = value.err();
  if (!err) err = store.SetConfigParams({{zzk::kDbUser, req.DbUser}, {zzk::kDbCred, *value}});
  if (err) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error("Error setting DB User in zookeeper", err);
    return err;
  }
  return nullptr;
}

}  // namespace

gofmt::error KeepDbCredFiles(const zzk::Store& store, const char* ownDir) {
  auto stored = store.GetConfigParam(zzk::kDbCred);
  if (stored.err()) return stored.err();
  return KeepDbCredFiles(stored.value(), ownDir);
}

gofmt::error KeepDbCredFiles(const std::string& stored, const char* ownDir) {
  if (stored.empty()) return nullptr;
  for (const char* dir : {paths::kCredsDir, paths::kConfigDir}) {
    const std::string file = CredsFileIn(dir);
    const bool own = ownDir != nullptr && std::string_view(ownDir) == dir;
    struct stat st {};
    if (!own && ::stat(file.c_str(), &st) != 0) continue;
    if (HoldsLine(file, "DB_CRED=" + stored)) continue;
    if (auto err = zcrypt::StoreCredInFile(file, zcrypt::kDbCredName, stored)) return err;
  }
  return nullptr;
}

void MendDbCredFiles() {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
  auto configured = ConfiguredStoreServers();
  if (configured.err() || !configured->configured) return;
  const zzk::Store store(configured->servers);
  if (gofmt::error err = store.Connect()) {
    log.Errorf("Credentials files not checked against the store: %v", err);
    return;
  }
  const std::unique_lock lock = LockFullConfiguration();
  if (gofmt::error err = KeepDbCredFiles(store, nullptr)) {
    log.Errorf("Credentials files not brought to the stored DB_CRED: %v", err);
  }
}

gofmt::error UpdateDbCreds(const Stores& stores, const DbUpdateRequest& req) {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
  if (req.DbUser.empty() || req.DbPass.empty() || req.DbUri.empty() || req.ZkUri.empty()) {
    const char* text = "One or more input parameters are missing";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInputError, text, gofmt::NewError(text));
  }
  if (strings::HasNul(req.ZkUri)) {
    // A NUL would cut the server list short: the credentials would go elsewhere.
    const char* text = "Invalid zkUri";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInvalidInput, text);
  }
  if (auto err = ValidateDBCred(zzk::Store::Node(), stores.keys, req.DbUri, req.DbUser, req.DbPass, req.DbSecure,
                                req.DbClientCA, req.DbClientCert, req.DbClientKey)) {
    const char* text = "Validating new credentials failed.";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInputError, text, err);
  }

  // The stored user, password and files come from one request: a full
  // configuration does not run in between.
  const std::unique_lock lock = LockFullConfiguration();
  const zzk::Store store(req.ZkUri);  // for this request only
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Debugf("Zookeeper URI:: %s", req.ZkUri);
  if (!IsNodeStore(req.ZkUri)) return UpdateOtherStoresCreds(store, stores.keys, req);

  // The data key is loaded before anything is written, so that a key that
  // cannot be had leaves the stored user beside its own password. The user
  // and the password are then written in one store operation, so the store
  // holds the old pair or the new one, and the store before the files, which
  // are brought to the store on every later write and at the next start
  // (MendDbCredFiles).
  stores.keys.SetZORKeysPath(paths::kConfigDir);
  if (auto err = stores.keys.InitZORKeys(store)) {
    zlog::LogFields{zlog::mod::POLICY, zlog::op::INIT, err}.Error("Failed to initialize the ZOR key");
    return err;
  }
  gofmt::error err = stores.keys.SetCredInConf(store, zcrypt::kDbCredName, req.DbPass, {{zzk::kDbUser, req.DbUser}});
  if (err && zzk::StoreErrorCode(err) != zk::Code::Ok) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error("Error setting DB User in zookeeper", err);
    return err;
  }
  if (!err) err = KeepDbCredFiles(store, paths::kConfigDir);
  if (err) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, err}.Error("Failed to save DB pass", err);
    return err;
  }
  // The stores reach the database as the node does now: an auth store
  // opened with the old account is opened anew before the answer.
  nodesettings::Update([&](nodesettings::Settings& s) {
    s.dbUser = req.DbUser;
    s.dbPass = req.DbPass;
  });
  if (auto reopenErr = ReopenADBIfStale(stores.auth)) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::INIT, reopenErr}.Error("Failed to reopen the auth DB", reopenErr);
    return reopenErr;
  }
  return nullptr;
}

}  // namespace common
