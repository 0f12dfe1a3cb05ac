/*
 * Puts an optional root directory in front of absolute paths. Root() works out the normalised
 * prefix once, and P() applies it. Under() and FromRequest() go through P() when a prefix may be
 * needed, while Prefixed() takes its root from the caller.
 */
#include "platform/paths/paths.h"

#include <cstdlib>
#include <filesystem>

#include "platform/base/no_destructor.h"

namespace paths {
namespace {

std::string NormaliseRoot(std::string_view root) {
  std::string r(root);
  if (r.empty()) return r;
  if (r.front() != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(r, ec);
    if (!ec) r = abs.string();
  }
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;  // "/" becomes "", no prefix
}

std::string PrefixNormalised(const std::string& root, std::string_view p) {
  if (root.empty() || p.empty() || p.front() != '/') return std::string(p);
  // The match must end at a '/' or at the end of p: with root "/tmp/zr", the path "/tmp/zrx/etc"
  // shares the text but still gets the prefix.
  if (p.substr(0, root.size()) == root && (p.size() == root.size() || p[root.size()] == '/')) {
    return std::string(p);  // already under the root
  }
  std::string out;
  out.reserve(root.size() + p.size());
  out.append(root).append(p);
  return out;
}

}  // namespace

const std::string& Root() {
  // Never destroyed: threads that outlive main (a store connection that
  // reconnects while the process ends) still read it.
  static const base::NoDestructor<std::string> root([] {
    const char* v = std::getenv("ZOR_ROOT");
    return NormaliseRoot(v == nullptr ? "" : v);
  }());
  return *root;
}

std::string P(std::string_view p) { return PrefixNormalised(Root(), p); }

std::string FromRequest(std::string_view p) {
  // The tree names end in '/', so "/etc/opt/kestrox/a" and a bare "/etc/opt/kestro" match none of
  // them.
  for (std::string_view tree : {kConfigTree, kInstallTree, kVarTree}) {
    if (p.substr(0, tree.size()) == tree) return P(p);
  }
  return std::string(p);
}

std::string Under(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.append(name);
  return P(joined);
}

std::string Prefixed(std::string_view root, std::string_view p) { return PrefixNormalised(NormaliseRoot(root), p); }

}  // namespace paths
