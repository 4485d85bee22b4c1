/*
 * Gathers the institutions a profile holds statements under, settles which spelling a typed name
 * is filed under, and keeps the column mapping, date order and sign convention of past imports.
 * Names come from the statement tables and from statement_upload_mappings, merged by exact
 * spelling in held_institutions. stored_institution_name passes that list and the configuration's
 * keys to pick_institution_name, which compares names through institution_key and short_name_of.
 * remember_import_mapping creates or widens the mappings table before writing, while the readers
 * check for the table and its later columns first and do without them.
 */
#include "ledger/held_institutions.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/text.h"
#include "ledger/ledger_schema.h"

namespace corvane::ledger {

namespace {

// Sets the order of HeldInstitution::accounts; a type left out here is neither looked up in its
// statement table nor passed on from the mappings table.
constexpr AccountType kAccountTypes[] = {AccountType::CheckingAccount, AccountType::CreditCard,
                                         AccountType::InvestmentAccount,
                                         AccountType::InvestmentAccountBalanceStatement};
constexpr std::string_view kMappingsTable = "statement_upload_mappings";

// ordered_json keeps the keys in their stored order, where plain nlohmann::json would sort them.
// Values that are not strings are passed over; text that does not parse or is not an object gives
// nullopt.
std::optional<FieldMapping> mapping_of_text(const std::string& text) {
  try {
    const auto object = nlohmann::ordered_json::parse(text);
    if (!object.is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto it = object.begin(); it != object.end(); ++it)
      if (it->is_string()) pairs.emplace_back(it.key(), it->get<std::string>());
    return FieldMapping::from_pairs(pairs);
  } catch (const std::exception&) {
    return std::nullopt;  // a mapping this program did not write
  }
}

}  // namespace

// Splitting and rejoining the words trims the ends and collapses runs: " American__Express "
// becomes "american express". Blanks and underscores alone give an empty key.
std::string institution_key(std::string_view name) {
  std::string spaced(name);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string key;
  for (const auto& word : text::split_whitespace(text::lower(spaced))) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

bool short_name_of(std::string_view typed, std::string_view configured) {
  std::string letters;
  // A digit or any punctuation outside this list rules out a short name at once; the listed
  // separators are dropped, so "Am-Ex" and "amex" give the same letters.
  for (char c : text::ascii_lower(typed))
    if (c >= 'a' && c <= 'z') letters += c;
    else if (!(c == ' ' || c == '_' || c == '-' || c == '.' || c == '&')) return false;
  std::vector<std::string> words;
  for (const auto& w : text::split_whitespace(institution_key(configured))) {
    std::string word;
    for (char c : w)
      if (c >= 'a' && c <= 'z') word += c;
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (letters.size() < 2 || words.empty()) return false;
  // Whether letters[at..] is made of starts of words[from..], `taken` starts so far.
  auto made = [&](auto&& self, std::size_t at, std::size_t from, int taken, bool whole) -> bool {
    // `whole` counts only for a single start: "chas" covers four of the five letters of "chase",
    // so it is turned down.
    if (at == letters.size()) return taken >= 2 || (taken == 1 && whole);
    // Longer starts are tried first, then shorter ones: for "amex" against "american express",
    // "ame" matches but leaves a lone "x", so the search falls back to "am", and "ex" then starts
    // "express".
    for (std::size_t w = from; w < words.size(); ++w)
      for (std::size_t n = std::min(words[w].size(), letters.size() - at); n >= 2; --n)
        if (letters.compare(at, n, words[w], 0, n) == 0 &&
            self(self, at + n, w + 1, taken + 1, taken == 0 && n == words[w].size()))
          return true;
    return false;
  };
  return made(made, 0, 0, 0, false);
}

std::vector<std::string> institutions_of(db::Connection& conn, std::string_view table, std::int64_t profile_id) {
  std::vector<std::string> out;
  if (!conn.table_exists(table)) return out;
  const std::string t = db::quote_ident(table);
  // Each recursive step asks for the smallest name above the last one. MIN over no rows is NULL,
  // which the scalar subquery still returns as a row; that NULL ends the recursion and the outer
  // WHERE drops it. A table name cannot be a bound parameter, hence the quoted identifier.
  auto st = conn.prepare(fmt::format(
      "WITH RECURSIVE names(name) AS ("
      "SELECT (SELECT MIN(institution_name) FROM {0} WHERE profile_id = ?1) "
      "UNION ALL SELECT (SELECT MIN(institution_name) FROM {0} WHERE profile_id = ?1 AND institution_name > "
      "names.name) FROM names WHERE names.name IS NOT NULL) "
      "SELECT name FROM names WHERE name IS NOT NULL",
      t));
  st.bind_int(1, profile_id);
  while (st.step())
    if (!st.is_null(0)) out.push_back(st.col_text(0));
  return out;
}

std::vector<HeldInstitution> held_institutions(db::Connection& conn, std::int64_t profile_id) {
  std::map<std::string, std::map<AccountType, HeldAccount>> held;
  for (AccountType type : kAccountTypes)
    for (auto& name : institutions_of(conn, statement_table_name(type), profile_id))
      held[std::move(name)].emplace(type, HeldAccount{type, std::nullopt, {}, std::nullopt, std::nullopt});
  if (conn.table_exists(kMappingsTable)) {
    // Missing columns are selected as NULL, so positions 4 and 5 exist whatever the table's age.
    const bool has_order = conn.column_exists(kMappingsTable, "date_order");
    const bool has_signs = conn.column_exists(kMappingsTable, "sign_convention");
    auto st = conn.prepare(std::string("SELECT institution_name, account_type, field_mapping, uploaded_at, ") +
                           (has_order ? "date_order" : "NULL") + ", " + (has_signs ? "sign_convention" : "NULL") +
                           " FROM statement_upload_mappings WHERE profile_id = ?");
    st.bind_int(1, profile_id);
    while (st.step()) {
      const auto type = parse_account_type(st.col_text(1));
      // Skipped before `held` is touched; otherwise an unknown type could leave an institution
      // with no accounts.
      if (!type) continue;
      // try_emplace keeps an account already found in a statement table and makes one where only
      // the remembered import exists.
      HeldAccount& account = held[st.col_text(0)].try_emplace(*type, HeldAccount{*type, std::nullopt, {}, std::nullopt, std::nullopt}).first->second;
      account.mapping = mapping_of_text(st.col_text(2));
      if (account.mapping) account.uploaded_at = st.col_text(3);
      if (!st.is_null(4)) account.date_order = parse_date_order(st.col_text(4));
      if (!st.is_null(5)) account.sign_convention = parse_sign_convention(st.col_text(5));
    }
  }
  std::vector<HeldInstitution> out;
  for (auto& [name, accounts] : held) {
    HeldInstitution inst{name, {}};
    for (AccountType type : kAccountTypes)
      if (auto it = accounts.find(type); it != accounts.end()) inst.accounts.push_back(std::move(it->second));
    out.push_back(std::move(inst));
  }
  // The map yields names in byte order, and the stable sort keeps that order among names with
  // equal keys.
  std::stable_sort(out.begin(), out.end(), [](const HeldInstitution& a, const HeldInstitution& b) {
    return institution_key(a.name) < institution_key(b.name);
  });
  return out;
}

std::string pick_institution_name(std::string_view typed, const std::vector<std::string>& configured,
                                  const std::vector<HeldName>& held) {
  const std::string name = text::strip(typed);
  if (name.empty() || std::find(configured.begin(), configured.end(), name) != configured.end()) return name;
  for (const auto& h : held)
    if (h.name == name) return name;
  const std::string key = institution_key(name);
  for (const auto& c : configured)
    if (institution_key(c) == key) return c;
  const HeldName* best = nullptr;
  for (const auto& h : held) {
    if (institution_key(h.name) != key) continue;
    // Timestamps in this fixed-width form compare as text in time order, and an empty one is older
    // than any other. On equal times the smaller name wins, so the order of `held` does not
    // matter.
    if (!best || h.last_import > best->last_import || (h.last_import == best->last_import && h.name < best->name))
      best = &h;
  }
  if (best) return best->name;
  const std::string* short_of = nullptr;
  for (const auto& c : configured)
    if (short_name_of(name, c)) {
      if (short_of) return name;  // of two: neither
      short_of = &c;
    }
  return short_of ? *short_of : name;
}

std::string stored_institution_name(db::Connection& conn, std::int64_t profile_id, std::string_view typed,
                                    const nlohmann::ordered_json& config) {
  std::vector<std::string> configured;
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it) configured.push_back(it.key());
  // Neither case needs the held names, so both return before the database is read, with the answer
  // pick_institution_name would give.
  if (text::strip(typed).empty() || std::find(configured.begin(), configured.end(), text::strip(typed)) != configured.end())
    return text::strip(typed);
  std::vector<HeldName> held;
  for (const auto& h : held_institutions(conn, profile_id)) {
    HeldName n{h.name, {}};
    for (const auto& a : h.accounts) n.last_import = std::max(n.last_import, a.uploaded_at);
    held.push_back(std::move(n));
  }
  return pick_institution_name(typed, configured, held);
}

// Stores the name as given, and the remembered_* lookups match it by equality, so callers must use
// one spelling for both, such as the one stored_institution_name returns.
void remember_import_mapping(db::Connection& conn, std::int64_t profile_id, std::string_view institution,
                             AccountType account_type, const FieldMapping& mapping,
                             std::optional<DateOrder> date_order, std::optional<SignConvention> sign_convention) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, column] : mapping.entries()) object[std::string(field_key_name(key))] = column;
  conn.exec(schema::STATEMENT_UPLOAD_MAPPINGS_DDL);
  // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so both columns are added here; the
  // INSERT names them and would fail without them.
  if (!conn.column_exists(kMappingsTable, "date_order"))
    conn.exec("ALTER TABLE statement_upload_mappings ADD COLUMN date_order TEXT");
  if (!conn.column_exists(kMappingsTable, "sign_convention"))
    conn.exec("ALTER TABLE statement_upload_mappings ADD COLUMN sign_convention TEXT");
  // COALESCE keeps an earlier choice when this import brings none: after "day_first", an import
  // without a date order leaves "day_first" in place. The mapping and time are overwritten. The
  // replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  conn.execute(
      "INSERT INTO statement_upload_mappings (profile_id, institution_name, account_type, field_mapping, uploaded_at, "
      "date_order, sign_convention) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (profile_id, institution_name, "
      "account_type) DO UPDATE SET field_mapping = excluded.field_mapping, uploaded_at = excluded.uploaded_at, "
      "date_order = COALESCE(excluded.date_order, statement_upload_mappings.date_order), "
      "sign_convention = COALESCE(excluded.sign_convention, statement_upload_mappings.sign_convention)",
      profile_id, std::string(institution), std::string(account_type_name(account_type)),
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), clock::utc_sql_timestamp(),
      date_order ? Value(std::string(date_order_name(*date_order))) : Value(),
      sign_convention ? Value(std::string(sign_convention_name(*sign_convention))) : Value());
}

