// The node's RSA key pair files.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/tls/tls.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace zcrypt {
namespace {

// Creates, stores, reads and mends an RSA key pair kept as two PEM files in one directory.
// Generation runs without a lock; WriteKeystoFile and CompleteKeyPair then hold one process-wide
// mutex while they touch the files. Writing prepares both files before putting either in place,
// and CompleteKeyPair rebuilds the public file from the private one when the two disagree. Reads
// go through ReadKey, which takes no lock, so CompleteKeyPair can call it while holding the mutex.
constexpr char kPrivateName[] = "eprivatekey.pem";
constexpr char kPublicName[] = "epublickey.pem";

// Writing a pair: one writer at a time, so a directory never ends up with
// the halves of two pairs.
std::mutex g_pair_write_mu;

// Ownership leaves the unique pointer here, and EVP_PKEY_free goes along as the deleter, so the
// last holder frees the key.
KeyPtr Shared(tls::EvpPkeyPtr key) { return KeyPtr(key.release(), EVP_PKEY_free); }

// The default argument for where is evaluated at the call site, so the log names the line that
// failed and not this helper. A wrapper around it would have to pass its own caller's location on.
gofmt::error Failed(const char* code, const char* message, gofmt::error cause = nullptr,
                    std::source_location where = std::source_location::current()) {
  gofmt::error err = pyxerr::New(code, message, cause);
  detail::LogCryptError(err, where);
  return err;
}

gofmt::error OsError(const safefile::Failure& f) { return pyxerr::NewOsError(f.op, f.path, f.errnum); }

// Holds private key text so that every return path, early failures included, overwrites it.
// OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
struct WipedString {
  std::string s;
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Goes from file to PEM block to PKCS#1 key, and each stage logs and returns its own message. The
// text sits in a WipedString for both halves, so the private one needs no separate path.
gofmt::Result<KeyPtr> ReadKey(const std::string& dir, bool priv) {
  const std::string path = finalPath(dir) + "/" + (priv ? kPrivateName : kPublicName);
  WipedString data;
  int e = 0;
  if (!safefile::ReadFile(path, &data.s, &e)) {
    return {nullptr,
            Failed(pyxerr::ErrConfigWriteFailed, priv ? "Failed to read private key" : "Failed to read public key",
                   pyxerr::NewOsError("open", path, e))};
  }
  auto block = tls::DecodePem(data.s);
  if (!block) {
    return {nullptr, Failed(pyxerr::ErrConfigWriteFailed,
                            priv ? "Failed to decode private key" : "Failed to decode public key")};
  }
  std::string perr;
  tls::EvpPkeyPtr key =
      priv ? tls::ParsePkcs1PrivateKeyDer(block->bytes, &perr) : tls::ParsePkcs1PublicKeyDer(block->bytes, &perr);
  // Wiped before the null check, so the DER bytes are cleared whether or not parsing worked.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!key) {
    return {nullptr,
            Failed(pyxerr::ErrConfigWriteFailed, priv ? "Failed to parse private key" : "Failed to parse public key",
                   gofmt::NewError(perr))};
  }
  return {Shared(std::move(key)), nullptr};
}

}  // namespace

// A given directory is used without checking that it exists. With an empty one, the default
// directory is taken if stat finds it, else the fallback. Nothing is cached, so the answer can
// change between calls once the default directory appears.
std::string finalPath(const std::string& dir) {
  if (!dir.empty()) return paths::P(dir);
  std::string d = paths::P(paths::kDefaultKeyDir);
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) return d;
  return paths::P(paths::kFallbackKeyDir);
}

gofmt::Result<KeyPair> GenerateRsaKeyPair() {
  std::string gerr;
  tls::EvpPkeyPtr priv = tls::GenerateRsaKey(2048, &gerr);
  if (!priv) return {{}, Failed(pyxerr::ErrCreateFailed, "Failed to generate rsa keys", gofmt::NewError(gerr))};
  // The public half goes through DER and back, which gives a separate key object without the
  // private numbers instead of a second reference to the private key.
  auto der = tls::MarshalPkcs1PublicKeyDer(priv.get(), &gerr);
  tls::EvpPkeyPtr pub = der ? tls::ParsePkcs1PublicKeyDer(*der, &gerr) : nullptr;
  if (!pub) return {{}, Failed(pyxerr::ErrCreateFailed, "Failed to generate rsa keys", gofmt::NewError(gerr))};
  return KeyPair{Shared(std::move(priv)), Shared(std::move(pub))};
}

