// DataSummarizer: the cash-flow series over the transaction view, the
// transaction grid and the category list.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include "common/money.h"
#include "common/text.h"
#include "ledger/data_summarizer.h"

namespace corvane::ledger {

namespace {

enum CashflowKind { kNet = 0, kIncome = 1, kExpenses = 2 };

struct CashflowSpec {
  std::string_view table;
  std::string_view value_column;
  std::string_view class_filter;  // the income_or_expense kept, empty for every class
};

const CashflowSpec& spec_of(int kind) {
  static const CashflowSpec specs[] = {
      {"total_income_by_day", "amount", ""},
      {"income_by_day", "income", "income"},
      {"expenses_by_day", "expenses", "expense"},
  };
  return specs[kind];
}

const std::vector<std::string> kDayKey{"profile_id", "day"};

}  // namespace

// The rows of the transaction view that count in a cash-flow series, as
// (date, amount, income_or_expense). The two arms of the view are read
// directly, with the view's own rules for the columns used, because the
// view computes every column (the category look-ups included) of every row;
// the test suite checks that both give the same rows.
std::string cashflow_rows_sql(bool filter_class, bool exclude_transfers, bool from_day) {
  const std::string shadow_amount = "COALESCE(sh.shadow_value, sh.amortize_value, sh.split_value, sh.unrealized_income)";
  const std::string shadow_class =
      "(CASE WHEN sh.unrealized_income IS NOT NULL THEN 'investments net income' "
      "WHEN (sh.amortize_value IS NOT NULL OR sh.split_value IS NOT NULL) AND p.income_or_expense IS NOT NULL "
      "THEN p.income_or_expense WHEN " + shadow_amount + " >= 0 THEN 'income' ELSE 'expense' END)";
  std::string actual =
      "SELECT a.date, a.amount, a.income_or_expense FROM all_actual_transactions a WHERE a.profile_id = ?1"
      " AND COALESCE(a.stock_sale_marker, 0) = 0 AND a.amortize_flag IS NULL AND a.split_transaction IS NULL"
      " AND (a.hash_id IS NULL OR a.hash_id NOT IN (SELECT s.hash_id FROM split_transactions s"
      " WHERE s.profile_id = ?1 AND s.split_transaction IS NOT NULL AND s.hash_id IS NOT NULL"
      " UNION ALL SELECT m.hash_id FROM amortize_transactions m"
      " WHERE m.profile_id = ?1 AND m.amortize_flag IS NOT NULL AND m.hash_id IS NOT NULL))";
  std::string derived =
      "SELECT sh.date, " + shadow_amount + ", " + shadow_class +
      " FROM shadow_transactions sh"
      " LEFT JOIN all_actual_transactions p ON p.profile_id = sh.profile_id AND p.hash_id = sh.hash_id"
      " LEFT JOIN shadow_stock_sale_transactions ss ON ss.profile_id = sh.profile_id"
      " AND ss.child_hash_id = sh.child_hash_id"
      " LEFT JOIN shadow_transfer_transactions st ON st.profile_id = sh.profile_id"
      " AND st.child_hash_id = sh.child_hash_id"
      " WHERE sh.profile_id = ?1 AND ss.stock_sale_marker IS NOT 1";
  if (filter_class) {
    actual += " AND a.income_or_expense = ?2";
    derived += " AND " + shadow_class + " = ?2";
  }
  if (exclude_transfers) {
    actual += " AND COALESCE(a.is_transfer, 0) = 0";
    derived += " AND st.transfer_flag IS NOT 1";
  }
  if (from_day) {
    // Through the date index: the profile's index would pass every row of
    // the profile. Either gives a day's rows in rowid order.
    const std::string profile = "WHERE a.profile_id = ?1";
    actual.replace(actual.find(profile), profile.size(), "WHERE +a.profile_id = ?1");
    actual += " AND a.date >= ?3";
    derived += " AND sh.date >= ?3";
  }
  return actual + " UNION ALL " + derived;
}

namespace {

bool contains_no_such_table(const std::exception& e) {
  return text::ascii_lower(e.what()).find("no such table") != std::string::npos;
}

std::optional<std::int64_t> whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double() && std::isfinite(v.as_double())) return static_cast<std::int64_t>(v.as_double());
  if (v.is_text()) {
    if (auto n = read_number(v); n && std::isfinite(*n)) return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

}  // namespace

std::string transaction_vendor(std::string_view description) {
  // strip() hands back valid UTF-8, so the first four characters can be
  // counted by their lead bytes.
  std::string s = text::strip(description);
  std::size_t end = 0;
  for (int chars = 0; chars < 4 && end < s.size(); ++chars) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    end += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  }
  s.resize(std::min(end, s.size()));
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

namespace {

// What the summariser's connection has seen: commits of every other
// connection (data_version), its own row changes (total_changes) and its own
// schema changes (schema_version, which a dropped or created table moves
// while total_changes stays).
struct WriteMarks {
  std::int64_t data_version = -1;
  std::int64_t total_changes = -1;
  std::int64_t schema_version = -1;
  bool operator==(const WriteMarks&) const = default;
};

WriteMarks write_marks(db::Connection& c) {
  auto read = [&](const char* sql) {
    auto v = c.scalar(sql);
    return v && v->is_int() ? v->as_int() : std::int64_t{-1};
  };
  return {read("PRAGMA data_version"), read("SELECT total_changes()"), read("PRAGMA schema_version")};
}

// Adds the rows of a cash-flow query (see cashflow_rows_sql) to the three
// series by day (net, income, expenses; "" for rows without a date). Returns
// false when a dated row's date is not a YYYY-MM-DD day.
bool add_cashflow_rows(db::Statement& st, std::map<std::string, double> (&by_day)[3]) {
  bool days = true;
  // Rows of one date follow each other mostly: the date's entry in each
  // series is looked up once per run of that date (and made only when a
  // row adds to it).
  std::string last_date, day;  // day: the series' key of the rows read now ("" without a date)
  bool have_last = false, last_dated = false;
  double* at[3] = {nullptr, nullptr, nullptr};
  auto entry = [&](int k) -> double& {
    if (!at[k]) at[k] = &by_day[k][day];
    return *at[k];
  };
  sqlite3_stmt* raw = st.handle();
  auto text_of = [&](int i) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                            static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
  };
  while (st.step()) {
    const bool has_date = !st.is_null(0);
    const std::string_view date = has_date ? text_of(0) : std::string_view();
    if (!have_last || has_date != last_dated || date != last_date) {
      have_last = true;
      last_dated = has_date;
      last_date.assign(date);
      if (has_date && days && !is_day_text(last_date)) days = false;
      std::string key = has_date ? normalize_day_text(last_date) : std::string();
      if (key != day) {
        day = std::move(key);
        at[0] = at[1] = at[2] = nullptr;
      }
    }
    double a = read_number(st.col_value(1)).value_or(0.0);
    const std::string_view cls = st.is_null(2) ? std::string_view() : text_of(2);
    if (cls == "income") {
      entry(kNet) += std::fabs(a);
      entry(kIncome) += std::fabs(a);
    } else if (cls == "expense") {
      // A charge (negative) adds to spending; a credit on an expense row (a
      // refund, a card payment left unpaired) lowers it by its amount.
      entry(kNet) += a;
      entry(kExpenses) += -a;
    } else {
      entry(kNet) += a;
    }
  }
  for (auto& series : by_day)
    for (auto& [key, v] : series) v = money::to_cent(v);
  return days;
}

}  // namespace

