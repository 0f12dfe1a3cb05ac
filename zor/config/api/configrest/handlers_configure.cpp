// The route "configurezor": the full configuration of the node.
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/config.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

// Decodes the body and leaves the whole configuration to common::UpdateALL, which is not called
// when decoding fails. Either error is logged and returned as it came, and the 200, which has no
// body, is written only after UpdateALL succeeded.
gofmt::error configurezor(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  common::UpdateAllRequest req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr}.Errorf("Error decoding the request: %v", err);
    return err;
  }
  if (gofmt::error err = common::UpdateALL(stores, req)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr}.Errorf("ZOR Configuration failed: %v", err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
