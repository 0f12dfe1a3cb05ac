#pragma once
// The SQL stores the configuration back-end works on and its key package,
// with the settings of the calls its handlers make to other servers. The
// service's start builds them once, with production's settings, and hands
// them to every handler, which hands them on to the steps that read or write
// them; a test builds its own, and may point the calls at its own servers.
//
//   pyxsql::SqlDB catalog;
//   mdb::sqlDb mgmt;
//   adb::sqlDb auth;
//   arest::Directory directory(auth, keys);
//   const common::Stores stores{auth, catalog, mgmt, keys, directory};
//   if (auto err = common::InitKeysAndDB(stores, req)) ...
#include <chrono>

#include "zor/config/common/dependency.h"
#include "zor/config/common/scale.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"

namespace common {

struct Stores {
  // The settings start as production's.
  Stores(adb::sqlDb& auth, pyxsql::SqlDB& catalog, mdb::sqlDb& mgmt, zcrypt::KeyPackage& keys,
         arest::Directory& directory)
      : auth(auth), catalog(catalog), mgmt(mgmt), keys(keys), directory(directory) {}

  // The administrator roles and the directory configuration; the directory
  // package writes the same store.
  adb::sqlDb& auth;
  // The catalog and the management store in "ZORCore", set up and released
  // by the database initialisation.
  pyxsql::SqlDB& catalog;
  mdb::sqlDb& mgmt;
  // The node key pair, the data key and the credentials files the steps
  // use. The stores' database settings lookup must read the same one.
  zcrypt::KeyPackage& keys;
  // The directory package, built over auth and keys.
  arest::Directory& directory;
  // Where the scale registration reaches the configuration server.
  ScalePeerRoute scale_peer;
  // The wait between two requests to a search-index node that answers 503.
  std::chrono::milliseconds es_retry_wait = kESRetryWait;
};

}  // namespace common
