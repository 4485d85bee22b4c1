// DataSummarizer: construction, snapshots, per-profile persistence, the
// balance series and the card, investment and bank-link sums.
#include "ledger/data_summarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "common/clock.h"
#include "common/money.h"
#include "ledger/frame_writer.h"
#include "ledger/held_institutions.h"
#include "ledger/transaction_identity.h"
#include "common/text.h"

namespace corvane::ledger {

// ---- series as tables ----------------------------------------------------------

Table day_series_table(const DaySeries& s, std::string_view value_column) {
  Table t({{"day", ColumnType::Text}, {std::string(value_column), ColumnType::Real}});
  t.reserve(s.size());
  for (const auto& r : s) t.add_row({Value(r.day), Value(r.value)});
  return t;
}

Table month_series_table(const MonthSeries& s, std::string_view value_column) {
  Table t({{"month", ColumnType::Text}, {std::string(value_column), ColumnType::Real}});
  t.reserve(s.size());
  for (const auto& r : s) t.add_row({Value(r.month), Value(r.value)});
  return t;
}

Table daily_total_balance_table(const std::vector<DailyTotalBalance>& s) {
  Table t({{"day", ColumnType::Text},
           {"checking_balance", ColumnType::Real},
           {"investment_balance", ColumnType::Real},
           {"credit_card_balance", ColumnType::Real},
           {"total_balance", ColumnType::Real},
           {"refreshed_at", ColumnType::Text}});
  t.reserve(s.size());
  for (const auto& r : s)
    t.add_row({Value(r.day), Value(r.checking_balance), Value(r.investment_balance), Value(r.credit_card_balance),
               Value(r.total_balance), Value(r.refreshed_at)});
  return t;
}

// ---- construction ----------------------------------------------------------------

DataSummarizer::DataSummarizer(const std::filesystem::path& db_path, const std::filesystem::path& config_path,
                               const Value& profile_id)
    : DatabaseQueryManager(db_path, config_path, profile_id) {
  read_mostly();
}

DataSummarizer::~DataSummarizer() = default;

const Snapshot& DataSummarizer::snapshot(SnapshotTable which) {
  static constexpr std::string_view tables[kSnapshotTables] = {
      "checking_account_transactions",        "credit_card_transactions",
      "investment_account_transactions",      "investment_account_balance_statement",
      "plaid_checking_account_transactions",  "plaid_credit_card_transactions",
      "plaid_investment_account_transactions"};
  auto& slot = snapshots_[which];
  if (!slot) slot = read_snapshot(tables[which]);
  return *slot;
}

namespace {

// One account of a table: the rows of one institution, or (none) those
// stored without one.
using AccountName = std::optional<std::string>;

Snapshot read_rows(db::Connection& conn, std::int64_t profile, std::string_view table, const AccountName* only);

}  // namespace

Snapshot DataSummarizer::read_snapshot(std::string_view table) { return read_rows(conn_, profile_id(), table, nullptr); }

namespace {

// The profile's rows of `table` (of the one account `only` names, when
// given), newest date first: the Snapshot order.
Snapshot read_rows(db::Connection& conn, std::int64_t profile, std::string_view table, const AccountName* only) {
  Snapshot s;
  auto columns = conn.column_names(table);
  auto has = [&](std::string_view c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  s.has_institution_name = has("institution_name");
  s.has_date = has("date");
  s.has_amount = has("amount");
  s.has_balance = has("balance");
  auto col = [&](bool present, std::string_view name) {
    return present ? db::quote_ident(name) : std::string("NULL");
  };
  const bool has_id = has("id");
  if (only && !s.has_institution_name) return s;
  // One account's rows are found through the institution index; all rows by
  // a plain scan in storage order. The newest-first order is made here
  // rather than by a sort inside the query.
  const std::string where =
      only ? std::string(" WHERE profile_id = ?1 AND institution_name IS ?2") : std::string(" NOT INDEXED WHERE profile_id = ?1");
  const Value account = only && only->has_value() ? Value(**only) : Value();
  {
    auto st = conn.prepare("SELECT COUNT(*) FROM " + db::quote_ident(table) + where);
    st.bind(1, Value(profile));
    if (only) st.bind(2, account);
    if (st.step() && !st.is_null(0) && st.col_int(0) > 0) s.rows.reserve(static_cast<std::size_t>(st.col_int(0)));
  }
  std::string sql = "SELECT " + col(s.has_institution_name, "institution_name") + ", " + col(s.has_date, "date") +
                    ", " + col(s.has_amount, "amount") + ", " + col(s.has_balance, "balance") + ", " +
                    (has_id ? std::string("id") : std::string("rowid")) + " FROM " + db::quote_ident(table) + where;
  auto st = conn.prepare(sql);
  st.bind(1, Value(profile));
  if (only) st.bind(2, account);
  auto texts = std::make_shared<std::unordered_set<std::string>>();
  // A text held once; `last` spares the look-up while rows repeat a text.
  auto text_at = [&](int i, std::optional<std::string_view>& last) -> std::optional<std::string_view> {
    if (st.is_null(i)) return std::nullopt;
    sqlite3_stmt* raw = st.handle();
    const std::string_view t(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                             static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
    if (last && *last == t) return last;
    last = *texts->emplace(t).first;
    return last;
  };
  std::optional<std::string_view> last_institution, last_date;
  std::vector<std::int64_t> ids;
  ids.reserve(s.rows.capacity());
  while (st.step()) {
    SnapshotRow r;
    r.institution_name = text_at(0, last_institution);
    r.date = text_at(1, last_date);
    r.amount = read_number(st.col_value(2));
    r.balance = read_number(st.col_value(3));
    s.rows.push_back(r);
    ids.push_back(st.col_int(4));
  }
  // Newest date first; rows of one date in the order they were stored; no
  // date last. The order is found on small keys (each date's rank among the
  // distinct dates) and applied in place: no second copy of the rows.
  std::vector<std::string_view> dates;
  for (const auto& t : *texts) dates.emplace_back(t);
  std::sort(dates.begin(), dates.end(), std::greater<>());
  std::unordered_map<const char*, std::uint32_t> rank;  // a held text's data: its rank as a date
  rank.reserve(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) rank.emplace(dates[i].data(), static_cast<std::uint32_t>(i));
  struct Key {
    std::uint32_t rank;  // UINT32_MAX: no date
    std::uint32_t at;
    std::int64_t id;
  };
  std::vector<Key> keys;
  keys.reserve(s.rows.size());
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const auto& d = s.rows[i].date;
    keys.push_back({d ? rank.at(d->data()) : UINT32_MAX, static_cast<std::uint32_t>(i), ids[i]});
  }
  ids = {};
  rank = {};
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.id < b.id;
  });
  std::vector<std::uint32_t> from(keys.size());  // row `from[k]` goes to place k
  for (std::size_t k = 0; k < keys.size(); ++k) from[k] = keys[k].at;
  keys = {};
  std::vector<char> placed(from.size(), 0);
  for (std::size_t start = 0; start < from.size(); ++start) {
    if (placed[start] || from[start] == start) continue;
    SnapshotRow held = s.rows[start];
    std::size_t k = start;
    while (from[k] != start) {
      s.rows[k] = s.rows[from[k]];
      placed[k] = 1;
      k = from[k];
    }
    s.rows[k] = held;
    placed[k] = 1;
  }
  s.texts = std::move(texts);
  return s;
}

}  // namespace

