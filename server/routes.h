// The route index: every route of the server with its methods, the name of
// its handler, the key its failure answers carry and whether its 500 answers
// add a traceback. Route modules bind handlers to these names
// (server/http.h, bind_handler); a route whose handler is not bound yet is
// not served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

enum class FailureKey {
  None,     // no catch-all: an unexpected failure is the HTTP layer's plain 500 page
  Message,  // failures answer {"success": false, "message": ...}
  Error,    // failures answer {"success": false, "error": ...}
};

struct RouteSpec {
  std::string_view path;  // "<name>" takes one path segment, "<int:name>" a decimal integer
  std::vector<std::string_view> methods;
  std::string_view handler;
  FailureKey failure_key;
  bool traceback;  // 500 answers add "traceback"
};

const std::vector<RouteSpec>& route_index();

// The route serving (method, path), or null. `path` is the decoded request path.
const RouteSpec* find_route(std::string_view method, std::string_view path);

// The HTTP layer's regular expression for a route's path.
std::string route_pattern(const RouteSpec& route);

// The JSON key of failure texts: "message" or "error" ("error" for None).
std::string_view failure_key_name(FailureKey key);

}  // namespace corvane::server
