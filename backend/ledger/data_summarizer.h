// One profile's ledger summarised into the series that the ledger page
// charts and the forecast reads: running balances by day, month-end
// balances, card and investment sums by month and by day, the daily cash
// flow, the transaction grid and the category list, together with transfer
// matching. Series that are stored go into one table each, one partition per
// profile.
//
// A summariser is made for one task, used by one thread and closed at its
// end: its construction runs the schema set-up; each snapshot of the
// profile's combined and bank-link rows is taken once, when a getter first
// needs it, and the getters work on those snapshots (the cash-flow series and
// the grid read the transaction view when they run).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/value.h"
#include "ledger/database_query_manager.h"
#include "ledger/ledger_dates.h"

namespace corvane::ledger {

// ---- series ----------------------------------------------------------------

// One day of a day series; days are "YYYY-MM-DD", ascending.
struct DayValue {
  std::string day;
  double value = 0.0;
  bool operator==(const DayValue&) const = default;
};
using DaySeries = std::vector<DayValue>;

// One month of a month series; months are "YYYY-MM", ascending. A month-end
// balance may be missing; sums never are.
struct MonthValue {
  std::string month;
  std::optional<double> value;
  bool operator==(const MonthValue&) const = default;
};
using MonthSeries = std::vector<MonthValue>;

// One row of daily_total_balances.
struct DailyTotalBalance {
  std::string day;
  double checking_balance = 0.0;
  double investment_balance = 0.0;
  double credit_card_balance = 0.0;  // debt, negative
  double total_balance = 0.0;
  std::string refreshed_at;  // UTC "YYYY-MM-DDTHH:MM:SS", the same on every row
};

// The first reported balance of one balance-bearing account (an
// institution of the checking rows, or of the balance statements), as its
// balance series reads it.
struct AccountOpening {
  std::string account_type;  // "checking_account" or "investment_account_balance_statement"
  std::string day;           // its first day with a balance, "YYYY-MM-DD"
  double balance = 0.0;      // its balance at the end of that day
  double day_amounts = 0.0;  // the sum of its rows' amounts that day (checking; 0 for balance statements)
  std::optional<std::string> institution_name;  // none for the rows stored without one
  // A checking account none of whose rows reports a balance: its balance is
  // the running total of its rows from 0 before its first day (`balance` is
  // then `day_amounts`).
  bool from_rows = false;
  // What the account holds before its first day's rows: the balance it
  // starts a forecast's breakdown with, on its first day.
  double balance_before() const { return balance - day_amounts; }
  bool operator==(const AccountOpening&) const = default;
};

// A brokerage whose transactions have no balance statement beside them (and
// whose flows count in no other institution's gains): its balance is the
// running total of its flows other than trades, from 0 before `day`, its
// first transaction day, in the Ledger and so in the forecast.
struct InvestmentFromRows {
  std::optional<std::string> institution_name;  // none for the rows stored without one
  std::string day;                              // its first day, "YYYY-MM-DD"
  bool operator==(const InvestmentFromRows&) const = default;
};

// A card whose rows, added up from its first day, would rise above 0 (its
// first rows pay a bill from before them): it owed `debt` before `day`, its
// first day, and its balance starts from that debt.
struct CardOpening {
  std::optional<std::string> institution_name;  // none for the rows stored without one
  std::string day;                              // its first day, "YYYY-MM-DD"
  double debt = 0.0;                            // owed before that day, positive
  bool operator==(const CardOpening&) const = default;
};

// The openings of the profile's accounts (checking institutions, then
// balance-statement institutions) that a balance split as of
// `reported_after` ("YYYY-MM-DD") cannot hold, because the account reports
// no balance on or before that day, and of every checking account whose
// balance comes from its rows; with no day, of every account. The one
// account of its kind is read from the kind's stored daily balances (its
// own series), which the rollups keep current; of several accounts, only
// the rows of those named are read, the others costing a pass over their
// rows until one on or before the day. A row whose date is not a
// YYYY-MM-DD day counts as one on or before the day. Failures reach the
// caller.
std::vector<AccountOpening> read_account_openings(db::Connection& conn, std::int64_t profile_id,
                                                  const std::optional<std::string>& reported_after);

// As a table with the columns (`day`, <value_column>) / (`month`,
// <value_column>): TEXT and REAL.
Table day_series_table(const DaySeries& s, std::string_view value_column);
Table month_series_table(const MonthSeries& s, std::string_view value_column);
Table daily_total_balance_table(const std::vector<DailyTotalBalance>& s);

// ---- grid and categories ---------------------------------------------------

// One row of the transaction grid.
struct TransactionRow {
  std::string row_id;        // "<account_type>:<hash_id>", or "shadow:<child_hash_id>"
  std::string account_type;  // "checking_account", "credit_card", "investment_account", "shadow"
  std::optional<std::string> institution_name;
  std::string vendor;       // first four characters of the trimmed description, ASCII upper-cased
  std::string description;  // empty when missing
  std::optional<std::string> date;  // the normalised day
  std::optional<double> amount;
  std::optional<std::string> action;
  std::int64_t stock_sale_marker = 0;
  std::optional<std::int64_t> amortize_flag;
  std::optional<std::int64_t> split_transaction;
  std::optional<std::string> income_or_expense;
  double cashflow_amount = 0.0;           // the amount, 0 when missing
  std::string cashflow_category = "Other";
  std::optional<std::string> hash_id;
  std::optional<std::string> child_hash_id;
  std::int64_t is_shadow = 0;
  std::int64_t transfer_flag = 0;
  std::int64_t is_transfer = 0;
};

// The field names of TransactionRow, in order.
inline constexpr std::string_view TRANSACTION_ROW_FIELDS[] = {
    "row_id", "account_type", "institution_name", "vendor", "description", "date", "amount",
    "action", "stock_sale_marker", "amortize_flag", "split_transaction", "income_or_expense",
    "cashflow_amount", "cashflow_category", "hash_id", "child_hash_id", "is_shadow", "transfer_flag",
    "is_transfer"};

// The query of the rows of the transaction view that count in a cash-flow
// series: (date, amount, income_or_expense) of the profile bound as ?1,
// with `filter_class` only rows whose income_or_expense equals ?2, with
// `from_day` only rows whose date text is not before ?3.
std::string cashflow_rows_sql(bool filter_class, bool exclude_transfers, bool from_day = false);

// The grid's vendor of a description.
std::string transaction_vendor(std::string_view description);

struct CashflowCategory {
  std::string metric;  // "Income", "Expenses", "Investments Net Income"
  std::string name;
  std::int64_t sort_order = 0;
  bool operator==(const CashflowCategory&) const = default;
};

// The grid's order of rows: newest day first, rows without a day last;
// within a day actual rows latest stored first (a statement's rows of a day
// are stored in the order they happened), then derived rows by id and child
// id.
struct GridOrderKey {
  std::string_view day;  // the normalised day (unused when not dated)
  bool dated = false;
  bool shadow = false;
  std::int64_t id = 0;     // the view's id (0 for a derived row)
  std::string_view child;  // child_hash_id, empty when none
};
bool grid_order_before(const GridOrderKey& a, const GridOrderKey& b);

// The profile's categories by metric, sort order and name. Failures reach
// the caller.
std::vector<CashflowCategory> read_cashflow_categories(db::Connection& conn, std::int64_t profile_id);

// ---- transfer matching -----------------------------------------------------

struct TransferRefreshResult {
  std::int64_t match_pairs = 0;           // rows of transfer_transaction_matches
  std::int64_t flagged_transactions = 0;  // rows of transfer_transactions_detailed
};

// ---- snapshots -------------------------------------------------------------

// The columns of one stored row that the balance and summary series use.
// Amounts and balances that are missing or not numbers are nullopt. The
// texts are views into the snapshot's `texts`: a profile's rows share a few
// thousand dates and a few institutions, each text is held once.
struct SnapshotRow {
  std::optional<std::string_view> institution_name;
  std::optional<std::string_view> date;
  std::optional<double> amount;
  std::optional<double> balance;
};

// The profile's rows of one table, newest date first (rows of one date in
// the order they were stored, which for an imported statement is the order
// they happened; rows without a date last), and which of the used columns
// the table has.
struct Snapshot {
  std::vector<SnapshotRow> rows;
  bool has_institution_name = false, has_date = false, has_amount = false, has_balance = false;
  // The distinct texts the rows' views point into (shared by copies).
  std::shared_ptr<const std::unordered_set<std::string>> texts;
  bool empty() const { return rows.empty(); }
};

// One event of a forward-filled series, in read order.
struct DatedValue {
  std::optional<Day> day;
  std::optional<double> value;
};

// ---- checking balances kept for appended rows ------------------------------

// One account's month end, as the month-end balances read it: the balance
// after the last row read of the month's latest day with a row (none when
// that row has none), and the last balance of the month's latest day with
// one (`known_day` none when no row of the month has a balance).
struct AccountMonthEnd {
  Day day;
  std::optional<double> balance;
  std::optional<Day> known_day;
  double known = 0.0;
  bool operator==(const AccountMonthEnd&) const = default;
};

// One checking row as the balance series read it, its texts held.
struct HeldCheckingRow {
  std::optional<std::string> institution_name;
  std::string date;  // a YYYY-MM-DD day
  std::optional<double> amount;
  std::optional<double> balance;
};

// What the checking balance series (by day and by month) are made of: each
// account's own series and month ends, and the rows of the latest days, so
// that rows appended later can be added without reading the older ones
// again. Both series come out exactly as a reading of every row gives them.
// The rollup layer keeps it between starts (ledger/data_cache.cpp, the
// rollups' history): a member added here is written and read there too.
struct CheckingBalances {
  struct Account {
    std::optional<std::string> institution_name;
    // None of its rows reports a balance: `days` and `months` are the
    // running total of its amounts from 0 before its first day.
    bool from_rows = false;
    DaySeries days;                         // its own forward-filled balances
    std::map<Day, AccountMonthEnd> months;  // its month ends, by each month's first day
  };
  bool has_institution_name = false, has_date = false, has_amount = false, has_balance = false;
  std::vector<Account> accounts;  // in the order of their first rows read (newest date first)
  // The rows dated on or after `held_from` (the first day of the month
  // before the latest row's), in read order: newest date first, a day's
  // rows by id. None when a row has no date or one that is not a
  // YYYY-MM-DD day: then nothing can be added.
  std::optional<Day> held_from;
  std::vector<HeldCheckingRow> held;

