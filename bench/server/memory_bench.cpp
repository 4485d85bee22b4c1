// The server's resident memory with a large ledger, on the real program: one
// or two builds of it (`--before`, then `--program`), side by side.
//   - At the first size (by default 1M rows of a checking statement beside the
//     Sample and three small profiles): the server's resident memory, current
//     and high-water (VmRSS / VmHWM), after each of a restart, three switches,
//     three small uploads into the large profile, a read of every page of its
//     rows (the full cached answer, then every page of older rows after the
//     last row held, as the Ledger tab reads them) and a scenario grid of it;
//     the goal: both within 300 MiB after the whole sequence.
//   - At every size (by default 1M and 3M): the peak resident memory of the
//     server while a statement of that many rows uploads into an empty
//     profile and the ledger is read after it; the goal: within 250 MiB per
//     million rows.
//
//   memory_bench [--program PATH] [--before PATH] [--initialize-db PATH] [--sizes 1000000,3000000] [--years N]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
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

constexpr double kSequenceGoalMiB = 300;
constexpr double kUploadGoalMiBPerMillion = 250;

struct Memory {
  double rss = -1, hwm = -1;
  double anon = -1, file = -1;  // the current figure's anonymous and file-backed parts
};

Memory memory_of(pid_t pid) {
  return {bench::status_mib(pid, "VmRSS:"), bench::status_mib(pid, "VmHWM:"), bench::status_mib(pid, "RssAnon:"),
          bench::status_mib(pid, "RssFile:")};
}

// What one build measured.
struct Figures {
  std::string label;
  std::vector<std::pair<std::string, Memory>> steps;  // after each step of the sequence
  std::vector<std::pair<int, double>> upload_peaks;   // rows, peak MiB (-1 when not counted)
  std::string failure;
};

