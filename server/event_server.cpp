#include "server/event_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/allocator.h"

namespace corvane::server {

namespace {

using Clock = std::chrono::steady_clock;

// A request header longer than this is handed to the parser as it is, which
// refuses it.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A body up to this size is gathered by the event thread before its request
// goes to a worker; a larger one is read by the worker as the route takes it.
// It is also the most the layer reads for a route on a method whose body the
// parser never reads (GET, HEAD).
constexpr std::size_t kGatheredBody = 1u << 20;
// Bodies being gathered hold at most this much memory together; beyond it a
// request goes to a worker with its body still arriving.
constexpr std::size_t kGatherBudget = 64u << 20;
// A body the route did not read is read and dropped after the answer up to
// this size so that the client sees the answer and the connection stays
// usable; a larger one closes the connection.
constexpr std::uint64_t kMaxDiscardBytes = 64ull << 20;
constexpr auto kDiscardTime = std::chrono::seconds(10);
// After an answer that left request bytes unread, the connection is shut for
// writing and what still arrives is dropped for this long before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);

constexpr auto kEvictionGrace = std::chrono::milliseconds(50);
// What the event thread reads and drops of a refused connection per wake-up,
// so that one fast sender does not keep it from the others.
constexpr std::size_t kDropPerWake = 256 * 1024;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

const char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 46\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "The server is busy; please try again shortly.\n";

struct RequestControl {
  std::string header;  // as it arrived
  bool malformed = false;
  bool body_too_long = false;
  const bool* timed_out = nullptr;  // the body's reads ran out of time
  bool close = false;
  bool release_memory = false;
  int status = 0;  // of the answer written
  bool application = false;
};

thread_local RequestControl* tl_control = nullptr;

int poll_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, 1 << 30));
}

// Waits until `fd` is ready for `events` or `limit` passes.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int r = ::poll(&p, 1, poll_ms(std::max(left, std::chrono::milliseconds(0))));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::size_t default_connection_cap() {
  // Raise the soft descriptor limit to the hard one: every connection is a
  // descriptor, and the database and files need theirs too.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 65536) : rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
  }
  std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = 256;
  std::size_t cap = limit > reserve + 64 ? limit - reserve : 64;
  return std::min<std::size_t>(cap, 4096);
}

std::string address_text(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  return buf;
}

}  // namespace

namespace request_control {
std::string_view request_header() { return tl_control ? std::string_view(tl_control->header) : std::string_view(); }
BodyProblem body_problem() {
  if (!tl_control) return BodyProblem::None;
  if (tl_control->malformed) return BodyProblem::Malformed;
  if (tl_control->timed_out && *tl_control->timed_out) return BodyProblem::TimedOut;
  if (tl_control->body_too_long) return BodyProblem::TooLong;
  return BodyProblem::None;
}
void close_after_answer() {
  if (tl_control) tl_control->close = true;
}
void release_memory_after_answer() {
  if (tl_control) tl_control->release_memory = true;
}
void answered_by_application() {
  if (tl_control) tl_control->application = true;
}
}  // namespace request_control

// ---- one connection ----

struct EventServer::Conn {
  int fd = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  // Bytes received and not yet consumed by the parser, from `pos` on.
  std::string buf;
  std::size_t pos = 0;
  std::size_t requests = 0;
  Clock::time_point since;  // entered its current wait
  enum class State { Idle, Partial, Body, Waiting, Closing, Busy } state = State::Idle;
  std::list<Conn*>::iterator where;

  // The request being received, from `pos` on.
  std::size_t scanned = 0;      // header search resumes here
  std::size_t header_len = 0;   // 0 until the header is complete
  BodyFraming framing;
  ChunkedBody chunks;           // a chunked body, as far as scanned
  std::size_t body_scanned = 0;
  std::size_t request_len = 0;  // header and body once both are buffered, else 0
  Clock::time_point body_since;
  bool body_timed_out = false;
  bool continue_sent = false;
  std::size_t gathered = 0;  // body bytes counted in the server's gathering budget
  // Served as a request whose body is still arriving (set by the event
  // thread before the request goes to a worker, and after it comes back).
  bool body_worker = false;

