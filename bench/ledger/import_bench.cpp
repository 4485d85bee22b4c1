// Statement import of generated checking statements (fixed seed) of 10k,
// 100k and 1M rows, and of a 100k-row card statement: the first import with
// its combined and consolidated rows, a re-import of the same file (nothing
// new), and the peak resident memory of the importing process. Each run
// imports in a child process of its own, so that its peak memory is its
// own; the sqlite3 command-line `.import` of the same file into a plain
// table, run right after it, is the floor every figure is compared with.
// A second reference, the layout floor: the sqlite3 command-line tool
// copying the rows the import stored (statement, combined and consolidated
// tables with their indexes) into a new file of the same layout and
// settings in one transaction -- what SQLite itself needs to store those
// rows, without reading, hashing or checking anything (the sqlite3 tool
// checkpoints in its commit). The import leaves the checkpoint of its commit
// to the next commit on the file; the bench times that checkpoint on its
// own, right after the first import.
//
//   ledger_import_bench [rows...] [--runs N] [--no-card]
//   ledger_import_bench --child checking|card <csv> <db>   (one run, figures on stdout)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "bench_support.h"
#include "ledger/app_paths.h"
#include "common/sqlite.h"
#include "ledger/database_manager.h"

extern char** environ;

using namespace corvane;

