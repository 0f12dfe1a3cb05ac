#pragma once
// Administrator login against the directory, the tokens it issues and their
// refresh, and the search for the configuration-server attribute.
//
//   auto login = common::LoginAdmin(stores.auth, req);   // bind, entry, tokens
//   auto fresh = common::RefUserAuthToken(stores.auth, reftoken, authtoken);
//
// A login binds with the administrator's DN and password over ldaps and keeps
// the bound connection for the process (the kept directory connection); the
// full configuration applies the directory configuration on it. Tokens come
// from the certificate key store: a refresh token ("type" "uref", 360 s, "sub"
// the entry's DN, "ldaphost" the directory host bound to) and an access token
// of the same "jti" ("type" "uauth", 120 s, "sub", "ldaphost", "uid" the
// entry's uidnumber, "roles" "executeadmin").
//
// On a configured node (ConfiguredStoreServers), a login reads everything it
// decides by through the store the node is configured with, never through
// ZK_URI, which requests change: once a directory host is stored
// ("ldaphost"), it goes only to that host and trusts only the product root CA
// or a CA file under the product certificate folder; only a DN listed in the
// auth store's administrator roles gets tokens (compared as the directory
// compares DNs, ldap::SameDN), and an empty role table lets nobody in; a
// refresh renews only a listed DN's tokens of the configured directory host
// (the tokens' "ldaphost" claim names the host their login bound to). On a
// node never configured the request's host and CA are used. Token texts and passwords never appear in
// an error or a log entry.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/ldap/ldap.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

// ---- records -------------------------------------------------------------------

struct ValidateLdapRequest {
  std::string LdapAdminDn;
  std::string LdapHost;  // empty: the stored "ldaphost"
  std::string LdapPass;
  std::string ZorCaCert;  // empty: the product root CA
};
GO_RECORD(ValidateLdapRequest, (LdapAdminDn, "ldap_admin_dn"), (LdapHost, "ldap_host"), (LdapPass, "ldap_pass"),
          (ZorCaCert, "zorcacert"))

struct ValidateLdapResponse {
  std::string Uid;
  std::string RefToken;
  std::string AuthToken;
};
GO_RECORD(ValidateLdapResponse, (Uid, "uid"), (RefToken, "reftoken"), (AuthToken, "authtoken"))

struct RefTokens {
  std::string RefToken;
  std::string AuthToken;
};
GO_RECORD(RefTokens, (RefToken, "reftoken"), (AuthToken, "authtoken"))

struct ZorServerContextCheck {
  std::string LdapHost;  // empty: the stored "ldaphost"
  std::string Context;
  std::string ZorCaCert;  // empty: the product root CA
};
GO_RECORD(ZorServerContextCheck, (LdapHost, "ldap_host"), (Context, "context"), (ZorCaCert, "zorcacert"))

// ---- the kept directory connection -------------------------------------------

// The connection of the last successful administrator bind, or null. It may
// be used after a later login replaced it; it closes when its last user lets
// it go.
std::shared_ptr<ldap::Conn> KeptLdapConn();

// ---- the node's configured state ----------------------------------------------

struct ConfiguredStore {
  bool configured = false;
  std::string servers;  // the store servers the node is configured with
};

// ZK_URI of the start environment when it is not empty, else the value of the
// last ZK_URI line of the local configuration file (read now; a leading
// byte-order mark is not part of the key). A missing file or line, or an
// empty value, leaves the node not configured; a file that exists in any form
// but cannot be read (not a regular file, too large, a symbolic link that
// cannot be followed) counts as configured, with its read failure as the
// error.
gofmt::Result<ConfiguredStore> ConfiguredStoreServers();

// The store servers a request works on: the ones it names, or, when it
// names none, those the node is configured with ("" on a node never
// configured).
std::string RequestStoreServers(const std::string& named);

// The comparison of server lists is the store's (zzk::SameStoreServers).
using zzk::CanonicalServers;
using zzk::SameStoreServers;

// Whether servers are the node's own: those it is configured with, or any
// on a node never configured.
bool IsNodeStore(const std::string& servers);

// ---- login -----------------------------------------------------------------------

// Binds adminDN with password on host ("host:port"; empty: the "ldaphost"
// stored in store), trusting the certificates of caPath (empty: the product root
// CA). On success the new connection becomes the kept one and, when bound is
// given, is handed back there too, so that the caller goes on with exactly the
// connection it bound. Failures: ErrInvalidInputFormat "Incomplete ldap creds
// provided" (nothing connected), the CA file's read error, the directory's
// connect or bind failure (source "ldap") unchanged. A failure leaves the kept
// connection as it was.
gofmt::error ValidateLDAPCred(const zzk::Store& store, const std::string& host, const std::string& adminDN,
                              const std::string& password, const std::string& caPath,
                              std::shared_ptr<ldap::Conn>* bound = nullptr);

struct UserInfo {
  std::string uid;
  std::string authToken;
  std::string refToken;
};

// Reads the entry dn on the kept directory connection and issues its tokens.
gofmt::Result<UserInfo> GetUserInfo(const std::string& dn);
// The same on a given connection.
gofmt::Result<UserInfo> GetUserInfo(ldap::Conn& conn, const std::string& dn);

// The login of the route "validateldapcreds": the host and CA rules above,
// the bind, the entry read on the connection this login bound, the role rule,
// then the tokens; only then does the new connection become the kept one, so a
// refused login leaves the kept connection as it was. A refused host, CA or
// DN: ErrAccessDenied. A local configuration file that cannot be read fails
// the login with its read error; a configured coordination or auth store that
// cannot be read, with its error, also when no database address is known
// (ErrInternalError).
gofmt::Result<UserInfo> LoginAdmin(adb::sqlDb& auth, const ValidateLdapRequest& req);

// ---- refresh ---------------------------------------------------------------------

// A new access token with the claims of authToken, when refToken is a valid
// "uref" token and authToken a valid "uauth" token of the same "jti". On a
// configured node with a stored directory host, authToken's "ldaphost" must
// name that host, and the role rule of the login applies to its "sub": an
// unlisted DN or another directory gets ErrAccessDenied, and roles that
// cannot be read fail the refresh. The token is empty on failure.
gofmt::Result<std::string> RefUserAuthToken(adb::sqlDb& authStore, const std::string& refToken,
                                            const std::string& authToken);
// A new refresh token with the claims of the valid "uref" token refToken; on
// a configured node the directory and role rules apply to its "ldaphost" and
// "sub" (a token without "sub" is refused; one without "ldaphost", as earlier
// versions issued, is taken only when issued after the directory host was
// stored).
gofmt::Result<std::string> RefUserRefToken(adb::sqlDb& auth, const std::string& refToken);

// ---- attribute search ------------------------------------------------------------

// Looks, without a bind, for "zorhost-info" on the context entry contextDN
// (an organization, organizational unit or KJPServer entry) of host (empty:
// the "ldaphost" stored in store), trusting caPath (empty: the product root CA). The
// connection is closed before returning. The attribute's first value, or
// nullopt when the entry has none.
gofmt::Result<std::optional<std::string>> SearchForZORConfigAttrInLdap(const zzk::Store& store, const std::string& host,
                                                                       const std::string& caPath,
                                                                       const std::string& contextDN);

}  // namespace common
