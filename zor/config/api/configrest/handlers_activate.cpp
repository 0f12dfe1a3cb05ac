// Handlers of the activation scripts: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error RunActivateScript(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RunActivateScript"); }
gofmt::error RunHAActivateScript(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RunHAActivateScript"); }

}  // namespace configrest