// ---- persistence -------------------------------------------------------------------

DatabaseManager& DataSummarizer::_get_insert_manager() { return *this; }

std::int64_t DataSummarizer::_persist_profile_partition(Table&& series, std::string_view table,
                                                        const std::vector<std::string>& primary_key) {
  const auto at = series.find_column("profile_id");
  if (!at || *at != 0) return _persist_profile_partition(static_cast<const Table&>(series), table, primary_key);
  for (auto& r : series.rows()) r[0] = Value(profile_id());
  return write_partition(std::move(series), table, primary_key);
}

std::int64_t DataSummarizer::write_partition(Table&& rows, std::string_view table,
                                             const std::vector<std::string>& primary_key) {
  if (holding_) {
    const auto n = static_cast<std::int64_t>(rows.row_count());
    held_.push_back({std::move(rows), std::string(table), primary_key});
    return n;
  }
  return replace_table_partition(_get_insert_manager(), rows, table, {{"profile_id", Value(profile_id())}},
                                 primary_key);
}

void DataSummarizer::release_snapshots() {
  for (auto& snapshot : snapshots_) snapshot.reset();
  cashflow_memo_.reset();
}

void DataSummarizer::write_held() {
  in_write_transaction([&] {
    for (const auto& h : held_)
      replace_table_partition(_get_insert_manager(), h.rows, h.table, {{"profile_id", Value(profile_id())}},
                              h.primary_key);
  });
  held_.clear();
}

std::int64_t DataSummarizer::_persist_profile_partition(const Table& series, std::string_view table,
                                                        const std::vector<std::string>& primary_key) {
  Table copy;
  if (auto at = series.find_column("profile_id")) {
    copy = series;
    for (auto& r : copy.rows()) r[*at] = Value(profile_id());
  } else {
    std::vector<Column> cols{{"profile_id", ColumnType::Integer}};
    cols.insert(cols.end(), series.columns().begin(), series.columns().end());
    copy = Table(std::move(cols));
    copy.reserve(series.row_count());
    for (const auto& r : series.rows()) {
      std::vector<Value> row;
      row.reserve(r.size() + 1);
      row.emplace_back(profile_id());
      row.insert(row.end(), r.begin(), r.end());
      copy.rows().push_back(std::move(row));
    }
  }
  return write_partition(std::move(copy), table, primary_key);
}

// ---- helpers -----------------------------------------------------------------------

