// Rule application: reading a rule payload, resolving its periods, choosing
// the layout of the tables, and the year path of the item layout (fixed
// values, shares of a source and growth chains).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "common/floattext.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"
#include "ledger/frame_writer.h"

namespace corvane::forecast {

using namespace engine_detail;
using namespace std::chrono;

namespace engine_detail {

namespace {

// The cast matters because char may be signed; without it a byte of 0x80 or above would compare as
// a negative number and pass as ASCII.
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Trimmed text of a payload value (the fast path for ASCII text).
std::string ttext(const Json& v) {
  // Null reads as empty text, which the payload readers below take as "not given" and replace with
  // a default or report as an error.
  if (v.is_null()) return std::string();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (is_ascii(s)) return std::string(text::trim_ascii(s));
    return text::strip(s);
  }
  return text::strip(value_text(v));
}

// Trimmed and lower-cased text of a payload value.
std::string ftext(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return fold(v.get_ref<const std::string&>());
  return fold(value_text(v));
}

std::string trim_text(std::string_view s) {
  if (is_ascii(s)) return std::string(text::trim_ascii(s));
  return text::strip(s);
}

// The object is static because RulePayload keeps plain pointers to its raw and source mappings; a
// local object would leave them dangling.
const Json& empty_mapping() {
  static const Json m = Json::object();
  return m;
}

}  // namespace

const Json& null_json() {
  static const Json n;
  return n;
}

// Reads the payload once, fills in defaults and resolves the target periods, so the rule code
// works on settled fields. The result points into the payload (raw, source and what is later read
// from them), so the payload must outlive it. A missing metric is reported before a missing start
// period.
RulePayload read_rule_payload(const ForecastEngine& engine, const Json& payload) {
  RulePayload p;
  // A payload that is not an object is read as an empty one, so it ends in the same "is required"
  // errors as an object with no fields.
  p.raw = payload.is_object() ? &payload : &empty_mapping();
  const Json& P = *p.raw;
  p.mode = ftext(member(P, "mode"));
  if (p.mode.empty()) p.mode = "absolute_value";
  p.value = number_value(member(P, "value"));
  const Json& exclusive = member(P, "exclusive");
  // A rule is exclusive unless the payload says otherwise, so null has to be told apart from false
  // before the truth test.
  p.exclusive = exclusive.is_null() ? true : truth_value(exclusive);
  p.negative = truth_value(member(P, "negative"));
  p.percentage_mode_strict = ftext(member(P, "percentage_mode"));
  // The snake-case spelling wins and the camel-case one is the fallback; percentage_mode_strict
  // keeps the snake-case reading alone for code that must tell them apart.
  p.percentage_mode = p.percentage_mode_strict.empty() ? ftext(member(P, "percentageMode")) : p.percentage_mode_strict;
  p.op_mode = ftext(member(P, "op_mode"));
  p.op_value = number_value(member(P, "op_value"));

  const Json& target = member(P, "target");
  p.metric = ftext(member(target, "metric"));
  p.period_type = ftext(member(target, "period_type"));
  if (p.period_type.empty()) p.period_type = "day";
  std::string from = ttext(member(target, "from"));
  std::string to = ttext(member(target, "to"));
  // A lone start period means a rule for that one period: from "2030" without a to covers 2030
  // alone. The order matters, as the emptiness check on from comes later and reports both cases.
  if (to.empty()) to = from;
  if (p.metric.empty()) throw ForecastRuleError("target.metric is required");
  if (from.empty()) throw ForecastRuleError("target.from is required");
  // From here on p.from and p.to hold resolved keys. They also serve as the default source window
  // in read_source_fields.
  p.from = engine._resolve_period_key_tokens(from, p.period_type);
  p.to = engine._resolve_period_key_tokens(to, p.period_type);
  p.category = ttext(member(target, "category"));
  p.child = ttext(member(target, "child"));

  const Json& source = member(P, "source");
  p.source = source.is_object() ? &source : &empty_mapping();
  return p;
}

// Reads the source part of a rule with its defaults. The two ends of the window default
// separately: with a target of 2030 to 2032 and a source that names only from "2027", the window
// is 2027 to 2032. Relative offsets such as "-1" stay as text here and are resolved by
// share_source_years or growth_source_keys.
SourceFields read_source_fields(const RulePayload& p, std::string_view default_period_type) {
  const Json& s = *p.source;
  SourceFields f;
  f.table = ftext(member(s, "table"));
  if (f.table.empty()) f.table = "forecast";
  f.metric = ftext(member(s, "metric"));
  f.agg = ftext(member(s, "agg"));
  if (f.agg.empty()) f.agg = "sum";
  f.from = ttext(member(s, "from"));
  if (f.from.empty()) f.from = p.from;
  f.to = ttext(member(s, "to"));
  if (f.to.empty()) f.to = p.to;
  f.period_type = ftext(member(s, "period_type"));
  if (f.period_type.empty()) f.period_type = std::string(default_period_type);
  f.category = ttext(member(s, "category"));
  f.child = ttext(member(s, "child"));
  // The fallback to "allocation" happens on null alone. An empty string in "allocation_percent"
  // therefore still wins, and allocation_factor turns it into 1.0. The pointer refers into the
  // payload, not to a copy.
  const Json* allocation = &member(s, "allocation_percent");
  if (allocation->is_null()) allocation = &member(s, "allocation");
  f.allocation = allocation;
  f.amount = number_value(member(s, "amount")).value_or(0.0);
  return f;
}

// Turns a percentage into a factor: 25 gives 0.25 and an explicit 0 gives 0.0. Null, blank or
// unreadable input means the whole amount, 1.0.
double allocation_factor(const Json& allocation) {
  if (allocation.is_null()) return 1.0;
  if (allocation.is_string() && ttext(allocation).empty()) return 1.0;
  auto n = number_value(allocation);
  if (!n) return 1.0;
  return *n / 100.0;
}

// Lists the first days of months that lie within first..last, both ends included. A month entered
// after its first day is skipped: 15 January to 10 March gives 1 February and 1 March. The list is
// empty when no first day falls in the range.
std::vector<Ymd> month_starts_between(Ymd first, Ymd last) {
  std::vector<Ymd> out;
  year_month ym = first.year() / first.month();
  if (first.day() != day{1}) ym += months{1};
  for (; sys_days(ym / day{1}) <= sys_days(last); ym += months{1}) out.push_back(ym / day{1});
  return out;
}

// Replaces NaN and infinite doubles by an empty Value in every column, changing the table it is
// given; _sanitize_df is the variant that works on a copy.
void sanitize_in_place(Table& t) {
  for (auto& row : t.rows())
    for (auto& v : row)
      if (v.is_double() && !std::isfinite(v.as_double())) v = Value();
}

// Classifies a type for series(), ignoring case but not surrounding blanks. It differs on purpose
// of use from figures_line_class, which folds the text and accepts whatever is_investment_metric
// accepts, so the same type can get two different classes.
LineClass source_line_class(std::string_view type) {
  std::string t = lower(type);
  if (t == "income") return LineClass::Income;
  if (t == "expense" || t == "expenses") return LineClass::Expense;
  if (t == "investments net income" || t == "investments_net_income") return LineClass::Investment;
  return LineClass::Other;
}

LineClass figures_line_class(std::string_view type) {
  std::string t = fold(type);
  if (t == "income") return LineClass::Income;
  if (t == "expense" || t == "expenses") return LineClass::Expense;
  if (is_investment_metric(t)) return LineClass::Investment;
  return LineClass::Other;
}

// An empty filter lets every category through. Otherwise the comparison is exact, including case,
// so the caller must pass a category that is already trimmed.
bool CategoryFilter::matches(std::string_view trimmed_category) const {
  if (names.empty()) return true;
  return std::find(names.begin(), names.end(), trimmed_category) != names.end();
}

// ---- the working year table ---------------------------------------------------------

namespace {

// The position in this list is the role number of a column (0 for year up to 4 for amount). The
// constructor's source_col, CORE_TYPES and the switch in to_table rely on the same order, so a
// change here has to be made in all of them.
constexpr std::array<std::string_view, 5> CORE_COLUMNS = {"year", "type", "category", "child", "amount"};
constexpr std::array<ColumnType, 5> CORE_TYPES = {ColumnType::Integer, ColumnType::Text, ColumnType::Text,
                                                  ColumnType::Text, ColumnType::Real};

// The unit separator between the parts keeps different triples apart: without it ("ab", "c", "")
// and ("a", "bc", "") would give the same key. The 2 in the reserve is for the two separators.
std::string join_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + 2);
  k.append(a);
  k.push_back('\x1f');
  k.append(b);
  k.push_back('\x1f');
  k.append(c);
  return k;
}

}  // namespace

