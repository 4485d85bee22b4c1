/*
 * Runs the real server once per build to make a finished database, caches it in the build tree and
 * starts test servers on copies of it. The cache lock is held from the stamp check to the end of
 * the copy, so parallel processes can't copy a half-prepared file. Each fixture owns a temporary
 * folder and the server working in it, and collects the answers in a transcript. The SQL helpers
 * open the database file directly, without going through the server.
 */
#include "served_database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <stdexcept>

#include "common/sqlite.h"
#include "ledger/app_paths.h"

namespace corvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kGridLimit = std::chrono::seconds(180);

// The prepared database lives in the build tree and is made once per build
// of the program (its size and time stamp mark which build made it): every
// test runs in a process of its own, and the Sample grid takes seconds. A
// lock file lets parallel test processes wait for the one that prepares it.
class CacheLock {
 public:
  // O_CLOEXEC keeps the descriptor out of the server started while the lock is held.
  explicit CacheLock(const fs::path& file) : fd_(::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
    // Blocks until the holder lets go. A signal can end the wait early with EINTR, which only
    // means trying again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + file.string());
    }
  }
  ~CacheLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A copy would unlock and close the same descriptor twice.
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  int fd_;
};

std::string program_stamp() {
  const fs::path program = corvane_program();
  auto when = fs::last_write_time(program).time_since_epoch().count();
  return std::to_string(fs::file_size(program)) + " " + std::to_string(when);
}

void prepare_into(const fs::path& db) {
  TempDir scratch;
  auto server = std::make_unique<ServerProcess>(corvane_program(), serving_args(db), base_env(scratch.path()));
  if (!server->wait_until_listening())
    throw std::runtime_error("the server did not start: " + server->out() + server->err());
  // The tag alone isn't enough: the output must also hold the success message before the database
  // counts as prepared.
  if (!server->wait_for_stdout("[scenario-background]", kGridLimit) ||
      server->out().find("Sample scenarios ready") == std::string::npos)
    throw std::runtime_error("the Sample grid was not stored: " + server->out());
  // The server saves as it shuts down, so the files are ready to copy only after a clean exit.
  server->signal(SIGTERM);
  if (server->wait_for_exit() != 0) throw std::runtime_error("the server did not stop cleanly");
}

// In write-ahead mode SQLite may keep recent commits in `-wal`, so the companions travel with the
// main file.
const char* const kSuffixes[] = {"", "-wal", "-shm"};

}  // namespace

std::map<std::string, std::string> base_env(const fs::path& root, const std::map<std::string, std::string>& env) {
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  auto out = private_env(root);
  // Blanked before `env` is applied, so a test can still set one of these itself.
  for (const char* name : {"PLAID_CLIENT_ID", "PLAID_SECRET", "PLAID_ENVIRONMENT", "PLAID_ACCESS_TOKEN",
                           "FENNICK_TOKEN_KEY", "FENNICK_TOKEN_BACKEND", "FENNICK_PLAID_BASE_URL"})
    out[name] = "";
  for (const auto& [k, v] : env) out[k] = v;
  return out;
}

fs::path copy_prepared_database(const fs::path& folder) {
  const fs::path cache = PREPARED_CACHE_DIR;
  fs::create_directories(cache);
  CacheLock lock(cache / "lock");
  const fs::path prepared = cache / "prepared.db";
  const std::string stamp = program_stamp();
  std::error_code ec;
  if (!fs::exists(prepared) || !fs::exists(cache / "stamp") || read_text(cache / "stamp") != stamp) {
    // An old log must not be left beside a newly made database.
    for (const char* suffix : kSuffixes) fs::remove(prepared.string() + suffix, ec);
    fs::remove(app_paths::live_forecast_path(prepared), ec);
    fs::remove(cache / "stamp", ec);
    prepare_into(prepared);
    // Written last: if preparing throws or the process dies, no stamp exists and the next caller
    // starts over.
    write_text(cache / "stamp", stamp);
  }
  const fs::path db = folder / "budget.db";
  for (const char* suffix : kSuffixes) {
    fs::path from = prepared.string() + suffix;
    // A clean close can remove the companions, so missing ones are skipped. SQLite finds them by
    // name, hence `prepared.db-wal` becomes `budget.db-wal`.
    if (fs::exists(from)) fs::copy_file(from, db.string() + suffix, fs::copy_options::overwrite_existing);
  }
  fs::copy_file(app_paths::live_forecast_path(prepared), app_paths::live_forecast_path(db),
                fs::copy_options::overwrite_existing);
  return db;
}

ServedDatabase::ServedDatabase(std::map<std::string, std::string> env,
                               const std::function<void(const fs::path& db)>& before_start) {
  db_ = copy_prepared_database(dir_.path());
  home_ = dir_ / "home";
  if (before_start) before_start(db_);
  env_ = std::move(env);
  served_ = std::make_unique<ServedProgram>(db_, dir_.path(), base_env(dir_.path(), env_), std::chrono::seconds(120));
}

void ServedDatabase::restart() {
  // Reset first, because plain assignment would start the new server while the old one still had
  // the files open.
  served_.reset();
  served_ = std::make_unique<ServedProgram>(db_, dir_.path(), base_env(dir_.path(), env_), std::chrono::seconds(120));
}

// Members go in reverse order, so the server is destroyed before `dir_`, whose folder it works in.
ServedDatabase::~ServedDatabase() = default;

Reply ServedDatabase::noted(Reply r) {
  transcript_ += r.text;
  transcript_ += '\n';
  return r;
}

Reply ServedDatabase::get(const std::string& path) { return noted(served_->client().get(path)); }

Reply ServedDatabase::post(const std::string& path, const json& body) {
  return noted(served_->client().post(path, body));
}

Reply ServedDatabase::post_raw(const std::string& path, const std::string& raw, const std::string& content_type) {
  return noted(served_->client().post_raw(path, raw, content_type));
}

Reply ServedDatabase::del(const std::string& path) { return noted(served_->client().del(path)); }

void exec_sql(const fs::path& db, const std::string& sql) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  conn.exec(sql);
}

std::int64_t query_int(const fs::path& db, const std::string& sql) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  auto v = conn.scalar(sql);
  // NULL or a non-integer value gives 0 too, so 0 doesn't prove that a row was found.
  return v && v->is_int() ? v->as_int() : 0;
}

}  // namespace corvane::testing
