/*
 * Gives tests isolated surroundings and real child processes to work with. The guard types change
 * process-wide state (a folder on disk, environment variables, the program clock) and undo it in
 * their destructors, so a test holds them as locals. The faketime helpers only build an argument
 * list or environment entries; the list can go to run_tool, which spawns the child with this
 * process's environment, including what an EnvGuard has set. The database helpers build a filled
 * file, overwrite part of it reproducibly and render query rows as text.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/clock.h"
#include "common/sqlite.h"

extern char** environ;

namespace corvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 1000; ++i) {
    // The process id separates test programs running at once and the atomic counter separates
    // folders within one. create_directory returns false for a name that already exists, so a
    // leftover folder just moves the loop to the next number.
    fs::path p = base / ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::weakly_canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the folder, and without them the entries inside
  // could not be deleted. The error_code overloads keep filesystem failures from throwing out of
  // the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name records the old value. Setting A to 1 and then to 2 still
  // restores what A held before the guard.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ClockGuard::ClockGuard(std::chrono::year_month_day day) { clock::set_fixed_date(day); }
ClockGuard::ClockGuard(std::chrono::sys_seconds instant) { clock::set_fixed_time(instant); }
// Ends with no fixed time rather than an earlier one, so an inner guard's end also unpins the
// clock for an outer guard.
ClockGuard::~ClockGuard() { clock::set_fixed_time(std::nullopt); }

void write_text(const fs::path& p, const std::string& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << contents;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> at_time_environment(const std::string& when) {
  // "$LIB" is expanded by the dynamic loader, as the faketime wrapper does.
  std::string preload = "/usr/$LIB/faketime/libfaketime.so.1";
  // Libraries already preloaded stay in the list, after faketime and separated by a colon.
  if (const char* outer = std::getenv("LD_PRELOAD"); outer && *outer) preload += std::string(":") + outer;
  return {{"FAKETIME", "@" + when}, {"LD_PRELOAD", preload}};
}

std::vector<std::string> at_time(const std::string& when, std::vector<std::string> args) {
  // A clock shared with an outer faketime run would be followed instead.
  std::vector<std::string> out{"env", "-u", "FAKETIME_SHARED"};
  // env reads NAME=value words until the first word without "=", which is the command, so these
  // must come before args.
  for (const auto& [name, value] : at_time_environment(when)) out.push_back(name + "=" + value);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

fs::path test_data(const std::string& relative) { return fs::path(CORVANE_TEST_DATA) / relative; }

void write_filled_database(const fs::path& db) {
  db::Connection c(db);
  // Row i=1 is dated 2024-02-02 with amount 1.25; days stop at 28, so each date is valid in any
  // month. VACUUM cannot run inside a transaction and therefore follows COMMIT.
  c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);"
         "CREATE TABLE user_preferences (profile_id INTEGER, setup_complete INTEGER);"
         "CREATE TABLE all_actual_transactions (date TEXT, amount REAL, hash_id TEXT, profile_id INTEGER, "
         "description TEXT);"
         "CREATE INDEX all_actual_hash ON all_actual_transactions (hash_id);"
         "CREATE TABLE forecast_by_day_user (day TEXT, type TEXT, child TEXT, amount REAL, category TEXT, "
         "profile_id INTEGER);"
         "INSERT INTO profiles VALUES (1, 'Personal');"
         "BEGIN;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
         "INSERT INTO all_actual_transactions SELECT printf('2024-%02d-%02d', i % 12 + 1, i % 28 + 1), i * 1.25, "
         "printf('%064x', i * 2654435761), 1, printf('PURCHASE AT STORE NUMBER %d', i) FROM n;"
         "COMMIT;"
         "VACUUM;");
}

void damage_file(const fs::path& file, double fraction, std::size_t bytes) {
  const auto size = fs::file_size(file);
  const auto at = static_cast<std::streamoff>(static_cast<double>(size) * fraction);
  std::string noise(bytes, '\0');
  // The fixed non-zero seed gives the same bytes on every run; from zero, the xor and shift steps
  // would yield only zeros.
  std::uint32_t x = 0x9E3779B9u;
  for (char& b : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xFF);
  }
  // Opening for reading as well as writing keeps the existing contents; ios::out alone would
  // truncate the file.
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  // Clamped so that the file never grows: with 8192 bytes, fraction 0.75 and 4096 bytes asked for,
  // only the last 2048 are overwritten.
  out.write(noise.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(bytes, size - static_cast<std::uintmax_t>(at))));
  if (!out) throw std::runtime_error("cannot damage " + file.string());
}

std::vector<std::string> rows_of(db::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  while (st.step()) {
    std::string line;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i) line += '|';
      Value v = st.col_value(i);
      line += v.is_null() ? std::string("NULL") : *v.text();
    }
    out.push_back(std::move(line));
  }
  return out;
}

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  // Changes the folder in the child only; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The parent's write ends are closed next, since a pipe reports end of file only once no writer
  // is left, and the loop below waits for that.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  ToolRun r;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are drained together, because a child blocked on a full pipe would never finish if
  // the other were read to its end first.
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished stream stays in the array
        // while the other continues.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call skips connect and falls through to return its own -1.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvane::testing