namespace {

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int child(const std::string& kind, const std::filesystem::path& csv, const std::filesystem::path& db) {
  const auto config = app_paths::statement_parser_config_path();
  ledger::DatabaseInsertManager m(db, config, 1);
  const double before = peak_mib();
  auto import = [&] {
    return kind == "card" ? m.insert_credit_card_account_data("Chase", csv)
                          : m.insert_checking_account_data("Chase", csv);
  };
  std::int64_t first_rows = 0, again_rows = 0, skipped = 0;
  auto first = bench::measure([&] { first_rows = import(); });
  skipped = m.last_import_report().left_out_count;
  const double after_first = peak_mib();
  // The import leaves the copy of its log into the database file to the
  // next commit (or the last close); that copy, timed on its own.
  auto checkpoint = bench::measure([&] { m.conn().exec("PRAGMA wal_checkpoint(PASSIVE)"); });
  auto again = bench::measure([&] { again_rows = import(); });
  std::cout << fmt::format("first {} {} again {} {} rows {} {} peak {} {} {} checkpoint {} skipped {}\n", first.wall,
                           first.cpu, again.wall, again.cpu, first_rows, again_rows, before, after_first, peak_mib(),
                           checkpoint.wall, skipped);
  return 0;
}

// Runs a program to its end; false when it cannot start or fails.
bool run(std::vector<std::string> args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (output && pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    close(fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// sqlite3's `.import` of the file into a plain table of a new file: the
// wall time of the whole command, or -1 when the tool is missing or fails.
double sqlite3_import(const std::filesystem::path& db, const std::filesystem::path& csv) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run({"sqlite3", db.string(), "-cmd", ".mode csv", ".import " + csv.string() + " t"})) return -1;
  return bench::seconds_since(t0);
}

// The layout floor: the tables an import of `kind` writes, copied by the
// sqlite3 tool from `imported` into a new file `db` with the program's
// connection settings (WAL, synchronous FULL, a 64 MiB page cache), one
// transaction; the wall time of the command, or -1.
double layout_floor(const std::string& kind, const std::filesystem::path& imported, const std::filesystem::path& db) {
  const std::vector<std::string> tables =
      kind == "card" ? std::vector<std::string>{"statement_credit_card_transactions", "credit_card_transactions",
                                                "all_actual_transactions"}
                     : std::vector<std::string>{"statement_checking_account_transactions",
                                                "checking_account_transactions", "all_actual_transactions"};
  std::vector<std::string> args{"sqlite3", db.string(), "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                "PRAGMA cache_size=-65536", "ATTACH '" + imported.string() + "' AS s", "BEGIN"};
  {
    db::Connection conn(imported);
    for (const auto& t : tables) {
      // Tables and indexes; the change-tracking triggers are left out, as
      // the import sets them aside for its bulk writes.
      auto st = conn.prepare(
          "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('table', 'index') AND sql IS NOT NULL "
          "ORDER BY type DESC");
      st.bind_text(1, t);
      while (st.step()) args.push_back(st.col_text(0));
    }
  }
  for (const auto& t : tables) args.push_back("INSERT INTO main." + t + " SELECT * FROM s." + t + " ORDER BY id");
  args.push_back("COMMIT");
  auto t0 = std::chrono::steady_clock::now();
  std::string ignored;
  if (!run(args, &ignored)) return -1;
  return bench::seconds_since(t0);
}

struct Figures {
  std::vector<bench::Timing> first, again;
  std::vector<double> floor, layout, peak, checkpoint;
  std::int64_t rows = 0;
};

void report(const std::string& what, const Figures& f) {
  const double floor = bench::median(f.floor);
  auto line = [&](const std::string& label, const std::vector<bench::Timing>& t) {
    auto m = bench::median(t);
    std::cout << fmt::format("  {:<34} {:8.3f} s ({:7.3f} s CPU) {:>9.0f} rows/s", label, m.wall, m.cpu,
                             static_cast<double>(f.rows) / m.wall);
    if (floor > 0) std::cout << fmt::format("  {:5.2f}x the floor", m.wall / floor);
    std::cout << "\n";
  };
  std::cout << what << "\n";
  line("first import (+combined, consol.)", f.first);
  line("re-import (nothing new)", f.again);
  auto first = bench::median(f.first).wall, again = bench::median(f.again).wall;
  std::cout << fmt::format("  {:<34} {:8.2f}   re-import / first import\n", "", again / first);
  const double checkpoint = bench::median(f.checkpoint);
  std::cout << fmt::format("  {:<34} {:8.3f} s", "checkpoint left by the first import", checkpoint);
  if (floor > 0) std::cout << fmt::format("  (first import with it: {:5.2f}x the floor)", (first + checkpoint) / floor);
  std::cout << "\n";
  if (floor > 0)
    std::cout << fmt::format("  {:<34} {:8.3f} s                 {:>9.0f} rows/s\n", "floor: sqlite3 .import", floor,
                             static_cast<double>(f.rows) / floor);
  else
    std::cout << "  (sqlite3 command-line tool not found: no floor figure)\n";
  const double layout = bench::median(f.layout);
  if (layout > 0 && floor > 0)
    std::cout << fmt::format("  {:<34} {:8.3f} s                 {:>9.0f} rows/s  {:5.2f}x the floor; first import "
                             "{:4.2f}x this\n",
                             "layout floor: sqlite3 copy", layout, static_cast<double>(f.rows) / layout, layout / floor,
                             first / layout);
  std::cout << fmt::format("  {:<34} {:8.1f} MiB (largest of {} runs)\n", "peak resident memory",
                           *std::max_element(f.peak.begin(), f.peak.end()), f.peak.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);

  std::vector<int> sizes;
  int runs = 3;
  bool card = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--no-card") == 0)
      card = false;
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  bench::ScratchDir dir;
  auto measure = [&](const std::string& kind, const std::filesystem::path& csv, int rows) {
    Figures f;
    f.rows = rows;
    for (int r = 0; r < runs; ++r) {
      const auto db = dir.path() / fmt::format("{}-{}-{}.db", kind, rows, r);
      std::string out;
      if (!run({self, "--child", kind, csv.string(), db.string()}, &out)) {
        std::cerr << "import run failed\n";
        std::exit(1);
      }
      std::istringstream in(out);
      std::string w;
      bench::Timing first, again;
      std::int64_t n1 = 0, n2 = 0, skipped = 0;
      double before = 0, after_first = 0, peak = 0, checkpoint = 0;
      in >> w >> first.wall >> first.cpu >> w >> again.wall >> again.cpu >> w >> n1 >> n2 >> w >> before >>
          after_first >> peak >> w >> checkpoint >> w >> skipped;
      if (r == 0) std::cout << fmt::format("  {} rows named: {} stored, {} skipped\n", rows, n1, skipped);
      if (n1 < rows) {
        std::cerr << fmt::format("ledger_import_bench: the import stored {} of the {} rows named\n", n1, rows);
        std::exit(1);
      }
      if (n2 != 0) std::cerr << "unexpected rows stored again: " << n2 << "\n";
      f.first.push_back(first);
      f.again.push_back(again);
      f.peak.push_back(peak);
      f.checkpoint.push_back(checkpoint);
      f.floor.push_back(sqlite3_import(dir.path() / fmt::format("floor-{}-{}-{}.db", kind, rows, r), csv));
      const auto copy = dir.path() / fmt::format("layout-{}-{}-{}.db", kind, rows, r);
      f.layout.push_back(layout_floor(kind, db, copy));
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
      std::filesystem::remove(dir.path() / fmt::format("floor-{}-{}-{}.db", kind, rows, r));
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    }
    return f;
  };

  std::cout << fmt::format("statement import, median of {} runs, each in a process of its own\n", runs);
  for (int rows : sizes) {
    const auto csv = dir.path() / fmt::format("checking-{}.csv", rows);
    bench::write_checking_statement(csv, rows, 21);
    report(fmt::format("checking statement, {} rows ({:.1f} MB)", rows,
                       static_cast<double>(std::filesystem::file_size(csv)) / 1e6),
           measure("checking", csv, rows));
    std::filesystem::remove(csv);
  }
  if (card) {
    const int rows = 100000;
    const auto csv = dir.path() / "card.csv";
    bench::write_card_statement(csv, rows, 22);
    report(fmt::format("credit-card statement, {} rows", rows), measure("card", csv, rows));
  }
  return 0;
}