  DaySeries by_day() const;
  MonthSeries by_month() const;
  // Adds `appended`: rows stored after every row these balances were read
  // from (higher ids, in id order), each dated on a YYYY-MM-DD day on or
  // after `from`, the first day of a month not before `held_from`. False,
  // with the balances left unusable, when the rows cannot be added to what
  // is held: a row that reports a balance for an account whose balance came
  // from its rows (its whole series changes); then read every row again.
  [[nodiscard]] bool add(Day from, const std::vector<HeldCheckingRow>& appended);
  // The accounts whose balance comes from their rows, with their first days.
  std::vector<AccountOpening> from_rows() const;
};

// The three balance series aligned on every day of their joint range (0
// before a series starts, its last value carried after it ends) and their
// total, each row stamped `refreshed_at`.
std::vector<DailyTotalBalance> total_balances(const DaySeries& checking, const DaySeries& investment,
                                              const DaySeries& credit_card, const std::string& refreshed_at);

// ---- the summariser ----------------------------------------------------------

class DataSummarizer : public DatabaseQueryManager {
 public:
  // The base construction (schema set-up, combined and consolidated
  // refresh); the snapshots are taken later, on first use.
  explicit DataSummarizer(const std::filesystem::path& db_path, const std::filesystem::path& config_path = {},
                          const Value& profile_id = Value(1));
  ~DataSummarizer() override;

