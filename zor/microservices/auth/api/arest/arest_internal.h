#pragma once
// The package's inner operations, for its own files and tests.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/ldap/ldap.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace arest {

// ErrReloginRequired for a lost connection, ErrInvalidDN for noSuchObject,
// ErrAccessDenied for insufficientAccessRights, ErrInternalError otherwise.
pyxerr::ErrorCodeT mapLdapErrCode(const gofmt::error& err);

// Fails unless dn names an entry the connection can see.
gofmt::error checkForValidDN(ldap::Conn& conn, const std::string& dn);

// Directory writes of WriteToHalvContext.
inline constexpr int kHalvAdd = 0;
inline constexpr int kHalvReplace = 1;
inline constexpr int kHalvDelete = 2;
// One modify of dn: add value to attr (0), delete attr whole (2), or replace
// its values by value (any other op).
gofmt::error WriteToHalvContext(int op, const std::string& dn, const std::string& attr, std::string_view value,
                                ldap::Conn& conn);

// A new proxy password: 8 to 19 characters with at least one lower-case
// letter, upper-case letter, special character and digit, every draw uniform
// from the secure random source. Empty when that source fails.
zcrypt::Secret genNewPass();

// What one run does, planned from the request and the stored record before
// anything is done. A step that cannot do its part ends the run, so at the
// save every planned part is done.
struct Plan {
  ContextWrite context = ContextWrite::kCheck;
  bool writeHost = false;           // "ldaphost", for a new host
  bool writeServerContext = false;  // "ldapserverctx", for a context the request names
  bool save = false;                // the auth-store row and the package's copy
};
Plan PlanOf(const adb::LDAPConfig& cfg, const adb::LDAPConfig& stored);

namespace testing {
// The package's state as it is now.
struct State {
  std::optional<std::string> caPoolPem;  // nullopt: no pool loaded
  std::optional<std::string> tlsCaPem;   // the TLS settings' trust: nullopt = default store
  std::string tlsServerName;
  adb::LDAPConfig conf;
};
State Snapshot(const Directory& directory);
}  // namespace testing

}  // namespace arest
