#pragma once
// The key package: the node's RSA key pair files, the product data key (one
// AES-256 key shared by all nodes, kept only wrapped with a node's public key
// by RSA-OAEP with SHA-256), and the AES-256-GCM encryption of the
// credentials the service keeps.
//
// Namespace zcrypt: the C library's crypt() takes the plain name.
//
// Every value at rest is raw bytes. A wrapped data key: RSA-OAEP (SHA-256 as
// hash and mask function, empty label), 256 bytes under a 2048-bit key. An
// encrypted value: AES-GCM ciphertext, the 16-byte tag, the 12-byte nonce.
//
// Key, wrapped-key and credential files are replaced through a temporary
// file and a rename: an existing file keeps its mode, a new one gets 0600.
// Directories given to this package go through paths::P.
//
// The key state (node key cache, data key, credentials directory, the
// load-attempted flag) belongs to a KeyPackage and sits under its lock, which
// is never held across file, store or RSA work. Writing the node key pair has
// a lock of its own, for the whole process: the files are the node's.
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "zor/shared/zzk/zzk.h"

namespace zcrypt {

// An RSA key shared between the cache and the tasks that use it.
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Bytes wiped from memory when dropped: plain keys.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  ~Secret();
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o);
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  Secret& operator=(Secret&& o) noexcept;

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// ---- node key pair files ----------------------------------------------------
// Files "eprivatekey.pem" (one "RSA PRIVATE KEY" block, PKCS #1) and
// "epublickey.pem" (one "RSA PUBLIC KEY" block, PKCS #1) in a key directory,
// joined as dir + "/" + name. Every failure is an ErrorT, logged at error
// level (module ENCRYPT, operation CRYPT): ErrCreateFailed for generation,
// ErrConfigWriteFailed for everything else, reading included.

// dir when not empty, else "/etc/opt/kestro/zor/certs" when it exists, else
// "/certs".
std::string finalPath(const std::string& dir);

struct KeyPair {
  KeyPtr privateKey;
  KeyPtr publicKey;  // the public half only
};
// A new 2048-bit RSA key with two primes. Failure: "Failed to generate rsa keys".
gofmt::Result<KeyPair> GenerateRsaKeyPair();

// Writes both files. Both replacements are prepared before either is put in
// place, the public file first: a directory with a private key file holds a
// whole pair, except after a write over an earlier pair that was cut short
// between the two, which leaves its private key beside the new public one
// (CompleteKeyPair mends that). A failure to put the private file in place
// restores the previous public file.
// Failures: "Failed to write private key" / "Failed to write public key" (the
// file cannot be created or put in place), "Failed to encode private key" /
// "Failed to encode public key" (encoding or writing the content).
gofmt::error WriteKeystoFile(const std::string& dir, EVP_PKEY* privateKey, EVP_PKEY* publicKey);

// GenerateRsaKeyPair, then WriteKeystoFile; the first error unchanged.
gofmt::error GenerateAndWriteKeyPair(const std::string& dir);

// Makes the public key file of dir hold the public half of its private key
// when it is missing or holds another key (or none): the public key is
// derived from the private one, never generated. A public file that exists
// but cannot be read, or a private key that cannot be read (logged), leaves
// the files as they are. Failure: "Failed to write public key" when it
// cannot be written.
gofmt::error CompleteKeyPair(const std::string& dir);

// The first PEM block of the file (its label is not checked), parsed as a
// PKCS #1 key; null after any failure. Failures: "Failed to read ... key", "Failed to decode ... key"
// (no PEM block, wraps nothing), "Failed to parse ... key".
gofmt::Result<KeyPtr> ReadPrivateFromKeyFiles(const std::string& dir);
gofmt::Result<KeyPtr> ReadPublicFromKeyFiles(const std::string& dir);

// ---- product data key -----------------------------------------------------