struct DataSummarizer::CashflowMemo {
  bool exclude_transfers = true;
  WriteMarks marks;
  DaySeries series[3];
};

DaySeries DataSummarizer::cashflow_series(int kind, bool exclude_transfers) {
  const CashflowSpec& spec = spec_of(kind);
  try {
    create_split_table();
    create_amortize_table();
  } catch (const std::exception&) {
  }
  db::Connection& writer = _get_insert_manager().conn();
  const WriteMarks before = write_marks(writer);
  DaySeries out;
  if (cashflow_memo_ && cashflow_memo_->exclude_transfers == exclude_transfers && cashflow_memo_->marks == before) {
    out = cashflow_memo_->series[kind];
  } else {
    cashflow_memo_.reset();
    try {
      auto st = conn_.prepare(cashflow_rows_sql(false, exclude_transfers));
      st.bind(1, Value(profile_id()));
      std::map<std::string, double> by_day[3];  // "" (no day) sorts first
      if (!add_cashflow_rows(st, by_day)) cashflow_by_day_ = false;
      auto memo = std::make_shared<CashflowMemo>();
      memo->exclude_transfers = exclude_transfers;
      memo->marks = before;
      for (int k = 0; k < 3; ++k)
        for (auto& [key, v] : by_day[k]) memo->series[k].push_back({key, v});
      out = memo->series[kind];
      cashflow_memo_ = std::move(memo);
    } catch (const std::exception& e) {
      std::cout << "[ledger] warning: " << spec.table << ": reading the transaction view failed (" << e.what()
                << "); using the fallback over the combined tables, which knows nothing of classes, stock sales, "
                   "splits, amortisation or derived rows"
                << std::endl;
      cashflow_by_day_ = false;
      out = cashflow_fallback(kind, exclude_transfers);
    }
  }
  _persist_profile_partition(day_series_table(out, spec.value_column), spec.table, kDayKey);
  if (cashflow_memo_) {
    // Reused only while no other connection commits and nothing else is
    // written through the summariser after this call's own write.
    const WriteMarks after = write_marks(writer);
    if (after.data_version != before.data_version)
      cashflow_memo_.reset();
    else
      cashflow_memo_->marks = after;
  }
  return out;
}

