#pragma once
// Where the SQL stores find their database: address, user and password, TLS
// files and the extra SQL Server connection parameters. The values live in
// the coordination store's parameters (the password encrypted with the data
// key) and in the node's settings (nodesettings); the full configuration
// puts address and credentials into the node's settings and then asks the
// key package's lookup to prefer them (KeyPackage::SetInZORConfig). TLS files
// and extra parameters that the node's settings hold are taken from there,
// else from the store.
//
//   zcrypt::DBCreds c;
//   if (auto err = zcrypt::GetDBCreds(zzk::Store::Node(), keys, &c)) ...  // "ErrInitDBFailed"
#include <string>

#include "platform/gofmt/error.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zzk/zzk.h"

namespace zcrypt {

struct DBCreds {
  std::string URI;  // "server=host;port=1433" (SQL Server) or "host:3306"
  std::string User;
  std::string Password;
};

struct DBSecureInfo {
  std::string Secure;  // exactly "yes" turns TLS on
  std::string CA;      // database CA certificate file
  std::string Cert;    // client certificate file
  std::string Key;     // client key file
};

// Address, user and password: from store (dburi, dbuser, db_cred, the
// password decrypted by keys) unless keys prefers the process settings or no
// address is stored; from the node's settings when it does, each empty one
// filled from the store. A failed read or decryption gives "ErrInitDBFailed"
// "Failed to get DB details" (logged, no cause); the values returned with it
// are not to be used.
gofmt::error GetDBCreds(const zzk::Store& store, KeyPackage& keys, DBCreds* out);

// dbsecure, dbclientca, dbclientcert, dbclientkey, stopping at the first
// failed read, whose store error is returned unchanged with the values read
// before it. Paths go through fixPath.
gofmt::error GetDBSecureInfo(const zzk::Store& store, DBSecureInfo* out);

// dbconnparam; a failed read gives the store's error and an empty text.
gofmt::error GetDBConnParam(const zzk::Store& store, std::string* out);

// A path of an older layout ("zor_prefixes/letc_zor") in its present form
// ("zor"), written back to the named parameter; other values unchanged.
std::string fixPath(const zzk::Store& store, const std::string& value, const zzk::ConfParamT& name);

}  // namespace zcrypt
