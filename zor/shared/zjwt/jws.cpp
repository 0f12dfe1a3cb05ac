// The JWS compact serialization: splitting, decoding, the time claims and the
// RSA PKCS #1 v1.5 signatures, on OpenSSL's EVP interface.
#include "zor/shared/zjwt/jws.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/gofmt/gofmt.h"
#include "platform/tls/tls.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zjwt/zjwt_testing.h"

namespace zjwt {
namespace detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

std::atomic<std::int64_t (*)()> g_clock{nullptr};

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// Fetched once: an implicit fetch on every check would cost a lookup each time.
const EVP_MD* Fetched(const char* name) {
  if (std::string_view(name) == "SHA256") {
    static const MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md.get();
  }
  if (std::string_view(name) == "SHA384") {
    static const MdPtr md(EVP_MD_fetch(nullptr, "SHA384", nullptr));
    return md.get();
  }
  static const MdPtr md(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  return md.get();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string OpenSslText(const char* what) {
  std::string queued = tls::OpenSslErrors();
  return queued.empty() ? std::string(what) : std::string(what) + ": " + queued;
}

}  // namespace

void AppendBase64Url(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  out.reserve(out.size() + (n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  AppendBase64Url(out, bytes);
  return out;
}

bool Base64UrlDecode(std::string_view text, std::string* out, std::size_t* bad_at) {
  out->clear();
  const size_t n = text.size();
  if (n % 4 == 1) {
    *bad_at = n - 1;
    return false;
  }
  out->reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      *bad_at = i;
      return false;
    }
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Unused low bits of the last character must be zero, so that one value
  // has one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    *bad_at = n - 1;
    return false;
  }
  return true;
}

std::int64_t NowNs() {
  if (auto clock = g_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const EVP_MD* RsaPkcs1Digest(std::string_view method) {
  if (method == "RS256") return Fetched("SHA256");
  if (method == "RS384") return Fetched("SHA384");
  if (method == "RS512") return Fetched("SHA512");
  return nullptr;
}

gofmt::error SignPkcs1(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string* sig) {
  sig->clear();
  if (key == nullptr) return gofmt::NewError("no signing key loaded");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    return gofmt::NewError(OpenSslText("RSA signing failed"));
  }
  sig->resize(len);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig->data()), &len, data, input.size()) != 1) {
    sig->clear();
    return gofmt::NewError(OpenSslText("RSA signing failed"));
  }
  sig->resize(len);
  return nullptr;
}

}  // namespace detail

namespace {

bool VerifyPkcs1(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string_view sig) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// A time claim counts when it is a number other than 0; fractions are
// rounded down to the whole second, so 0.5 is a moment in 1970, not "absent".
bool TimeClaim(const Claims& claims, const char* name, std::int64_t* out) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->second.is_number()) return false;
  const double d = it->second.get<double>();
  if (d == 0) return false;
  const double whole = std::floor(d);
  if (whole >= 9.2e18) {
    *out = std::numeric_limits<std::int64_t>::max();
  } else if (whole <= -9.2e18) {
    *out = std::numeric_limits<std::int64_t>::min();
  } else {
    *out = static_cast<std::int64_t>(whole);
  }
  return true;
}

// Decodes one part into an object; what names the part in errors. The JSON
// layer bounds the nesting, and claims read back carry every number as a
// double.
gofmt::error DecodeObject(std::string_view part, const char* what, std::string& buf, Claims* out) {
  size_t bad = 0;
  if (!detail::Base64UrlDecode(part, &buf, &bad)) {
    return gofmt::Errorf("token %s: illegal base64 data at input byte %d", what, bad);
  }
  gojson::Value tree;
  if (auto err = gojson::Parse(buf, &tree)) return gofmt::Errorf("token %s: malformed JSON: %v", what, err);
  if (!tree.is_object()) return gofmt::Errorf("token %s: not a JSON object", what);
  gojson::Any v;
  if (auto err = gojson::FromValue(tree, &v)) return gofmt::Errorf("token %s: %v", what, err);
  *out = std::move(v.get_ref<Claims&>());
  return nullptr;
}

// Tokens whose signature this thread verified lately. A client presents the
// same token with each request until it expires, and verifying its RSA
// signature and decoding its JSON again each time is the bulk of a token check.
// An entry is found by the token's SHA-256 digest (compared in constant time;
// the token itself is not kept) and holds a reference to the key that
// verified it, so that it counts only while the store hands out that very key.
// What depends on the moment, the time claims, is checked on every use.
struct Verified {
  unsigned char digest[32] = {};
  tls::EvpPkeyPtr key;
  ParsedToken parsed;
};
constexpr std::size_t kVerifiedPerThread = 8;
constexpr std::size_t kMaxVerifiedText = 16 * 1024;  // longer tokens are checked in full each time
// The header's text at most: an issued token's is 36 characters.
constexpr std::size_t kMaxHeaderText = 512;

