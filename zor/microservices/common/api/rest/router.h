#pragma once
// The router of the REST frame: routes by method and exact path, with strict
// trailing-slash handling and path cleaning, and the static web application
// for everything else; and the cross-origin (CORS) filter in front of it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https/https.h"
#include "zor/microservices/common/api/rest/middleware.h"

namespace rest {

struct Route {
  std::string Name;     // two routes may share a name
  std::string Method;   // "POST"
  std::string Pattern;  // the exact request path
  Handler handler;      // the finished chain of adapters
  // The chain's work is quick and stays on the machine (no store, no peer,
  // no child process; a local file at most): the server may run it on its
  // I/O thread, which a new thread relieves should the work wait all the
  // same (a hung mount).
  bool local = false;
};
using Routes = std::vector<Route>;

class Router;

// A route lookup kept in the request it was made for (https::Request::note),
// so that a request is looked up once on its way through the server, which
// asks whether it may answer on its I/O thread, and the router.
struct RouteLookup {
  const Router* router = nullptr;  // the router that looked it up
  std::string method, path;        // what it looked up
  const Route* route = nullptr;    // Find's answer for them
  bool other_form = false;
};

// A folder of static files. Open finds name inside it (".." cannot leave it,
// nor can a symbolic link); a name that does not exist gives the folder's
// "/index.html" instead.
class Dir {
 public:
  explicit Dir(std::string dir) : dir_(std::move(dir)) {}
  https::ResolvedFile Open(std::string_view name) const;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Serves the files of dir: a directory by its "index.html", "/index.html"
// paths redirected to their directory, the content type from the file name.
// A path holding NUL is refused with 400.
void ServeStatic(const Dir& dir, ResponseWriter& w, Request& r);

class Router {
 public:
  // Cleans the path (301 to the clean form), then takes the first route whose
  // method and path match (a path that differs only by a trailing slash gets
  // 301 to the route's form), else the static files.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The first route of method whose path is path, or differs from it only by
  // a trailing slash (then *other_form is set: the route answers with a 301 to
  // its own form); null when none is. path is taken as it stands (not
  // cleaned).
  const Route* Find(std::string_view method, std::string_view path, bool* other_form) const;
  // Find for r's method and path, kept in r's note: ServeHTTP takes a lookup
  // kept there for the request as it stands instead of looking it up again.
  const Route* Lookup(https::Request& r, bool* other_form) const;
  // The route registered last under name, or null.
  const Route* Get(std::string_view name) const;
  const Routes& routes() const { return routes_; }

 private:
  // The lookup kept in r for r as it stands, or null.
  const RouteLookup* Kept(const https::Request& r) const;

  friend std::shared_ptr<const Router> NewRouter(const Routes& routes, bool serve_static, const std::string& dir);
  Routes routes_;
  std::vector<std::pair<std::string, size_t>> names_;
  std::unique_ptr<Dir> static_;
};

// The router of routes, in list order, with the static files of dir last when
// serve_static is set and dir is not empty.
std::shared_ptr<const Router> NewRouter(const Routes& routes, bool serve_static, const std::string& dir);

// The router as a handler (it must outlive the handler).
Handler AsHandler(std::shared_ptr<const Router> router);

// ---- CORS ----------------------------------------------------------------------

struct CorsOptions {
  std::vector<std::string> allowed_origins;  // "*" allows every origin
  std::vector<std::string> allowed_methods;
  bool allow_credentials = false;
};

// The CORS filter: a preflight (OPTIONS with Origin) is answered here: 400
// without Access-Control-Request-Method, 405 for a method not allowed, 403 for
// a requested header other than Accept, Accept-Language, Content-Language and
// Origin, otherwise 200 with the allow headers. OPTIONS without Origin gets an
// empty 200. Other requests with an allowed Origin get
// Access-Control-Allow-Origin (and -Credentials) and go on to next.
Handler CORS(CorsOptions options, Handler next);

}  // namespace rest
