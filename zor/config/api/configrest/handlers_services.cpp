// Handlers of service units and container images: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error loaddockerimages(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("loaddockerimages"); }
gofmt::error startzorservices(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("startzorservices"); }
gofmt::error restartService(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("restartService"); }
gofmt::error enableDisableService(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("enableDisableService"); }
gofmt::error checkServiceStatus(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("checkServiceStatus"); }

}  // namespace configrest
