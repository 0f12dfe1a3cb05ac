// The database settings lookup: process settings and store parameters.
#include "zor/microservices/common/crypt/dbsettings.h"

#include <optional>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace zcrypt {

namespace {

// Collects what a SQL client needs to connect: address, user, password, TLS files and extra
// parameters. Each lookup takes a copy of the node's settings and chooses between it and the
// coordination store. For credentials the choice depends on the key package's preference, which
// also decrypts the stored password; for TLS files and extra parameters, a value present in the
// node's settings wins. TLS paths from either source pass through fixPath, which can write to the
// store.
const zlog::LogFields kDatabaseInit{zlog::mod::DATABASE, zlog::op::INIT, nullptr};

// The stored password, decrypted.
gofmt::error ReadStoredPassword(const zzk::Store& store, KeyPackage& keys, std::string* out) {
  auto r = keys.GetEncryptedFromZK(store, kDbCredName);
  if (r.err()) return r.err();
  *out = std::move(r.value());
  return nullptr;
}

// On failure out keeps its earlier value, which lets callers hold on to what they have already
// read.
gofmt::error Param(const zzk::Store& store, const zzk::ConfParamT& name, std::string* out) {
  gofmt::Result<std::string> r = store.GetConfigParam(name);
  if (r.err()) return r.err();
  *out = std::move(r.value());
  return nullptr;
}

}  // namespace

gofmt::error GetDBCreds(const zzk::Store& store, KeyPackage& keys, DBCreds* out) {
  *out = DBCreds{};
  gofmt::error err;
  const nodesettings::Settings node = nodesettings::Current();
  if (keys.InZORConfig()) {
    out->User = node.dbUser;
    out->Password = node.dbPass;
    out->URI = node.dbUri;
    // The store is asked only for what is still empty, and the err checks skip the remaining reads
    // after a failure. With all three values set, the store is not used.
    if (out->URI.empty()) err = Param(store, zzk::kDbUri, &out->URI);
    if (!err && out->User.empty()) err = Param(store, zzk::kDbUser, &out->User);
    if (!err && out->Password.empty()) err = ReadStoredPassword(store, keys, &out->Password);
  } else {
    // This error is kept apart from err on purpose: a failed address read selects the node's
    // settings and does not fail the lookup. Once an address is found, a failed user or password
    // read does fail it.
    gofmt::error uerr = Param(store, zzk::kDbUri, &out->URI);
    if (!uerr && !out->URI.empty()) {
      err = Param(store, zzk::kDbUser, &out->User);
      if (!err) err = ReadStoredPassword(store, keys, &out->Password);
      kDatabaseInit.Debug("Read DB info from ZK");
    } else {
      // No stored address, or no store: the node's settings, as they are.
      out->User = node.dbUser;
      out->Password = node.dbPass;
      out->URI = node.dbUri;
      kDatabaseInit.Debug("Read DB info from env");
    }
  }
  if (err) {
    auto e = pyxerr::New(pyxerr::ErrInitDBFailed, "Failed to get DB details");
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, e}.Error(e);
    return e;
  }
  return nullptr;
}

gofmt::error GetDBSecureInfo(const zzk::Store& store, DBSecureInfo* out) {
  *out = DBSecureInfo{};
  // The node's TLS files are taken as a group: when present, none of the four values is read from
  // the store, even if some are empty.
  if (const std::optional<nodesettings::DbFiles> files = nodesettings::Current().dbFiles) {
    *out = DBSecureInfo{files->secure, fixPath(store, files->ca, zzk::kDbClientCA),
                        fixPath(store, files->cert, zzk::kDbClientCert), fixPath(store, files->key, zzk::kDbClientKey)};
    return nullptr;
  }
  struct Item {
    const zzk::ConfParamT& name;
    std::string* value;
    const char* failure;
    bool path;
  };
  const Item items[] = {
      {zzk::kDbSecure, &out->Secure, "Error obtaining Db secure flag: %v", false},
      {zzk::kDbClientCA, &out->CA, "Error obtaining Db client CA: %v", true},
      {zzk::kDbClientCert, &out->Cert, "Error obtaining Db client cert: %v", true},
      {zzk::kDbClientKey, &out->Key, "Error obtaining Db client key: %v", true},
  };
  for (const Item& item : items) {
    // Read into a local first, so the field is set only after a successful read and path
    // correction. On failure the earlier fields stay filled and the later ones stay empty.
    std::string value;
    if (auto err = Param(store, item.name, &value)) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, err}.Errorf(item.failure, err);
      return err;
    }
    *item.value = item.path ? fixPath(store, value, item.name) : value;
  }
  return nullptr;
}

gofmt::error GetDBConnParam(const zzk::Store& store, std::string* out) {
  out->clear();
  // Presence decides, not content: an empty text in the node's settings still wins over the store.
  if (std::optional<std::string> given = nodesettings::Current().dbConnParam) {
    *out = std::move(*given);
    return nullptr;
  }
  if (auto err = Param(store, zzk::kDbConnParam, out)) {
    out->clear();
    zlog::LogFields{zlog::mod::DATABASE, zlog::op::READ, err}.Error(err);
    return err;
  }
  return nullptr;
}

std::string fixPath(const zzk::Store& store, const std::string& value, const zzk::ConfParamT& name) {
  if (value.find("zor_prefixes") == std::string::npos) return value;
  static constexpr std::string_view kOld = "zor_prefixes/letc_zor";
  std::string fixed;
  // Replaces each occurrence in one pass and does not rescan the output:
  // "/etc/zor_prefixes/letc_zor/certs/ca.pem" becomes "/etc/zor/certs/ca.pem". Near the end
  // compare sees a shorter piece, which simply doesn't match.
  for (size_t i = 0; i < value.size();) {
    if (value.compare(i, kOld.size(), kOld) == 0) {
      fixed += "zor";
      i += kOld.size();
    } else {
      fixed += value[i++];
    }
  }
  // A failed write is only logged; the caller still gets the corrected path.
  if (auto err = store.SetConfigParam(name, fixed)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, err}.Errorf("Error setting %v in zk : %v", name.name, err);
  }
  return fixed;
}

}  // namespace zcrypt
