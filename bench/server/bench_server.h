// The real program as the server benchmarks run it: started as a child with
// `--server` on a free port over a given database, its output in files, and
// found listening by its "Running on" line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::bench {

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path out, err;
  double seconds_to_listen = 0;  // from the spawn to the "Running on" line
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts `args` with its output in `out` and `err`, the environment this
// process's with `extra_env` ("NAME=value") put in place.
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
                   const std::filesystem::path& err, const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& x : extra_env)
      if (v.substr(0, v.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_text.emplace_back(v);
  }
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

inline int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline Server start_server(const std::filesystem::path& program, const std::filesystem::path& db,
                           const std::filesystem::path& dir, const std::vector<std::string>& env) {
  using Clock = std::chrono::steady_clock;
  Server s;
  s.out = dir / "server.out";
  s.err = dir / "server.err";
  const auto began = Clock::now();
  s.pid = spawn({program.string(), "--server", "--no-framework-debug", "--port", "0", "--db-path", db.string()},
                s.out, s.err, env);
  const auto until = began + std::chrono::seconds(120);
  while (Clock::now() < until) {
    std::string e = slurp(s.err);
    auto at = e.find("Running on http://127.0.0.1:");
    if (at != std::string::npos) {
      s.seconds_to_listen = std::chrono::duration<double>(Clock::now() - began).count();
      s.port = std::atoi(e.c_str() + at + 28);
      return s;
    }
    int st;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) throw std::runtime_error("the server ended: " + e);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("the server did not listen in time");
}

// A load client's setting: the soft descriptor limit raised to the hard one
// (a benchmark opens hundreds of connections), SIGPIPE ignored and standard
// output flushed line by line.
inline void prepare_load_client() {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// A database made by initialize_db (without the Sample's scenario grid) in a
// new folder under /tmp named after `name`, with the environment a server
// over it runs in (its own home and settings folder, the database path, and
// `extra_env`).
struct PreparedDatabase {
  std::filesystem::path dir, db;
  std::vector<std::string> env;
};
inline PreparedDatabase prepare_database(const std::filesystem::path& initialize_db, const std::string& name,
                                         const std::vector<std::string>& extra_env = {}) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder under /tmp");
  PreparedDatabase p;
  p.dir = tmpl;
  std::filesystem::create_directories(p.dir / "config");
  std::filesystem::create_directories(p.dir / "home");
  p.db = p.dir / "budget.db";
  p.env = {"FENNICK_CONFIG_DIR=" + (p.dir / "config").string(), "HOME=" + (p.dir / "home").string(),
           "FENNICK_DB_PATH=" + p.db.string()};
  p.env.insert(p.env.end(), extra_env.begin(), extra_env.end());
  pid_t ip = spawn({initialize_db.string(), "--db-path", p.db.string(), "--skip-sample-scenarios"}, p.dir / "init.out",
                   p.dir / "init.err", p.env);
  if (wait_status(ip) != 0) throw std::runtime_error("initialize_db failed: " + slurp(p.dir / "init.err"));
  return p;
}

// SIGTERM (the shutdown save), then its status.
inline int stop_server(Server& s) {
  if (s.pid <= 0) return 0;
  ::kill(s.pid, SIGTERM);
  const int st = wait_status(s.pid);
  s.pid = -1;
  return st;
}

// A program beside this benchmark, else its plain name.
inline std::filesystem::path sibling_program(const char* name) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec && std::filesystem::exists(self.parent_path() / name)) return self.parent_path() / name;
  return name;
}

// ---- a minimal HTTP/1.1 client ----

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  return fd;
}

inline bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads one answer; its status, or 0 when the connection failed. `keep` says
// whether the server keeps the connection open.
inline int read_answer(int fd, std::string& buf, bool& keep, int timeout_ms = 60000) {
  keep = false;
  std::size_t header_end;
  auto fill = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return 0;
  int status = std::atoi(buf.c_str() + 9);
  std::string head = buf.substr(0, header_end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t length = 0;
  auto cl = head.find("content-length:");
  if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
  keep = head.find("connection: close") == std::string::npos;
  // The body is passed over as it arrives, not kept (gathering tens of MB
  // into one text cost more than the server's answer).
  buf.erase(0, header_end + 4);
  while (buf.size() < length) {
    length -= buf.size();
    buf.clear();
    if (!fill()) return 0;
  }
  buf.erase(0, length);
  return status;
}

inline std::string get_request(const std::string& path, int port, bool close) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

}  // namespace corvane::bench
