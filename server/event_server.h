// The connection layer under the HTTP application: cpp-httplib parses and
// routes each request and writes its answer, while this layer owns the
// sockets. One event thread watches every connection that is waiting for a
// request (new, kept alive, or still sending its header or a body of up to
// 1 MiB) at no thread's cost; a connection is handed to a worker only once a
// whole request has arrived, and goes back to the event thread after its
// answer. A larger body (a statement upload) is read on the worker as its
// route takes it, at a minimum rate, by at most `body_workers` workers at
// once; a request beyond them waits on the event thread, its body unread,
// until one is free, or is answered 503 with Retry-After after
// `body_worker_wait`. Idle connections and slow senders therefore never hold
// every worker, and a flood of connections that send nothing delays no
// request.
//
// The layer frames every request itself (request_framing.h): the parser
// reads no further than the request's end, a body the route did not read is
// dropped after the answer, and a body on a method the parser never reads
// (GET, HEAD, a chunked DELETE) is handed to the route in the request's body.
//
// Open connections are capped. A new connection beyond the cap first pushes
// out the longest-idle connection that is not being served; only when every
// open connection has a request in progress is it answered 503 at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/connection_settings.h"
#include "server/request_framing.h"

namespace corvane::server {

// What a request running on a worker may ask of its connection. Calls made
// outside a worker of an EventServer do nothing.
namespace request_control {
// The request's header as it arrived (empty outside a worker): fields the
// parser drops or cuts short (an empty value, a NUL) are still in it.
std::string_view request_header();
enum class BodyProblem {
  None,
  Malformed,  // the header does not say where the body ends, or its chunks are malformed
  TimedOut,   // the body did not arrive in time
  TooLong,    // a body the layer reads for the route (GET, HEAD, ...) was longer than 1 MiB
};
BodyProblem body_problem();
// After the answer, close the connection (its request was left unread).
void close_after_answer();
// After the answer, give freed heap memory back to the system (the request
// handled a large body or answer).
void release_memory_after_answer();
// The answer comes from the application, which read the request as far as
// it needed and said what is left of it. Without this, an answer the parser
// wrote for a malformed or unreadable request closes the connection.
void answered_by_application();
}  // namespace request_control

class EventServer : public httplib::Server {
 public:
  explicit EventServer(ConnectionSettings settings = {});
  ~EventServer() override;

  // Binds host:port (0: a free port) with SO_REUSEADDR, never SO_REUSEPORT,
  // and starts listening; connections queue until run(). False on failure.
  bool open_listener(const std::string& host, int port);
  int port() const { return port_.load(); }
  // Serves until request_stop(); false when serving could not start.
  bool run();
  // Stops serving from any thread; run() returns once requests in progress
  // have answered or their connections were shut down.
  void request_stop();
  bool serving() const { return serving_.load(); }

  // Counters for tests and diagnostics.
  std::size_t open_connections() const { return open_count_.load(); }
  std::uint64_t refused_connections() const { return refused_.load(); }
  std::uint64_t evicted_connections() const { return evicted_.load(); }
  // Requests whose body is still arriving: served by a body worker now, and
  // waiting for one.
  std::size_t body_workers_serving() const { return body_serving_count_.load(); }
  std::size_t waiting_for_body_worker() const { return body_waiting_count_.load(); }

  const ConnectionSettings& settings() const { return settings_; }

  // The request log (called after every answer). Use this, not set_logger.
  void set_request_logger(httplib::Logger logger);

 private:
  struct Conn;
  // What becomes of a connection a worker hands back: it waits for its next
  // request, closes, or closes once the client has read its answer.
  enum class Back { KeepAlive, Close, Linger };

  void event_loop();
  void accept_ready();
  void read_ready(Conn* c);
  bool request_ready(Conn* c);
  void place(Conn* c);
  void leave_bodies(Conn* c, std::list<Conn*>& list);
  void drop_arriving(Conn* c);
  void take_back_returned();
  void sweep_timeouts();
  void start_request(Conn* c);
  void wait_for_body_worker(Conn* c);
  void give_body_workers();
  void refuse_waiting(Conn* c);
  void linger(Conn* c);
  void count_body_requests();
  void dispatch(Conn* c);
  void watch(Conn* c);
  void close_conn(Conn* c);
  bool evict_one_idle();
  void refuse_new(int fd);
  void unlink_lists(Conn* c);

  void worker_loop();
  Back serve_on_worker(Conn* c);
  void hand_back(Conn* c, Back verdict);
  void wake();

  ConnectionSettings settings_;
  httplib::Logger request_logger_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> port_{0};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_{false};
  std::size_t cap_ = 0;

  // Owned by the event thread.
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::list<Conn*> idle_;     // waiting for a request to begin, oldest first
  std::list<Conn*> partial_;  // header begun, oldest first
  std::list<Conn*> bodies_;   // header complete, body arriving, oldest first
  std::list<Conn*> waiting_;  // body arriving, waiting for a body worker, oldest first
  std::list<Conn*> closing_;  // refused: dropping what still arrives before closing
  std::size_t body_bytes_ = 0;  // body bytes buffered on connections of bodies_ and waiting_
  std::size_t body_workers_ = 0;  // most requests with a body still arriving on workers at once
  std::size_t body_serving_ = 0;  // such requests on workers now
  std::atomic<std::size_t> body_serving_count_{0}, body_waiting_count_{0};
  std::atomic<std::size_t> open_count_{0};
  std::atomic<std::uint64_t> refused_{0}, evicted_{0};

  // Event thread -> workers.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<Conn*> work_;
  bool workers_stop_ = false;
  std::vector<std::thread> workers_;

  // Workers -> event thread.
  std::mutex back_mu_;
  std::vector<std::pair<Conn*, Back>> back_;
  std::size_t busy_ = 0;  // event thread only: connections out on workers
};

}  // namespace corvane::server
