/*
 * Checks the kept key against freshly generated key files, then that a failed load clears it.
 */
#include "zor/microservices/auth/zjwt/zjwtclient/zjwtclient.h"

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"

namespace {

TEST(InitPublicKey, KeepsTheNodeKeyAndDropsItOnFailure) {
  testsupport::TempDir dir;
  ASSERT_EQ(zcrypt::GenerateAndWriteKeyPair(dir.path() + "/"), nullptr);
  ASSERT_EQ(zjwtclient::InitPublicKey(dir.path() + "/"), nullptr);
  auto kept = zjwtclient::PublicKey();
  ASSERT_TRUE(kept);
  auto on_disk = zcrypt::ReadPublicFromKeyFiles(dir.path());
  // The second read may yield another object, so key contents are compared, not pointers; 1 means
  // equal.
  EXPECT_EQ(EVP_PKEY_eq(kept.get(), on_disk.value().get()), 1);

  // A folder without key files makes the load fail while a good key is still kept.
  testsupport::TempDir empty;
  auto err = zjwtclient::InitPublicKey(empty.path());
  EXPECT_EQ(pyxerr::testing::Message(err), "Failed to read public key");
  EXPECT_FALSE(zjwtclient::PublicKey());
}

}  // namespace