std::optional<std::array<DaySeries, 3>> DataSummarizer::cashflow_series_from(const std::array<DaySeries, 3>& held,
                                                                              const std::string& from) {
  create_split_table();
  create_amortize_table();
  auto st = conn_.prepare(cashflow_rows_sql(false, true, true));
  st.bind(1, Value(profile_id()));
  st.bind(3, Value(from));
  std::map<std::string, double> by_day[3];
  if (!add_cashflow_rows(st, by_day)) return std::nullopt;
  std::array<DaySeries, 3> out;
  for (int k = 0; k < 3; ++k) {
    for (const auto& r : held[k]) {
      if (r.day >= from) break;
      out[k].push_back(r);
    }
    for (auto& [day, v] : by_day[k]) {
      if (day < from) return std::nullopt;  // not read by its date's text
      out[k].push_back({day, v});
    }
  }
  return out;
}

DaySeries DataSummarizer::cashflow_fallback(int kind, bool exclude_transfers) {
  std::set<std::string> transfers;
  if (exclude_transfers) {
    try {
      auto st = conn_.prepare(
          "SELECT hash_id FROM transfer_transactions WHERE profile_id = ? AND hash_id IS NOT NULL "
          "AND transfer_flag IS NOT NULL AND transfer_flag <> 0");
      st.bind_all(profile_id());
      while (st.step()) transfers.insert(st.col_text(0));
    } catch (const std::exception&) {
      transfers.clear();
    }
  }
  std::map<Day, double> by_day;
  for (std::string_view table :
       {"checking_account_transactions", "credit_card_transactions", "investment_account_transactions"}) {
    const auto columns = conn_.column_names(table);
    auto has = [&](std::string_view c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
    if (!has("date") || !has("amount") || !has("hash_id")) continue;
    auto st = conn_.prepare("SELECT hash_id, date, amount FROM " + db::quote_ident(table) +
                            " NOT INDEXED WHERE profile_id = ?");
    st.bind_all(profile_id());
    while (st.step()) {
      if (exclude_transfers && !st.is_null(0) && transfers.count(st.col_text(0))) continue;
      if (st.is_null(1)) continue;
      const auto amount = read_number(st.col_value(2));
      if (!amount) continue;
      auto d = read_day(st.col_text(1));
      if (!d) continue;
      double a = *amount;
      if (kind == kNet) {
        by_day[*d] += a;
      } else if (kind == kIncome) {
        if (a > 0) by_day[*d] += a;
      } else if (a < 0) {
        by_day[*d] += -a;
      }
    }
  }
  DaySeries out;
  for (const auto& [d, v] : by_day) out.push_back({day_text(d), v});
  return out;
}

DaySeries DataSummarizer::get_total_income_by_day(bool exclude_transfers) {
  return cashflow_series(kNet, exclude_transfers);
}
DaySeries DataSummarizer::get_income_by_day(bool exclude_transfers) {
  return cashflow_series(kIncome, exclude_transfers);
}
DaySeries DataSummarizer::get_expenses_by_day(bool exclude_transfers) {
  return cashflow_series(kExpenses, exclude_transfers);
}

namespace {

// A date that begins with a YYYY-MM-DD day: it reads as that day, and it
// compares with a day's text as the day does.
bool begins_with_day(const unsigned char* t, int n) {
  if (n < 10) return false;
  auto digits = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  return digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2);
}

// The earliest day that the `keep` newest rows of the profile can have: the
// day of the keep-th newest consolidated row (the view's first half, which
// is every consolidated row of the profile, alone; so never later than that
// of the whole view). None when the view cannot be cut there: fewer dated
// rows, or a date of either half that does not begin with a day.
std::optional<std::string> earliest_kept_day(db::Connection& conn, std::int64_t profile_id, std::int64_t keep) try {
  std::vector<std::array<char, 10>> days;
  struct Half {
    const char* sql;
    bool counted;
  };
  for (const Half& half : {Half{"SELECT date FROM all_actual_transactions WHERE profile_id = ?", true},
                           Half{"SELECT date FROM shadow_transactions WHERE profile_id = ?", false}}) {
    const char* sql = half.sql;
    const bool actual = half.counted;
    auto st = conn.prepare(sql);
    st.bind_all(profile_id);
    sqlite3_stmt* raw = st.handle();
    while (st.step()) {
      if (sqlite3_column_type(raw, 0) == SQLITE_NULL) continue;
      const unsigned char* t = sqlite3_column_text(raw, 0);
      const int n = sqlite3_column_bytes(raw, 0);
      if (!t || !begins_with_day(t, n)) return std::nullopt;
      if (!actual) continue;
      std::array<char, 10> d;
      std::memcpy(d.data(), t, 10);
      days.push_back(d);
    }
  }
  if (days.size() <= static_cast<std::size_t>(keep)) return std::nullopt;
  auto nth = days.begin() + (keep - 1);
  std::nth_element(days.begin(), nth, days.end(), std::greater<>());
  return std::string(nth->data(), 10);
} catch (const std::exception&) {
  return std::nullopt;  // the view is read whole
}

}  // namespace

