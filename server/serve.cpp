#include "server/serve.h"

#include <fmt/format.h>
#include <httplib.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appstate/scenario_gate.h"
#include "banklink/token_store.h"
#include "common/allocator.h"
#include "common/resources.h"
#include "common/sqlite.h"
#include "ledger/app_paths.h"
#include "ledger/schema_compatibility.h"
#include "server/app.h"
#include "server/banklink_routes.h"
#include "server/database_report.h"
#include "server/forecast_routes.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/ledger_data_routes.h"
#include "server/ledger_edits.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/profile_import.h"
#include "server/profile_routes.h"
#include "server/sample_profile_routes.h"
#include "server/scenario_analysis_routes.h"
#include "server/scenario_dimension_routes.h"
#include "server/server_lock.h"
#include "server/setup_seed_routes.h"
#include "server/setup_status_routes.h"
#include "server/state.h"
#include "server/upload_routes.h"
#include "server/warmup.h"

extern char** environ;

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct PreloadResult {
  std::string name;
  std::optional<double> seconds;  // nullopt: failed or not reached
};

// The route modules bind their handlers here.
void register_routes() {
  register_forecast_settings_routes();
  register_scenario_dimension_routes();
  register_setup_seed_routes();
  register_scenario_analysis_routes();
  register_cashflow_routes();
  register_mark_routes();
  register_banklink_routes();
  register_sample_profile_routes();
  register_profile_import_routes();
  register_profile_routes();
  register_setup_status_routes();
  register_ledger_data_routes();
  register_upload_routes();
  register_forecast_routes();
}

struct CommandLine {
  bool debug = false;
  std::string host = "127.0.0.1";
  int port = 5002;
  std::string db_path;
  bool no_framework_debug = false;
};

// nullopt and `status` set when the process must end (help or a bad line).
std::optional<CommandLine> read_command_line(int argc, char** argv, int& status) {
  CommandLine cl;
  cl.db_path = app_paths::configured_database_path().string();
  CLI::App app{"Corvane Budgeting API server", "serve"};
  app.add_flag("--debug", cl.debug, "Print cumulative step timings for slow UI actions");
  app.add_option("--host", cl.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", cl.port, "Port to listen on")->capture_default_str();
  app.add_option("--db-path", cl.db_path, "Database file")->capture_default_str();
  app.add_flag("--no-framework-debug", cl.no_framework_debug,
               "Disable the HTTP framework's debug mode (no supervising process)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    status = app.exit(e);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "serve: error: " << e.what() << std::endl;
    status = 2;
    return std::nullopt;
  }
  return cl;
}

// ---- shutdown on SIGTERM or SIGINT ----

// How long the stop waits for other connections (a read in progress, a
// scenario cell being written) before it leaves the log beside the file.
constexpr std::chrono::seconds kExitCheckpointWait{3};

// Copies the database's write-ahead log into the file, truncates it and
// keeps the file's write lock until the process ends, so that no write of a
// thread still running adds to the log afterwards: the file alone then
// holds everything (a copy of it is a whole backup). Waits at most `wait`
// for other connections. Why it could not, or nullopt.
std::optional<std::string> make_database_whole_for_exit(const fs::path& db, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (db.empty() || !fs::exists(db, ec)) return std::nullopt;
  const fs::path log = db.string() + "-wal";
  const auto until = Clock::now() + wait;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  try {
    auto conn = std::make_unique<db::Connection>(db, db::OpenMode::ReadWrite, wait);
    std::string why;
    for (;;) {
      if (!conn->truncate_log(left(), &why)) return why;
      conn->set_busy_timeout(left());
      conn->exec("BEGIN IMMEDIATE");
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(log, size_ec);
      if (size_ec || size == 0) {
        // Held until the process ends.
        static std::unique_ptr<db::Connection> held;
        held = std::move(conn);
        return std::nullopt;
      }
      // A writer came in between: copy its pages too.
      conn->exec("ROLLBACK");
      if (Clock::now() >= until) return "it is in use";
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The files the server writes through a temporary file beside them.
std::vector<fs::path> files_written_through_temporaries() {
  std::vector<fs::path> written;
  if (auto live = live_rules_path()) written.push_back(*live);
  written.push_back(banklink::default_token_file_path());
  return written;
}

// What the work a stop cuts off leaves: the copies of uploads still being
// received or imported, and writes under way. Nothing of this run is then
// left for the next start to report.
void remove_cut_off_temporary_files() {
  remove_own_temporary_files(upload_temp_dir(), files_written_through_temporaries());
}

[[noreturn]] void shutdown_and_exit() {
  print_line("[shutdown] Saving forecast data before exit \xE2\x80\xA6");
  // A Sample bootstrap in progress runs to its end first (it is short).
  wait_until_sample_bootstrap_ends();
  try {
    if (hooks().save_all_forecast_services) {
      for (const auto& failure : hooks().save_all_forecast_services())
        print_line("[shutdown] ForecastService save failed: " + failure);
    }
  } catch (const std::exception& e) {
    print_line(std::string("[shutdown] ForecastService save failed: ") + e.what());
  }
  if (auto why = make_database_whole_for_exit(db_path(), kExitCheckpointWait))
    print_line("[shutdown] The database's write-ahead log stays beside the file until the next start: " + *why);
  // Request threads, warm-up and scenario work are cut off, not awaited.
  remove_cut_off_temporary_files();
  print_line("[shutdown] Save complete.");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// Ends the process as the signal's default action would.
[[noreturn]] void end_by_signal(int sig) {
  remove_cut_off_temporary_files();
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// SIGTERM and SIGINT (Ctrl-C) are blocked in every thread from here on and
// taken by one thread. The first starts the save on a thread of its own,
// outside the signal context; a second one while it saves ends the process
// at once (every save is one transaction, so nothing is left half-written).
// Not so the SIGTERM of `launcher`, the launcher that started this server:
// its stop sends SIGTERM however the stop began (also when a desktop
// session's end already sent this process its own), and kills the server
// when it has not ended 5 s later; nor the SIGTERM this process sends itself
// once its launcher is gone.
void install_shutdown_handler(std::optional<pid_t> launcher) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, launcher] {
    pthread_setname_np(pthread_self(), "serve-shutdown");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::thread([] {
      pthread_setname_np(pthread_self(), "serve-save");
      shutdown_and_exit();
    }).detach();
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&set, &info) < 0) continue;
      const bool launchers_stop = info.si_signo == SIGTERM && info.si_code == SI_USER &&
                                  (info.si_pid == ::getpid() || (launcher && info.si_pid == *launcher));
      if (!launchers_stop) end_by_signal(info.si_signo);
    }
  }).detach();
}

