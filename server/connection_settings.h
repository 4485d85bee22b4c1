// How the HTTP layer handles connections (server/event_server.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::server {

struct ConnectionSettings {
  int worker_threads = 0;                           // 0: max(16, 2 × cores)
  std::size_t max_connections = 0;                  // 0: from the descriptor limit, at most 4096
  std::chrono::milliseconds idle_timeout{5000};     // no request begun on a new or kept-alive connection
  std::chrono::milliseconds header_timeout{10000};  // a request header begun but not complete
  std::chrono::milliseconds io_timeout{30000};      // one stalled read or write inside a request
  std::size_t max_requests_per_connection = 1000;
  std::size_t max_waiting_requests = 1024;          // complete requests waiting for a worker
};

}  // namespace corvane::server
