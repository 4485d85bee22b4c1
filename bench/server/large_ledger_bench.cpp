// A large ledger on the real program, at each size named (by default 100k
// and 1M rows of a checking statement in the Chase layout, 26 vendors,
// spread over ten years), printed side by side:
//   - rows stored and skipped by the upload into profile 1;
//   - the first ledger read of other profiles (the Sample and three small
//     ones) while that upload runs, one as each long stage begins, against
//     the same first reads without an upload;
//   - the upload's stages (each against its time at the first size) and the
//     server's peak resident memory while it ran;
//   - the first start after an upload (the large one, then 200 new rows for
//     each further run) and a later start;
//   - the first start after a category edit (a vendor reassignment of about
//     one row in a hundred) and a later start;
//   - the read after a reassignment against a warm read;
//   - a switch back to profile 1 from the Sample, the first after a start
//     and later ones: the seconds to the Ledger tab's readiness and to the
//     switch's last line, and when each of its steps ended;
//   - small changes: a switch back to profile 1 after 5 new rows were
//     uploaded into it while the Sample was active (ledger ready, all caches
//     ready, and a GET /api/data sent right after the switch), a switch back
//     after 5 new rows were uploaded into the Sample instead, and 5 new rows
//     uploaded into the active profile 1, median and fastest, with the
//     upload's stages;
//   - pages of older rows: every page after the rows the cached answer holds,
//     as the Ledger tab reads them, in pages of 10,000 and of 50,000 rows (the
//     first page, the last, every row), and one page at an offset of 90 % of
//     the rows, median and fastest of the passes;
//   - 5-row uploads after a restart: the first into the active profile 1 and
//     later ones, median and fastest over the restarts, and the server's
//     peak resident memory over that sequence;
//   - 5-row uploads into the active profile 1 after changes that leave its
//     rows as they are: 5 rows uploaded into the Sample (against a plain
//     upload of the same server), and a save of its scenario dimensions and
//     a restart (the first upload of the new server against a later one; the
//     database's first save, which makes the grid's table, apart), each with
//     its rollups step, and the servers' peak resident memory;
// each with its goal, met or not. A size whose upload stores fewer rows than
// it names stops the benchmark with an error.
//
//   large_ledger_bench [--sizes 100000,1000000] [--runs N] [--years N] [--program PATH] [--initialize-db PATH]
//                      [--only small-changes,pages,restart-uploads,other-uploads] [--small-changes-only 1]
// With --only, only the large upload and the sections named are measured
// (--small-changes-only 1 is --only small-changes).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "large_statement.h"
#include "ledger/bench_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace corvane;
using bench::parse_sizes;
using bench::rows_label;
using bench::Client;
using bench::last_day_of_last_year;
using bench::reset_peak;
using bench::status_mib;
using bench::write_statement;

std::string load() { return bench::slurp("/proc/loadavg").substr(0, 14); }

// The seconds of each warm-up step in a start's output (-1 when missing).
std::vector<double> step_seconds(const std::string& out) {
  std::vector<double> steps;
  for (int n = 1; n <= 5; ++n) {
    const auto at = out.find(fmt::format("[startup] step {}/5", n));
    const auto done = at == std::string::npos ? at : out.find("done (", at);
    steps.push_back(done == std::string::npos ? -1 : std::atof(out.c_str() + done + 6));
  }
  return steps;
}

// The median of each step over the starts.
std::string steps_text(const std::vector<std::vector<double>>& starts) {
  std::string out;
  for (std::size_t n = 0; n < 5; ++n) {
    std::vector<double> v;
    for (const auto& s : starts) v.push_back(s[n]);
    out += fmt::format("{}{:.2f}", n ? " / " : "", bench::median(v));
  }
  return out;
}

std::string goal(const char* what, bool met, const std::string& figures) {
  return fmt::format("  goal: {}: {} ({})\n", what, met ? "met" : "NOT met", figures);
}

// The other profiles read while profile 1 imports: each read first as one
// of these stages of the upload begins.
struct OtherRead {
  std::string name;
  std::int64_t id = 0;
  const char* at_stage;
};

struct Figures {
  int rows = 0;
  std::int64_t stored = 0, skipped = 0;
  double upload_seconds = 0;
  std::vector<std::pair<std::string, double>> stages;  // label, seconds
  std::map<std::string, double> stage_rss;              // label: the largest resident memory seen in it (MiB)
  double rss_before = 0, peak = 0;
  std::string peak_sample;  // the largest sample's parts: anonymous, file-backed, shared
  bool peak_counted = false;
  struct Read {
    std::string name, stage_at_start, stage_at_answer;
    double without = 0, during = -1;
  };
  std::vector<Read> reads;
  double first_after_upload = 0, later_after_upload = 0;
  std::vector<std::vector<double>> first_upload_steps, later_upload_steps;
  std::vector<double> first_after_edit, later_after_edit;
  std::vector<std::vector<double>> first_edit_steps, later_edit_steps;
  std::int64_t reassigned = 0;
  double reassign_read = 0, warm_read = 0;
  std::string load_at_upload;
  // Switches back to profile 1: the first after a start, then later ones.
  struct Switch {
    double ledger_ready = -1, all_ready = -1;
    std::vector<double> steps;  // seconds to each step's last line, from the switch
  };
  Switch first_switch;
  std::vector<Switch> later_switches;
  // Small changes: switches back after a 5-row upload, with the seconds of a
  // GET /api/data sent right after the switch, and 5-row uploads into the
  // active profile with their stages.
  std::vector<Switch> switches_after_small;
  std::vector<double> read_after_small_switch;
  // Switches back after a 5-row upload into the Sample while it was active:
  // nothing of profile 1 changed.
  std::vector<Switch> switches_after_other;
  std::vector<double> small_uploads;
  std::map<std::string, std::vector<double>> small_upload_stages;
  // Pages of older rows, per page size: each pass's first and last page, the
  // whole read (the cached answer and every page, each parsed by the bench)
  // and the server's answers of it alone, and a page at a late offset.
  struct Pages {
    std::size_t limit = 0;
    std::vector<double> first, last, whole, answers, late;
    std::size_t pages = 0, late_offset = 0;
  };
  std::vector<Pages> pages;
  // 5-row uploads after a restart: the first of each start and later ones,
  // and the largest peak resident memory of those servers.
  std::vector<double> first_after_restart, later_after_restart;
  std::map<std::string, std::vector<double>> first_restart_stages, later_restart_stages;
  double restart_peak = -1;
  // 5-row uploads into the active profile 1: after 5 rows into the Sample,
  // against a plain one of the same server; the first after a save of its
  // scenario dimensions and a restart, against a later one of that server
  // (the database's first save, which makes the grid's table, apart); the
  // seconds of each upload and of its rollups step, and the largest peak
  // resident memory of those servers.
  struct Timed {
    std::vector<double> whole, rollups;
    std::map<std::string, std::vector<double>> stages;  // label: seconds
  };
  Timed plain, after_other, after_first_save, later_after_first_save, after_save, later_after_save;
  double other_peak = -1;
  std::set<std::string> only;  // the sections measured; empty: all

