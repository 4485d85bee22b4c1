// Derived ledger data at scale: the summariser refresh (construction,
// transfer matching, balance and cash-flow rollups) over generated ledgers.
//
//   ledger_derived_bench [--transactions N] [--runs R] [--keep DIR]
//
// Prints the median of R runs for each step; never fails on a figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "common/sqlite.h"
#include "ledger/accounting_engine.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/data_summarizer.h"
#include "ledger/ledger_dates.h"
#include "ledger/transaction_identity.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::ledger;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a system time change during a run can't produce a negative
// or inflated figure.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Processor time of this process (user and system), in milliseconds: on a
// loaded machine it shows the work apart from the waiting.
double cpu_ms() {
  // RUSAGE_SELF adds up all threads of the process, so for a step that works on several threads
  // this figure can exceed its wall time. Only differences between two readings mean anything.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Takes its argument by value, so sorting leaves the caller's samples in run order. An even count
// yields the upper of the two middle values, not their mean: four samples give index 2, the third
// smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Every prefix passed in ends in a letter and only digits follow, so distinct prefixes or indexes
// never produce the same text: card payment 400 hashes "pc400" on the checking side and "pk400" on
// the card side.
std::string id_of(const char* prefix, std::size_t i) {
  std::string text = prefix;
  text += std::to_string(i);
  return sha256_hex(text);
}

// A ledger of `n` transactions over ten years: 40 % checking, 40 % card,
// 20 % investment, a balance statement per week, monthly card payments from
// checking and brokerage deposits (which the matcher pairs), fixed seed.
void generate(const fs::path& db, std::size_t n) {
  // Opening and closing the manager first creates the tables in the new file; the statements
  // prepared further down name those tables and could not be prepared without them.
  DatabaseManager(db, app_paths::statement_parser_config_path(), 1).close();
  db::Connection c(db);
  // Dates, amounts and the weekly drift all draw from this one generator, so adding, dropping or
  // moving a draw changes every value after it and makes figures incomparable with earlier runs.
  std::mt19937_64 rng(20240601);
  // Both ends are included: offset 3649 from 1 January 2015 is 28 December 2024.
  std::uniform_int_distribution<int> day_of(0, 3649);
  std::uniform_int_distribution<int> cents(100, 50000);
  const Day start = std::chrono::sys_days{std::chrono::year{2015} / 1 / 1};
  const char* merchants[] = {"GROCERY MART", "COFFEE HOUSE", "FUEL STOP", "BOOK NOOK", "PHARMACY", "RESTAURANT",
                             "HARDWARE", "STREAMING", "UTILITY CO", "GYM"};
  // One transaction spans all the inserts; otherwise SQLite would commit each row by itself and
  // generation would take far longer.
  db::Transaction tx(c);
  auto chk = c.prepare(
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, description, "
      "balance, credit_debit, hash_id) VALUES (1, 'Bench Bank', ?, ?, ?, ?, ?, ?)");
  auto crd = c.prepare(
      "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
      "category, hash_id) VALUES (1, 'Bench Card', ?, ?, ?, 'Shopping', ?)");
  auto inv = c.prepare(
      "INSERT INTO statement_investment_account_transactions (profile_id, institution_name, date, amount, "
      "description, action, hash_id) VALUES (1, 'Bench Broker', ?, ?, ?, ?, ?)");
  auto bal = c.prepare(
      "INSERT INTO investment_account_balance_statement (profile_id, institution_name, date, amount, hash_id) "
      "VALUES (1, 'Bench Broker', ?, ?, ?)");
  double balance = 5000.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::string date = day_text(start + std::chrono::days{day_of(rng)});
    double amount = cents(rng) / 100.0;
    // The merchant index equals the kind below, so the first four names occur only on checking
    // rows, the next four only on card rows and the last two only on investment rows.
    std::string desc = std::string(merchants[i % 10]) + " #" + std::to_string(i);
    std::size_t kind = i % 10;
    // Multiples of 400 are also multiples of 10, so these pairs take the place of checking
    // credits. Each writes two rows for one index: 100000 transactions give 250 pairs and thus
    // 100250 rows.
    if (i % 400 == 0) {  // a card payment and its checking debit two days apart
      std::string d2 = day_text(*read_day(date) + std::chrono::days{2});
      // Both sides carry the same amount with opposite signs. For i = 400 the remainder is 12, so
      // checking gets -512 and the card +512.
      double pay = 500.0 + static_cast<double>(i % 97);
      // A SQLite statement that has run must be reset before new values can be bound, hence the
      // reset ahead of each bind.
      chk.reset();
      chk.bind_all(date, -pay, "CARD PAYMENT " + std::to_string(i), balance - pay, "debit",
                   id_of("pc", i));
      chk.run();
      crd.reset();
      crd.bind_all(d2, pay, "PAYMENT THANK YOU " + std::to_string(i), id_of("pk", i));
      crd.run();
      continue;
    }
    if (kind < 4) {
      bool credit = kind == 0;
      balance += credit ? amount : -amount;
      chk.reset();
      chk.bind_all(date, credit ? amount : -amount, desc, balance, credit ? "credit" : "debit",
                   id_of("c", i));
      chk.run();
    } else if (kind < 8) {
      crd.reset();
      crd.bind_all(date, -amount, desc, id_of("k", i));
      crd.run();
    } else {
      // Within this branch "Deposit" falls on every twentieth index, always with a positive
      // amount: i = 19 has kind 9 and 19 % 4 = 3.
      const char* actions[] = {"Buy", "Sell", "Dividend", "Deposit"};
      inv.reset();
      inv.bind_all(date, kind == 8 ? -amount : amount, desc, actions[i % 4], id_of("i", i));
      inv.run();
    }
  }
  double value = 20000.0;
  std::normal_distribution<double> drift(20.0, 150.0);
  // Gives 522 statements whatever `n` is, the last at day offset 3647.
  for (int d = 0; d < 3650; d += 7) {
    value += drift(rng);
    bal.reset();
    bal.bind_all(day_text(start + std::chrono::days{d}), value, id_of("b", d));
    bal.run();
  }
  // Split and amortisation marks on some card purchases.
  c.exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) "
         "SELECT 1, hash_id, 10 FROM statement_credit_card_transactions WHERE id % 97 = 0");
  // The marks are picked by row id, so a card row whose id is a multiple of 8633 (97 x 89)
  // qualifies for both.
  c.exec("INSERT OR IGNORE INTO amortize_transactions (profile_id, hash_id, amortize_flag) "
         "SELECT 1, hash_id, 12 FROM statement_credit_card_transactions WHERE id % 89 = 0");
  // The summariser and the cache open the file themselves and see these rows only once they are
  // committed.
  tx.commit();
}

