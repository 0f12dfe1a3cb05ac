#include "zor/config/api/configrest/handlers.h"

#include <string>

#include "zor/shared/pyxerr/pyxerr.h"

namespace configrest {

// The route "createservercerts": nothing to do; 200 with an empty body.
gofmt::error Noop(rest::ResponseWriter&, rest::Request&) { return nullptr; }

gofmt::error NotBuiltYet(const char* handler) {
  return pyxerr::New(pyxerr::ErrInternalError, std::string(handler) + " is not available in this build");
}

}  // namespace configrest