namespace {

const std::vector<std::string> kDayKey{"profile_id", "day"};
const std::vector<std::string> kMonthKey{"profile_id", "month"};

// Sums of `amount` by month or by day of the rows with a readable date.
template <class Key>
std::map<Day, double> sums_by(const Snapshot& s, Key key) {
  std::map<Day, double> out;
  if (!s.has_date) return out;
  for (const auto& r : s.rows) {
    if (!r.date) continue;
    auto d = read_day(*r.date);
    if (!d) continue;
    double& slot = out[key(*d)];
    if (r.amount) slot += *r.amount;
  }
  for (auto& [k, v] : out) v = money::to_cent(v);
  return out;
}

Day first_of_month(Day d) {
  std::chrono::year_month_day ymd{d};
  return std::chrono::sys_days{ymd.year() / ymd.month() / std::chrono::day{1}};
}

MonthSeries month_sums(const Snapshot& s) {
  MonthSeries out;
  for (const auto& [m, v] : sums_by(s, first_of_month)) out.push_back({month_text(m), v});
  return out;
}

std::int64_t cents(double v) { return static_cast<std::int64_t>(std::nearbyint(v * 100.0)); }
// Whether `v` is a sum of money whose cents a whole number holds, with room
// for sums of such sums (false for a value that is not finite).
bool cents_fit(double v) { return std::fabs(v) < 1.0e15; }

// A list of a snapshot's rows (their places in it), in read order.
using Rows = std::vector<std::size_t>;

Rows all_rows(const Snapshot& s) {
  Rows rows(s.rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = k;
  return rows;
}

// The rows of each account of a balance-bearing table, each list in read
// order: an account is an institution (the rows without one are an account
// of their own). Accounts come in the order of their first row read.
std::vector<Rows> rows_by_account(const Snapshot& s) {
  if (!s.has_institution_name) return {all_rows(s)};
  std::vector<Rows> accounts;
  std::unordered_map<std::string_view, std::size_t> named;
  std::optional<std::size_t> unnamed;
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    const auto& name = s.rows[k].institution_name;
    std::size_t at;
    if (!name) {
      if (!unnamed) {
        unnamed = accounts.size();
        accounts.emplace_back();
      }
      at = *unnamed;
    } else {
      auto [it, added] = named.try_emplace(std::string_view(*name), accounts.size());
      if (added) accounts.emplace_back();
      at = it->second;
    }
    accounts[at].push_back(k);
  }
  return accounts;
}

// The order in which to read one account's rows (`rows`, in read order) so
// that each day's rows come in the order they happened. The importer stores
// them so; a file imported before it did kept its own order, which for many
// banks lists a day's last transaction first. Where every row of a day
// carries an amount and a balance and the balances link all of them into one
// chain (each row's balance less its amount is the balance of the row before
// it), the chain gives the day's order; otherwise the stored order holds.
Rows chronological_reading(const Snapshot& s, Rows order) {
  if (!s.has_date || !s.has_amount || !s.has_balance) return order;
  const auto row = [&](std::size_t k) -> const SnapshotRow& { return s.rows[order[k]]; };
  // Of one day's rows (places in `order`): the row that ends on a balance,
  // and the row that starts from one.
  std::unordered_map<std::int64_t, std::size_t> by_after, by_before;
  Rows chain;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && row(end).date && row(start).date && *row(end).date == *row(start).date) ++end;
    const std::size_t n = end - start;
    bool linked = n > 1 && row(start).date;
    for (std::size_t k = start; linked && k < end; ++k)
      linked = row(k).amount && row(k).balance && cents_fit(*row(k).amount) && cents_fit(*row(k).balance);
    if (linked) {
      by_after.clear();
      by_before.clear();
      for (std::size_t k = start; linked && k < end; ++k) {
        const std::int64_t after = cents(*row(k).balance), before = after - cents(*row(k).amount);
        // Two rows ending on one balance, or starting from one: no single chain.
        linked = by_after.emplace(after, k).second && by_before.emplace(before, k).second;
      }
      std::optional<std::size_t> first;
      for (std::size_t k = start; linked && k < end; ++k) {
        auto prior = by_after.find(cents(*row(k).balance) - cents(*row(k).amount));
        if (prior != by_after.end() && prior->second != k) continue;
        if (first) linked = false;  // two rows with no row before them
        first = k;
      }
      chain.clear();
      for (std::optional<std::size_t> k = first; linked && k && chain.size() < n;) {
        chain.push_back(*k);
        auto next = by_before.find(cents(*row(*k).balance));
        k.reset();
        if (next != by_before.end() && next->second != chain.back()) k = next->second;
      }
      if (linked && chain.size() == n) {
        for (std::size_t& k : chain) k = order[k];
        std::copy(chain.begin(), chain.end(), order.begin() + static_cast<std::ptrdiff_t>(start));
      }
    }
    start = end;
  }
  return order;
}

// Every calendar day from the earliest first day to the latest last day of
// `series`, handed to `fn` with each series' value of that day: 0 before
// the series' first day, its latest earlier value on a day it does not list
// (after its last day too).
template <class Fn>
void for_each_aligned_day(const std::vector<const DaySeries*>& series, Fn fn) {
  std::vector<std::map<Day, double>> values(series.size());
  std::optional<Day> first, last;
  for (std::size_t i = 0; i < series.size(); ++i) {
    for (const auto& r : *series[i]) {
      auto d = read_day(r.day);
      if (!d) continue;
      values[i][*d] = r.value;
    }
    if (values[i].empty()) continue;
    Day f = values[i].begin()->first, l = values[i].rbegin()->first;
    if (!first || f < *first) first = f;
    if (!last || l > *last) last = l;
  }
  if (!first) return;
  std::vector<std::map<Day, double>::const_iterator> it;
  for (const auto& v : values) it.push_back(v.begin());
  std::vector<double> current(series.size(), 0.0);
  for (Day d = *first; d <= *last; d += std::chrono::days{1}) {
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (it[i] != values[i].end() && it[i]->first == d) {
        current[i] = it[i]->second;
        ++it[i];
      }
    }
    fn(d, current);
  }
}

// The balance of several accounts of one kind: each account's own series,
// added on every day of their joint range. One account's series is the
// result as it is.
DaySeries add_accounts(const std::vector<DaySeries>& accounts) {
  if (accounts.empty()) return {};
  if (accounts.size() == 1) return accounts.front();
  std::vector<const DaySeries*> series;
  for (const auto& a : accounts) series.push_back(&a);
  DaySeries out;
  for_each_aligned_day(series, [&](Day d, const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    out.push_back({day_text(d), money::to_cent(sum)});
  });
  return out;
}