  // The manager every write of this summariser goes through: the summariser
  // itself, on its own connection.
  DatabaseManager& _get_insert_manager();
  // Writes `series` as the profile's partition of `table` (profile_id put
  // first, or overwritten), creating the table with `primary_key` when it is
  // missing. An empty series empties the partition. Returns the rows written.
  std::int64_t _persist_profile_partition(const Table& series, std::string_view table,
                                          const std::vector<std::string>& primary_key);
  // The same for a series handed over: one whose first column is already
  // `profile_id` is written without a copy (its values overwritten).
  std::int64_t _persist_profile_partition(Table&& series, std::string_view table,
                                          const std::vector<std::string>& primary_key);
  // From here on the series that the getters write are kept instead, so that
  // the getters only read; write_held() writes them, in one transaction.
  void hold_writes() { holding_ = true; }
  void write_held();
  // Gives back the memory of the snapshots and of the cash-flow rows read
  // (a later getter reads them again).
  void release_snapshots();

  // Every calendar day from the first to the last event day, carrying the
  // value of the latest event day on or before it; of several events of one
  // day the one read last (the day's last transaction) wins. Events without a
  // day or a value are dropped.
  static DaySeries _build_forward_filled_daily_series(const std::vector<DatedValue>& events);

  // ---- card and investment sums (month sums are not stored) ----
  MonthSeries get_credit_card_summary_by_month();
  DaySeries get_credit_card_summary_by_day();  // writes credit_card_summary_by_day (day, amount)
  // Running card debt by day, negative; writes credit_card_balance_by_day
  // (day, balance). Each card's balance is the running total of its stored
  // rows (charges negative), never negated; a card whose total would rise
  // above 0 starts from an implied debt equal to its highest point, listed
  // by credit_card_openings() after this call.
  DaySeries get_credit_card_balance_by_day();
  const std::vector<CardOpening>& credit_card_openings() const { return card_openings_; }
  MonthSeries get_investment_account_summary_by_month();

