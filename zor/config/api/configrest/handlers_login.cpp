// Handlers of administrator login and token refresh: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error validateldapcreds(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("validateldapcreds"); }
gofmt::error RefUserAuthToken(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RefUserAuthToken"); }
gofmt::error RefUserRefToken(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RefUserRefToken"); }

}  // namespace configrest
