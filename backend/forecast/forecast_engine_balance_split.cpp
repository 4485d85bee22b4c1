// The split of the total balance into checking, credit card and investment:
// from the balance rollups ("actuals") or from the implied daily series that
// moves only by the profile's cash flows ("implied").
#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "ledger/data_summarizer.h"

namespace corvane::forecast {

using namespace engine_detail;

// Splits the total balance into checking, credit card and investment, either from stored rollups
// or from a series that starts at a rollup split and adds dated cash flows. The balance basis
// picks the route: under "implied" the as-of and latest readers go to the cached series, except
// while that series is being built, when they read the rollups it starts from. A forecast starts
// at _balance_start, which takes the year-end split if it is complete and otherwise the latest one
// with its day. It also collects the accounts that open after that day, so that they can join
// later.
Table balance_series_table(const BalanceSeries& series) {
  Table t({{"day", ColumnType::Text},
           {"checking_balance", ColumnType::Real},
           {"credit_card_balance", ColumnType::Real},
           {"investment_balance", ColumnType::Real},
           {"total_balance", ColumnType::Real}});
  t.reserve(series.size());
  for (const auto& r : series)
    t.add_row({Value(r.day), Value(r.checking_balance), Value(r.credit_card_balance), Value(r.investment_balance),
               Value(r.total_balance)});
  return t;
}

namespace {

// A card balance is debt: a positive reading is turned into its negative.
double as_debt(double v) { return v > 0.0 ? -v : v; }

// Guard of the implied build: the as-of reader answers from the rollups
// while it is set.
class ImpliedBuildGuard {
 public:
  // The destructor clears the flag instead of restoring its former value, so two guards on one
  // flag must not nest. Because the destructor does it, the flag is also cleared when the read
  // inside throws.
  explicit ImpliedBuildGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~ImpliedBuildGuard() { flag_ = false; }
  ImpliedBuildGuard(const ImpliedBuildGuard&) = delete;
  ImpliedBuildGuard& operator=(const ImpliedBuildGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

std::string ForecastEngine::_current_ymd() const { return ymd_text(current_date_); }

// Sums the opening balances per day, so two accounts that open on one day become one entry. The
// map hands them to LaterOpenings in ascending day order. An account type other than
// "checking_account" counts as investment.
LaterOpenings ForecastEngine::_openings_after(std::string_view anchor) {
  std::map<std::string, AccountBalances> by_day;
  for (const auto& opening : account_openings()) {
    // Days are compared as text, which orders correctly for year-month-day forms. An opening on
    // the anchor day itself is skipped because the anchor's split already covers that day.
    if (opening.day <= anchor) continue;
    AccountBalances& a = by_day[opening.day];
    (opening.account_type == "checking_account" ? a.checking : a.investment) += opening.balance_before();
  }
  return LaterOpenings({by_day.begin(), by_day.end()});
}

// Gives the share of a forecast day's figures that still lies ahead of the starting balances. An
// empty result tells the caller to leave the day out; without a starting day each day counts
// whole.
std::optional<double> BalanceStart::part_after(std::int32_t day_key) const {
  if (!from) return 1.0;
  // Keys are YYYYMMDD numbers, so dividing by 100 leaves year and month: 20240310 becomes 202403.
  const std::int32_t of_month = day_key / 100, start_month = from_key / 100;
  if (of_month < start_month) return std::nullopt;
  if (of_month > start_month) return 1.0;
  // Within the starting month, a day other than the first is either wholly past or wholly ahead.
  // With a start on 20240310, the 10th is left out and the 11th counts in full. Only the first of
  // the month goes on to be prorated.
  if (day_key % 100 != 1) return day_key > from_key ? std::optional<double>(1.0) : std::nullopt;
  using namespace std::chrono;
  // The calendar supplies the month's length, leap years included: 29 for February 2024.
  const auto days = static_cast<int>(static_cast<unsigned>(
      (year{start_month / 100} / month{static_cast<unsigned>(start_month % 100)} / last).day()));
  // The first of the month keeps the part of the month after the starting day. A start on March 10
  // gives (31 - 10) / 31, about 0.677; a start on March 31 gives 0, and the day still gets a row,
  // with no net change from its figures.
  return static_cast<double>(days - from_key % 100) / days;
}

// Prefers the split at the end of the year before the first forecast year, so 2025 asks for
// 2024-12-31. If that is incomplete, it takes the latest split and records its day, so that the
// caller can skip what the balances already contain.
BalanceStart ForecastEngine::_balance_start(std::int64_t first_year) {
  BalanceStart out;
  const std::string anchor = fmt::format("{:04d}-12-31", first_year - 1);
  out.split = _load_actual_balance_breakdown_asof(anchor);
  const bool implied = balance_basis_ == "implied" && !_in_implied_build;
  // The implied split of a day before the series answers with its last row:
  // a later day's balance, not the anchor's.
  const bool implied_later = implied && !implied_series().points.empty() &&
                             std::string_view(implied_series().points.front().day) > std::string_view(anchor);
  // All four figures must be known. The starting day stays unset on this path, which makes
  // part_after count each forecast day whole.
  if (out.split.total && out.split.checking && out.split.credit_card && out.split.investment && !implied_later) {
    out.later = _openings_after(anchor);
    return out;
  }
  const LatestBalanceSplit latest = _load_latest_actual_balance_breakdown();
  out.split = {current_balance_, latest.checking, latest.credit_card, latest.investment};
  // The day that split stands for: the current balance's (the implied
  // series' for today).
  if (implied) {
    const ImpliedSeries& series = implied_series();
    if (!series.points.empty()) {
      const std::string today = _current_ymd();
      const bool before = today < series.points.front().day;
      // The day must match the row that _implied_breakdown_asof returns for today. For a series
      // from 2024-01-05 to 2024-03-31, today 2024-02-10 stands as it is, while 2023-12-20 and
      // 2024-05-02 both become 2024-03-31.
      const std::string day = before || today > series.last_day ? series.last_day : today;
      out.from = BalancesFrom{day, day == series.last_day};
    }
  } else if (auto row = _current_balance_row(*total_balance_by_day_)) {
    out.from = BalancesFrom{ledger::day_text(row->day), row->latest};
  }
  // Without a known day, no key is set and no later openings are collected, so the split is used
  // as it stands.
  if (out.from) {
    out.from_key = ymd_key(out.from->day);
    out.later = _openings_after(out.from->day);
  }
  return out;
}

// ---- actual split -------------------------------------------------------------------

BalanceSplit ForecastEngine::_load_actual_balance_breakdown_asof(std::string_view day) {
  if (balance_basis_ == "implied" && !_in_implied_build) return _implied_breakdown_asof(day);

  // Only the first ten characters count, so a timestamp works like its date. Text that does not
  // begin with a year gets the current total with checking and investment empty.
  const std::string target(prefix(day, 10));
  if (target.empty() || !begins_with_year(target)) return {current_balance_, std::nullopt, 0.0, std::nullopt};

  try {
    if (_table_exists("daily_total_balances")) {
      // Newest day first and, within a day, highest rowid first, so the first row with a
      // well-formed day is the answer. Rows with a malformed day are stepped over.
      auto st = conn_.prepare(
          "SELECT day, total_balance, checking_balance, investment_balance, credit_card_balance "
          "FROM daily_total_balances WHERE profile_id = ? AND day <= ? ORDER BY day DESC, rowid DESC");
      st.bind_all(profile_id(), target);
      while (st.step()) {
        Value d = st.col_value(0);
        if (!d.is_text() || !is_ymd_form(prefix(d.as_text(), 10))) continue;
        BalanceSplit out;
        out.total = cell_number(st.col_value(1));
        out.checking = cell_number(st.col_value(2));
        out.investment = cell_number(st.col_value(3));
        // A missing card balance counts as no debt, while a missing total, checking or investment
        // stays empty for the caller to notice. The row is returned even then; the fallback below
        // runs only if no row fits or the read fails.
        out.credit_card = as_debt(cell_number(st.col_value(4)).value_or(0.0));
        return out;
      }
    }
  } catch (const std::exception&) {
  }

  // Fallback: one source at a time.
  BalanceSplit out;
  try {
    Table totals = _load_total_balance_by_day();
    auto day_col = totals.find_column("day");
    auto total_col = totals.find_column("total_balance");
    if (day_col && total_col) {
      for (const auto& row : totals.rows()) {
        // The last fitting row in table order wins, so this needs the totals to be in ascending
        // day order.
        if (prefix(cell_text(row[*day_col]), 10) <= std::string_view(target)) out.total = cell_number(row[*total_col]);
      }
    }
  } catch (const std::exception&) {
    out.total.reset();
  }
  // Returns the balance of the newest row with a well-formed day on or before the target. If that
  // balance is not a number the result is empty; older rows are not tried.
  auto last_balance = [&](std::string_view table) -> std::optional<double> {
    try {
      if (!_table_exists(table)) return std::nullopt;
      auto st = conn_.prepare("SELECT day, balance FROM " + db::quote_ident(table) +
                              " WHERE profile_id = ? AND day <= ? ORDER BY day DESC, rowid DESC");
      st.bind_all(profile_id(), target);
      while (st.step()) {
        Value d = st.col_value(0);
        if (!d.is_text() || !is_ymd_form(prefix(d.as_text(), 10))) continue;
        return cell_number(st.col_value(1));
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  out.checking = last_balance("checking_account_balance_by_day");
  out.credit_card = as_debt(last_balance("credit_card_balance_by_day").value_or(0.0));
  // Investment is what the total leaves over: total 10000, checking 3000 and card -500 give 10000
  // - 3000 + 500 = 7500. The card value is set on the line above, so it can be read unchecked.
  if (out.total && out.checking) out.investment = *out.total - *out.checking - *out.credit_card;
  return out;
}

LatestBalanceSplit ForecastEngine::_load_latest_actual_balance_breakdown() {
  if (balance_basis_ == "implied" && !_in_implied_build) {
    BalanceSplit s = _implied_breakdown_asof(_current_ymd());
    if (!s.total) return {};
    return {s.checking, s.credit_card, s.investment};
  }
  if (!current_balance_) return {};
  const double total = *current_balance_;
  const Day today{std::chrono::sys_days(current_date_)};

  // Takes the newest balance up to today. If each stored day lies in the future, the furthest of
  // them is used instead.
  auto latest = [&](std::string_view table) -> std::optional<double> {
    try {
      if (!_table_exists(table)) return std::nullopt;
      // Rowid order together with the stable sort below makes the row with the highest rowid win
      // when a day occurs more than once.
      Table t = conn_.query("SELECT day, balance FROM " + db::quote_ident(table) + " WHERE profile_id = ? ORDER BY rowid",
                            profile_id());
      std::vector<std::pair<Day, double>> rows;
      for (const auto& row : t.rows()) {
        auto d = read_date(prefix(cell_text(row[0]), 10));
        auto b = cell_number(row[1]);
        if (d && b) rows.emplace_back(*d, *b);
      }
      if (rows.empty()) return std::nullopt;
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::optional<double> out;
      for (const auto& [d, b] : rows)
        if (d <= today) out = b;
      return out ? out : std::optional<double>(rows.back().second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };

  LatestBalanceSplit out;
  out.checking = latest("checking_account_balance_by_day");
  out.credit_card = as_debt(latest("credit_card_balance_by_day").value_or(0.0));
  // With no checking history the whole total is taken as checking, so the remainder computed next
  // is only the card debt with its sign turned: total 1000 and card -200 give investment 200.
  if (!out.checking) out.checking = total;
  out.investment = total - *out.checking - *out.credit_card;
  // Investment may not start below zero. Total 1000, checking 1500 and card -200 would leave -300,
  // so checking becomes 1000 and investment 0, while the card keeps its -200.
  if (*out.investment < 0.0) {
    out.investment = 0.0;
    out.checking = total;
  }
  return out;
}

// ---- implied series ------------------------------------------------------------------

ForecastEngine::ImpliedSeries ForecastEngine::build_implied_series() {
  ImpliedSeries series;
  const Table& source = *total_balance_by_day_;
  auto day_col = source.find_column("day");
  if (source.empty() || !day_col) return series;
  // The earliest readable day anchors the series and the latest one bounds its end. Both come from
  // a full scan, so row order does not matter.
  std::optional<Day> anchor, last_source;
  for (const auto& row : source.rows()) {
    auto d = read_date(prefix(cell_text(row[*day_col]), 10));
    if (!d) continue;
    if (!anchor || *d < *anchor) anchor = d;
    if (!last_source || *d > *last_source) last_source = d;
  }
  if (!anchor) return series;

  BalanceSplit start;
  {
    // Without the guard the as-of reader would ask for the implied series, which is not cached
    // yet, and the build would call itself without end.
    ImpliedBuildGuard guard(_in_implied_build);
    try {
      start = _load_actual_balance_breakdown_asof(ledger::day_text(*anchor));
    } catch (const std::exception&) {
      start = {};
    }
  }
  std::array<double, 3> base{};  // checking, credit card, investment
  // An unknown checking balance takes the whole total, so the series still starts from a known
  // sum.
  base[0] = start.checking ? *start.checking : start.total.value_or(0.0);
  base[1] = start.credit_card.value_or(0.0);
  base[2] = start.investment.value_or(0.0);

  auto point = [](Day d, const std::array<double, 3>& v) {
    return BalanceDay{ledger::day_text(d), v[0], v[1], v[2], v[0] + v[1] + v[2]};
  };
  // The anchor point goes in before any flow is known, so a series without later cash flows still
  // has one point.
  series.points.push_back(point(*anchor, base));
  series.last_day = ledger::day_text(*anchor);
  const TransactionFacts& facts = transaction_facts();

  std::map<Day, std::array<double, 3>> flows;
  // An account first seen after the anchor is not in the anchor's split: it
  // starts from its first reported balance, on its first day. A checking
  // account's balance that day already holds that day's rows, which the
  // cash flows below add, so it starts from the balance before them.
  for (const auto& opening : account_openings()) {
    const auto day = ledger::read_day(opening.day);
    if (!day || *day <= *anchor) continue;
    flows[*day][opening.account_type == "checking_account" ? 0 : 2] += opening.balance_before();
  }
  const bool filter_categories = !excluded_categories_.empty() || exclude_uncategorized_;
  for (const auto& r : facts.rows) {
    const auto day = r.day();
    const auto cash_flow = r.cash_flow();
    if (!day || !cash_flow) continue;
    // Transfers and stock sales do not move the implied balances.
    if (r.transfer() || r.stock_sale()) continue;
    if (!r.shadow() && (r.split_parent() || r.amortize_parent())) continue;
    if (filter_categories) {
      const auto& category = facts.category(r);
      // A row without a category is judged only by the uncategorized switch, even if its
      // category's name is in the excluded set.
      if (category.uncategorized ? exclude_uncategorized_ : excluded_categories_.count(category.name) > 0) continue;
    }
    // The starting split already contains the rows up to and including the anchor day.
    if (*day <= *anchor) continue;
    // Picks the slot in the order of base: 2 investment, 1 credit card, and 0 checking for any
    // other component.
    std::size_t c = r.component == TransactionFacts::Component::Investment   ? 2
                    : r.component == TransactionFacts::Component::CreditCard ? 1
                                                                              : 0;
    flows[*day][c] += *cash_flow;
  }
  if (flows.empty()) return series;

  // The map runs in day order, so each point is the sum of the starting split and the flows so
  // far. Days without flows get no point; dense fills them in.
  std::array<double, 3> running = base;
  for (const auto& [d, sums] : flows) {
    for (std::size_t i = 0; i < 3; ++i) running[i] += sums[i];
    series.points.push_back(point(d, running));
  }
  // Flows may run past the last reported total, or stop before it. Flows to March 10 and totals to
  // March 31 end the series on March 31, with the last balances carried on.
  Day end = std::max(flows.rbegin()->first, *last_source);
  series.last_day = ledger::day_text(end);
  return series;
}

const ForecastEngine::ImpliedSeries& ForecastEngine::implied_series() {
  // A failed build is cached as an empty series too, so it is not tried again while the cache
  // holds it.
  if (!_implied_balance_by_day_cache) {
    ImpliedSeries s;
    try {
      s = build_implied_series();
    } catch (const std::exception&) {
      s = ImpliedSeries{};
    }
    _implied_balance_by_day_cache = std::make_shared<const ImpliedSeries>(std::move(s));
  }
  return *_implied_balance_by_day_cache;
}

namespace {

// Every calendar day from the first point to the last day, each carrying the
// balances of the latest point on or before it.
BalanceSeries dense(const BalanceSeries& points, const std::string& last_day) {
  BalanceSeries out;
  if (points.empty()) return out;
  auto first = ledger::read_day(points.front().day);
  auto last = ledger::read_day(last_day);
  if (!first || !last) return points;
  // Both ends count, so January 1 to January 3 reserves three rows.
  out.reserve(static_cast<std::size_t>((*last - *first).count() + 1));
  // The index only moves forward, so one pass serves the whole range. Points on January 1 and 4
  // give the 2nd and 3rd the balances of the 1st.
  std::size_t p = 0;
  for (Day d = *first; d <= *last; d += std::chrono::days(1)) {
    std::string text = ledger::day_text(d);
    while (p + 1 < points.size() && points[p + 1].day <= text) ++p;
    BalanceDay row = points[p];
    row.day = std::move(text);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Builds the series anew and neither reads nor fills the cache, unlike
// _get_implied_balance_by_day.
BalanceSeries ForecastEngine::_build_implied_balance_by_day() {
  ImpliedSeries s = build_implied_series();
  return dense(s.points, s.last_day);
}

BalanceSeries ForecastEngine::_get_implied_balance_by_day() {
  const ImpliedSeries& s = implied_series();
  return dense(s.points, s.last_day);
}

// Finds the latest point on or before the day. A day before the first point, or text that does not
// begin with a year, gets the last point instead, which is why _balance_start checks for an anchor
// ahead of the series.
BalanceSplit ForecastEngine::_implied_breakdown_asof(std::string_view day) {
  const ImpliedSeries& s = implied_series();
  if (s.points.empty()) return {std::nullopt, std::nullopt, 0.0, std::nullopt};
  const std::string_view target = prefix(day, 10);
  const BalanceDay* row = nullptr;
  if (begins_with_year(target)) {
    // upper_bound stops at the first point after the target, so the one before it is wanted. With
    // points on the 1st and 4th, the 3rd finds the 4th and steps back to the 1st.
    auto it = std::upper_bound(s.points.begin(), s.points.end(), target,
                               [](std::string_view t, const BalanceDay& p) { return t < std::string_view(p.day); });
    if (it != s.points.begin()) row = &*std::prev(it);
  }
  if (!row) row = &s.points.back();
  return {row->total_balance, row->checking_balance, row->credit_card_balance, row->investment_balance};
}

std::optional<double> ForecastEngine::_implied_total_balance_asof(std::string_view day) {
  return _implied_breakdown_asof(day).total;
}

}  // namespace corvane::forecast
