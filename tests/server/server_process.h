// Runs the real program as a server child on a free port over a temporary
// database, collecting its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct ServerProcessOptions {
  // In a process group of its own (its id the process's), as a terminal
  // starts a program: a signal sent to that group reaches it and what stays
  // in its group, nothing of the test's.
  bool own_process_group = false;
};

class ServerProcess {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace in)
  // the test's environment.
  ServerProcess(const std::filesystem::path& program, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}, ServerProcessOptions options = {});
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The waits below end as soon as what they wait for happens; their limits
  // are meant for a first start in the sanitizer builds on a loaded machine.
  //
  // Waits until the standard error stream holds the "Running on" line; returns
  // the port it names, or nullopt when the process ended or time ran out.
  std::optional<int> wait_until_listening(std::chrono::milliseconds limit = std::chrono::seconds(180));
  // Waits until `text` appears on standard output.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(180));
  // Waits for the process to end; its exit status, or -1 when time ran out
  // (128 + n after signal n).
  int wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(180));
  void signal(int sig);
  pid_t pid() const { return pid_; }

  std::string out();
  std::string err();
  std::vector<std::string> out_lines();

 private:
  void drain(int fd, std::string& into);
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_reader_, err_reader_;
};

// The command line of a server child serving `db` on a free port:
// "--server --no-framework-debug --port 0 --db-path <db>".
std::vector<std::string> serving_args(const std::filesystem::path& db);
// An environment of the test's own below `root`: HOME and FENNICK_CONFIG_DIR
// there, and no database path from the user's settings.
std::map<std::string, std::string> private_env(const std::filesystem::path& root);

// The program under test: a copy of the build's `corvane` in a private
// resource root of this test process (the reference files and the front end
// linked in, the sample files copied), so that a server that finds the
// sample files stale regenerates the copy and never the checkout. Made on
// first use, removed when the process ends.
std::filesystem::path corvane_program();

}  // namespace corvane::testing
