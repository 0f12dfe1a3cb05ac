#pragma once
// Test hooks of the key package.
#include <string>

namespace zcrypt::testing {

// Back to the state of process start: no node keys, no data key, credentials
// directory ".creds", load-attempted flag false.
void Reset();
// Puts a data key in memory as a successful load would.
void SetDataKey(std::string key);
// The data key in memory ("" when none).
std::string DataKey();
// The key file and credentials file paths in use.
std::string KeyFilePath();
std::string CredsFilePath();

}  // namespace zcrypt::testing
