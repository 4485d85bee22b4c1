// Construction of a DatabaseManager on an up-to-date database holding 100k
// transactions (every request path of the server constructs one), against
// the same construction after one mark changed, which refreshes the
// profile's consolidated rows, and against rewriting every consolidated row
// (the plain rebuild) on the same file.
#include <iostream>

#include "bench_support.h"
#include "common/sqlite.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"

using namespace corvane;

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  bench::ScratchDir dir;
  if (const char* keep = std::getenv("CORVANE_BENCH_KEEP")) std::cout << "db in " << dir.path() << " " << keep << "\n";
  const auto db_path = argc > 2 && *argv[2] ? std::filesystem::path(argv[2]) : dir.path() / "ledger.db";
  const auto config = app_paths::statement_parser_config_path();
  bench::write_checking_statement(dir.path() / "checking.csv", rows / 2, 11);
  bench::write_card_statement(dir.path() / "card.csv", rows - rows / 2, 12);
  {
    ledger::DatabaseInsertManager m(db_path, config, 1);
    m.insert_checking_account_data("Chase", dir.path() / "checking.csv");
    m.insert_credit_card_account_data("Chase", dir.path() / "card.csv");
    auto n = m.conn().scalar("SELECT COUNT(*) FROM all_actual_transactions")->as_int();
    std::cout << "ledger construction: " << n << " consolidated transactions in profile 1\n";
  }

  std::vector<double> current, changed;
  for (int i = 0; i < runs; ++i)
    current.push_back(bench::time_once([&] { ledger::DatabaseManager m(db_path, config, 1); }));
  for (int i = 0; i < runs; ++i) {
    {
      // One mark written, as the server's mark requests do.
      db::Connection c(db_path);
      c.execute("INSERT OR REPLACE INTO transfer_transactions (profile_id, hash_id, transfer_flag) "
                "SELECT 1, hash_id, ? FROM all_actual_transactions WHERE profile_id = 1 LIMIT 1",
                i % 2);
    }
    changed.push_back(bench::time_once([&] { ledger::DatabaseManager m(db_path, config, 1); }));
  }
  // The reference: every consolidated row deleted and written anew, as the
  // rebuild after a mark once did.
  std::vector<bench::Timing> plain;
  {
    ledger::DatabaseManager m(db_path, config, 1);
    for (int i = 0; i < std::max(1, runs / 3); ++i)
      plain.push_back(bench::measure([&] { ledger::detail::rewrite_all_transactions(m); }));
  }
  double a = bench::median(current), b = bench::median(changed);
  auto p = bench::median(plain);
  std::cout << fmt::format("  construction, up to date (median of {}):      {:8.2f} ms\n", runs, a * 1e3)
            << fmt::format("  construction after a mark (rows refreshed):  {:8.2f} ms\n", b * 1e3)
            << fmt::format("  ratio refresh / up to date:                  {:8.1f}x\n", b / a)
            << fmt::format("  reference: every row rewritten (median of {}): {:8.2f} ms ({:.2f} ms CPU), {:.1f}x the "
                           "refresh after a mark\n",
                           plain.size(), p.wall * 1e3, p.cpu * 1e3, p.wall / b);
  return 0;
}
