// The server child as the launcher controls it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::launcher {

// How a child ended.
struct ChildExit {
  bool signalled = false;  // ended by a signal
  int code = 0;            // exit status, or the signal's number
  std::string text() const;  // "status 0", "signal 9"
};

// A running (or ended) server child. Only its own reaper waits for it, so a
// signal never reaches a process that merely got the same id later.
class ServerChild {
 public:
  virtual ~ServerChild() = default;
  // False when the child has already ended or the signal could not be sent.
  virtual bool send_signal(int sig) = 0;
  // True when the child has ended, waiting up to `limit` for it.
  virtual bool wait_for_exit(std::chrono::milliseconds limit) = 0;
  virtual bool has_exited() = 0;
  virtual std::optional<ChildExit> exit_status() = 0;
  virtual pid_t pid() const = 0;
};

// What a start hands over: the child and the read end of its merged output
// (-1 when it has none); the launcher's reader thread owns the descriptor.
struct StartedChild {
  std::shared_ptr<ServerChild> child;
  int output_fd = -1;
};

struct ChildCommand {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::filesystem::path working_dir;
};

// Starts a child or throws std::runtime_error with the reason.
using ChildStarter = std::function<StartedChild(const ChildCommand&)>;

// posix_spawn with standard output and error on one pipe, standard input
// inherited, in a process group of its own, with the launcher's environment
// and CORVANE_LAUNCHER_PID set to the launcher's process id (the server
// follows it: it saves and ends once the launcher is gone); signalled through
// a pidfd.
StartedChild spawn_server_child(const ChildCommand& command);

// posix_spawn of `argv` (argv[0] looked up in PATH when it holds no "/")
// with the launcher's standard input, output and error and environment;
// throws std::runtime_error with the reason when it cannot be started.
std::shared_ptr<ServerChild> spawn_program(const std::vector<std::string>& argv);

// Ends a child that nobody follows: its output is closed, then SIGTERM, and
// SIGKILL when it has not ended within `wait`.
void end_child(StartedChild& started, std::chrono::milliseconds wait);

// A child on its way from the start's worker thread, which spawns it, to the
// window, which takes it. When the window goes first (it was closed), the
// child is ended by whichever of the two comes last, so that no child
// outlives the window unseen.
class PendingStart {
 public:
  // The worker, before it spawns: false when the window has gone (spawn
  // nothing then).
  bool begin_spawn();
  // The worker, after the spawn (an empty `started` when it failed): the
  // child moves here for the window. False, and `started` left as it is,
  // when the window has gone without waiting for it: the caller ends it.
  bool finish_spawn(StartedChild& started);
  // The window: the spawned child, when there is one not taken yet.
  StartedChild take();
  // The window, going: waits up to `limit` for a spawn under way and
  // returns the child not taken yet, for the caller to end. A spawn that
  // ends after the limit is ended by its worker.
  StartedChild abandon(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool spawning_ = false;
  bool abandoned_ = false;
  bool window_waits_ = false;
  StartedChild started_;
};

}  // namespace corvane::launcher