void DataSummarizer::read_transaction_rows(const std::string& where, const std::vector<Value>& params,
                                           const std::function<void(const TransactionRow&, std::int64_t)>& fn) {
  const std::string sql =
      "SELECT v.account_type, v.institution_name, v.description, v.date, v.amount, v.action, v.stock_sale_marker, "
      "v.amortize_flag, v.split_transaction, v.income_or_expense, v.cashflow_category, v.hash_id, v.child_hash_id, "
      "v.is_shadow, v.is_transfer, v.id FROM all_transactions v WHERE v.profile_id = ?1" +
      where;
  auto run = [&] {
    auto st = conn_.prepare(sql);
    st.bind(1, Value(profile_id()));
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 2), params[i]);
    sqlite3_stmt* raw = st.handle();
    auto is_null = [&](int i) { return sqlite3_column_type(raw, i) == SQLITE_NULL; };
    auto text = [&](int i) {
      const unsigned char* t = sqlite3_column_text(raw, i);
      return std::string_view(reinterpret_cast<const char*>(t ? t : reinterpret_cast<const unsigned char*>("")),
                              static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
    };
    auto set = [&](std::string& out, int i) { out.assign(text(i)); };
    auto set_opt = [&](std::optional<std::string>& out, int i) {
      if (is_null(i)) {
        out.reset();
        return;
      }
      if (!out) out.emplace();
      out->assign(text(i));
    };
    auto number = [&](int i) -> std::optional<double> {
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(raw, i));
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(raw, i);
          if (std::isnan(d)) return std::nullopt;
          return d;
        }
        default: return read_number(st.col_value(i));
      }
    };
    auto whole = [&](int i) -> std::optional<std::int64_t> {
      if (sqlite3_column_type(raw, i) == SQLITE_INTEGER) return sqlite3_column_int64(raw, i);
      return whole_number(st.col_value(i));
    };
    TransactionRow r;
    while (st.step()) {
      r.is_shadow = sqlite3_column_type(raw, 13) == SQLITE_INTEGER && sqlite3_column_int64(raw, 13) == 1
                        ? 1
                        : (st.col_value(13) == Value(1) ? 1 : 0);
      set(r.account_type, 0);
      set_opt(r.institution_name, 1);
      set(r.description, 2);
      r.vendor = transaction_vendor(r.description);
      if (is_null(3))
        r.date.reset();
      else
        r.date = normalize_day_text(text(3));
      r.amount = number(4);
      set_opt(r.action, 5);
      r.stock_sale_marker = whole(6) == std::optional<std::int64_t>(1) ? 1 : 0;
      r.amortize_flag = whole(7);
      r.split_transaction = whole(8);
      set_opt(r.income_or_expense, 9);
      r.cashflow_amount = r.amount.value_or(0.0);
      if (is_null(10))
        r.cashflow_category.assign("Other");
      else
        set(r.cashflow_category, 10);
      set_opt(r.hash_id, 11);
      set_opt(r.child_hash_id, 12);
      r.is_transfer = whole(14).value_or(0);
      r.transfer_flag = r.is_transfer == 1 ? 1 : 0;
      if (r.is_shadow) {
        r.row_id.assign("shadow:");
        r.row_id += r.child_hash_id ? *r.child_hash_id : r.hash_id.value_or("");
      } else {
        r.row_id.assign(r.account_type);
        r.row_id += ':';
        if (r.hash_id) r.row_id += *r.hash_id;
      }
      fn(r, is_null(15) ? 0 : sqlite3_column_int64(raw, 15));
    }
  };
  try {
    return run();
  } catch (const std::exception& e) {
    if (!contains_no_such_table(e)) throw;
  }
  create_all_transactions_table();
  run();
}

