#pragma once
// The HTTPS server and what handlers use with it:
//   headers.h       the request and answer records, header fields, status texts
//   url.h           percent-decoding, query arguments, path cleaning
//   server.h        the server, its options and its threads: one event loop
//                   per I/O thread (one per core), each with its own share
//                   of the connections, rather than one loop shared by all
//                   threads; no connection ever gets a thread or loop of its
//                   own
//   static_files.h  serving files from a root folder
//   form.h          a request's form fields, read once
#include "platform/https/form.h"
#include "platform/https/headers.h"
#include "platform/https/server.h"
#include "platform/https/static_files.h"
#include "platform/https/url.h"
