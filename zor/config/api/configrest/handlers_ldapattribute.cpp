// Handlers of the directory attribute search: not in this build yet; each answers ErrInternalError.
#include "zor/config/api/configrest/handlers.h"

namespace configrest {

gofmt::error SearchForZORAttributeInContext(rest::ResponseWriter&, rest::Request&) { return NotBuiltYet("SearchForZORAttributeInContext"); }

}  // namespace configrest