struct VerifiedCache {
  Verified entries[kVerifiedPerThread];
  std::size_t next = 0;  // the entry replaced next
};
thread_local VerifiedCache t_verified;

bool TokenDigest(std::string_view text, unsigned char (&digest)[32]) {
  if (text.size() > kMaxVerifiedText) return false;
  thread_local const detail::MdCtxPtr ctx(EVP_MD_CTX_new());  // reused: a fresh context costs more than the digest
  unsigned int len = 0;
  return ctx && EVP_DigestInit_ex2(ctx.get(), detail::RsaPkcs1Digest("RS256"), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == sizeof digest;
}

Verified* FindVerified(const unsigned char (&digest)[32]) {
  for (Verified& v : t_verified.entries) {
    if (v.key && CRYPTO_memcmp(v.digest, digest, sizeof digest) == 0) return &v;
  }
  return nullptr;
}

void RememberVerified(const unsigned char (&digest)[32], EVP_PKEY* key, const ParsedToken& parsed) {
  Verified* found = FindVerified(digest);  // verified before with a key the store no longer gives
  Verified& v = found ? *found : t_verified.entries[t_verified.next];
  if (!found) t_verified.next = (t_verified.next + 1) % kVerifiedPerThread;
  std::memcpy(v.digest, digest, sizeof digest);
  v.key = tls::UpRef(key);
  v.parsed = parsed;
}

gofmt::error CheckTimeClaims(const Claims& claims) {
  const std::int64_t now = detail::NowNs() / 1000000000;
  std::int64_t t = 0;
  if (TimeClaim(claims, "exp", &t) && now > t) return gofmt::NewError("token is expired");
  if (TimeClaim(claims, "iat", &t) && now < t) return gofmt::NewError("token used before issued");
  if (TimeClaim(claims, "nbf", &t) && now < t) return gofmt::NewError("token is not valid yet");
  return nullptr;
}

bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "HS256",
                                                  "HS384", "HS512", "ES256", "ES384", "ES512", "EdDSA", "none"};
  for (auto k : kMethods) {
    if (k == m) return true;
  }
  return false;
}

}  // namespace

gofmt::error ParseToken(std::string_view text, const KeyStoreManager& store, ParsedToken* out) {
  unsigned char digest[32];
  const bool cacheable = TokenDigest(text, digest);
  if (const Verified* v = cacheable ? FindVerified(digest) : nullptr) {
    // Splitting, decoding and the method check gave this result before; the
    // key, the time claims and the signature are what may differ now.
    gofmt::Result<EVP_PKEY*> key = store.GetTokenKey(v->parsed);
    if (!key.ok()) {
      *out = v->parsed;
      return key.err();
    }
    if (*key == v->key.get() && detail::RsaPkcs1Digest(v->parsed.method) != nullptr) {
      *out = v->parsed;
      return CheckTimeClaims(out->claims);
    }
  }

  size_t d1 = text.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos) {
    return gofmt::NewError("token contains an invalid number of segments");
  }
  // Only the header is read before the signature is checked, and it is
  // small: what a client sends costs at most a short decode and one RSA
  // check until the signature shows it is ours.
  if (d1 > kMaxHeaderText) return gofmt::NewError("token header too large");
  std::string buf;
  buf.reserve(text.size());
  if (auto err = DecodeObject(text.substr(0, d1), "header", buf, &out->header)) return err;
  out->claims.clear();

  out->method.clear();
  if (auto it = out->header.find("alg"); it != out->header.end() && it->second.is_string()) {
    out->method = it->second.get_ref<const std::string&>();
  }
  if (!KnownMethod(out->method)) return gofmt::NewError("signing method (alg) is unavailable");

  gofmt::Result<EVP_PKEY*> key = store.GetTokenKey(*out);
  if (!key.ok()) return key.err();
  // Only RSA PKCS #1 v1.5 is ever verified here, whatever a key selector says.
  const EVP_MD* md = detail::RsaPkcs1Digest(out->method);
  if (*key == nullptr || md == nullptr) return gofmt::NewError("no verification key for the signing method");

  size_t bad = 0;
  if (!detail::Base64UrlDecode(text.substr(d2 + 1), &buf, &bad)) {
    return gofmt::Errorf("token signature: illegal base64 data at input byte %d", bad);
  }
  if (!VerifyPkcs1(*key, md, text.substr(0, d2), buf)) return gofmt::NewError("signature verification failed");

  if (auto err = DecodeObject(text.substr(d1 + 1, d2 - d1 - 1), "claims", buf, &out->claims)) return err;
  if (auto err = CheckTimeClaims(out->claims)) return err;
  if (cacheable) RememberVerified(digest, *key, *out);
  return nullptr;
}

namespace testing {
void SetClock(std::int64_t (*now_ns)()) { detail::g_clock.store(now_ns, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace zjwt