  bool measures(const char* section) const { return only.empty() || only.count(section); }
};

// The upload's stages in their order.
const char* const kStageOrder[] = {"Opening the ledger",
                                   "Reading rows",
                                   "Rebuilding the combined rows",
                                   "Rebuilding the combined tables",
                                   "Detecting transfers",
                                   "Building balance & cashflow rollups",
                                   "Rebuilding the forecast"};

int stage_index(const std::string& label) {
  for (int i = 0; i < static_cast<int>(std::size(kStageOrder)); ++i)
    if (label == kStageOrder[i]) return i;
  return -1;
}

std::string stage_of(const json& progress) {
  if (!progress.value("found", false)) return "(not begun)";
  if (progress["stage"].is_object()) return progress["stage"]["label"].get<std::string>();
  return progress.value("finished", false) ? "(finished)" : "(between stages)";
}

// The switch's step lines, in order, as each step's success or failure line
// begins.
const char* const kSwitchSteps[][2] = {{"Transfers refreshed.", "Transfer refresh failed"},
                                       {"Unrealized gains refreshed.", "Unrealized gains refresh failed"},
                                       {"Shadow transactions refreshed.", "Shadow transactions refresh failed"},
                                       {"DataCache ready.", "DataCache warm-up failed"},
                                       {"ForecastService ready.", "ForecastService warm-up failed"}};