  std::size_t buffered() const { return buf.size() - pos; }
  void compact() {
    if (pos == 0) return;
    buf.erase(0, pos);
    pos = 0;
    if (buf.empty() && buf.capacity() > 2 * kReadChunk) std::string().swap(buf);
  }
  void next_request() {
    scanned = header_len = body_scanned = request_len = 0;
    framing = {};
    chunks = {};
    body_timed_out = continue_sent = false;
  }
  // The request's header has arrived and its body is still arriving: the
  // worker reads it as the route takes it.
  bool body_arriving() const {
    return header_len > 0 && request_len == 0 &&
           (framing.kind == BodyFraming::Kind::Length || framing.kind == BodyFraming::Kind::Chunked);
  }
};

namespace {

// What the parser may read of one request, and by when its body must have
// arrived.
struct RequestBounds {
  std::uint64_t header_left = 0;  // header bytes not yet read (the header is buffered)
  std::uint64_t body_left = 0;    // body bytes known to be the request's, not yet read
  ChunkedBody* chunks = nullptr;  // a chunked body still arriving: followed past body_left
  // The body must have arrived by since + grace + body_read / rate (bytes
  // a second), and never later than `until`.
  Clock::time_point since;
  std::chrono::milliseconds grace{0};
  std::uint64_t rate = 0;
  Clock::time_point until = Clock::time_point::max();
  std::uint64_t body_read = 0;
  bool timed_out = false;

  bool at_end() const { return header_left == 0 && body_left == 0 && (!chunks || chunks->done()); }
  Clock::time_point deadline() const {
    if (rate == 0) return until;
    auto by_rate = since + grace + std::chrono::milliseconds(body_read * 1000 / rate);
    return std::min(until, by_rate);
  }
};

// The parser's view of a connection: buffered bytes first, then the socket,
// never past the request's end, with time-outs on every wait.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(std::string& buf, std::size_t& pos, int fd, const std::string& rip, int rport,
             const std::string& lip, int lport, std::chrono::milliseconds timeout, RequestBounds& bounds)
      : buf_(buf), pos_(pos), fd_(fd), rip_(rip), lip_(lip), rport_(rport), lport_(lport), timeout_(timeout),
        bounds_(bounds) {}

  // Waiting for the client means what was written must be on its way.
  bool is_readable() const override {
    if (pos_ < buf_.size()) return true;
    return const_cast<ConnStream*>(this)->flush() && wait_fd(fd_, POLLIN, timeout_);
  }
  // Asked before each piece of a streamed answer: what was gathered goes
  // first, so a streamed piece waits at most until the next one is written.
  bool is_writable() const override {
    return const_cast<ConnStream*>(this)->flush() && wait_fd(fd_, POLLOUT, timeout_);
  }

  // The request's next bytes; 0 at its end.
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    RequestBounds& b = bounds_;
    if (b.header_left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, b.header_left, buffered()}));
      if (n == 0) return -1;
      take(ptr, n);
      b.header_left -= n;
      return static_cast<ssize_t>(n);
    }
    if (b.body_left > 0) {
      ssize_t n = read_body(ptr, static_cast<std::size_t>(std::min<std::uint64_t>(size, b.body_left)));
      if (n > 0) b.body_left -= static_cast<std::uint64_t>(n);
      return n;
    }
    if (b.chunks && !b.chunks->done()) {
      // Through the buffer, so that the bytes after the body's end stay there.
      if (b.chunks->failed() || (buffered() == 0 && !fill())) return -1;
      std::size_t n = b.chunks->feed(std::string_view(buf_.data() + pos_, std::min(size, buffered())));
      if (n == 0) return -1;  // malformed
      take(ptr, n);
      b.body_read += n;
      return static_cast<ssize_t>(n);
    }
    return 0;
  }

  // Small writes (the parser writes an answer's header and its body
  // separately) are gathered and sent together: one send and one segment
  // for a small answer instead of two.
  ssize_t write(const char* ptr, size_t size) override {
    if (failed) return -1;
    if (out_.size() + size <= kGatherBytes) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!flush() || !send_all(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what was gathered; false when the connection failed.
  bool flush() {
    if (out_.empty()) return !failed;
    bool ok = send_all(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = rip_;
    port = rport_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = lip_;
    port = lport_;
  }
  socket_t socket() const override { return fd_; }

  bool failed = false;

 private:
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  std::size_t buffered() const { return buf_.size() - pos_; }
  void take(char* ptr, std::size_t n) {
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
  }

  // Waits for body bytes until the body's deadline, and at most the
  // time-out of one stalled read; running out of either times the body out.
  bool wait_body() {
    if (!flush()) return false;
    for (;;) {
      const auto deadline = bounds_.deadline();
      auto left = timeout_;
      if (deadline != Clock::time_point::max())
        left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (left.count() <= 0) {
        bounds_.timed_out = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, poll_ms(left));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) bounds_.timed_out = true;
      return false;
    }
  }

  // Up to `size` body bytes: from the buffer, else from the socket.
  ssize_t read_body(char* ptr, std::size_t size) {
    if (buffered() > 0) {
      std::size_t n = std::min(size, buffered());
      take(ptr, n);
      bounds_.body_read += n;
      return static_cast<ssize_t>(n);
    }
    if (size < kReadChunk) {
      // Small reads (the parser reads some byte by byte) go through the buffer.
      if (!fill()) return -1;
      return read_body(ptr, size);
    }
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n > 0) {
        bounds_.body_read += static_cast<std::uint64_t>(n);
        return n;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_body()) continue;
        return -1;  // time ran out: the answer can still be written
      }
      if (n < 0) failed = true;
      return -1;  // the client stopped sending before the body's end
    }
  }

  // Refills the empty buffer from the socket; false when nothing came.
  bool fill() {
    buf_.clear();
    pos_ = 0;
    for (;;) {
      buf_.resize(kReadChunk);
      ssize_t n = ::recv(fd_, buf_.data(), kReadChunk, 0);
      buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_body()) continue;
        return false;
      }
      if (n < 0) failed = true;
      return false;
    }
  }

  bool send_all(const char* ptr, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd_, POLLOUT, timeout_)) continue;
      failed = true;
      return false;
    }
    return true;
  }

  std::string out_;  // written, not yet sent
  std::string& buf_;
  std::size_t& pos_;
  int fd_;
  const std::string& rip_;
  const std::string& lip_;
  int rport_, lport_;
  std::chrono::milliseconds timeout_;
  RequestBounds& bounds_;
};

