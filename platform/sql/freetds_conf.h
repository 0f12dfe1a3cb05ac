#pragma once
// The layer's private FreeTDS configuration file (see PrepareFreeTds).
#include <string>

#include "platform/gofmt/error.h"
#include "platform/sql/settings.h"

namespace sql::internal {

// The name of a section of the file that holds host, port and TLS settings of
// s (added when new, the file rewritten in place by rename). Prepares the file
// first when PrepareFreeTds has not run.
gofmt::error FreeTdsSection(const ConnSettings& s, std::string* section);

}  // namespace sql::internal
