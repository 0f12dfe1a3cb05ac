// Changing the database credentials of the product's services.
#include "zor/config/common/dbcreds.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/config/common/dbcheck.h"
#include "zor/microservices/common/crypt/crypt.h"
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

}  // namespace

gofmt::error KeepDbCredFiles(const char* ownDir) {
  auto stored = zzk::GetConfigParam("db_cred");
  if (stored.err()) return stored.err();
  if (stored.value().empty()) return nullptr;
  const char* other = std::string_view(ownDir) == paths::kCredsDir ? paths::kConfigDir : paths::kCredsDir;
  for (const char* dir : {ownDir, other}) {
    const std::string file = CredsFileIn(dir);
    struct stat st {};
    if (dir == other && ::stat(file.c_str(), &st) != 0) continue;
    if (HoldsLine(file, "DB_CRED=" + stored.value())) continue;
    if (auto err = zcrypt::StoreCredInFile(file, "DB_CRED", stored.value())) return err;
  }
  return nullptr;
}

gofmt::error UpdateDbCreds(const DbUpdateRequest& req) {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
  if (req.DbUser.empty() || req.DbPass.empty() || req.DbUri.empty() || req.ZkUri.empty()) {
    const char* text = "One or more input parameters are missing";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInputError, text, gofmt::NewError(text));
  }
  if (req.ZkUri.find('\0') != std::string::npos) {
    // Setting it would fail and send the new credentials to the previous servers.
    const char* text = "Invalid zkUri";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInvalidInput, text);
  }
  if (auto err = ValidateDBCred(req.DbUri, req.DbUser, req.DbPass, req.DbSecure, req.DbClientCA, req.DbClientCert,
                                req.DbClientKey)) {
    const char* text = "Validating new credentials failed.";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInputError, text, err);
  }

  (void)env::Set("ZK_URI", req.ZkUri);
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Debugf("Zookeeper URI:: %s", env::Get("ZK_URI"));

  if (auto err = zzk::SetConfigParam("dbuser", req.DbUser)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error("Error setting DB User in zookeeper", err);
    return err;
  }
  zcrypt::SetZORKeysPath(paths::kConfigDir);
  if (auto err = zcrypt::InitZORKeys()) {
    zlog::LogFields{zlog::mod::POLICY, zlog::op::INIT, err}.Error("Failed to initialize the ZOR key");
    return err;
  }
  gofmt::error err = zcrypt::SetCredInConf("DB_CRED", req.DbPass);
  if (!err) err = KeepDbCredFiles(paths::kConfigDir);
  if (err) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, err}.Error("Failed to save DB pass", err);
    return err;
  }
  return nullptr;
}

}  // namespace common
