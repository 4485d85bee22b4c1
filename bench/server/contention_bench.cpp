// The real server under write contention on a large ledger (profile 1 with
// a generated checking and card history):
//
//  - a burst of mixed ledger edits sent at once (splits, vendor and
//    transaction reassignments, category renames, transfer marks): their
//    statuses, "database is locked" answers and the slowest answer;
//  - rapid profile switches between profile 1 and the Sample: the warm-ups
//    they start, "database is locked" lines, and the server's threads and
//    resident memory before, at the peak and once the last warm-up is done.
//
//   server_contention_bench [rows] [--edits N] [--switches N]
//
// The program is the `corvane` built beside this benchmark, run with the
// faketime library preloaded at the last day of the shipped sample files,
// so that they count as fresh and nothing in the source tree is written.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/sqlite.h"
#include "ledger/bench_support.h"
#include "ledger/database_manager.h"
#include "sample/initialize_db.h"

extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The server child, its merged output collected by a thread of its own.
class Server {
 public:
  Server(const fs::path& program, const fs::path& db, const fs::path& cwd, const std::map<std::string, std::string>& env)
      : port_(bench::free_port()) {
    std::vector<std::string> args{program.string(), "--server",    "--no-framework-debug", "--port",
                                  std::to_string(port_), "--db-path", db.string()};
    child_ = bench::spawn(args, cwd, env);
    reader_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(child_.out, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Server() {
    ::kill(child_.pid, SIGTERM);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    reader_.join();
    ::close(child_.out);
  }
  // Waits until the output holds `text` `times` times; false when the
  // process ended first or `limit` passed.
  bool wait_for(const std::string& text, std::size_t times = 1, std::chrono::seconds limit = std::chrono::seconds(600)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_locked(text) >= times || ended_; }) && count_locked(text) >= times;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lk(mu_);
    return count_locked(text);
  }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid; }

 private:
  std::size_t count_locked(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++n;
    return n;
  }
  int port_;
  bench::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

