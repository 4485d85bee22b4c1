// The program's one entry for both roles: with `--server` it runs the API
// server in this process, otherwise the desktop launcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane::launcher {

struct EntryRoles {
  // The server's main program with its argument list (program name first,
  // the first `--server` removed); returns the exit status.
  std::function<int(std::vector<std::string>& args)> server;
  // The launcher's main program; all arguments but the program name are
  // ignored.
  std::function<int(const std::string& program_name)> launcher;
};

// Chooses the role from `argv` (program name first). For the server, the
// path after a two-word `--db-path` is copied, as written, into
// FENNICK_DB_PATH before the server's main program runs; the launcher
// leaves the environment alone.
int app_entry(const std::vector<std::string>& argv, const EntryRoles& roles);

}  // namespace corvane::launcher
