// Handlers of the database connection check: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error UpdateDBConnParam(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdateDBConnParam"); }

}  // namespace configrest
