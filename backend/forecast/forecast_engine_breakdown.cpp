// The balance breakdown: the forecast's running total balance split day by
// day into checking, credit card and investment by the profile's balance
// rules, starting from the actual balances at the end of the year before the
// first forecast day, or, when none is known there, from the latest balances
// on their own day.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/clock.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"

namespace corvane::forecast {

using namespace engine_detail;

// ---- balance rules ------------------------------------------------------------------

std::vector<BalanceRuleRow> default_balance_rules() {
  // The order of the rules carries meaning: _deposit fills from the front and _withdraw drains
  // from the back. With these, money first tops up checking to its cap, and a shortfall is taken
  // from investment before checking.
  BalanceRuleRow checking;
  checking.account = "checking";
  checking.mode = "percent_of";
  checking.percent = 25.0;
  BalanceRuleRow investment;
  investment.account = "investment";
  BalanceRuleRow credit_card;
  credit_card.account = "credit_card";
  return {checking, investment, credit_card};
}

namespace {

// A bound: a number, or text holding one; anything else (null, blank text,
// NaN) is no bound.
std::optional<double> bound_value(const Json& v) {
  // A NaN bound would fail each comparison in _deposit, and the rule would take nothing. As no
  // bound, it lets the rule take all that is left.
  auto n = number_value(v);
  if (n && std::isnan(*n)) return std::nullopt;
  return n;
}

BalanceRuleRow read_item(const Json& item, std::size_t position) {
  BalanceRuleRow r;
  std::string id = trimmed_text(member(item, "id"));
  if (id.empty()) id = trimmed_text(member(item, "rule_id"));
  // The position is the index in the payload's list, counting entries that are not objects. In a
  // list of a number and then an object without ids, the object becomes "r_1" with sort order 1.
  if (id.empty()) id = fmt::format("r_{}", position);
  r.rule_id = std::move(id);
  r.sort_order = static_cast<std::int64_t>(position);
  r.account = folded_text(member(item, "account"));
  // Only a blank account falls back to checking. An unknown name is kept as it is, and the
  // allocation later passes over the rule. For minmax, mode and basis, unknown text does fall
  // back: to "max", "value" and "income".
  if (r.account.empty()) r.account = "checking";
  r.minmax = folded_text(member(item, "minmax")) == "min" ? "min" : "max";
  r.mode = folded_text(member(item, "mode")) == "percent_of" ? "percent_of" : "value";
  std::string basis = folded_text(member(item, "basis"));
  r.basis = basis == "expenses" || basis == "investments" ? basis : std::string("income");
  r.value = bound_value(member(item, "value"));
  r.percent = bound_value(member(item, "percent"));
  return r;
}

}  // namespace

// Entries that are not objects are dropped and the rest keep their order. Malformed JSON or an
// unexpected shape gives an empty list, which makes the breakdown use the default rules.
std::vector<BalanceRuleRow> parse_balance_rules_payload(std::string_view payload_json) {
  std::vector<BalanceRuleRow> out;
  try {
    Json doc = Json::parse(payload_json);
    if (!doc.is_object()) return out;
    const Json& items = member(doc, "items");
    if (!items.is_array()) return out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_object()) out.push_back(read_item(items[i], i));
    }
  } catch (const std::exception&) {
    // A failure halfway must not leave half a rule list, which would allocate differently from
    // both the stored rules and the defaults.
    out.clear();
  }
  return out;
}

// Table and index are tried separately and errors are swallowed, because the breakdown is computed
// in memory and needs neither unless it is stored.
void ForecastEngine::_ensure_user_forecast_balance_breakdown_table() {
  try {
    if (!_table_exists(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE)) create_forecast_balance_breakdown_by_day_table();
  } catch (const std::exception&) {
  }
  try {
    // Probe first: an in-memory breakdown then writes nothing at all.
    if (!conn_.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_fbbb_ctx_day'")) {
      conn_.exec(
          "CREATE INDEX IF NOT EXISTS idx_fbbb_ctx_day "
          "ON forecast_balance_breakdown_by_day_user (forecast_version, forecast_scenario, day)");
    }
  } catch (const std::exception&) {
  }
}

