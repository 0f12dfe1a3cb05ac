#pragma once
// Internal pieces of the token package shared by its two source files.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"

namespace zjwt::detail {

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);
void AppendBase64Url(std::string& out, std::string_view bytes);
// Strict: no padding, no other characters, unused bits zero. On failure
// *bad_at is the offset of the first byte that does not fit.
bool Base64UrlDecode(std::string_view text, std::string* out, std::size_t* bad_at);

// The clock of issue and check, in nanoseconds since 1970 (test hook aware).
std::int64_t NowNs();

// The digest of an RSA PKCS #1 v1.5 method name ("RS256", "RS384", "RS512"),
// or null for every other name.
const EVP_MD* RsaPkcs1Digest(std::string_view method);

// An RSA PKCS #1 v1.5 signature of input.
gofmt::error SignPkcs1(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string* sig);

}  // namespace zjwt::detail
