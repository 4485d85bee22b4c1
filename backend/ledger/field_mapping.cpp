/*
 * Translates between the FieldKey enumerators and their text keys, and keeps the list that pairs
 * each key with a column name. The switch in field_key_name holds the spellings; parsing and the
 * error text both walk ALL_FIELD_KEYS through it, so a new key needs an entry in the enum, the
 * array and the switch. from_pairs parses each key and hands it to set, which keeps keys unique.
 */
#include "ledger/field_mapping.h"

namespace corvane::ledger {

std::string_view field_key_name(FieldKey k) {
  switch (k) {
    case FieldKey::Date: return "date_field";
    case FieldKey::Amount: return "amount_field";
    case FieldKey::Description: return "description_field";
    case FieldKey::Balance: return "balance_field";
    case FieldKey::CreditDebit: return "credit_debit_field";
    case FieldKey::Category: return "category_field";
    case FieldKey::Action: return "action_field";
    case FieldKey::Debit: return "debit_field";
    case FieldKey::Credit: return "credit_field";
    case FieldKey::Status: return "status_field";
  }
  return "";
}

std::optional<FieldKey> parse_field_key(std::string_view name) {
  // The comparison is exact, so "Date_Field" or an empty name gives nullopt.
  for (FieldKey k : ALL_FIELD_KEYS)
    if (field_key_name(k) == name) return k;
  return std::nullopt;
}

namespace {

std::string unknown_key_message(std::string_view key) {
  std::string known;
  for (FieldKey k : ALL_FIELD_KEYS) {
    if (!known.empty()) known += ", ";
    known += field_key_name(k);
  }
  return "Unknown field key in column mapping: '" + std::string(key) + "' (known keys: " + known + ")";
}

}  // namespace

UnknownFieldKey::UnknownFieldKey(std::string_view key) : std::invalid_argument(unknown_key_message(key)) {}

FieldMapping FieldMapping::from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  FieldMapping m;
  for (const auto& [key, column] : pairs) {
    auto k = parse_field_key(key);
    if (!k) throw UnknownFieldKey(key);
    m.set(*k, column);
  }
  return m;
}

void FieldMapping::set(FieldKey key, std::string column) {
  for (auto& e : entries_)
    if (e.first == key) {
      e.second = std::move(column);
      return;
    }
  entries_.emplace_back(key, std::move(column));
}

// The view points into the stored string, so it must not be used after a later set or the
// mapping's end.
std::optional<std::string_view> FieldMapping::get(FieldKey key) const {
  for (const auto& e : entries_)
    if (e.first == key) return std::string_view(e.second);
  return std::nullopt;
}

}  // namespace corvane::ledger
