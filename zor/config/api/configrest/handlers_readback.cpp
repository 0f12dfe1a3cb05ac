// Handlers of reading the configuration back: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error getZorConfiguration(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("getZorConfiguration"); }

}  // namespace configrest