// `timed` adds one entry to both lists per call. The cache steps in `main` fill `ms` alone and so
// are not passed to `print`.
struct Step {
  explicit Step(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<double> ms;
  std::vector<double> cpu;
};

// Times one call of `fn` into `step`, wall clock and processor time.
template <class F>
void timed(Step& step, F&& fn) {
  auto t = Clock::now();
  double c = cpu_ms();
  fn();
  step.cpu.push_back(cpu_ms() - c);
  step.ms.push_back(ms_since(t));
}

void print(const Step& s, int runs) {
  std::printf("  %-48s median %8.1f ms (processor %7.1f ms) over %d runs\n", s.name.c_str(), median(s.ms),
              median(s.cpu), runs);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100000;
  int runs = 5;
  fs::path keep;
  // Options are read as name and value pairs: a last name without a value is ignored, and an
  // unknown name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--transactions") n = std::stoul(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--keep") keep = argv[i + 1];
  }
  fs::path dir = keep.empty() ? fs::temp_directory_path() / ("corvane_ledger_bench_" + std::to_string(::getpid()))
                              : keep;
  fs::create_directories(dir);
  fs::path db = dir / "bench.db";
  // A kept folder may still hold the database of an earlier run; generation must start from an
  // empty file.
  fs::remove(db);
  auto t0 = Clock::now();
  generate(db, n);
  std::printf("ledger_derived_bench: %zu transactions generated in %.0f ms (%s)\n", n, ms_since(t0),
              db.string().c_str());

  const fs::path config = app_paths::statement_parser_config_path();
  {
    // The inner scope destroys this summariser before the timed runs, so its one-off rebuild stays
    // out of the construction median.
    auto t = Clock::now();
    DataSummarizer first(db, config, 1);
    std::printf("  first construction (combined and consolidated rebuild): %.1f ms\n", ms_since(t));
  }

