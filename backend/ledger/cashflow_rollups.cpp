// DataSummarizer: the cash-flow series over the transaction view, the
// transaction grid and the category list.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include "common/text.h"
#include "ledger/data_summarizer.h"

namespace corvane::ledger {

namespace {

enum CashflowKind { kNet = 0, kIncome = 1, kExpenses = 2 };

struct CashflowSpec {
  std::string_view table;
  std::string_view value_column;
  std::string_view class_filter;
  std::string_view value;
};

const CashflowSpec& spec_of(int kind) {
  static const CashflowSpec specs[] = {
      {"total_income_by_day", "amount", "1",
       "TOTAL(CASE v.income_or_expense WHEN 'income' THEN abs(COALESCE(v.amount, 0)) "
       "WHEN 'expense' THEN -abs(COALESCE(v.amount, 0)) ELSE COALESCE(v.amount, 0) END)"},
      {"income_by_day", "income", "v.income_or_expense = 'income'", "TOTAL(abs(v.amount))"},
      {"expenses_by_day", "expenses", "v.income_or_expense = 'expense'", "TOTAL(abs(v.amount))"},
  };
  return specs[kind];
}

const std::vector<std::string> kDayKey{"profile_id", "day"};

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
  std::u32string s = text::to_u32(text::strip(description));
  if (s.size() > 4) s.resize(4);
  for (auto& c : s)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  return text::from_u32(s);
}

DaySeries DataSummarizer::cashflow_series(int kind, bool exclude_transfers) {
  const CashflowSpec& spec = spec_of(kind);
  try {
    create_split_table();
    create_amortize_table();
  } catch (const std::exception&) {
  }
  DaySeries out;
  try {
    std::string day = sql_day_expression("v.date");
    std::string sql = "SELECT COALESCE(" + day + ", '') AS day, " + std::string(spec.value) +
                      " FROM all_transactions v WHERE v.profile_id = ?1 AND " + std::string(spec.class_filter) +
                      " AND COALESCE(v.stock_sale_marker, 0) = 0"
                      " AND NOT (COALESCE(v.is_shadow, 0) = 0 AND (v.amortize_flag IS NOT NULL"
                      " OR v.split_transaction IS NOT NULL"
                      " OR EXISTS (SELECT 1 FROM split_transactions s WHERE s.profile_id = ?1"
                      " AND s.hash_id = v.hash_id AND s.split_transaction IS NOT NULL)"
                      " OR EXISTS (SELECT 1 FROM amortize_transactions m WHERE m.profile_id = ?1"
                      " AND m.hash_id = v.hash_id AND m.amortize_flag IS NOT NULL)))";
    if (exclude_transfers) sql += " AND COALESCE(v.is_transfer, 0) = 0";
    sql += " GROUP BY 1 ORDER BY 1";
    auto st = conn_.prepare(sql);
    st.bind(1, Value(profile_id()));
    while (st.step()) out.push_back({st.col_text(0), st.col_double(1)});
  } catch (const std::exception& e) {
    std::cout << "[ledger] warning: " << spec.table << ": reading the transaction view failed (" << e.what()
              << "); using the fallback over the combined tables, which knows nothing of classes, stock sales, "
                 "splits, amortisation or derived rows"
              << std::endl;
    out = cashflow_fallback(kind, exclude_transfers);
  }
  _persist_profile_partition(day_series_table(out, spec.value_column), spec.table, kDayKey);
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
  for (const Snapshot* s : {&checking_, &credit_card_, &investment_}) {
    if (!s->has_date || !s->has_amount || !s->has_hash_id) continue;
    for (const auto& r : s->rows) {
      if (exclude_transfers && r.hash_id && transfers.count(*r.hash_id)) continue;
      if (!r.date || !r.amount) continue;
      auto d = read_day(*r.date);
      if (!d) continue;
      double a = *r.amount;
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

std::vector<TransactionRow> DataSummarizer::get_all_transactions(std::int64_t limit) {
  const std::string day = sql_day_expression("v.date");
  std::string sql =
      "SELECT v.account_type, v.institution_name, v.description, " + day +
      " AS day, v.amount, v.action, v.stock_sale_marker, v.amortize_flag, v.split_transaction, "
      "v.income_or_expense, v.cashflow_category, v.hash_id, v.child_hash_id, v.is_shadow, v.is_transfer "
      "FROM all_transactions v WHERE v.profile_id = ? "
      "ORDER BY day IS NULL, day DESC, v.is_shadow, v.id, v.child_hash_id";
  if (limit > 0) sql += " LIMIT ?";
  auto run = [&] {
    std::vector<TransactionRow> out;
    auto st = conn_.prepare(sql);
    st.bind(1, Value(profile_id()));
    if (limit > 0) st.bind(2, Value(limit));
    auto opt_text = [&](int i) -> std::optional<std::string> {
      if (st.is_null(i)) return std::nullopt;
      return st.col_text(i);
    };
    while (st.step()) {
      TransactionRow r;
      r.is_shadow = st.col_value(13) == Value(1) ? 1 : 0;
      r.account_type = st.col_text(0);
      r.institution_name = opt_text(1);
      r.description = st.col_text(2);
      r.vendor = transaction_vendor(r.description);
      r.date = opt_text(3);
      r.amount = read_number(st.col_value(4));
      r.action = opt_text(5);
      r.stock_sale_marker = whole_number(st.col_value(6)) == std::optional<std::int64_t>(1) ? 1 : 0;
      r.amortize_flag = whole_number(st.col_value(7));
      r.split_transaction = whole_number(st.col_value(8));
      r.income_or_expense = opt_text(9);
      r.cashflow_amount = r.amount.value_or(0.0);
      r.cashflow_category = st.is_null(10) ? std::string("Other") : st.col_text(10);
      r.hash_id = opt_text(11);
      r.child_hash_id = opt_text(12);
      r.is_transfer = whole_number(st.col_value(14)).value_or(0);
      r.transfer_flag = r.is_transfer == 1 ? 1 : 0;
      if (r.is_shadow)
        r.row_id = "shadow:" + (r.child_hash_id ? *r.child_hash_id : r.hash_id.value_or(""));
      else
        r.row_id = r.account_type + ":" + r.hash_id.value_or("");
      out.push_back(std::move(r));
    }
    return out;
  };
  try {
    return run();
  } catch (const std::exception& e) {
    if (!contains_no_such_table(e)) throw;
  }
  create_all_transactions_table();
  return run();
}

std::vector<CashflowCategory> DataSummarizer::get_cashflow_categories() {
  try {
    create_cashflow_category_table();
  } catch (const std::exception&) {
  }
  std::vector<CashflowCategory> out;
  try {
    auto st = conn_.prepare(
        "SELECT metric, name, sort_order FROM user_cashflow_categories WHERE profile_id = ? "
        "ORDER BY metric, sort_order, name");
    st.bind_all(profile_id());
    while (st.step()) out.push_back({st.col_text(0), st.col_text(1), st.col_int(2)});
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

}  // namespace corvane::ledger