// Replaces whatever pair the directory holds. The mutex is not recursive, so this must not be
// called from code that already holds it.
gofmt::error WriteKeystoFile(const std::string& dir, EVP_PKEY* privateKey, EVP_PKEY* publicKey) {
  std::lock_guard<std::mutex> lock(g_pair_write_mu);
  const std::string d = finalPath(dir);
  const std::string priv_path = d + "/" + kPrivateName;
  const std::string pub_path = d + "/" + kPublicName;

  // Step 1: both replacements written beside their targets.
  std::string eerr;
  WipedString priv_pem;
  if (auto pem = tls::WritePkcs1PrivateKeyPem(privateKey, &eerr)) {
    priv_pem.s = std::move(*pem);
  } else {
    return Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode private key", gofmt::NewError(eerr));
  }
  safefile::Failure f;
  safefile::PendingFile priv_file;
  if (!priv_file.Prepare(priv_path, priv_pem.s, 0600, &f)) {
    // The step that failed chooses the message: trouble with opening or stat is reported as a
    // write failure, anything later as an encoding failure.
    return f.op == "open" || f.op == "stat"
               ? Failed(pyxerr::ErrConfigWriteFailed, "Failed to write private key", OsError(f))
               : Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode private key", OsError(f));
  }
  auto pub_pem = tls::WritePkcs1PublicKeyPem(publicKey, &eerr);
  if (!pub_pem) return Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode public key", gofmt::NewError(eerr));
  safefile::PendingFile pub_file;
  if (!pub_file.Prepare(pub_path, *pub_pem, 0600, &f)) {
    return f.op == "open" || f.op == "stat"
               ? Failed(pyxerr::ErrConfigWriteFailed, "Failed to write public key", OsError(f))
               : Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode public key", OsError(f));
  }

  // The previous public key, ready to go back should the private file not
  // go in place.
  std::string old_pub;
  int e = 0;
  // A missing file only means there is nothing to put back. Any other read error stops here, while
  // both targets are still untouched, because the old key could not be restored later.
  const bool had_old = safefile::ReadFile(pub_path, &old_pub, &e);
  if (!had_old && e != ENOENT) {
    return Failed(pyxerr::ErrConfigWriteFailed, "Failed to write public key", pyxerr::NewOsError("open", pub_path, e));
  }
  safefile::PendingFile restore;
  // Prepared ahead of the first Commit, so that undoing the public file needs no fresh write at a
  // moment when writing has just failed.
  if (had_old && !restore.Prepare(pub_path, old_pub, 0600, &f)) {
    return Failed(pyxerr::ErrConfigWriteFailed, "Failed to write public key", OsError(f));
  }

  // Step 2: in place, public first. The private key file is what makes a
  // pair exist (a new pair is made only where it is missing), so a write cut
  // short between the two leaves a public key that the next pair replaces,
  // or, over an earlier pair, its private key beside the new public one,
  // which CompleteKeyPair mends.
  if (!pub_file.Commit(&f)) return Failed(pyxerr::ErrConfigWriteFailed, "Failed to write public key", OsError(f));
  if (!priv_file.Commit(&f)) {
    // Without an earlier public key the new one is removed, so that it does not stay behind
    // without its private half.
    if (had_old) {
      (void)restore.Commit();
    } else {
      ::unlink(pub_path.c_str());
    }
    return Failed(pyxerr::ErrConfigWriteFailed, "Failed to write private key", OsError(f));
  }
  return nullptr;
}

// Returns null both when the pair already matches and when it cannot be judged, so null does not
// prove that a usable pair exists. Errors come only from encoding or writing the public key.
gofmt::error CompleteKeyPair(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_pair_write_mu);
  const std::string pub_path = finalPath(dir) + "/" + kPublicName;
  std::string current;
  int e = 0;
  // Past this check, e equal to ENOENT stands for a missing public file, and the comparison below
  // is skipped.
  if (!safefile::ReadFile(pub_path, &current, &e) && e != ENOENT) return nullptr;
  // A private key that cannot be had leaves nothing to derive from; its
  // reading failure is logged, and the files stay as they are.
  auto priv = ReadKey(dir, true);
  if (priv.err()) return nullptr;
  std::string eerr;
  auto wanted = tls::MarshalPkcs1PublicKeyDer(priv->get(), &eerr);
  if (!wanted) return Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode public key", gofmt::NewError(eerr));
  if (e != ENOENT) {
    auto block = tls::DecodePem(current);
    tls::EvpPkeyPtr held = block ? tls::ParsePkcs1PublicKeyDer(block->bytes, &eerr) : nullptr;
    // Compared as DER, not as file text, so a different PEM layout of the same key causes no
    // rewrite. Text that does not decode or parse leaves held null and is replaced.
    if (held && tls::MarshalPkcs1PublicKeyDer(held.get(), &eerr) == wanted) return nullptr;
  }
  // The private key object also carries the public numbers, and this call writes just those.
  auto pem = tls::WritePkcs1PublicKeyPem(priv->get(), &eerr);
  if (!pem) return Failed(pyxerr::ErrConfigWriteFailed, "Failed to encode public key", gofmt::NewError(eerr));
  safefile::Failure f;
  if (!safefile::WriteFile(pub_path, *pem, 0600, &f)) {
    return Failed(pyxerr::ErrConfigWriteFailed, "Failed to write public key", OsError(f));
  }
  return nullptr;
}

// Generating comes first and outside the lock, so a slow key search does not hold up other writers
// and a failure leaves the files alone.
gofmt::error GenerateAndWriteKeyPair(const std::string& dir) {
  auto pair = GenerateRsaKeyPair();
  if (pair.err()) return pair.err();
  return WriteKeystoFile(dir, pair->privateKey.get(), pair->publicKey.get());
}

gofmt::Result<KeyPtr> ReadPrivateFromKeyFiles(const std::string& dir) { return ReadKey(dir, true); }
gofmt::Result<KeyPtr> ReadPublicFromKeyFiles(const std::string& dir) { return ReadKey(dir, false); }

}  // namespace zcrypt