BalanceContext ForecastEngine::_get_default_balance_rules_context() const {
  return {forecast_version_, scenario_key_};
}

// The context is not used: rules are kept per profile and hold for each forecast version and
// scenario. A missing table, row or payload, or a failed read, gives an empty list.
std::vector<BalanceRuleRow> ForecastEngine::_load_balance_rules_engine_rows(const BalanceContext&) {
  try {
    if (!_table_exists(FORECAST_BALANCE_RULES_ENGINE_TABLE)) return {};
    auto v = conn_.scalar("SELECT payload_json FROM forecast_balance_rules_engine WHERE profile_id = ?", profile_id());
    if (!v || v->is_null()) return {};
    return parse_balance_rules_payload(cell_text(*v));
  } catch (const std::exception&) {
    return {};
  }
}

// ---- allocation ---------------------------------------------------------------------

namespace {

enum class Account { Checking, CreditCard, Investment, None };

// Unknown account names become None, which both _deposit and _withdraw skip.
Account account_of(const BalanceRuleRow& rule) {
  std::string a = fold(rule.account);
  if (a == "checking") return Account::Checking;
  if (a == "credit_card") return Account::CreditCard;
  if (a == "investment") return Account::Investment;
  return Account::None;
}

// Returns a reference, so callers change the balance in place. None would land on investment, so
// callers sort it out beforehand.
double& slot(AccountBalances& b, Account a) {
  switch (a) {
    case Account::Checking: return b.checking;
    case Account::CreditCard: return b.credit_card;
    default: return b.investment;
  }
}

}  // namespace

// An empty result means no cap at all, which differs greatly from a cap of 0, where the rule takes
// only what lifts a negative balance to zero. A percent rule without a percent has no cap.
std::optional<double> ForecastEngine::_cap_for_rule(const BalanceRuleRow& rule, const YearTotals* year_totals) {
  if (fold(rule.mode) == "percent_of") {
    if (!rule.percent) return std::nullopt;
    // The base stays 0 if the year has no totals or the basis is unknown, so the cap is then 0.
    // With a yearly income of 80000, 25 percent gives a cap of 20000.
    double base = 0.0;
    if (year_totals) {
      std::string basis = fold(rule.basis);
      if (basis.empty() || basis == "income") {
        base = year_totals->income;
      } else if (basis == "expenses") {
        base = year_totals->expenses;
      } else if (basis == "investments") {
        base = year_totals->investments;
      }
    }
    return *rule.percent / 100.0 * base;
  }
  return rule.value;
}

// Only a "min" rule protects part of a balance from withdrawal, and a negative cap protects
// nothing. Under other rules the account can be drained to zero.
double ForecastEngine::_asset_floor(const BalanceRuleRow& rule, std::optional<double> cap) {
  if (fold(rule.minmax) == "min" && cap) return *cap > 0.0 ? *cap : 0.0;
  return 0.0;
}

void ForecastEngine::_deposit(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances, double amount,
                              const YearTotals* year_totals) {
  double remaining = amount;
  // Each rule takes what fits under its cap and passes on the rest. With the checking cap at 20000
  // and its balance at 18000, a deposit of 5000 puts 2000 there and leaves 3000 for the next rule.
  // The cap works the same for "min" and "max" rules.
  for (const auto& rule : rules) {
    if (!(remaining > 0.0)) break;
    Account a = account_of(rule);
    if (a == Account::None) continue;
    auto cap = _cap_for_rule(rule, year_totals);
    double& balance = slot(balances, a);
    // An uncapped rule takes everything left, so the rules behind it get nothing.
    if (!cap) {
      balance += remaining;
      remaining = 0.0;
      break;
    }
    // A card balance is negative, so debt makes room: a balance of -500 under a cap of 0 takes up
    // to 500 as repayment.
    double room = *cap - balance;
    if (!(room > 0.0)) continue;
    double add = std::min(remaining, room);
    balance += add;
    remaining -= add;
  }
  // When the caps are full, the rest goes to the last rule with a known account, beyond its cap,
  // or to investment if there is none. The whole amount is thus always placed.
  if (remaining > 0.0) {
    Account last = Account::Investment;
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      Account a = account_of(*it);
      if (a != Account::None) {
        last = a;
        break;
      }
    }
    slot(balances, last) += remaining;
  }
}

