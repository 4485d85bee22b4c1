// BaselineForecastEngine: the clock, the profile's transactions, its daily
// total balances and the current balance, read once or taken over from an
// earlier engine of the same profile.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "common/clock.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "ledger/data_summarizer.h"
#include "ledger/ledger_schema.h"
#include "ledger/refresh_state.h"

namespace corvane::forecast {

using namespace engine_detail;

namespace {

Table empty_transactions() {
  return Table({{"date", ColumnType::Text},
                {"amount", ColumnType::Real},
                {"income_or_expense", ColumnType::Text},
                {"is_transfer", ColumnType::Integer}});
}

// The columns of the view that a forecast reads, as a select list of those
// the view has; "*" when it has none of them (what get_all_transactions reads).
// `with_id`: the row's id too (where the facts stand, for a later append).
std::string transaction_columns(db::Connection& conn, bool with_id = false) {
  static constexpr std::string_view kColumns[] = {
      "date",        "amount",        "is_transfer",       "stock_sale_marker", "split_transaction", "amortize_flag",
      "is_shadow",   "cashflow_category", "description",   "income_or_expense", "account_type"};
  std::vector<std::string> present = conn.column_names("all_transactions");
  std::string select;
  for (std::string_view c : kColumns) {
    if (std::find(present.begin(), present.end(), c) == present.end()) continue;
    if (!select.empty()) select += ", ";
    select += db::quote_ident(c);
  }
  if (select.empty()) return "*";
  if (with_id && std::find(present.begin(), present.end(), "id") != present.end()) select += ", \"id\"";
  return select;
}

// Whether the stored transaction view is the one this program defines
// (which lists the actual rows in id order, then the derived rows).
bool view_is_ours(db::Connection& conn) {
  auto stored = conn.scalar("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'all_transactions'");
  return stored && stored->is_text() && stored->as_text() == ledger::schema::ALL_TRANSACTIONS_VIEW_DDL;
}

// The view's first part alone, which gives the actual rows (with their
// category overrides) and nothing else; empty when the definition is not
// of the expected form.
const std::string& actual_rows_select() {
  static const std::string select = [] {
    const std::string_view ddl = ledger::schema::ALL_TRANSACTIONS_VIEW_DDL;
    constexpr std::string_view head = "CREATE VIEW all_transactions AS\n";
    constexpr std::string_view union_all = "\nUNION ALL\n";
    const std::size_t end = ddl.find(union_all);
    if (ddl.substr(0, head.size()) != head || end == std::string_view::npos ||
        ddl.find(union_all, end + 1) != std::string_view::npos)
      return std::string();
    return std::string(ddl.substr(head.size(), end - head.size()));
  }();
  return select;
}

// A new mark of the profile's held-facts scope, set before its rows are
// read; empty when it cannot be written at once (another writer holds the
// file) or tracking is incomplete. A forecast read never waits for it.
std::string mark_held_facts(db::Connection& conn, std::int64_t profile_id) {
  constexpr int kMarkWaitMs = 50;
  std::string mark;
  try {
    sqlite3_busy_timeout(conn.handle(), kMarkWaitMs);
    mark = ledger::refresh_state::mark_current_with_token(conn, profile_id, ledger::refresh_state::Scope::HeldFacts);
  } catch (const std::exception&) {
    mark.clear();
  }
  sqlite3_busy_timeout(conn.handle(), static_cast<int>(db::Connection::kDefaultBusyTimeout.count()));
  return mark;
}

// The transaction view's definition without its category-override look-ups:
// each of them, "(SELECT o.category_name FROM transaction_category_overrides
// o ...)," as the first arguments of a COALESCE, gives null for a profile
// that has no override rows, and COALESCE passes over nulls, so for such a
// profile this body gives the view's rows, cell for cell and in the same
// order, without three correlated look-ups per row (half the cost of
// reading the view). Empty when the definition is not of the expected form.
const std::string& view_body_without_overrides() {
  static const std::string body = [] {
    const std::string_view ddl = ledger::schema::ALL_TRANSACTIONS_VIEW_DDL;
    constexpr std::string_view head = "CREATE VIEW all_transactions AS\n";
    constexpr std::string_view lookup = "(SELECT o.category_name FROM transaction_category_overrides o";
    if (ddl.substr(0, head.size()) != head) return std::string();
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    std::string out;
    std::size_t i = head.size(), removed = 0;
    for (;;) {
      std::size_t j = ddl.find(lookup, i);
      if (j == std::string_view::npos) {
        out.append(ddl.substr(i));
        break;
      }
      out.append(ddl.substr(i, j - i));
      // The look-up's closing parenthesis; quoted texts are passed over.
      std::size_t k = j;
      int depth = 0;
      for (; k < ddl.size(); ++k) {
        if (ddl[k] == '\'') {
          k = ddl.find('\'', k + 1);  // a doubled quote reads as two texts: the same span
          if (k == std::string_view::npos) return std::string();
          continue;
        }
        if (ddl[k] == '(') ++depth;
        if (ddl[k] == ')' && --depth == 0) break;
      }
      if (k >= ddl.size()) return std::string();
      ++k;
      while (k < ddl.size() && space(ddl[k])) ++k;
      if (k >= ddl.size() || ddl[k] != ',') return std::string();  // not a leading COALESCE argument
      ++k;
      while (k < ddl.size() && space(ddl[k])) ++k;
      i = k;
      ++removed;
    }
    return removed > 0 ? out : std::string();
  }();
  return body;
}

// The source of the transaction rows for the profile: the view, or its body
// without the override look-ups when the stored view is the one this
// program defines and the profile has no override rows. Read inside the
// caller's read transaction, so that the answer holds for the read.
std::string transaction_source(db::Connection& conn, std::int64_t profile_id) {
  const std::string view = "all_transactions";
  const std::string& body = view_body_without_overrides();
  if (body.empty()) return view;
  try {
    auto stored = conn.scalar("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'all_transactions'");
    if (!stored || !stored->is_text() || stored->as_text() != ledger::schema::ALL_TRANSACTIONS_VIEW_DDL) return view;
    auto any = conn.scalar("SELECT EXISTS (SELECT 1 FROM transaction_category_overrides WHERE profile_id = ?)",
                           profile_id);
    if (!any || !any->is_int() || any->as_int() != 0) return view;
  } catch (const std::exception&) {
    return view;
  }
  return "(" + body + ")";
}

std::shared_ptr<const Table> empty_total_balances() {
  static const auto empty =
      std::make_shared<const Table>(Table({{"day", ColumnType::Text}, {"total_balance", ColumnType::Real}}));
  return empty;
}

// Runs `read` inside the savepoint `name`, so that what it reads is one
// snapshot of the file; a failure rolls the savepoint back and is thrown on.
template <class Read>
auto in_snapshot(db::Connection& conn, const std::string& name, Read&& read) {
  conn.exec("SAVEPOINT " + name);
  try {
    auto out = read();
    conn.exec("RELEASE " + name);
    return out;
  } catch (...) {
    try {
      conn.exec("ROLLBACK TO " + name);
      conn.exec("RELEASE " + name);
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace

std::int64_t default_end_year() {
  static const std::int64_t year = clock::current_year() + 50;
  return year;
}

BaselineForecastEngine::BaselineForecastEngine(const std::filesystem::path& db_path,
                                               const std::filesystem::path& config_path, std::int64_t end_year,
                                               const Value& profile_id,
                                               std::shared_ptr<const TransactionFacts> preloaded_facts,
                                               const std::shared_ptr<const Table>& preloaded_transactions,
                                               const std::optional<BaselineSnapshot>& preloaded_baseline,
                                               const std::optional<EarlierFacts>& earlier_facts, bool mark_facts)
    : DatabaseQueryManager(db_path, config_path, profile_id), end_year_(end_year) {
  read_mostly();
  current_date_ = clock::today();
  current_year_ = static_cast<int>(current_date_.year());

  if (preloaded_facts) {
    transaction_facts_ = std::move(preloaded_facts);
  } else if (preloaded_transactions) {
    transaction_facts_ = TransactionFacts::from_table(*preloaded_transactions);
  }
  if (preloaded_transactions)
    all_transactions_ =
        preloaded_transactions->empty() ? std::make_shared<const Table>(empty_transactions()) : preloaded_transactions;
  if (!transaction_facts_ && earlier_facts && earlier_facts->facts && !earlier_facts->mark.empty()) {
    try {
      transaction_facts_ = _append_transactions(*earlier_facts);
    } catch (const std::exception&) {
      transaction_facts_.reset();  // read whole below
    }
    if (transaction_facts_) {
      facts_mark_ = earlier_facts->mark;
      facts_appended_ = true;
    }
  }
  if (!transaction_facts_) {
    // The mark before the read: a write after it, even while the rows are
    // read, clears it.
    const bool marked = (mark_facts || earlier_facts) && view_is_ours(conn_);
    if (marked) facts_mark_ = mark_held_facts(conn_, this->profile_id());
    transaction_facts_ = _load_transactions();
    if (!transaction_facts_->appendable || !view_is_ours(conn_)) facts_mark_.clear();
  }

  if (preloaded_baseline) {
    total_balance_by_day_ =
        preloaded_baseline->total_balance_by_day ? preloaded_baseline->total_balance_by_day : empty_total_balances();
    current_balance_ = preloaded_baseline->current_balance;
    account_openings_ = preloaded_baseline->account_openings;
    return;
  }
  total_balance_by_day_ = std::make_shared<const Table>(_load_total_balance_by_day());
  current_balance_ = _get_current_balance_from_rollup(*total_balance_by_day_);
  // Read with the figures above, so that the engines they are handed to share them.
  account_openings();
}

BaselineForecastEngine::~BaselineForecastEngine() = default;

const std::vector<ledger::AccountOpening>& BaselineForecastEngine::account_openings() {
  if (!account_openings_) {
    // Those a split of the history's first day cannot hold (every later
    // split holds fewer), and those whose balances come from their rows.
    std::optional<std::string> first_day;
    if (auto day = total_balance_by_day_->find_column("day"); day && !total_balance_by_day_->empty()) {
      const std::string text = cell_text(total_balance_by_day_->row(0)[*day]);
      if (const std::string_view first = prefix(text, 10); is_ymd_form(first)) first_day = std::string(first);
    }
    std::vector<ledger::AccountOpening> read;
    try {
      read = ledger::read_account_openings(conn_, profile_id(), first_day);
    } catch (const std::exception&) {
      read.clear();
    }
    account_openings_ = std::make_shared<const std::vector<ledger::AccountOpening>>(std::move(read));
  }
  return *account_openings_;
}

std::shared_ptr<const TransactionFacts> BaselineForecastEngine::_load_transactions() {
  // Only the columns a forecast reads, in the view's own row order, parsed
  // into facts as they are stepped: a forecast context holds the facts for
  // as long as it lives, and no table of cells is built on the way. The
  // choice of source and the read see one snapshot of the file.
  const std::string columns = transaction_columns(conn_, true);
  return in_snapshot(conn_, "forecast_transactions_read", [&] {
    auto st = conn_.prepare(fmt::format("SELECT {} FROM {} WHERE profile_id = ?", columns,
                                        transaction_source(conn_, profile_id())));
    st.bind_all(profile_id());
    return TransactionFacts::from_statement(st, count_all_transactions());
  });
}

std::shared_ptr<const TransactionFacts> BaselineForecastEngine::_append_transactions(const EarlierFacts& earlier) {
  using ledger::refresh_state::Scope;
  const TransactionFacts& held = *earlier.facts;
  const std::string& actual = actual_rows_select();
  if (!held.appendable || actual.empty()) return nullptr;
  // The mark, the count and the appended rows: one snapshot of the file.
  return in_snapshot(conn_, "forecast_transactions_append", [&] {
    std::shared_ptr<const TransactionFacts> facts;
    // Since the mark, no row the held facts came from was changed or
    // removed, and no derived row or override was written (see Scope::HeldFacts).
    if (ledger::refresh_state::is_current_with_token(conn_, profile_id(), Scope::HeldFacts, earlier.mark) &&
        view_is_ours(conn_)) {
      const auto count = conn_.scalar("SELECT count(*) FROM all_actual_transactions WHERE profile_id = ?", profile_id());
      auto st = conn_.prepare(fmt::format("SELECT {} FROM ({}) WHERE profile_id = ? AND id > ? ORDER BY id",
                                          transaction_columns(conn_, true), actual));
      st.bind_all(profile_id(), held.last_actual_id);
      facts = TransactionFacts::appended(held, st);
      st = db::Statement();
      // Every actual row is either held or appended after the held ones
      // (none was written with a smaller id).
      bool exact = facts->appendable && count && count->is_int() &&
                   static_cast<std::size_t>(count->as_int()) == facts->actual_rows;
      // A derived row whose parent row was appended would show that row's
      // class and category now.
      if (exact && held.size() > held.actual_rows && facts->actual_rows > held.actual_rows) {
        const auto parent = conn_.scalar(
            "SELECT EXISTS (SELECT 1 FROM all_actual_transactions a JOIN shadow_transactions sh "
            "ON sh.profile_id = a.profile_id AND sh.hash_id = a.hash_id WHERE a.profile_id = ? AND a.id > ?)",
            profile_id(), held.last_actual_id);
        exact = parent && parent->is_int() && parent->as_int() == 0;
      }
      if (!exact) facts.reset();
    }
    return facts;
  });
}

std::shared_ptr<const Table> BaselineForecastEngine::shared_transactions() {
  if (!all_transactions_) {
    Table t = conn_.query(
        fmt::format("SELECT {} FROM all_transactions WHERE profile_id = ?", transaction_columns(conn_)), profile_id());
    all_transactions_ = std::make_shared<const Table>(t.empty() ? empty_transactions() : std::move(t));
  }
  return all_transactions_;
}

const Table& BaselineForecastEngine::all_transactions() { return *shared_transactions(); }

Table BaselineForecastEngine::_load_total_balance_by_day() {
  try {
    for (std::string_view table : {std::string_view("daily_total_balances"), std::string_view("total_balance_by_day")}) {
      if (!_table_exists(table)) continue;
      // Ties on one day (only possible in the older table) keep the order
      // the rows were stored in.
      return conn_.query("SELECT * FROM " + db::quote_ident(table) + " WHERE profile_id = ? ORDER BY day, rowid",
                         profile_id());
    }
  } catch (const std::exception&) {
  }
  return *empty_total_balances();
}

std::optional<double> BaselineForecastEngine::_get_current_balance_from_rollup(const Table& table) const {
  auto row = _current_balance_row(table);
  if (!row) return std::nullopt;
  return row->total;
}

std::optional<BaselineForecastEngine::RollupBalanceDay> BaselineForecastEngine::_current_balance_row(
    const Table& table) const {
  auto day_col = table.find_column("day");
  auto total_col = table.find_column("total_balance");
  if (table.empty() || !day_col || !total_col) return std::nullopt;
  std::vector<std::pair<Day, double>> rows;
  rows.reserve(table.row_count());
  for (const auto& row : table.rows()) {
    auto day = read_date(row[*day_col]);
    auto total = cell_number(row[*total_col]);
    if (day && total) rows.emplace_back(*day, *total);
  }
  if (rows.empty()) return std::nullopt;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const Day today{std::chrono::sys_days(current_date_)};
  std::size_t at = rows.size() - 1;  // every row after today: the latest
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (rows[i].first <= today) {
      at = i;
      break;
    }
  }
  return RollupBalanceDay{rows[at].first, rows[at].second, at + 1 == rows.size()};
}

}  // namespace corvane::forecast
