#pragma once
// The entry through which the configuration service reaches the catalog store.
#include "zor/microservices/common/db/pyxsql/pyxsql.h"

namespace db {

// The process-wide catalog store (pyxsql::Instance).
pyxsql::SqlDB& Instance();

}  // namespace db