// Splits the table into typed rows, shared line and text entries, and the cells of extra columns.
// The column order of the input is kept in columns_, with roles_ telling to_table what to put in
// each position. Rows whose year can't be read are dropped, and an unreadable amount becomes 0.
YearWork::YearWork(const Table& by_year) {
  std::array<std::optional<std::size_t>, 5> source_col;
  std::vector<std::size_t> extra_source;
  for (std::size_t i = 0; i < by_year.column_count(); ++i) {
    const Column& c = by_year.columns()[i];
    auto core = std::find(CORE_COLUMNS.begin(), CORE_COLUMNS.end(), c.name);
    if (core != CORE_COLUMNS.end()) {
      auto k = static_cast<std::size_t>(core - CORE_COLUMNS.begin());
      source_col[k] = i;
      columns_.push_back({c.name, CORE_TYPES[k]});
      roles_.push_back(static_cast<int>(k));
    } else {
      columns_.push_back(c);
      // Roles from 5 upwards stand for extra columns: role 5 + n is cell n of the row's entry in
      // extras_, so extra_source has to be filled in the same order.
      roles_.push_back(static_cast<int>(5 + extra_count_++));
      extra_source.push_back(i);
    }
  }
  // Core columns that the input lacks are added at the end, so to_table yields all five whatever
  // came in.
  for (std::size_t k = 0; k < 5; ++k) {
    if (source_col[k]) continue;
    columns_.push_back({std::string(CORE_COLUMNS[k]), CORE_TYPES[k]});
    roles_.push_back(static_cast<int>(k));
  }

  rows_.reserve(by_year.row_count());
  for (const auto& row : by_year.rows()) {
    // Without a year column no row can be placed, so all are skipped and the work table starts out
    // empty.
    std::optional<std::int64_t> year = source_col[0] ? cell_year(row[*source_col[0]]) : std::nullopt;
    if (!year) continue;
    std::string type = source_col[1] ? cell_text(row[*source_col[1]]) : std::string();
    std::string category = source_col[2] ? cell_text(row[*source_col[2]]) : std::string();
    std::string child = source_col[3] ? cell_text(row[*source_col[3]]) : std::string();
    double amount = source_col[4] ? cell_number(row[*source_col[4]]).value_or(0.0) : 0.0;
    Row r;
    r.year = *year;
    // A row carries two ids. The line id uses the trimmed category and child, so "Food" and "
    // Food" are edited and summed as one line; the text id keeps the exact spelling, so each row
    // is written back as it was read.
    r.line = line_id(type, trim_text(category), trim_text(child));
    r.text = text_id(type, category, child);
    r.amount = amount;
    // The size before the push is the index the row is about to get, so this line has to stay
    // ahead of the push_back.
    lines_[r.line].rows.push_back(rows_.size());
    rows_.push_back(r);
    // extras_ is either left empty or runs parallel to rows_, entry for entry; append, truncate
    // and sort keep it that way.
    if (extra_count_) {
      std::vector<Value> extras;
      extras.reserve(extra_count_);
      for (auto i : extra_source) extras.push_back(row[i]);
      extras_.push_back(std::move(extras));
    }
  }
}