  // ---- cash flow over the transaction view ----
  // Net cash flow (signed): writes total_income_by_day (day, amount).
  DaySeries get_total_income_by_day(bool exclude_transfers = true);
  // Income, positive magnitudes: writes income_by_day (day, income).
  DaySeries get_income_by_day(bool exclude_transfers = true);
  // Expenses, positive magnitudes: writes expenses_by_day (day, expenses).
  DaySeries get_expenses_by_day(bool exclude_transfers = true);
  // True while every cash-flow read of this summariser read the transaction
  // view (no fallback) and every dated row it met carried a YYYY-MM-DD day
  // as its date: the series can then be read again from a day on alone.
  bool cashflow_read_by_day() const { return cashflow_by_day_; }
  // The three series (net, income, expenses; transfers left out) with the
  // days from `from` (YYYY-MM-DD) on read again from the transaction view
  // and the earlier ones as `held` gives them; none when a row read has a
  // date that is not a YYYY-MM-DD day. Writes nothing.
  std::optional<std::array<DaySeries, 3>> cashflow_series_from(const std::array<DaySeries, 3>& held,
                                                                const std::string& from);
  // The profile's grid rows, newest day first; `limit` above 0 keeps that many.
  std::vector<TransactionRow> get_all_transactions(std::int64_t limit = 2000);
  // The same rows unsorted, in the order the view gives them: each is handed
  // to `fn` as one reused row, valid for that call only, with its view id (0
  // for a derived row). With `keep` above 0, rows that cannot be among the
  // `keep` newest may be left unread (when every date of the profile's rows
  // begins with a YYYY-MM-DD day, so that the view can be cut at a day).
  void scan_transactions(std::int64_t keep, const std::function<void(const TransactionRow&, std::int64_t)>& fn);
  // The profile's grid rows whose stored date lies within `days` (first and
  // last, both included, compared as the dates' texts), then, with
  // `undated`, those without a date, handed to `fn` as scan_transactions
  // hands them; read through the view's indexes on the date.
  void scan_transactions_of_days(const std::optional<std::pair<std::string, std::string>>& days, bool undated,
                                 const std::function<void(const TransactionRow&, std::int64_t)>& fn);
  // The profile's categories by metric, sort order and name; empty on failure.
  std::vector<CashflowCategory> get_cashflow_categories();

  // ---- transfers ----
  // Matches the three combined snapshots pairwise (card/checking,
  // investment/checking, investment/card), replaces the profile's partitions
  // of transfer_transaction_matches and transfer_transactions_detailed,
  // merges the automatic verdict into transfer_transactions without touching
  // the person's manual marks, and rebuilds the consolidated rows.
  TransferRefreshResult refresh_transfer_transactions(int day_window = 5, int amount_round_decimals = 1);

