/*
 * Finds the processes that listen on a TCP port, tells which of them are this user's runs of a
 * given program in server mode, and lets the caller signal one and wait for its end. The ids from
 * `list_port_listeners` are only candidates: `StaleServer::open` runs `is_server_child_of` on an
 * id before it hands out an object for `send_signal` and `wait_gone`. That object holds a pidfd
 * where the kernel offers one, and else falls back to the bare process id. `wait_for_port` then
 * polls `port_is_available` until the port can be bound. `warm_file_cache` stands apart and reads
 * files ahead of their use.
 */
#include "launcher/stale_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvane::launcher {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads to the end of the stream, not by file size, since files under /proc report a size of 0. A
// file that can't be opened gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// An empty list means that nobody listens; nullopt means that lsof could not be started, timed out
// or failed.
std::optional<std::vector<pid_t>> list_port_listeners(int port, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = {"lsof", "-nP", "-t", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "lsof", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  bool timed_out = false;
  // One deadline covers the whole read, so output that trickles in can't extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);  // our own child, not yet reaped
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // lsof exits 1 when nothing matches, with no output.
  if (timed_out || !WIFEXITED(wstatus) || (WEXITSTATUS(wstatus) != 0 && WEXITSTATUS(wstatus) != 1))
    return std::nullopt;

  std::vector<pid_t> pids;
  std::size_t start = 0;
  // "812\n907\n" gives 812 and 907, then an empty last piece at start 8, which is dropped.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // At most nine digits, so the number fits a `pid_t` and `std::stol` can't throw for its range.
    if (all_digits(line) && line.size() < 10) pids.push_back(static_cast<pid_t>(std::stol(line)));
    start = end + 1;
  }
  return pids;
}

// Goes by owner, executable and arguments; the parent process is not looked at. Whatever can't be
// read under /proc makes the answer false.
bool is_server_child_of(pid_t pid, const fs::path& program) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;

  std::error_code ec;
  std::string exe = fs::read_symlink(proc / "exe", ec).string();
  if (ec || exe.empty()) return false;
  // Linux adds this suffix to the link once the executable has been unlinked, as when a new build
  // replaces it. Without the cut, a server still running from the replaced file would not match
  // `program`.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (fs::path(exe) != canonical_or_self(program)) return false;

  // The arguments, each ended by a NUL; the first is the program.
  const std::string cmdline = read_all(proc / "cmdline");
  std::vector<std::string> args;
  std::size_t from = 0;
  while (from < cmdline.size()) {
    std::size_t to = cmdline.find('\0', from);
    if (to == std::string::npos) to = cmdline.size();
    args.push_back(cmdline.substr(from, to - from));
    from = to + 1;
  }
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--server") return true;
  return false;
}

std::unique_ptr<StaleServer> StaleServer::open(pid_t pid, const fs::path& program) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ENOSYS means a kernel without pidfds: `pidfd` stays -1 and the later calls use the id.
  if (pidfd < 0 && errno != ENOSYS) return nullptr;  // gone
  // Checked after the pidfd was opened: a process that took the id since
  // the listing is the one checked, and the pidfd refers to it.
  if (!is_server_child_of(pid, program)) {
    if (pidfd >= 0) ::close(pidfd);
    return nullptr;
  }
  return std::unique_ptr<StaleServer>(new StaleServer(pid, pidfd));
}

StaleServer::~StaleServer() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// True says that the signal was accepted, not that the process has ended; `wait_gone` tells that.
bool StaleServer::send_signal(int sig) {
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  return ::kill(pid_, sig) == 0;
}

bool StaleServer::wait_gone(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (pidfd_ >= 0) {
      // A pidfd turns readable once its process has ended.
      pollfd p{pidfd_, POLLIN, 0};
      // Clamped at 0 because poll takes a negative timeout as endless. A limit of 0 thus still
      // checks once.
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
    } else if (::kill(pid_, 0) != 0 && errno == ESRCH) {
      return true;
    }
    if (left <= 0) return false;
    if (pidfd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!port_is_available(port)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool port_is_available(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // SO_REUSEADDR lets the bind pass over old connections in TIME_WAIT; a socket still listening
  // there makes it fail.
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The bytes read are thrown away; the gain is that the kernel keeps the pages in memory for later
// readers. Files that can't be opened are skipped.
void warm_file_cache(const std::vector<fs::path>& paths) {
  std::vector<char> buffer(64 * 1024);
  auto read_file = [&](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (true) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  };
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from `ec`, which ends the walk: one file whose type can't be read must not
        // stop the rest.
        std::error_code fec;
        if (it->is_regular_file(fec)) read_file(it->path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      read_file(p);
    }
  }
}

}  // namespace corvane::launcher
