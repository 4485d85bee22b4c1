// Shared helpers for the test programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::testing {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) environment variables for a test and puts
// the old values back on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Pins the program clock for the lifetime of the guard.
class ClockGuard {
 public:
  explicit ClockGuard(std::chrono::year_month_day day);
  explicit ClockGuard(std::chrono::sys_seconds instant);
  ~ClockGuard();
};

void write_text(const std::filesystem::path& p, const std::string& contents);
std::string read_text(const std::filesystem::path& p);

// A finished child process: its exit status (-1 when it did not exit
// normally) and everything it wrote.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs args[0] from PATH (or as a path) in `cwd` and waits for it,
// collecting both output streams.
ToolRun run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// `args` run with the program clock started at `when` ("YYYY-MM-DD
// HH:MM:SS", local time, then running) through libfaketime, set directly:
// the faketime wrapper turns a date into an offset from its own clock, which
// goes wrong when the whole suite already runs under faketime.
std::vector<std::string> at_time(const std::string& when, std::vector<std::string> args);
// The environment entries that do the same for a child started otherwise.
std::map<std::string, std::string> at_time_environment(const std::string& when);

// Folder of small fixture files checked into the tree.
std::filesystem::path test_data(const std::string& relative);

// Rows of a query, each rendered as "a|b|c" (NULL as "NULL", reals in their
// stored text form), for compact comparisons.
std::vector<std::string> rows_of(db::Connection& c, const std::string& sql);

// A database file the compatibility check accepts: the tables it requires,
// a few thousand transactions with an index (so that the file spans many
// pages) and no free page, so that damage anywhere hits pages in use.
void write_filled_database(const std::filesystem::path& db);
// Overwrites `bytes` bytes at `fraction` of the file's length with bytes of
// a fixed pseudo-random sequence, as a failing disk or a stray write would.
void damage_file(const std::filesystem::path& file, double fraction, std::size_t bytes = 4096);

// A new TCP connection to 127.0.0.1:`port` (a file descriptor the caller
// closes), or -1 when it is refused.
int connect_loopback(int port);

// Polls `pred` until it holds; false when it still does not after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace corvane::testing
