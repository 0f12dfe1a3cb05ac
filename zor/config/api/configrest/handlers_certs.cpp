// Handlers of the certificate check: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error validatecerts(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("validatecerts"); }

}  // namespace configrest
