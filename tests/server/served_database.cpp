#include "served_database.h"

#include <httplib.h>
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

std::map<std::string, std::string> base_env(const fs::path& root) {
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  return {{"HOME", (root / "home").string()},
          {"FENNICK_CONFIG_DIR", (root / "config").string()},
          {"FENNICK_DB_PATH", ""},
          {"PLAID_CLIENT_ID", ""},
          {"PLAID_SECRET", ""},
          {"PLAID_ENVIRONMENT", ""},
          {"PLAID_ACCESS_TOKEN", ""},
          {"FENNICK_TOKEN_KEY", ""},
          {"FENNICK_TOKEN_BACKEND", ""},
          {"FENNICK_PLAID_BASE_URL", ""}};
}

std::unique_ptr<ServerProcess> serve(const fs::path& db, std::map<std::string, std::string> env) {
  return std::make_unique<ServerProcess>(
      corvane_program(),
      std::vector<std::string>{"--server", "--no-framework-debug", "--port", "0", "--db-path", db.string()},
      std::move(env));
}

// The prepared database lives in the build tree and is made once per build
// of the program (its size and time stamp mark which build made it): every
// test runs in a process of its own, and the Sample grid takes seconds. A
// lock file lets parallel test processes wait for the one that prepares it.
class CacheLock {
 public:
  explicit CacheLock(const fs::path& file) : fd_(::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + file.string());
    }
  }
  ~CacheLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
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
  auto server = serve(db, base_env(scratch.path()));
  if (!server->wait_until_listening())
    throw std::runtime_error("the server did not start: " + server->out() + server->err());
  if (!server->wait_for_stdout("[scenario-background]", kGridLimit) ||
      server->out().find("Sample scenarios ready") == std::string::npos)
    throw std::runtime_error("the Sample grid was not stored: " + server->out());
  server->signal(SIGTERM);
  if (server->wait_for_exit() != 0) throw std::runtime_error("the server did not stop cleanly");
}

const char* const kSuffixes[] = {"", "-wal", "-shm"};

}  // namespace

fs::path copy_prepared_database(const fs::path& folder) {
  const fs::path cache = PREPARED_CACHE_DIR;
  fs::create_directories(cache);
  CacheLock lock(cache / "lock");
  const fs::path prepared = cache / "prepared.db";
  const std::string stamp = program_stamp();
  std::error_code ec;
  if (!fs::exists(prepared) || !fs::exists(cache / "stamp") || read_text(cache / "stamp") != stamp) {
    for (const char* suffix : kSuffixes) fs::remove(prepared.string() + suffix, ec);
    fs::remove(app_paths::live_forecast_path(prepared), ec);
    fs::remove(cache / "stamp", ec);
    prepare_into(prepared);
    write_text(cache / "stamp", stamp);
  }
  const fs::path db = folder / "budget.db";
  for (const char* suffix : kSuffixes) {
    fs::path from = prepared.string() + suffix;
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
  auto merged = base_env(dir_.path());
  for (auto& [k, v] : env) merged[k] = v;
  server_ = serve(db_, std::move(merged));
  auto port = server_->wait_until_listening();
  if (!port) throw std::runtime_error("the server did not start: " + server_->out() + server_->err());
  port_ = *port;
}

ServedDatabase::~ServedDatabase() {
  server_->signal(SIGTERM);
  server_->wait_for_exit();
}

Reply ServedDatabase::finish(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.text = text;
  r.body = json::parse(text, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  transcript_ += text;
  transcript_ += '\n';
  return r;
}

namespace {

httplib::Client client_of(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(120));
  c.set_write_timeout(std::chrono::seconds(30));
  return c;
}

}  // namespace

Reply ServedDatabase::get(const std::string& path) {
  auto c = client_of(port_);
  auto res = c.Get(path.c_str());
  return res ? finish(res->status, res->body) : Reply{};
}

Reply ServedDatabase::post(const std::string& path, const json& body) {
  return post_raw(path, body.dump(), "application/json");
}

Reply ServedDatabase::post_raw(const std::string& path, const std::string& raw, const std::string& content_type) {
  auto c = client_of(port_);
  // Without a body the client still sends "Content-Length: 0".
  auto res = raw.empty() && content_type.empty() ? c.Post(path.c_str())
                                                 : c.Post(path.c_str(), raw, content_type.c_str());
  return res ? finish(res->status, res->body) : Reply{};
}

Reply ServedDatabase::del(const std::string& path) {
  auto c = client_of(port_);
  auto res = c.Delete(path.c_str());
  return res ? finish(res->status, res->body) : Reply{};
}

void exec_sql(const fs::path& db, const std::string& sql) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  conn.exec(sql);
}

std::int64_t query_int(const fs::path& db, const std::string& sql) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  auto v = conn.scalar(sql);
  return v && v->is_int() ? v->as_int() : 0;
}

}  // namespace corvane::testing
