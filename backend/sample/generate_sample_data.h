// The sample statement generator: a fully synthetic two-year financial
// history of one young professional, written as the five statement files of
// the Sample profile (checking, two credit cards, brokerage transactions and
// daily brokerage balances).
//
// Everything random comes from one SampleRandom seeded with the seed, drawn in
// a fixed order, and the window ends on the clock's local today: the same
// seed on the same day writes byte-identical files.
//
// Balances tie to transactions the way the ledger store expects: the checking
// balance is a true running balance; each card payment equals that card's
// spend of the previous month and has a checking debit of the same amount on
// the same day; each brokerage deposit has such a checking debit too, and
// buys and reinvested dividends never move the daily market value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sample {

inline constexpr std::int64_t DEFAULT_SEED = 20260710;
inline constexpr std::string_view DEFAULT_OUT_DIR = "sample_data";
inline constexpr double BIWEEKLY_NET = 2723.08;
inline constexpr double YEAR_END_BONUS = 3000.00;
inline constexpr double RENT = 1850.00;
inline constexpr double STUDENT_LOAN = 247.50;
inline constexpr double AUTO_INSURANCE = 118.40;
inline constexpr double SAVINGS_BASE = 1700.00;
inline constexpr double SAVINGS_JITTER = 350.00;
inline constexpr double INVEST_START_VALUE = 8200.00;
inline constexpr double ANNUAL_DRIFT = 0.07;
inline constexpr double ANNUAL_VOL = 0.15;
inline constexpr double CHECKING_START_BALANCE = 4500.00;

// The three rows the Sample tour looks up (by description and amount).
struct SignatureCharge {
  std::string_view description;
  std::string_view category;
  double amount;
};
inline constexpr SignatureCharge SIGNATURE_DINNER{"TST* RIVERSIDE BISTRO", "Food & Drink", 150.00};
inline constexpr double SIGNATURE_VENMO_AMOUNT = 50.00;
inline constexpr std::array<std::string_view, 2> SIGNATURE_FRIENDS{"QUENDRA VOSK", "PELLAM ORRIS"};
inline constexpr std::string_view SIGNATURE_PAYBACK_PREFIX = "VENMO PAYMENT FROM ";

// The five files, in the order they are written (and imported).
inline constexpr std::string_view CHECKING_FILE = "checking_account.csv";
inline constexpr std::string_view CHASE_CARD_FILE = "credit_card_chase.csv";
inline constexpr std::string_view AMEX_CARD_FILE = "credit_card_amex.csv";
inline constexpr std::string_view INVEST_TXN_FILE = "investment_transactions.csv";
inline constexpr std::string_view INVEST_BALANCE_FILE = "investment_balances.csv";
inline constexpr std::array<std::string_view, 5> SAMPLE_FILES{CHECKING_FILE, CHASE_CARD_FILE, AMEX_CARD_FILE,
                                                              INVEST_TXN_FILE, INVEST_BALANCE_FILE};

// --- building blocks -------------------------------------------------------

// x plus 0.000000001, rounded to the nearest cent (a half cent rounds up).
double r2(double x);
// That date, with the day lowered to the month's last day when it is shorter.
std::chrono::year_month_day clamp_day(int year, unsigned month, unsigned day);
// The month `months` after base's month, on `day` (clamped).
std::chrono::year_month_day add_months(std::chrono::year_month_day base, int months, unsigned day);
// d itself from Monday to Friday, else the following Monday.
std::chrono::sys_days next_weekday(std::chrono::sys_days d);

// START, END and FIRST_PAYDAY for a run on `end`: START is the first day of
// the month two calendar years before END's month, FIRST_PAYDAY the first
// Friday on or after START.
struct GenerationWindow {
  std::chrono::sys_days start;
  std::chrono::sys_days end;
  std::chrono::sys_days first_payday;
  bool contains(std::chrono::sys_days d) const { return start <= d && d <= end; }
};
GenerationWindow generation_window(std::chrono::year_month_day end);

// --- the history in memory -------------------------------------------------

struct CheckingRow {
  std::chrono::sys_days date;
  double amount;  // credits positive
  std::string description;
  std::string type;  // ACH_CREDIT, QUICKPAY_CREDIT, ACH_DEBIT, ATM
};
struct ChaseRow {
  std::chrono::sys_days tdate;
  std::chrono::sys_days pdate;
  std::string description;
  std::string category;
  std::string ctype;  // Sale, Payment
  double amount;      // purchases negative
};
struct AmexRow {
  std::chrono::sys_days date;
  std::string description;
  double amount;  // purchases positive
};
struct InvestRow {
  std::chrono::sys_days date;
  std::string action;
  std::string symbol;
  std::string description;
  std::optional<double> qty;    // buys only
  std::optional<double> price;  // buys only
  double amount;
};
struct DailyValue {
  std::chrono::sys_days date;
  double value;
};

// Rows in their order of production; invest_balance holds every day of the
// window, oldest first.
struct SampleHistory {
  GenerationWindow window;
  std::vector<CheckingRow> checking;
  std::vector<ChaseRow> chase;
  std::vector<AmexRow> amex;
  std::vector<InvestRow> invest;
  std::vector<DailyValue> invest_balance;
};

// Runs the builders in their fixed order (card spending, signature
// transactions, card payments, income, fixed bills, savings and investment)
// over one generator seeded with `seed`.
SampleHistory build_history(std::int64_t seed, std::chrono::year_month_day end);

// --- files -----------------------------------------------------------------

struct SampleSummary {
  std::int64_t checking_rows = 0;
  double checking_min_balance = CHECKING_START_BALANCE;
  double checking_end_balance = CHECKING_START_BALANCE;
  std::int64_t chase_rows = 0;
  std::int64_t amex_rows = 0;
  std::int64_t invest_txn_rows = 0;
  std::int64_t invest_balance_days = 0;
  double invest_start_value = 0.0;
  double invest_end_value = 0.0;
};

struct RenderedFile {
  std::string_view name;  // one of SAMPLE_FILES
  std::string text;       // header and rows, CRLF line ends
};
struct RenderedSample {
  std::vector<RenderedFile> files;  // in SAMPLE_FILES order
  SampleSummary summary;
};
// The five files' text and the summary, without touching the disk.
RenderedSample render_history(const SampleHistory& history);

// Builds the history ending on the clock's today and writes the five files
// into `out_dir` (created with its parents when missing), replacing files of
// the same names. The files are written into a temporary folder inside
// `out_dir` first and renamed into place; when anything fails, the files
// already renamed get their old contents back, the temporary folder is
// removed and the error (std::filesystem::filesystem_error) is thrown, so a
// failed run never leaves a mix of old and new files.
SampleSummary generate(const std::filesystem::path& out_dir = std::filesystem::path(DEFAULT_OUT_DIR),
                       std::int64_t seed = DEFAULT_SEED);

// The tool's report: "Generated synthetic sample data:", one line per summary
// key (two blanks, the key padded to 26, ": ", the value; money with thousands
// commas and two decimals) and, when the checking balance went below zero, a
// warning line. Every line ends with "\n".
std::string format_summary(const SampleSummary& summary);

// 1234.5 -> "1,234.50", -1234567.891 -> "-1,234,567.89".
std::string format_money_grouped(double v);

}  // namespace corvane::sample
