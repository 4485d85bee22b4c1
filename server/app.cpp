#include "server/app.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_nesting.h"
#include "common/text.h"
#include "common/floattext.h"
#include "server/event_server.h"
#include "server/failure_cause.h"
#include "server/http.h"
#include "server/request_body.h"
#include "server/request_framing.h"
#include "server/routes.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// Names that always mean this machine's loopback.
constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

// The --host value in the form a Host header carries it, or empty for a
// wildcard address (which names no particular host).
std::string listen_host_name(std::string_view listen_host) {
  std::string h = text::ascii_lower(listen_host);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") return {};
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h;
}

bool known_host(std::string_view host, std::string_view listen_host) {
  for (auto n : kLoopbackNames)
    if (host == n) return true;
  auto own = listen_host_name(listen_host);
  return !own.empty() && host == own;
}

// "host[:port]" -> host (lower case) and port (`default_port` when absent);
// false for a malformed value.
bool split_host_port(std::string_view value, int default_port, std::string& host, int& port) {
  std::string v = text::ascii_lower(text::trim_ascii(value));
  std::string_view rest;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string::npos) return false;
    host = v.substr(0, close + 1);
    rest = std::string_view(v).substr(close + 1);
  } else {
    auto colon = v.find(':');
    host = v.substr(0, colon);
    rest = colon == std::string::npos ? std::string_view() : std::string_view(v).substr(colon);
  }
  if (host.empty()) return false;
  if (rest.empty()) {
    port = default_port;
    return true;
  }
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int p = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  port = p;
  return true;
}

