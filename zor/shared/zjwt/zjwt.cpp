/*
 * Loads RSA key pairs from PEM files, keeps the current store of each kind in an atomic slot, and
 * issues and validates tokens through it. InitializeByKeyPair builds a store, loads its keys and
 * only then publishes it; the free NewToken and ValidateToken find the store through Instance and
 * call its method of the same name. Issuing signs here, while validation goes through ParseToken,
 * which is handed the store itself as the source of the key. Until a kind's slot is filled, both
 * calls return the error from Instance.
 */
#include "zor/shared/zjwt/zjwt.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zjwt/jws.h"
#include "zor/shared/zjwt/zjwt_testing.h"
#include "zor/shared/zlog/zlog.h"

namespace zjwt {
namespace {

// These bytes are signed as they stand, so the alg named here must agree with the method NewToken
// passes to RsaPkcs1Digest.
constexpr std::string_view kHeaderJson = R"({"alg":"RS256","typ":"JWT"})";

// The default argument is evaluated where the call is written. ReadKeyFile and Logged take where
// in the same way and pass it on, so the log is given the place in the key reader and not one
// inside a helper.
void LogCrypt(const gofmt::error& err, std::source_location where = std::source_location::current()) {
  zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Error(zlog::First(err, where));
}

// Key material read from a file is wiped once parsed.
struct WipedText {
  std::string text;
  // A destructor covers every return path of the readers. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on memory that is about to be freed.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The two store kinds differ only in their key files.
class StoreBase : public KeyStoreManager {
 public:
  explicit StoreBase(KeyStore kind) : kind_(kind) {}

  gofmt::Result<EVP_PKEY*> GetTokenKey(const ParsedToken& token) const override {
    if (token.method == "RS256" || token.method == "RS384" || token.method == "RS512") {
      return {verifyKey.get(), nullptr};
    }
    // The message quotes alg from the header because method is empty when alg is not a text; with
    // {"alg":5} the 5 would otherwise be lost.
    auto alg = token.header.find("alg");
    if (alg == token.header.end()) return {nullptr, gofmt::Errorf("unexpected signing method: %v", nullptr)};
    return {nullptr, gofmt::Errorf("unexpected signing method: %v", alg->second)};
  }

  gofmt::Result<IssuedToken> NewToken(const Claims& claims, gotime::Duration lifetime) const override {
    const std::int64_t now_ns = detail::NowNs();
    IssuedToken r;
    r.iat = FloorSeconds(now_ns);
    // Rounded down after the sum, apart from iat: issued at 10.7 s for 0.5 s, iat is 10 and exp is
    // 11.
    r.exp = FloorSeconds(now_ns + lifetime.Nanoseconds());

    Claims all = claims;
    // Set after the copy, so these three replace any iss, iat or exp the caller supplied.
    all["iss"] = "zor";
    all["iat"] = r.iat;
    all["exp"] = r.exp;
    std::string input = detail::Base64UrlEncode(kHeaderJson);
    input.push_back('.');
    detail::AppendBase64Url(input, gojson::Dump(gojson::Any(std::move(all))));

    std::string sig;
    if (auto err = detail::SignPkcs1(signKey.get(), detail::RsaPkcs1Digest("RS256"), input, &sig)) {
      return {std::move(r), pyxerr::New(pyxerr::ErrInternalError, "Error while signing token", err)};
    }
    input.push_back('.');
    detail::AppendBase64Url(input, sig);
    r.token = std::move(input);
    return r;
  }

  gofmt::Result<Claims> ValidateToken(std::string_view text) const override {
    ParsedToken parsed;
    if (auto err = ParseToken(text, *this, &parsed)) {
      return {{}, pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "ValidateToken failed", err)};
    }
    return {std::move(parsed.claims), nullptr};
  }

  gofmt::error initKeyPair(const std::string& public_path, const std::string& private_path) override {
    auto pub = readPublicFromKeyFiles(kind_, public_path);
    // The public key is installed before the private file is read, so a failure there leaves the
    // store with half a pair. InitializeByKeyPair drops such a store instead of publishing it.
    verifyKey = std::move(*pub);
    if (!pub.ok()) return pub.err();
    auto priv = readPrivateFromKeyFiles(kind_, private_path);
    signKey = std::move(*priv);
    return priv.err();
  }

