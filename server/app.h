// The HTTP application: routes of the route index, the index page, the
// static files, the Host/Origin rule and the HTTP layer's settings.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "server/connection_settings.h"

namespace httplib {
class Server;
}

namespace corvane::server {

class EventServer;

struct AppConfig {
  std::filesystem::path template_dir;  // frontend/templates
  std::filesystem::path static_dir;    // frontend/static
  std::string host = "127.0.0.1";      // --host
  int worker_threads = 0;              // 0: connections.worker_threads
  ConnectionSettings connections;      // workers, connection cap, time-outs
};

class HttpApp {
 public:
  explicit HttpApp(AppConfig config);
  ~HttpApp();
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  // Binds --host and --port (0 picks a free port) with SO_REUSEADDR and never
  // SO_REUSEPORT; false when the port cannot be bound.
  bool bind(int port);
  int bound_port() const { return port_.load(); }
  // Serves until stop(); false when serving failed. Connections made after
  // bind() wait until serve() begins.
  bool serve();
  // From any thread, also before serve() has begun.
  void stop();
  bool is_running() const;

  // The HTTP layer (cpp-httplib parses, routes and answers each request).
  httplib::Server& http();
  EventServer& connections();

 private:
  AppConfig config_;
  std::unique_ptr<EventServer> server_;
  std::atomic<int> port_{0};
};

// Whether a Host header value names this server: 127.0.0.1, localhost or
// [::1] (or the address it was told to listen on) with the bound port.
bool host_names_this_server(std::string_view host_header, std::string_view listen_host, int port);
// Whether an Origin header value is this server's own origin.
bool origin_is_this_server(std::string_view origin, std::string_view listen_host, int port);

}  // namespace corvane::server