// Reads and drops what is left of the request after its answer; false when
// it is too large or did not arrive in time (the connection then closes).
bool drop_rest(ConnStream& strm, RequestBounds& bounds) {
  if (bounds.header_left > 0 || bounds.body_left > kMaxDiscardBytes) return false;
  bounds.until = std::min(bounds.until, Clock::now() + kDiscardTime);
  std::uint64_t dropped = 0;
  char sink[64 * 1024];
  for (;;) {
    ssize_t n = strm.read(sink, sizeof(sink));
    if (n == 0) return true;
    if (n < 0) return false;
    dropped += static_cast<std::uint64_t>(n);
    if (dropped > kMaxDiscardBytes) return false;
  }
}

// Whether the parser reads a request's body itself; the layer reads the
// others for the route.
bool parser_reads_body(const httplib::Request& req) {
  const std::string& m = req.method;
  if (m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI") return true;
  return m == "DELETE" && req.has_header("Content-Length");
}

}  // namespace

// ---- the server ----

EventServer::EventServer(ConnectionSettings settings) : settings_(settings) {
  if (settings_.worker_threads <= 0)
    settings_.worker_threads = std::max(16, static_cast<int>(std::thread::hardware_concurrency()) * 2);
  if (settings_.max_requests_per_connection == 0) settings_.max_requests_per_connection = 1;
  cap_ = settings_.max_connections ? settings_.max_connections : default_connection_cap();
  const auto workers = static_cast<std::size_t>(settings_.worker_threads);
  body_workers_ = settings_.body_workers > 0 ? std::min(static_cast<std::size_t>(settings_.body_workers), workers)
                                             : std::max<std::size_t>(1, workers / 4);
  // The Keep-Alive answer header tells clients what this layer does.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_timeout).count()));
  set_keep_alive_max_count(settings_.max_requests_per_connection);
  httplib::Server::set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (tl_control) tl_control->status = res.status;
    if (request_logger_) request_logger_(req, res);
  });
}

void EventServer::set_request_logger(httplib::Logger logger) { request_logger_ = std::move(logger); }

EventServer::~EventServer() {
  request_stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  for (auto& [fd, c] : conns_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool EventServer::open_listener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // Two servers must never share a port: SO_REUSEADDR (quick restarts
    // over TIME_WAIT) but never SO_REUSEPORT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = 0;
  address_text(ss, bound);
  listen_fd_ = fd;
  port_ = bound;
  return true;
}

void EventServer::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
}