// Why the database file cannot be created or opened for writing, or nullopt
// when it can: the file must open for reading and writing (when it exists),
// and its folder must take new files (the file itself, its write-ahead log
// and shared-memory index).
std::optional<std::string> database_unwritable_reason(const fs::path& db) {
  std::error_code ec;
  const fs::path dir = db.parent_path().empty() ? fs::path(".") : db.parent_path();
  if (fs::exists(db, ec)) {
    if (fs::is_directory(db, ec)) return "it is a folder";
    int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("it cannot be opened for writing ({})", std::strerror(errno));
    ::close(fd);
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return fmt::format("its folder {} does not take new files ({})", dir.string(), std::strerror(errno));
  return std::nullopt;
}

// The time a request body (up to 1 MiB) has to arrive, scaled by the test
// setting CORVANE_TEST_BODY_TIMEOUT_SCALE (a factor above 0 and at most 1,
// default 1), so that a test can see bodies time out in seconds.
std::chrono::milliseconds scaled_body_timeout(std::chrono::milliseconds normal) {
  const char* v = std::getenv("CORVANE_TEST_BODY_TIMEOUT_SCALE");
  if (!v || !*v) return normal;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  if (end == v || !(f > 0 && f <= 1)) return normal;
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(normal.count()) * f));
}

// ---- debug mode: a supervising process and its serving child ----

volatile sig_atomic_t g_serving_child = 0;

void forward_interrupt(int) {
  if (g_serving_child > 0) ::kill(static_cast<pid_t>(g_serving_child), SIGINT);
}

int supervise(int argc, char** argv, const ServeOptions& options) {
  std::vector<std::string> args = options.self_command;
  if (args.empty()) args.push_back(resources::executable_path().string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  std::string marker = fmt::format("{}={}", SERVE_CHILD_ENV, ::getpid());
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(SERVE_CHILD_ENV) + "=", 0) != 0) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);

  // The child runs in a process group of its own, so that Ctrl-C in a
  // terminal reaches it once, forwarded by this process, and it saves.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = 0;
  int rc = posix_spawn(&child, cargs[0], nullptr, &attr, cargs.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc == 0) {
    g_serving_child = child;
    struct sigaction sa {};
    sa.sa_handler = forward_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
  }
  if (rc != 0) {
    std::fprintf(stderr, "serve: cannot start the serving process: %s\n", std::strerror(rc));
    return 1;
  }
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

