// Handlers of the full configuration: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error configurezor(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("configurezor"); }

}  // namespace configrest