// Returns the id of a line and creates the line on first use. An id is an index into lines_ and
// stays valid, as lines are not removed even when their last row goes. The key is compared as
// given, so callers must pass trimmed names. Both classes are worked out here once, which spares
// series() a text comparison per row.
std::uint32_t YearWork::line_id(std::string_view type, std::string_view category, std::string_view child) {
  std::string key = join_key(type, category, child);
  auto it = line_index_.find(key);
  if (it != line_index_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(lines_.size());
  Line line;
  line.type = std::string(type);
  line.category = std::string(category);
  line.child = std::string(child);
  line.source_class = source_line_class(type);
  line.figures_class = figures_line_class(type);
  lines_.push_back(std::move(line));
  line_index_.emplace(std::move(key), id);
  return id;
}

// Looks a line up without creating it, which keeps it usable on a const table; nullopt means that
// no row or rule has named the line yet.
std::optional<std::uint32_t> YearWork::find_line(std::string_view type, std::string_view category,
                                                 std::string_view child) const {
  auto it = line_index_.find(join_key(type, category, child));
  if (it == line_index_.end()) return std::nullopt;
  return it->second;
}

// Works like line_id but for the exact spelling of a row's three texts. Because equal texts share
// one id, sort() can rank the texts instead of comparing strings row by row.
std::uint32_t YearWork::text_id(std::string_view type, std::string_view category, std::string_view child) {
  std::string key = join_key(type, category, child);
  auto it = text_index_.find(key);
  if (it != text_index_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back({std::string(type), std::string(category), std::string(child)});
  text_index_.emplace(std::move(key), id);
  return id;
}

// Adds a row at the end, whatever its year, so sort() has to run before the table is written out.
// The row takes the trimmed names of its line as its texts, and its extra columns stay empty. The
// returned index holds until the next sort() or truncate().
std::size_t YearWork::append(std::int64_t year, std::uint32_t line, double amount) {
  Row r;
  r.year = year;
  r.line = line;
  r.text = text_id(lines_[line].type, lines_[line].category, lines_[line].child);
  r.amount = amount;
  std::size_t index = rows_.size();
  lines_[line].rows.push_back(index);
  rows_.push_back(r);
  if (extra_count_) extras_.emplace_back(extra_count_, Value());
  return index;
}

// Takes back rows added by append, newest first. Popping the back of the line's list is right
// because these lists are ascending, so the last row of the table is also the last of its line.
// The count must come from before the appends with no sort() in between, or other rows would be
// removed. Line and text ids created meanwhile remain.
void YearWork::truncate(std::size_t rows) {
  while (rows_.size() > rows) {
    lines_[rows_.back().line].rows.pop_back();
    rows_.pop_back();
    if (extra_count_) extras_.pop_back();
  }
}

// Orders the rows by year, type, category and child. The texts are sorted once and turned into
// ranks, so the row sort compares integers. Rows equal in all four keep their order, as the row
// sort is stable.
void YearWork::sort() {
  std::vector<std::uint32_t> order(texts_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Text& x = texts_[a];
    const Text& y = texts_[b];
    if (x.type != y.type) return x.type < y.type;
    if (x.category != y.category) return x.category < y.category;
    return x.child < y.child;
  });
  std::vector<std::uint32_t> rank(texts_.size());
  // This inverts the order: if text 1 (Expenses) sorts before text 0 (Income), order is {1, 0} and
  // rank[1] is 0, rank[0] is 1.
  for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

  std::vector<std::size_t> perm(rows_.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
    if (rows_[a].year != rows_[b].year) return rows_[a].year < rows_[b].year;
    return rank[rows_[a].text] < rank[rows_[b].text];
  });
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  std::vector<std::vector<Value>> sorted_extras;
  if (extra_count_) sorted_extras.reserve(rows_.size());
  for (auto i : perm) {
    sorted.push_back(rows_[i]);
    // Moving the cells out is fine because perm names each row once and extras_ is replaced as a
    // whole right after the loop.
    if (extra_count_) sorted_extras.push_back(std::move(extras_[i]));
  }
  rows_ = std::move(sorted);
  extras_ = std::move(sorted_extras);
  // The row indexes changed, so the lists of all lines are rebuilt. Walking the rows from front to
  // back keeps them ascending, as truncate() needs.
  for (auto& line : lines_) line.rows.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) lines_[rows_[i].line].rows.push_back(i);
}

std::vector<std::int64_t> YearWork::years() const {
  std::vector<std::int64_t> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.push_back(r.year);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns one value per requested year, in the order asked for; the years may be unsorted or
// repeated. Amounts are first summed into arrays that run from the smallest to the largest year,
// then metric_value combines the three sums. A year without rows enters with zeros.
std::vector<double> YearWork::series(const std::vector<std::int64_t>& years, std::string_view metric,
                                     const CategoryFilter& categories, std::string_view child) const {
  std::vector<double> out(years.size(), 0.0);
  if (years.empty() || rows_.empty()) return out;
  const auto [lo_it, hi_it] = std::minmax_element(years.begin(), years.end());
  const std::int64_t lo = *lo_it, hi = *hi_it;
  const auto span = static_cast<std::size_t>(hi - lo + 1);
  std::vector<double> income(span, 0.0), expenses(span, 0.0), investments(span, 0.0);

  // A metric that is neither income, expenses nor an investment metric collects both income and
  // expenses, leaving it to metric_value to combine them. Investment lines are gathered for
  // investment metrics alone.
  const bool want_income = metric != "expenses" && !is_investment_metric(metric);
  const bool want_expenses = metric != "income" && !is_investment_metric(metric);
  const bool want_investments = is_investment_metric(metric);
  for (const auto& line : lines_) {
    std::vector<double>* into = nullptr;
    switch (line.source_class) {
      case LineClass::Income: into = want_income ? &income : nullptr; break;
      case LineClass::Expense: into = want_expenses ? &expenses : nullptr; break;
      case LineClass::Investment: into = want_investments ? &investments : nullptr; break;
      case LineClass::Other: break;
    }
    // Lines of class Other have no target array and so don't count in any metric. Testing whole
    // lines here saves the category and child checks for each row.
    if (!into || line.rows.empty()) continue;
    if (!categories.matches(line.category)) continue;
    if (!child.empty() && line.child != child) continue;
    for (auto i : line.rows) {
      const Row& r = rows_[i];
      // The arrays cover lo..hi only, so a row outside that range must be skipped before its year
      // is used as an index.
      if (r.year < lo || r.year > hi) continue;
      (*into)[static_cast<std::size_t>(r.year - lo)] += finite_or_zero(r.amount);
    }
  }
  for (std::size_t i = 0; i < years.size(); ++i) {
    auto k = static_cast<std::size_t>(years[i] - lo);
    out[i] = metric_value(metric, income[k], expenses[k], investments[k]);
  }
  return out;
}

// Writes the rows in their present order and in the column order of the input. Amounts and extra
// cells that are NaN or infinite come out as empty values, so the result needs no separate
// clean-up.
Table YearWork::to_table() const {
  Table out(columns_);
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    const Text& t = texts_[r.text];
    std::vector<Value> row;
    row.reserve(columns_.size());
    for (int role : roles_) {
      switch (role) {
        case 0: row.emplace_back(r.year); break;
        case 1: row.emplace_back(t.type); break;
        case 2: row.emplace_back(t.category); break;
        case 3: row.emplace_back(t.child); break;
        case 4: row.push_back(std::isfinite(r.amount) ? Value(r.amount) : Value()); break;
        default: {
          const Value& v = extras_[i][static_cast<std::size_t>(role - 5)];
          row.push_back(v.is_double() && !std::isfinite(v.as_double()) ? Value() : v);
        }
      }
    }
    out.add_row(std::move(row));
  }
  return out;
}

