#include "platform/sql/driver.h"

#include <mutex>

namespace sql::driver {
namespace {

std::mutex g_mu;
std::shared_ptr<Driver> g_override[2];

int Index(Kind kind) { return kind == Kind::kMsSql ? 1 : 0; }

}  // namespace

std::shared_ptr<Driver> SetForTesting(Kind kind, std::shared_ptr<Driver> driver) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::shared_ptr<Driver> previous = std::move(g_override[Index(kind)]);
  g_override[Index(kind)] = std::move(driver);
  return previous;
}

std::shared_ptr<Driver> ForKind(Kind kind) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_override[Index(kind)]) return g_override[Index(kind)];
  }
  return Odbc();
}

}  // namespace sql::driver
