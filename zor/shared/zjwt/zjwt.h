#pragma once
// Token key stores: an RSA key pair that signs the service's JSON Web Tokens
// (RS256) and verifies the ones clients present.
//
//   zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, certPath, keyPath);   // once, at start
//   auto issued = zjwt::NewToken(zjwt::CertificateKeyStore, claims, 120 * gotime::Second);
//   auto checked = zjwt::ValidateToken(zjwt::CertificateKeyStore, issued->token);
//
// Tokens are the JWS compact form, base64url without padding of the header,
// the claims and the signature, joined by ".". Issued tokens carry the header
// {"alg":"RS256","typ":"JWT"} and the caller's claims with "iss" = "zor" and
// "iat"/"exp" as whole seconds since 1970. Verification accepts only the
// algorithms "RS256", "RS384" and "RS512", matched exactly: never an HMAC
// method (whose secret would be our public key), never "none". The time
// claims "exp", "iat" and "nbf" are checked when they are non-zero numbers.
//
// The stores are filled during start-up and only read afterwards; keys are
// parsed once and shared by all request threads.
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "platform/tls/tls.h"

namespace zjwt {

// The kind of a store: 0 certificate store, 1 RSA pair store. Other values
// are accepted where the interface takes a kind (see each function).
using KeyStore = int;
inline constexpr KeyStore CertificateKeyStore = 0;  // X.509 certificate + RSA private key
inline constexpr KeyStore RsaKeyStore = 1;          // bare PKCS #1 keys

// Claims: claim name to JSON value. Claims read from a token hold every JSON
// number as a double.
using Claims = gojson::Any::object_t;

// A token split and decoded. The key selector sees its header and method
// only: the claims are decoded once the signature is checked.
struct ParsedToken {
  Claims header;       // the JOSE header's members
  Claims claims;       // the claims object
  std::string method;  // the header's "alg" ("" when it is not a text)
};

// An issued token with its issue and expiry times (Unix seconds).
struct IssuedToken {
  std::string token;  // empty on failure
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// The interface of a store.
class KeyStoreManager {
 public:
  virtual ~KeyStoreManager() = default;
  // The verification key for a token: the store's public key for the RSA
  // PKCS #1 v1.5 methods RS256, RS384, RS512; any other method gives the
  // plain error "unexpected signing method: <alg>". The key is owned by the
  // store.
  virtual gofmt::Result<EVP_PKEY*> GetTokenKey(const ParsedToken& token) const = 0;
  // Issues a token of the claims (copied; the caller's map is not changed)
  // valid for lifetime. Signing failure: ErrInternalError
  // "Error while signing token"; iat and exp are still set.
  virtual gofmt::Result<IssuedToken> NewToken(const Claims& claims, gotime::Duration lifetime) const = 0;
  // Verifies text and returns its claims. Any failure: ErrTokenInvalidOrExpired
  // "ValidateToken failed" wrapping the cause (and no claims).
  virtual gofmt::Result<Claims> ValidateToken(std::string_view text) const = 0;
  // Loads the keys from a public-key file and a private-key file.
  virtual gofmt::error initKeyPair(const std::string& public_path, const std::string& private_path) = 0;
  // initKeyPair with the store's two file names in dir (empty: the default
  // key directory). Nothing in the service calls it.
  virtual gofmt::error initKeys(const std::string& dir) = 0;
};

// Creates a store of the kind (0 or 1), loads its keys from the two files and
// puts it into that kind's slot. The slot is filled only when the keys load,
// so a store without keys is never handed out. Any other kind does nothing
// and returns no error. Paths go through paths::P.
gofmt::error InitializeByKeyPair(KeyStore kind, const std::string& public_path, const std::string& private_path);

// The store of the kind (0 the certificate slot, any other kind the RSA pair
// slot); it lives for the rest of the process. An empty slot: ErrInitFailed
// "keystore not initialized".
gofmt::Result<const KeyStoreManager*> Instance(KeyStore kind);

// Instance, then the store's NewToken / ValidateToken; an Instance error is
// returned unchanged (with an empty token and times 0).
gofmt::Result<IssuedToken> NewToken(KeyStore kind, const Claims& claims, gotime::Duration lifetime);
gofmt::Result<Claims> ValidateToken(KeyStore kind, std::string_view text);

// The claim name of claims when it is a text; nullopt when it is missing or
// of another JSON type. The view is into claims.
std::optional<std::string_view> TextClaim(const Claims& claims, const char* name);

// ---- token parsing ---------------------------------------------------------

// Splits, decodes and verifies a token, in this order: three base64url
// parts, a header of at most a few hundred bytes that is a JSON object, a
// known "alg", the key from store.GetTokenKey, the signature over the first
// two parts, then the claims (a JSON object) and their times against the
// current second. Returns the plain error that names the first failure, or
// none with *out filled.
gofmt::error ParseToken(std::string_view text, const KeyStoreManager& store, ParsedToken* out);

// ---- key files ---------------------------------------------------------------
// Both take the first PEM block of the file, whatever its label.

// Kind 0: the RSA key of the X.509 certificate in the file (validity, chain
// and usage are not looked at). Kind 1: a PKCS #1 RSA public key.
gofmt::Result<tls::EvpPkeyPtr> readPublicFromKeyFiles(KeyStore kind, const std::string& path);
// Kind 0: a PKCS #1 RSA private key, else a PKCS #8 one that holds an RSA key.
// Kind 1: a PKCS #1 RSA private key.
gofmt::Result<tls::EvpPkeyPtr> readPrivateFromKeyFiles(KeyStore kind, const std::string& path);

}  // namespace zjwt
