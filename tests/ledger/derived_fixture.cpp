/*
 * Prepares a fresh ledger file for each test and writes rows into its statement tables with plain
 * inserts, bypassing the managers under test. The row helpers share conn_, while summarizer opens
 * its own object over the same path. The series formatters turn results into strings that tests
 * can compare as a list.
 */
#include "derived_fixture.h"

#include "common/floattext.h"
#include "ledger_test_support.h"

namespace corvane::ledger::testing {

DerivedFixture::DerivedFixture() {
  // Runs before conn_ opens, because the helpers below only insert and need the tables to exist
  // already.
  DatabaseManager(db(), shipped_config(), 1).close();
  // conn_ is declared after dir_, so it is destroyed before the directory that holds its file.
  conn_ = db::Connection(db());
}

namespace {
// An empty description counts as not given: hash "a" then yields "tx a".
std::string desc(const std::string& d, const std::string& hash) { return d.empty() ? "tx " + hash : d; }
}  // namespace

// The bound values follow the column list, not the parameter order, so a change to one needs the
// same change in the other. A default Value() is stored as NULL.
void DerivedFixture::checking(const std::string& hash, const Value& date, const Value& amount, const Value& balance,
                              int profile, const std::string& description, const std::string& institution) {
  conn_.execute(
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, description, "
      "balance, hash_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      profile, institution, date, amount, desc(description, hash), balance, hash);
}

void DerivedFixture::card(const std::string& hash, const Value& date, const Value& amount, int profile,
                          const std::string& description) {
  conn_.execute(
      "INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
      "hash_id) VALUES (?, 'Card', ?, ?, ?, ?)",
      profile, date, amount, desc(description, hash), hash);
}

void DerivedFixture::investment(const std::string& hash, const Value& date, const Value& amount, const Value& action,
                                int profile, const std::string& institution) {
  conn_.execute(
      "INSERT INTO statement_investment_account_transactions (profile_id, institution_name, date, amount, "
      "description, action, hash_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      profile, institution, date, amount, "tx " + hash, action, hash);
}

void DerivedFixture::balance_statement(const Value& date, const Value& amount, int profile,
                                       const std::string& institution) {
  // The random hash, 16 bytes as 32 hex digits, lets a test store the same day and amount
  // repeatedly without equal hashes.
  conn_.execute(
      "INSERT INTO investment_account_balance_statement (profile_id, institution_name, date, amount, hash_id) "
      "VALUES (?, ?, ?, ?, lower(hex(randomblob(16))))",
      profile, institution, date, amount);
}

std::unique_ptr<DataSummarizer> DerivedFixture::summarizer(int profile) {
  return std::make_unique<DataSummarizer>(db(), shipped_config(), profile);
}

std::vector<std::string> DerivedFixture::rows(const std::string& sql) { return rows_of(conn_, sql); }

V days_of(const DaySeries& s) {
  V out;
  for (const auto& r : s) out.push_back(r.day + "=" + format_float(r.value));
  return out;
}

// A month may lack a value and then prints "null" in lower case, which keeps it distinct from a
// month whose value is zero.
V months_of(const MonthSeries& s) {
  V out;
  for (const auto& r : s) out.push_back(r.month + "=" + (r.value ? format_float(*r.value) : std::string("null")));
  return out;
}

}  // namespace corvane::ledger::testing
