// Opening the auth store and the database connection check.
#include "zor/config/common/dbcheck.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

// Opens the auth store and tries out database values by connecting with them. Opening notes the
// generation number of the node's settings, which the staleness check later compares with the
// current one to decide whether the store must be opened again. The credential check runs in a
// fixed order: refuse malformed values, find a password, build the connection string, prepare TLS,
// connect, ping, close. Its cheap refusals come first, so bad input never reaches a server.
zlog::LogFields CryptLog(const gofmt::error& err) { return zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}; }

// The stored password, but only for the stored address and user: a caller
// may not try it against a server of its own choosing.
std::string StoredPasswordFor(const zzk::Store& store, zcrypt::KeyPackage& keys, const std::string& address,
                              const std::string& user) {
  gofmt::Result<std::string> uri = store.GetConfigParam(zzk::kDbUri);
  if (uri.err() || uri.value().empty() || uri.value() != address) return "";
  gofmt::Result<std::string> stored_user = store.GetConfigParam(zzk::kDbUser);
  if (stored_user.err() || stored_user.value() != user) return "";
  // A password that cannot be read or decrypted becomes an empty one, and the database server then
  // decides.
  auto cred = keys.GetEncryptedFromZK(store, zcrypt::kDbCredName);
  if (cred.err()) return "";
  return cred.value();
}

}  // namespace

gofmt::error OpenADB(adb::sqlDb& auth) {
  // Read before Init: if the settings change while Init runs, the older number is noted and the
  // store counts as stale. Read afterwards, it would mark a connection made with old settings as
  // current.
  const std::uint64_t generation = nodesettings::Current().dbGeneration;
  gofmt::error err = auth.Init();
  if (!err) auth.NoteOpenedGeneration(generation);
  return err;
}

bool ADBCurrent(const adb::sqlDb& auth) {
  return auth.pool() != nullptr && auth.openedGeneration() == nodesettings::Current().dbGeneration;
}

gofmt::error ReopenADBIfStale(adb::sqlDb& auth) {
  // A store without a pool also returns nullptr, so success here does not mean that the store is
  // open.
  if (auth.pool() == nullptr || ADBCurrent(auth)) return nullptr;
  return OpenADB(auth);
}

gofmt::error InitADB(adb::sqlDb& auth) {
  if (auto err = OpenADB(auth)) {
    std::fputs("Failed in init auth DB", stdout);
    // The text has no newline, so without the flush it could stay in the buffer.
    std::fflush(stdout);
    return err;
  }
  return nullptr;
}

gofmt::Result<DBInfo> getDBInfo(const std::string& address, const std::string& user, const std::string& password,
                                const std::string& secure, const std::string& ca_file) {
  DBInfo info;
  const adb::DatastoreType type = adb::DialectOf(address);
  info.driver = adb::getDriverName(type);
  adb::ConnRequest req;
  req.type = type;
  req.address = address;
  req.user = user;
  req.password = password;
  req.secure = secure == "yes";
  req.ca_file = ca_file;
  auto [conn, err] = adb::BuildConnString(req);
  info.conn = std::move(conn);
  // The driver name is filled in even when building the connection string fails, so callers check
  // the error before using conn.
  return {std::move(info), err};
}

gofmt::error ValidateDBCred(const zzk::Store& store, zcrypt::KeyPackage& keys, const std::string& address,
                            const std::string& user, const std::string& password, const std::string& secure,
                            const std::string& ca_file, const std::string& cert_file, const std::string& key_file) {
  const zlog::LogFields input_log{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
  // A NUL would cut a path or a setting short.
  if (strings::AnyHasNul({address, user, password, secure, ca_file, cert_file, key_file})) {
    input_log.Errorf("Invalid database parameters");
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid database parameters");
  }
  std::string pass = password;
  if (pass.empty()) {
    // Failing to load the node key pair ends the check, unlike an unreadable stored password,
    // which only leaves pass empty.
    if (auto err = keys.InitKeys(paths::kCertDir)) {
      CryptLog(err).Error("Failed to validate certificate, needed to get dbcred already configured", err);
      return err;
    }
    pass = StoredPasswordFor(store, keys, address, user);
  }
  const bool tls_on = secure == "yes";
  // Only the absence of all three files is refused here. A CA alone passes, which is enough for
  // SQL Server; for MySQL the missing pair fails later in RegisterCustomTLS.
  if (tls_on && ca_file.empty() && cert_file.empty() && key_file.empty()) {
    const char* text = "One or more input parameters are missing";
    input_log.Errorf(text);
    return pyxerr::New(pyxerr::ErrInputError, text, gofmt::NewError(text));
  }

  auto [info, info_err] = getDBInfo(address, user, pass, secure, ca_file);
  if (info_err) {
    CryptLog(info_err).Errorf("Unable to Open connection to DB - err:%v", info_err);
    return info_err;
  }
  // The SQL layer's limits bound the connect and the ping.
  sql::TlsSettings profile;
  if (tls_on && info.driver != "mysql" && !ca_file.empty()) {
    // The driver reads the CA file itself: it must be one that cannot stall it.
    std::string pem;
    // The content is dropped; the read only shows that the file can be read.
    if (auto err = pyxerr::ReadNamedFile(paths::FromRequest(ca_file), &pem)) {
      CryptLog(err).Errorf("Unable to read Database CA cert - err:%v", err);
      return err;
    }
  }
  if (tls_on && info.driver == "mysql") {
    auto [p, perr] = adb::RegisterCustomTLS(ca_file, cert_file, key_file);
    if (perr) return perr;
    profile = p;
  }
  auto [handle, err] = adb::OpenConn(info.conn, &profile);
  if (err) {
    CryptLog(err).Errorf("Unable to Open connection to DB - err:%v", err);
    return err;
  }
  gofmt::error ping = handle->Ping();
  if (ping) CryptLog(ping).Errorf("Unable to ping context - err:%v", ping);
  // The ping's result is held until here so that the handle is closed on failure too.
  handle->Close();
  return ping;
}

}  // namespace common
