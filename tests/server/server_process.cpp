/*
 * Spawns a server program as a child process, gathers its two output streams through pipes, and
 * lets tests wait for text, a port or an exit. One reader thread per stream appends to a shared
 * buffer under a mutex and wakes the waiters, which test their condition again after each chunk.
 * The exit status is collected by polling and then kept, and the destructor needs it before it
 * joins the readers. Helpers build the private program folder, arguments and environment a child
 * gets.
 */
#include "server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "ledger/app_paths.h"
#include "support/test_support.h"

extern char** environ;

namespace corvane::testing {

namespace {

namespace fs = std::filesystem;

class PrivateResourceRoot {
 public:
  PrivateResourceRoot() {
    const fs::path source = app_paths::resource_root();
    fs::create_directories(root_.path() / "bin");
    fs::create_directories(root_.path() / "backend");
    // The resources are found from the executable's own path, so the program
    // itself is linked in hard (or copied); the read-only resources are
    // linked.
    program_ = root_.path() / "bin" / fs::path(CORVANE_PROGRAM).filename();
    std::error_code ec;
    // The error_code form does not throw, so a failed link, for instance across file systems,
    // falls through to the copy.
    fs::create_hard_link(CORVANE_PROGRAM, program_, ec);
    if (ec) fs::copy_file(CORVANE_PROGRAM, program_);
    fs::create_directory_symlink(source / "backend" / "reference", root_.path() / "backend" / "reference");
    fs::create_directory_symlink(source / "frontend", root_.path() / "frontend");
    fs::copy(source / "sample_data", root_.path() / "sample_data", fs::copy_options::recursive);
  }
  const fs::path& program() const { return program_; }

 private:
  TempDir root_;
  fs::path program_;
};

}  // namespace

std::filesystem::path corvane_program() {
  static const PrivateResourceRoot root;
  return root.program();
}

ServerProcess::ServerProcess(const std::filesystem::path& program, std::vector<std::string> args,
                             std::map<std::string, std::string> env, ServerProcessOptions options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  // The char pointers below point into these strings, so the vector must not change once they are
  // taken.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Merging can add or replace a name but not remove one, so an inherited variable can only be
  // overridden.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, hence rc and not errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(rc));
  // Each reader ends when no process holds its pipe's write end any more, which is why the parent
  // closed its own copies above.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { drain(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { drain(fd, err_); });
}

ServerProcess::~ServerProcess() {
  if (wait_for_exit(std::chrono::milliseconds(0)) == -1) {
    ::kill(pid_, SIGKILL);
    wait_for_exit();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Runs on a reader thread; the blocking read happens without the lock, so a quiet stream never
// holds up the waiters.
void ServerProcess::drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  --open_streams_;
  cv_.notify_all();
}

// The predicate runs with mu_ held, so it must read out_ and err_ directly: calling out() or err()
// there would lock the mutex twice.
bool ServerProcess::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, pred);
}

std::optional<int> ServerProcess::wait_until_listening(std::chrono::milliseconds limit) {
  static const std::regex re("Running on http://[^:\\s]+:(\\d+)");
  std::smatch m;
  std::optional<int> port;
  // Two closed streams also end the wait, so a server that fails early gives nullopt without using
  // up the limit.
  wait_until(
      [&] {
        if (std::regex_search(err_, m, re)) port = std::stoi(m[1]);
        return port.has_value() || open_streams_ == 0;
      },
      limit);
  return port;
}

bool ServerProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
  // The wait also succeeds when both streams close, so the text is looked for once more to tell
  // the two apart.
  return wait_until([&] { return out_.find(text) != std::string::npos || open_streams_ == 0; }, limit) &&
         out().find(text) != std::string::npos;
}

// Checks at least once, so a limit of 0 is a plain poll. The status is kept because a child can be
// reaped only once.
int ServerProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // An exit with 1 gives 1; an end by SIGTERM (15) gives 143.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      // The output of a finished process is complete once both pipes close.
      wait_until([&] { return open_streams_ == 0; }, std::chrono::seconds(60));
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> serving_args(const std::filesystem::path& db) {
  // Port 0 lets the system choose, so the real number has to come from wait_until_listening.
  return {"--server", "--no-framework-debug", "--port", "0", "--db-path", db.string()};
}

std::map<std::string, std::string> private_env(const std::filesystem::path& root) {
  // A temporary folder of its own: servers of tests running beside it (some
  // killed on purpose mid-upload) leave upload copies in the shared one, which
  // this server's start-up would otherwise find and report.
  std::filesystem::create_directories(root / "tmp");
  return {{"FENNICK_CONFIG_DIR", (root / "config").string()},
          {"HOME", (root / "home").string()},
          {"TMPDIR", (root / "tmp").string()},
          {"FENNICK_DB_PATH", ""}};
}

// A child that has ended but is not yet reaped keeps its id, so the kill cannot hit a stranger
// before status_ is set.
void ServerProcess::signal(int sig) {
  // Once reaped, the id may already belong to another process.
  if (!status_) ::kill(pid_, sig);
}

std::string ServerProcess::out() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string ServerProcess::err() {
  std::lock_guard lk(mu_);
  return err_;
}

std::vector<std::string> ServerProcess::out_lines() {
  std::vector<std::string> lines;
  std::istringstream in(out());
  // A last line without its newline is returned too, so a running server may yield a partial one.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace corvane::testing
