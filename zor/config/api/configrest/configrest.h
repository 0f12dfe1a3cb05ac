#pragma once
// The configuration service's HTTPS server: its route table and its start.
//
//   if (gofmt::error err = configrest::Start("8105", 2)) ...  // serving on its own thread
#include <cstdint>
#include <string>

#include "platform/gofmt/error.h"
#include "zor/microservices/common/api/rest/router.h"

namespace configrest {

// Builds the route table and the router with the web application, the CORS
// and X-Frame-Options wrappers, the TLS settings (root CA pool, cipher list)
// and the token key store from the server certificate and key, then starts
// the serving thread and returns. Fails when the root CA folder cannot be
// listed or the key store cannot be made; an empty root CA folder or a server
// that cannot listen ends the process (status 1). What it finds wrong but can
// serve with (a server certificate past or near its end, a server key others
// may read, a cipher list of no known suite) and a port the system chose are
// said on standard error and in the log. Called once.
gofmt::error Start(const std::string& port, std::int64_t readheadertimeout);

// Fills the route list (36 routes). Called once, by Start.
void routesInit();
// The route list that routesInit filled.
const rest::Routes& routes();

// One line on standard error after the local date and time: how the service
// reports what happens outside its log file (a log file it cannot open, the
// server's connection-level failures).
void StderrLine(const std::string& msg);

}  // namespace configrest
