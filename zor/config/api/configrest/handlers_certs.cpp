// The route "validatecerts": a server certificate, its key and a CA file that
// a client names are checked before it uses them in a configuration.
#include <cstdio>

#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/certcheck.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

gofmt::error validatecerts(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  common::ValidateCertsRequest req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr}.Errorf("Error decoding the request: %v", err);
    return err;
  }
  std::fputs(gofmt::Sprintf("%v", req).c_str(), stdout);
  std::fflush(stdout);
  if (gofmt::error err = common::ValidateCerts(req)) return err;
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
