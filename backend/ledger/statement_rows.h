// How the lines of a statement file become the rows an import stores: which
// column holds each field (the header's names, or the columns' places in a
// file without a header line), the date order of the file, and each line
// read into a row or left out with the reason a person is shown. The
// importer and the upload's preview of a file read lines through the same
// reader, so that the preview shows exactly what the import stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/account_types.h"
#include "ledger/field_mapping.h"
#include "ledger/statement_parser.h"

namespace corvane::ledger {

// An import that stops before anything is stored: missing columns, a
// missing configuration entry, an unreadable file, dates in two orders.
class StatementImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file whose header lacks columns the mapping names.
class MissingColumns : public StatementImportError {
 public:
  MissingColumns(std::vector<std::string> missing, std::vector<std::string> found);
  const std::vector<std::string>& missing() const { return missing_; }
  const std::vector<std::string>& found() const { return found_; }

 private:
  std::vector<std::string> missing_, found_;
};

// ---- how messages quote what a file holds ----

// A text in the quoting a reader of the message expects: single quotes,
// double quotes when the text holds a single quote and no double quote,
// control characters escaped.
std::string quoted_text(std::string_view s);
// A cell or line as a message quotes it: at most 40 characters.
std::string quoted_cell(const std::string& s);
// Names as a list: "['Date', 'Amount']".
std::string bracketed(const std::vector<std::string>& names);
// The first `n` characters (code points) of UTF-8 text, in place.
void keep_first_characters(std::string& s, std::size_t n);

// The columns a file must have for the mapping, in the order a message on
// missing ones lists them: every mapped column for the checking and
// investment kinds; for the card and balance kinds the columns of the fields
// they read.
std::vector<std::string> required_columns(AccountType type, const FieldMapping& mapping);

// The name a column of a file without a header line goes by: "Column 1" for
// the first.
std::string column_by_place(std::size_t index);

// ---- the order of a file's dates ----

// Where the order of a file's slash dates was taken from.
enum class DateOrderFrom {
  None,        // the file holds no numeric date with the year last
  Cells,       // a cell can only be read in that order ("16/01/2026")
  File,        // every such date reads both ways; the rows' own order decided
  Chosen,      // the person chose it for the file
  Remembered,  // the institution's last file was read so
  Unknown,     // every such date reads both ways and nothing tells: month first
};
// "cells", "file", "chosen", "remembered", "unknown"; "" for None.
std::string_view date_order_from_name(DateOrderFrom from);

struct DateReading {
  DateOrder order = DateOrder::MonthFirst;
  DateOrderFrom from = DateOrderFrom::Unknown;
  // Cells: the first line (and cell) that can only be read in this order.
  std::size_t line = 0;
  std::string cell;
  // File: whether the rows' dates run in the file's order (ascending or
  // descending as written) read in this order and in the other, and the
  // days each reading spans.
  bool in_order = false, other_in_order = false;
  std::int64_t span_days = 0, other_span_days = 0;
};

// What a person is told of the order a file's dates were read in: that they
// were read day first and why; that nothing told the order and they were
// read month first. Empty when they were read month first as the file's
// cells or rows tell (or chosen so), and for a file without slash dates.
std::string describe_date_order(std::string_view file, std::string_view column, const DateReading& dates);

// Why the dates are read in their order, as a clause: "as line 3
// ('16/01/2026') can only be read so", "as the file's rows then run by
// date", "as the file's rows then span 8 days, not 215", "as chosen", "as
// the last file of this institution was", "as the file does not tell which
// order it uses"; empty for a file without slash dates.
std::string date_order_reason(const DateReading& dates);

// The file's lines are to be read again in another date order (a cell that
// reads only so, or the file's own evidence once every line was read).
struct ReadDatesAgain {
  DateReading reading;
};

// What the rows of a file whose slash dates all read both ways say of their
// order: each reading's first and last dates, whether they run in the
// file's order, and the days they span.
class DateOrderEvidence {
 public:
  void add(const TwoWayDate& date);
  bool empty() const { return count_ == 0; }
  // Month first and day first as DateReadings decided from the rows: the
  // order under which they run in the file's order wins; of two that both
  // do, the one spanning fewer days; else month first, undecided (Unknown).
  DateReading decide() const;

