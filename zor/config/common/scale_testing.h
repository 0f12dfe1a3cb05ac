#pragma once
// Test hook of the scale registration's peer call: production dials the
// named configuration server on port 8105 and trusts the host's default
// store; a test runs the configuration server on a free port and trusts its
// own CA. For test binaries only.
#include <string>

namespace common::testing {

struct ScalePeerRoute {
  // Trusted in place of the host's default store ("" = the default store).
  std::string ca_file;
  // The connection goes to 127.0.0.1 on this port in place of the named
  // host's port 8105; the URL, the Host header and the name checked against
  // the server's certificate stay as in production (0 = no redirection).
  int port = 0;
};

// Replaces the route of every later peer call; ScalePeerRoute{} restores
// production behaviour.
void SetScalePeerRoute(ScalePeerRoute route);

}  // namespace common::testing