// Random bytes from the secure source: 32 for 0 and 256 bits, 16 for 128
// bits; empty for any other size or when the source fails.
Secret GenerateEncryptKey(std::uint16_t bits);

// ---- credential encryption ------------------------------------------------

// AES-GCM with a key of 16, 24 or 32 bytes (AES-128/192/256), a fresh 12-byte
// nonce per call and no additional data: ciphertext, tag, nonce. The value is
// 28 bytes longer than the plaintext.
gofmt::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key);
// The inverse. Fewer than 16 bytes: ErrInternalError "Failed to decrypt,
// ciphertext too short"; a wrong key or altered bytes: the plain error
// "cipher: message authentication failed".
gofmt::Result<std::string> DecryptGCM(std::string_view value, std::string_view key);

// A credential encrypted with key as SetCredInConf stores it.
gofmt::Result<std::string> EncryptCredential(std::string_view plaintext, const Secret& key);

// The database password's credential: its line of the credentials file and,
// in lower case, its store parameter (zzk::kDbCred).
inline constexpr std::string_view kDbCredName = "DB_CRED";
// The names the credentials file takes, in order.
inline constexpr std::string_view kCredNames[] = {kDbCredName, "KAFKA_CERT_CRED"};

// Stores the line name=value in the credentials file at path as
// SetCredInConf does in the key package's own (value: an encrypted value as
// SetCredInConf stores it, without a line feed); for a second credentials
// file kept alike. The OS error of the failing step.
gofmt::error StoreCredInFile(const std::string& path, std::string_view name, std::string_view value);

class KeyPackage;
namespace testing {  // the hooks of crypt_testing.h
void Reset(KeyPackage& keys);
void SetDataKey(KeyPackage& keys, std::string key);
std::string DataKey(const KeyPackage& keys);
std::string KeyFilePath(const KeyPackage& keys);
std::string CredsFilePath(const KeyPackage& keys);
}  // namespace testing

// The node key cache, the data key in memory, the credentials directory and
// the database settings' preference: what the service loads once and uses
// for every request. The service builds it at its start and hands it to its
// handlers; a test builds its own. Safe for concurrent use.
//
//   zcrypt::KeyPackage keys;
//   keys.SetZORKeysPath(dir);
//   if (auto err = keys.InitZORKeys()) ...
//   auto value = keys.EncryptWithZOREncKeyStr(text);
class KeyPackage {
 public:
  // No node keys, no data key, credentials directory ".creds" under the
  // working directory, load-attempted flag false.
  KeyPackage();
  KeyPackage(const KeyPackage&) = delete;
  KeyPackage& operator=(const KeyPackage&) = delete;

  // Sets the credentials directory; the key file is dir + "/.encZORKey", the
  // credentials file dir + "/.encZORCreds". No directory is created.
  void SetZORKeysPath(const std::string& dir);

  // Loads the node pair of dir into the node key cache; the half that fails
  // to load is emptied. The error of the file readers above.
  gofmt::error InitKeys(const std::string& dir);

  // Wraps plain with the cached node public key (loaded from the default key
  // directory when the cache holds none). Failure to encrypt:
  // ErrInternalError "Failed to encrypt".
  gofmt::Result<std::string> WrapZORKey(std::string_view plain);

  // Unwraps with the cached node private key (loaded from the default key
  // directory when the cache holds none). Failure: ErrInternalError
  // "Failed to decrypt zorKey".
  gofmt::Result<Secret> UnwrapZORKey(std::string_view wrapped);

  // The data key in memory wrapped for another node's public key (PKCS #1
  // DER). Not a key: ErrInternalError "Failed to parse public key"; no data
  // key in memory: ErrInternalError "Failed to encrypt" (an empty key is
  // never wrapped). The node key cache is not touched.
  gofmt::Result<std::string> WrapZORKeyWithPublicKey(std::string_view publicKeyDer) const;