// Asks the engine once per year and keeps the answer, so one object should be shared by the rules
// of a run. A change of the inflation settings during that run is not seen for years already read.
double InflationByYear::inflation(std::int64_t year) {
  auto it = by_year_.find(year);
  if (it != by_year_.end()) return it->second;
  double v = engine_._inflation_pct_for_year(year);
  by_year_.emplace(year, v);
  return v;
}

// ---- partition writes ---------------------------------------------------------------

std::vector<std::string> year_table_key(const Table& t) {
  // The item columns can be part of the key only if the table has them. An empty table, or one
  // without type or amount, is keyed by profile and year alone.
  if (t.empty() || !t.has_column("type") || !t.has_column("amount")) return {"profile_id", "year"};
  return {"profile_id", "year", "type", "category", "child"};
}

std::vector<std::string> day_table_key(const Table& t) {
  // Same choice as in year_table_key, with the day in place of the year.
  if (t.empty() || !t.has_column("type") || !t.has_column("amount")) return {"profile_id", "day"};
  return {"profile_id", "day", "type", "category", "child"};
}

// Replaces the profile's rows in all given tables, or in none if one write throws. Inside a
// caller's transaction a savepoint limits the undo to these writes and leaves the final commit to
// the caller; otherwise the function opens and commits its own. The tables behind the row pointers
// must stay alive until it returns.
void write_forecast_partitions(ForecastEngine& engine, const std::vector<PartitionWrite>& writes) {
  db::Connection& conn = engine.conn();
  const ledger::Partition partition{{"profile_id", Value(engine.profile_id())}};
  if (conn.in_transaction()) {
    conn.exec("SAVEPOINT forecast_tables");
    try {
      for (const auto& w : writes) ledger::replace_table_partition(engine, *w.rows, w.table, partition, w.key);
    } catch (...) {
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so a RELEASE has to follow.
      // An error from this clean-up is swallowed so that the caller gets the one that caused it.
      try {
        conn.exec("ROLLBACK TO forecast_tables");
        conn.exec("RELEASE forecast_tables");
      } catch (...) {
      }
      throw;
    }
    conn.exec("RELEASE forecast_tables");
    return;
  }
  // The commit comes after the last write, so an exception from any of them leaves this function
  // without committing.
  db::Transaction tx(conn);
  for (const auto& w : writes) ledger::replace_table_partition(engine, *w.rows, w.table, partition, w.key);
  tx.commit();
}

// ---- the year path of the item layout -----------------------------------------------

namespace {

// Both ends are included, and a reversed range gives an empty list; the early return also keeps
// the size computation from wrapping around.
std::vector<std::int64_t> year_list(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::int64_t y = first; y <= last; ++y) out.push_back(y);
  return out;
}

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The actual totals of a source metric over first..last, one value per year,
// each year the profile's history covers only in part scaled to the whole
// year, or read from the days that stand in for it (and noted as read by the
// reader's line).
std::vector<double> actual_totals(ForecastEngine& engine, const SourceFields& f, std::int64_t first, std::int64_t last,
                                  const ForecastLineKey& reader) {
  // Any metric other than income and expenses is read as the net, income minus expenses. The
  // yearly values and the day windows share this lambda so that both follow the same rule.
  auto of_metric = [&f](double income, double expenses) {
    return f.metric == "income" ? income : f.metric == "expenses" ? expenses : income - expenses;
  };
  std::vector<double> values;
  if (is_investment_metric(f.metric)) {
    values = engine._actuals_yearly_totals_investments_net_income(first, last, f.category, f.child).values;
  } else {
    YearTotalsBySign totals = engine._actuals_yearly_totals_by_sign(first, last, f.category, f.child);
    values.resize(totals.income.values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = of_metric(totals.income.values[i], totals.expenses.values[i]);
  }
  // Hands the scaling step a way to total an arbitrary run of days with the same metric, category
  // and child as the yearly values. It captures local variables by reference, so it must not be
  // kept beyond this call.
  auto read_days = [&](std::int64_t from_day, std::int64_t to_day) {
    if (is_investment_metric(f.metric))
      return engine._actuals_window_total_investments_net_income(from_day, to_day, f.category, f.child);
    const WindowTotalsBySign t = engine._actuals_window_totals_by_sign(from_day, to_day, f.category, f.child);
    return of_metric(t.income, t.expenses);
  };
  engine._scale_to_whole_years(std::min(first, last), values, reader, read_days);
  return values;
}

std::string year_text(std::int64_t y) { return fmt::format("{}", y); }

}  // namespace

// (first year, last year) of the source window: the ranges of its two keys.
std::pair<std::int64_t, std::int64_t> source_window(const ForecastEngine& engine, const std::string& from,
                                                    const std::string& to) {
  // The keys may come in either order: from "2032" to "2030" gives (2030, 2032). Each key passes
  // through _period_to_range, so one outside the plan years throws.
  auto a = engine._period_to_range("year", from);
  auto b = engine._period_to_range("year", to);
  return {std::min(year_of(a.first), year_of(b.first)), std::max(year_of(a.second), year_of(b.second))};
}

