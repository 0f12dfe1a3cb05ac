#pragma once
// The SQL stores the configuration back-end works on. The service's start
// builds them once and hands them to every handler, which hands them on to
// the steps that read or write them; a test builds its own.
//
//   pyxsql::SqlDB catalog;
//   mdb::sqlDb mgmt;
//   const common::Stores stores{adb::Instance(), catalog, mgmt};
//   if (auto err = common::InitKeysAndDB(stores, req)) ...
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"

namespace common {

struct Stores {
  // The administrator roles and the directory configuration; the directory
  // package (arest) writes the same store.
  adb::sqlDb& auth;
  // The catalog and the management store in "ZORCore", set up and released
  // by the database initialisation.
  pyxsql::SqlDB& catalog;
  mdb::sqlDb& mgmt;
};

}  // namespace common