void ForecastEngine::_withdraw(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances, double amount,
                               const YearTotals* year_totals) {
  double remaining = amount;
  // Runs the rules backwards, so the account filled last is drained first. Card rules are skipped
  // because new debt is the last resort.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (!(remaining > 0.0)) break;
    Account a = account_of(*it);
    if (a == Account::None || a == Account::CreditCard) continue;
    auto cap = _cap_for_rule(*it, year_totals);
    double floor = _asset_floor(*it, cap);
    double& balance = slot(balances, a);
    double available = balance - floor;
    // An account at or under its floor, or already negative, gives nothing and is not topped up
    // here.
    if (!(available > 0.0)) continue;
    double take = std::min(remaining, available);
    balance -= take;
    remaining -= take;
  }
  // What the assets cannot cover becomes card debt. Withdrawing 3000 from investment 1000 and
  // checking 1500, both without a floor, leaves both at zero and lowers the card by 500.
  if (remaining > 0.0) balances.credit_card -= remaining;
}

void ForecastEngine::_allocation_step(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances,
                                      double& running_total, double net, const YearTotals* year_totals) {
  // The running total leads and the three accounts must add up to it after the step. It moves by
  // the net alone, whichever accounts the rules choose.
  running_total += net;
  if (net >= 0.0) {
    _deposit(rules, balances, net, year_totals);
  } else if (net < 0.0) {
    _withdraw(rules, balances, -net, year_totals);
  }
  // Any gap between the accounts and the running total goes to investment, for instance when the
  // starting parts did not add up to the starting total. Gaps up to 1e-06 are left alone as
  // rounding noise.
  double drift = running_total - balances.sum();
  if (std::fabs(drift) > 1e-06) balances.investment += drift;
  // A card holds debt or nothing, so a surplus moves on to investment and the sum stays the same.
  // A card at -200 that received 500 stands at 300; that 300 moves and the card ends at 0.
  if (balances.credit_card > 0.0) {
    balances.investment += balances.credit_card;
    balances.credit_card = 0.0;
  }
}

// ---- the breakdown ------------------------------------------------------------------

namespace {

struct DayFigures {
  double income = 0.0;
  double expenses = 0.0;
  double investments = 0.0;
};

// One stored value of a custom forecast row.
struct CustomValue {
  std::string day;
  std::string type;
  double amount = 0.0;
};

// Stored custom rows may use either spelling; the checks further down know only "expense".
std::string type_key(std::string type) {
  if (type == "expenses") return "expense";
  return type;
}

enum class LineType { Income, Expense, Investment, Other };

// The type of a forecast line, trimmed and compared without case.
LineType line_type(const Value& v) {
  if (!v.is_text()) return LineType::Other;
  std::string_view t = v.as_text();
  if (folds_to(t, "income")) return LineType::Income;
  if (folds_to(t, "expenses") || folds_to(t, "expense")) return LineType::Expense;
  if (folds_to(t, "investments net income")) return LineType::Investment;
  return LineType::Other;
}

}  // namespace

