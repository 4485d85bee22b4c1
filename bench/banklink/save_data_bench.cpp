// Saving fetched bank-link transactions: conversion and hashing alone, a
// first save into an empty bank-link table (including the ledger's schema
// set-up and combined rebuild), and a repeated save of the same rows, which
// inserts nothing. Also the cost of deriving the token key without
// FENNICK_TOKEN_KEY, paid by every token-store construction.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "banklink/plaid_data_retriever.h"
#include "banklink/token_store.h"
#include "ledger/transaction_identity.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using corvane::Value;
using namespace corvane::banklink;

using corvane::bench::median_ms;

namespace {

// The same seed gives the same rows in one build, but the order in which the three date draws are
// evaluated is left to the compiler. Days stop at 28 so that every drawn date exists in every
// month.
PlaidData make_data(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> day(1, 28), month(1, 12), year(2020, 2024), cents(-500000, 500000), acct(0, 2);
  const char* names[] = {"Grocery", "Coffee", "Rent", "Salary", "Fuel", "Pharmacy", "Online order", "Restaurant"};
  PlaidData d;
  // The third account has no balance, and the balance map in main leaves it out too, so about a
  // third of the rows are converted without one.
  d.accounts = {{"acc-0", {}, {}, {}, 1000.0}, {"acc-1", {}, {}, {}, 2500.5}, {"acc-2", {}, {}, {}, std::nullopt}};
  d.transactions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlaidTransaction t;
    t.account_id = "acc-" + std::to_string(acct(rng));
    t.date = fmt::format("{:04d}-{:02d}-{:02d}", year(rng), month(rng), day(rng));
    // The row index makes each description unique, so no two generated rows are equal even when
    // date, amount and account coincide.
    t.name = fmt::format("{} #{}", names[i % 8], i);
    t.amount = cents(rng) / 100.0;
    t.category = {"Shops"};
    d.transactions.push_back(std::move(t));
  }
  return d;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/corvane-banklink-bench-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the path may be read from it only
  // after this call succeeded.
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  ::setenv("FENNICK_PLAID_BASE_URL", "", 1);
  PlaidDataRetriever client("sandbox", "test_client_id", "test_secret");
  AccountBalances balances{{"acc-0", 1000.0}, {"acc-1", 2500.5}};

  fmt::print("bank-link save_data (checking rows, median of runs)\n");
  fmt::print("{:>9} {:>16} {:>16} {:>16} {:>14}\n", "rows", "convert+hash ms", "first save ms", "repeat save ms",
             "first rows/s");
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}}) {
    PlaidData data = make_data(n, 20240101);
    int runs = n <= 10000 ? 5 : 3;
    double convert = median_ms(runs, [&] {
      // Summing the hash lengths keeps the results in use, so the optimiser cannot drop the work
      // being timed.
      std::size_t sink = 0;
      for (const auto& t : data.transactions) {
        BankLinkRecord r = client._convert_plaid_transaction_to_record(t, balances, "Plaid_Production");
        sink += corvane::ledger::_generate_hash_id(Value(r.amount), Value(r.date), Value(r.description),
                                                   Value(r.institution_name))
                    .size();
      }
      if (sink == 1) fmt::print("");
    });
    fs::path db = dir / fmt::format("bench-{}.db", n);
    // Runs untimed before each first save. The -wal and -shm files go too, as SQLite keeps them
    // beside the database and they belong to the deleted one.
    auto fresh = [&] {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
    };
    double first = median_ms(runs, fresh, [&] { client.save_data(data, db, "Plaid_Production"); });
    // Must follow the first-save runs: the last of them leaves the database filled with these
    // rows, and no setup empties it here.
    double repeat = median_ms(runs, [&] { client.save_data(data, db, "Plaid_Production"); });
    // Milliseconds become seconds for the rate: 10000 rows in 500 ms give 20000 rows/s.
    fmt::print("{:>9} {:>16.1f} {:>16.1f} {:>16.1f} {:>14.0f}\n", n, convert, first, repeat, n / (first / 1000.0));
  }

  ::unsetenv("FENNICK_TOKEN_KEY");
  ::setenv("HOME", dir.c_str(), 1);
  double derive = median_ms(5, [] { default_encryption_key(); });
  fmt::print("token key derivation (PBKDF2-HMAC-SHA256, {} iterations): {:.1f} ms\n", TOKEN_KEY_PBKDF2_ITERATIONS,
             derive);

  std::error_code ec;
  // With an error code, a failed clean-up neither throws nor changes the exit status.
  fs::remove_all(dir, ec);
  return 0;
}