std::optional<DateOrder> remembered_date_order(db::Connection& conn, std::int64_t profile_id,
                                               std::string_view institution, AccountType account_type) {
  if (!conn.table_exists(kMappingsTable) || !conn.column_exists(kMappingsTable, "date_order")) return std::nullopt;
  auto order = conn.scalar(
      "SELECT date_order FROM statement_upload_mappings WHERE profile_id = ? AND institution_name = ? AND "
      "account_type = ?",
      profile_id, std::string(institution), std::string(account_type_name(account_type)));
  if (!order || !order->is_text()) return std::nullopt;
  return parse_date_order(order->as_text());
}

std::optional<SignConvention> remembered_sign_convention(db::Connection& conn, std::int64_t profile_id,
                                                         std::string_view institution, AccountType account_type) {
  if (!conn.table_exists(kMappingsTable) || !conn.column_exists(kMappingsTable, "sign_convention")) return std::nullopt;
  auto chosen = conn.scalar(
      "SELECT sign_convention FROM statement_upload_mappings WHERE profile_id = ? AND institution_name = ? AND "
      "account_type = ?",
      profile_id, std::string(institution), std::string(account_type_name(account_type)));
  if (!chosen || !chosen->is_text()) return std::nullopt;
  return parse_sign_convention(chosen->as_text());
}

std::string_view date_order_name(DateOrder order) {
  return order == DateOrder::DayFirst ? "day_first" : "month_first";
}

// Exact, case-sensitive inverse of date_order_name; any other stored text counts as no remembered
// order.
std::optional<DateOrder> parse_date_order(std::string_view name) {
  if (name == "day_first") return DateOrder::DayFirst;
  if (name == "month_first") return DateOrder::MonthFirst;
  return std::nullopt;
}

}  // namespace corvane::ledger
