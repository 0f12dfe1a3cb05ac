// Handlers of the database credential update: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error UpdateDbCreds(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdateDbCreds"); }

}  // namespace configrest