  gofmt::error initKeys(const std::string& dir) override {
    std::string d = dir;
    if (d.empty()) {
      d = paths::P(paths::kPrefixKeyDir);
      // The fallback is chosen only when the first directory cannot be found by stat; missing key
      // files inside an existing directory do not lead to it.
      if (!Exists(d)) d = paths::P(paths::kFallbackKeyDir);
    }
    const bool cert = kind_ == CertificateKeyStore;
    return initKeyPair(d + "/" + (cert ? "servercert.pem" : "epublickey.pem"),
                       d + "/" + (cert ? "serverkey.pem" : "eprivatekey.pem"));
  }

 protected:
  // Division truncates towards zero, so times before 1970 need a step down: -1500000000 ns divides
  // to -1 with a negative remainder, which gives -2.
  static std::int64_t FloorSeconds(std::int64_t ns) {
    std::int64_t s = ns / 1000000000;
    return (ns % 1000000000 < 0) ? s - 1 : s;
  }

  const KeyStore kind_;
  tls::EvpPkeyPtr verifyKey;
  tls::EvpPkeyPtr signKey;
};

// Kind 0: the verification key comes from an X.509 certificate.
class certificateKey final : public StoreBase {
 public:
  certificateKey() : StoreBase(CertificateKeyStore) {}
};

// Kind 1: both keys are bare PKCS #1 keys.
class rsaKey final : public StoreBase {
 public:
  rsaKey() : StoreBase(RsaKeyStore) {}
};

// Slots are written at start-up and read by every request; a store, once
// made, is never freed, so a pointer read from a slot stays good.
std::atomic<const KeyStoreManager*> g_slots[2];
std::mutex g_made_mu;
// Owns every store that was ever published, including those later replaced in their slot.
// NoDestructor keeps them alive through process exit, when other threads may still hold a pointer.
std::vector<std::unique_ptr<KeyStoreManager>>& Made() {
  static base::NoDestructor<std::vector<std::unique_ptr<KeyStoreManager>>> made;
  return *made;
}

gofmt::error ReadKeyFile(const std::string& path, const char* read_msg, WipedText* out,
                         std::source_location where = std::source_location::current()) {
  int e = 0;
  if (!safefile::ReadFile(path, &out->text, &e)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrConfigWriteFailed, read_msg, pyxerr::NewOsError("open", path, e));
    LogCrypt(err, where);
    return err;
  }
  return nullptr;
}

// Lets a reader log and return an error in one expression. The parse failures of kind 1 pass
// through it; those of kind 0 are returned without a log entry here.
gofmt::error Logged(gofmt::error err, std::source_location where = std::source_location::current()) {
  LogCrypt(err, where);
  return err;
}

}  // namespace

