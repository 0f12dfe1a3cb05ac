// Handlers of the cluster prefix path: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error UpdatePrefixPath(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdatePrefixPath"); }
gofmt::error UpdatePrefixPathInZK(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("UpdatePrefixPathInZK"); }

}  // namespace configrest
