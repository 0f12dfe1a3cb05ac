#pragma once
// The configuration service's HTTPS server: its route table and its start.
//
//   auto started = configrest::Start("8105", 2);  // serving on threads of its own
//   if (!started.ok()) ...
//   // keep *started for as long as the service serves
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/https/https.h"
#include "platform/tls/tls.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/api/rest/router.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"

namespace configrest {

// What the server needs for as long as it serves: the root CA pool its TLS
// settings point at, the stores every handler is handed, and the server.
// Dropping it stops the server; the program keeps it until the process ends,
// which does not wait for requests in flight.
struct Service {
  // keys: the process's key package. The auth store, the catalog and the
  // management store read their database settings through it, and the
  // directory package encrypts the proxy password with its data key.
  explicit Service(zcrypt::KeyPackage& keys);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  tls::CertPool client_cas;
  adb::sqlDb auth;
  pyxsql::SqlDB catalog;
  mdb::sqlDb mgmt;
  arest::Directory directory;
  const common::Stores stores;
  // Last, so that it stops before what its handlers use goes.
  std::unique_ptr<https::Server> server;
};

// Builds the stores, the route table and the router with the web
// application, the CORS and X-Frame-Options wrappers, the TLS settings (root
// CA pool, cipher list) and the token key store from the server certificate
// and key, then starts the server on threads of its own and returns it.
// Fails when the root CA folder cannot be listed or the key store cannot be
// made; an empty root CA folder or a server that cannot listen ends the
// process (status 1). What it finds wrong but can serve with (a server
// certificate past or near its end, a server key others may read, a cipher
// list of no known suite) and a port the system chose are said on standard
// error and in the log. Called once.
gofmt::Result<std::unique_ptr<Service>> Start(const std::string& port, std::int64_t readheadertimeout);

// The route list (36 routes), each handler handed stores, which must outlive
// the list.
rest::Routes Routes(const common::Stores& stores);
// Whether route is one of those that anyone may call and that run a program
// (under a ProgramSlot).
bool RunsProgram(const rest::Route& route);

// One line on standard error after the local date and time: how the service
// reports what happens outside its log file (a log file it cannot open, the
// server's connection-level failures).
void StderrLine(const std::string& msg);

}  // namespace configrest
