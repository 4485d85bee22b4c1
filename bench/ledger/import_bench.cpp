// Statement import of a 100k-row checking statement and a 100k-row card
// statement (fixed seed): the first import with its combined and
// consolidated rebuild, and a re-import of the same files (nothing new).
// The sqlite3 command-line `.import` of each file into a plain table, in the
// same run, is the floor to compare with.
#include <spawn.h>
#include <sys/wait.h>

#include <iostream>

#include "bench_support.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"

extern char** environ;

using namespace corvane;

namespace {

// Runs sqlite3 on a fresh file; the wall time of the whole command, or -1
// when the tool is missing or fails.
double sqlite3_import(const std::filesystem::path& db, const std::filesystem::path& csv) {
  std::string file = db.string(), mode = ".mode csv", import = ".import " + csv.string() + " t";
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), file.data(), const_cast<char*>("-cmd"), mode.data(),
                             import.data(), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::ScratchDir dir;
  const auto config = app_paths::statement_parser_config_path();
  const auto checking = dir.path() / "checking.csv", card = dir.path() / "card.csv";
  bench::write_checking_statement(checking, rows, 21);
  bench::write_card_statement(card, rows, 22);

  struct Figures {
    std::vector<bench::Timing> first, again;
    std::vector<double> floor;
  } chk, crd;
  for (int run = 0; run < runs; ++run) {
    const auto db = dir.path() / ("ledger-" + std::to_string(run) + ".db");
    ledger::DatabaseInsertManager m(db, config, 1);
    std::int64_t n1 = 0, n2 = 0;
    chk.first.push_back(bench::measure([&] { n1 = m.insert_checking_account_data("Chase", checking); }));
    crd.first.push_back(bench::measure([&] { n2 = m.insert_credit_card_account_data("Chase", card); }));
    chk.again.push_back(bench::measure([&] { n1 += m.insert_checking_account_data("Chase", checking); }));
    crd.again.push_back(bench::measure([&] { n2 += m.insert_credit_card_account_data("Chase", card); }));
    if (n1 != rows || n2 != rows) std::cerr << "unexpected row counts " << n1 << " " << n2 << "\n";
    chk.floor.push_back(sqlite3_import(dir.path() / ("floor-chk-" + std::to_string(run) + ".db"), checking));
    crd.floor.push_back(sqlite3_import(dir.path() / ("floor-card-" + std::to_string(run) + ".db"), card));
  }
  auto line = [&](const char* what, const std::vector<bench::Timing>& t, double floor) {
    auto m = bench::median(t);
    std::cout << fmt::format("  {:<48} {:7.3f} s ({:6.3f} s CPU)  {:>8.0f} rows/s", what, m.wall, m.cpu,
                             rows / m.wall);
    if (floor > 0) std::cout << fmt::format("  {:5.1f}x the floor", m.wall / floor);
    std::cout << "\n";
  };
  std::cout << fmt::format("statement import, {} rows per file, median of {} runs\n", rows, runs);
  double f1 = bench::median(chk.floor), f2 = bench::median(crd.floor);
  line("checking, first import + combined + consolidated", chk.first, f1);
  line("credit card, first import + rebuilds", crd.first, f2);
  line("checking, re-import (nothing new)", chk.again, f1);
  line("credit card, re-import (nothing new)", crd.again, f2);
  if (f1 > 0)
    std::cout << fmt::format("  {:<48} {:7.3f} s                 {:>8.0f} rows/s\n",
                             "floor: sqlite3 .import, checking file", f1, rows / f1)
              << fmt::format("  {:<48} {:7.3f} s                 {:>8.0f} rows/s\n",
                             "floor: sqlite3 .import, card file", f2, rows / f2);
  else
    std::cout << "  (sqlite3 command-line tool not found: no floor figure)\n";
  return 0;
}
