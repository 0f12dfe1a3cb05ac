/*
 * Hands out the driver for a database kind: the one a test has set, otherwise the ODBC driver.
 */
#include "platform/sql/driver.h"

#include "platform/base/thread_annotations.h"

namespace sql::driver {
namespace {

base::Mutex g_mu;
std::shared_ptr<Driver> g_override[2] ZOR_GUARDED_BY(g_mu);

int Index(Kind kind) { return kind == Kind::kMsSql ? 1 : 0; }

}  // namespace

// Returns the override it replaces, so that the caller can put it back; a null driver empties the
// slot.
std::shared_ptr<Driver> SetForTesting(Kind kind, std::shared_ptr<Driver> driver) {
  base::MutexLock lk(g_mu);
  std::shared_ptr<Driver> previous = std::move(g_override[Index(kind)]);
  g_override[Index(kind)] = std::move(driver);
  return previous;
}

std::shared_ptr<Driver> ForKind(Kind kind) {
  {
    base::MutexLock lk(g_mu);
    if (g_override[Index(kind)]) return g_override[Index(kind)];
  }
  return Odbc();
}

}  // namespace sql::driver
