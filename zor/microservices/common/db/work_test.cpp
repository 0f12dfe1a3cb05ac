#include "zor/microservices/common/db/work.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Every caller, on any thread, gets the one catalog store.
TEST(DbInstance, IsTheCatalogStore) {
  std::vector<pyxsql::SqlDB*> seen(8);
  std::vector<std::thread> threads;
  for (auto& p : seen) threads.emplace_back([&p] { p = &db::Instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(&pyxsql::Instance(), p);
  EXPECT_EQ(pyxsql::DatastoreType::kMySql, db::Instance().dbType());
  EXPECT_EQ(nullptr, db::Instance().db());
}

}  // namespace
