// AES-GCM encryption of credentials and the credentials file's lines.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace zcrypt {
namespace {

// Encrypts and decrypts short values with AES-GCM and keeps them as name=value lines in a
// credentials file. The free functions take the key as an argument, while the KeyPackage methods
// fetch the current data key, call them and turn a failure into an internal error. Decryption
// loads a missing key on demand; encryption does not. EncryptForLine and RewriteCredLines fit
// together: the first yields ciphertext without a line feed, which matters because the second
// splits the file at line feeds.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const zlog::LogFields kDataCrypt{zlog::mod::DATA, zlog::op::CRYPT, nullptr};
const zlog::LogFields kEncryptCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The key length alone picks the cipher: 16, 24 or 32 bytes give AES-128, AES-192 or AES-256.
// Other lengths give null, which callers must check before touching OpenSSL.
const EVP_CIPHER* GcmFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

gofmt::error KeySizeError(size_t n) { return gofmt::Errorf("invalid AES key size %d", n); }

gofmt::error AuthError() { return gofmt::NewError("cipher: message authentication failed"); }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// The result is ciphertext, then the 16-byte tag, then the 12-byte nonce, and DecryptGCM cuts it
// up from the end. GCM ciphertext is as long as its plaintext, so 20 bytes become 48, with the tag
// at offset 20 and the nonce at 36.
gofmt::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key) {
  kDataCrypt.Debugf("Before Encrypt: %d\n", plaintext.size());
  kDataCrypt.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return {"", KeySizeError(key.size())};

  std::string out(plaintext.size() + kTagSize + kNonceSize, '\0');
  unsigned char* nonce = U(out) + plaintext.size() + kTagSize;
  // A nonce must not repeat under one key, or GCM loses its protection, so a failing generator
  // ends the call instead of leaving the zero bytes in place.
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    ERR_clear_error();
    return {"", gofmt::NewError("the secure random source failed")};
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM. The tag exists only
  // after EVP_EncryptFinal_ex, so fetching it has to stay last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, U(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out) + plaintext.size()) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return {"", gofmt::NewError("AES-GCM encryption failed")};
  }
  return {std::move(out), nullptr};
}

gofmt::Result<std::string> DecryptGCM(std::string_view value, std::string_view key) {
  kDataCrypt.Debugf("Before Decrypt: %d\n", value.size());
  kDataCrypt.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return {"", KeySizeError(key.size())};
  if (value.size() < kTagSize) {
    return {"", pyxerr::New(pyxerr::ErrInternalError, "Failed to decrypt, ciphertext too short")};
  }

  gofmt::error err;
  std::string plain;
  // Lengths 16 to 27 cannot hold both tag and nonce and get the authentication error, not the
  // too-short one above. At 28 bytes the ciphertext is empty, and a matching tag gives an empty
  // string.
  if (value.size() < kTagSize + kNonceSize) {
    err = AuthError();
  } else {
    std::string_view nonce = value.substr(value.size() - kNonceSize);
    std::string_view sealed = value.substr(0, value.size() - kNonceSize);
    std::string_view ct = sealed.substr(0, sealed.size() - kTagSize);
    // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
    std::string tag(sealed.substr(ct.size()));
    plain.assign(ct.size(), '\0');
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int fin = 0;
    // The expected tag must be set before EVP_DecryptFinal_ex, the call that compares it.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(ct), static_cast<int>(ct.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) == 1;
    if (!ok) {
      ERR_clear_error();
      // EVP_DecryptUpdate writes plaintext before the tag has been checked, so it is wiped here
      // and unauthenticated bytes never reach the caller.
      OPENSSL_cleanse(plain.data(), plain.size());
      plain.clear();
      err = AuthError();
    }
  }
  if (err) {
    zlog::LogFields{zlog::mod::DATA, zlog::op::CRYPT, err}.Errorf("Failed to decrypt : %v\n", err);
    return {"", err};
  }
  return {std::move(plain), nullptr};
}

gofmt::Result<std::string> KeyPackage::EncryptWithZOREncKeyStr(std::string_view text) const {
  auto key = CurrentDataKey();
  if (key) {
    auto r = EncryptGCM(text, key->view());
    if (!r.ok()) {
      gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to encrypt the cred", r.err());
      zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Debug(err);
      return {"", err};
    }
    return r;
  }
  if (!LoadAttempted()) kEncryptCrypt.Debug("Init ZOR Key not called for the module");
  return {"", pyxerr::New(pyxerr::ErrInternalError, "Failed to encrypt the cred, nocred")};
}

gofmt::Result<std::string> KeyPackage::DecryptWithZOREncKeyStr(const zzk::Store& store, std::string_view value) {
  auto key = CurrentDataKey();
  // The load's result is dropped because the second CurrentDataKey call decides whether decryption
  // can go on.
  if (!key) {
    (void)InitZORKeys(store);  // reports its own failure
    kEncryptCrypt.Debug("Init ZOR Key not called for the module");
    key = CurrentDataKey();
  }
  if (!key) return {"", pyxerr::New(pyxerr::ErrInternalError, "Failed to decrypt the cred, nocred")};
  auto r = DecryptGCM(value, key->view());
  if (!r.ok()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to decrypt the cred", r.err());
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Debug(err);
    return {"", err};
  }
  return r;
}

namespace detail {

// With old "a=1\nb=2", name "b" and value "3" the result is "a=1\nb=3": a replaced line keeps the
// file's ending. With name "c" it is "a=1\nb=2\nc=3\n", the missing line feed being added first.
std::string RewriteCredLines(std::string_view old, std::string_view name, std::string_view value) {
  std::string line(name);
  line.push_back('=');
  line.append(value);
  if (old.empty()) return line + "\n";

  std::string out;
  out.reserve(old.size() + line.size() + 2);
  bool replaced = false;
  size_t start = 0;
  for (;;) {
    size_t nl = old.find('\n', start);
    std::string_view piece = old.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (piece.substr(0, name.size()) == name) {
      out.append(line);
      replaced = true;
    } else {
      out.append(piece);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  if (replaced) return out;
  out.assign(old);
  if (out.back() != '\n') out.push_back('\n');
  out.append(line).push_back('\n');
  return out;
}

gofmt::error StoreCredInFile(const std::string& path, std::string_view name, std::string_view value) {
  return ReplaceFile(path, RewriteCredLines(ReadFileOrEmpty(path), name, value));
}

gofmt::Result<std::string> EncryptForLine(std::string_view plaintext, std::string_view key) {
  // Each attempt has a fresh nonce, so the chance that a value holds no line
  // feed is (255/256)^(n+28): a handful of attempts for any credential.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto r = EncryptGCM(plaintext, key);
    // An encryption error returns at once, since only an unlucky line feed is worth another try.
    // For 20 bytes of plaintext the output is 48 bytes, and about 83 percent of attempts pass.
    if (!r.ok() || r->find('\n') == std::string::npos) return r;
  }
  return {"", gofmt::NewError("no encryption without a line feed was found")};
}

}  // namespace detail
}  // namespace zcrypt