Answer post(int port, const std::string& path, const json& body) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(600));
  const auto t0 = Clock::now();
  auto r = http.Post(path, body.dump(), "application/json");
  return {r ? r->status : 0, r ? r->body : httplib::to_string(r.error()), bench::seconds_since(t0)};
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 60000, edits = 45, switches = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--edits") == 0 && i + 1 < argc)
      edits = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--switches") == 0 && i + 1 < argc)
      switches = std::atoi(argv[++i]);
    else
      rows = std::atoi(argv[i]);
  }
  const fs::path corvane = fs::read_symlink("/proc/self/exe").parent_path() / "corvane";
  auto shipped = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  if (!shipped) {
    std::cerr << "no shipped sample files under " << sample::sample_data_dir() << "\n";
    return 1;
  }
  bench::ScratchDir dir;
  const fs::path db = dir.path() / "ledger.db";
  bench::write_checking_statement(dir.path() / "checking.csv", rows / 2, 31);
  bench::write_card_statement(dir.path() / "card.csv", rows - rows / 2, 32);
  {
    ledger::DatabaseInsertManager m(db, {}, Value(1));
    m.insert_checking_account_data("Chase", dir.path() / "checking.csv");
    m.insert_credit_card_account_data("Chase", dir.path() / "card.csv");
  }
  std::vector<std::string> ids;
  {
    db::Connection c(db, db::OpenMode::ReadOnly);
    // Expenses, so that a split of -1 has the sign of the row it splits.
    auto st = c.prepare(
        "SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND amount < 0 ORDER BY id LIMIT ?");
    st.bind_all(edits);
    while (st.step()) ids.push_back(st.col_text(0));
  }
  std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                            {"FENNICK_CONFIG_DIR", (dir.path() / "config").string()},
                                            {"FENNICK_DB_PATH", ""},
                                            {"PLAID_CLIENT_ID", ""},
                                            {"PLAID_SECRET", ""}};
  env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  env["FAKETIME"] = fmt::format("@{:04d}-{:02d}-{:02d} 12:00:00", static_cast<int>(shipped->year()),
                                static_cast<unsigned>(shipped->month()), static_cast<unsigned>(shipped->day()));

  Server server(corvane, db, dir.path(), env);
  if (!server.wait_for("Running on") || !server.wait_for("[startup] All caches ready.")) {
    std::cerr << "the server did not start\n";
    return 1;
  }
  // The Sample's grid is computed once, in the background: let it finish.
  server.wait_for("[scenario-background]");
  const int port = server.port();
  const std::int64_t sample =
      db::Connection(db, db::OpenMode::ReadOnly).scalar("SELECT id FROM profiles WHERE name = 'Sample'")->as_int();

  // ---- the edit burst ----
  const int groups = std::max(1, edits / 5);
  for (int g = 0; g < groups; ++g) post(port, "/api/cashflow/categories", {{"metric", "Expenses"}, {"name", fmt::format("Group {}", g)}});
  static const char* kVendors[] = {"TARGET", "MCDONALD'S", "SHELL OIL", "AMAZON MKTPLACE", "CORNER CAFE"};
  std::vector<std::pair<std::string, json>> burst;
  for (int i = 0; i < edits; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
    const std::string group = fmt::format("Group {}", (i / 5) % groups);
    switch (i % 5) {
      case 0: burst.push_back({"/api/mark-split", {{"hash_id", id}, {"split_transaction", "-1"}}}); break;
      case 1: burst.push_back({"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", kVendors[(i / 5) % 5]}, {"category", group}}}); break;
      case 2: burst.push_back({"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", group}, {"new_name", group + " (renamed)"}}}); break;
      case 3: burst.push_back({"/api/mark-transfer", {{"hash_id", id}}}); break;
      default: burst.push_back({"/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Other"}, {"hash_ids", {id}}}}); break;
    }
  }
  std::vector<Answer> answers(burst.size());
  {
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < burst.size(); ++i)
      clients.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        answers[i] = post(port, burst[i].first, burst[i].second);
      });
    go = true;
    for (auto& t : clients) t.join();
  }
  std::map<int, int> statuses;
  int locked = 0;
  double slowest = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ++statuses[answers[i].status];
    if (answers[i].body.find("database is locked") != std::string::npos) ++locked;
    if (answers[i].status != 200)
      std::cout << fmt::format("  {} {}: {}\n", answers[i].status, burst[i].first, answers[i].body.substr(0, 160));
    slowest = std::max(slowest, answers[i].seconds);
  }

  // ---- the switches ----
  const std::size_t warmups_before = server.count("[profile-switch] All caches ready.");
  const std::size_t locked_lines_before = server.count("database is locked");
  const int threads_before = bench::thread_count(server.pid());
  const double rss_before = bench::resident_mib(server.pid());
  int peak_threads = threads_before;
  double peak_rss = rss_before;
  std::atomic<bool> switching{true};
  std::thread watcher([&] {
    while (switching) {
      peak_threads = std::max(peak_threads, bench::thread_count(server.pid()));
      peak_rss = std::max(peak_rss, bench::resident_mib(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = Clock::now();
  {
    httplib::Client http("127.0.0.1", port);
    for (int i = 0; i < switches; ++i)
      http.Post("/api/active-profile", json{{"profile_id", i % 2 == 0 ? sample : 1}}.dump(), "application/json");
  }
  const double sent = bench::seconds_since(t0);
  // The last switch (to profile 1 for an even count) ends with its own
  // ready line; then the threads of the warm-ups are gone.
  server.wait_for("[profile-switch] All caches ready.", warmups_before + 1);
  for (int i = 0; i < 6000 && bench::thread_count(server.pid()) > threads_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Every warm-up that was started ends with its ready line or a line saying it gave way.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  switching = false;
  watcher.join();
  const double settled = bench::seconds_since(t0);
  const int threads_after = bench::thread_count(server.pid());
  const double rss_after = bench::resident_mib(server.pid());

  std::cout << fmt::format("server contention, {} rows in profile 1 (checking and card)\n", rows);
  std::cout << fmt::format("  {} mixed edits at once: statuses", edits);
  for (const auto& [s, n] : statuses) std::cout << fmt::format(" {}x{}", n, s);
  std::cout << fmt::format(", {} \"database is locked\", slowest answer {:.2f} s\n", locked, slowest);
  std::cout << fmt::format("  {} profile switches sent in {:.2f} s, settled after {:.2f} s\n", switches, sent, settled)
            << fmt::format("    warm-ups begun {}, finished {}, \"database is locked\" lines {}\n",
                           server.count("[profile-switch] Refreshing transfer detection"),
                           server.count("[profile-switch] All caches ready.") - warmups_before,
                           server.count("database is locked") - locked_lines_before)
            << fmt::format("    threads {} before, {} at the peak, {} after\n", threads_before, peak_threads, threads_after)
            << fmt::format("    resident memory {:.1f} MiB before, {:.1f} MiB at the peak, {:.1f} MiB after\n", rss_before,
                           peak_rss, rss_after);
  return 0;
}