// One account's month ends: for each month with a readable date, the
// balance after the last transaction of its last day (the row read last of
// that day when the rows are read in the order they happened, as the daily
// series reads them; empty when that row has none), and the balance the
// daily series closes the month on (the last balance of the month's latest
// day with one; none when no row of the month has a balance).
using MonthEnd = AccountMonthEnd;

std::map<Day, MonthEnd> account_month_ends(const Snapshot& s, const Rows& rows, bool require_balance) {
  std::map<Day, MonthEnd> by_month;
  if (!s.has_date) return by_month;
  for (std::size_t k : chronological_reading(s, rows)) {
    const auto& r = s.rows[k];
    if (!r.date) continue;
    if (require_balance && !r.balance) continue;
    auto d = read_day(*r.date);
    if (!d) continue;
    auto [it, inserted] = by_month.try_emplace(first_of_month(*d), MonthEnd{*d, r.balance, std::nullopt, 0.0});
    MonthEnd& m = it->second;
    if (!inserted && *d >= m.day) {
      m.day = *d;
      m.balance = r.balance;
    }
    if (r.balance && (!m.known_day || *d >= *m.known_day)) {
      m.known_day = *d;
      m.known = *r.balance;
    }
  }
  return by_month;
}

// The month-end balances of a table's rows. With `by_account`, several
// accounts' month ends are added: in a month where an account has no row it
// counts with the balance its daily series carries (0 before its first
// day), and a month where an account's own month end is empty is empty. One
// account's month ends are the result as they are. With `require_balance`,
// rows without a balance are dropped first.
// Several accounts' month ends added, the accounts in `ends`' order.
MonthSeries added_month_ends(const std::vector<std::map<Day, MonthEnd>>& ends) {
  MonthSeries out;
  if (ends.size() == 1) {
    for (const auto& [m, e] : ends.front()) out.push_back({month_text(m), e.balance});
    return out;
  }
  std::set<Day> months;
  for (const auto& e : ends)
    for (const auto& [m, end] : e) months.insert(m);
  std::vector<double> carried(ends.size(), 0.0);  // each account's balance carried into a month without rows
  for (Day m : months) {
    std::optional<double> sum = 0.0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      auto e = ends[i].find(m);
      if (e == ends[i].end()) {
        if (sum) *sum += carried[i];
        continue;
      }
      if (!e->second.balance) sum.reset();
      if (sum) *sum += *e->second.balance;
      if (e->second.known_day) carried[i] = e->second.known;
    }
    out.push_back({month_text(m), sum});
  }
  return out;
}

MonthSeries month_end_balances(const Snapshot& s, bool require_balance, bool by_account) {
  const std::vector<Rows> accounts = by_account ? rows_by_account(s) : std::vector<Rows>{all_rows(s)};
  std::vector<std::map<Day, MonthEnd>> ends;
  for (const auto& rows : accounts) ends.push_back(account_month_ends(s, rows, require_balance));
  return added_month_ends(ends);
}

// The dated balances (or amounts) of one account's rows; balances in the
// order they happened within a day.
std::vector<DatedValue> events_of(const Snapshot& s, const Rows& rows, bool use_amount) {
  std::vector<DatedValue> ev;
  ev.reserve(rows.size());
  for (std::size_t k : use_amount ? rows : chronological_reading(s, rows)) {
    const auto& r = s.rows[k];
    DatedValue e;
    if (r.date) e.day = read_day(*r.date);
    e.value = use_amount ? r.amount : r.balance;
    ev.push_back(e);
  }
  return ev;
}

// Whether one of an account's rows reports a balance.
bool reports_balance(const Snapshot& s, const Rows& rows) {
  if (!s.has_balance) return false;
  return std::any_of(rows.begin(), rows.end(), [&](std::size_t k) { return s.rows[k].balance.has_value(); });
}

// The balance of an account whose rows report none: each day with a row
// closes on the running total of the rows' amounts up to it, from `start`
// before the first of them (0 before an account's first day). A row
// without an amount adds nothing to its day.
std::vector<DatedValue> running_total_events(const Snapshot& s, const Rows& rows, double start = 0.0) {
  std::map<Day, double> sums;
  for (std::size_t k : rows) {
    const auto& r = s.rows[k];
    if (!r.date) continue;
    if (auto d = read_day(*r.date)) sums[*d] += r.amount.value_or(0.0);
  }
  std::vector<DatedValue> ev;
  ev.reserve(sums.size());
  double running = start;
  for (const auto& [d, sum] : sums) {
    running = money::to_cent(running + sum);
    ev.push_back({d, running});
  }
  return ev;
}

// The month ends of such an account: each month closes on the running total
// of its latest day with a row.
std::map<Day, MonthEnd> running_month_ends(const std::vector<DatedValue>& events) {
  std::map<Day, MonthEnd> out;
  for (const auto& e : events) out[first_of_month(*e.day)] = MonthEnd{*e.day, e.value, e.day, *e.value};
  return out;
}

// One account's own series and month ends: the forward-filled balances its
// rows report, or, when none does, the running total of its amounts.
CheckingBalances::Account account_of(const Snapshot& s, const Rows& rows) {
  CheckingBalances::Account a;
  if (!rows.empty() && s.rows[rows.front()].institution_name)
    a.institution_name = std::string(*s.rows[rows.front()].institution_name);
  a.from_rows = !reports_balance(s, rows);
  if (a.from_rows) {
    const auto events = running_total_events(s, rows);
    a.days = DataSummarizer::_build_forward_filled_daily_series(events);
    a.months = running_month_ends(events);
  } else {
    a.days = DataSummarizer::_build_forward_filled_daily_series(events_of(s, rows, false));
    a.months = account_month_ends(s, rows, false);
  }
  return a;
}

