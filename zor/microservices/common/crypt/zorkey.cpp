// The data key against its stored copies: loading, generating, storing anew
// and reconciling the key file with the store. Store, file and RSA work runs
// on snapshots of the key state, never under its lock.
#include <memory>
#include <string>

#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace zcrypt {
namespace {

// Moves the data key between memory, the config store and a key file; the two stored copies hold
// it wrapped. Loading finds the wrapped text, unwraps it and installs the result, while generating
// installs a key first and then stores its wrapping. The store outranks the file: the file is read
// when the stored value is empty, and failures to write it are ignored next to a good store.
// UpdateZORKey brings the two copies back in line, and the HasZOREncKey overloads only ask whether
// one exists.
const zlog::LogFields kEncryptCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

// Also called with a null error, for a lookup that worked but found no entry for the node.
void LogStoreFailure(const gofmt::error& err) {
  zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Failed to get zorKey from zookeeper:%v", err);
}

// The wrapped key from the store (the node's server-key entry for a scale
// node, else "zorkey"), the key file standing in for an empty stored value.
// stored: "zorkey" as the caller read it, else none (read here).
gofmt::error FindWrappedKey(const zzk::Store& store, const std::string* stored, const std::string& key_file,
                            std::string* wrapped) {
  bool use_file = false;
  const std::string uuid = env::Get("UUID");
  if (!uuid.empty()) {
    // With UUID set, a failed lookup or a missing entry ends the search, and the key file is not
    // tried. Only an entry that exists with an empty key falls through to the file.
    auto entry = store.GetServerKeyConfig(uuid);
    if (entry.err()) {
      LogStoreFailure(entry.err());
      return entry.err();
    }
    if (!entry->found) {
      LogStoreFailure(nullptr);
      return gofmt::NewError("Failed to get zorKey from zookeeper.");
    }
    // Emptiness is noted before the move below, since a moved-from string has no dependable
    // content.
    use_file = entry->key.empty();
    *wrapped = std::move(entry->key);
  } else if (stored) {
    use_file = stored->empty();
    *wrapped = *stored;
  } else {
    auto param = store.GetConfigParam(zzk::kZorKey);
    if (param.err()) {
      LogStoreFailure(param.err());
      return param.err();
    }
    use_file = param.value().empty();
    *wrapped = std::move(param.value());
  }
  if (use_file) {
    kEncryptCrypt.Errorf("Failed to get zorKey from zookeeper, reading from file");
    *wrapped = detail::ReadFileOrEmpty(key_file);
  }
  // Reached with an empty value only after the file was tried too, so neither place has a key.
  if (wrapped->empty()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrConfigNotFound, "Failed to get zorKey from Zookeeper/file");
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Error(err);
    return err;
  }
  return nullptr;
}

}  // namespace

// Hands back the unwrapped key without installing it; LoadDataKey or UseDataKey does that.
gofmt::Result<Secret> KeyPackage::StoredDataKey(const zzk::Store& store) {
  std::string wrapped;
  if (auto err = FindWrappedKey(store, nullptr, Paths().key_file, &wrapped)) return {Secret(), err};
  return UnwrapZORKey(wrapped);
}

// Saves a store read for a caller that already has the "zorkey" value. On a node with UUID set the
// argument is ignored and the server-key entry is read instead.
gofmt::Result<Secret> KeyPackage::StoredDataKey(const zzk::Store& store, const std::string& stored) {
  std::string wrapped;
  if (auto err = FindWrappedKey(store, &stored, Paths().key_file, &wrapped)) return {Secret(), err};
  return UnwrapZORKey(wrapped);
}

void KeyPackage::UseDataKey(Secret key) { ReplaceDataKey(std::make_shared<const Secret>(std::move(key))); }

// With no key held, the next InitZORKeys or DecryptWithZOREncKeyStr loads it again from the stored
// copies.
void KeyPackage::ForgetDataKey() { ReplaceDataKey(nullptr); }

// Makes a key and its wrapping but neither installs nor stores them, so the caller chooses when
// each takes effect. On failure both parts come back empty, never a key without its wrapping.
gofmt::Result<KeyPackage::NewKey> KeyPackage::NewDataKey() {
  NewKey out{GenerateEncryptKey(256), ""};
  gofmt::error err;
  // An empty key is how GenerateEncryptKey's failure shows up here; it must not be wrapped.
  if (out.key.empty()) {
    err = pyxerr::New(pyxerr::ErrInternalError, "Failed to generate the zorKey",
                      gofmt::NewError("the secure random source failed"));
  } else {
    auto wrapped = WrapZORKey(out.key.view());
    err = wrapped.err();
    if (!err) out.wrapped = std::move(wrapped.value());
  }
  if (err) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Generate ZOR key returning: err:%v", err);
    return {NewKey{}, err};
  }
  return out;
}

gofmt::error KeyPackage::WriteKeyFile(std::string_view wrapped) const {
  return detail::ReplaceFile(Paths().key_file, wrapped);
}

std::string KeyPackage::KeyFile() const { return Paths().key_file; }

