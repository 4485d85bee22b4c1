/*
 * Reads one profile's ledger rows back as tables, with every query bound to profile_id(). The
 * per-table getters share one filtered SELECT. The two balance getters instead go through a
 * reduction that leaves one balance per day, for the whole profile or per institution, and build
 * their result row by row. Nothing is written or cached here, so each call sees what the
 * connection sees at that moment.
 */
#include "ledger/database_query_manager.h"

#include <map>

#include "common/text.h"
#include "ledger/ledger_dates.h"

namespace corvane::ledger {

// An empty argument leaves its filter out, so three empty ones return all the profile's rows of
// the table. A row whose date is NULL drops out once either bound is set, because comparing NULL
// is never true in SQL.
Table DatabaseQueryManager::read_profile_rows(std::string_view table, std::string_view institution_name,
                                              std::string_view first_day, std::string_view last_day) {
  // A table name cannot be bound as a parameter, so it is quoted into the text; the filter values
  // are bound.
  std::string sql = "SELECT * FROM " + db::quote_ident(table) + " WHERE profile_id = ?";
  // The placeholders are positional: each value must be appended in the same order as its
  // condition.
  std::vector<Value> params{Value(profile_id())};
  if (!institution_name.empty()) {
    sql += " AND institution_name = ?";
    params.emplace_back(institution_name);
  }
  if (!first_day.empty()) {
    sql += " AND date >= ?";
    params.emplace_back(first_day);
  }
  if (!last_day.empty()) {
    sql += " AND date <= ?";
    params.emplace_back(last_day);
  }
  // `date IS NULL` is 0 for dated rows, which puts them first, newest day first; undated rows
  // follow, and id settles ties.
  sql += " ORDER BY date IS NULL, date DESC, id";
  return conn_.query_values(sql, params);
}

// Here and in the getters below, i, f and l are handed on as institution, first day and last day.
Table DatabaseQueryManager::get_checking_account_transactions(std::string_view i, std::string_view f,
                                                              std::string_view l) {
  return read_profile_rows("checking_account_transactions", i, f, l);
}
Table DatabaseQueryManager::get_credit_card_transactions(std::string_view i, std::string_view f, std::string_view l) {
  return read_profile_rows("credit_card_transactions", i, f, l);
}
Table DatabaseQueryManager::get_investment_account_transactions(std::string_view i, std::string_view f,
                                                                std::string_view l) {
  return read_profile_rows("investment_account_transactions", i, f, l);
}
Table DatabaseQueryManager::get_investment_account_balance_statement(std::string_view i, std::string_view f,
                                                                     std::string_view l) {
  return read_profile_rows("investment_account_balance_statement", i, f, l);
}
Table DatabaseQueryManager::get_plaid_checking_account_transactions(std::string_view i, std::string_view f,
                                                                    std::string_view l) {
  return read_profile_rows("plaid_checking_account_transactions", i, f, l);
}
Table DatabaseQueryManager::get_plaid_credit_card_transactions(std::string_view i, std::string_view f,
                                                               std::string_view l) {
  return read_profile_rows("plaid_credit_card_transactions", i, f, l);
}
Table DatabaseQueryManager::get_plaid_investment_account_transactions(std::string_view i, std::string_view f,
                                                                      std::string_view l) {
  return read_profile_rows("plaid_investment_account_transactions", i, f, l);
}

namespace {

// Seconds into the day of a time part "HH:MM[:SS]" after the date, 0 when
// there is none or it cannot be read.
int time_of_day(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Leading blanks are gone by now, so the first separator found is the one behind the date:
  // "2024-03-05 14:30:15" leaves "14:30:15", which gives 50400 + 1800 + 15 = 52215.
  std::size_t sep = s.find_first_of(" T");
  if (sep == std::string_view::npos) return 0;
  std::string_view t = s.substr(sep + 1);
  // Reads exactly two digits, or gives -1; an hour of one digit, as in "9:30", therefore counts as
  // no time.
  auto two = [&](std::size_t at) -> int {
    if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return -1;
    return (t[at] - '0') * 10 + (t[at + 1] - '0');
  };
  int h = two(0);
  if (h < 0 || t.size() < 5 || t[2] != ':') return 0;
  int m = two(3);
  if (m < 0) return 0;
  // Unreadable seconds count as 0 and keep the hour and minute.
  int sec = (t.size() >= 8 && t[5] == ':') ? std::max(0, two(6)) : 0;
  return h * 3600 + m * 60 + sec;
}

}  // namespace

namespace {

// The balance of each day of each institution's statement rows: of several
// rows of one institution and day, the one of the latest time of day, then
// the one stored last. Institutions are told apart by their trimmed names,
// without ASCII letter case; `by_institution` false puts every row in one.
struct DayBalances {
  std::string institution;  // the trimmed name as first stored
  // Holds the same days as `balance`; the two are written together, this one to decide whether a
  // later row replaces the stored balance.
  std::map<Day, std::pair<int, std::int64_t>> order;  // seconds into the day, id
  std::map<Day, Value> balance;
};

std::vector<DayBalances> read_day_balances(db::Connection& conn, std::int64_t profile_id, bool by_institution) {
  auto st = conn.prepare(
      "SELECT id, date, amount, institution_name FROM investment_account_balance_statement WHERE profile_id = ? "
      "ORDER BY id");
  st.bind_all(profile_id);
  std::vector<DayBalances> out;
  // Maps a lowercased name to a position in `out`, not to an element's address, since growing the
  // vector may move its elements.
  std::map<std::string, std::size_t> index;
  while (st.step()) {
    Value date = st.col_value(1);
    auto day = read_day_value(date);
    // Skipped before the institution is registered, so one without a readable date gets no entry.
    if (!day) continue;
    std::string name = by_institution ? text::strip(st.col_opt_text(3).value_or("")) : std::string();
    auto [at, added] = index.emplace(text::ascii_lower(name), out.size());
    if (added) out.push_back(DayBalances{name, {}, {}});
    DayBalances& inst = out[at->second];
    const std::pair<int, std::int64_t> key{time_of_day(date.as_text()), st.col_int(0)};
    auto it = inst.order.find(*day);
    // Pairs compare by time first, then id. With id 7 at 16:00 (57600, 7) and id 9 without a time
    // (0, 9), row 7 stays; if neither has a time, (0, 9) beats (0, 7).
    if (it != inst.order.end() && key < it->second) continue;
    inst.order[*day] = key;
    inst.balance[*day] = st.col_value(2);
  }
  return out;
}

// An amount that cannot be read as a number becomes a null balance, so its day still appears in
// the result.
Value balance_value(const Value& v) {
  if (auto n = read_number(v)) return Value(*n);
  return Value();
}

}  // namespace

Table DatabaseQueryManager::get_investment_account_balances() {
  Table out({{"date", ColumnType::Text}, {"balance", ColumnType::Real}});
  // Without grouping there is at most one entry, so its map yields each day once, in ascending
  // order.
  for (const auto& inst : read_day_balances(conn_, profile_id(), false))
    for (const auto& [day, balance] : inst.balance) out.add_row({Value(day_text(day)), balance_value(balance)});
  return out;
}

Table DatabaseQueryManager::get_investment_account_balances_by_institution() {
  Table out({{"institution_name", ColumnType::Text}, {"date", ColumnType::Text}, {"balance", ColumnType::Real}});
  auto all = read_day_balances(conn_, profile_id(), true);
  // Entries were grouped by this same lowercased name, so no two compare equal and the order is
  // fully determined.
  std::sort(all.begin(), all.end(), [](const DayBalances& a, const DayBalances& b) {
    return text::ascii_lower(a.institution) < text::ascii_lower(b.institution);
  });
  for (const auto& inst : all)
    for (const auto& [day, balance] : inst.balance)
      out.add_row({Value(inst.institution), Value(day_text(day)), balance_value(balance)});
  return out;
}

// No ORDER BY: a caller that needs an order must sort the rows.
Table DatabaseQueryManager::get_all_transactions() {
  return conn_.query("SELECT * FROM all_transactions WHERE profile_id = ?", profile_id());
}

// Adds the profile's counts from two tables, with ?1 letting one bound id serve both subqueries. A
// query that throws also gives 0, so 0 does not prove that the profile has no rows.
std::size_t DatabaseQueryManager::count_all_transactions() {
  try {
    auto v = conn_.scalar("SELECT (SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = ?1) + "
                          "(SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = ?1)",
                          profile_id());
    return v && v->is_int() && v->as_int() > 0 ? static_cast<std::size_t>(v->as_int()) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace corvane::ledger
