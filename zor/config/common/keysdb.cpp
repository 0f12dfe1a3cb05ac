// Preparing a node's keys and the product database.
#include "zor/config/common/keysdb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/config/common/ldapauth.h"
#include "zor/microservices/auth/zjwt/zjwtclient/zjwtclient.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

constexpr char kDatabaseName[] = "ZORCore";

// Init sets the stores up anew and Fini/ShutDown tear them down: one
// initialisation at a time.
std::mutex g_stores_mu;

// Checking for the key file and writing a new pair is one step, so that two
// requests never both find it missing and replace each other's pair.
std::mutex g_keypair_mu;

void StdoutLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

gofmt::error InitKeysAndDB(const Stores& stores, const ZkURI& req) {
  if (strings::HasNul(req.ZkUri)) {
    // A NUL would cut the server list short: the request would reach others.
    const char* text = "Invalid zk_uri";
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::HANDLER, nullptr}.Error(text);
    return pyxerr::New(pyxerr::ErrInvalidInput, text);
  }
  // Named servers serve this request alone; none are the configured ones.
  const std::string servers = RequestStoreServers(req.ZkUri);
  const zzk::Store store(servers);
  StdoutLine("Zookeeper URI:: " + servers);

  if (auto err = zjwtclient::InitPublicKey(paths::kCertDir)) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::INIT, err}.Error("Failed to initialize the verify keys");
    return err;
  }
  // The data key in memory is the configured store's: another store's key is
  // unwrapped for the check and not kept.
  gofmt::error keyErr;
  if (IsNodeStore(servers)) {
    keyErr = stores.keys.InitZORKeys(store);
  } else if (auto key = stores.keys.StoredDataKey(store); key.err()) {
    keyErr = pyxerr::New(pyxerr::ErrInternalError, "Failed to get the zorKey", key.err());
  }
  if (keyErr) {
    zlog::LogFields{zlog::mod::POLICY, zlog::op::INIT, keyErr}.Error("Failed to initialize the ZOR key");
    return keyErr;
  }

  std::lock_guard<std::mutex> lock(g_stores_mu);
  pyxsql::SqlDB& catalog = stores.catalog;
  mdb::sqlDb& mgmt = stores.mgmt;
  // The stores find their database in the request's store too, for this
  // set-up alone.
  struct Sources {
    pyxsql::SqlDB& catalog;
    mdb::sqlDb& mgmt;
    const dbconn::DBSettingsSource catalog_source = catalog.settings_source();
    const dbconn::DBSettingsSource mgmt_source = mgmt.settings_source();
    ~Sources() {
      catalog.SetSettingsSource(catalog_source);
      mgmt.SetSettingsSource(mgmt_source);
    }
  } const sources{catalog, mgmt};
  catalog.SetSettingsSource(sources.catalog_source.ReachingStore(store));
  mgmt.SetSettingsSource(sources.mgmt_source.ReachingStore(store));
  if (auto err = catalog.Init()) {
    zlog::LogFields{zlog::mod::MGMT, zlog::op::INIT, err}.Errorf("Error initializing DB, exiting, err: %s\n", err);
    return err;
  }
  if (auto err = mgmt.Init(kDatabaseName)) {
    mgmt.ShutDown();
    zlog::LogFields{zlog::mod::COLLECTION, zlog::op::INIT, err}.Errorf(
        "Error initializing collection, exiting, err: %s\n", err);
    StdoutLine(err->Error());
    // The catalog pool is not left open until the next initialisation.
    catalog.Fini();
    return err;
  }
  if (auto err = catalog.InitGlobalFilesPolicy()) {
    zlog::LogFields{zlog::mod::MGMT, zlog::op::INIT, err}.Errorf("Error initializing global gxw policies, err: %v\n",
                                                                 err);
    catalog.Fini();
    mgmt.ShutDown();
    return err;
  }
  catalog.Fini();
  mgmt.ShutDown();
  return nullptr;
}

gofmt::error CreateNodeKeyPairIfMissing() {
  std::lock_guard<std::mutex> lock(g_keypair_mu);
  const std::string path = paths::P(paths::kNodePrivateKeyFile);
  struct stat st {};
  // A pair whose write was cut short may lack its public half.
  if (::stat(path.c_str(), &st) == 0) return zcrypt::CompleteKeyPair(paths::kCertDir);
  const int e = errno;
  if (e != ENOENT) {
    // A key that exists but cannot be reached now is never replaced: the
    // data key may be wrapped with it.
    gofmt::error err =
        pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to read private key", pyxerr::NewOsError("stat", path, e));
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Error(err);
    return err;
  }
  return zcrypt::GenerateAndWriteKeyPair(paths::kCertDir);
}

}  // namespace common