SourceYears share_source_years(const ForecastEngine& engine, const RulePayload& p, const SourceFields& f,
                               std::int64_t y0, std::int64_t y1) {
  // Three shapes can come out. Relative keys in per-year mode give a window that moves with the
  // target year; fixed keys in per-year mode pair equal years; any other mode yields one window
  // whose total is shared out. An empty mode counts as per-year.
  SourceYears w;
  const std::string pct_mode = p.percentage_mode.empty() ? std::string("per_year") : p.percentage_mode;
  w.per_year = is_per_year_mode(pct_mode);
  const auto off_from = ForecastEngine::_parse_relative_year_offset(f.from);
  const auto off_to = ForecastEngine::_parse_relative_year_offset(f.to);
  const bool relative = off_from || off_to;
  if (f.period_type != "year") throw ForecastRuleError("For year-only overrides, source.period_type must be 'year'");
  // With from "-2" and to "-1" and targets 2030 to 2032, lo is -2, hi is -1 and the years to read
  // are 2028 to 2031, enough for the window of the first and of the last target year. An end that
  // is not a relative offset counts as 0. The offsets may be given in either order.
  if (w.per_year && relative) {
    const std::int64_t a = off_from.value_or(0), b = off_to.value_or(0);
    w.moving = true;
    w.lo = std::min(a, b);
    w.hi = std::max(a, b);
    w.first = y0 + w.lo;
    w.last = y1 + w.hi;
    // Gaps are filled only when the rule reads the target year itself; a window reaching into past
    // years is averaged as it stands.
    w.carry_forward = a == 0 && b == 0;
    return w;
  }
  std::string from = f.from, to = f.to;
  // For a single total the start counts from the first target year and the end from the last: "-1"
  // and "0" with targets 2030 to 2032 give 2029 to 2032.
  if (relative) {
    from = year_text(y0 + off_from.value_or(0));
    to = year_text(y1 + off_to.value_or(0));
  }
  std::tie(w.first, w.last) = source_window(engine, from, to);
  return w;
}

// Unlike share_source_years, both offsets count from the first target year, because a growth rule
// needs one fixed base period: "-2" and "-1" with y0 2030 give "2028" and "2029". If either key is
// relative, one that isn't counts as offset 0.
std::pair<std::string, std::string> growth_source_keys(const SourceFields& f, std::int64_t y0) {
  const auto off_from = ForecastEngine::_parse_relative_year_offset(f.from);
  const auto off_to = ForecastEngine::_parse_relative_year_offset(f.to);
  if (off_from || off_to) return {year_text(y0 + off_from.value_or(0)), year_text(y0 + off_to.value_or(0))};
  return {f.from, f.to};
}

