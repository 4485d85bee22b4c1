#include "launcher/server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "server/serve.h"

extern char** environ;

namespace corvane::launcher {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The child's state, shared with its reaper thread (which may outlive the
// handle while the child still runs).
struct ChildState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChildExit> exit;
};

class SpawnedChild : public ServerChild {
 public:
  SpawnedChild(pid_t pid, int pidfd, std::shared_ptr<ChildState> state)
      : pid_(pid), pidfd_(pidfd), state_(std::move(state)) {}
  ~SpawnedChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool send_signal(int sig) override {
    std::lock_guard lk(state_->mu);
    // Once reaped, the id may belong to another process: never signal it.
    if (state_->exit) return false;
    if (pidfd_ >= 0) return pidfd_send_signal(pidfd_, sig) == 0;
    // Without a pidfd the id is still ours: the child is not reaped yet, and
    // the reaper takes the same lock before it reaps.
    return ::kill(pid_, sig) == 0;
  }

  bool wait_for_exit(std::chrono::milliseconds limit) override {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->exit.has_value(); });
  }

  bool has_exited() override {
    std::lock_guard lk(state_->mu);
    return state_->exit.has_value();
  }

  std::optional<ChildExit> exit_status() override {
    std::lock_guard lk(state_->mu);
    return state_->exit;
  }

  pid_t pid() const override { return pid_; }

 private:
  pid_t pid_;
  int pidfd_;
  std::shared_ptr<ChildState> state_;
};

// The one thread that reaps the child: it waits for the exit without
// reaping, records it under the lock, and only then reaps.
void reap(pid_t pid, std::shared_ptr<ChildState> state) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  ChildExit exit;
  if (rc == 0) {
    exit.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    exit.code = info.si_status;
  } else {
    exit.code = -1;  // not ours to wait for (should not happen)
  }
  std::lock_guard lk(state->mu);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  state->exit = exit;
  state->cv.notify_all();
}

}  // namespace

std::string ChildExit::text() const { return fmt::format("{} {}", signalled ? "signal" : "status", code); }

namespace {

// How a child is started beyond its command and file actions.
struct SpawnSettings {
  bool search_path = false;
  // A process group of its own: the signals a terminal sends to the
  // launcher's group (Ctrl-C, the hang-up when it closes) reach only the
  // launcher, which then saves and ends the server in order. Sent to the
  // server as well, they would end it without the launcher's saves, or in
  // the middle of its own.
  bool own_group = false;
  // NAME=VALUE entries set in the child's environment, replacing the
  // launcher's own value of NAME.
  std::vector<std::string> environment;
};

// The launcher's environment with `extra` in place of its own values.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// posix_spawn of `argv` with the file actions given (nothing of the
// launcher's above standard error stays open), no blocked signals and
// default actions for the ones a child handles itself; the child with its
// reaper. Throws std::runtime_error with the reason.
std::shared_ptr<ServerChild> spawn_child(const std::vector<std::string>& command, posix_spawn_file_actions_t* fa,
                                         const SpawnSettings& settings) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (!settings.environment.empty()) {
    env_entries = child_environment(settings.environment);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = settings.environment.empty() ? environ : envp.data();
  // A listening socket held by the child would make it look like a server
  // on that port.
  posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (settings.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = settings.search_path ? ::posix_spawnp(&pid, argv[0], fa, &attr, argv.data(), env)
                                      : ::posix_spawn(&pid, argv[0], fa, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", command.front(), std::strerror(rc)));
  // Nobody but the reaper below waits for this child, so its id cannot be
  // taken by another process before the pidfd refers to it.
  int pidfd = pidfd_open(pid);
  auto state = std::make_shared<ChildState>();
  std::thread(reap, pid, state).detach();
  return std::make_shared<SpawnedChild>(pid, pidfd, state);
}

}  // namespace

StartedChild spawn_server_child(const ChildCommand& command) {
  if (command.argv.empty()) throw std::runtime_error("no program to start");
  int fds[2];
  // Close-on-exec, so that no other child (lsof, the browser opener) keeps
  // the write end open and the reader always sees the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  if (!command.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.working_dir.c_str());
  SpawnSettings settings;
  settings.own_group = true;
  // The server ends, saving first, when this launcher is gone without
  // having stopped it (killed outright, or crashed).
  settings.environment = {fmt::format("{}={}", server::LAUNCHER_PID_ENV, ::getpid())};
  std::shared_ptr<ServerChild> child;
  try {
    child = spawn_child(command.argv, &fa, settings);
  } catch (...) {
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ::close(fds[0]);
    throw;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return {std::move(child), fds[0]};
}

std::shared_ptr<ServerChild> spawn_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  try {
    SpawnSettings settings;
    settings.search_path = true;
    auto child = spawn_child(argv, &fa, settings);
    posix_spawn_file_actions_destroy(&fa);
    return child;
  } catch (...) {
    posix_spawn_file_actions_destroy(&fa);
    throw;
  }
}

void end_child(StartedChild& started, std::chrono::milliseconds wait) {
  // Closed first: a child blocked on a full pipe could not end on SIGTERM.
  if (started.output_fd >= 0) ::close(started.output_fd);
  started.output_fd = -1;
  if (!started.child) return;
  started.child->send_signal(SIGTERM);
  if (!started.child->wait_for_exit(wait)) {
    started.child->send_signal(SIGKILL);
    started.child->wait_for_exit(wait);
  }
  started.child.reset();
}

bool PendingStart::begin_spawn() {
  std::lock_guard lk(mu_);
  if (abandoned_) return false;
  spawning_ = true;
  return true;
}

bool PendingStart::finish_spawn(StartedChild& started) {
  std::lock_guard lk(mu_);
  spawning_ = false;
  // Nobody will take it: it stays with the caller.
  if (abandoned_ && !window_waits_) return false;
  started_ = std::exchange(started, {});
  cv_.notify_all();
  return true;
}

StartedChild PendingStart::take() {
  std::lock_guard lk(mu_);
  return std::exchange(started_, {});
}

StartedChild PendingStart::abandon(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  abandoned_ = true;
  if (spawning_) {
    window_waits_ = true;
    cv_.wait_for(lk, limit, [&] { return !spawning_; });
    window_waits_ = false;
  }
  return std::exchange(started_, {});
}

}  // namespace corvane::launcher
