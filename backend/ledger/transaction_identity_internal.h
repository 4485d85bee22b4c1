// Typed forms of the identity helpers for the ledger's own bulk paths (the
// statement importer and the combined refresh), which hash every row of a
// file. Each gives exactly what its Value-based counterpart in
// ledger/transaction_identity.h gives for the same text and numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::ledger::detail {

// Appends hash_input_text(amount, date, description, institution) to `out`;
// a null pointer or an empty optional is a null value.
void append_hash_input(std::string& out, const std::optional<double>& amount, const std::string* date,
                       const std::string* description, const std::string* institution);

// The SHA-256 of `text` as 64 lowercase hexadecimal digits written to `out`.
void sha256_hex_to(std::string_view text, char* out);
// The SHA-256 of `text`: 32 bytes written to `out`.
void sha256_to(std::string_view text, unsigned char* out);

// _normalize_credit_card_statement_amount for a number and text cells (null
// pointers for missing cells).
double credit_card_statement_amount(double amount, const std::string* description, const std::string* category);

}  // namespace corvane::ledger::detail
