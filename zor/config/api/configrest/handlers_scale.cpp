// Handlers of scale-node registration: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error RegisterScaleWithZOR(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RegisterScaleWithZOR"); }
gofmt::error RegisterScaleServer(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("RegisterScaleServer"); }

}  // namespace configrest
