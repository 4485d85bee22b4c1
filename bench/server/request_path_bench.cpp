// The server's request path on the real program: throughput and latency of a
// JSON route beside the index page, a request beside idle connections, beside
// bodies that trickle in and right after a connection flood, and resident
// memory around large bodies.
//
//   request_path_bench [--seconds S] [--program PATH] [--initialize-db PATH]
//
// The load client is part of the benchmark (plain sockets, HTTP/1.1).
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- a minimal HTTP/1.1 client ----

int connect_to(int port) {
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

bool send_all(int fd, const char* p, std::size_t n) {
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
int read_answer(int fd, std::string& buf, bool& keep, int timeout_ms = 60000) {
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
  while (buf.size() < header_end + 4 + length)
    if (!fill()) return 0;
  buf.erase(0, header_end + 4 + length);
  return status;
}

std::string get_request(const std::string& path, int port, bool close) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// One request on a new connection; its status and milliseconds.
std::pair<int, double> one_get(int port, const std::string& path) {
  auto t = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return {0, ms_since(t)};
  std::string req = get_request(path, port, true), buf;
  bool keep;
  int status = send_all(fd, req.data(), req.size()) ? read_answer(fd, buf, keep) : 0;
  ::close(fd);
  return {status, ms_since(t)};
}

// Five requests one after the other, each on a new connection.
struct FiveGets {
  double median = 0, slowest = 0;
  int status = 0;  // of the last
};
FiveGets five_gets(int port, const std::string& path) {
  std::vector<double> t;
  FiveGets r;
  for (int i = 0; i < 5; ++i) {
    auto [st, ms] = one_get(port, path);
    r.status = st;
    t.push_back(ms);
  }
  std::sort(t.begin(), t.end());
  r.median = t[2];
  r.slowest = t[4];
  return r;
}

// ---- load ----

struct LoadResult {
  double rate = 0;
  double p50 = 0, p95 = 0, p99 = 0;
  std::size_t failures = 0;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

LoadResult run_load(int port, const std::string& path, int clients, bool keep_alive, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::size_t> fails(static_cast<std::size_t>(clients), 0);
  std::atomic<bool> go{false};
  const auto start_at = Clock::now() + std::chrono::milliseconds(50);
  const auto end_at = start_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto& mine = lat[static_cast<std::size_t>(c)];
      mine.reserve(200000);
      const std::string req = get_request(path, port, !keep_alive);
      std::string buf;
      int fd = -1;
      std::this_thread::sleep_until(start_at);
      while (Clock::now() < end_at) {
        auto t = Clock::now();
        if (fd < 0) fd = connect_to(port);
        bool keep = false;
        int status = 0;
        if (fd >= 0 && send_all(fd, req.data(), req.size())) status = read_answer(fd, buf, keep);
        if (status == 200) {
          mine.push_back(ms_since(t));
        } else {
          ++fails[static_cast<std::size_t>(c)];
          keep = false;
        }
        if (!keep_alive || !keep) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          buf.clear();
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  LoadResult r;
  for (std::size_t c = 0; c < lat.size(); ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    r.failures += fails[c];
  }
  r.rate = static_cast<double>(all.size()) / seconds;
  r.p50 = percentile(all, 0.50);
  r.p95 = percentile(all, 0.95);
  r.p99 = percentile(all, 0.99);
  return r;
}

// ---- the server process ----

struct Server {
  pid_t pid = -1;
  int port = 0;
  fs::path err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& extra_env) {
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

int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Server start_server(const fs::path& program, const fs::path& db, const fs::path& dir,
                    const std::vector<std::string>& env) {
  Server s;
  s.err = dir / "server.err";
  s.pid = spawn({program.string(), "--server", "--no-framework-debug", "--port", "0", "--db-path", db.string()},
                dir / "server.out", s.err, env);
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    std::string e = slurp(s.err);
    auto at = e.find("Running on http://127.0.0.1:");
    if (at != std::string::npos) {
      s.port = std::atoi(e.c_str() + at + 28);
      return s;
    }
    int st;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) throw std::runtime_error("the server ended: " + e);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server did not listen in time");
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// A body of `bytes` sent with one request; the answer's status.
int post_large(int port, const std::string& path, const std::string& content_type, const std::string& head,
               std::size_t bytes, const std::string& tail) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(head.size() + bytes + tail.size()) + "\r\n\r\n" + head;
  bool ok = send_all(fd, req.data(), req.size());
  std::string chunk(1 << 20, 'x');
  for (std::size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
  std::size_t left = bytes;
  while (ok && left > 0) {
    std::size_t n = std::min(left, chunk.size());
    ok = send_all(fd, chunk.data(), n);
    left -= n;
  }
  if (ok) ok = send_all(fd, tail.data(), tail.size());
  std::string buf;
  bool keep;
  int status = read_answer(fd, buf, keep);
  ::close(fd);
  return status;
}

void print_load(const char* what, const LoadResult& r) {
  std::printf("  %-44s %9.0f req/s  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms%s\n", what, r.rate, r.p50, r.p95, r.p99,
              r.failures ? ("  (" + std::to_string(r.failures) + " failed)").c_str() : "");
}

fs::path sibling_program(const char* argv0, const char* name) {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / name)) return self.parent_path() / name;
  (void)argv0;
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  fs::path program = sibling_program(argv[0], "corvane");
  fs::path init = sibling_program(argv[0], "initialize_db");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/corvane-request-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  const fs::path db = dir / "budget.db";
  const std::vector<std::string> env = {"FENNICK_CONFIG_DIR=" + (dir / "config").string(),
                                        "HOME=" + (dir / "home").string(), "FENNICK_DB_PATH=" + db.string()};
  int rc = 0;
  try {
    pid_t ip = spawn({init.string(), "--db-path", db.string(), "--skip-sample-scenarios"}, dir / "init.out",
                     dir / "init.err", env);
    if (wait_status(ip) != 0) throw std::runtime_error("initialize_db failed: " + slurp(dir / "init.err"));

    Server s = start_server(program, db, dir, env);
    std::printf("Server request path (%s, %.1f s per load run, one machine shared with the client)\n",
                program.c_str(), seconds);
    const std::string json_path = "/api/forecast/ui-parameters?profile_id=1";
    for (int i = 0; i < 200; ++i) one_get(s.port, json_path);  // warm

    std::printf("\nThroughput and latency:\n");
    for (bool keep : {true, false}) {
      for (int clients : {1, 16, 64}) {
        double json_rate = 0;
        for (const char* path : {json_path.c_str(), "/"}) {
          auto r = run_load(s.port, path, clients, keep, seconds);
          std::string label = std::string(path == json_path ? "GET /api/forecast/ui-parameters" : "GET /") + ", " +
                              std::to_string(clients) + (clients == 1 ? " client" : " clients") + ", " +
                              (keep ? "keep-alive" : "new conn");
          print_load(label.c_str(), r);
          if (path == json_path) json_rate = r.rate;
          else std::printf("    JSON route's rate / index page's rate: %.2f\n", r.rate > 0 ? json_rate / r.rate : 0.0);
        }
      }
    }

    // A normal request while 300 connections are open and send nothing.
    {
      std::vector<int> idle;
      for (int i = 0; i < 300; ++i) idle.push_back(connect_to(s.port));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto t = five_gets(s.port, json_path);
      std::printf("\nGET beside 300 idle connections: median %.2f ms, slowest %.2f ms (status %d)\n", t.median,
                  t.slowest, t.status);
      for (int fd : idle)
        if (fd >= 0) ::close(fd);
    }

    // A normal request while sixteen connections (as many as the server has
    // workers on most machines) send a JSON body a byte at a time.
    {
      std::vector<int> slow;
      for (int i = 0; i < 16; ++i) {
        int fd = connect_to(s.port);
        std::string head = "POST /api/forecast/ui-parameters HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
        if (fd >= 0 && send_all(fd, head.data(), head.size())) slow.push_back(fd);
        else if (fd >= 0) ::close(fd);
      }
      std::atomic<bool> trickling{true};
      std::thread trickle([&] {
        while (trickling) {
          for (int fd : slow) send_all(fd, " ", 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t = five_gets(s.port, json_path);
      trickling = false;
      trickle.join();
      std::printf("GET beside 16 bodies trickling in a byte at a time: median %.2f ms, slowest %.2f ms (status %d)\n",
                  t.median, t.slowest, t.status);
      for (int fd : slow) ::close(fd);
    }

    // 10 s of 1,000 new connections a second that send nothing and stay
    // open, then one normal request.
    {
      std::vector<int> flood;
      std::size_t failed_connects = 0;
      const auto start = Clock::now();
      for (int tick = 0; tick < 100; ++tick) {
        for (int i = 0; i < 100; ++i) {
          int fd = connect_to(s.port);
          if (fd < 0) ++failed_connects;
          else flood.push_back(fd);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
      }
      auto [st, ms] = one_get(s.port, json_path);
      auto [st2, ms2] = one_get(s.port, "/");
      // How the server treated the flood: connections it still holds, and
      // those it closed (pushed out, timed out) or refused with 503.
      std::size_t closed = 0, refused = 0;
      for (int fd : flood) {
        char b[256];
        ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) ++closed;
        else if (n > 0 && std::strncmp(b, "HTTP/1.1 503", 12) == 0) ++refused;
      }
      std::printf("GET right after a 10 s flood of 1,000 idle connections/s: %.2f ms (status %d); GET / %.2f ms "
                  "(status %d)\n",
                  ms, st, ms2, st2);
      std::printf("  flood: %zu opened, %zu closed by the server, %zu answered 503, %zu connects failed\n",
                  flood.size(), closed, refused, failed_connects);
      for (int fd : flood) ::close(fd);
    }

    // Resident memory around large bodies.
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int i = 0; i < 50; ++i) one_get(s.port, json_path);
      double rest = rss_mb(s.pid);
      const std::size_t big = 50u << 20;
      const std::string boundary = "----corvane-bench-boundary";
      auto field = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
      };
      // A statement form whose account type is refused once the whole form
      // has arrived: the layer's cost of a large upload, nothing imported.
      std::string head = field("institution_name", "Bench Bank") + field("account_type", "savings_account") + "--" +
                         boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"statement.csv\"\r\n"
                         "Content-Type: text/csv\r\n\r\nDate,Description,Amount\n";
      std::string tail = "\r\n--" + boundary + "--\r\n";
      std::vector<int> statuses;
      for (int i = 0; i < 12; ++i)
        statuses.push_back(post_large(s.port, "/api/upload-transactions", "multipart/form-data; boundary=" + boundary,
                                      head, big, tail));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      double after_uploads = rss_mb(s.pid);
      std::vector<int> json_statuses;
      for (int i = 0; i < 12; ++i)
        json_statuses.push_back(post_large(s.port, "/api/forecast/ui-parameters", "application/json",
                                           "{\"profile_id\": 1, \"x\": \"", big, "\"}"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      double after_json = rss_mb(s.pid);
      auto list = [](const std::vector<int>& v) {
        std::string out;
        for (int x : v) {
          if (!out.empty()) out += ',';
          out += std::to_string(x);
        }
        return out;
      };
      std::printf("\nResident memory: at rest %.1f MB; after twelve 50 MB uploads %.1f MB (%+.1f MB, statuses %s); "
                  "after twelve 50 MB JSON bodies %.1f MB (%+.1f MB, statuses %s)\n",
                  rest, after_uploads, after_uploads - rest, list(statuses).c_str(), after_json, after_json - rest,
                  list(json_statuses).c_str());
    }

    ::kill(s.pid, SIGTERM);
    int st = wait_status(s.pid);
    if (st != 0) std::printf("server ended with status %d\n", st);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request_path_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