  // The data key's life cycle against its stored copies: the
  // coordination-store parameter "zorkey" of the store handed in, the key
  // file and, for a scale node (setting UUID), the node's server-key entry.
  // All three hold the same wrapped bytes.

  // Loads the data key unless it is in memory: from the server-key entry of
  // UUID when that setting is not empty (a missing entry fails without
  // looking at the key file), else from "zorkey"; an empty stored value falls
  // back to the key file. Sets the load-attempted flag first. Any failure:
  // ErrInternalError "Failed to get the zorKey" wrapping the cause (a store
  // error, "Failed to get zorKey from zookeeper.", ErrConfigNotFound
  // "Failed to get zorKey from Zookeeper/file", a node key pair file error or
  // the unwrap error); the data key then stays empty. A missing or
  // unreadable key file counts as empty.
  gofmt::error InitZORKeys(const zzk::Store& store);

  // The data key of store, read and unwrapped as
  // InitZORKeys does, whatever key is in memory; nothing is kept. For the
  // check of a store the node is not configured with (yet). The failures of
  // InitZORKeys, unwrapped.
  gofmt::Result<Secret> StoredDataKey(const zzk::Store& store);
  // The same with "zorkey" as the caller read it from store (stored).
  gofmt::Result<Secret> StoredDataKey(const zzk::Store& store, const std::string& stored);

  // From now on key is the data key in memory.
  void UseDataKey(Secret key);
  // From now on no data key is in memory: the next use loads it again.
  void ForgetDataKey();

  // A new random data key and its wrapping with the node's public key, for
  // a caller that stores the wrapping ("zorkey", with "rsa" emptied) in an
  // operation of its own; nothing is kept or stored. Failures as
  // GenerateZORKey's, logged alike.
  struct NewKey {
    Secret key;
    std::string wrapped;
  };
  gofmt::Result<NewKey> NewDataKey();
  // Puts wrapped into the key file. The OS error of the failing step.
  gofmt::error WriteKeyFile(std::string_view wrapped) const;
  // The key file's path.
  std::string KeyFile() const;

  // A new random data key, kept in memory and stored as ReWrapZORKey does. On
  // failure the data key is emptied again and the error returned unchanged.
  gofmt::error GenerateZORKey(const zzk::Store& store);

  // Wraps the data key in memory with the node's public key and stores it:
  // "zorkey", then "rsa" emptied, then the key file (a failed file write is
  // ignored). The first failure unchanged; no data key in memory:
  // ErrInternalError "Failed to encrypt" (an empty key is never stored).
  gofmt::error ReWrapZORKey(const zzk::Store& store);

  // Reconciles the key file with "zorkey": an empty parameter takes the
  // file's bytes; a parameter that differs from the file overwrites the file
  // (a failed file write is ignored). Store failures unchanged.
  gofmt::error UpdateZORKey(const zzk::Store& store) const;
  // What UpdateZORKey writes, given "zorkey" as read (stored): the value
  // "zorkey" is to get ("" for none) and the one the key file is to get (""
  // for none); nothing is written, so a caller can store the first with
  // its other parameters and write the file once they are stored.
  struct KeyRepair {
    std::string store;
    std::string file;
  };
  KeyRepair PlanZORKeyRepair(const std::string& stored) const;

  // Whether a wrapped data key is stored: a non-empty "zorkey", else a key
  // file holding at least one byte.
  bool HasZOREncKey(const zzk::Store& store) const;
  // The same with "zorkey" as the caller read it (stored).
  bool HasZOREncKey(const std::string& stored) const;

  // text encrypted with the data key. No data key: ErrInternalError
  // "Failed to encrypt the cred, nocred"; never the text unencrypted.
  gofmt::Result<std::string> EncryptWithZOREncKeyStr(std::string_view text) const;

