#pragma once
// Preparing a node's keys and the product database: the node key pair when
// it is missing, and the set-up of the catalog and management stores in
// "ZORCore" with the keys they need.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "zor/config/common/stores.h"

namespace common {

// The request of the database initialisation: the comma-separated
// coordination-store servers (may be empty).
struct ZkURI {
  std::string ZkUri;
};
GO_RECORD(ZkURI, (ZkUri, "zk_uri"))

// Points ZK_URI at the request's servers (printed to standard output), loads
// the node public key and the data key, then sets up the catalog store (which
// creates "ZORCore"), the management store and the all-files master policy,
// and releases both stores again. The first failure is logged and returned
// unchanged; ZK_URI and a loaded data key stay. A value holding NUL is
// refused with ErrInvalidInput before anything changes. Store set-up and
// release run under one lock, so two initialisations never share the stores.
gofmt::error InitKeysAndDB(const Stores& stores, const ZkURI& req);

// Writes a new node key pair into the certificate directory when the private
// key file does not exist. An existing file, whatever it holds, is kept, and
// a public key file that is missing or holds another key is written anew from
// it (zcrypt::CompleteKeyPair); a private key file that cannot be looked at
// for another reason is reported (ErrConfigWriteFailed "Failed to read
// private key") and nothing is written.
gofmt::error CreateNodeKeyPairIfMissing();

}  // namespace common
