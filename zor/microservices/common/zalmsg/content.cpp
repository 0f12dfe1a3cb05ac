/*
 * Converts UUIDs to and from text and makes random ones, leaving the work to libuuid.
 */
#include "zor/microservices/common/zalmsg/content.h"

#include <uuid/uuid.h>

#include <cstring>

namespace zalmsg {

gofmt::Result<UUID> UUID::Parse(std::string_view text) {
  UUID u;
  // uuid_parse wants exactly the canonical form, NUL-terminated.
  if (text.size() != 36) return {UUID(), gofmt::NewError("invalid UUID length: " + std::to_string(text.size()))};
  char buf[37];
  std::memcpy(buf, text.data(), 36);
  buf[36] = '\0';
  // On failure a fresh nil UUID goes back, not u.
  if (uuid_parse(buf, u.bytes.data()) != 0) return {UUID(), gofmt::NewError("invalid UUID format")};
  return {u, nullptr};
}

UUID UUID::New() {
  UUID u;
  uuid_generate_random(u.bytes.data());
  return u;
}

std::string UUID::String() const {
  // Room for 36 characters and the NUL that uuid_unparse_lower writes.
  char buf[37];
  uuid_unparse_lower(bytes.data(), buf);
  return buf;
}

bool UUID::IsNil() const { return *this == UUID(); }

}  // namespace zalmsg
