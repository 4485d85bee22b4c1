// One HTTP/1.1 connection driven byte by byte, for tests of how the server
// frames requests: what is sent is exactly what the test writes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "support/test_support.h"

namespace corvane::testing {

class RawConnection {
 public:
  struct Answer {
    int status = 0;  // 0: the connection closed or nothing came in time
    std::string head, body;
    bool closes = false;  // the answer says "Connection: close"
  };

  explicit RawConnection(int port) : fd_(connect_loopback(port)), port_(port) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // "Host: 127.0.0.1:<port>\r\n"
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer (an answer to HEAD has no body).
  Answer next(bool head_request = false, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Answer a;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return a;
    a.head = buf_.substr(0, end + 4);
    const std::string lower = text::ascii_lower(a.head);
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && !head_request)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    a.closes = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    while (buf_.size() < end + 4 + length)
      if (!fill(until)) return a;
    a.status = std::atoi(buf_.c_str() + 9);
    a.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return a;
  }

  // Whether the server closed the connection (after anything still to read)
  // within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    return eof_;
  }

  // Whether an answer or the connection's end has arrived, without waiting.
  bool anything_arrived() {
    fill(std::chrono::steady_clock::now());
    return !buf_.empty() || eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int port_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace corvane::testing