// The opening of one account of checking rows (`statements` false) or of
// balance statements, from its own series; none when the series is empty.
std::optional<AccountOpening> opening_of(const Snapshot& s, const Rows& rows, bool statements) {
  DaySeries series;
  bool from_rows = false;
  if (statements) {
    series = DataSummarizer::_build_forward_filled_daily_series(events_of(s, rows, true));
  } else {
    CheckingBalances::Account a = account_of(s, rows);
    series = std::move(a.days);
    from_rows = a.from_rows;
  }
  if (series.empty()) return std::nullopt;
  AccountOpening o;
  o.account_type = statements ? "investment_account_balance_statement" : "checking_account";
  o.day = series.front().day;
  o.balance = series.front().value;
  o.from_rows = from_rows;
  if (!rows.empty() && s.rows[rows.front()].institution_name)
    o.institution_name = std::string(*s.rows[rows.front()].institution_name);
  if (!statements) {
    const auto first = read_day(o.day);
    for (std::size_t k : rows) {
      const auto& r = s.rows[k];
      if (r.date && r.amount && read_day(*r.date) == first) o.day_amounts += *r.amount;
    }
    o.day_amounts = money::to_cent(o.day_amounts);
  }
  return o;
}

}  // namespace

DaySeries DataSummarizer::_build_forward_filled_daily_series(const std::vector<DatedValue>& events) {
  std::map<Day, double> kept;  // the event read last of each day
  for (const auto& e : events)
    if (e.day && e.value) kept[*e.day] = *e.value;
  DaySeries out;
  if (kept.empty()) return out;
  Day first = kept.begin()->first, last = kept.rbegin()->first;
  out.reserve(static_cast<std::size_t>((last - first).count() + 1));
  auto it = kept.begin();
  double current = it->second;
  for (Day d = first; d <= last; d += std::chrono::days{1}) {
    if (it != kept.end() && it->first == d) {
      current = it->second;
      ++it;
    }
    out.push_back({day_text(d), current});
  }
  return out;
}

// ---- card and investment sums ----------------------------------------------------

MonthSeries DataSummarizer::get_credit_card_summary_by_month() { return month_sums(credit_card_snapshot()); }

DaySeries DataSummarizer::get_credit_card_summary_by_day() {
  DaySeries out;
  for (const auto& [d, v] : sums_by(credit_card_snapshot(), [](Day d) { return d; })) out.push_back({day_text(d), v});
  _persist_profile_partition(day_series_table(out, "amount"), "credit_card_summary_by_day", kDayKey);
  return out;
}

DaySeries DataSummarizer::get_credit_card_balance_by_day() {
  DaySeries out;
  card_openings_.clear();
  const Snapshot& card = credit_card_snapshot();
  if (!card.empty() && card.has_date && card.has_amount) {
    std::vector<DaySeries> accounts;
    for (const Rows& rows : rows_by_account(card)) {
      // Kept to the cent at every addition, so the running total carries no
      // binary fraction (an amount too large for any card stays as large,
      // and reads as no number).
      std::map<Day, double> by_day;
      for (std::size_t k : rows) {
        const auto& r = card.rows[k];
        if (!r.date || !r.amount) continue;
        auto d = read_day(*r.date);
        if (!d) continue;
        double& day = by_day[*d];
        day = money::to_cent(day + money::to_cent(*r.amount));
      }
      if (by_day.empty()) continue;
      std::vector<std::pair<Day, double>> running;
      double total = 0, highest = 0;
      for (const auto& [d, sum] : by_day) {
        total = money::to_cent(total + sum);
        highest = std::max(highest, total);
        running.push_back({d, total});
      }
      std::vector<DatedValue> events;
      events.reserve(running.size());
      for (const auto& [d, t] : running) events.push_back({d, money::to_cent(t - highest)});
      accounts.push_back(_build_forward_filled_daily_series(events));
      if (highest > 0) {
        CardOpening o;
        if (card.rows[rows.front()].institution_name)
          o.institution_name = std::string(*card.rows[rows.front()].institution_name);
        o.day = day_text(by_day.begin()->first);
        o.debt = highest;
        card_openings_.push_back(std::move(o));
      }
    }
    out = add_accounts(accounts);
  }
  _persist_profile_partition(day_series_table(out, "balance"), "credit_card_balance_by_day", kDayKey);
  return out;
}

MonthSeries DataSummarizer::get_investment_account_summary_by_month() { return month_sums(investment_snapshot()); }

// ---- balances --------------------------------------------------------------------

DaySeries DataSummarizer::get_checking_account_balance_by_day() {
  return get_checking_account_balance_by_day(get_checking_balances());
}

MonthSeries DataSummarizer::get_checking_account_balance_by_month() {
  return get_checking_account_balance_by_month(get_checking_balances());
}

DaySeries DataSummarizer::get_checking_account_balance_by_day(const CheckingBalances& balances) {
  DaySeries out = balances.by_day();
  _persist_profile_partition(day_series_table(out, "balance"), "checking_account_balance_by_day", kDayKey);
  return out;
}

MonthSeries DataSummarizer::get_checking_account_balance_by_month(const CheckingBalances& balances) {
  MonthSeries out = balances.by_month();
  _persist_profile_partition(month_series_table(out, "balance"), "checking_account_balance_by_month", kMonthKey);
  return out;
}

