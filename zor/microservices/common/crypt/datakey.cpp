// The product data key: the key package's state, generation and the RSA-OAEP
// wrapping under a node key.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

#include "platform/base/no_destructor.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/tls/tls.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace zcrypt {

// Keeps a product's data key and node key pair in one KeyPackage and wraps or unwraps the data key
// with RSA-OAEP. Keys, file paths and the load flag are shared state behind mu_; the methods copy
// what they need under the lock and do file reads and RSA work after releasing it. The data key is
// handed out as a shared pointer to a Secret, whose bytes are wiped on destruction and before
// assignment. WrapZORKey and UnwrapZORKey read a missing node key from file on first use and keep
// it for later calls.
Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The old bytes are wiped before the copy, because the string assignment may free or overwrite
// their buffer without clearing it. Without the self-check, assigning a Secret to itself would
// erase the key.
Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = o.bytes_;
  }
  return *this;
}

// Wipes its own bytes before taking the other's. The explicit clear is needed because a moved-from
// std::string has an unspecified value; after it the source reports empty.
Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

namespace {

const zlog::LogFields kAuthCrypt{zlog::mod::AUTH, zlog::op::CRYPT, nullptr};

std::string OpenSslText(const char* what) {
  std::string queued = tls::OpenSslErrors();
  return queued.empty() ? std::string(what) : std::string(what) + ": " + queued;
}

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Both the OAEP digest and the MGF1 digest are set to SHA-256. Wrapping and unwrapping share this
// function because a mismatch in either digest makes decryption fail.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr) == 1;
}

// EVP_PKEY_encrypt runs twice: with a null output it reports the buffer size, then it writes the
// ciphertext. The input must fit the RSA key: with a 2048-bit key and SHA-256, at most 256 - 2*32
// - 2 = 190 bytes, so a 32-byte data key fits.
gofmt::error OaepEncrypt(EVP_PKEY* pub, std::string_view in, std::string* out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data, in.size()) != 1) {
    return gofmt::NewError(OpenSslText("RSA-OAEP encryption failed"));
  }
  out->resize(len);
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out->data()), &len, data, in.size()) != 1) {
    out->clear();
    return gofmt::NewError(OpenSslText("RSA-OAEP encryption failed"));
  }
  out->resize(len);
  return nullptr;
}

gofmt::error OaepDecrypt(EVP_PKEY* priv, std::string_view in, Secret* out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data, in.size()) != 1) {
    return gofmt::NewError(OpenSslText("RSA-OAEP decryption failed"));
  }
  // The first call gives an upper bound, the second the real length. With a 2048-bit key and a
  // 32-byte data key, buf starts at 256 bytes and is cut to 32 below.
  std::string buf(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), &len, data, in.size()) != 1) {
    // A failed call may have left partial plaintext in buf, and a plain std::string is not wiped
    // when it is freed.
    OPENSSL_cleanse(buf.data(), buf.size());
    return gofmt::NewError(OpenSslText("RSA-OAEP decryption failed"));
  }
  buf.resize(len);
  *out = Secret(std::move(buf));
  return nullptr;
}

// The wrap shared by WrapZORKey and WrapZORKeyWithPublicKey.
gofmt::Result<std::string> Wrap(EVP_PKEY* pub, std::string_view plain) {
  std::string bytes;
  if (auto cause = OaepEncrypt(pub, plain, &bytes)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to encrypt", cause);
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CRYPT, err}.Errorf("Encrypt zorKey: err:%v", err);
    return {std::move(bytes), err};
  }
  kAuthCrypt.Debugf("Wrap zorKey done. encKeyLen:%d", bytes.size());
  return bytes;
}

}  // namespace

namespace detail {

// Gives the same code and message as a failed encryption in Wrap; only the cause tells the two
// apart.
gofmt::error NoDataKeyToWrap() {
  gofmt::error err =
      pyxerr::New(pyxerr::ErrInternalError, "Failed to encrypt", gofmt::NewError("no product data key in memory"));
  zlog::LogFields{zlog::mod::AUTH, zlog::op::CRYPT, err}.Errorf("Encrypt zorKey: err:%v", err);
  return err;
}

void LogCryptError(const gofmt::error& err, std::source_location where) {
  zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Error(zlog::First(err, where));
}

// An unreadable file and an empty one look the same to the caller. The clear drops whatever a
// failed read left in data.
std::string ReadFileOrEmpty(const std::string& path) {
  std::string data;
  if (!safefile::ReadFile(path, &data)) data.clear();
  return data;
}

// Mode 0600 limits the file to its owner. A failure comes back as an OS error built from the
// operation, path and errno that the write recorded.
gofmt::error ReplaceFile(const std::string& path, std::string_view data) {
  safefile::Failure f;
  if (!safefile::WriteFile(path, data, 0600, &f)) return pyxerr::NewOsError(f.op, f.path, f.errnum);
  return nullptr;
}

}  // namespace detail

// Derives both file names from one directory, so they can't point to different places. If P gives
// "/x/.creds", the key file is "/x/.creds/.encZORKey".
KeyPackage::FilePaths KeyPackage::PathsIn(const std::string& dir) {
  KeyPackage::FilePaths files;
  files.creds_dir = paths::P(dir);
  files.key_file = files.creds_dir + "/.encZORKey";
  files.creds_file = files.creds_dir + "/.encZORCreds";
  return files;
}

KeyPackage::KeyPackage() : files_(PathsIn(paths::kRelCredsDir)) {}

// The local static is built on the first call, and C++ makes that safe when several threads arrive
// together. Every caller gets the same package.
KeyPackage& ProcessKeys() {
  static base::NoDestructor<KeyPackage> keys;
  return *keys;
}

KeyPackage::FilePaths KeyPackage::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_;
}