gofmt::Result<tls::EvpPkeyPtr> readPublicFromKeyFiles(KeyStore kind, const std::string& path) {
  WipedText data;
  if (auto err = ReadKeyFile(path, "Failed to read public key", &data)) return err;
  auto block = tls::DecodePem(data.text);
  std::string perr;
  if (kind == CertificateKeyStore) {
    auto fail = [&](std::string cause) -> gofmt::Result<tls::EvpPkeyPtr> {
      return {nullptr, pyxerr::New(pyxerr::ErrConfigReadFailed,
                                   gofmt::Sprintf("Error while parsing the certificate from %s", path),
                                   gofmt::NewError(std::move(cause)))};
    };
    if (!block) return fail("no PEM block found");
    auto cert = tls::ParseCertificateDer(block->bytes, &perr);
    if (!cert) return fail(perr);
    auto key = tls::CertificatePublicKey(cert.get());
    // Tokens are verified with RSA methods only, so a certificate with another key type is refused
    // at load time and not at the first token.
    if (!tls::IsRsaKey(key.get())) return fail("the certificate's public key is not an RSA key");
    return {std::move(key), nullptr};
  }
  if (!block) return {nullptr, Logged(pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to decode public key"))};
  auto key = tls::ParsePkcs1PublicKeyDer(block->bytes, &perr);
  if (!key) {
    return {nullptr,
            Logged(pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to parse public key", gofmt::NewError(perr)))};
  }
  return {std::move(key), nullptr};
}

gofmt::Result<tls::EvpPkeyPtr> readPrivateFromKeyFiles(KeyStore kind, const std::string& path) {
  WipedText data;
  if (auto err = ReadKeyFile(path, "Failed to read private key", &data)) return err;
  auto block = tls::DecodePem(data.text);
  // Declared after block and therefore destroyed before it, so the decoded key bytes still exist
  // when they are wiped. The reference sees whatever block holds on return.
  struct Wipe {
    std::optional<tls::PemBlock>& b;
    ~Wipe() {
      if (b) OPENSSL_cleanse(b->bytes.data(), b->bytes.size());
    }
  } wipe{block};
  std::string perr;
  if (kind == CertificateKeyStore) {
    auto fail = [&](std::string cause) -> gofmt::Result<tls::EvpPkeyPtr> {
      return {nullptr, pyxerr::New(pyxerr::ErrConfigReadFailed,
                                   gofmt::Sprintf("Error while parsing the private key information from file %s", path),
                                   gofmt::NewError(std::move(cause)))};
    };
    if (!block) return fail("no PEM block found");
    // PKCS #1 is tried first without an error text; when both forms fail, the cause reported is
    // the one from the PKCS #8 parser.
    if (auto key = tls::ParsePkcs1PrivateKeyDer(block->bytes)) return {std::move(key), nullptr};
    auto key = tls::ParsePkcs8PrivateKeyDer(block->bytes, &perr);
    if (!key) return fail(perr);
    // PKCS #8 can wrap other key types, unlike PKCS #1, so only this path needs the check.
    if (!tls::IsRsaKey(key.get())) return fail("the private key is not an RSA key");
    return {std::move(key), nullptr};
  }
  if (!block) return {nullptr, Logged(pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to decode private key"))};
  auto key = tls::ParsePkcs1PrivateKeyDer(block->bytes, &perr);
  if (!key) {
    return {nullptr,
            Logged(pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to parse private key", gofmt::NewError(perr)))};
  }
  return {std::move(key), nullptr};
}

gofmt::error InitializeByKeyPair(KeyStore kind, const std::string& public_path, const std::string& private_path) {
  std::unique_ptr<KeyStoreManager> store;
  if (kind == CertificateKeyStore) {
    store = std::make_unique<certificateKey>();
  } else if (kind == RsaKeyStore) {
    store = std::make_unique<rsaKey>();
  } else {
    return nullptr;
  }
  // Files are read and parsed before the lock is taken, and a failure returns here with the slot
  // unchanged and the new store destroyed.
  if (auto err = store->initKeyPair(paths::P(public_path), paths::P(private_path))) return err;
  std::lock_guard<std::mutex> lock(g_made_mu);
  // Release pairs with the acquire load in Instance: a thread that sees the pointer also sees the
  // loaded keys. Moving the unique_ptr into Made afterwards does not change the address.
  g_slots[kind].store(store.get(), std::memory_order_release);
  Made().push_back(std::move(store));
  return nullptr;
}

gofmt::Result<const KeyStoreManager*> Instance(KeyStore kind) {
  const KeyStoreManager* s = g_slots[kind == CertificateKeyStore ? 0 : 1].load(std::memory_order_acquire);
  if (s == nullptr) {
    return {nullptr, pyxerr::New(pyxerr::ErrInitFailed, "keystore not initialized",
                                 gofmt::NewError("keystore not initialized"))};
  }
  return {s, nullptr};
}

gofmt::Result<IssuedToken> NewToken(KeyStore kind, const Claims& claims, gotime::Duration lifetime) {
  auto [store, err] = Instance(kind);
  if (err) return err;
  return store->NewToken(claims, lifetime);
}

gofmt::Result<Claims> ValidateToken(KeyStore kind, std::string_view text) {
  auto [store, err] = Instance(kind);
  if (err) return err;
  return store->ValidateToken(text);
}

std::optional<std::string_view> TextClaim(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get_ref<const std::string&>();
}

namespace testing {
// Empties the slots only. The stores stay owned by Made, so pointers obtained earlier remain
// valid.
void ResetSlots() {
  g_slots[0].store(nullptr);
  g_slots[1].store(nullptr);
}
}  // namespace testing

}  // namespace zjwt
