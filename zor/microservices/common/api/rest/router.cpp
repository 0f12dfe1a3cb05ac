/*
 * Turns a request into a route's handler call, a redirect, a static file or a 404, and wraps a
 * handler in a CORS filter. NewRouter fixes the route list once and hands out a const router,
 * which AsHandler makes usable as a handler. Lookup may run first: it leaves its answer in the
 * request's note, where ServeHTTP finds it through Kept and spares a second Find. Requests without
 * a route go to ServeStatic, which resolves names through Dir::Open. Serving doesn't change the
 * router, so route pointers stay valid as long as it lives.
 */
#include "zor/microservices/common/api/rest/router.h"

#include <algorithm>
#include <any>

#include "platform/strings/strings.h"

namespace rest {
namespace {

// The size test must come first: sizes are unsigned, so for a suffix longer than s the subtraction
// would wrap to a huge offset and substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// 301 to location (a path, escaped here) with the request's query kept.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location) {
  std::string to = EscapePath(location);
  if (!r.query.empty()) to += "?" + r.query;
  w.Header().Set("Location", to);
  w.WriteHeader(301);
}

// The last element of a path: "/a/b/" -> "b", "/" -> "/".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Copies an answer made by the server's file helpers into w.
void Send(ResponseWriter& w, https::Response& made) {
  for (const auto& [k, v] : made.headers.all()) w.Header().Set(k, v);
  w.WriteHeader(made.status);
  if (!made.body.empty()) w.Write(made.body);
  if (made.file) w.WriteFile(*made.file);
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

}  // namespace

https::ResolvedFile Dir::Open(std::string_view name) const {
  https::ResolvedFile f = https::ResolveInRoot(dir_, name);
  // Only NotFound falls back; other failures reach the caller as they are. The result is NotFound
  // once more when the root page is missing too.
  if (f.status == https::FileStatus::NotFound) f = https::ResolveInRoot(dir_, "/index.html");
  return f;
}

void ServeStatic(const Dir& dir, ResponseWriter& w, Request& r) {
  std::string url = r.path;
  if (url.empty() || url[0] != '/') url.insert(url.begin(), '/');
  if (strings::HasNul(url)) return PlainError(w, 400, "400 Bad Request");
  // The target is relative: a browser resolves "./" against "/docs/index.html" to "/docs/". Only
  // the spelling counts, as no file has been looked up yet.
  if (EndsWith(url, "/index.html")) return Redirect(w, r, "./");

  std::string name = https::CleanPath(url);
  // name loses its trailing slash for the lookup, while url keeps it for the two slash checks
  // below.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  https::ResolvedFile f = dir.Open(name);
  https::Response made;
  if (f.status != https::FileStatus::Ok) {
    https::ServeFile(r, made, f);
    return Send(w, made);
  }
  // Relative links in a folder's page resolve inside the folder only when the URL ends in a slash:
  // "/docs" is sent to "docs/", hence "/docs/".
  if (f.is_dir && url.back() != '/') return Redirect(w, r, BaseName(url) + "/");
  // The reverse for files: "/a/b.txt/" is sent to "../b.txt", hence "/a/b.txt". An unknown "/foo/"
  // also lands here when Open fell back to the root page.
  if (!f.is_dir && url.back() == '/') return Redirect(w, r, "../" + BaseName(url));
  if (f.is_dir) {
    // Open's fallback applies here as well: a folder without its own page gets the root one.
    https::ResolvedFile index = dir.Open((name == "/" ? "" : name) + "/index.html");
    if (index.status == https::FileStatus::Ok && !index.is_dir) f = index;
  }
  // No directory listings: a folder without any index page names nothing.
  if (f.is_dir) return PlainError(w, 404, "404 page not found");
  https::ServeFile(r, made, f);
  Send(w, made);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string path = r.path.empty() ? "/" : r.path;
  if (path[0] != '/') path.insert(path.begin(), '/');
  std::string clean = https::CleanPath(path);
  // Compared with r.path, not path, so an empty path is redirected too. Past this line path equals
  // r.path, so a lookup kept for r.path answers the same question as the Find below.
  if (clean != r.path) return Redirect(w, r, clean);

  // Looked up once: the server may have done it already, to choose the thread.
  const RouteLookup* kept = Kept(r);
  bool other_form = kept && kept->other_form;
  // A kept lookup with a null route is an answer too: it leads to the static files without another
  // search.
  if (const Route* route = kept ? kept->route : Find(r.method, path, &other_form)) {
    if (other_form) return Redirect(w, r, route->Pattern);
    return route->handler(w, r);
  }
  if (static_) return ServeStatic(*static_, w, r);
  PlainError(w, 404, "404 page not found");
}

// List order decides, even between spellings: with "/a" listed before "/a/", a request for "/a/"
// (3 characters, 2 + 1) stops at "/a" with *other_form set.
const Route* Router::Find(std::string_view method, std::string_view path, bool* other_form) const {
  for (const Route& route : routes_) {
    if (route.Method != method) continue;
    *other_form = false;
    if (path == route.Pattern) return &route;
    // Strict trailing slash: the other spelling is sent to the route's own.
    std::string_view p = route.Pattern;
    *other_form = (path.size() == p.size() + 1 && path.back() == '/' && path.substr(0, p.size()) == p) ||
                  (p.size() == path.size() + 1 && p.back() == '/' && p.substr(0, path.size()) == path);
    if (*other_form) return &route;
  }
  *other_form = false;
  return nullptr;
}

const RouteLookup* Router::Kept(const https::Request& r) const {
  const auto* kept = std::any_cast<RouteLookup>(&r.note);
  // A lookup by another router, or one made before the method or path changed, is ignored. The
  // result points into r.note and dies when the note is replaced.
  if (kept && kept->router == this && kept->method == r.method && kept->path == r.path) return kept;
  return nullptr;
}

const Route* Router::Lookup(https::Request& r, bool* other_form) const {
  if (const RouteLookup* kept = Kept(r)) {
    *other_form = kept->other_form;
    return kept->route;
  }
  RouteLookup made{this, r.method, r.path};
  made.route = Find(r.method, r.path, &made.other_form);
  *other_form = made.other_form;
  r.note = std::move(made);
  return std::any_cast<RouteLookup>(&r.note)->route;
}

const Route* Router::Get(std::string_view name) const {
  // Walks backwards so that the last of several routes sharing a name wins.
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    if (it->first == name) return &routes_[it->second];
  }
  return nullptr;
}