  // The inverse, the plain text in bytes. Without a data key in memory a
  // call tries InitZORKeys first (its error is not passed on); a failed load
  // leaves nothing behind, so the next call tries again. Decryption fails:
  // ErrInternalError "Failed to decrypt the cred" wrapping the cause; still
  // no data key: ErrInternalError "Failed to decrypt the cred, nocred".
  gofmt::Result<std::string> DecryptWithZOREncKeyStr(const zzk::Store& store, std::string_view value);

  // Encrypts plaintext with the data key and stores it in the store
  // parameter of that name ("DB_CRED" is "db_cred") and then as the line
  // name=value of the credentials file. No data key: ErrInternalError
  // "Failed to set cred in conf, zorkey not initialized", nothing written. A
  // store or file failure is returned unchanged; a name the file does not
  // take: ErrInternalError "Invalid config param <name>" after the store
  // write. Nothing is rolled back.
  gofmt::error SetCredInConf(const zzk::Store& store, std::string_view name, std::string_view plaintext) const;
  // As SetCredInConf, with the parameters of alongside written in the same
  // store operation as the credential (zzk::Store::SetConfigParams): the store
  // holds the new credential with those values, or none of them.
  gofmt::error SetCredInConf(const zzk::Store& store, std::string_view name, std::string_view plaintext,
                             const std::vector<zzk::ParamValue>& alongside) const;

  // plaintext encrypted with the data key in memory, as SetCredInConf
  // stores it; nothing is written. No data key: as SetCredInConf.
  gofmt::Result<std::string> CredentialValue(std::string_view plaintext) const;

  // The store parameter name decrypted with DecryptWithZOREncKeyStr; a store
  // failure unchanged, with an empty text.
  gofmt::Result<std::string> GetEncryptedFromZK(const zzk::Store& store, std::string_view name);

  // From now on the database settings lookup (GetDBCreds) prefers the
  // process settings. Never cleared.
  void SetInZORConfig() { prefer_env_.store(true); }
  bool InZORConfig() const { return prefer_env_.load(); }

 private:
  friend void testing::Reset(KeyPackage&);
  friend void testing::SetDataKey(KeyPackage&, std::string);
  friend std::string testing::DataKey(const KeyPackage&);
  friend std::string testing::KeyFilePath(const KeyPackage&);
  friend std::string testing::CredsFilePath(const KeyPackage&);

  struct FilePaths {
    std::string creds_dir;
    std::string key_file;
    std::string creds_file;
  };
  // The files of the credentials directory dir.
  static FilePaths PathsIn(const std::string& dir);

  // Snapshots of the state, each taken under mu_.
  FilePaths Paths() const;
  std::shared_ptr<const Secret> CurrentDataKey() const;
  void ReplaceDataKey(std::shared_ptr<const Secret> key);
  // Empties the data key when it is still key (a later replacement stays).
  void DropDataKeyIf(const std::shared_ptr<const Secret>& key);
  bool LoadAttempted() const;

  gofmt::error LoadDataKey(const zzk::Store& store);
  // Wraps key and stores the wrapping in "zorkey" and the key file, "rsa"
  // emptied in between.
  gofmt::error StoreWrapped(const zzk::Store& store, const std::shared_ptr<const Secret>& key);

  // Everything below is read and replaced under mu_; nothing slow runs
  // under it.
  mutable std::mutex mu_;
  KeyPtr public_key_;
  KeyPtr private_key_;
  // Shared so that a task can use the key outside the lock; the bytes of a
  // replaced key are wiped when its last user lets go.
  std::shared_ptr<const Secret> data_key_;
  FilePaths files_;
  bool load_attempted_ = false;
  // Set once by the full configuration; a lone flag, so an atomic serves
  // where the lock would guard nothing else.
  std::atomic<bool> prefer_env_{false};
};

// The key package of the process, never destroyed: the one the service's
// start hands to its handlers, and the one that the packages that are handed
// none use (the directory package's proxy password, the SQL stores' default
// settings lookup).
KeyPackage& ProcessKeys();

}  // namespace zcrypt