// The returned pointer keeps its Secret alive, so a caller can go on using the key while another
// thread replaces or drops it.
std::shared_ptr<const Secret> KeyPackage::CurrentDataKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_key_;
}

void KeyPackage::ReplaceDataKey(std::shared_ptr<const Secret> key) {
  std::shared_ptr<const Secret> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(data_key_);
    // An empty key is stored as null, so a non-null data_key_ holds at least one byte and callers
    // need to test only the pointer.
    data_key_ = (key && !key->empty()) ? std::move(key) : nullptr;
  }
}  // old is dropped (and, when it was the last copy, wiped) outside the lock

// Compares pointers, not key bytes: the key goes only if it is still the very object the caller
// obtained. One installed in the meantime stays, even with equal contents.
void KeyPackage::DropDataKeyIf(const std::shared_ptr<const Secret>& key) {
  std::shared_ptr<const Secret> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_key_ == key) old = std::move(data_key_);
  }
}

bool KeyPackage::LoadAttempted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return load_attempted_;
}

// Changes only the paths. Keys already in memory and the load-attempted flag stay as they are.
void KeyPackage::SetZORKeysPath(const std::string& dir) {
  FilePaths files = PathsIn(dir);
  std::lock_guard<std::mutex> lock(mu_);
  files_ = std::move(files);
}

gofmt::error KeyPackage::InitKeys(const std::string& dir) {
  auto pub = ReadPublicFromKeyFiles(dir);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Assigned before the error check, so a failed read also replaces the earlier public key. In
    // that case the function returns below without touching private_key_.
    public_key_ = *pub;
  }
  if (!pub.ok()) return pub.err();
  auto priv = ReadPrivateFromKeyFiles(dir);
  {
    std::lock_guard<std::mutex> lock(mu_);
    private_key_ = *priv;
  }
  return priv.err();
}

// Sizes are in bits: 0 and 256 give 32 bytes, 128 gives 16. Any other size, such as 192, and a
// failure of the random generator give an empty Secret, so callers must check for that.
Secret GenerateEncryptKey(std::uint16_t bits) {
  size_t n = 0;
  if (bits == 0 || bits == 256) {
    n = 32;
  } else if (bits == 128) {
    n = 16;
  } else {
    return Secret();
  }
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    // Empties OpenSSL's error queue, so that a later OpenSslText on this thread doesn't report
    // this failure as its own.
    ERR_clear_error();
    return Secret();
  }
  return Secret(std::move(buf));
}

gofmt::Result<std::string> KeyPackage::WrapZORKey(std::string_view plain) {
  KeyPtr pub;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pub = public_key_;
  }
  if (!pub) {
    auto loaded = ReadPublicFromKeyFiles("");
    if (!loaded.ok()) return loaded.err();
    pub = *loaded;
    std::lock_guard<std::mutex> lock(mu_);
    // The lock was free during the file read, so another thread may have stored a key by now. That
    // one is kept, while this call goes on with the key it read itself.
    if (!public_key_) public_key_ = pub;
  }
  return Wrap(pub.get(), plain);
}

// Finds the private key as WrapZORKey finds the public one: from memory, else from file. The
// result is returned to the caller and not installed as the data key.
gofmt::Result<Secret> KeyPackage::UnwrapZORKey(std::string_view wrapped) {
  KeyPtr priv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    priv = private_key_;
  }
  if (!priv) {
    auto loaded = ReadPrivateFromKeyFiles("");
    if (!loaded.ok()) return loaded.err();
    priv = *loaded;
    std::lock_guard<std::mutex> lock(mu_);
    if (!private_key_) private_key_ = priv;
  }
  Secret plain;
  if (auto cause = OaepDecrypt(priv.get(), wrapped, &plain)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to decrypt zorKey", cause);
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CRYPT, err}.Error(err);
    return {std::move(plain), err};
  }
  return plain;
}

// Wraps the data key already in memory for the holder of the given public key; it does not try to
// load one. The public key is parsed first, so a bad one is reported even when there is no data
// key.
gofmt::Result<std::string> KeyPackage::WrapZORKeyWithPublicKey(std::string_view publicKeyDer) const {
  std::string perr;
  tls::EvpPkeyPtr pub = tls::ParsePkcs1PublicKeyDer(publicKeyDer, &perr);
  if (!pub) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to parse public key", gofmt::NewError(perr));
    detail::LogCryptError(err);
    return err;
  }
  auto key = CurrentDataKey();
  if (!key) return {"", detail::NoDataKeyToWrap()};
  return Wrap(pub.get(), key->view());
}

namespace testing {

// The default paths are worked out before the lock is taken; the fields guarded by mu_ then change
// together under it.
void Reset(KeyPackage& keys) {
  KeyPackage::FilePaths files = KeyPackage::PathsIn(paths::kRelCredsDir);
  std::lock_guard<std::mutex> lock(keys.mu_);
  keys.public_key_.reset();
  keys.private_key_.reset();
  keys.data_key_.reset();
  keys.load_attempted_ = false;
  keys.files_ = std::move(files);
  keys.prefer_env_.store(false);
}

// Goes through ReplaceDataKey, so an empty string removes the key. The load-attempted flag is not
// changed.
void SetDataKey(KeyPackage& keys, std::string key) {
  keys.ReplaceDataKey(std::make_shared<const Secret>(std::move(key)));
}

std::string DataKey(const KeyPackage& keys) {
  auto k = keys.CurrentDataKey();
  return k ? std::string(k->view()) : std::string();
}

std::string KeyFilePath(const KeyPackage& keys) { return keys.Paths().key_file; }
std::string CredsFilePath(const KeyPackage& keys) { return keys.Paths().creds_file; }

}  // namespace testing
}  // namespace zcrypt
