// Finding and ending a server of this program that an earlier run left
// listening on the server port, and testing whether the port is free.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::launcher {

// The processes listening on 127.0.0.1 TCP `port`, from
// `lsof -nP -t -iTCP:<port> -sTCP:LISTEN` (one id per line; other lines are
// skipped); nullopt when the tool cannot be run, fails or takes longer than
// `timeout`.
std::optional<std::vector<pid_t>> list_port_listeners(int port, std::chrono::milliseconds timeout);

// Whether `pid` is a server child of `program`: same user as this process,
// `/proc/<pid>/exe` (without " (deleted)") is `program`, and its command
// line holds `--server`. A process is never recognised by its name.
bool is_server_child_of(pid_t pid, const std::filesystem::path& program);

// A recognised process, held through a pidfd so that a signal reaches that
// process and never another one that later got the same id.
class StaleServer {
 public:
  // nullopt when the process is gone or is not a server child of `program`.
  static std::unique_ptr<StaleServer> open(pid_t pid, const std::filesystem::path& program);
  ~StaleServer();
  StaleServer(const StaleServer&) = delete;
  StaleServer& operator=(const StaleServer&) = delete;
  bool send_signal(int sig);
  // Waits up to `limit` for the process to be gone; true when it is.
  bool wait_gone(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  StaleServer(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

// Whether 127.0.0.1 `port` can be bound now. The probe sets SO_REUSEADDR,
// as the server does: connections that a stopped server left in TIME_WAIT
// do not count, only a listener does.
bool port_is_available(int port);
// Waits up to `limit` for `port` to become available (a process that was
// just killed may hold its socket a moment longer, and so may a process it
// shared the socket with); true when it is.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// Reads the given files (and every file below the given folders) to their
// end in 64 KiB reads, so that the operating system caches them; files that
// cannot be read are skipped.
void warm_file_cache(const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::launcher