bool state_changing(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string content_type_for(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".ico", "image/x-icon"},              {".webp", "image/webp"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
  };
  std::string ext = text::ascii_lower(p.extension().string());
  for (auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

// The file below `root` that `relative` names, or nullopt when it names
// nothing there: no "..", no absolute part, and after links are followed the
// file must still lie inside `root`.
std::optional<fs::path> static_file(const fs::path& root, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos)
    return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(base / rel, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return std::nullopt;
  return file;
}

// An answer this large is followed by giving freed memory back.
constexpr std::size_t kLargeAnswer = 8u << 20;

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

bool host_names_this_server(std::string_view host_header, std::string_view listen_host, int port) {
  std::string host;
  int p = 0;
  if (!split_host_port(host_header, 80, host, p)) return false;
  return p == port && known_host(host, listen_host);
}

bool origin_is_this_server(std::string_view origin, std::string_view listen_host, int port) {
  constexpr std::string_view scheme = "http://";
  std::string o = text::ascii_lower(text::trim_ascii(origin));
  if (o.rfind(scheme, 0) != 0) return false;
  std::string_view hostport = std::string_view(o).substr(scheme.size());
  if (!hostport.empty() && hostport.back() == '/') hostport.remove_suffix(1);
  if (hostport.find('/') != std::string_view::npos) return false;
  return host_names_this_server(hostport, listen_host, port);
}

namespace {

bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The declared body length; nullopt when none is declared (the connection
// layer refuses a malformed one).
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  auto n = parse_int64(text::trim_ascii(req.get_header_value("Content-Length")));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// The connection closes after this answer, and the answer says so.
void close_after(httplib::Response& res) {
  request_control::close_after_answer();
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
}

// A body that did not arrive in time: 408, and the connection closes.
void late_body(httplib::Response& res, FailureKey key) {
  send_failure(res, key, 408, "The request body did not arrive in time.");
  close_after(res);
}

void too_large(httplib::Response& res, const RouteSpec* route, std::uint64_t limit,
               std::string_view what = "The request body") {
  send_failure(res, route ? route->failure_key : FailureKey::Error, 413,
               std::string(what) + " is too large (the limit is " + limit_text(limit) + ").");
}

// The Host fields of the request as it arrived: exactly one, naming this
// server. The parser drops an empty field and cuts a value at a NUL, so the
// fields are read from the header as sent.
bool host_is_this_server(std::string_view listen_host, int port) {
  auto hosts = header_values(request_control::request_header(), "Host");
  return hosts.size() == 1 && host_names_this_server(hosts.front(), listen_host, port);
}

// Whether any Origin field of the request names another site (every field
// counts; an empty one, or one holding a NUL, names none of ours).
bool foreign_origin(std::string_view listen_host, int port) {
  for (std::string_view o : header_values(request_control::request_header(), "Origin"))
    if (!origin_is_this_server(o, listen_host, port)) return true;
  return false;
}

// A JSON body nested deeper than the rule file allows is refused before a
// route sees it; every route answers it the same way.
bool refuse_deep_json(const Request& r, const RouteSpec* route, httplib::Response& res) {
  if (!r.json_nested_too_deep()) return false;
  send_failure(res, route->failure_key, 400,
               "The JSON body is nested deeper than " + std::to_string(kMaxJsonNesting) + " levels.");
  return true;
}

}  // namespace

HttpApp::HttpApp(AppConfig config) : config_(std::move(config)) {
  ConnectionSettings cs = config_.connections;
  if (config_.worker_threads > 0) cs.worker_threads = config_.worker_threads;
  server_ = std::make_unique<EventServer>(cs);
  auto& svr = *server_;

  // The largest body any route takes; each route's own limit is applied
  // before its body is read (below).
  svr.set_payload_max_length(kUploadBodyLimit);

  // Refusals that need no body: a body the connection layer could not frame
  // or that did not arrive in time, or over the route's limit (declared by
  // Content-Length, or read by the layer for a GET), or a path without a
  // served route.
  auto refuse_before_body = [](const httplib::Request& req, httplib::Response& res) {
    const RouteSpec* route = find_route(req.method, req.path);
    const FailureKey key = route ? route->failure_key : FailureKey::Error;
    switch (request_control::body_problem()) {
      case request_control::BodyProblem::Malformed:
        send_failure(res, key, 400,
                     "The request's Content-Length, Transfer-Encoding or chunks do not say where its body ends.");
        close_after(res);
        return true;
      case request_control::BodyProblem::TimedOut:
        late_body(res, key);
        return true;
      case request_control::BodyProblem::TooLong:
        too_large(res, route, body_limit_of(route));
        return true;
      case request_control::BodyProblem::None:
        break;
    }
    const std::uint64_t limit = body_limit_of(route);
    auto length = declared_length(req);
    if (length && *length > limit) {
      too_large(res, route, limit);
      return true;
    }
    // A body sent to no route is not read: the layer drops it.
    if ((!route && carries_body(req.method)) ||
        (route && !bound_handler(route->handler) && route->handler != "index")) {
      plain(res, 404, "Not Found");
      return true;
    }
    return false;
  };

  // A client that waits for "100 Continue" is refused before it sends.
  svr.set_expect_100_continue_handler([refuse_before_body](const httplib::Request& req, httplib::Response& res) {
    if (refuse_before_body(req, res)) {
      close_after(res);
      request_control::answered_by_application();
      return res.status;
    }
    return 100;
  });

  // A localhost server is reachable from any web page the person visits:
  // serve only requests addressed to this server by name, and refuse
  // state-changing requests sent from another site's page.
  svr.set_pre_routing_handler([this, refuse_before_body](const httplib::Request& req, httplib::Response& res) {
    // Answers travel over the loopback only, where compressing them costs
    // far more time than it saves (brotli spends seconds on a large forecast
    // answer): the layer compresses nothing. The parser's request object is
    // its own local, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // The refusal carries the failure key of the route asked for. What the
    // route did not read of the body, the connection layer drops.
    auto refuse = [&](std::string_view why) {
      const RouteSpec* route = find_route(req.method, req.path);
      send_failure(res, route ? route->failure_key : FailureKey::Error, 403, why);
      request_control::answered_by_application();
      return httplib::Server::HandlerResponse::Handled;
    };
    const int port = port_.load();
    if (!host_is_this_server(config_.host, port))
      return refuse("Forbidden: the Host header does not name this server.");
    if (state_changing(req.method) && foreign_origin(config_.host, port))
      return refuse("Forbidden: requests from another site may not change data.");
    if (refuse_before_body(req, res)) {
      request_control::answered_by_application();
      return httplib::Server::HandlerResponse::Handled;
    }
    // From here the layer reads the body whole (a route without a body of
    // its own, within its limit) or the route's adapter reads it.
    request_control::answered_by_application();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // A failure that a handler without a catch-all leaves uncaught: a plain
  // 500 page (never the failure text in a header), and the server serves on.
  svr.set_exception_handler(answer_uncaught_failure);

  svr.set_request_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s - - \"%s %s %s\" %d\n", req.remote_addr.c_str(), req.method.c_str(),
                 req.path.c_str(), req.version.c_str(), res.status);
  });

  // Index page, fresh on every visit.
  svr.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    auto page = read_file(config_.template_dir / "index.html");
    if (!page) throw std::runtime_error("template index.html not found");
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(*page, "text/html; charset=utf-8");
  });

  // Static files, confined to the static folder.
  svr.Get("/static/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = static_file(config_.static_dir, req.matches[1].str());
    auto data = file ? read_file(*file) : std::nullopt;
    if (!data) return plain(res, 404, "Not Found");
    res.status = 200;
    res.set_content(*data, content_type_for(*file).c_str());
  });

  // Every route of the index whose handler is bound. Routes that take a
  // body read it as it arrives, under their limit.
  for (const auto& route : route_index()) {
    if (route.handler == "index") continue;
    const Handler* h = bound_handler(route.handler);
    if (!h) continue;
    Handler handler = *h;
    const RouteSpec* spec = &route;
    auto adapter = [handler, spec](const httplib::Request& req, httplib::Response& res) {
      Request r(req);
      if (refuse_deep_json(r, spec, res)) return;
      handler(r, res);
      if (res.body.size() > kLargeAnswer) request_control::release_memory_after_answer();
    };
    auto body_adapter = [handler, spec](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
      const std::uint64_t limit = body_limit_of(spec);
      // The layer hands its own request object; the body is stored in it as
      // for a request whose body the layer read itself.
      std::string& body = const_cast<httplib::Request&>(req).body;
      ReceivedBody got = receive_body(req, content, limit, body);
      if (got.bytes > kJsonBodyLimit) request_control::release_memory_after_answer();
      switch (got.outcome) {
        case BodyOutcome::Complete:
          break;
        case BodyOutcome::TooLarge:
          close_after(res);
          return too_large(res, spec, got.limit, got.limited);
        case BodyOutcome::Unreadable:
          close_after(res);
          if (request_control::body_problem() == request_control::BodyProblem::TimedOut)
            return late_body(res, spec->failure_key);
          return send_failure(res, spec->failure_key, 400, "The request body could not be read: " + got.failure + ".");
        case BodyOutcome::NotStored: {
          // The upload's temporary file could not be written: a full disk
          // is said so (507).
          close_after(res);
          const ClassifiedFailure cause = classify_failure(std::make_exception_ptr(std::runtime_error(got.failure)));
          return send_failure(res, spec->failure_key, cause.status, cause.message);
        }
      }
      Request r(req, std::move(got.form));
      if (refuse_deep_json(r, spec, res)) return;
      handler(r, res);
      if (res.body.size() > kLargeAnswer) request_control::release_memory_after_answer();
    };
    std::string pattern = route_pattern(route);
    for (auto m : route.methods) {
      if (m == "GET") svr.Get(pattern, adapter);
      else if (m == "POST") svr.Post(pattern, body_adapter);
      else if (m == "PATCH") svr.Patch(pattern, body_adapter);
      else if (m == "DELETE") svr.Delete(pattern, body_adapter);
      else if (m == "PUT") svr.Put(pattern, body_adapter);
    }
  }
}

HttpApp::~HttpApp() = default;

httplib::Server& HttpApp::http() { return *server_; }

EventServer& HttpApp::connections() { return *server_; }

bool HttpApp::bind(int port) {
  if (!server_->open_listener(config_.host, port)) return false;
  port_ = server_->port();
  return true;
}

bool HttpApp::serve() { return server_->run(); }

void HttpApp::stop() { server_->request_stop(); }

bool HttpApp::is_running() const { return server_->serving(); }

}  // namespace corvane::server