 private:
  struct Run {
    std::string first, last, min, max;
    bool up = true, down = true;
    void add(const std::string& date);
    bool in_order() const { return up || down; }
    std::int64_t span_days() const;
  };
  Run month_first_, day_first_;
  std::size_t count_ = 0;
};

// ---- one account a file ----

// The accounts a file's rows name in its account columns (names_row_account):
// a file holding the rows of several accounts (an aggregator's export of a
// checking account and a card) is refused, for its rows would be stored as
// one account's. A column with an empty cell in a row is no column of the
// rows' own account (another party's account number, given for transfers
// only).
class AccountsInFile {
 public:
  // The header's account columns.
  void take_header(const std::vector<std::string>& columns);
  bool any() const { return !columns_.empty(); }
  // One transaction's cells.
  void add(const std::vector<std::string>& fields);
  // Why the file is refused: "{subject} holds the rows of 2 accounts in its
  // column 'Account Name' ('Checking' and 'Visa'): upload each account's rows
  // as a file of its own" (the first three named, and how many more); ""
  // when no account column names more than one.
  std::string refusal(std::string_view subject) const;

 private:
  struct Column {
    std::size_t at = 0;
    std::string name;
    std::vector<std::string> first;  // the first few accounts, in file order
    std::vector<std::string> seen;   // every account, sorted (at most kCounted)
    bool more = false;               // more than kCounted
    bool blank = false;              // a row without an account
  };
  static constexpr std::size_t kCounted = 1000;
  std::vector<Column> columns_;
};

// The refusal of a file's start (`text`; when not `complete`, its last line,
// which may be cut, is left out) holding the rows of several accounts, as
// AccountsInFile words it; "" when it does not, or has no header line.
std::string several_accounts(std::string_view text, bool complete, std::string_view subject);

// ---- lines into rows ----

// One line as the row it stores. The text fields point into the line's
// fields, valid until the next line is read.
struct StatementRow {
  std::string date;  // "YYYY-MM-DD"
  double amount = 0;  // signed as stored
  double written = 0;  // the amount as the file writes it, before the card rules
  std::optional<double> balance;
  const std::string* description = nullptr;
  const std::string* credit_debit = nullptr;
  // A checking row's credit/debit cell that says neither money out nor in
  // (credit_debit_marker): its amount is as written.
  bool credit_debit_unread = false;
  const std::string* category = nullptr;
  const std::string* action = nullptr;
  const std::string* balance_cell = nullptr;  // the balance as written, when there is one
  const std::string* type = nullptr;  // a card file's Type cell ("Sale", "Payment"), when it has that column
};

// ---- the sign of a card file's amounts ----

// How a card file writes its amounts: charges negative (money in positive),
// or charges positive (a payment negative), when the file is turned.
enum class SignConvention { ChargesNegative, ChargesPositive };
// "charges_negative", "charges_positive".
std::string_view sign_convention_name(SignConvention convention);
std::optional<SignConvention> parse_sign_convention(std::string_view name);

// What is known of a card file's signs before its rows are read.
struct SignStart {
  std::optional<SignConvention> chosen;      // for this file, by the person
  std::optional<SignConvention> remembered;  // chosen for the institution's last file
  bool configured_positive = false;          // the institution's layout writes charges positive
  std::string institution;                   // as a reason names it
};

// Where a card file's convention was taken from.
enum class SignFrom { Chosen, Remembered, PaymentRows, Configured, Share };

struct SignReading {
  SignConvention convention = SignConvention::ChargesNegative;
  SignFrom from = SignFrom::Share;
  // Why, in a person's words: "the payment rows (ACH DEPOSIT INTERNET
  // TRANSFER) are negative, so this file writes charges positive".
  std::string reason;
  bool turned() const { return convention == SignConvention::ChargesPositive; }
};

// Whether a row's text names a payment to a card: PAYMENT, THANK YOU,
// AUTOPAY, AUTO-PMT, AUTO PMT or ACH as whole words, any letter case, and
// no FEE ("LATE PAYMENT FEE" is a charge).
bool names_card_payment(std::string_view text);

// Whether a card row's text says it is money in: its description or
// category names a payment (names_card_payment), or its Type cell is
// Payment or Credit.
bool card_row_is_payment(const StatementRow& row);

// What a card file's rows say of its convention. The file's own evidence
// decides, as for the order of its dates: payment rows show the sign of
// money in, so when more of them are negative than positive the file
// writes charges positive (and the other way round). A choice for the file,
// else one remembered for the institution, goes before the evidence; when
// no payment row tells, the layout's configuration, else the share of
// positive amounts (75 % or more: charges positive).
class CardSignEvidence {
 public:
  // A row as read (its amount as written, before any turning).
  void add(const StatementRow& row);
  SignReading decide(const SignStart& start) const;

