// How the HTTP layer handles connections (server/event_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::server {

struct ConnectionSettings {
  int worker_threads = 0;                           // 0: max(16, 2 × cores)
  std::size_t max_connections = 0;                  // 0: from the descriptor limit, at most 4096
  std::chrono::milliseconds idle_timeout{5000};     // no request begun on a new or kept-alive connection
  std::chrono::milliseconds header_timeout{10000};  // a request header begun but not complete
  std::chrono::milliseconds io_timeout{30000};      // one stalled read or write inside a request
  // A body the layer gathers before the request goes to a worker (up to
  // 1 MiB) must have arrived whole this long after its header; a larger body
  // read on a worker must average min_body_rate bytes a second beyond that.
  // Otherwise the request is answered 408 and its connection closed.
  std::chrono::milliseconds body_timeout{30000};
  std::uint64_t min_body_rate = 64 * 1024;
  // A request whose body is still arriving when it goes to a worker (a body
  // over 1 MiB, which its route reads as it arrives, such as a statement
  // upload) is served by one of at most this many workers at once, so that
  // the other workers are always there for every other request. 0: a
  // quarter of the workers, at least 1.
  int body_workers = 0;
  // A request that finds each of them serving waits, its body not read,
  // this long for one; then it is answered 503 with Retry-After and its
  // connection closed. Its body's time (above) runs from when it is served.
  std::chrono::milliseconds body_worker_wait{30000};
  std::size_t max_requests_per_connection = 1000;
  std::size_t max_waiting_requests = 1024;          // complete requests waiting for a worker
};

}  // namespace corvane::server
