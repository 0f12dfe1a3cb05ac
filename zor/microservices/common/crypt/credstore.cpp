// Credentials kept encrypted with the data key in the coordination store and
// in the node's credentials file.
#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace zcrypt {
namespace {

// The match is exact, including case: "DB_CRED" is taken, "db_cred" is not.
bool FileTakes(std::string_view name) {
  return std::find(std::begin(kCredNames), std::end(kCredNames), name) != std::end(kCredNames);
}

gofmt::error StoreCred(const zzk::Store& store, const std::string& creds_file, std::string_view name,
                       std::string_view plaintext, const Secret& key, const std::vector<zzk::ParamValue>& alongside) {
  // A value without a line feed keeps to its one line of the file.
  auto value = detail::EncryptForLine(plaintext, key.view());
  // Encryption comes before both writes, so its failure leaves the store and the file untouched.
  if (value.err()) return value.err();
  std::vector<zzk::ParamValue> params = alongside;
  params.push_back({name, value.value()});
  // With nothing alongside, params holds just the credential and a single set is enough; otherwise
  // all values go in one store operation.
  if (auto err = params.size() == 1 ? store.SetConfigParam(name, value.value()) : store.SetConfigParams(params)) {
    return err;
  }
  // Checked only after the store write: for a name outside kCredNames the caller gets an error
  // although the store already holds the new value.
  if (!FileTakes(name)) {
    return pyxerr::New(pyxerr::ErrInternalError, gofmt::Sprintf("Invalid config param %s", name));
  }
  // The value is encrypted once and written twice, so store and file hold the same bytes. If this
  // write fails, the store keeps the new value while the file may still have the old one.
  return detail::StoreCredInFile(creds_file, name, value.value());
}

}  // namespace

gofmt::error KeyPackage::SetCredInConf(const zzk::Store& store, std::string_view name,
                                       std::string_view plaintext) const {
  return SetCredInConf(store, name, plaintext, {});
}

gofmt::error KeyPackage::SetCredInConf(const zzk::Store& store, std::string_view name, std::string_view plaintext,
                                       const std::vector<zzk::ParamValue>& alongside) const {
  // A shared snapshot: the key stays usable through the slow store and file writes even if another
  // thread replaces or drops it meanwhile.
  auto key = CurrentDataKey();
  if (!key) return pyxerr::New(pyxerr::ErrInternalError, "Failed to set cred in conf, zorkey not initialized");
  gofmt::error err = StoreCred(store, Paths().creds_file, name, plaintext, *key, alongside);
  // Covers both outcomes of StoreCred; the return above for a missing data key comes before any
  // logging.
  zlog::LogFields fields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err};
  if (err) {
    fields.Errorf("Failed to set cred for param %s, err:%v", name, err);
  } else {
    fields.Debugf("Successfully set cred for param %s", name);
  }
  return err;
}

// Lets a caller write the credential in an operation of its own, with the same encryption as
// SetCredInConf.
gofmt::Result<std::string> KeyPackage::CredentialValue(std::string_view plaintext) const {
  auto key = CurrentDataKey();
  if (!key) return {"", pyxerr::New(pyxerr::ErrInternalError, "Failed to set cred in conf, zorkey not initialized")};
  return detail::EncryptForLine(plaintext, key->view());
}

// Takes the key from the caller, so it needs no KeyPackage and no loaded data key.
gofmt::Result<std::string> EncryptCredential(std::string_view plaintext, const Secret& key) {
  return detail::EncryptForLine(plaintext, key.view());
}

gofmt::error StoreCredInFile(const std::string& path, std::string_view name, std::string_view value) {
  return detail::StoreCredInFile(path, name, value);
}

// Not const, unlike the setters: decrypting may first load the data key from store into this
// package. A failed read returns before that.
gofmt::Result<std::string> KeyPackage::GetEncryptedFromZK(const zzk::Store& store, std::string_view name) {
  auto param = store.GetConfigParam(name);
  if (!param.ok()) return param.err();
  return DecryptWithZOREncKeyStr(store, *param);
}

}  // namespace zcrypt
