// The real server under write contention: a burst of ledger edits behind
// another writer's long write, and rapid profile switches. Nothing answers
// 500 "database is locked", at most one switch warm-up runs at a time, and
// the threads and memory of the warm-ups are given back afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// A field of /proc/<pid>/status ("Threads:", "VmRSS:" in KiB).
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// The most writers the server reported waiting for the write lock at once.
int most_writers_waiting(const std::string& err) {
  static const std::regex line(R"(\[db\] writers waiting for the write lock: (\d+))");
  int most = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    most = std::max(most, std::stoi((*it)[1].str()));
  return most;
}

TEST(WriteContention, EditsSentAtOnceBehindALongWriteAllSucceed) {
  ServedDatabase served(std::map<std::string, std::string>{{"CORVANE_TEST_REPORT_WRITE_WAITS", "1"}});
  const std::int64_t sample = query_int(served.db(), "SELECT id FROM profiles WHERE name = 'Sample'");
  // Nine expenses, and the vendors (first four letters) of their descriptions.
  std::vector<std::string> ids, vendors;
  {
    db::Connection c(served.db(), db::OpenMode::ReadOnly);
    for (const std::string& row :
         rows_of(c, "SELECT hash_id, UPPER(SUBSTR(TRIM(description), 1, 4)) FROM all_actual_transactions WHERE "
                    "profile_id = " + std::to_string(sample) + " AND amount < 0 ORDER BY id LIMIT 9")) {
      ids.push_back(row.substr(0, row.find('|')));
      vendors.push_back(row.substr(row.find('|') + 1));
    }
  }
  ASSERT_EQ(ids.size(), 9u);
  const json profile = {{"profile_id", sample}};
  auto with = [&](json body) {
    body.update(profile);
    return body;
  };
  for (int g = 0; g < 9; ++g)
    ASSERT_EQ(served.post("/api/cashflow/categories", with({{"metric", "Expenses"}, {"name", "Group " + std::to_string(g)}})).status,
              200);

  // Nine of each kind of edit a person makes on the Ledger page.
  std::vector<std::pair<std::string, json>> edits;
  for (int i = 0; i < 9; ++i) {
    const std::string group = "Group " + std::to_string(i);
    edits.push_back({"/api/mark-split", with({{"hash_id", ids[i]}, {"split_transaction", "-1"}})});
    edits.push_back({"/api/cashflow/vendor/reassign", with({{"metric", "Expenses"}, {"vendor", vendors[i]}, {"category", group}})});
    edits.push_back({"/api/cashflow/categories/rename",
                     with({{"metric", "Expenses"}, {"old_name", group}, {"new_name", group + " renamed"}})});
    edits.push_back({"/api/mark-transfer", with({{"hash_id", ids[i]}})});
    edits.push_back({"/api/cashflow/transaction/reassign", with({{"metric", "Expenses"}, {"category", "Other"}, {"hash_ids", {ids[i]}}})});
  }

  // Another writer (a long upload, say) holds the write lock for longer than
  // the routes once waited for it, while the 45 edits arrive. Every request
  // worker of the server (at least 16 of them; the other edits queue for a
  // worker) takes an edit and waits behind it.
  constexpr int kFewestWorkers = 16;
  const int port = served.process().wait_until_listening().value_or(0);
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<int, std::string>> answers(edits.size());
  std::vector<Clock::time_point> answered(edits.size());
  Clock::time_point released;
  bool waited = false;
  {
    db::Connection writer(served.db());
    writer.exec("BEGIN IMMEDIATE");
    const auto held = Clock::now();
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < edits.size(); ++i)
      clients.emplace_back([&, i] {
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(std::chrono::seconds(300));
        auto r = http.Post(edits[i].first, edits[i].second.dump(), "application/json");
        answers[i] = r ? std::make_pair(r->status, r->body) : std::make_pair(0, httplib::to_string(r.error()));
        answered[i] = Clock::now();
      });
    waited = eventually([&] { return most_writers_waiting(served.process().err()) >= kFewestWorkers; },
                        std::chrono::seconds(120));
    std::this_thread::sleep_until(held + std::chrono::seconds(6));
    released = Clock::now();
    writer.exec("ROLLBACK");
    for (auto& t : clients) t.join();
  }
  EXPECT_TRUE(waited) << "at most " << most_writers_waiting(served.process().err())
                      << " edits waited behind the long write at once";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(answers[i].first, 200) << edits[i].first << " -> " << answers[i].second;
    EXPECT_TRUE(answered[i] > released) << edits[i].first << " was answered while the long write held the lock";
  }
  EXPECT_EQ(query_int(served.db(), "SELECT COUNT(*) FROM split_transactions WHERE profile_id = " + std::to_string(sample)),
            9);
  EXPECT_EQ(query_int(served.db(), "SELECT COUNT(*) FROM user_cashflow_categories WHERE profile_id = " +
                                       std::to_string(sample) + " AND name LIKE 'Group _ renamed'"),
            9);
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

TEST(WriteContention, RapidProfileSwitchesWarmOneProfileAtATimeAndTheLatestWins) {
  ServedDatabase served;
  const pid_t pid = served.process().pid();
  const std::int64_t sample = query_int(served.db(), "SELECT id FROM profiles WHERE name = 'Sample'");
  // At rest: the start-up's background Sample thread (which finds the grid
  // stored) has ended.
  ASSERT_TRUE(eventually(
      [&] {
        auto names = thread_names(pid);
        return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("sample-scen", 0) == 0; });
      },
      std::chrono::seconds(120)));
  const long threads_before = proc_status(pid, "Threads:");
  [[maybe_unused]] const long rss_before = proc_status(pid, "VmRSS:");

  // 300 switches between the Sample and profile 1, the last one to profile 1.
  for (int i = 0; i < 300; ++i) {
    Reply r = served.post("/api/active-profile", {{"profile_id", i % 2 == 0 ? sample : 1}});
    ASSERT_EQ(r.status, 200) << r.text;
  }
  const std::regex begin(R"(\[profile-switch\] Refreshing transfer detection for profile (\d+) )");
  auto switch_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : served.process().out_lines())
      if (l.rfind("[profile-switch]", 0) == 0) out.push_back(l);
    return out;
  };
  // Done once profile 1's warm-up, begun last, has its ready line and the
  // warm-up thread is gone.
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = switch_lines();
        std::smatch m;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
          if (std::regex_search(*it, m, begin))
            return m[1] == "1" && lines.back() == "[profile-switch] All caches ready." &&
                   proc_status(pid, "Threads:") <= threads_before;
        return false;
      },
      std::chrono::seconds(180)))
      << served.process().out();

  // Each warm-up that began ended (ready, or stopped for a later switch)
  // before the next began.
  bool running = false;
  int begun = 0;
  for (const auto& line : switch_lines()) {
    if (std::regex_search(line, begin)) {
      EXPECT_FALSE(running) << "a warm-up began while another ran:\n" << served.process().out();
      running = true;
      ++begun;
    } else if (line == "[profile-switch] All caches ready." ||
               line.rfind("[profile-switch] Warm-up of profile ", 0) == 0) {
      running = false;
    }
  }
  EXPECT_GE(begun, 1);
  EXPECT_EQ(served.process().out().find("database is locked"), std::string::npos) << served.process().out();
  EXPECT_LE(proc_status(pid, "Threads:"), threads_before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // What the warm-ups allocated is given back (the caches of the two
  // profiles stay, and they are small here).
  EXPECT_LE(proc_status(pid, "VmRSS:"), rss_before + 64 * 1024) << "KiB before: " << rss_before;
#endif
}

}  // namespace
}  // namespace corvane::testing