  Step construct{"construction (set-up, snapshots)"}, transfers{"refresh_transfer_transactions"},
      balances{"balance rollups"},
      cashflow{"cash-flow rollups (net, income, expenses)"}, total{"full summariser refresh"};
  TransferRefreshResult counts;
  for (int r = 0; r < runs; ++r) {
    // The total encloses the four inner steps and also the close, and its median is taken by
    // itself, so it need not equal the sum of theirs.
    timed(total, [&] {
      // The optional lets construction be timed in its own lambda while the object lives on for
      // the later steps.
      std::optional<DataSummarizer> s;
      timed(construct, [&] { s.emplace(db, config, 1); });
      timed(transfers, [&] { counts = s->refresh_transfer_transactions(); });
      timed(balances, [&] {
        s->get_checking_account_balance_by_month();
        auto chk = s->get_checking_account_balance_by_day();
        auto card = s->get_credit_card_balance_by_day();
        auto inv = s->get_investment_account_balance_by_day();
        // Needs the three daily series from the lines above, and takes investment before card.
        s->get_total_balance_by_day(chk, inv, card);
      });
      timed(cashflow, [&] {
        s->get_total_income_by_day();
        s->get_income_by_day();
        s->get_expenses_by_day();
      });
      s->close();
    });
  }
  std::printf("  transfer pairs: %lld, flagged transactions: %lld\n", static_cast<long long>(counts.match_pairs),
              static_cast<long long>(counts.flagged_transactions));
  for (const Step* s : {&construct, &transfers, &balances, &cashflow, &total}) print(*s, runs);
  std::printf("  goal: full summariser refresh under 1000 ms at 100k transactions\n");

  // Derived rows: unrealised gains, the full shadow rebuild and the
  // cash-flow rollups over the view that then holds them.
  Step gains{"refresh_unrealized_gains"}, shadow{"refresh_shadow_transactions"},
      flows{"cash-flow rollups with derived rows"}, derived{"derived-data refresh (the three above)"};
  std::int64_t gain_days = 0, shadow_rows = 0;
  for (int r = 0; r < runs; ++r) {
    // Constructed outside `derived`, so that the total covers only the three steps below.
    DataSummarizer s(db, config, 1);
    timed(derived, [&] {
      // The order matters: the rollups come last so that they read the rows which the two
      // refreshes have just written.
      timed(gains, [&] { gain_days = UnrealizedGainsDetector(db, 1, config).refresh_unrealized_gains(); });
      timed(shadow, [&] { shadow_rows = TransactionSplitter(db, 1).refresh_shadow_transactions(); });
      timed(flows, [&] {
        s.get_total_income_by_day();
        s.get_income_by_day();
        s.get_expenses_by_day();
      });
    });
  }
  std::printf("  gain days: %lld, shadow rows: %lld\n", static_cast<long long>(gain_days),
              static_cast<long long>(shadow_rows));
  for (const Step* s : {&gains, &shadow, &flows, &derived}) print(*s, runs);
  std::printf("  goal: derived-data refresh under 1000 ms at 100k transactions (summariser construction excluded)\n");

  // The ledger data cache: cold answers recompute both layers, warm ones
  // are served from memory; the text is the serialised answer.
  auto cache = DataCache::get(1, db.string());
  for (std::int64_t limit : {std::int64_t{20000}, std::int64_t{50000}}) {
    Step cold{"cold"}, warm{"warm"}, warm_text{"warm with text"};
    std::size_t bytes = 0, rows = 0;
    for (int r = 0; r < runs; ++r) {
      // Without this, every run after the first would be answered from memory and counted as cold.
      cache->invalidate();
      auto t = Clock::now();
      auto answer = cache->get_data(limit);
      // Serialising falls inside the cold time, so compare cold with "warm with text", not with
      // the plain warm answer.
      bytes = answer.dump().size();
      cold.ms.push_back(ms_since(t));
      t = Clock::now();
      auto again = cache->get_data(limit);
      warm.ms.push_back(ms_since(t));
      t = Clock::now();
      auto text = cache->get_data(limit).dump();
      warm_text.ms.push_back(ms_since(t));
      rows = again.transaction_count();
    }
    std::printf("  DataCache %5zu rows: cold %.1f ms, warm answer %.3f ms, warm answer as JSON text %.1f ms, %.1f MB\n",
                rows, median(cold.ms), median(warm.ms), median(warm_text.ms), static_cast<double>(bytes) / 1e6);
  }
  std::printf("  goal: warm answer under 20 ms at 20k rows\n");

  // Where a cold answer spends its time, by the cache's own step marks.
  struct Marks : StepTimer {
    Clock::time_point last = Clock::now();
    void mark(std::string_view label) override {
      // A string_view need not end in a null character, so its length is passed as the precision;
      // 48 is only the padding width.
      std::printf("    %-48.*s +%7.1f ms\n", static_cast<int>(label.size()), label.data(), ms_since(last));
      // Restarted after printing, so the output's own cost is not charged to the next step.
      last = Clock::now();
    }
    void done(std::string_view) override {}
  } marks;
  cache->invalidate();
  std::printf("  one cold answer, step by step:\n");
  cache->get_data(DEFAULT_TRANSACTIONS_LIMIT, &marks);
  // A folder given with --keep is left in place; only the temporary one is deleted.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
