// Handlers of keys, chain certificates and database initialisation: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error CreateChainCerts(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("CreateChainCerts"); }
gofmt::error InitializeKeysAndDB(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("InitializeKeysAndDB"); }

}  // namespace configrest
