// The route index: every route of the server with its methods, the name of
// its handler, the key its failure answers carry, the traceback flag of
// old (unused) and what it may store for its request profile. Route
// modules bind handlers to these names (server/http.h, bind_handler); a
// route whose handler is not bound yet is not served.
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

// What a route may store for its request profile (the query or JSON body
// `profile_id`), decided once per route in the index and applied by
// bind_handler before the handler runs.
enum class ProfileRows {
  None,      // names no request profile (the profile routes check their own ids)
  Reads,     // reads its request profile (or acts on it in memory) and stores none of its rows: any id
             // that reads as a whole number
  IfExists,  // its work sets up rows of its profile (defaults, derived rows): served only for an id the
             // `profiles` table holds; any other id is answered 404 "Profile not found" and stores nothing
  AnyId,     // writes rows of its profile, which need not exist yet: any id above 0 (400 for 0 or less)
  ActiveAtZero,  // as AnyId, but 0 names the active profile (1 when that is 0 too); 400 below 0
};

struct RouteSpec {
  std::string_view path;  // "<name>" takes one path segment, "<int:name>" a decimal integer
  std::vector<std::string_view> methods;
  std::string_view handler;
  FailureKey failure_key;
  // Whether the route's 500 answers once added a "traceback". No answer
  // carries one now: a server fault answers its message and the id of its
  // line in the log (server/failure_cause.h).
  bool traceback;
  // A GET never stores a row for an id that is no profile: it is None,
  // Reads or IfExists, never AnyId. Every rule but None reads the request
  // profile before the handler runs, so a `profile_id` given that reads as
  // no whole number is refused (400 naming it) before anything is done.
  ProfileRows profile_rows;
};

const std::vector<RouteSpec>& route_index();

// The route serving (method, path), or null. `path` is the decoded request path.
const RouteSpec* find_route(std::string_view method, std::string_view path);

// The HTTP layer's regular expression for a route's path.
std::string route_pattern(const RouteSpec& route);

// The JSON key of failure texts: "message" or "error" ("error" for None).
std::string_view failure_key_name(FailureKey key);

}  // namespace corvane::server
