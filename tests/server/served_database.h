// Real-binary fixtures of the bank-link, Sample and import route tests: a
// database whose Sample profile and scenario grid the real server has
// finished once per test program, and servers started on copies of it (so no
// test waits for the Sample bootstrap or its background grid).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {

// Copies the prepared database (with its write-ahead log) and its live rule
// file into `folder` as budget.db; returns the database path. The first call
// prepares it (a real server run until the Sample grid is stored).
std::filesystem::path copy_prepared_database(const std::filesystem::path& folder);

// private_env(root) with its folders made, and no bank credentials or token
// settings of the user's: `env` goes on top. The environment of every server
// these fixtures start.
std::map<std::string, std::string> base_env(const std::filesystem::path& root,
                                            const std::map<std::string, std::string>& env = {});

// The real server on a fresh copy of the prepared database.
class ServedDatabase {
 public:
  // `env` is added to the server's environment (HOME, FENNICK_CONFIG_DIR and
  // empty bank credentials are set already); `before_start` may change the
  // copied database before the server opens it.
  explicit ServedDatabase(std::map<std::string, std::string> env = {},
                          const std::function<void(const std::filesystem::path& db)>& before_start = {});
  ~ServedDatabase();

  Reply get(const std::string& path);
  Reply post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  // A POST whose body is `raw` with the given content type (empty: no body).
  Reply post_raw(const std::string& path, const std::string& raw, const std::string& content_type);
  Reply del(const std::string& path);
  // Stops the server (SIGTERM: it saves as it shuts down) and starts another
  // on the same files.
  void restart();

  const std::filesystem::path& db() const { return db_; }
  const std::filesystem::path& home() const { return home_; }
  ServerProcess& process() { return served_->process(); }
  // Every answer text received so far, in order.
  const std::string& transcript() const { return transcript_; }

 private:
  // The answer, added to the transcript.
  Reply noted(Reply r);

  TempDir dir_;
  std::filesystem::path db_;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServedProgram> served_;
  std::string transcript_;
};

// Runs one statement on the database file from the test process.
void exec_sql(const std::filesystem::path& db, const std::string& sql);
// The first column of the first row as an integer (0 without a row).
std::int64_t query_int(const std::filesystem::path& db, const std::string& sql);

}  // namespace corvane::testing