namespace {

// Each account's own series and month ends of a snapshot's rows.
void read_accounts(const Snapshot& s, std::vector<CheckingBalances::Account>& out) {
  for (const Rows& rows : rows_by_account(s)) out.push_back(account_of(s, rows));
}

}  // namespace

CheckingBalances DataSummarizer::get_checking_balances() {
  const Snapshot& checking = checking_snapshot();
  CheckingBalances b;
  b.has_institution_name = checking.has_institution_name;
  b.has_date = checking.has_date;
  b.has_amount = checking.has_amount;
  b.has_balance = checking.has_balance;
  read_accounts(checking, b.accounts);
  // The rows of the latest two months, read newest first; only while every
  // row is dated on a day (an undated row would be read last).
  bool by_day = checking.has_date && !checking.rows.empty();
  const char* checked = nullptr;  // the held text last found to be a day (a day's rows share one)
  for (const auto& r : checking.rows) {
    if (r.date && r.date->data() == checked) continue;
    if (!r.date || !is_day_text(*r.date)) {
      by_day = false;
      break;
    }
    checked = r.date->data();
  }
  if (by_day) {
    const Day latest = *read_day(*checking.rows.front().date);
    const std::chrono::year_month_day ymd{first_of_month(latest)};
    b.held_from = std::chrono::sys_days{(ymd.year() / ymd.month() / std::chrono::day{1}) - std::chrono::months{1}};
    const std::string from = day_text(*b.held_from);
    for (const auto& r : checking.rows) {
      if (*r.date < std::string_view(from)) break;
      HeldCheckingRow h;
      if (r.institution_name) h.institution_name = std::string(*r.institution_name);
      h.date = std::string(*r.date);
      h.amount = r.amount;
      h.balance = r.balance;
      b.held.push_back(std::move(h));
    }
  }
  return b;
}

DaySeries CheckingBalances::by_day() const {
  std::vector<DaySeries> series;
  series.reserve(accounts.size());
  for (const auto& a : accounts) series.push_back(a.days);
  return add_accounts(series);
}

MonthSeries CheckingBalances::by_month() const {
  std::vector<std::map<Day, MonthEnd>> ends;
  ends.reserve(accounts.size());
  for (const auto& a : accounts) ends.push_back(a.months);
  return added_month_ends(ends);
}

bool CheckingBalances::add(Day from, const std::vector<HeldCheckingRow>& appended) {
  if (appended.empty()) return true;
  if (!held_from || from < *held_from) throw std::logic_error("checking rows added before the rows held");
  // The rows from `from` on, in read order: newest date first, a day's held
  // rows before the appended ones (which have higher ids).
  std::vector<const HeldCheckingRow*> order;
  const std::string from_text = day_text(from);
  for (const auto& r : held)
    if (r.date >= from_text) order.push_back(&r);
  for (const auto& r : appended) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const HeldCheckingRow* a, const HeldCheckingRow* b) { return a->date > b->date; });
  Snapshot recent;
  recent.has_institution_name = has_institution_name;
  recent.has_date = has_date;
  recent.has_amount = has_amount;
  recent.has_balance = has_balance;
  recent.rows.reserve(order.size());
  for (const HeldCheckingRow* r : order) {
    SnapshotRow row;
    if (r->institution_name) row.institution_name = std::string_view(*r->institution_name);
    row.date = std::string_view(r->date);
    row.amount = r->amount;
    row.balance = r->balance;
    recent.rows.push_back(row);
  }
  // Accounts with rows from `from` on come first, in the order of their
  // first rows read; the others follow in the order they had.
  std::vector<Account> now;
  std::vector<bool> taken(accounts.size(), false);
  for (const Rows& rows : rows_by_account(recent)) {
    std::optional<std::string> name;
    if (!rows.empty() && recent.rows[rows.front()].institution_name)
      name = std::string(*recent.rows[rows.front()].institution_name);
    Account a;
    a.institution_name = name;
    bool held_account = false;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (taken[i] || accounts[i].institution_name != name) continue;
      taken[i] = true;
      a = std::move(accounts[i]);
      held_account = true;
      break;
    }
    const bool reports = reports_balance(recent, rows);
    if (!held_account) {
      a.from_rows = !reports;  // all its rows are among these
    } else if (a.from_rows && reports) {
      return false;  // its balance now comes from the balances reported, on every day
    }
    // Its days before `from` stay; the last of them carries into the rows
    // read now (its total, for an account whose balance comes from its rows).
    auto cut = std::lower_bound(a.days.begin(), a.days.end(), from_text,
                                [](const DayValue& v, const std::string& t) { return v.day < t; });
    a.days.erase(cut, a.days.end());
    std::vector<DatedValue> events;
    const double carried = a.days.empty() ? 0.0 : a.days.back().value;
    if (!a.days.empty()) {
      events.push_back({read_day(a.days.back().day), a.days.back().value});
      a.days.pop_back();
    }
    const std::vector<DatedValue> read =
        a.from_rows ? running_total_events(recent, rows, carried) : events_of(recent, rows, false);
    events.insert(events.end(), read.begin(), read.end());
    const DaySeries filled = DataSummarizer::_build_forward_filled_daily_series(events);
    a.days.insert(a.days.end(), filled.begin(), filled.end());
    a.months.erase(a.months.lower_bound(from), a.months.end());
    for (auto& [m, e] : a.from_rows ? running_month_ends(read) : account_month_ends(recent, rows, false)) a.months[m] = e;
    now.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < accounts.size(); ++i)
    if (!taken[i]) now.push_back(std::move(accounts[i]));
  accounts = std::move(now);
  // The held rows with the appended ones among them, in read order; those
  // before the month ahead of the latest row's left out.
  std::vector<HeldCheckingRow> rows = held;
  rows.insert(rows.end(), appended.begin(), appended.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HeldCheckingRow& a, const HeldCheckingRow& b) { return a.date > b.date; });
  const std::chrono::year_month_day latest{first_of_month(*read_day(rows.front().date))};
  const Day kept_from = std::chrono::sys_days{(latest.year() / latest.month() / std::chrono::day{1}) - std::chrono::months{1}};
  if (kept_from > *held_from) {
    const std::string kept_text = day_text(kept_from);
    while (!rows.empty() && rows.back().date < kept_text) rows.pop_back();
    held_from = kept_from;
  }
  held = std::move(rows);
  return true;
}