namespace {

// Returns the amounts for y0..y1, index 0 being y0, without changing the work table. The source
// window comes from share_source_years; after that the amount is the average of a moving window,
// the share of the same year, or a total spread over the target years by days.
std::vector<double> percentage_amounts(ForecastEngine& engine, const YearWork& work, const RulePayload& p,
                                       std::int64_t y0, std::int64_t y1, const std::string& target_type) {
  if (!p.value) throw ForecastRuleError("value is required for mode=percentage_of (percentage)");
  const double share = *p.value / 100.0;
  const SourceFields f = read_source_fields(p, "year");
  const SourceYears w = share_source_years(engine, p, f, y0, y1);
  const ForecastLineKey reader{target_type, p.category, p.child};

  // Forecast sources are read from the working table, so they include the rules applied to it so
  // far but not the amounts this rule is about to write.
  const CategoryFilter categories{_parse_multi_category(f.category)};
  auto series = [&](std::int64_t first, std::int64_t last) -> std::vector<double> {
    if (f.table == "forecast") return work.series(year_list(first, last), f.metric, categories, f.child);
    if (f.table == "actuals") return actual_totals(engine, f, first, last, reader);
    throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
  };
  auto store = [&](double amount) { return ForecastEngine::_amount_for_target_type(target_type, amount, p.negative); };

  std::vector<double> amounts(static_cast<std::size_t>(y1 - y0 + 1), 0.0);
  if (w.moving) {
    const std::int64_t lo = w.lo, hi = w.hi;
    const std::int64_t s_first = w.first;
    std::vector<double> values = series(w.first, w.last);
    // A zero year counts as not filled in and takes the last amount before it that isn't zero:
    // 100, 0, 0, 120 becomes 100, 100, 100, 120. The search starts with the years before the
    // window, so the first target year can be filled too.
    if (w.carry_forward) {
      double carried = 0.0;
      std::vector<std::int64_t> before;
      for (auto y : work.years())
        if (y < s_first) before.push_back(y);
      for (double v : work.series(before, f.metric, categories, f.child))
        if (v != 0.0) carried = v;
      // Zeros ahead of the first known amount stay zero, since there is nothing to carry yet.
      for (double& v : values) {
        if (v != 0.0) {
          carried = v;
        } else if (carried != 0.0) {
          v = carried;
        }
      }
    }
    for (std::int64_t y = y0; y <= y1; ++y) {
      double sum = 0.0;
      // values[0] belongs to s_first, so with y0 2030 and lo -2 the first target year starts at
      // index 0. Two source years of 100 and 200 average to 150, and a share of 10 percent stores
      // 15.
      for (std::int64_t k = y + lo; k <= y + hi; ++k) sum += values[static_cast<std::size_t>(k - s_first)];
      double base = sum / static_cast<double>(hi - lo + 1);
      amounts[static_cast<std::size_t>(y - y0)] = store(base * share);
    }
    return amounts;
  }

  const std::int64_t s0 = w.first, s1 = w.last;
  std::vector<double> values = series(s0, s1);
  if (w.per_year) {
    for (std::int64_t y = y0; y <= y1; ++y) {
      // Target years outside the source window get 0; the range test also guards the index into
      // values.
      double v = y >= s0 && y <= s1 ? values[static_cast<std::size_t>(y - s0)] * share : 0.0;
      amounts[static_cast<std::size_t>(y - y0)] = store(v);
    }
    return amounts;
  }
  // The total is spread by the length of the years, so a leap year gets slightly more: 731 over
  // 2027 and 2028 (365 + 366 days) gives 365 and 366. The parts add up to the total, apart from
  // rounding.
  const double total = sum_of(values) * share;
  double days = 0.0;
  for (std::int64_t y = y0; y <= y1; ++y) days += ForecastEngine::_days_in_year(y);
  for (std::int64_t y = y0; y <= y1; ++y)
    amounts[static_cast<std::size_t>(y - y0)] = store(total / days * ForecastEngine::_days_in_year(y));
  return amounts;
}

// Works in two steps: it reads a base amount and the anchor year it belongs to, then op_mode
// derives the amounts for y0..y1 from them. The work table is only read, and an unknown table or
// mode or a missing op_value throws before anything is returned.
std::vector<double> growth_amounts(ForecastEngine& engine, const YearWork& work, const RulePayload& p,
                                   std::int64_t y0, std::int64_t y1, const std::string& target_type,
                                   InflationByYear& inflation) {
  const SourceFields f = read_source_fields(p, "year");
  const double allocation = allocation_factor(*f.allocation);
  const auto [from, to] = growth_source_keys(f, y0);
  if (f.period_type != "year") throw ForecastRuleError("For year-only overrides, source.period_type must be 'year'");
  const std::string op_mode = p.op_mode.empty() ? std::string("growth_rate") : p.op_mode;
  const std::optional<double> op_value = p.op_value;
  // The window is resolved for fixed amounts too, so even there the keys have to name years within
  // the plan.
  const auto [s0, s1] = source_window(engine, from, to);

  double base = 0.0;
  // A fixed amount belongs to the first target year, so that year gets it without growth. Other
  // sources move the anchor to the last year of their window.
  std::int64_t anchor = y0;
  if (f.table == "fixed") {
    base = f.amount;
  } else {
    std::vector<double> values;
    const bool balance = f.metric == "balance";
    if (f.table == "forecast") {
      if (balance) {
        const auto years = year_list(s0, s1);
        values = engine._forecast_balance_year_end_series(years, f.category, f.child);
        // A forecast balance that sums to zero is taken as not available, and the year-end
        // balances of the actuals are read instead.
        if (sum_of(values) == 0.0) values = engine._actuals_balance_year_end_series(years, f.category, f.child);
      } else {
        values = work.series(year_list(s0, s1), f.metric, CategoryFilter{_parse_multi_category(f.category)}, f.child);
      }
    } else if (f.table == "actuals") {
      values = balance ? engine._actuals_balance_year_end_series(year_list(s0, s1), f.category, f.child)
                       : actual_totals(engine, f, s0, s1, ForecastLineKey{target_type, p.category, p.child});
    } else {
      throw ForecastRuleError("source.table must be 'forecast', 'actuals', or 'fixed'");
    }
    if (!values.empty()) {
      const double sum = sum_of(values);
      // Either way the base is an amount per year, not the total of the window: 300 over three
      // years gives 100. "avg" divides by the number of values returned, any other agg by the
      // width of the window.
      base = f.agg == "avg" ? sum / static_cast<double>(values.size()) : sum / static_cast<double>(s1 - s0 + 1);
    }
    anchor = s1;
  }

  auto store = [&](double amount) { return ForecastEngine::_amount_for_target_type(target_type, amount, p.negative); };
  std::vector<double> amounts(static_cast<std::size_t>(y1 - y0 + 1), 0.0);
  if (op_mode == "growth_rate") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=growth_rate (percent)");
    const bool investments = target_type == INVESTMENTS_NET_INCOME;
    // Gives the growth in percent from year t - 1 to year t. Investment income subtracts inflation
    // directly when the engine adjusts for it; other targets leave that decision to
    // effective_growth.
    auto rate = [&](std::int64_t t) {
      if (investments) return engine.inflation_adjusted() ? *op_value - inflation.inflation(t) : *op_value;
      return inflation.effective_growth(*op_value, t);
    };
    // The chain must contain the anchor as well as all target years. With an anchor of 2028 and
    // targets 2030 to 2032 it runs from 2028 to 2032, so growth through 2029 is counted although
    // that year isn't stored.
    const std::int64_t lo = std::min(y0, anchor), hi = std::max(y1, anchor);
    std::vector<double> a(static_cast<std::size_t>(hi - lo + 1), 0.0);
    auto at = [&](std::int64_t t) -> double& { return a[static_cast<std::size_t>(t - lo)]; };
    // The base goes in first because both loops start from the anchor. At 10 percent a year, 100
    // in 2028 gives 110 in 2029 and 121 in 2030.
    at(anchor) = base;
    for (std::int64_t t = anchor + 1; t <= hi; ++t) at(t) = at(t - 1) * (1.0 + rate(t) / 100.0);
    // Years before the anchor undo the forward step, which is why the rate of the later year t + 1
    // is used: at 10 percent, 110 in 2030 gives 100 in 2029.
    for (std::int64_t t = anchor - 1; t >= lo; --t) {
      const double divisor = 1.0 + rate(t + 1) / 100.0;
      // A rate of -100 percent makes the divisor zero and can't be undone; the later year's amount
      // is kept, which avoids an infinite result.
      at(t) = std::fabs(divisor) < 1e-12 ? at(t + 1) : at(t + 1) / divisor;
    }
    // In this mode the allocation scales a balance only; the base of any other metric enters the
    // chain whole.
    const double factor = f.metric == "balance" ? allocation : 1.0;
    for (std::int64_t y = y0; y <= y1; ++y) amounts[static_cast<std::size_t>(y - y0)] = store(at(y) * factor);
  } else if (op_mode == "plus") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=plus (currency per year)");
    // Growth by a fixed sum is linear around the anchor: a base of 1000 in 2028 with 50 a year
    // gives 1100 in 2030, and a target year before the anchor gets less than the base.
    for (std::int64_t y = y0; y <= y1; ++y)
      amounts[static_cast<std::size_t>(y - y0)] = store(base + *op_value * static_cast<double>(y - anchor));
  } else if (op_mode == "rate_of_return") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=rate_of_return (percent)");
    // The return is the same for all target years and doesn't compound: a base of 2000 at 5
    // percent with an allocation of 50 percent gives 50 a year.
    const double amount = store(base * *op_value / 100.0 * allocation);
    std::fill(amounts.begin(), amounts.end(), amount);
  } else {
    throw ForecastRuleError("op_mode must be 'growth_rate', 'rate_of_return', or 'plus'");
  }
  return amounts;
}

}  // namespace