// Waits until the server's output (from `from` on) holds `line`.
void wait_for_line(const bench::Server& s, std::size_t from, const std::string& line, double seconds) {
  const auto t = Clock::now();
  while (bench::seconds_since(t) < seconds) {
    if (bench::slurp(s.out).find(line, from) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server never printed \"" + line + "\"");
}

void switch_to(const bench::Server& s, std::int64_t profile) {
  const std::size_t from = bench::slurp(s.out).size();
  Client c(s.port);
  c.post("/api/active-profile", {{"profile_id", profile}});
  wait_for_line(s, from, "[profile-switch] All caches ready.", 1800);
}

// A grid of the profile computed by the scenario worker, then read; its
// cells.
int run_grid(const bench::Server& s, std::int64_t profile) {
  Client c(s.port);
  const std::string pid = std::to_string(profile);
  const int year = static_cast<int>(std::chrono::year_month_day{
                       std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}
                                        .year()) +
                   10;
  c.post("/api/forecast/scenario-analysis/compute?profile_id=" + pid, {{"end_year", year}, {"recompute", true}});
  const auto t = Clock::now();
  int cells = 0;
  while (bench::seconds_since(t) < 1800) {
    const json p = c.get("/api/forecast/scenario-analysis/progress?profile_id=" + pid)["progress"];
    cells = p.value("done", 0);
    if (!p.value("running", false) && p.value("pending", 0) == 0 && cells >= p.value("total", 0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  c.post("/api/forecast/scenario-analysis?profile_id=" + pid, {{"end_year", year}});
  return cells;
}

struct Database {
  fs::path dir, db;
  std::vector<std::string> env;
};

Database fresh_database(const fs::path& init, const fs::path& dir) {
  Database d;
  d.dir = dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  d.db = dir / "budget.db";
  d.env = {"FENNICK_CONFIG_DIR=" + (dir / "config").string(), "HOME=" + (dir / "home").string(),
           "FENNICK_DB_PATH=" + d.db.string()};
  // The Sample's grid computed here, so that no start computes it beside
  // what is measured.
  pid_t ip = bench::spawn({init.string(), "--db-path", d.db.string(), "--seed-sample-scenarios"}, dir / "init.out",
                          dir / "init.err", d.env);
  if (bench::wait_status(ip) != 0) throw std::runtime_error("initialize_db failed: " + bench::slurp(dir / "init.err"));
  return d;
}

// The peak resident memory of the server over the upload of `csv` into
// profile 1 and the ledger read that follows it, as the page reads the
// ledger again after an upload (-1 when the peak could not be counted
// afresh).
double upload_peak(const bench::Server& s, const std::string& csv, std::int64_t rows) {
  const bool counted = bench::reset_peak(s.pid);
  Client c(s.port);
  const json answer = c.upload("/api/upload-transactions?profile_id=1", csv);
  if (answer.value("count", std::int64_t{0}) < rows)
    throw std::runtime_error(fmt::format("the upload stored {} of {} rows", answer.value("count", 0), rows));
  c.timed_get("/api/data?profile_id=1&transactions_limit=0");
  return counted ? bench::status_mib(s.pid, "VmHWM:") : -1;
}

Figures measure(const std::string& label, const fs::path& program, const fs::path& init, const fs::path& scratch,
                const std::vector<int>& sizes, const std::vector<fs::path>& statements, int years) {
  Figures f;
  f.label = label;
  auto note = [&](std::string step, pid_t pid) {
    const Memory m = memory_of(pid);
    std::printf("  %s: after %s: %.0f / %.0f MiB (anonymous %.0f, file %.0f)\n", label.c_str(), step.c_str(), m.rss,
                m.hwm, m.anon, m.file);
    f.steps.emplace_back(std::move(step), m);
  };
  const auto last = bench::last_day_of_last_year();
  try {
    // ---- the sequence at the first size ----
    Database d = fresh_database(init, scratch / "sequence");
    bench::Server s = bench::start_server(program, d.db, d.dir, d.env);
    std::vector<std::int64_t> others;
    {
      Client c(s.port);
      for (const auto& p : c.get("/api/profiles")["profiles"])
        if (p["name"] == "Sample") others.push_back(p["id"].get<std::int64_t>());
      for (int k = 1; k <= 3; ++k) {
        others.push_back(c.post("/api/profiles", {{"name", fmt::format("Other {}", k)}})["profile"]["id"].get<std::int64_t>());
        bench::write_statement(d.dir / "small.csv", 2000, 0, 3 * 365, last, 500 + static_cast<std::uint64_t>(k));
        c.upload("/api/upload-transactions?profile_id=" + std::to_string(others.back()),
                 bench::slurp(d.dir / "small.csv"));
      }
    }
    f.upload_peaks.emplace_back(sizes[0], upload_peak(s, bench::slurp(statements[0]), sizes[0]));
    std::printf("  %s: %d rows uploaded (peak %.0f MiB)\n", label.c_str(), sizes[0], f.upload_peaks.back().second);

    bench::stop_server(s);
    s = bench::start_server(program, d.db, d.dir, d.env);
    wait_for_line(s, 0, "[startup] All caches ready.", 1800);
    note("restart", s.pid);
    for (std::int64_t p : {others[0], others[1], std::int64_t{1}}) switch_to(s, p);
    note("three switches (Sample, Other 1, back)", s.pid);
    for (int k = 1; k <= 3; ++k) {
      bench::write_statement(d.dir / "more.csv", 200, sizes[0] + 200 * k, years * 365, last, 100 + static_cast<std::uint64_t>(k));
      Client c(s.port);
      c.upload("/api/upload-transactions?profile_id=1", bench::slurp(d.dir / "more.csv"));
    }
    note("three small uploads (200 rows each)", s.pid);
    const std::size_t rows = bench::read_every_page(s.port, 1, 50000);
    note(fmt::format("every page of rows ({})", rows), s.pid);
    const int cells = run_grid(s, 1);
    note(fmt::format("a scenario grid ({} cells)", cells), s.pid);
    bench::stop_server(s);
    fs::remove_all(d.dir);
    std::printf("  %s: the sequence done\n", label.c_str());

    // ---- the other sizes' uploads, each into a fresh database ----
    for (std::size_t k = 1; k < sizes.size(); ++k) {
      Database u = fresh_database(init, scratch / "upload");
      bench::Server us = bench::start_server(program, u.db, u.dir, u.env);
      f.upload_peaks.emplace_back(sizes[k], upload_peak(us, bench::slurp(statements[k]), sizes[k]));
      std::printf("  %s: %d rows uploaded (peak %.0f MiB)\n", label.c_str(), sizes[k], f.upload_peaks.back().second);
      bench::stop_server(us);
      fs::remove_all(u.dir);
    }
  } catch (const std::exception& e) {
    f.failure = e.what();
  }
  return f;
}

void report(const std::vector<Figures>& all, const std::vector<int>& sizes) {
  std::string out = fmt::format("\n  {:<48}", "");
  for (const auto& f : all) out += fmt::format(" {:>24}", f.label);
  out += "\n";
  auto columns = [&](const std::string& label, const std::function<std::string(const Figures&)>& cell) {
    out += fmt::format("  {:<48}", label.substr(0, 48));
    for (const auto& f : all) out += fmt::format(" {:>24}", cell(f));
    out += "\n";
  };
  out += fmt::format("  resident memory at {} rows, current / high-water (MiB), after\n", rows_label(sizes[0]));
  std::vector<std::string> labels;
  for (const auto& f : all)
    for (const auto& [l, m] : f.steps)
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
  for (const auto& l : labels)
    columns("  " + l, [&](const Figures& f) {
      for (const auto& [x, m] : f.steps)
        if (x == l) return fmt::format("{:.0f} / {:.0f}", m.rss, m.hwm);
      return std::string("-");
    });
  out += "  the peak resident memory of an upload into an empty profile and the read after it (MiB; per million rows)\n";
  for (int rows : sizes)
    columns(fmt::format("  {} rows", rows_label(rows)), [&](const Figures& f) {
      for (const auto& [n, peak] : f.upload_peaks)
        if (n == rows) return peak < 0 ? std::string("not counted") : fmt::format("{:.0f}; {:.0f}", peak, peak * 1e6 / rows);
      return std::string("-");
    });
  std::string goals;
  for (const auto& f : all) {
    if (!f.failure.empty()) goals += fmt::format("  {}: FAILED: {}\n", f.label, f.failure);
    if (!f.steps.empty()) {
      const Memory m = f.steps.back().second;
      goals += fmt::format("  goal ({}): resident memory at {} after the sequence within {:.0f} MiB, current and "
                           "high-water: {} ({:.0f} / {:.0f} MiB)\n",
                           f.label, rows_label(sizes[0]), kSequenceGoalMiB,
                           m.rss <= kSequenceGoalMiB && m.hwm <= kSequenceGoalMiB ? "met" : "NOT met", m.rss, m.hwm);
    }
    for (const auto& [n, peak] : f.upload_peaks) {
      const double goal = kUploadGoalMiBPerMillion * n / 1e6;
      goals += fmt::format("  goal ({}): a {}-row upload's peak within {:.0f} MiB: {} ({:.0f} MiB)\n", f.label,
                           rows_label(n), goal, peak >= 0 && peak <= goal ? "met" : "NOT met", peak);
    }
  }
  std::printf("%s\n%s", out.c_str(), goals.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000000, 3000000};
  int years = 10;
  fs::path program = bench::sibling_program("corvane");
  fs::path init = bench::sibling_program("initialize_db");
  std::optional<fs::path> before;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sizes") sizes = parse_sizes(argv[i + 1]);
    else if (a == "--years") years = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--before") before = fs::path(argv[i + 1]);
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "memory_bench: --sizes names no row count\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    bench::ScratchDir scratch;
    std::printf("Server memory (%s%s): checking statements over %d years; load average %s\n", program.c_str(),
                before ? (" against " + before->string()).c_str() : "", years,
                bench::slurp("/proc/loadavg").substr(0, 14).c_str());
    std::vector<fs::path> statements;
    for (int rows : sizes) {
      statements.push_back(scratch.path() / fmt::format("statement-{}.csv", rows));
      bench::write_statement(statements.back(), rows, 0, years * 365, bench::last_day_of_last_year(), 41);
    }
    std::vector<Figures> all;
    if (before) all.push_back(measure("before", *before, init, scratch.path() / "before", sizes, statements, years));
    all.push_back(measure(before ? "after" : "this build", program, init, scratch.path() / "after", sizes, statements,
                          years));
    report(all, sizes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
