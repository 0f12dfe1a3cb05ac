/*
 * Holds one process-wide public key under a mutex: a load replaces it, a read returns a copy of
 * the pointer.
 */
#include "zor/microservices/auth/zjwt/zjwtclient/zjwtclient.h"

#include <mutex>

#include "platform/base/no_destructor.h"

namespace zjwtclient {
namespace {

std::mutex g_mu;
zcrypt::KeyPtr& Kept() {
  static base::NoDestructor<zcrypt::KeyPtr> key;
  return *key;
}

}  // namespace

gofmt::error InitPublicKey(const std::string& dir) {
  auto r = zcrypt::ReadPublicFromKeyFiles(dir);
  // Taken after the file read, so PublicKey never waits for disk.
  std::lock_guard<std::mutex> lock(g_mu);
  Kept() = r.value();
  return r.err();
}

zcrypt::KeyPtr PublicKey() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Kept();
}

}  // namespace zjwtclient
