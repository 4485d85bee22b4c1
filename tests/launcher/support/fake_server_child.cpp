// A stand-in for the server child in launcher tests. It prints scripted
// progress lines, answers the launcher's routes on --port, and records what
// it was given (argv, working folder, FENNICK_DB_PATH), every request and
// every SIGTERM, one JSON object per line. Besides the launcher's routes it
// renames a profile (POST /api/profiles/rename), as the browser would.
//
//   fake_server_child [--server] [--port N] [--db-path P] ...   a server
//   fake_server_child --client N                                 holds a connection to port N
//   fake_server_child --socket-heir MS                           (started by a server, below)
//
// Environment: CORVANE_FAKE_SCRIPT names a JSON file, CORVANE_FAKE_RECORD the
// record file. Script keys (all optional):
//   "lines":          [{"text": "...", "stderr": false, "delay_ms": 0}] before listening
//                     ("hex": "6361..." in place of "text" for bytes that are not UTF-8)
//   "flood_bytes":    bytes of filler lines written first, then "flood done"
//   "exit_status":    after the lines, exit with this status instead of listening
//   "listen":         false: print the lines, then wait without listening
//   "profiles":       [{"id": 1, "name": "Personal"}], "active": 1
//   "setup_complete": ["1", ...] profile ids whose setup is complete
//   "ignore_sigterm": true: SIGTERM is recorded and otherwise ignored
//   "switch_lines":   false: a switch prints nothing
//   "switch_delay_ms": pause before the switch's "All caches ready" line
//   "socket_heir_ms": a process that is no server child (no --server) shares
//                     the listening socket and ends this long after the server
//   "stall_active_profile_gets": the first N GET /api/active-profile never answer
//   "request_log":    true: a line per answered request on stderr, as the server
//                     writes it ('127.0.0.1 - - "GET /path HTTP/1.1" 200')
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::mutex record_mu;
std::string record_path;
std::mutex state_mu;
json script = json::object();
std::vector<std::pair<int, std::string>> profiles;
int active = 1;

void record(json entry) {
  if (record_path.empty()) return;
  entry["pid"] = ::getpid();
  std::lock_guard lk(record_mu);
  std::ofstream out(record_path, std::ios::app);
  out << entry.dump() << "\n";
}

void print(const std::string& text, bool to_stderr = false) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  FILE* f = to_stderr ? stderr : stdout;
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Recorded in the handler, before the answer goes out: a SIGTERM that
// follows the answer must not end the process before its request is on record.
void record_request(const httplib::Request& req) {
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  record({{"kind", "request"},
          {"method", req.method},
          {"path", req.path},
          {"query", query},
          {"body", req.body},
          {"content_type", req.get_header_value("Content-Type")},
          // The monotonic clock, which the test process reads too.
          {"mono_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()}});
}

json profile_list() {
  json list = json::array();
  for (const auto& [id, name] : profiles) list.push_back({{"id", id}, {"name", name}});
  return list;
}

bool setup_complete(int id) {
  for (const auto& v : script.value("setup_complete", json::array()))
    if (v.get<std::string>() == std::to_string(id)) return true;
  return false;
}

void switch_lines(int id) {
  if (!script.value("switch_lines", true)) return;
  const std::string p = std::to_string(id);
  print("[profile-switch] Refreshing transfer detection for profile " + p + " \u2026");
  print("[profile-switch] Transfers refreshed.");
  print("[profile-switch] Refreshing shadow transactions for profile " + p + " \u2026");
  print("[profile-switch] Shadow transactions refreshed.");
  print("[profile-switch] DataCache ready.");
  print("[profile-switch] ForecastService ready.");
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("switch_delay_ms", 0)));
  print("[profile-switch] All caches ready.");
}

void install_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      record({{"kind", "signal"}, {"signal", sig}});
      if (script.value("ignore_sigterm", false)) continue;
      print("[shutdown] Saving forecast data before exit \u2026");
      print("[shutdown] Save complete.");
      std::_Exit(0);
    }
  }).detach();
}

