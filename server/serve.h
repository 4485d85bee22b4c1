// The API server process: command line, ordered start-up with its progress
// lines, the shutdown on SIGTERM, and serving.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::server {

struct ServeOptions {
  // The command that starts this program as the server, without the server's
  // own options (for example {"/usr/bin/corvane", "--server"}). In the HTTP
  // layer's debug mode the supervising process starts its serving child
  // with it; empty means the running executable alone.
  std::vector<std::string> self_command;
};

// Runs the server with its command line (argv[0] is the program name) and
// returns the process's exit status: 0 after a stop, 1 for an incompatible
// database, a database file that cannot be created or written, a component
// that cannot be loaded or a port that cannot be bound, 2 for a bad command
// line. SIGTERM or SIGINT saves every forecast service and ends the process
// with status 0 without returning; a second one during the save ends it at
// once, unless it is the SIGTERM of the launcher that started the server
// (LAUNCHER_PID_ENV below).
int serve_main(int argc, char** argv, const ServeOptions& options = {});

// The environment variable that marks the serving child of a supervising
// process (its value is the supervisor's process id).
inline constexpr const char* SERVE_CHILD_ENV = "CORVANE_SERVE_CHILD";

// The environment variable that the launcher sets for its server child, to
// its own process id. The server follows that launcher: once it is gone
// without having stopped the server (killed outright, or crashed), the
// server saves and ends as on SIGTERM. The server takes the variable out of
// its environment, so nothing it starts inherits it.
inline constexpr const char* LAUNCHER_PID_ENV = "CORVANE_LAUNCHER_PID";

}  // namespace corvane::server

namespace corvane::server {

// The program entry's part of a server start. Given the whole argument list
// (program name first), returns nullopt when `--server` is absent; otherwise
// the list without its first `--server`, and in `db_path_env` the argument
// following `--db-path` (two-word form only, as written), which the entry
// exports as FENNICK_DB_PATH before any server code runs.
std::optional<std::vector<std::string>> server_arguments(const std::vector<std::string>& argv,
                                                         std::optional<std::string>& db_path_env);

}  // namespace corvane::server
