#pragma once
// The node public key as the token-verifying side of the product keeps it.
#include <string>

#include "platform/gofmt/error.h"
#include "zor/microservices/common/crypt/crypt.h"

namespace zjwtclient {

// Reads the node public key of the key directory (crypt's
// ReadPublicFromKeyFiles) and keeps it for the process; a failure empties
// what was kept and returns the reader's error.
gofmt::error InitPublicKey(const std::string& dir);

// The key kept by the last InitPublicKey (null when none).
zcrypt::KeyPtr PublicKey();

}  // namespace zjwtclient