std::vector<AccountOpening> CheckingBalances::from_rows() const {
  std::vector<AccountOpening> out;
  for (const auto& a : accounts) {
    if (!a.from_rows || a.days.empty()) continue;
    AccountOpening o;
    o.account_type = "checking_account";
    o.day = a.days.front().day;
    o.balance = o.day_amounts = a.days.front().value;
    o.institution_name = a.institution_name;
    o.from_rows = true;
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

// An institution as balance statements and transactions of one brokerage
// both name it: the trimmed name without ASCII letter case ("" for none).
std::string institution_key(std::optional<std::string_view> name) {
  return name ? text::ascii_lower(text::strip(*name)) : std::string();
}

struct RowsAccount {
  std::optional<std::string> name;
  std::map<Day, double> flows;  // by day, trades left out
};

// The brokerages whose transactions have no balance statement and whose
// flows the gains give to no other institution (with exactly one
// institution of statements, every other institution's flows are its, as
// the bank link names its rows otherwise than a statement upload), by key.
std::map<std::string, RowsAccount> brokerages_without_statements(db::Connection& conn, std::int64_t profile,
                                                                 const Snapshot& statements) {
  std::map<std::string, RowsAccount> out;
  std::set<std::string> with_statements;
  for (const auto& r : statements.rows) with_statements.insert(institution_key(r.institution_name));
  if (with_statements.size() == 1) return out;
  const std::string_view table = "investment_account_transactions";
  if (!conn.table_exists(table) || !conn.column_exists(table, "date") || !conn.column_exists(table, "amount"))
    return out;
  const bool has_name = conn.column_exists(table, "institution_name");
  const bool has_action = conn.column_exists(table, "action");
  auto st = conn.prepare(std::string("SELECT ") + (has_name ? "institution_name" : "NULL") + ", date, amount, " +
                         (has_action ? "action" : "NULL") +
                         " FROM investment_account_transactions WHERE profile_id = ? ORDER BY rowid");
  st.bind_all(profile);
  while (st.step()) {
    std::optional<std::string> name;
    if (!st.is_null(0)) name = st.col_text(0);
    const std::string key = institution_key(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (with_statements.count(key)) continue;
    if (st.is_null(1)) continue;
    const auto day = read_day(st.col_text(1));
    if (!day) continue;
    if (!st.is_null(3) && is_trade_action(st.col_text(3))) continue;
    auto [it, made] = out.try_emplace(key);
    if (made) it->second.name = name;
    it->second.flows[*day] += read_number(st.col_value(2)).value_or(0.0);
  }
  return out;
}

}  // namespace

DaySeries DataSummarizer::get_investment_account_balance_by_day() {
  DaySeries out;
  investment_from_rows_.clear();
  const Snapshot& statements = balance_statement_snapshot();
  if (!statements.empty() && !statements.has_amount)
    throw std::runtime_error("investment_account_balance_statement is missing required column 'amount'");
  std::vector<DaySeries> accounts;
  for (const Rows& rows : rows_by_account(statements))
    accounts.push_back(_build_forward_filled_daily_series(events_of(statements, rows, true)));
  // A brokerage without balance statements: the running total of its flows
  // (deposits, withdrawals, dividends, fees; trades move money inside it).
  for (auto& [key, account] : brokerages_without_statements(conn_, profile_id(), statements)) {
    if (account.flows.empty()) continue;
    std::vector<DatedValue> events;
    double running = 0.0;
    for (const auto& [d, sum] : account.flows) {
      running = money::to_cent(running + sum);
      events.push_back({d, running});
    }
    accounts.push_back(_build_forward_filled_daily_series(events));
    investment_from_rows_.push_back({account.name, day_text(account.flows.begin()->first)});
  }
  out = add_accounts(accounts);
  _persist_profile_partition(day_series_table(out, "balance"), "investment_account_balance_by_day", kDayKey);
  return out;
}

std::vector<AccountOpening> DataSummarizer::get_account_openings() {
  std::vector<AccountOpening> out;
  auto add = [&](const Snapshot& s, bool statements) {
    for (const Rows& rows : rows_by_account(s))
      if (auto o = opening_of(s, rows, statements)) out.push_back(std::move(*o));
  };
  add(checking_snapshot(), false);
  const Snapshot& statements = balance_statement_snapshot();
  if (!statements.empty() && statements.has_amount) add(statements, true);
  return out;
}

std::vector<AccountOpening> read_account_openings(db::Connection& conn, std::int64_t profile_id,
                                                  const std::optional<std::string>& reported_after) {
  std::vector<AccountOpening> out;
  // The accounts of a table: its institutions, then the rows stored without one.
  auto accounts_of = [&](std::string_view table) {
    std::vector<AccountName> names;
    for (auto& name : institutions_of(conn, table, profile_id)) names.emplace_back(std::move(name));
    const std::string t = db::quote_ident(table);
    if (conn.scalar("SELECT 1 FROM " + t + " WHERE profile_id = ? AND institution_name IS NULL LIMIT 1", profile_id))
      names.emplace_back(std::nullopt);
    return names;
  };
  // Whether one of the account's rows has `column` set (and, with a day, is
  // dated on or before it, or on no YYYY-MM-DD day).
  auto any_row = [&](std::string_view table, const AccountName& name, std::string_view column,
                     const std::optional<std::string>& on_or_before) {
    std::string sql = "SELECT 1 FROM " + db::quote_ident(table) +
                      " WHERE profile_id = ?1 AND institution_name IS ?2 AND " + db::quote_ident(column) +
                      " IS NOT NULL";
    if (on_or_before)
      sql += " AND date IS NOT NULL AND (substr(date, 1, 10) <= ?3 OR date NOT GLOB "
             "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*')";
    auto st = conn.prepare(sql + " LIMIT 1");
    st.bind(1, Value(profile_id));
    st.bind(2, name ? Value(*name) : Value());
    if (on_or_before) st.bind(3, Value(*on_or_before));
    return st.step();
  };
  for (const bool statements : {false, true}) {
    const std::string_view table = statements ? "investment_account_balance_statement" : "checking_account_transactions";
    if (!conn.table_exists(table)) continue;
    const bool has_balance = !statements && conn.column_exists(table, "balance");
    if (statements && !conn.column_exists(table, "amount")) continue;
    const std::vector<AccountName> accounts = accounts_of(table);
    // The one account of its kind has the kind's stored daily balances as
    // its own series: its first day and balance are their first row's, read
    // without a pass over its rows.
    std::optional<DayValue> first_of_kind;
    const std::string_view series = statements ? "investment_account_balance_by_day" : "checking_account_balance_by_day";
    if (accounts.size() == 1 && conn.table_exists(series)) {
      auto st = conn.prepare("SELECT day, balance FROM " + db::quote_ident(series) +
                             " WHERE profile_id = ? ORDER BY day LIMIT 1");
      st.bind_all(profile_id);
      if (st.step() && !st.is_null(0) && !st.is_null(1)) first_of_kind = DayValue{st.col_text(0), st.col_double(1)};
    }
    for (const AccountName& name : accounts) {
      const bool from_rows = !statements && !(has_balance && any_row(table, name, "balance", std::nullopt));
      if (first_of_kind) {
        if (reported_after && !from_rows && first_of_kind->day <= *reported_after) continue;
        if (from_rows) {
          // Its first day's balance is that day's rows, from 0 before it.
          AccountOpening o;
          o.account_type = "checking_account";
          o.day = first_of_kind->day;
          o.balance = o.day_amounts = first_of_kind->value;
          o.institution_name = name;
          o.from_rows = true;
          out.push_back(std::move(o));
          continue;
        }
      }
      // The column its balances come from: a balance statement's amount is
      // its balance; a checking account's balance, unless it reports none.
      const std::string_view value = statements || from_rows ? "amount" : "balance";
      if (reported_after && !from_rows && any_row(table, name, value, reported_after)) continue;
      const Snapshot rows = read_rows(conn, profile_id, table, &name);
      if (auto o = opening_of(rows, all_rows(rows), statements)) out.push_back(std::move(*o));
    }
  }
  return out;
}

std::vector<DailyTotalBalance> DataSummarizer::get_total_balance_by_day(const std::optional<DaySeries>& checking,
                                                                        const std::optional<DaySeries>& investment,
                                                                        const std::optional<DaySeries>& credit_card) {
  DaySeries series[3] = {checking ? *checking : get_checking_account_balance_by_day(),
                         investment ? *investment : get_investment_account_balance_by_day(),
                         credit_card ? *credit_card : get_credit_card_balance_by_day()};
  std::vector<DailyTotalBalance> out = total_balances(series[0], series[1], series[2], clock::utc_timestamp());
  _persist_profile_partition(daily_total_balance_table(out), "daily_total_balances", kDayKey);
  return out;
}

std::vector<DailyTotalBalance> total_balances(const DaySeries& checking, const DaySeries& investment,
                                              const DaySeries& credit_card, const std::string& refreshed_at) {
  std::vector<DailyTotalBalance> out;
  for_each_aligned_day({&checking, &investment, &credit_card}, [&](Day d, const std::vector<double>& current) {
    DailyTotalBalance row;
    row.day = day_text(d);
    row.checking_balance = current[0];
    row.investment_balance = current[1];
    row.credit_card_balance = current[2];
    row.total_balance = money::to_cent(current[0] + current[1] + current[2]);
    row.refreshed_at = refreshed_at;
    out.push_back(std::move(row));
  });
  return out;
}

// ---- bank-link month summaries ---------------------------------------------------

MonthSeries DataSummarizer::get_plaid_credit_card_summary_by_month() {
  return month_sums(snapshot(kPlaidCreditCard));
}
MonthSeries DataSummarizer::get_plaid_investment_account_summary_by_month() {
  return month_sums(snapshot(kPlaidInvestment));
}
MonthSeries DataSummarizer::get_plaid_checking_account_balance_by_month() {
  return month_end_balances(snapshot(kPlaidChecking), true, false);
}

}  // namespace corvane::ledger