void apply_year_item_rule(ForecastEngine& engine, YearWork& work, const RulePayload& p, Ymd start, Ymd end,
                          const std::string& target_type, InflationByYear& inflation,
                          std::optional<std::int32_t> precedence) {
  // The rule works on whole calendar years, both ends included; the caller passes start no later
  // than end, which the vector sizes below depend on.
  const std::int64_t y0 = year_of(start), y1 = year_of(end);
  // Remembered so that the handler can take back the zero rows this call adds, should a later step
  // throw.
  const std::size_t rows_before = work.size();
  try {
    // The target line is created if it doesn't exist. The category and child were trimmed when the
    // payload was read, so they match the trimmed keys of line_id.
    const std::uint32_t line = work.line_id(target_type, p.category, p.child);
    {
      std::vector<char> present(static_cast<std::size_t>(y1 - y0 + 1), 0);
      for (auto i : work.line(line).rows) {
        std::int64_t y = work.rows()[i].year;
        if (y >= y0 && y <= y1) present[static_cast<std::size_t>(y - y0)] = 1;
      }
      // Each target year the line lacks gets a zero row, so the write loop below has a row for it.
      // This is a separate loop because append extends the very list that the loop above walks
      // through.
      for (std::int64_t y = y0; y <= y1; ++y)
        if (!present[static_cast<std::size_t>(y - y0)]) work.append(y, line, 0.0);
    }

    // All amounts are computed before the first one is stored. A source that includes the target
    // line thus sees its amounts from before the rule, and an error in the payload leaves the
    // existing amounts unchanged.
    std::vector<double> amounts;
    if (p.mode == "absolute_value") {
      if (!p.value) throw ForecastRuleError("value is required for mode=absolute_value");
      amounts.assign(static_cast<std::size_t>(y1 - y0 + 1),
                     ForecastEngine::_amount_for_target_type(target_type, *p.value, p.negative));
    } else if (p.mode == "percentage_of") {
      amounts = percentage_amounts(engine, work, p, y0, y1, target_type);
    } else if (p.mode == "absolute_growth") {
      amounts = growth_amounts(engine, work, p, y0, y1, target_type, inflation);
    } else {
      throw ForecastRuleError("Unsupported mode: " + p.mode);
    }

    for (auto i : work.line(line).rows) {
      auto& r = work.rows()[i];
      if (r.year >= y0 && r.year <= y1) {
        // A year that a rule listed later has written keeps its amount.
        if (precedence && r.writer > *precedence) continue;
        // amounts starts at y0, so the offset of the year is its index; the range test above has
        // to come first.
        r.amount = amounts[static_cast<std::size_t>(r.year - y0)];
        // Marks who wrote the year, so that a rule with a lower precedence applied afterwards
        // leaves it alone. One with the same precedence may still overwrite it.
        if (precedence) r.writer = *precedence;
      } else if (p.exclusive) {
        // An exclusive rule owns its line: years outside the target range are set to zero but
        // their rows remain. Without the flag they keep their amounts.
        r.amount = 0.0;
      }
    }
  } catch (...) {
    // Removing the appended rows is enough to restore the row data, since no step that can throw
    // follows the first stored amount. It depends on the table not having been sorted since
    // rows_before was taken.
    work.truncate(rows_before);
    throw;
  }
}

}  // namespace engine_detail

// ---- payload routines ---------------------------------------------------------------

namespace {

std::optional<Ymd> iso_day(std::string_view s) {
  // The form check guarantees digits at the positions read below. Whether the date exists is left
  // to ok(), which turns down 2030-02-30, for example.
  if (!is_ymd_form(s)) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  Ymd d{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))}, day{static_cast<unsigned>(num(8, 2))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// "YYYY-MM", "YYYY-M" or a bare "YYYY" (January).
std::optional<Ymd> month_start(std::string_view s) {
  if (!begins_with_year(s)) return std::nullopt;
  int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  unsigned m = 1;
  if (s.size() > 4) {
    // After the year there must be a dash and one or two digits, so "2030-3" and "2030-03" both
    // mean March while "2030-" is rejected.
    if (s[4] != '-' || s.size() < 6 || s.size() > 7) return std::nullopt;
    m = 0;
    for (std::size_t i = 5; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      m = m * 10 + static_cast<unsigned>(s[i] - '0');
    }
  }
  Ymd d{year{y}, month{m}, day{1}};
  // Catches month numbers such as 0 and 13, which the digit loop lets through.
  if (!d.ok()) return std::nullopt;
  return d;
}

}  // namespace

// Turns a period key into its first and last day, both included. Malformed keys, unknown period
// types and years outside the plan throw, so callers can use the result without further checks. An
// empty type means day.
std::pair<Ymd, Ymd> ForecastEngine::_period_to_range(std::string_view period_type, std::string_view key) const {
  std::string pt = fold(period_type);
  if (pt.empty()) pt = "day";
  const std::string k = text::strip(key);
  const auto [lo, window_hi] = _plan_year_window();
  // The year is capped at 9999 whatever the plan allows, in keeping with keys whose year is read
  // from four characters.
  const std::int64_t hi = std::min<std::int64_t>(window_hi, 9999);
  auto check_year = [&, lo = lo](std::int64_t y) {
    if (y < lo || y > hi)
      throw ForecastRuleError(fmt::format("Year {} of period '{}' is outside the plan years {} to {}", y, k, lo, hi));
  };
  if (pt == "day") {
    // Text after the tenth character is ignored, so a day followed by a time is accepted as that
    // day.
    auto d = iso_day(prefix(k, 10));
    if (!d) throw ForecastRuleError("Invalid day: " + k);
    check_year(year_of(*d));
    return {*d, *d};
  }
  if (pt == "month") {
    // Only the first seven characters count, so a full date such as "2030-05-17" selects the month
    // of May 2030.
    auto d = month_start(prefix(k, 7));
    if (!d) throw ForecastRuleError("Invalid month: " + k);
    check_year(year_of(*d));
    // The calendar's "last" yields the month's real length, 29 February in leap years included.
    return {*d, Ymd{d->year() / d->month() / last}};
  }
  if (pt == "year") {
    // Only the year branch resolves tokens itself; day and month keys have to arrive resolved.
    // Because just the first four characters are parsed afterwards, "2030-05" is taken as 2030.
    const std::string resolved = _resolve_period_key_tokens(k, "year");
    auto y = parse_int64(text::strip(prefix(resolved, 4)));
    if (!y) throw ForecastRuleError("Invalid year: " + k);
    check_year(*y);
    const year yy{static_cast<int>(*y)};
    return {yy / January / 1, yy / December / 31};
  }
  throw ForecastRuleError("Unsupported period_type: " + pt);
}

