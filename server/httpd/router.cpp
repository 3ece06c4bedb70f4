/*
 * Holds the routes in a flat list and picks one per request by scanning it. The handle method
 * parses a pattern into method, path and subtree flag and appends the route only after every check
 * passes, so a refused pattern leaves the list as it was. The call operator scans the whole list
 * for the best match while gathering the methods of the routes whose path fits, which decide
 * between 405 and 404. No lock guards the list, so registration must be finished before requests
 * run.
 */
#include "httpd/router.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vorlane/core/quote.hpp"

namespace vorlane::httpd {

namespace {

struct Route {
  std::string method;  // empty: any method
  std::string path;
  bool subtree = false;
  Handler handler;

  bool matchesPath(std::string_view p) const {
    // A subtree path keeps its final slash, so "/api/files/" matches neither "/api/filesX" nor
    // "/api/files" itself.
    return subtree ? p.starts_with(path) : p == path;
  }
  bool matchesMethod(std::string_view m) const {
    return method.empty() || m == method || (method == "GET" && m == "HEAD");
  }
  // Exact paths beat subtrees, longer subtrees beat shorter ones, and a route for
  // one method beats a route for any method.
  bool moreSpecificThan(const Route& other) const {
    if (subtree != other.subtree) return !subtree;
    // Two exact paths matching one request have equal length, so this only ranks subtrees.
    if (path.size() != other.path.size()) return path.size() > other.path.size();
    return !method.empty() && other.method.empty();
  }
};

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

struct Router::Routes {
  std::vector<Route> list;
};

Router::Router() : routes_(std::make_shared<Routes>()) {}

Result<void> Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  std::string_view path = pattern;
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    if (!validMethod(route.method)) return fail("httpd: bad method in pattern {}", quote(pattern));
  }
  if (!path.starts_with('/')) return fail("httpd: pattern {} must start with /", quote(pattern));
  if (path.ends_with("/{$}")) {
    // Drops "{$}" but keeps the slash: "/{$}" becomes "/" with subtree still false.
    path.remove_suffix(3);
  } else {
    route.subtree = path.ends_with('/');
  }
  // Runs after the "{$}" suffix is gone, so a brace left here is a wildcard; a space means a
  // pattern such as "GET /a b".
  if (path.find_first_of("{} ") != std::string_view::npos) {
    return fail("httpd: unsupported pattern {}", quote(pattern));
  }
  if (!handler) return fail("httpd: no handler for pattern {}", quote(pattern));
  route.path = std::string(path);
  for (const Route& r : routes_->list) {
    if (r.method == route.method && r.path == route.path && r.subtree == route.subtree) {
      return fail("httpd: pattern {} registered twice", quote(pattern));
    }
  }
  route.handler = std::move(handler);
  routes_->list.push_back(std::move(route));
  return {};
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  std::shared_ptr<Routes> routes = routes_;  // keeps the table alive while the handler runs
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool anyMethodRoute = false;
  for (const Route& r : routes->list) {
    if (!r.matchesPath(request.path())) continue;
    if (r.method.empty()) {
      anyMethodRoute = true;
    } else {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
    }
    // On a tie the earlier route stays, as with "GET /x" and "HEAD /x" for a HEAD request.
    if (r.matchesMethod(request.method()) && (best == nullptr || r.moreSpecificThan(*best))) {
      best = &r;
    }
  }
  // best points into the vector, so adding a route while the handler runs could leave it dangling.
  if (best != nullptr) co_return co_await best->handler(request);
  if (allowed.empty() || anyMethodRoute) co_return Response::error(404, "404 page not found");
  Response r = Response::error(405, "Method Not Allowed");
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  r.headers.set("Allow", allow);
  co_return r;
}

}  // namespace vorlane::httpd
