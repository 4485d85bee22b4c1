// Field mappings: which column of a statement CSV file holds which field.
//
// Only the known field keys are accepted; any other key is refused with a
// clear message, so text from a request or a configuration file never turns
// into a column name.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::ledger {

// Debit and Credit name the two columns of a file that writes money out and
// money in apart (in place of one signed Amount column); Status the column
// saying whether a row moved money at all (a declined card payment did not).
enum class FieldKey { Date, Amount, Description, Balance, CreditDebit, Category, Action, Debit, Credit, Status };

inline constexpr std::array<FieldKey, 10> ALL_FIELD_KEYS = {
    FieldKey::Date,     FieldKey::Amount, FieldKey::Description, FieldKey::Balance, FieldKey::CreditDebit,
    FieldKey::Category, FieldKey::Action, FieldKey::Debit,       FieldKey::Credit,  FieldKey::Status};

// "date_field", "amount_field", "description_field", "balance_field",
// "credit_debit_field", "category_field", "action_field", "debit_field",
// "credit_field", "status_field".
std::string_view field_key_name(FieldKey k);
std::optional<FieldKey> parse_field_key(std::string_view name);

// A mapping key that is not one of the field keys.
class UnknownFieldKey : public std::invalid_argument {
 public:
  explicit UnknownFieldKey(std::string_view key);
};

// Field key to CSV column name, in the order the mapping was given.
class FieldMapping {
 public:
  FieldMapping() = default;
  // Throws UnknownFieldKey for a key outside the field keys. A key given
  // twice keeps its first position and its last column name.
  static FieldMapping from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  void set(FieldKey key, std::string column);
  std::optional<std::string_view> get(FieldKey key) const;
  bool has(FieldKey key) const { return get(key).has_value(); }
  bool empty() const { return entries_.empty(); }
  // Money in two columns: a debit and a credit column in place of an amount.
  bool two_money_columns() const { return has(FieldKey::Debit) || has(FieldKey::Credit); }
  const std::vector<std::pair<FieldKey, std::string>>& entries() const { return entries_; }

  bool operator==(const FieldMapping&) const = default;

 private:
  std::vector<std::pair<FieldKey, std::string>> entries_;
};

}  // namespace corvane::ledger
