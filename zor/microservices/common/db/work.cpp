/*
 * Forwards to pyxsql::Instance, so both names reach one shared store.
 */
#include "zor/microservices/common/db/work.h"

namespace db {

pyxsql::SqlDB& Instance() { return pyxsql::Instance(); }

}  // namespace db