std::optional<std::int64_t> ForecastEngine::_parse_relative_year_offset(std::string_view text) {
  std::string t(text::trim_ascii(text));
  if (t.empty()) return std::nullopt;
  auto n = parse_int64(t);
  // The narrow range separates offsets from year keys: "-1" is last year and "0" the same year,
  // while "2030" is positive and gives nullopt, as does anything below -50.
  if (!n || *n < -50 || *n > 0) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Maps the accepted spellings of a metric to the type text stored in the tables. An empty result
// means that the metric isn't supported, which apply_rule_to_tables turns into an error.
std::string ForecastEngine::_normalize_type_from_metric(std::string_view metric) {
  const std::string m = fold(metric);
  if (m == "income") return "Income";
  if (m == "expense" || m == "expenses") return "Expenses";
  if (is_investment_metric(m)) return INVESTMENTS_NET_INCOME;
  return std::string();
}

// Expenses are stored as positive amounts unless the rule asks for negative ones: -50 becomes 50,
// but stays -50 when negative is set. Other types keep their sign, and a missing amount counts as
// 0. The type must be spelled exactly as _normalize_type_from_metric returns it.
double ForecastEngine::_amount_for_target_type(std::string_view target_type, std::optional<double> amount,
                                               bool negative) {
  double v = amount.value_or(0.0);
  if (text::trim_ascii(target_type) == "Expenses" && !negative) return std::fabs(v);
  return v;
}

Table ForecastEngine::_sanitize_df(const Table& table) {
  Table out = table;
  sanitize_in_place(out);
  return out;
}

Table ForecastEngine::_empty_year_df() {
  return Table({{"year", ColumnType::Integer},
                {"type", ColumnType::Text},
                {"category", ColumnType::Text},
                {"child", ColumnType::Text},
                {"amount", ColumnType::Real}});
}

Table ForecastEngine::_empty_day_df() {
  return Table({{"day", ColumnType::Text},
                {"type", ColumnType::Text},
                {"category", ColumnType::Text},
                {"child", ColumnType::Text},
                {"amount", ColumnType::Real}});
}

// ---- apply_override -----------------------------------------------------------------

ForecastTables engine_detail::apply_rule_to_tables(ForecastEngine& engine, const RulePayload& p, Table by_year,
                                                   Table by_day, bool persist, bool materialize_day,
                                                   InflationByYear& inflation) {
  // This has to happen before the schema test below, which then sees the table without the legacy
  // columns.
  if (is_investment_metric(p.metric) && by_year.has_column("amount") && by_year.has_column("type"))
    by_year = without_columns(by_year, LEGACY_FORECAST_COLUMNS);

  // Taking the smallest and largest day of both ranges lets the keys come in either order: from
  // "2032" to "2030" still runs from 1 January 2030 to 31 December 2032.
  const auto from_range = engine._period_to_range(p.period_type, p.from);
  const auto to_range = engine._period_to_range(p.period_type, p.to);
  const Ymd start = std::min(sys_days(from_range.first), sys_days(to_range.first));
  const Ymd end = std::max(sys_days(from_range.second), sys_days(to_range.second));

  // The remaining code needs the item layout, so a table in the other layout leaves here; that
  // path takes over the saving as well.
  if (!ForecastEngine::_is_new_schema(by_year))
    return apply_legacy_rule(engine, p, start, end, by_year, by_day, persist, inflation);

  const std::string target_type = ForecastEngine::_normalize_type_from_metric(p.metric);
  if (target_type.empty())
    throw ForecastRuleError(
        "target.metric must be Income, Expenses, or Investments Net Income for the new forecast schema");
  // Day and month periods are handled in the other path, so the year code below can rely on whole
  // years.
  if (p.period_type != "year")
    return apply_month_item_rule(engine, p, start, end, target_type, by_year, std::move(by_day), persist, inflation);

  YearWork work(by_year);
  apply_year_item_rule(engine, work, p, start, end, target_type, inflation);
  // The rule appends rows at the end of the table, so the order has to be restored before the
  // table is written out.
  work.sort();
  ForecastTables out;
  out.by_year = work.to_table();
  // Saving needs a day table that fits the new year table, so persist forces the rebuild. If
  // neither flag is set, the day table goes back as it came, without this rule's effect.
  if (materialize_day || persist) {
    // Twelfths of finite amounts, but for the months of other lines and years
    // that the month table handed over sets (a month edit's).
    out.by_day = materialize_keeping_months(engine, out.by_year, by_day);
  } else {
    out.by_day = std::move(by_day);
  }
  if (persist) {
    // The tagged copies are for the database alone; the caller gets the untagged tables. They are
    // named variables because the write list below holds pointers to them.
    Table year_tagged = engine._tag_user_forecast_df_with_context(out.by_year);
    Table day_tagged = engine._tag_user_forecast_df_with_context(out.by_day);
    // Both tables go into one call so that they are replaced together and can't end up in the
    // database with only one of them updated.
    write_forecast_partitions(engine, {{&year_tagged, USER_FORECAST_BY_YEAR_TABLE,
                                        {"profile_id", "year", "type", "category", "child"}},
                                       {&day_tagged, USER_FORECAST_BY_DAY_TABLE,
                                        {"profile_id", "day", "type", "category", "child"}}});
  }
  return out;
}

ForecastTables ForecastEngine::apply_override(const Json& payload, bool persist, bool ensure_tables,
                                              const Table* by_year_user, const Table* by_day_user,
                                              bool materialize_day) {
  if (ensure_tables) ensure_user_forecast_tables();
  // The payload is read before the tables, so an incomplete rule fails without loading them.
  const RulePayload p = read_rule_payload(*this, payload);

  // Tables passed in are copied and the caller's own stay unchanged, so several rules can be tried
  // in a row by feeding each result into the next call. A null pointer means the stored table of
  // the user.
  Table by_year = by_year_user ? *by_year_user : get_user_forecast_by_year(ensure_tables);
  Table by_day = by_day_user ? *by_day_user : get_user_forecast_by_day(ensure_tables);
  // The inflation cache lasts for this one call, so the next call sees changed settings.
  InflationByYear inflation(*this);
  return apply_rule_to_tables(*this, p, std::move(by_year), std::move(by_day), persist, materialize_day, inflation);
}

}  // namespace corvane::forecast
