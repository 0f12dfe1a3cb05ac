// Handlers of host information: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error getlocalip(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("getlocalip"); }
gofmt::error CheckInfraNodes(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("CheckInfraNodes"); }
gofmt::error ListIPAddressess(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("ListIPAddressess"); }
gofmt::error DoesPathExist(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("DoesPathExist"); }

}  // namespace configrest