void DataSummarizer::scan_transactions(std::int64_t keep,
                                       const std::function<void(const TransactionRow&, std::int64_t)>& fn) {
  // Every later day is kept whole; rows of an earlier day or without one
  // cannot be among the newest.
  std::optional<std::string> from;
  try {
    from = keep > 0 ? earliest_kept_day(conn_, profile_id(), keep) : std::nullopt;
  } catch (const std::exception&) {
  }
  if (from) return read_transaction_rows(" AND v.date >= ?2", {Value(*from)}, fn);
  read_transaction_rows("", {}, fn);
}

void DataSummarizer::scan_transactions_of_days(const std::optional<std::pair<std::string, std::string>>& days,
                                               bool undated,
                                               const std::function<void(const TransactionRow&, std::int64_t)>& fn) {
  if (days) read_transaction_rows(" AND v.date >= ?2 AND v.date <= ?3", {Value(days->first), Value(days->second)}, fn);
  if (undated) read_transaction_rows(" AND v.date IS NULL", {}, fn);
}

std::vector<TransactionRow> DataSummarizer::get_all_transactions(std::int64_t limit) {
  // Rows are read in storage order and put newest first here (a sort inside
  // the query would sort every column of every row).
  std::vector<TransactionRow> out;
  std::vector<std::int64_t> ids;
  scan_transactions(limit, [&](const TransactionRow& r, std::int64_t id) {
    out.push_back(r);
    ids.push_back(id);
  });
  auto key = [&](std::size_t i) {
    const TransactionRow& r = out[i];
    return GridOrderKey{r.date ? std::string_view(*r.date) : std::string_view(), r.date.has_value(), r.is_shadow != 0,
                        ids[i], r.child_hash_id ? std::string_view(*r.child_hash_id) : std::string_view()};
  };
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return grid_order_before(key(a), key(b)); });
  std::size_t keep = order.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < keep) keep = static_cast<std::size_t>(limit);
  std::vector<TransactionRow> sorted;
  sorted.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) sorted.push_back(std::move(out[order[i]]));
  return sorted;
}

bool grid_order_before(const GridOrderKey& a, const GridOrderKey& b) {
  if (a.dated != b.dated) return a.dated;
  if (a.dated && a.day != b.day) return a.day > b.day;
  if (a.shadow != b.shadow) return b.shadow;
  if (a.id != b.id) return a.shadow ? a.id < b.id : a.id > b.id;  // a day's actual rows latest first
  return a.child < b.child;
}

std::vector<CashflowCategory> read_cashflow_categories(db::Connection& conn, std::int64_t profile_id) {
  std::vector<CashflowCategory> out;
  auto st = conn.prepare(
      "SELECT metric, name, sort_order FROM user_cashflow_categories WHERE profile_id = ? "
      "ORDER BY metric, sort_order, name");
  st.bind_all(profile_id);
  while (st.step()) out.push_back({st.col_text(0), st.col_text(1), st.col_int(2)});
  return out;
}

std::vector<CashflowCategory> DataSummarizer::get_cashflow_categories() {
  try {
    create_cashflow_category_table();
  } catch (const std::exception&) {
  }
  try {
    return read_cashflow_categories(conn_, profile_id());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane::ledger