// Switches the server to `profile` and follows its warm-up in the server's
// output (from `from` on) until its last line: when the page's ledger was
// ready, when each step ended and when all caches were.
Figures::Switch timed_switch(const bench::Server& s, std::int64_t profile, double* read_after = nullptr) {
  Figures::Switch out;
  const std::size_t from = bench::slurp(s.out).size();
  Client c(s.port);
  const auto t = Clock::now();
  c.post("/api/active-profile", {{"profile_id", profile}});
  // The page's own read, sent as soon as the switch answered.
  std::thread reader;
  if (read_after)
    reader = std::thread([&] {
      try {
        *read_after = Client(s.port).timed_get("/api/data?profile_id=" + std::to_string(profile));
      } catch (const std::exception&) {
        *read_after = -1;
      }
    });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{reader};
  const std::string begin = fmt::format("[profile-switch] Refreshing transfer detection for profile {} ", profile);
  out.steps.assign(std::size(kSwitchSteps), -1);
  while (bench::seconds_since(t) < 1800) {
    if (out.ledger_ready < 0 && c.get("/api/active-profile").value("ledger_ready", false)) out.ledger_ready = bench::seconds_since(t);
    const std::string text = bench::slurp(s.out);
    const auto at = text.find(begin, from);
    if (at != std::string::npos) {
      auto printed = [&](const char* line) {
        return text.find(std::string("[profile-switch] ") + line, at) != std::string::npos;
      };
      for (std::size_t k = 0; k < std::size(kSwitchSteps); ++k)
        if (out.steps[k] < 0 && (printed(kSwitchSteps[k][0]) || printed(kSwitchSteps[k][1]))) out.steps[k] = bench::seconds_since(t);
      if (text.find("[profile-switch] All caches ready.", at) != std::string::npos) {
        out.all_ready = bench::seconds_since(t);
        if (out.ledger_ready < 0) out.ledger_ready = out.all_ready;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out.all_ready < 0) throw std::runtime_error("a switch to profile " + std::to_string(profile) + " never ended");
  return out;
}

// 5 new rows of profile 1's checking account, dated on the last five days of
// its statement (numbered after every row stored so far, so that each call's
// rows are new).
std::string five_rows(const fs::path& dir, int rows, int call, std::chrono::sys_days last) {
  write_statement(dir / "five.csv", 5, rows + 1000000 + 5 * call, 5, last, 7000 + static_cast<std::uint64_t>(call));
  return bench::slurp(dir / "five.csv");
}

// Small changes on a fresh server with profile 1 active and warm: switches
// back to profile 1 after 5 rows were uploaded into it while the Sample was
// active, then 5-row uploads into the active profile 1.
void measure_small_changes(Figures& f, bench::Server& s, const fs::path& program, const fs::path& db,
                           const fs::path& dir, const std::vector<std::string>& env, std::int64_t sample, int rows,
                           std::chrono::sys_days last) {
  bench::stop_server(s);
  s = bench::start_server(program, db, dir, env);
  // A switch to the profile already active warms nothing.
  if (Client(s.port).get("/api/active-profile").value("profile_id", std::int64_t{0}) != 1) timed_switch(s, 1);
  int call = 0;
  const int n = 5;
  for (int run = 0; run < n; ++run) {
    timed_switch(s, sample);
    Client(s.port).upload("/api/upload-transactions?profile_id=1", five_rows(dir, rows, call++, last));
    double read = -1;
    f.switches_after_small.push_back(timed_switch(s, 1, &read));
    f.read_after_small_switch.push_back(read);
  }
  for (int run = 0; run < n; ++run) {
    timed_switch(s, sample);
    Client(s.port).upload("/api/upload-transactions?profile_id=" + std::to_string(sample),
                          five_rows(dir, rows, call++, last));
    f.switches_after_other.push_back(timed_switch(s, 1));
  }
  for (int run = 0; run < n; ++run) {
    const std::string csv = five_rows(dir, rows, call++, last);
    const std::string id = fmt::format("bench-small-{}", run);
    Client c(s.port);
    const auto t = Clock::now();
    const json answer = c.upload("/api/upload-transactions?profile_id=1&upload_id=" + id, csv);
    f.small_uploads.push_back(bench::seconds_since(t));
    if (answer.value("count", 0) != 5)
      throw std::runtime_error(fmt::format("a 5-row upload stored {} rows", answer.value("count", 0)));
    const json done = c.get("/api/upload-transactions/progress?upload_id=" + id);
    for (const auto& d : done.value("done", json::array()))
      f.small_upload_stages[d["label"].get<std::string>()].push_back(d["seconds"].get<double>());
    // The ledger read again, as the page does after an upload.
    c.timed_get("/api/data?profile_id=1");
  }
}

// Every page of older rows of profile 1 at each page size, `runs` passes,
// and a page at an offset of 90 % of its rows.
void measure_pages(Figures& f, const bench::Server& s, int runs) {
  for (std::size_t limit : {std::size_t{10000}, std::size_t{50000}}) {
    Figures::Pages p;
    p.limit = limit;
    for (int run = 0; run < runs; ++run) {
      std::vector<double> pages;
      const auto t = Clock::now();
      double answers = 0;
      bench::read_every_page(s.port, 1, limit, [&](double seconds) { pages.push_back(seconds); }, &answers);
      p.whole.push_back(bench::seconds_since(t));
      p.answers.push_back(answers);
      p.pages = pages.size();
      if (pages.empty()) continue;  // the cached answer holds every row (a small ledger)
      p.first.push_back(pages.front());
      p.last.push_back(pages.back());
    }
    Client c(s.port);
    const std::size_t total = c.get("/api/data/transactions?profile_id=1&limit=1")["transactions"]["total_rows"];
    p.late_offset = total * 9 / 10;
    for (int run = 0; run < runs; ++run)
      p.late.push_back(c.timed_get(fmt::format("/api/data/transactions?profile_id=1&offset={}&limit={}", p.late_offset,
                                               limit)));
    f.pages.push_back(std::move(p));
  }
}

// Restarts of the server, each followed by a first 5-row upload into the
// active profile 1 and three later ones, the ledger read after each as the
// page reads it; the largest peak resident memory of those servers.
void measure_restart_uploads(Figures& f, bench::Server& s, const fs::path& program, const fs::path& dir,
                             const std::vector<std::string>& env, int rows, std::chrono::sys_days last, int runs) {
  int call = 1000;
  for (int run = 0; run < std::max(runs, 3); ++run) {
    bench::stop_server(s);
    s = bench::start_server(program, dir / "budget.db", dir, env);
    for (int k = 0; k < 4; ++k) {
      Client c(s.port);
      const std::string id = fmt::format("bench-restart-{}", call);
      const std::string csv = five_rows(dir, rows, call++, last);
      const auto t = Clock::now();
      const json answer = c.upload("/api/upload-transactions?profile_id=1&upload_id=" + id, csv);
      (k == 0 ? f.first_after_restart : f.later_after_restart).push_back(bench::seconds_since(t));
      if (answer.value("count", 0) != 5)
        throw std::runtime_error(fmt::format("a 5-row upload stored {} rows", answer.value("count", 0)));
      auto& stages = k == 0 ? f.first_restart_stages : f.later_restart_stages;
      for (const auto& d : c.get("/api/upload-transactions/progress?upload_id=" + id).value("done", json::array()))
        stages[d["label"].get<std::string>()].push_back(d["seconds"].get<double>());
      c.timed_get("/api/data?profile_id=1");
    }
    f.restart_peak = std::max(f.restart_peak, status_mib(s.pid, "VmHWM:"));
  }
}

// One 5-row upload into profile 1, its seconds and its rollups step's
// seconds added to `into`, then the ledger read again as the page reads it.
void timed_small_upload(Figures::Timed& into, const bench::Server& s, const fs::path& dir, int rows, int& call,
                        std::chrono::sys_days last) {
  Client c(s.port);
  const std::string id = fmt::format("bench-other-{}", call);
  const std::string csv = five_rows(dir, rows, call++, last);
  const auto t = Clock::now();
  const json answer = c.upload("/api/upload-transactions?profile_id=1&upload_id=" + id, csv);
  into.whole.push_back(bench::seconds_since(t));
  if (answer.value("count", 0) != 5)
    throw std::runtime_error(fmt::format("a 5-row upload stored {} rows", answer.value("count", 0)));
  double rollups = -1;
  for (const auto& d : c.get("/api/upload-transactions/progress?upload_id=" + id).value("done", json::array())) {
    into.stages[d["label"].get<std::string>()].push_back(d["seconds"].get<double>());
    if (d["label"] == "Building balance & cashflow rollups") rollups = d["seconds"].get<double>();
  }
  into.rollups.push_back(rollups);
  c.timed_get("/api/data?profile_id=1");
}

// 5-row uploads into the active profile 1 after something that leaves its
// rows as they are: 5 rows uploaded into the Sample (against a plain upload
// of the same server, alternated), and a save of profile 1's scenario
// dimensions followed by a restart (the first upload of the new server
// against a later one of it); the largest peak resident memory of those
// servers.
void measure_other_uploads(Figures& f, bench::Server& s, const fs::path& program, const fs::path& db,
                           const fs::path& dir, const std::vector<std::string>& env, std::int64_t sample, int rows,
                           std::chrono::sys_days last, int runs) {
  int call = 2000;
  const int n = std::max(runs, 3);
  bench::stop_server(s);
  s = bench::start_server(program, db, dir, env);
  Figures::Timed warm;
  timed_small_upload(warm, s, dir, rows, call, last);  // the first after the start
  for (int run = 0; run < n; ++run) {
    timed_small_upload(f.plain, s, dir, rows, call, last);
    Client(s.port).upload("/api/upload-transactions?profile_id=" + std::to_string(sample),
                          five_rows(dir, rows, call++, last));
    timed_small_upload(f.after_other, s, dir, rows, call, last);
  }
  f.other_peak = std::max(f.other_peak, status_mib(s.pid, "VmHWM:"));
  for (int run = 0; run <= n; ++run) {
    // Two dimensions; the second's options change with each run.
    json options = json::array({"No", "Yes"});
    if (run % 2) options.push_back("Later");
    Client(s.port).post("/api/scenario-dimensions?profile_id=1",
                        {{"dimensions", json::array({{{"label", "Housing"}, {"options", json::array({"Rent", "Buy"})}},
                                                     {{"label", "Second car"}, {"options", options}}})}});
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    timed_small_upload(run == 0 ? f.after_first_save : f.after_save, s, dir, rows, call, last);
    timed_small_upload(run == 0 ? f.later_after_first_save : f.later_after_save, s, dir, rows, call, last);
    f.other_peak = std::max(f.other_peak, status_mib(s.pid, "VmHWM:"));
  }
}

Figures run_size(int rows, int years, int runs, const std::set<std::string>& only, const fs::path& program,
                 const fs::path& init, const fs::path& dir) {
  Figures f;
  f.rows = rows;
  f.only = only;
  const bool small_only = !only.empty();
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  const fs::path db = dir / "budget.db";
  const std::vector<std::string> env = {"FENNICK_CONFIG_DIR=" + (dir / "config").string(),
                                        "HOME=" + (dir / "home").string(), "FENNICK_DB_PATH=" + db.string()};
  // The Sample's scenario grid computed here, so that no start computes it
  // in the background beside what is measured.
  pid_t ip = bench::spawn({init.string(), "--db-path", db.string(), "--seed-sample-scenarios"}, dir / "init.out",
                          dir / "init.err", env);
  if (bench::wait_status(ip) != 0) throw std::runtime_error("initialize_db failed: " + bench::slurp(dir / "init.err"));
  const auto last = last_day_of_last_year();
  write_statement(dir / "checking.csv", rows, 0, years * 365, last, 41);

  std::vector<OtherRead> others = {{"Sample", 0, "Reading rows"},
                                   {"Other 1", 0, "Rebuilding the combined rows"},
                                   {"Other 2", 0, "Detecting transfers"},
                                   {"Other 3", 0, "Building balance & cashflow rollups"}};
  bench::Server s = bench::start_server(program, db, dir, env);
  {
    Client c(s.port);
    const json profiles = c.get("/api/profiles");
    for (const auto& p : profiles["profiles"])
      if (p["name"] == "Sample") others[0].id = p["id"].get<std::int64_t>();
    for (std::size_t k = 1; k < others.size(); ++k) {
      others[k].id = c.post("/api/profiles", {{"name", others[k].name}})["profile"]["id"].get<std::int64_t>();
      write_statement(dir / "small.csv", 2000, 0, 3 * 365, last, 500 + k);
      c.upload("/api/upload-transactions?profile_id=" + std::to_string(others[k].id), bench::slurp(dir / "small.csv"));
    }
  }
  if (others[0].id == 0) throw std::runtime_error("no Sample profile");
  auto read_path = [](std::int64_t id) { return "/api/data?profile_id=" + std::to_string(id); };

  // ---- first reads without an upload: each in a fresh server ----
  std::vector<std::vector<double>> without(others.size());
  for (int run = 0; run < (small_only ? 1 : std::max(runs, 3)); ++run) {
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    Client c(s.port);
    for (std::size_t k = 0; k < others.size(); ++k) without[k].push_back(c.timed_get(read_path(others[k].id)));
  }
  for (std::size_t k = 0; k < others.size(); ++k)
    f.reads.push_back({others[k].name, "", "", bench::median(without[k]), -1});

  // ---- the upload, with the other profiles' first reads beside it ----
  bench::stop_server(s);
  s = bench::start_server(program, db, dir, env);
  {
    const std::string csv = bench::slurp(dir / "checking.csv");
    f.load_at_upload = load();
    f.rss_before = status_mib(s.pid, "VmRSS:");
    f.peak_counted = reset_peak(s.pid);
    std::atomic<bool> answered{false};
    json answer;
    std::string failure;
    const auto t = Clock::now();
    std::thread uploader([&] {
      try {
        Client u(s.port);
        answer = u.upload("/api/upload-transactions?profile_id=1&upload_id=bench-large", csv);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      f.upload_seconds = bench::seconds_since(t);
      answered = true;
    });
    Client poll(s.port);
    auto progress = [&] {
      try {
        return poll.get("/api/upload-transactions/progress?upload_id=bench-large");
      } catch (const std::exception&) {
        return json::object();
      }
    };
    std::mutex mu;
    std::vector<std::thread> readers;
    std::size_t next = 0;
    double largest = 0;
    while (!answered) {
      const std::string stage = stage_of(progress());
      double& rss = f.stage_rss[stage];
      const double now = status_mib(s.pid, "VmRSS:");
      if (now > rss) rss = now;
      if (now >= largest) {
        largest = now;
        f.peak_sample = fmt::format("anon {:.0f}, file {:.0f}, shmem {:.0f} in {}", status_mib(s.pid, "RssAnon:"),
                                    status_mib(s.pid, "RssFile:"), status_mib(s.pid, "RssShmem:"), stage);
      }
      if (next < others.size() && stage_index(stage) >= stage_index(others[next].at_stage)) {
        const std::size_t k = next++;
        f.reads[k].stage_at_start = stage;
        readers.emplace_back([&, k] {
          Client c(s.port);
          const double seconds = c.timed_get(read_path(others[k].id));
          Client p(s.port);
          std::string after;
          try {
            after = stage_of(p.get("/api/upload-transactions/progress?upload_id=bench-large"));
          } catch (const std::exception&) {
          }
          std::lock_guard lk(mu);
          f.reads[k].during = seconds;
          f.reads[k].stage_at_answer = after;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uploader.join();
    for (auto& r : readers) r.join();
    f.peak = status_mib(s.pid, "VmHWM:");
    if (!failure.empty()) throw std::runtime_error(failure);
    f.stored = answer.value("count", std::int64_t{0});
    f.skipped = answer.value("skipped_rows", std::int64_t{0});
    const json done = progress();
    for (const auto& d : done.value("done", json::array()))
      f.stages.emplace_back(d["label"].get<std::string>(), d["seconds"].get<double>());
  }
  std::printf("  %d rows named: %lld stored, %lld skipped (upload with its refresh %.2f s)\n", rows,
              static_cast<long long>(f.stored), static_cast<long long>(f.skipped), f.upload_seconds);
  if (f.stored < rows) {
    bench::stop_server(s);
    throw std::runtime_error(fmt::format("the upload stored {} of the {} rows named", f.stored, rows));
  }

  if (f.measures("pages")) measure_pages(f, s, runs);
  if (f.measures("restart-uploads")) measure_restart_uploads(f, s, program, dir, env, rows, last, runs);
  if (f.measures("other-uploads")) measure_other_uploads(f, s, program, db, dir, env, others[0].id, rows, last, runs);
  if (small_only) {
    if (f.measures("small-changes")) measure_small_changes(f, s, program, db, dir, env, others[0].id, rows, last);
    bench::stop_server(s);
    return f;
  }

  // ---- starts after an upload: the large one, then a few new rows each run ----
  std::vector<double> first_upload, later_upload;
  for (int run = 0; run < runs; ++run) {
    if (run > 0) {
      write_statement(dir / "more.csv", 200, rows + 200 * run, years * 365, last, 100 + static_cast<std::uint64_t>(run));
      Client c(s.port);
      c.upload("/api/upload-transactions?profile_id=1", bench::slurp(dir / "more.csv"));
    }
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    first_upload.push_back(s.seconds_to_listen);
    f.first_upload_steps.push_back(step_seconds(bench::slurp(s.out)));
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    later_upload.push_back(s.seconds_to_listen);
    f.later_upload_steps.push_back(step_seconds(bench::slurp(s.out)));
  }
  f.first_after_upload = bench::median(first_upload);
  f.later_after_upload = bench::median(later_upload);

  // ---- starts after a category edit ----
  for (int run = 0; run < runs; ++run) {
    {
      Client c(s.port);
      json r = c.post("/api/cashflow/vendor/reassign?profile_id=1",
                      {{"metric", "Expenses"}, {"vendor", "BOOK"}, {"category", run % 2 ? "Reading" : "Books"}});
      f.reassigned = r["updated"].get<std::int64_t>();
    }
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    f.first_after_edit.push_back(s.seconds_to_listen);
    f.first_edit_steps.push_back(step_seconds(bench::slurp(s.out)));
    bench::stop_server(s);
    s = bench::start_server(program, db, dir, env);
    f.later_after_edit.push_back(s.seconds_to_listen);
    f.later_edit_steps.push_back(step_seconds(bench::slurp(s.out)));
  }

  // ---- the read after a reassignment ----
  {
    Client c(s.port);
    const std::string read = "/api/data?profile_id=1&transactions_limit=0";
    c.timed_get(read);
    std::vector<double> warm, after;
    for (int i = 0; i < std::max(runs, 5); ++i) {
      c.post("/api/cashflow/vendor/reassign?profile_id=1",
             {{"metric", "Expenses"}, {"vendor", "BOOK"}, {"category", i % 2 ? "Reading" : "Books"}});
      after.push_back(c.timed_get(read));
      warm.push_back(c.timed_get(read));
    }
    f.reassign_read = bench::median(after);
    f.warm_read = bench::median(warm);
  }

  // ---- switches to the Sample and back to profile 1, nothing changed between ----
  bench::stop_server(s);
  s = bench::start_server(program, db, dir, env);
  for (int run = 0; run <= std::max(runs, 3); ++run) {
    timed_switch(s, others[0].id);
    const Figures::Switch back = timed_switch(s, 1);
    if (run == 0) f.first_switch = back;
    else f.later_switches.push_back(back);
  }
  measure_small_changes(f, s, program, db, dir, env, others[0].id, rows, last);
  bench::stop_server(s);
  return f;
}

void report(const std::vector<Figures>& all, int runs) {
  std::string out, goals;
  auto columns = [&](const std::string& label, const std::function<std::string(const Figures&)>& cell) {
    out += fmt::format("  {:<44}", label);
    for (const auto& f : all) out += fmt::format(" {:>30}", cell(f));
    out += "\n";
  };
  out += fmt::format("\n  {:<44}", "");
  for (const auto& f : all) out += fmt::format(" {:>30}", rows_label(f.rows) + " rows");
  out += "\n";
  columns("rows stored / skipped", [](const Figures& f) { return fmt::format("{} / {}", f.stored, f.skipped); });
  columns("load average at the upload", [](const Figures& f) { return f.load_at_upload; });

  out += "  first ledger read of another profile (s), during the upload / without it, and the upload's stage\n";
  for (std::size_t k = 0; k < all.front().reads.size(); ++k) {
    columns("  " + all.front().reads[k].name + ", begun in the stage",
            [&](const Figures& f) { return f.reads[k].stage_at_start.substr(0, 30); });
    columns("    during / without", [&](const Figures& f) {
      const auto& r = f.reads[k];
      return r.during < 0 ? std::string("not read") : fmt::format("{:.3f} / {:.3f}", r.during, r.without);
    });
    columns("    the upload's stage at the answer", [&](const Figures& f) { return f.reads[k].stage_at_answer.substr(0, 30); });
  }
  for (const auto& f : all) {
    double worst = 0;
    bool all_read = true;
    for (const auto& r : f.reads) {
      if (r.during < 0) all_read = false;
      else worst = std::max(worst, r.during / std::max(r.without, 1e-6));
    }
    goals += goal(fmt::format("{}: another profile's first read during the upload within 2x without it",
                              rows_label(f.rows)).c_str(),
                  all_read && worst <= 2.0, fmt::format("worst {:.2f}x{}", worst, all_read ? "" : ", a read missed"));
  }

  out += "  upload stages (s), and against the first size; the largest resident memory seen in each (MiB)\n";
  for (std::size_t i = 0; i < all.front().stages.size(); ++i) {
    const std::string label = all.front().stages[i].first;
    columns("  " + label.substr(0, 42), [&](const Figures& f) {
      for (const auto& [l, sec] : f.stages)
        if (l == label) {
          const double base = all.front().stages[i].second;
          const auto rss = f.stage_rss.find(label);
          const std::string mib = rss == f.stage_rss.end() ? "" : fmt::format(", {:.0f}", rss->second);
          return &f == &all.front() ? fmt::format("{:.2f}{}", sec, mib)
                                    : fmt::format("{:.2f} ({:.1f}x){}", sec, sec / std::max(base, 1e-3), mib);
        }
      return std::string("-");
    });
  }
  columns("  the whole upload (answered)", [](const Figures& f) { return fmt::format("{:.2f}", f.upload_seconds); });
  columns("server memory before the upload / peak (MiB)", [](const Figures& f) {
    return f.peak_counted ? fmt::format("{:.0f} / {:.0f}", f.rss_before, f.peak) : fmt::format("{:.0f} / ? (peak since start {:.0f})", f.rss_before, f.peak);
  });
  columns("  the largest sample (MiB)", [](const Figures& f) { return f.peak_sample.substr(0, 30); });
  columns("", [](const Figures& f) { return f.peak_sample.size() > 30 ? f.peak_sample.substr(30, 30) : ""; });
  for (std::size_t k = 1; k < all.size(); ++k) {
    const Figures& f = all[k];
    double worst = 0;
    std::string worst_label;
    for (const auto& [label, sec] : f.stages)
      for (const auto& [l0, s0] : all.front().stages)
        if (l0 == label && sec / std::max(s0, 0.05) > worst) {
          worst = sec / std::max(s0, 0.05);
          worst_label = label;
        }
    const double factor = static_cast<double>(f.rows) / all.front().rows;
    goals += goal(fmt::format("{}: every stage within {:.0f}x its {} time", rows_label(f.rows), 1.2 * factor,
                              rows_label(all.front().rows)).c_str(),
                  worst <= 1.2 * factor, fmt::format("worst {:.1f}x, {}", worst, worst_label));
    goals += goal(fmt::format("{}: the upload's peak memory under 250 MiB", rows_label(f.rows)).c_str(),
                  f.peak_counted && f.peak < 250, fmt::format("{:.0f} MiB", f.peak));
  }

  // A step's own seconds: from the end of the step before it.
  auto switch_steps = [](const std::vector<Figures::Switch>& v) {
    std::string text;
    for (std::size_t k = 0; k < std::size(kSwitchSteps); ++k) {
      std::vector<double> own;
      for (const auto& w : v) own.push_back(w.steps[k] - (k ? w.steps[k - 1] : 0.0));
      text += fmt::format("{}{:.2f}", k ? " / " : "", bench::median(own));
    }
    return text;
  };
  auto med_fast = [](std::vector<double> v) {
    if (v.empty()) return std::string("-");
    return fmt::format("{:.2f} / {:.2f}", bench::median(v), *std::min_element(v.begin(), v.end()));
  };
  if (all.front().measures("pages")) {
    out += "  pages of older rows (s), median / fastest of the passes\n";
    for (std::size_t k = 0; k < all.front().pages.size(); ++k) {
      const std::size_t limit = all.front().pages[k].limit;
      out += fmt::format("  pages of {} rows\n", limit);
      columns("    pages after the cached rows",
              [&](const Figures& f) { return std::to_string(f.pages[k].pages); });
      columns("    the first page", [&](const Figures& f) { return med_fast(f.pages[k].first); });
      columns("    the last page", [&](const Figures& f) { return med_fast(f.pages[k].last); });
      columns("    every row (the cached answer and each page)", [&](const Figures& f) { return med_fast(f.pages[k].whole); });
      columns("      of which the server's answers", [&](const Figures& f) { return med_fast(f.pages[k].answers); });
      columns("    a page at 90 % of the rows (offset)", [&](const Figures& f) { return med_fast(f.pages[k].late); });
      for (const auto& f : all) {
        const auto& p = f.pages[k];
        if (p.pages == 0) {
          goals += fmt::format("  {}: no page of {} rows to read: the cached answer holds every row\n",
                               rows_label(f.rows), limit);
          continue;
        }
        const double ratio = bench::median(p.last) / std::max(bench::median(p.first), 1e-6);
        goals += goal(fmt::format("{}: the last page of {} within 1.5x the first", rows_label(f.rows), limit).c_str(),
                      ratio <= 1.5, fmt::format("{:.2f}x", ratio));
        if (f.rows >= 1000000)
          goals += goal(fmt::format("{}: every row read in pages of {} within 30 s", rows_label(f.rows), limit).c_str(),
                        bench::median(p.whole) <= 30, fmt::format("{:.1f} s", bench::median(p.whole)));
      }
    }
  }
  if (all.front().measures("restart-uploads")) {
    out += "  5 rows uploaded into the active profile 1 after a restart (s), median / fastest\n";
    columns("    the first after the restart", [&](const Figures& f) { return med_fast(f.first_after_restart); });
    columns("    later ones", [&](const Figures& f) { return med_fast(f.later_after_restart); });
    out += "    stages: the first / later ones (median)\n";
    for (const char* label : kStageOrder)
      columns(std::string("      ") + std::string(label).substr(0, 38), [&](const Figures& f) {
        auto median_of = [&](const std::map<std::string, std::vector<double>>& m) {
          auto it = m.find(label);
          return it == m.end() ? std::string("-") : fmt::format("{:.2f}", bench::median(it->second));
        };
        return median_of(f.first_restart_stages) + " / " + median_of(f.later_restart_stages);
      });
    columns("    the servers' peak resident memory (MiB)",
            [](const Figures& f) { return fmt::format("{:.0f}", f.restart_peak); });
    for (const auto& f : all) {
      const double ratio = bench::median(f.first_after_restart) / std::max(bench::median(f.later_after_restart), 1e-6);
      goals += goal(fmt::format("{}: the first 5-row upload after a restart within 2x a later one", rows_label(f.rows)).c_str(),
                    ratio <= 2.0, fmt::format("{:.2f}x", ratio));
      goals += goal(fmt::format("{}: the peak memory of restarts and 5-row uploads within 250 MiB", rows_label(f.rows)).c_str(),
                    f.restart_peak >= 0 && f.restart_peak <= 250, fmt::format("{:.0f} MiB", f.restart_peak));
    }
    for (std::size_t k = 1; k < all.size(); ++k) {
      const double base = bench::median(all.front().first_after_restart);
      const double here = bench::median(all[k].first_after_restart);
      goals += goal(fmt::format("{}: the first 5-row upload after a restart within 2x its {} time",
                                rows_label(all[k].rows), rows_label(all.front().rows)).c_str(),
                    here <= 2 * base, fmt::format("{:.2f}x", here / std::max(base, 1e-6)));
    }
  }
  if (all.front().measures("other-uploads")) {
    out += "  5 rows uploaded into the active profile 1 (s), median / fastest: the whole upload, its rollups step\n";
    auto timed = [&](const std::string& label, Figures::Timed Figures::*field) {
      columns("    " + label, [&](const Figures& f) { return med_fast((f.*field).whole); });
      columns("      its rollups step", [&](const Figures& f) { return med_fast((f.*field).rollups); });
    };
    timed("a plain one", &Figures::plain);
    timed("after 5 rows into the Sample", &Figures::after_other);
    timed("after the first dimension save, restart", &Figures::after_first_save);
    timed("a later one of that server", &Figures::later_after_first_save);
    timed("after a later save and restart", &Figures::after_save);
    timed("a later one of that server", &Figures::later_after_save);
    columns("    the servers' peak resident memory (MiB)",
            [](const Figures& f) { return fmt::format("{:.0f}", f.other_peak); });
    out += "    their stages (s), median: " + fmt::format("{}", fmt::join(kStageOrder, " / ")) + "\n";
    for (const auto& f : all)
      for (auto [label, field] : {std::pair{"a plain one", &Figures::plain}, {"after the Sample", &Figures::after_other},
                                  {"after the first save", &Figures::after_first_save},
                                  {"after a later save", &Figures::after_save}}) {
        std::vector<std::string> medians;
        for (const char* stage : kStageOrder) {
          auto it = (f.*field).stages.find(stage);
          medians.push_back(it == (f.*field).stages.end() ? "-" : fmt::format("{:.2f}", bench::median(it->second)));
        }
        out += fmt::format("      {} {}: {}\n", rows_label(f.rows), label, fmt::join(medians, " / "));
      }
    for (const auto& f : all) {
      auto within = [&](const char* what, const Figures::Timed& here, const Figures::Timed& base, const char* of) {
        const double ratio = bench::median(here.whole) / std::max(bench::median(base.whole), 1e-6);
        goals += goal(fmt::format("{}: a 5-row upload {} within 1.3x {}", rows_label(f.rows), what, of).c_str(),
                      ratio <= 1.3, fmt::format("{:.2f}x; rollups {:.2f} s against {:.2f} s", ratio,
                                                bench::median(here.rollups), bench::median(base.rollups)));
      };
      within("after another profile's upload", f.after_other, f.plain, "a plain one");
      within("after the database's first dimension save and a restart", f.after_first_save,
             f.later_after_first_save, "a later one");
      within("after a later dimension save and a restart", f.after_save, f.later_after_save, "a later one");
      goals += goal(fmt::format("{}: the peak memory of those servers within 250 MiB", rows_label(f.rows)).c_str(),
                    f.other_peak >= 0 && f.other_peak <= 250, fmt::format("{:.0f} MiB", f.other_peak));
    }
  }
  if (all.front().only.empty()) {
  out += fmt::format("  starts to listening (s), median of {}, and warm-up steps 1-5 (s)\n", runs);
  columns("  first start after an upload", [](const Figures& f) { return fmt::format("{:.2f}", f.first_after_upload); });
  columns("    steps", [](const Figures& f) { return steps_text(f.first_upload_steps); });
  columns("  later start", [](const Figures& f) { return fmt::format("{:.2f}", f.later_after_upload); });
  columns("    steps", [](const Figures& f) { return steps_text(f.later_upload_steps); });
  columns("  first start after a category edit", [](const Figures& f) { return fmt::format("{:.2f}", bench::median(f.first_after_edit)); });
  columns("    steps", [](const Figures& f) { return steps_text(f.first_edit_steps); });
  columns("  later start", [](const Figures& f) { return fmt::format("{:.2f}", bench::median(f.later_after_edit)); });
  columns("    steps", [](const Figures& f) { return steps_text(f.later_edit_steps); });
  columns("  rows the edit reassigned", [](const Figures& f) { return std::to_string(f.reassigned); });
  for (const auto& f : all) {
    const double edit = bench::median(f.first_after_edit) / bench::median(f.later_after_edit);
    goals += goal(fmt::format("{}: first start after a category edit within 1.2x a later start", rows_label(f.rows)).c_str(),
                  edit <= 1.2, fmt::format("{:.2f}x", edit));
    const double upload = f.first_after_upload / f.later_after_upload;
    goals += goal(fmt::format("{}: first start after an upload within 1.2x a later start", rows_label(f.rows)).c_str(),
                  upload <= 1.2, fmt::format("{:.2f}x", upload));
  }
  out += "  GET /api/data of every cached row (ms)\n";
  columns("  after a reassignment / warm", [](const Figures& f) {
    return fmt::format("{:.1f} / {:.1f}", f.reassign_read * 1000, f.warm_read * 1000);
  });
  for (const auto& f : all)
    goals += goal(fmt::format("{}: the read after a reassignment within 2x a warm read", rows_label(f.rows)).c_str(),
                  f.reassign_read <= 2 * f.warm_read, fmt::format("{:.2f}x", f.reassign_read / f.warm_read));

  auto later = [](const Figures& f, double Figures::Switch::*field) {
    std::vector<double> v;
    for (const auto& w : f.later_switches) v.push_back(w.*field);
    return bench::median(v);
  };
  out += "  a switch back to profile 1 from the Sample (s): ledger ready / all caches ready, and steps 1-5 (s)\n";
  columns("  the first after a start", [](const Figures& f) {
    return fmt::format("{:.2f} / {:.2f}", f.first_switch.ledger_ready, f.first_switch.all_ready);
  });
  columns("    steps", [&](const Figures& f) { return switch_steps({f.first_switch}); });
  columns("  later ones (median)", [&](const Figures& f) {
    return fmt::format("{:.2f} / {:.2f}", later(f, &Figures::Switch::ledger_ready),
                       later(f, &Figures::Switch::all_ready));
  });
  columns("    steps", [&](const Figures& f) { return switch_steps(f.later_switches); });
  for (const auto& f : all) {
    const double worst = std::max(f.first_switch.all_ready, later(f, &Figures::Switch::all_ready));
    goals += goal(fmt::format("{}: a switch back to an unchanged profile 1 within 2 s", rows_label(f.rows)).c_str(),
                  worst <= 2.0, fmt::format("{:.2f} s", worst));
  }
  }

  // ---- small changes: median / fastest ----
  if (!all.front().measures("small-changes")) {
    std::printf("%s\n%s", out.c_str(), goals.c_str());
    return;
  }
  auto switch_field = [](const Figures& f, double Figures::Switch::*field) {
    std::vector<double> v;
    for (const auto& w : f.switches_after_small) v.push_back(w.*field);
    return v;
  };
  out += "  small changes (s), median / fastest\n";
  out += "  a switch back to profile 1 after 5 rows were uploaded into it from the Sample:\n";
  columns("    ledger ready", [&](const Figures& f) { return med_fast(switch_field(f, &Figures::Switch::ledger_ready)); });
  columns("    all caches ready", [&](const Figures& f) { return med_fast(switch_field(f, &Figures::Switch::all_ready)); });
  columns("    GET /api/data sent right after the switch", [&](const Figures& f) { return med_fast(f.read_after_small_switch); });
  columns("    steps (median)", [&](const Figures& f) { return switch_steps(f.switches_after_small); });
  auto other_field = [](const Figures& f, double Figures::Switch::*field) {
    std::vector<double> v;
    for (const auto& w : f.switches_after_other) v.push_back(w.*field);
    return v;
  };
  out += "  a switch back to profile 1 after 5 rows were uploaded into the Sample:\n";
  columns("    ledger ready", [&](const Figures& f) { return med_fast(other_field(f, &Figures::Switch::ledger_ready)); });
  columns("    all caches ready", [&](const Figures& f) { return med_fast(other_field(f, &Figures::Switch::all_ready)); });
  columns("    steps (median)", [&](const Figures& f) { return switch_steps(f.switches_after_other); });
  out += "  5 rows uploaded into the active profile 1 (answered):\n";
  columns("    the whole upload", [&](const Figures& f) { return med_fast(f.small_uploads); });
  for (const char* label : kStageOrder)
    columns(std::string("    ") + std::string(label).substr(0, 40), [&](const Figures& f) {
      auto it = f.small_upload_stages.find(label);
      return it == f.small_upload_stages.end() ? std::string("-") : med_fast(it->second);
    });
  for (const auto& f : all) {
    const auto ready = switch_field(f, &Figures::Switch::all_ready);
    const double worst = ready.empty() ? -1 : *std::max_element(ready.begin(), ready.end());
    goals += goal(fmt::format("{}: a switch back after a 5-row upload within 2 s", rows_label(f.rows)).c_str(),
                  worst >= 0 && worst <= 2.0, fmt::format("slowest {:.2f} s", worst));
  }
  // The switch back after another profile's upload: within half a second at
  // 1,000,000 rows, and within 2x of 100,000.
  const Figures* hundred_k = nullptr;
  for (const auto& f : all)
    if (f.rows == 100000) hundred_k = &f;
  for (const auto& f : all) {
    const double here = bench::median(other_field(f, &Figures::Switch::all_ready));
    if (f.rows >= 1000000)
      goals += goal(fmt::format("{}: a switch back after another profile's 5-row upload within 0.5 s",
                                rows_label(f.rows)).c_str(),
                    here >= 0 && here <= 0.5, fmt::format("median {:.2f} s", here));
    if (hundred_k && f.rows > hundred_k->rows) {
      const double base = bench::median(other_field(*hundred_k, &Figures::Switch::all_ready));
      goals += goal(fmt::format("{}: a switch back after another profile's 5-row upload within 2x its {} time",
                                rows_label(f.rows), rows_label(hundred_k->rows)).c_str(),
                    here <= 2 * base, fmt::format("{:.2f}x", here / std::max(base, 1e-6)));
    }
  }
  for (std::size_t k = 1; k < all.size(); ++k) {
    const double base = bench::median(all.front().small_uploads), here = bench::median(all[k].small_uploads);
    goals += goal(fmt::format("{}: a 5-row upload within 2x its {} time", rows_label(all[k].rows),
                              rows_label(all.front().rows)).c_str(),
                  here <= 2 * base, fmt::format("{:.2f}x", here / std::max(base, 1e-6)));
  }
  std::printf("%s\n%s", out.c_str(), goals.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {100000, 1000000};
  int runs = 3, years = 10;
  std::set<std::string> only;
  fs::path program = bench::sibling_program("corvane");
  fs::path init = bench::sibling_program("initialize_db");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sizes") sizes = parse_sizes(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--years") years = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--small-changes-only" && std::atoi(argv[i + 1]) != 0) only.insert("small-changes");
    else if (a == "--only") {
      std::stringstream ss(argv[i + 1]);
      for (std::string part; std::getline(ss, part, ',');)
        if (!part.empty()) only.insert(part);
    }
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "large_ledger_bench: --sizes names no row count\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    bench::ScratchDir scratch;
    std::printf("Large ledger (%s): checking statements over %d years into profile 1 beside the Sample and three "
                "small profiles; runs %d; load average %s\n",
                program.c_str(), years, runs, load().c_str());
    std::vector<Figures> all;
    for (int rows : sizes) {
      std::printf("\n%s rows (load average %s)\n", rows_label(rows).c_str(), load().c_str());
      all.push_back(run_size(rows, years, runs, only, program, init, scratch.path() / std::to_string(rows)));
      std::error_code ec;
      fs::remove_all(scratch.path() / std::to_string(rows), ec);
    }
    report(all, runs);
    std::printf("\nload average at the end %s\n", load().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "large_ledger_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
