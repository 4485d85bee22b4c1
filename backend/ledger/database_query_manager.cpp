#include "ledger/database_query_manager.h"

#include <map>

#include "ledger/ledger_dates.h"

namespace corvane::ledger {

Table DatabaseQueryManager::read_profile_rows(std::string_view table, std::string_view institution_name,
                                              std::string_view first_day, std::string_view last_day) {
  std::string sql = "SELECT * FROM " + db::quote_ident(table) + " WHERE profile_id = ?";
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
  sql += " ORDER BY date IS NULL, date DESC, id";
  return conn_.query_values(sql, params);
}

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
  std::size_t sep = s.find_first_of(" T");
  if (sep == std::string_view::npos) return 0;
  std::string_view t = s.substr(sep + 1);
  auto two = [&](std::size_t at) -> int {
    if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return -1;
    return (t[at] - '0') * 10 + (t[at + 1] - '0');
  };
  int h = two(0);
  if (h < 0 || t.size() < 5 || t[2] != ':') return 0;
  int m = two(3);
  if (m < 0) return 0;
  int sec = (t.size() >= 8 && t[5] == ':') ? std::max(0, two(6)) : 0;
  return h * 3600 + m * 60 + sec;
}

}  // namespace

Table DatabaseQueryManager::get_investment_account_balances() {
  Table out({{"date", ColumnType::Text}, {"balance", ColumnType::Real}});
  auto st = conn_.prepare(
      "SELECT id, date, amount FROM investment_account_balance_statement WHERE profile_id = ? ORDER BY id");
  st.bind_all(profile_id());
  struct Pick {
    int seconds;
    std::int64_t id;
    Value balance;
  };
  std::map<Day, Pick> by_day;
  while (st.step()) {
    Value date = st.col_value(1);
    auto day = read_day_value(date);
    if (!day) continue;
    int secs = time_of_day(date.as_text());
    std::int64_t id = st.col_int(0);
    Value amount = st.col_value(2);
    auto it = by_day.find(*day);
    if (it == by_day.end()) {
      by_day.emplace(*day, Pick{secs, id, std::move(amount)});
    } else if (secs > it->second.seconds || (secs == it->second.seconds && id >= it->second.id)) {
      it->second = Pick{secs, id, std::move(amount)};
    }
  }
  for (auto& [day, pick] : by_day) {
    Value balance;
    if (auto n = read_number(pick.balance)) balance = Value(*n);
    out.add_row({Value(day_text(day)), std::move(balance)});
  }
  return out;
}

Table DatabaseQueryManager::get_all_transactions() {
  return conn_.query("SELECT * FROM all_transactions WHERE profile_id = ?", profile_id());
}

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
