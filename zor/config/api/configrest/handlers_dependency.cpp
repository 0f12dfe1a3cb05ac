// Handlers of the dependency routes: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error configuredependency(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("configuredependency"); }
gofmt::error validatedependency(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("validatedependency"); }

}  // namespace configrest
