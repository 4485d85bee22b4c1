#include "server/app.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/atomic_file.h"
#include "common/text.h"
#include "server/http.h"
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

HttpApp::HttpApp(AppConfig config) : config_(std::move(config)), server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;

  // Two servers must never share a port: SO_REUSEADDR (quick restarts over
  // TIME_WAIT) but never SO_REUSEPORT.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Each keep-alive connection holds a worker while it is open, and scenario
  // or refresh requests can run for a long time: keep enough workers that
  // such requests never starve the short ones.
  int workers = config_.worker_threads;
  if (workers <= 0) workers = std::max(32, static_cast<int>(std::thread::hardware_concurrency()) * 4);
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
  svr.set_payload_max_length(256u * 1024u * 1024u);

  // A localhost server is reachable from any web page the person visits:
  // serve only requests addressed to this server by name, and refuse
  // state-changing requests sent from another site's page.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The refusal carries the failure key of the route asked for.
    auto refuse = [&](std::string_view why) {
      const RouteSpec* route = find_route(req.method, req.path);
      send_failure(res, route ? route->failure_key : FailureKey::Error, 403, why);
      return httplib::Server::HandlerResponse::Handled;
    };
    const int port = port_.load();
    if (req.get_header_value_count("Host") != 1 ||
        !host_names_this_server(req.get_header_value("Host"), config_.host, port))
      return refuse("Forbidden: the Host header does not name this server.");
    if (state_changing(req.method) && req.has_header("Origin") &&
        !origin_is_this_server(req.get_header_value("Origin"), config_.host, port))
      return refuse("Forbidden: requests from another site may not change data.");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // A failure that a handler without a catch-all leaves uncaught: a plain
  // 500 page (never the failure text in a header), and the server serves on.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::fprintf(stderr, "Exception on %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                 failure_text(ep).c_str());
    plain(res, 500, "Internal Server Error");
  });

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s - - \"%s %s %s\" %d\n", req.remote_addr.c_str(), req.method.c_str(),
                 req.path.c_str(), req.version.c_str(), res.status);
  });

  // Index page, fresh on every visit.
  svr.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    auto page = read_file(config_.template_dir / "index.html");
    if (!page) throw std::runtime_error("template index.html not found");
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    send_body(res, std::move(*page), "text/html; charset=utf-8");
  });

  // Static files, confined to the static folder.
  svr.Get("/static/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = static_file(config_.static_dir, req.matches[1].str());
    auto data = file ? read_file(*file) : std::nullopt;
    if (!data) return plain(res, 404, "Not Found");
    res.status = 200;
    send_body(res, std::move(*data), content_type_for(*file));
  });

  // Every route of the index whose handler is bound.
  for (const auto& route : route_index()) {
    if (route.handler == "index") continue;
    const Handler* h = bound_handler(route.handler);
    if (!h) continue;
    Handler handler = *h;
    auto adapter = [handler](const httplib::Request& req, httplib::Response& res) {
      Request r(req);
      handler(r, res);
    };
    std::string pattern = route_pattern(route);
    for (auto m : route.methods) {
      if (m == "GET") svr.Get(pattern, adapter);
      else if (m == "POST") svr.Post(pattern, adapter);
      else if (m == "PATCH") svr.Patch(pattern, adapter);
      else if (m == "DELETE") svr.Delete(pattern, adapter);
      else if (m == "PUT") svr.Put(pattern, adapter);
    }
  }
}

HttpApp::~HttpApp() = default;

httplib::Server& HttpApp::http() { return *server_; }

bool HttpApp::bind(int port) {
  if (port == 0) {
    int p = server_->bind_to_any_port(config_.host);
    if (p <= 0) return false;
    port_ = p;
    return true;
  }
  if (!server_->bind_to_port(config_.host, port)) return false;
  port_ = port;
  return true;
}

bool HttpApp::serve() { return server_->listen_after_bind(); }

void HttpApp::stop() { server_->stop(); }

}  // namespace corvane::server