void EventServer::request_stop() {
  stop_ = true;
  wake();
}

bool EventServer::run() {
  if (listen_fd_ < 0) return false;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);

  // The parser's content-provider writes stop once the base server's
  // listening socket reads as closed: it names ours while we serve.
  svr_sock_ = listen_fd_;
  for (int i = 0; i < settings_.worker_threads; ++i) workers_.emplace_back([this] { worker_loop(); });
  serving_ = true;
  if (stop_) wake();
  event_loop();

  // Stopping: no new connections; idle ones close now; connections out on
  // workers are shut down so their requests end quickly.
  svr_sock_ = INVALID_SOCKET;
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn* c = it->second.get();
    if (c->state == Conn::State::Busy) {
      ::shutdown(c->fd, SHUT_RDWR);
      ++it;
    } else {
      unlink_lists(c);
      ::close(c->fd);
      it = conns_.erase(it);
    }
  }
  {
    std::lock_guard lk(work_mu_);
    workers_stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  for (auto& [fd, c] : conns_) ::close(fd);
  conns_.clear();
  idle_.clear();
  partial_.clear();
  bodies_.clear();
  waiting_.clear();
  closing_.clear();
  body_bytes_ = 0;
  body_serving_ = 0;
  count_body_requests();
  open_count_ = 0;
  serving_ = false;
  return true;
}

void EventServer::event_loop() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    // Time-outs are checked at least every quarter second.
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 250);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        accept_ready();
      } else if (fd == wake_fd_) {
        std::uint64_t v;
        while (::read(wake_fd_, &v, sizeof(v)) > 0) {
        }
      } else {
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn* c = it->second.get();
        // A connection waiting for a body worker is not read.
        if (c->state == Conn::State::Closing) drop_arriving(c);
        else if (c->state != Conn::State::Busy && c->state != Conn::State::Waiting) read_ready(c);
      }
    }
    take_back_returned();
    sweep_timeouts();
    give_body_workers();
    count_body_requests();
  }
}

void EventServer::unlink_lists(Conn* c) {
  switch (c->state) {
    case Conn::State::Idle:
      idle_.erase(c->where);
      break;
    case Conn::State::Partial:
      partial_.erase(c->where);
      break;
    case Conn::State::Body:
      leave_bodies(c, bodies_);
      break;
    case Conn::State::Waiting:
      leave_bodies(c, waiting_);
      break;
    case Conn::State::Closing:
      closing_.erase(c->where);
      break;
    case Conn::State::Busy:
      break;
  }
}

void EventServer::leave_bodies(Conn* c, std::list<Conn*>& list) {
  list.erase(c->where);
  body_bytes_ -= c->gathered;
  c->gathered = 0;
}

void EventServer::close_conn(Conn* c) {
  unlink_lists(c);
  int fd = c->fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  conns_.erase(fd);
  open_count_ = conns_.size();
}

bool EventServer::evict_one_idle() {
  // A connection accepted a moment ago may have its request on the way;
  // only one that has had time to send and sent nothing is pushed out. One
  // already refused goes first, one still sending a body or waiting to send
  // it last.
  const auto now = Clock::now();
  for (std::list<Conn*>* from : {&closing_, &idle_, &partial_, &bodies_, &waiting_}) {
    if (from->empty() || now - from->front()->since < kEvictionGrace) continue;
    close_conn(from->front());
    ++evicted_;
    return true;
  }
  return false;
}