// The socket's heir: holds the inherited listening socket until its parent
// (the server) has ended, then `linger_ms` longer.
int socket_heir(int linger_ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  int sig = 0;
  if (::getppid() != 1) sigwait(&set, &sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  return 0;
}

void start_socket_heir(const char* program, int listen_fd, int linger_ms) {
  const std::string ms = std::to_string(linger_ms);
  pid_t pid = ::fork();
  if (pid != 0) return;
  // The heir keeps the socket, not the output pipe.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::fcntl(listen_fd, F_SETFD, 0);
  ::execl(program, program, "--socket-heir", ms.c_str(), static_cast<char*>(nullptr));
  std::_Exit(127);
}

int hold_connection(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  print("connected");
  for (;;) ::pause();
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// cpp-httplib is a shared library built without ThreadSanitizer: the
// unsynchronised-looking fast paths of its own function-local statics
// (whose guards it reads without the sanitizer seeing it) are reported as
// races inside it. They are not this program's to judge.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

int main(int argc, char** argv) {
  int port = 0;
  json argv_json = json::array();
  for (int i = 0; i < argc; ++i) argv_json.push_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--client") == 0 && i + 1 < argc) return hold_connection(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--socket-heir") == 0 && i + 1 < argc) return socket_heir(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  if (const char* r = std::getenv("CORVANE_FAKE_RECORD")) record_path = r;
  if (const char* s = std::getenv("CORVANE_FAKE_SCRIPT")) {
    std::ifstream in(s);
    script = json::parse(in, nullptr, false);
    if (!script.is_object()) script = json::object();
  }
  for (const auto& p : script.value("profiles", json::array({{{"id", 1}, {"name", "Personal"}}})))
    profiles.emplace_back(p["id"].get<int>(), p["name"].get<std::string>());
  active = script.value("active", 1);
  const char* db = std::getenv("FENNICK_DB_PATH");
  record({{"kind", "start"},
          {"argv", argv_json},
          {"cwd", std::filesystem::current_path().string()},
          {"db_env", db ? json(db) : json(nullptr)}});
  install_sigterm();

  if (long flood = script.value("flood_bytes", 0L); flood > 0) {
    // Lines of 99 characters, each one different.
    char line[100];
    for (long written = 0; written < flood; written += 100) {
      std::snprintf(line, sizeof line, "%08ld %s", written / 100, std::string(90, 'x').c_str());
      print(line);
    }
    record({{"kind", "flood_done"}});
    print("flood done");
  }
  for (const auto& l : script.value("lines", json::array())) {
    if (int d = l.value("delay_ms", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    std::string text = l.value("text", "");
    if (l.contains("hex")) {  // bytes that need not be UTF-8
      text.clear();
      const std::string hex = l["hex"];
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    print(text, l.value("stderr", false));
  }
  if (script.contains("exit_status")) {
    std::fflush(nullptr);
    return script["exit_status"].get<int>();
  }
  if (!script.value("listen", true)) {
    for (;;) ::pause();
  }

  httplib::Server svr;
  int listen_fd = -1;
  svr.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd = sock;
  });
  if (script.value("request_log", false))
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      print(req.remote_addr + " - - \"" + req.method + " " + req.path + " " + req.version + "\" " +
                std::to_string(res.status),
            true);
    });
  auto reply = [](httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); };
  std::atomic<int> stalled_gets{script.value("stall_active_profile_gets", 0)};
  svr.Get("/api/active-profile", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    if (stalled_gets.fetch_sub(1) > 0) {
      // No answer, ever: the client gives up.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::lock_guard lk(state_mu);
    reply(res, {{"success", true}, {"profile_id", active}, {"profiles", profile_list()}});
  });
  svr.Post("/api/active-profile", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    json body = json::parse(req.body, nullptr, false);
    int id = body.is_object() && body.contains("profile_id") && body["profile_id"].is_number_integer()
                 ? body["profile_id"].get<int>()
                 : 0;
    bool changed = false;
    {
      std::lock_guard lk(state_mu);
      if (id > 0 && id != active) {
        active = id;
        changed = true;
      }
      reply(res, {{"success", true}, {"profile_id", active}});
    }
    if (changed) std::thread(switch_lines, id).detach();
  });
  svr.Get("/api/profiles", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    std::lock_guard lk(state_mu);
    reply(res, {{"success", true}, {"profiles", profile_list()}});
  });
  svr.Post("/api/profiles", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    std::lock_guard lk(state_mu);
    auto taken = [&](const std::string& n) {
      for (const auto& p : profiles)
        if (p.second == n) return true;
      return false;
    };
    std::string name = "New Profile";
    for (int i = 2; taken(name); ++i) name = "New Profile_" + std::to_string(i);
    int id = 1;
    for (const auto& p : profiles) id = std::max(id, p.first + 1);
    profiles.emplace_back(id, name);
    reply(res, {{"success", true}, {"profile", {{"id", id}, {"name", name}}}});
  });
  svr.Post("/api/profiles/rename", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body.contains("name")) return;
    std::lock_guard lk(state_mu);
    for (auto& p : profiles)
      if (p.first == body["id"].get<int>()) p.second = body["name"].get<std::string>();
    reply(res, {{"success", true}});
  });
  svr.Get("/api/setup/status", [&](const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    int id = req.has_param("profile_id") ? std::atoi(req.get_param_value("profile_id").c_str()) : 1;
    reply(res, {{"success", true}, {"setup_complete", setup_complete(id)}, {"profile_id", id}});
  });
  for (const char* path : {"/api/forecast/save", "/api/data/save"})
    svr.Post(path, [&](const httplib::Request& req, httplib::Response& res) {
      record_request(req);
      reply(res, {{"success", true}});
    });

  if (!svr.bind_to_port("127.0.0.1", port)) {
    print("cannot listen on port " + std::to_string(port), true);
    return 1;
  }
  if (int linger = script.value("socket_heir_ms", 0); linger > 0) start_socket_heir(argv[0], listen_fd, linger);
  print(" * Running on http://127.0.0.1:" + std::to_string(port), true);
  svr.listen_after_bind();
  return 0;
}