 private:
  std::size_t positive_ = 0, negative_ = 0;
  std::size_t payments_in_ = 0, payments_out_ = 0;  // payment rows written positive, negative
  std::vector<std::string> in_named_, out_named_;     // their first descriptions
};

class StatementRowReader {
 public:
  // `dates`: the order to begin with and where it comes from (Chosen,
  // Remembered, or Unknown when nothing is known). `file_name` names the
  // file in messages. `cut_column`: the investment kinds' date column, whose
  // cells count by their first 10 characters; `cut_error` refuses the file
  // at its header (a mapping without a date column to cut).
  StatementRowReader(AccountType type, const FieldMapping& mapping, DateReading dates, std::string file_name,
                     std::optional<std::string> cut_column = std::nullopt, std::string cut_error = {});

  // How the file's first line is taken: it names the columns; it is the
  // first row of a file without a header line (whose columns go by their
  // places); or the mapping cannot read the file (throw_refusal() says why).
  HeaderUse take_header(const std::vector<std::string>& columns);
  // Throws what refused the header, if anything did.
  void throw_refusal() const;
  bool headerless() const { return headerless_; }
  // The mapping as the next file of this layout is offered it: for a file
  // without a header line its columns by place ("Column 1").
  FieldMapping stored_mapping() const;

  // A card file's amounts are turned (charges written positive).
  void invert_card_amounts(bool invert) { invert_ = invert; }
  // A card file of one signed amount column, whose sign a first reading of
  // its rows decides.
  bool card_signs_to_decide() const { return type_ == AccountType::CreditCard && !pair_; }
  // Money in two columns: the card's sign is in the columns themselves.
  bool two_money_columns() const { return pair_; }

  // One line: true with `row` for a transaction; false with `why` ("State
  // 'DECLINED': no money moved") for a line that is none. Throws
  // ReadDatesAgain when a cell reads only in the other order, and
  // StatementImportError when the file holds dates of both orders.
  bool read(std::vector<std::string>& fields, std::size_t line, StatementRow& row, std::string& why);

  // The lines read so far whose date or amount could not be read (or lies
  // outside the years a statement holds); a repeated header is none.
  std::size_t unreadable_lines() const { return unreadable_; }

  // Once every line is read: the order the dates were read in and why.
  // Throws ReadDatesAgain when the file's own rows tell the other order.
  const DateReading& finish();
  const DateReading& dates() const { return dates_; }

 private:
  const std::string* cell(const std::vector<std::string>& fields, std::optional<std::size_t> c) const;
  std::optional<std::size_t> find(const std::string& name) const;
  [[noreturn]] void both_orders(std::size_t line_a, const std::string& cell_a, std::size_t line_b,
                                const std::string& cell_b) const;

  AccountType type_;
  FieldMapping mapping_;
  DateReading dates_;
  bool tracking_;  // the rows' dates are gathered as evidence of their order
  bool saw_two_way_ = false;  // a date that reads both ways was met
  DateOrderEvidence evidence_;
  std::string file_name_;
  std::optional<std::string> cut_column_;
  std::string cut_error_;
  StatementDateWindow window_;
  AccountsInFile accounts_;
  bool pair_ = false, invert_ = false, headerless_ = false;
  std::size_t unreadable_ = 0;
  std::vector<std::string> columns_;
  std::optional<MissingColumns> missing_;
  std::string refusal_;
  std::string date_column_, amount_column_, debit_column_, credit_column_, status_column_;
  std::optional<std::size_t> c_date_, c_amount_, c_debit_, c_credit_, c_description_, c_balance_, c_credit_debit_,
      c_category_, c_action_, c_status_, c_cut_, c_type_;
};

// A card file's convention as a first reading of `text` (a file, or its
// start: `complete` false leaves its last line out) tells it, by a reader
// of `mapping` beginning in the date order `dates`; nothing for another
// account type or money in two columns (their columns give the signs).
// Throws what the reader refuses the file for.
std::optional<SignReading> read_card_signs(std::string_view text, bool complete, AccountType type,
                                           const FieldMapping& mapping, DateReading dates, const SignStart& start,
                                           const std::string& file_name);

}  // namespace corvane::ledger