std::shared_ptr<const Router> NewRouter(const Routes& routes, bool serve_static, const std::string& dir) {
  auto router = std::make_shared<Router>();
  router->routes_ = routes;
  // Positions, not pointers: they index the router's own copy of the list, which has the same
  // order.
  for (size_t i = 0; i < routes.size(); ++i) router->names_.emplace_back(routes[i].Name, i);
  if (serve_static && !dir.empty()) router->static_ = std::make_unique<Dir>(dir);
  return router;
}

Handler AsHandler(std::shared_ptr<const Router> router) {
  // The lambda shares ownership, which keeps the router alive as long as the handler.
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

// ---- CORS ----

namespace {
const std::vector<std::string> kDefaultCorsHeaders = {"Accept", "Accept-Language", "Content-Language", "Origin"};
const std::vector<std::string> kSimpleMethods = {"GET", "HEAD", "POST"};
}  // namespace

Handler CORS(CorsOptions o, Handler next) {
  return [o = std::move(o), next = std::move(next)](ResponseWriter& w, Request& r) {
    // The method alone decides, so no OPTIONS request gets past this filter to next.
    const bool preflight = r.method == "OPTIONS";
    std::string origin = r.headers.Get("Origin");
    // An empty list allows every origin, just as "*" does; otherwise the match is exact.
    bool allowed = !origin.empty() && (o.allowed_origins.empty() || Contains(o.allowed_origins, "*") ||
                                       Contains(o.allowed_origins, origin));
    if (!allowed) {
      // A foreign origin isn't refused: next runs, and without the allow headers the browser keeps
      // the answer from the calling page.
      if (!preflight) next(w, r);
      return;
    }
    if (preflight) {
      if (!r.headers.Has("Access-Control-Request-Method")) {
        w.WriteHeader(400);
        return;
      }
      std::string method = r.headers.Get("Access-Control-Request-Method");
      if (!Contains(o.allowed_methods, method)) {
        w.WriteHeader(405);
        return;
      }
      const std::string asked_text = r.headers.Get("Access-Control-Request-Headers");
      std::string_view asked = asked_text;
      // For "Accept, X-Token" the first pass accepts "Accept" and the second trims and refuses
      // "X-Token" with 403. An absent header gives one empty item, which passes.
      while (true) {
        size_t comma = asked.find(',');
        std::string_view item = asked.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::string header = CanonicalHeaderKey(item);
        if (!header.empty() && !Contains(kDefaultCorsHeaders, header)) {
          w.WriteHeader(403);
          return;
        }
        if (comma == std::string_view::npos) break;
        asked.remove_prefix(comma + 1);
      }
      // Browsers need no permission by name for the simple methods; for others only the method
      // asked for is named, not the whole list.
      if (!Contains(kSimpleMethods, method)) w.Header().Set("Access-Control-Allow-Methods", method);
    }
    if (o.allow_credentials) w.Header().Set("Access-Control-Allow-Credentials", "true");
    if (o.allowed_origins.size() > 1) w.Header().Set("Vary", "Origin");
    w.Header().Set("Access-Control-Allow-Origin", Contains(o.allowed_origins, "*") ? std::string("*") : origin);
    if (preflight) {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace rest