// True in the serving child of a supervising process. The child ends with its
// supervisor (it is sent SIGTERM, which saves and exits), so it never keeps
// the port after the supervisor is gone.
bool is_serving_child() {
  const char* v = std::getenv(SERVE_CHILD_ENV);
  if (!v || !*v) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (std::to_string(::getppid()) != v) std::_Exit(1);  // the supervisor is already gone
  return true;
}

// ---- a server started by the launcher ends with it ----

// The launcher that started this process (LAUNCHER_PID_ENV), taken out of
// the environment; nullopt for a server started otherwise.
std::optional<pid_t> take_launcher_pid() {
  std::optional<pid_t> launcher;
  if (const char* v = std::getenv(LAUNCHER_PID_ENV); v && *v) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(v, &end, 10);
    if (errno == 0 && *end == '\0' && pid > 1 && pid <= std::numeric_limits<pid_t>::max())
      launcher = static_cast<pid_t>(pid);
  }
  ::unsetenv(LAUNCHER_PID_ENV);
  return launcher;
}

// Once the launcher is gone, this process sends itself SIGTERM: the shutdown
// handler saves and ends it as the launcher's own stop would have. Called
// after the handler is installed. A launcher that is gone already (this
// process has another parent by now) ends it at once. Without pidfds (a
// kernel older than 5.3) the server runs on, and the launcher's next start
// ends it as a stale server.
void follow_launcher(pid_t launcher) {
  // Its output goes to the launcher's pipe, which nobody reads once the
  // launcher is gone: a line written then fails instead of ending the
  // process before its save.
  ::signal(SIGPIPE, SIG_IGN);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0));
  // Only while the launcher is this process's parent does its id name it
  // (the id of a launcher that is gone may be another process's).
  if (::getppid() != launcher) {
    if (pidfd >= 0) ::close(pidfd);
    ::kill(::getpid(), SIGTERM);
    return;
  }
  if (pidfd < 0) return;
  std::thread([pidfd] {
    pthread_setname_np(pthread_self(), "serve-launcher");
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

}  // namespace

int serve_main(int argc, char** argv, const ServeOptions& options) {
  // Before any thread starts: the environment is changed here.
  const std::optional<pid_t> launcher = take_launcher_pid();

  // Request threads use SQLite side by side; its allocation statistics take
  // one process-wide lock around every allocation, which nothing here reads.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  // 1. First line of the process.
  print_line("[startup] booting: importing modules\xE2\x80\xA6");
  const auto t0 = Clock::now();
  Hooks& h = hooks();

  // 2. Heavy components on a second thread while the HTTP layer starts.
  std::vector<PreloadResult> preload;
  for (const auto& c : h.preload_components) preload.push_back({c.name, std::nullopt});
  std::thread preimport([&] {
    pthread_setname_np(pthread_self(), "serve-preimport");
    for (std::size_t i = 0; i < h.preload_components.size(); ++i) {
      const auto t = Clock::now();
      try {
        if (h.preload_components[i].load) h.preload_components[i].load();
        preload[i].seconds = since(t);
      } catch (const std::exception& e) {
        print_line(fmt::format("[startup]   pre-import {} FAILED: {}", preload[i].name, e.what()));
        break;
      }
    }
  });

  // 3. The HTTP layer.
  {
    const auto t = Clock::now();
    print_line(fmt::format("[startup]   cpp-httplib {} imported in {}s", CPPHTTPLIB_VERSION, seconds_text(since(t))));
  }

  // 4. and 5.
  {
    const auto t = Clock::now();
    preimport.join();
    double waited = since(t);
    if (waited > 0.1) print_line(fmt::format("[startup]   waited {}s for backend pre-imports", seconds_text(waited)));
    for (const auto& r : preload)
      if (r.seconds) print_line(fmt::format("[startup]   {} imported in {}s", r.name, seconds_text(*r.seconds)));
  }

  // 6. What the pre-load did not load; a second failure ends the process.
  for (std::size_t i = 0; i < preload.size(); ++i) {
    if (preload[i].seconds || !h.preload_components[i].load) continue;
    try {
      h.preload_components[i].load();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "serve: cannot load %s: %s\n", preload[i].name.c_str(), e.what());
      return 1;
    }
  }

  // 8. Bank credentials (a missing or unreadable .env file is no failure).
  try {
    if (h.load_env) h.load_env();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: bank credentials not loaded: %s\n", e.what());
  }

  // 9.
  print_line(fmt::format("[startup] imports complete ({}s)", seconds_text(since(t0))));

  // 10. and 11. Process-wide state and the routes.
  set_db_path(app_paths::configured_database_path());
  set_active_profile_id(1);
  appstate::scenario_gate().set_cell_computer(h.compute_scenario_cell);
  register_routes();

  // 12. The command line; the chosen database file is exported again.
  int status = 0;
  auto cl = read_command_line(argc, argv, status);
  if (!cl) return status;
  fs::path db;
  try {
    db = app_paths::ensure_database_parent(cl->db_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: cannot use the database path: %s\n", e.what());
    return 1;
  }
  // A file that cannot be written would fail every request: refuse it now.
  if (auto why = database_unwritable_reason(db)) {
    std::fprintf(stderr, "serve: cannot use the database file %s: %s\n", db.c_str(), why->c_str());
    return 1;
  }
  // In the HTTP layer's debug mode this process only supervises: the
  // serving child does all that follows, from the lock on.
  if (!cl->no_framework_debug && !is_serving_child()) return supervise(argc, argv, options);

  // One server per database file: a second one refuses to start before it
  // reads or writes anything of the file, naming the first. The file is
  // read only under this lock: a file another server writes (under this
  // name or another) can be read in the middle of its writes and look
  // damaged.
  std::unique_ptr<ServerLock> server_lock;
  try {
    server_lock = ServerLock::take(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: %s\n", e.what());
    return 1;
  }
  for (const auto& line : database_report_lines(db)) print_line(line);
  set_db_path(db);
  ::setenv("FENNICK_DB_PATH", db.c_str(), 1);

  // 13. and 14. Rule files.
  try {
    app_paths::copy_legacy_live_rules_if_needed(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: legacy rule file not copied: %s\n", e.what());
  }
  if (h.configure_forecast_paths) set_rule_file_paths(h.configure_forecast_paths(db));

  // 15. An incompatible file ends the process before it listens.
  schema_compatibility::CompatibilityResult compat;
  try {
    compat = schema_compatibility::require_compatible_database(db);
  } catch (const schema_compatibility::IncompatibleDatabaseError& e) {
    std::fprintf(stderr, "IncompatibleDatabaseError: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: cannot inspect the database file: %s\n", e.what());
    return 1;
  }

  // 16.
  set_instrument_timings(cl->debug);

  // 18.
  install_shutdown_handler(launcher);
  if (launcher) follow_launcher(*launcher);

  // What a killed run of the server left: temporary copies of uploads and
  // temporary files of rule-file and token-file writes.
  {
    const auto removed = remove_leftovers(upload_temp_dir(), files_written_through_temporaries());
    if (!removed.empty())
      print_line(fmt::format("[startup] removed {} temporary file(s) an interrupted run left behind", removed.size()));
  }

  // A profile whose creation did not finish was never listed: what it
  // wrote goes.
  remove_unfinished_profiles(db);

  // 19. Bootstrap, warm-up, then the background Sample precompute.
  auto sample_id = run_sample_bootstrap(db, compat.is_fresh());
  warmup_caches(active_profile_id(), db);
  // What the warm-up freed goes back to the system before the server rests.
  release_freed_memory();
  if (sample_id) start_sample_scenarios_background(*sample_id, db);

  // 20. and 21.
  AppConfig config;
  config.template_dir = app_paths::resource_path({"frontend", "templates"});
  config.static_dir = app_paths::resource_path({"frontend", "static"});
  config.host = cl->host;
  config.connections.body_timeout = scaled_body_timeout(config.connections.body_timeout);
  HttpApp app(config);
  if (!app.bind(cl->port)) {
    std::fprintf(stderr, "serve: cannot listen on %s port %d\n", cl->host.c_str(), cl->port);
    return 1;
  }
  std::string shown_host = cl->host.find(':') != std::string::npos ? "[" + cl->host + "]" : cl->host;
  server_lock->set_port(app.bound_port());
  std::fprintf(stderr, " * Running on http://%s:%d\n", shown_host.c_str(), app.bound_port());
  std::fflush(stderr);
  return app.serve() ? 0 : 1;
}

}  // namespace corvane::server

namespace corvane::server {

std::optional<std::vector<std::string>> server_arguments(const std::vector<std::string>& argv,
                                                         std::optional<std::string>& db_path_env) {
  db_path_env.reset();
  if (argv.empty()) return std::nullopt;
  auto it = std::find(argv.begin() + 1, argv.end(), "--server");
  if (it == argv.end()) return std::nullopt;
  std::vector<std::string> args(argv.begin(), it);
  args.insert(args.end(), it + 1, argv.end());
  auto db = std::find(args.begin() + 1, args.end(), "--db-path");
  if (db != args.end() && db + 1 != args.end()) db_path_env = *(db + 1);
  return args;
}

}  // namespace corvane::server
