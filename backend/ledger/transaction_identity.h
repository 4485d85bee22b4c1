// Transaction identity: the content hash that names one actual transaction in
// every table of every subsystem, and the sign rules the combined tables rely
// on.
//
// The combined-table refresh itself is an operation of DatabaseManager
// (`refresh_combined_transactions`, `refresh_all_combined_transactions`,
// declared in ledger/database_manager.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/value.h"

namespace corvane::ledger {

// A row as a mapping from column name to value (null, real, integer, text).
using Record = std::map<std::string, Value, std::less<>>;

// The description as the identity sees it: null stays null; otherwise its
// text form with white space trimmed at both ends, every inner run of white
// space replaced by one blank, upper-cased with the full Unicode mapping
// ("ß" becomes "SS"). White space is every character of general category Zs
// or bidirectional class WS, B or S.
std::optional<std::string> normalize_hash_description(const Value& description);

// The text that is hashed: "amount:<a>|date:<d>|description:<s>|institution_name:<i>",
// a null written None, a real in fixed notation with ten decimals ("%.10f"
// in the C locale), an integer in decimal, text unchanged (the description
// normalised first).
std::string hash_input_text(const Value& amount, const Value& date, const Value& description,
                            const Value& institution_name);

// `hash_id`: the SHA-256 of hash_input_text as 64 lowercase hexadecimal digits.
// Only these four fields count: the same transaction has the same id in every
// profile and account type. Never fails.
std::string _generate_hash_id(const Value& amount, const Value& date, const Value& description,
                              const Value& institution_name);
// The same from a record; a missing key counts as null.
std::string _generate_hash_id(const Record& record);

// Identical rows of one statement file or of one fetch of bank transactions
// (two coffees of 4.50 at one shop on one day) are as many transactions. The
// first of them keeps the identity above; the k-th (k >= 2) has
// "|occurrence:k" appended to its hashed text. The same file read again, or
// an overlapping statement holding the same rows, thus gives each of them
// the id it has already.
void append_occurrence(std::string& hash_input, std::int64_t occurrence);
std::string _generate_hash_id(const Value& amount, const Value& date, const Value& description,
                              const Value& institution_name, std::int64_t occurrence);

// The ids of the rows of one batch (a file, a fetch), given in order: each
// row's occurrence is the number of rows before it with the same content,
// plus one.
class BatchIdentities {
 public:
  std::string hash_id(const Value& amount, const Value& date, const Value& description,
                      const Value& institution_name);

 private:
  std::unordered_map<std::string, std::int64_t> seen_;  // plain hash_id -> rows so far
};

// SHA-256 of text as lowercase hexadecimal.
std::string sha256_hex(std::string_view text);

// The checking sign rule (money out negative) of bank-link rows: a row
// marked "debit" (lower-cased, exactly) with a positive amount, or "credit"
// with a negative one, has its amount negated; every other row is left
// alone. Returns the amount to keep. Statement rows read the markers banks
// write (credit_debit_marker, ledger/statement_parser.h) by the same rule.
double checking_signed_amount(double amount, std::string_view credit_debit);
Value apply_plaid_checking_sign(const Value& amount, const Value& credit_debit);

// Whether an investment action is a trade (money moved between cash and
// holdings, neither income nor spending): its first word, or the word after
// an opening word ("YOU BOUGHT APPLE INC (AAPL) (Cash)"), is buy, bought,
// sell, sold, sale or reinvestment, as a whole word in any letter case.
// Dividends, interest, fees and transfers are no trades.
bool is_trade_action(std::string_view action);

// The amount to store for one credit-card statement row: null for a null or
// non-numeric amount; the absolute value when the description or category
// marks a credit (payment, refund, return and the like); otherwise the amount
// unchanged.
std::optional<double> _normalize_credit_card_statement_amount(const Value& amount, const Value& description,
                                                              const Value& category = Value());

}  // namespace corvane::ledger