// The held key is replaced only after reading and unwrapping have both worked, so a failed load
// leaves it as it was.
gofmt::error KeyPackage::LoadDataKey(const zzk::Store& store) {
  auto plain = StoredDataKey(store);
  if (plain.err()) return plain.err();
  ReplaceDataKey(std::make_shared<const Secret>(std::move(plain.value())));
  return nullptr;
}

gofmt::error KeyPackage::StoreWrapped(const zzk::Store& store, const std::shared_ptr<const Secret>& key) {
  // Covers ReWrapZORKey being called before any key was loaded; nothing is written then.
  if (!key || key->empty()) return detail::NoDataKeyToWrap();
  auto wrapped = WrapZORKey(key->view());
  if (wrapped.err()) return wrapped.err();
  // Both in one step: a kill between them would leave the old "rsa" beside
  // the new wrapping.
  if (auto err = store.SetConfigParams({{zzk::kZorKey, wrapped.value()}, {zzk::kRsa, ""}})) return err;
  // The store's copy is the one that counts; a missing credentials directory
  // leaves only that one.
  (void)detail::ReplaceFile(Paths().key_file, wrapped.value());
  return nullptr;
}

// Can be called repeatedly: once a key is held, the store is not read again. A failed load leaves
// no key, so a later call tries again.
gofmt::error KeyPackage::InitZORKeys(const zzk::Store& store) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the outcome is known, so it records that a load was tried, not that it worked.
    // EncryptWithZOREncKeyStr uses it to tell a forgotten initialisation from a failed one. The
    // lock ends with this block, ahead of the store work.
    load_attempted_ = true;
  }
  gofmt::error outcome;
  if (!CurrentDataKey()) outcome = LoadDataKey(store);
  if (outcome) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to get the zorKey", outcome);
    zlog::Error(err);
    return err;
  }
  zlog::Debug("Initialized ZOR keys successfully");
  return nullptr;
}

gofmt::error KeyPackage::GenerateZORKey(const zzk::Store& store) {
  // One shared object is installed, wrapped and, on failure, passed to DropDataKeyIf, so the drop
  // can identify exactly the key made by this call.
  auto key = std::make_shared<const Secret>(GenerateEncryptKey(256));
  gofmt::error err;
  if (key->empty()) {
    err = pyxerr::New(pyxerr::ErrInternalError, "Failed to generate the zorKey",
                      gofmt::NewError("the secure random source failed"));
  } else {
    ReplaceDataKey(key);
    err = StoreWrapped(store, key);
  }
  if (err) {
    DropDataKeyIf(key);
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Generate ZOR key returning: err:%v", err);
  }
  return err;
}

// The data key itself stays the same and only its wrapping is renewed, so values already encrypted
// with it remain readable.
gofmt::error KeyPackage::ReWrapZORKey(const zzk::Store& store) { return StoreWrapped(store, CurrentDataKey()); }

gofmt::error KeyPackage::UpdateZORKey(const zzk::Store& store) const {
  auto param = store.GetConfigParam(zzk::kZorKey);
  if (param.err()) {
    if (param.value().empty()) zlog::LogFields{zlog::mod::DATABASE, zlog::op::INIT, nullptr}.Errorf("No ZOR key found");
    return param.err();
  }
  const KeyRepair repair = PlanZORKeyRepair(param.value());
  // The plan fills at most one side. Filling the store can fail the call, while a failed file
  // write cannot.
  if (!repair.store.empty()) return store.SetConfigParam(zzk::kZorKey, repair.store);
  // The store's copy is the one that counts.
  if (!repair.file.empty()) (void)WriteKeyFile(repair.file);
  return nullptr;
}

// Only reads and decides; the caller carries the plan out. Stored "A" with file "B" gives {"",
// "A"}, so the file is rewritten. Stored "" with file "B" gives {"B", ""}, so the store is filled.
// Equal copies give an empty plan, even when both are empty.
KeyPackage::KeyRepair KeyPackage::PlanZORKeyRepair(const std::string& stored) const {
  const std::string file = detail::ReadFileOrEmpty(Paths().key_file);
  if (stored == file) {
    if (stored.empty()) zlog::LogFields{zlog::mod::DATABASE, zlog::op::INIT, nullptr}.Errorf("No ZOR key found");
    return {};
  }
  // The store's copy wins.
  if (stored.empty()) return {file, ""};
  return {"", stored};
}

bool KeyPackage::HasZOREncKey(const zzk::Store& store) const {
  auto param = store.GetConfigParam(zzk::kZorKey);
  if (param.err() || param.value().empty()) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, param.err()}.Debug(
        "Failed to get zorKey from zookeeper, reading from file:%v", param.err());
  }
  // A store that cannot be read counts as an empty value, so the key file alone can still make the
  // answer true.
  return HasZOREncKey(param.err() ? std::string() : param.value());
}

// True means that some wrapped text is present; it is not unwrapped here, so a later load can
// still fail.
bool KeyPackage::HasZOREncKey(const std::string& stored) const {
  if (!stored.empty()) return true;
  return !detail::ReadFileOrEmpty(Paths().key_file).empty();
}

}  // namespace zcrypt
