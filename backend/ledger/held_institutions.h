// The institutions a profile's statements are held under, with the column
// mapping each one's last import used, and the name a typed institution is
// stored under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/sqlite.h"
#include "ledger/account_types.h"
#include "ledger/field_mapping.h"
#include "ledger/statement_parser.h"
#include "ledger/statement_rows.h"

namespace corvane::ledger {

// What two institution names share when they differ only in letter case or
// spacing: lower-cased, every run of white space or underscores (the
// configured names write "American_Express") one blank, none at either end.
std::string institution_key(std::string_view name);

// Whether a typed name is a short name people write for a configured
// institution: its letters are the starts of the institution's words, in
// order, two letters at least of each word taken, words passed over allowed
// ("Amex" for American_Express, "Schwab" for Charles_Schwab); a single
// start is a whole word ("Chas" names nothing).
bool short_name_of(std::string_view typed, std::string_view configured);

struct HeldAccount {
  AccountType account_type;
  // The mapping of the last import of this institution and type, when one
  // was remembered (imports before mappings were kept have none).
  std::optional<FieldMapping> mapping;
  std::string uploaded_at;  // "YYYY-MM-DD HH:MM:SS" UTC, empty with no mapping
  // The order the slash dates of its files were last read in, once a file
  // told it.
  std::optional<DateOrder> date_order;
  // The convention of its card files' signs, once one was chosen.
  std::optional<SignConvention> sign_convention;
};

struct HeldInstitution {
  std::string name;
  std::vector<HeldAccount> accounts;  // in the order of the account types
};

// The distinct institutions (none left out) of the profile's rows of a
// table with a (profile_id, institution_name) index, ascending, by stepping
// through the index from one name to the next: a few lookups per
// institution, whatever the number of rows. Empty when the table is missing.
std::vector<std::string> institutions_of(db::Connection& conn, std::string_view table, std::int64_t profile_id);

// Every institution the profile's statement tables hold rows of, or whose
// import was remembered, ordered by key, then name.
std::vector<HeldInstitution> held_institutions(db::Connection& conn, std::int64_t profile_id);

// A held institution's name and when it was last imported ("" unknown).
struct HeldName {
  std::string name;
  std::string last_import;
};

// The name an institution typed for an import is stored under: the typed
// name trimmed, unless it equals a configured institution or a held one but
// for case or spacing, which it then is. A configured name goes before a
// held one; of several held names the one imported last (then the first by
// byte order) is taken. Else a configured institution the typed name is a
// short name of (short_name_of), when it is of one only.
std::string pick_institution_name(std::string_view typed, const std::vector<std::string>& configured,
                                  const std::vector<HeldName>& held);
// The same for an import into the profile under the configuration.
std::string stored_institution_name(db::Connection& conn, std::int64_t profile_id, std::string_view typed,
                                    const nlohmann::ordered_json& config);

// Remembers the mapping an import used for the institution and account type
// (replacing the one before) and, when its file told it, the order of its
// dates (else the order remembered before stays), and likewise the
// convention of a card file's signs when one was chosen for it; called
// inside the import's transaction, so that it is kept exactly when the
// import's rows are.
void remember_import_mapping(db::Connection& conn, std::int64_t profile_id, std::string_view institution,
                             AccountType account_type, const FieldMapping& mapping,
                             std::optional<DateOrder> date_order = std::nullopt,
                             std::optional<SignConvention> sign_convention = std::nullopt);
// The date order remembered for the institution and account type, if any.
std::optional<DateOrder> remembered_date_order(db::Connection& conn, std::int64_t profile_id,
                                               std::string_view institution, AccountType account_type);
// The sign convention chosen for the institution's last file of the type, if any.
std::optional<SignConvention> remembered_sign_convention(db::Connection& conn, std::int64_t profile_id,
                                                         std::string_view institution, AccountType account_type);
// "day_first" or "month_first".
std::string_view date_order_name(DateOrder order);
std::optional<DateOrder> parse_date_order(std::string_view name);

}  // namespace corvane::ledger
