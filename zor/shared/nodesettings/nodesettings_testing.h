#pragma once
// Test hooks of package nodesettings.
#include <optional>

#include "zor/shared/nodesettings/nodesettings.h"

namespace nodesettings::testing {

// The value as held (none before its first use), and putting such a value
// back; the process settings are left as they are.
std::optional<Settings> Held();
void Restore(std::optional<Settings> held);

}  // namespace nodesettings::testing
