#include "zor/config/api/configrest/handlers.h"

namespace configrest {

// The route "createservercerts": nothing to do; 200 with an empty body.
gofmt::error Noop(const common::Stores&, rest::ResponseWriter&, rest::Request&) { return nullptr; }

}  // namespace configrest
