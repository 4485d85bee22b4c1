// What a statement file's first lines say of its layout, before any column
// is chosen: which line is its header (a title or summary may stand above
// it, or the file may have none), and which configured institution and
// account type it is. A layout is taken from the columns that set it apart
// only: a header of generic names (Date, Description, Amount) is any bank's,
// and presets no institution. The upload's preview (for the Upload page) and
// the setup wizard's upload step guess by these rules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/field_mapping.h"

namespace corvane::ledger {

struct FieldKeywords {
  FieldKey key;
  std::vector<std::string> keywords;  // lower case, in the order they are tried
};
// The fields in the order their columns are guessed, each with the words a
// column name of it holds: the date ("transaction date", "trans date", the
// transaction's time stamp, "date", then the posting's "posting date",
// "post date"), the amount ("net amount" first), the money out and in of a
// file that writes them apart ("debit amount", "paid out", "withdrawals",
// "outflow"; "credit amount", "paid in", "deposits", "inflow"), the
// description, balance ("Running Bal." too), credit/debit marker ("DR/CR"
// too), category, action and status. The description is a name, payee,
// counter-party or narrative before a memo.
const std::vector<FieldKeywords>& FIELD_KEYWORDS();

// Whether the keyword's words stand together among the column name's words,
// any letter case: "action" is in "Action Type", not in "Transaction Date";
// "credit/debit" in "Credit/Debit Indicator".
bool names_keyword(std::string_view column, std::string_view keyword);

// The lower-case words of a name or a cell, as names_keyword reads them;
// and whether a keyword's words stand together among such words (for a
// text read against many keywords).
std::vector<std::string> words_of_text(std::string_view text);
bool words_hold(const std::vector<std::string>& words, std::string_view keyword);

// Whether a column name holds one of the field's keywords (names_keyword).
bool names_field(std::string_view column, FieldKey key);

// A line's cells that are not blank, trimmed, separated by ", ": a title
// line as a message quotes it.
std::string line_text(const std::vector<std::string>& cells);

// Date, Description and Amount, in any case: names that most banks' layouts
// share, which tell no institution apart.
bool is_generic_column(std::string_view name);

// A column of money out or money in ("Debit Amount", "Paid in"); never the
// marker column that names both ("Credit/Debit").
bool names_money_out(std::string_view column);
bool names_money_in(std::string_view column);

// A column naming the account each row belongs to, as an aggregator's or a
// budgeting program's export writes it: "Account", "Account Name",
// "Account Number", "Account #", "Acct No."; never "Account Type", "Account
// Balance", the holder's name nor another party's account ("Payee
// Account").
bool names_row_account(std::string_view column);

// For a mapping that reads one side of money written in two columns as the
// amount ("Outflow" as the amount of a file with an "Inflow" column too):
// what it would store and what to choose instead, as a sentence without its
// full stop; "" for any other mapping.
std::string one_side_as_amount(const FieldMapping& mapping, const std::vector<std::string>& header);

// The kinds of account a statement file comes from: a bank account
// (checking), a card, a brokerage account.
enum class AccountKind { Bank, Card, Brokerage };
// The account type a kind's statements are read as ("checking_account",
// "credit_card", "investment_account"), and the kind of an account type.
std::string_view account_kind_type(AccountKind kind);
AccountKind kind_of_account_type(std::string_view account_type);

// One thing a file shows of its kind of account, in words that follow "as"
// ("the file has a balance column (Balance)"); `strength` 1 a hint, 2 what
// the kind's statements alone write, 3 beyond doubt.
struct KindSign {
  AccountKind kind;
  int strength;
  std::string words;
};
// What a header's names show: a balance column (a bank account's); a card
// number column, the day of each transaction beside the day it posted with
// no balance, or money out and in apart beside a posted date with no
// balance (a card's); columns of the securities traded, a symbol or
// instrument, a quantity, shares or a price (a brokerage's, beyond doubt
// when two).
std::vector<KindSign> kind_columns(const std::vector<std::string>& header);
// Whether an amount column's cells are all written unsigned while a column
// of each row's way beside it says money out on some row ("DR", "Debit"):
// the way column, not the sign, decides each amount.
bool unsigned_beside_way(const std::vector<std::string>& amount_cells, const std::vector<std::string>& way_cells);

struct DetectedLayout {
  std::string institution, account_type;
  std::size_t columns = 0;  // the configured columns it names
};
// The configured layout (institution, account type of the configuration as
// the server serves it, keys in ascending order) whose every column the
// header holds (letter case ignored), at least one of them a name that sets
// it apart (not generic), and that leaves out no description or balance
// column the header has (a checking file with Date, Amount, Memo and
// Balance is no two-column balance statement). The layout naming the most
// columns wins, a tie the first in order; nothing when none fits.
std::optional<DetectedLayout> match_layout(const std::vector<std::string>& header, const nlohmann::json& config);
// What in a file contradicts a layout its columns match, in words that
// follow "but" ("" nothing): a column the layout does not read that decides
// the amounts (a column of each row's way beside amounts written unsigned),
// or a column that shows another kind of account strongly (a balance, a
// card number or securities: kind_columns, strength 2 or more).
std::string layout_contradiction(const DetectedLayout& layout, const std::vector<std::string>& header,
                                 const std::vector<std::vector<std::string>>& rows, const nlohmann::json& config);
// The layout a file is taken for: of the layouts its columns match
// (match_layout's rules), the best that nothing in the file (its header and
// `rows`) contradicts.
std::optional<DetectedLayout> detect_layout(const std::vector<std::string>& header, const nlohmann::json& config,
                                            const std::vector<std::vector<std::string>>& rows = {});

struct HeaderPlace {
  std::size_t index = 0;     // of the header among the lines given; of the first transaction when headerless
  bool headerless = false;   // the file has no header line
  std::optional<DetectedLayout> layout;
};
// Which of a file's first lines (its non-blank lines' cells, in order, the
// first HEADER_SEARCH_LINES of them looked at) is its header: the line
// holding a configured layout's columns (match_layout; `layout` is the one
// the file is taken for, detect_layout with the rows below), else the line
// naming the most fields by their keywords (two at least), else the first
// line. A line that reads as a transaction is never a header: a first line
// that does, with no header below it, makes a file without a header line;
// so does a first transaction below title lines only (a bank's name, the
// account number, each line of fewer cells than the transaction or of one),
// which the person is told to remove (index > 0).
inline constexpr std::size_t HEADER_SEARCH_LINES = 30;
HeaderPlace find_header(const std::vector<std::vector<std::string>>& lines, const nlohmann::json& config);

// The first `most` lines of a file's text that are not blank, as the
// importer reads them (blanks after a comma skipped): each line's cells and
// its 1-based line number.
struct FirstLines {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::size_t> numbers;
};
FirstLines first_lines(std::string_view text, std::size_t most);

}  // namespace corvane::ledger