// Collects income, expenses and investments per day and per year, then walks the days in order and
// lets the rules place each day's net. The result is empty if there are no usable days or the
// starting split is incomplete. The given context labels and stores the rows, while custom rows
// are read for the engine's own version and scenario.
std::optional<Table> ForecastEngine::refresh_user_forecast_balance_breakdown(const std::optional<BalanceContext>& ctx,
                                                                            const Table* cached_by_day,
                                                                            const Table* cached_by_year, bool persist) {
  _ensure_user_forecast_balance_breakdown_table();
  // Cleared before any early return, so that a run without a result does not leave the starting
  // day of the previous one.
  balances_from_.reset();
  const BalanceContext context = ctx ? *ctx : _get_default_balance_rules_context();
  std::vector<BalanceRuleRow> rules = _load_balance_rules_engine_rows(context);
  if (rules.empty()) rules = default_balance_rules();

  // Declared outside the branch because by_day points at it for the rest of the method.
  Table stored_by_day;
  const Table* by_day = cached_by_day;
  if (!by_day) {
    stored_by_day = get_user_forecast_by_day(false);
    by_day = &stored_by_day;
  }
  auto day_col = by_day->find_column("day");
  if (by_day->empty() || !day_col) return std::nullopt;

  // Custom forecast rows of the engine's own context.
  std::vector<CustomValue> custom;
  try {
    if (_table_exists("forecast_custom_rows") && _table_exists("forecast_custom_row_values_by_day")) {
      std::map<std::string, std::string> metric_of;
      auto rows = conn_.prepare(
          "SELECT id, metric FROM forecast_custom_rows "
          "WHERE profile_id = ? AND forecast_version = ? AND scenario_key = ? AND preset_scenario = ?");
      rows.bind_all(profile_id(), forecast_version_, scenario_key_, preset_scenario_);
      while (rows.step()) metric_of[cell_text(rows.col_value(0))] = type_key(fold_cell(rows.col_value(1)));
      auto values = conn_.prepare(
          "SELECT row_id, day, amount FROM forecast_custom_row_values_by_day "
          "WHERE profile_id = ? AND forecast_version = ? AND scenario_key = ? AND preset_scenario = ? ORDER BY rowid");
      values.bind_all(profile_id(), forecast_version_, scenario_key_, preset_scenario_);
      while (values.step()) {
        auto it = metric_of.find(cell_text(values.col_value(0)));
        // Values are matched to the rows read above, so a value whose row is not in this context
        // is dropped.
        if (it == metric_of.end()) continue;
        double amount = cell_number(values.col_value(2)).value_or(0.0);
        // Zero amounts, and NaN through the negated test, are left out. Otherwise a day holding
        // nothing but a zero custom value would get a row of its own.
        if (!(std::fabs(amount) > 1e-12)) continue;
        custom.push_back({std::string(prefix(cell_text(values.col_value(1)), 10)), it->second, amount});
      }
    }
  } catch (const std::exception&) {
    // All or nothing: a failed read must not leave only some of the custom values in the figures.
    custom.clear();
  }

  // One of these columns marks a table with one row per day and a column per figure. Otherwise
  // each row is a single line with a type and an amount.
  const bool legacy = by_day->has_column("income_forecast") || by_day->has_column("expenses_forecast") ||
                      by_day->has_column("balance_forecast");
  // Days keyed by their digits (YYYYMMDD), which order as the day texts do.
  std::map<std::int32_t, DayFigures> days;
  // Spares a tree search for each line of a day already seen. The stored pointers stay valid
  // because std::map does not move its elements when others are inserted.
  std::unordered_map<std::int32_t, DayFigures*> day_index;
  // Asking for a day creates it, with zero figures, so each well-formed day passed in gets its
  // place in the walk. Malformed days give null and their rows are skipped.
  auto figures = [&](std::string_view day10) -> DayFigures* {
    if (!is_ymd_form(day10)) return nullptr;
    std::int32_t key = ymd_key(day10);
    auto it = day_index.find(key);
    if (it != day_index.end()) return it->second;
    DayFigures* f = &days[key];
    day_index.emplace(key, f);
    return f;
  };
  auto day_of = [&](const std::vector<Value>& row) -> std::string_view {
    const Value& d = row[*day_col];
    if (d.is_text()) return prefix(d.as_text(), 10);
    return {};
  };
  std::map<std::int64_t, YearTotals> year_totals;
  if (!legacy) {
    auto type_col = by_day->find_column("type");
    auto amount_col = by_day->find_column("amount");
    for (const auto& row : by_day->rows()) {
      // Looked up before the type is checked, so a day with only other kinds of lines still counts
      // and carries the balances on.
      DayFigures* f = figures(day_of(row));
      if (!f) continue;
      LineType type = type_col ? line_type(row[*type_col]) : LineType::Other;
      if (type == LineType::Other) continue;
      double amount = amount_col ? cell_number(row[*amount_col]).value_or(0.0) : 0.0;
      // Forecast line amounts keep their sign: a reduction stored as a
      // negative expense lowers the costs.
      if (type == LineType::Income) {
        f->income += amount;
      } else if (type == LineType::Expense) {
        f->expenses += amount;
      } else {
        f->investments += amount;
      }
    }
    for (const auto& v : custom) {
      DayFigures* f = figures(v.day);
      if (!f) continue;
      if (v.type == "income") {
        // Custom income and expenses count by size, whatever their sign, unlike the forecast lines
        // above. A custom expense of -50 adds 50 to the costs, while a forecast line of -50 lowers
        // them. Investments keep their sign in both.
        f->income += std::fabs(v.amount);
      } else if (v.type == "expense") {
        f->expenses += std::fabs(v.amount);
      } else if (v.type == "investments net income") {
        f->investments += v.amount;
      }
    }
    // Runs after the custom values are in, so percentage caps include them. The totals cover all
    // days of a year, also those the walk leaves out as before the starting day; dividing 20250314
    // by 10000 gives its year.
    for (const auto& [key, f] : days) {
      YearTotals& t = year_totals[key / 10000];
      t.income += f.income;
      t.expenses += f.expenses;
      t.investments += f.investments;
    }
  } else {
    auto income_col = by_day->find_column("income_forecast");
    auto expenses_col = by_day->find_column("expenses_forecast");
    for (const auto& row : by_day->rows()) {
      DayFigures* f = figures(day_of(row));
      if (!f) continue;
      // Amounts in this layout count by size. It has no investment column here, so investments
      // stay zero and the net is income less expenses.
      if (income_col) f->income += std::fabs(cell_number(row[*income_col]).value_or(0.0));
      if (expenses_col) f->expenses += std::fabs(cell_number(row[*expenses_col]).value_or(0.0));
    }
    for (const auto& v : custom) figures(v.day);  // a custom value's day counts, with no figures of its own

    Table stored_by_year;
    // Caps in this layout rest on the yearly table instead of a sum of the days, so custom values
    // do not affect them.
    const Table* by_year = cached_by_year;
    if (!by_year) {
      stored_by_year = get_user_forecast_by_year(false);
      by_year = &stored_by_year;
    }
    auto year_col = by_year->find_column("year");
    auto y_income = by_year->find_column("income_forecast");
    auto y_expenses = by_year->find_column("expenses_forecast");
    if (year_col) {
      for (const auto& row : by_year->rows()) {
        auto year = cell_year(row[*year_col]);
        if (!year) continue;
        YearTotals t;
        t.income = y_income ? cell_number(row[*y_income]).value_or(0.0) : 0.0;
        t.expenses = y_expenses ? cell_number(row[*y_expenses]).value_or(0.0) : 0.0;
        // Assigned, not added: if a year occurs twice, its last row counts.
        year_totals[*year] = t;
      }
    }
  }
  if (days.empty()) return std::nullopt;

  // Starting balances at the end of the year before the first forecast day,
  // or on the later day of the latest ones.
  BalanceStart start = _balance_start(days.begin()->first / 10000);
  const BalanceSplit& split = start.split;
  // Every part is needed, since the walk has no way to divide a bare total among the accounts.
  if (!split.total || !split.checking || !split.credit_card || !split.investment) {
    _ensure_user_forecast_balance_breakdown_table();
    return std::nullopt;
  }
  // Set only once the split is accepted. It stays empty when the walk starts from the year-end
  // balances.
  balances_from_ = start.from;

  Table out({{"profile_id", ColumnType::Integer},
             {"forecast_version", ColumnType::Text},
             {"forecast_scenario", ColumnType::Text},
             {"day", ColumnType::Text},
             {"checking_balance", ColumnType::Real},
             {"credit_card_balance", ColumnType::Real},
             {"investment_balance", ColumnType::Real},
             {"total_balance", ColumnType::Real}});
  out.reserve(days.size());
  AccountBalances balances{*split.checking, *split.credit_card, *split.investment};
  double running_total = *split.total;
  const Value profile{profile_id()};
  const Value version{context.forecast_version};
  const Value scenario{context.scenario_key};
  // Days must come in ascending order, because each row builds on the balances the previous day
  // left behind.
  for (const auto& [key, f] : days) {
    const std::optional<double> part = start.part_after(key);
    if (!part) continue;  // before the balances' day: the ledger holds it
    auto t = year_totals.find(key / 10000);
    // A year without totals is passed as null, which turns each percentage cap into 0.
    const YearTotals* totals = t == year_totals.end() ? nullptr : &t->second;
    std::string day = fmt::format("{:04d}-{:02d}-{:02d}", key / 10000, key / 100 % 100, key % 100);
    // Later accounts join before the day's net is placed, so the rules see their balances. The
    // running total is passed along as well; if it missed them, the drift correction would take
    // the same amount out of investment.
    start.later.add_through(day, balances, running_total);
    // The share scales the net, not the caps. Income 3000, expenses 2000 and investments 100 give
    // 1100; with a share of 21/31 about 745.16 is placed.
    _allocation_step(rules, balances, running_total, (f.income - f.expenses + f.investments) * *part, totals);
    out.add_row({profile, version, scenario, Value(std::move(day)), Value(balances.checking), Value(balances.credit_card),
                 Value(balances.investment), Value(running_total)});
  }

  if (persist) {
    try {
      const std::string now = clock::utc_timestamp();
      // Delete and insert share one transaction, so a failed insert also brings back the deleted
      // rows. Deleting first also removes days that this run no longer has.
      in_write_transaction([&] {
        conn_.execute(
            "DELETE FROM forecast_balance_breakdown_by_day_user "
            "WHERE profile_id = ? AND forecast_version = ? AND forecast_scenario = ?",
            profile_id(), context.forecast_version, context.scenario_key);
        auto insert = conn_.prepare(
            "INSERT INTO forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, "
            "day, checking_balance, credit_card_balance, investment_balance, total_balance, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& row : out.rows()) {
          // The statement is prepared once and reused, so it must be reset, and its old values
          // cleared, before the next row is bound.
          insert.reset();
          insert.clear_bindings();
          // The eight columns of the result table must stay in the order of the first eight insert
          // columns. Binding counts from 1, hence the offset; the ninth is the timestamp shared by
          // all rows of the run.
          for (int i = 0; i < 8; ++i) insert.bind(i + 1, row[static_cast<std::size_t>(i)]);
          insert.bind(9, Value(now));
          insert.run();
        }
      });
    } catch (const std::exception& e) {
      // The stored breakdown keeps its previous rows; the computed one is
      // still returned.
      std::fprintf(stderr, "Balance breakdown of profile %lld not stored: %s\n",
                   static_cast<long long>(profile_id()), e.what());
      std::fflush(stderr);
    }
  }
  return out;
}

}  // namespace corvane::forecast
