// Handlers of the configuration status and health routes: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error ReadZORConfigStatus(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("ReadZORConfigStatus"); }
gofmt::error ReadDetailedZORConfigStatus(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("ReadDetailedZORConfigStatus"); }
gofmt::error UpdateConfigStatus(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdateConfigStatus"); }
gofmt::error HealthCheck(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("HealthCheck"); }
gofmt::error Autofix(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("Autofix"); }

}  // namespace configrest
