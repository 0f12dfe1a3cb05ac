#pragma once
// Test hooks of the key package.
#include <string>

#include "zor/microservices/common/crypt/crypt.h"

namespace zcrypt::testing {

// Back to the state of a new package: no node keys, no data key, credentials
// directory ".creds", load-attempted flag false, no preference for the
// process settings. For the process's package, which a test cannot build anew.
void Reset(KeyPackage& keys);
// Puts a data key in memory as a successful load would.
void SetDataKey(KeyPackage& keys, std::string key);
// The data key in memory ("" when none).
std::string DataKey(const KeyPackage& keys);
// The key file and credentials file paths in use.
std::string KeyFilePath(const KeyPackage& keys);
std::string CredsFilePath(const KeyPackage& keys);

}  // namespace zcrypt::testing