  // ---- balances ----
  // Each account (institution) of checking rows or of balance statements
  // has its own forward-filled series from its first day; the balance of a
  // day is their sum (0 for an account before its first day, its last
  // balance after its last day). One account gives its own series.
  DaySeries get_checking_account_balance_by_day();    // writes checking_account_balance_by_day
  // Each month's closing checking balance, the accounts' month ends added;
  // writes checking_account_balance_by_month.
  MonthSeries get_checking_account_balance_by_month();
  // The checking rows read by account (see CheckingBalances); stores nothing.
  CheckingBalances get_checking_balances();
  // The two series above from balances already read (written the same way).
  DaySeries get_checking_account_balance_by_day(const CheckingBalances& balances);
  MonthSeries get_checking_account_balance_by_month(const CheckingBalances& balances);
  // Writes investment_account_balance_by_day: each institution's balance
  // statements forward-filled, with the brokerages listed by
  // investment_from_rows() after this call added from their transactions.
  DaySeries get_investment_account_balance_by_day();
  const std::vector<InvestmentFromRows>& investment_from_rows() const { return investment_from_rows_; }
  // Each account's first reported balance: the first day of its own series
  // above, checking accounts first, each kind in the order of its accounts'
  // first rows read. Stores nothing.
  std::vector<AccountOpening> get_account_openings();
  // The three balance series aligned on every day of their joint range (0
  // before a series starts, its last value carried after it ends) and their
  // total; writes daily_total_balances. A series not given is computed (and
  // stored) by its getter.
  std::vector<DailyTotalBalance> get_total_balance_by_day(const std::optional<DaySeries>& checking = std::nullopt,
                                                          const std::optional<DaySeries>& investment = std::nullopt,
                                                          const std::optional<DaySeries>& credit_card = std::nullopt);

  // ---- bank-link month summaries (not stored) ----
  MonthSeries get_plaid_credit_card_summary_by_month();
  MonthSeries get_plaid_investment_account_summary_by_month();
  MonthSeries get_plaid_checking_account_balance_by_month();

  // The snapshots, each read on its first use.
  const Snapshot& checking_snapshot() { return snapshot(kChecking); }
  const Snapshot& credit_card_snapshot() { return snapshot(kCreditCard); }
  const Snapshot& investment_snapshot() { return snapshot(kInvestment); }
  const Snapshot& balance_statement_snapshot() { return snapshot(kBalanceStatements); }

 private:
  enum SnapshotTable {
    kChecking,
    kCreditCard,
    kInvestment,
    kBalanceStatements,
    kPlaidChecking,
    kPlaidCreditCard,
    kPlaidInvestment,
    kSnapshotTables
  };
  const Snapshot& snapshot(SnapshotTable which);
  Snapshot read_snapshot(std::string_view table);
  DaySeries cashflow_series(int kind, bool exclude_transfers);
  DaySeries cashflow_fallback(int kind, bool exclude_transfers);
  // The grid rows of the view for the profile (?1) with `where` added (its
  // parameters bound from ?2 on), handed to `fn` one at a time.
  void read_transaction_rows(const std::string& where, const std::vector<Value>& params,
                             const std::function<void(const TransactionRow&, std::int64_t)>& fn);

  // The three cash-flow series come from one read of the transaction rows;
  // the later getters reuse it while nothing has been written since
  // (checked by the connection's data version, change count and schema
  // version).
  struct CashflowMemo;
  std::shared_ptr<CashflowMemo> cashflow_memo_;
  bool cashflow_by_day_ = true;
  std::vector<CardOpening> card_openings_;
  std::vector<InvestmentFromRows> investment_from_rows_;

  std::optional<Snapshot> snapshots_[kSnapshotTables];

  struct HeldWrite {
    Table rows;  // with profile_id first
    std::string table;
    std::vector<std::string> primary_key;
  };
  bool holding_ = false;
  std::vector<HeldWrite> held_;
  // The profile's partition of `table` replaced by `rows` (profile_id set),
  // or kept while writes are held.
  std::int64_t write_partition(Table&& rows, std::string_view table, const std::vector<std::string>& primary_key);
};

}  // namespace corvane::ledger