void EventServer::refuse_new(int fd) {
  ++refused_;
  [[maybe_unused]] auto n = ::send(fd, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void EventServer::accept_ready() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors until some close
    }
    if (conns_.size() >= cap_ && !evict_one_idle()) {
      refuse_new(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->remote_ip = address_text(ss, c->remote_port);
    sockaddr_storage ls{};
    socklen_t llen = sizeof(ls);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &llen) == 0) c->local_ip = address_text(ls, c->local_port);
    Conn* raw = c.get();
    conns_.emplace(fd, std::move(c));
    open_count_ = conns_.size();
    raw->state = Conn::State::Idle;
    raw->since = Clock::now();
    raw->where = idle_.insert(idle_.end(), raw);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void EventServer::watch(Conn* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = c->fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
}

// Whether the connection's request can go to a worker: its header and body
// have arrived, or its body is one a worker reads as it arrives, or the
// header is too long to wait for (the parser refuses it).
bool EventServer::request_ready(Conn* c) {
  std::string_view v(c->buf.data() + c->pos, c->buffered());
  if (c->header_len == 0) {
    const std::size_t end = request_header_end(v, c->scanned);
    if (end == std::string_view::npos) {
      c->scanned = v.size();
      return v.size() >= kMaxHeaderBytes;
    }
    c->header_len = end;
    c->framing = read_body_framing(v.substr(0, end));
    c->body_since = Clock::now();
  }
  const std::size_t body = v.size() - c->header_len;
  switch (c->framing.kind) {
    case BodyFraming::Kind::None:
    case BodyFraming::Kind::Invalid:
      c->request_len = c->header_len;
      return true;
    case BodyFraming::Kind::Length:
      if (body >= c->framing.length) {
        c->request_len = c->header_len + static_cast<std::size_t>(c->framing.length);
        return true;
      }
      return c->framing.length > kGatheredBody;
    case BodyFraming::Kind::Chunked:
      c->body_scanned += c->chunks.feed(v.substr(c->header_len + c->body_scanned));
      if (c->chunks.done()) {
        c->request_len = c->header_len + c->body_scanned;
        return true;
      }
      if (c->chunks.failed()) {
        c->framing.kind = BodyFraming::Kind::Invalid;
        c->request_len = c->header_len;
        return true;
      }
      return body > kGatheredBody;
  }
  return true;
}

// Puts a connection whose request is not ready in the list it waits in.
void EventServer::place(Conn* c) {
  c->since = Clock::now();
  if (c->header_len > 0) {
    c->state = Conn::State::Body;
    c->where = bodies_.insert(bodies_.end(), c);
    c->body_since = c->since;
    c->gathered = c->buffered() - c->header_len;
    body_bytes_ += c->gathered;
    // A client that waits for leave to send its body gets it: the body is
    // gathered here, and the parser is told not to answer it again.
    if (c->framing.expect_continue && !c->continue_sent) {
      c->continue_sent = true;
      [[maybe_unused]] auto n = ::send(c->fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } else if (c->buffered() > 0) {
    c->state = Conn::State::Partial;
    c->where = partial_.insert(partial_.end(), c);
  } else {
    c->state = Conn::State::Idle;
    c->where = idle_.insert(idle_.end(), c);
  }
}

void EventServer::read_ready(Conn* c) {
  c->compact();
  for (;;) {
    std::size_t old = c->buf.size();
    c->buf.resize(old + kReadChunk);
    ssize_t n = ::recv(c->fd, c->buf.data() + old, kReadChunk, 0);
    c->buf.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      if (c->state == Conn::State::Body) {
        c->gathered += static_cast<std::size_t>(n);
        body_bytes_ += static_cast<std::size_t>(n);
      }
      // Past the gathering budget a body is left to a worker.
      if (request_ready(c) || (c->state == Conn::State::Body && body_bytes_ > kGatherBudget)) {
        start_request(c);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close_conn(c);  // closed by the client, or failed
    return;
  }
  const bool moved = c->state == Conn::State::Idle ? c->buffered() > 0
                                                   : c->state == Conn::State::Partial && c->header_len > 0;
  if (moved) {
    unlink_lists(c);
    place(c);
  }
  watch(c);
}

void EventServer::dispatch(Conn* c) {
  bool full;
  {
    std::lock_guard lk(work_mu_);
    full = work_.size() >= settings_.max_waiting_requests;
    if (!full) {
      unlink_lists(c);
      c->state = Conn::State::Busy;
      work_.push_back(c);
    }
  }
  if (full) {
    // Too many requests already wait for a worker: answer at once.
    if (c->body_worker) {
      c->body_worker = false;
      --body_serving_;
    }
    ++refused_;
    [[maybe_unused]] auto n = ::send(c->fd, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_conn(c);
    return;
  }
  ++busy_;
  work_cv_.notify_one();
}

void EventServer::take_back_returned() {
  std::vector<std::pair<Conn*, Back>> back;
  {
    std::lock_guard lk(back_mu_);
    back.swap(back_);
  }
  for (auto& [c, verdict] : back) {
    --busy_;
    if (c->body_worker) {
      c->body_worker = false;
      --body_serving_;
    }
    if (verdict == Back::Close || stop_) {
      int fd = c->fd;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      conns_.erase(fd);
      open_count_ = conns_.size();
      continue;
    }
    if (verdict == Back::Linger) {
      linger(c);
      continue;
    }
    // A pipelined request the worker left to this thread (its body is still
    // arriving) starts as any other; otherwise the worker handed back a
    // request whose body is still arriving, or the connection waits for its
    // next request.
    if (c->header_len > 0 && request_ready(c)) {
      start_request(c);
      continue;
    }
    place(c);
    watch(c);
  }
}

// A request whose body is still arriving goes to a worker only while fewer
// than body_workers_ such requests are served; otherwise it waits.
void EventServer::start_request(Conn* c) {
  if (c->body_arriving() && !c->body_timed_out) {
    if (body_serving_ >= body_workers_) return wait_for_body_worker(c);
    c->body_worker = true;
    ++body_serving_;
  }
  dispatch(c);
}

// Its body is not read while it waits (the client's sends wait in turn);
// what was read of it stays counted in the gathering budget.
void EventServer::wait_for_body_worker(Conn* c) {
  unlink_lists(c);
  c->state = Conn::State::Waiting;
  c->where = waiting_.insert(waiting_.end(), c);
  c->since = Clock::now();
  c->gathered = c->buffered() - c->header_len;
  body_bytes_ += c->gathered;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.fd = c->fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void EventServer::give_body_workers() {
  while (body_serving_ < body_workers_ && !waiting_.empty()) {
    Conn* c = waiting_.front();
    // The body's time runs from now: nothing of it was read while it waited.
    c->body_since = Clock::now();
    c->body_worker = true;
    ++body_serving_;
    dispatch(c);
  }
}

// 503 with Retry-After; what still arrives is dropped for a short while, so
// that the client reads the answer rather than a reset.
void EventServer::refuse_waiting(Conn* c) {
  ++refused_;
  [[maybe_unused]] auto n = ::send(c->fd, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  unlink_lists(c);
  linger(c);
}

// Shuts the connection for writing and drops what still arrives for a short
// while (drop_arriving, sweep_timeouts), so that the answer already sent is
// read rather than reset. This thread does it for every such connection at
// once: a worker that waited for each would keep the next request waiting.
void EventServer::linger(Conn* c) {
  ::shutdown(c->fd, SHUT_WR);
  c->state = Conn::State::Closing;
  c->where = closing_.insert(closing_.end(), c);
  c->since = Clock::now();
  watch(c);
}

void EventServer::drop_arriving(Conn* c) {
  char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < kDropPerWake;) {
    ssize_t n = ::recv(c->fd, sink, sizeof(sink), 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close_conn(c);  // the client closed too, or the connection failed
    return;
  }
  watch(c);
}

void EventServer::count_body_requests() {
  if (body_serving_count_.load(std::memory_order_relaxed) != body_serving_)
    body_serving_count_.store(body_serving_, std::memory_order_relaxed);
  if (body_waiting_count_.load(std::memory_order_relaxed) != waiting_.size())
    body_waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
}

void EventServer::sweep_timeouts() {
  const auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front()->since >= settings_.idle_timeout) close_conn(idle_.front());
  while (!partial_.empty() && now - partial_.front()->since >= settings_.header_timeout) close_conn(partial_.front());
  // A body that did not arrive in time: a worker answers 408 and closes.
  while (!bodies_.empty() && now - bodies_.front()->since >= settings_.body_timeout) {
    bodies_.front()->body_timed_out = true;
    dispatch(bodies_.front());
  }
  while (!waiting_.empty() && now - waiting_.front()->since >= settings_.body_worker_wait)
    refuse_waiting(waiting_.front());
  while (!closing_.empty() && now - closing_.front()->since >= kLingerTime) close_conn(closing_.front());
}

void EventServer::hand_back(Conn* c, Back verdict) {
  bool first;
  {
    std::lock_guard lk(back_mu_);
    first = back_.empty();
    back_.emplace_back(c, verdict);
  }
  // One wake-up covers every connection handed back before the event
  // thread takes them.
  if (first) wake();
}

void EventServer::worker_loop() {
  for (;;) {
    Conn* c = nullptr;
    {
      std::unique_lock lk(work_mu_);
      work_cv_.wait(lk, [&] { return workers_stop_ || !work_.empty(); });
      if (work_.empty()) return;  // stopping
      c = work_.front();
      work_.pop_front();
    }
    Back verdict = Back::Close;
    try {
      verdict = serve_on_worker(c);
    } catch (...) {
      verdict = Back::Close;
    }
    hand_back(c, verdict);
  }
}

EventServer::Back EventServer::serve_on_worker(Conn* c) {
  for (;;) {
    if (stop_) return Back::Close;
    ++c->requests;
    const bool last = c->requests >= settings_.max_requests_per_connection;
    RequestControl control;
    // Without a complete header (one too long) the parser reads what came.
    const std::size_t header_bytes = c->header_len ? c->header_len : c->buffered();
    control.header.assign(c->buf, c->pos, header_bytes);
    control.malformed = c->framing.kind == BodyFraming::Kind::Invalid;
    RequestBounds bounds;
    bounds.header_left = header_bytes;
    if (c->header_len > 0 && !control.malformed) {
      if (c->request_len > 0) {
        bounds.body_left = c->request_len - c->header_len;  // all in the buffer
      } else if (c->framing.kind == BodyFraming::Kind::Length) {
        bounds.body_left = c->framing.length;
      } else if (c->framing.kind == BodyFraming::Kind::Chunked) {
        bounds.body_left = c->body_scanned;
        bounds.chunks = &c->chunks;
      }
    }
    bounds.since = c->body_since;
    bounds.grace = settings_.body_timeout;
    bounds.rate = settings_.min_body_rate;
    bounds.timed_out = c->body_timed_out;
    control.timed_out = &bounds.timed_out;
    tl_control = &control;
    bool connection_closed = false;
    ConnStream strm(c->buf, c->pos, c->fd, c->remote_ip, c->remote_port, c->local_ip, c->local_port,
                    settings_.io_timeout, bounds);
    const bool whole = c->request_len > 0, continued = c->continue_sent;
    auto setup = [&](httplib::Request& req) {
      // The client already has its "100 Continue", or sent its body without
      // waiting for one.
      if (whole || continued) req.headers.erase("Expect");
      if (parser_reads_body(req) || control.malformed || bounds.timed_out || bounds.at_end()) return;
      // A body on a method whose body the parser never reads goes to the
      // route in the request's body, up to the most the layer gathers.
      if (c->framing.kind == BodyFraming::Kind::Length && c->framing.length > kGatheredBody) {
        control.body_too_long = true;
        return;
      }
      ChunkedBody decoded;
      const bool chunked = c->framing.kind == BodyFraming::Kind::Chunked;
      char piece[16 * 1024];
      for (;;) {
        ssize_t n = strm.read(piece, sizeof(piece));
        if (n <= 0) break;
        std::string_view got(piece, static_cast<std::size_t>(n));
        if (chunked) decoded.feed(got, &req.body);
        else req.body.append(got);
        if (req.body.size() > kGatheredBody) {
          control.body_too_long = true;
          break;
        }
      }
      if (bounds.chunks && bounds.chunks->failed()) control.malformed = true;
    };
    bool ok = process_request(strm, last, connection_closed, setup);
    tl_control = nullptr;
    strm.flush();
    if (bounds.chunks && bounds.chunks->failed()) control.malformed = true;

    // After a request the parser refused, what is left of it is unknown;
    // after a body that was malformed or late, too.
    const bool refused = !control.application && (control.status == 400 || control.status == 413 ||
                                                  control.status == 414 || control.status == 431);
    if (refused || control.malformed || bounds.timed_out) control.close = true;
    bool keep = ok && !connection_closed && !last && !strm.failed && !control.close;
    // What the route left of the body is dropped, so that it is never read
    // as the next request.
    const bool unread = !bounds.at_end();
    if (keep && unread) keep = drop_rest(strm, bounds);
    // The event thread lingers on the connection, not this worker.
    const bool lingers = !keep && ok && !strm.failed && (control.close || unread);
    if (control.release_memory) release_freed_memory();
    if (!keep) return lingers ? Back::Linger : Back::Close;

    c->compact();
    c->next_request();
    // A pipelined request already complete in the buffer is served at once;
    // one whose body is still arriving needs a body worker, which the event
    // thread gives (this worker keeps serving if it is one).
    if (!request_ready(c)) return Back::KeepAlive;
    if (c->body_arriving() && !c->body_worker) return Back::KeepAlive;
  }
}

}  // namespace corvane::server
