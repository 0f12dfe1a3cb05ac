// Handlers of the scale configuration routes: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error UpdateConfigurationFileOnScale(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdateConfigurationFileOnScale"); }
gofmt::error SetDataScaleConfigOnZK(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("SetDataScaleConfigOnZK"); }

}  // namespace configrest
