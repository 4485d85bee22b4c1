// The real program serving a database of the test's own, with a JSON client
// on its port: how the real-program suites start their servers.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "json_client.h"
#include "server_process.h"

namespace corvane::testing {

class ServedProgram {
 public:
  // Starts `program` serving `db` with private_env(root) and `env` on top,
  // and waits until it listens; throws with its output when it does not.
  ServedProgram(const std::filesystem::path& db, const std::filesystem::path& root,
                const std::map<std::string, std::string>& env = {},
                std::chrono::seconds read_timeout = std::chrono::seconds(60),
                const std::filesystem::path& program = corvane_program()) {
    auto merged = private_env(root);
    for (const auto& [k, v] : env) merged[k] = v;
    process_ = std::make_unique<ServerProcess>(program, serving_args(db), std::move(merged));
    auto port = process_->wait_until_listening();
    if (!port) throw std::runtime_error("the server did not start:\n" + process_->out() + process_->err());
    client_.emplace(*port, read_timeout);
  }
  ~ServedProgram() { stop(); }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // Ends the server with SIGTERM and waits for it (once).
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    process_->signal(SIGTERM);
    process_->wait_for_exit();
  }

  ServerProcess& process() { return *process_; }
  JsonClient& client() { return *client_; }

 private:
  std::unique_ptr<ServerProcess> process_;
  std::optional<JsonClient> client_;
  bool stopped_ = false;
};

}  // namespace corvane::testing
