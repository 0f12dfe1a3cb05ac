// The routes "createchaincerts" (the node key pair when it is missing) and
// "initializekeysanddb" (keys and the product database).
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/keysdb.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

gofmt::error CreateChainCerts(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  if (auto err = common::CreateNodeKeyPairIfMissing()) return err;
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error InitializeKeysAndDB(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::HANDLER, nullptr}.Debug("METHOD POST called");
  // The server has read the whole body before the handler runs.
  common::ZkURI req;
  if (auto err = gojson::Unmarshal(r.body, &req)) {
    return pyxerr::New(pyxerr::ErrInvalidInputFormat, "JSON Unmarshalling failed", err);
  }
  if (auto err = common::InitKeysAndDB(stores, req)) return err;
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
