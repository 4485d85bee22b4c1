/*
 * Fetches accounts and transactions from the bank service and stores the transactions as ledger
 * rows. An access token comes from the caller, from exchanging a public token or from the sandbox
 * shortcut in the constructor, and the fetching calls throw without one. Replies are read
 * leniently into plain structs, so an odd field becomes an absent value instead of an error.
 * save_data runs the whole path: fetch if needed, drop repeats, convert, set aside rows that
 * cannot be placed, insert, then refresh the combined transactions. The rows set aside stay in
 * last_skipped until the next save.
 */
#include "banklink/plaid_data_retriever.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "banklink/banklink_common.h"
#include "banklink/plaid_api.h"
#include "common/clock.h"
#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/account_types.h"
#include "ledger/database_manager.h"
#include "ledger/transaction_identity.h"

namespace corvane::banklink {

using nlohmann::json;

namespace {

constexpr const char* kMissingTokenMessage =
    "Access token is required. Initialize with access_token or use sandbox environment.";
// Follow-up requests ask for this many rows each. With the page limit below, paging ends after at
// most 10000 × 500 = 5,000,000 further rows if the service keeps to that size.
constexpr std::int64_t kPageSize = 500;
constexpr int kMaxPages = 10000;

// The comparison is exact and case-sensitive. Such credentials keep the constructor from
// requesting a sandbox token.
bool is_test_value(const std::string& v) { return v == "test" || v == "test_client_id" || v == "test_secret"; }

// A field in its plain text form: texts as they are, numbers and truth values
// as text, objects and lists as their JSON text; none for null or absent.
std::optional<std::string> loose_text(const json& j, const char* key) {
  // On a JSON value that is not an object, find returns end, so the field counts as absent and
  // nothing is thrown.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number_integer()) return it->dump();
  if (it->is_number_float()) return format_float(it->get<double>());
  return it->dump();
}

// Turns an empty text into an absent one, so that the fallbacks and required-field checks need to
// test only one case.
std::optional<std::string> nonempty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Text is stripped before parsing, so " 12.50 " gives 12.5. Null, lists and objects give no
// number, which is kept apart from 0.
std::optional<double> loose_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return parse_double(text::strip(v.get<std::string>()));
  return std::nullopt;
}

// An entry that is not an object gives an account with an empty id, which account_balances passes
// over.
PlaidAccount account_from_json(const json& a) {
  PlaidAccount out;
  if (!a.is_object()) return out;
  out.account_id = loose_text(a, "account_id").value_or("");
  out.name = loose_text(a, "name");
  out.type = loose_text(a, "type");
  out.subtype = loose_text(a, "subtype");
  if (auto b = a.find("balances"); b != a.end() && b->is_object())
    if (auto cur = b->find("current"); cur != b->end()) out.current_balance = loose_number(*cur);
  return out;
}

// An entry that is not an object still gives a transaction, without date or amount. The list thus
// grows by one for each received row, which the paging offset depends on, and save_data later
// reports the row as skipped.
PlaidTransaction transaction_from_json(const json& t) {
  PlaidTransaction out;
  if (!t.is_object()) return out;
  out.transaction_id = loose_text(t, "transaction_id").value_or("");
  out.account_id = loose_text(t, "account_id").value_or("");
  out.date = loose_text(t, "date");
  out.name = loose_text(t, "name");
  out.merchant_name = loose_text(t, "merchant_name");
  // A row without an amount has none (the ledger cannot place it).
  auto amt = t.find("amount");
  out.amount = amt != t.end() ? loose_number(*amt) : std::nullopt;
  // The order is kept, since conversion uses only the first entry. A null holds its place as an
  // empty text.
  if (auto cat = t.find("category"); cat != t.end() && cat->is_array()) {
    for (const auto& c : *cat) {
      if (c.is_string()) out.category.push_back(c.get<std::string>());
      else if (c.is_null()) out.category.emplace_back();
      else out.category.push_back(c.dump());
    }
  }
  out.transaction_code = loose_text(t, "transaction_code");
  out.investment_transaction_type = loose_text(t, "investment_transaction_type");
  return out;
}

std::vector<PlaidAccount> accounts_from(const json& reply) {
  std::vector<PlaidAccount> out;
  if (auto it = reply.find("accounts"); it != reply.end() && it->is_array())
    for (const auto& a : *it) out.push_back(account_from_json(a));
  return out;
}

// Appends to the running list, while `received` is the size of this reply alone; the paging loop
// stops when it is 0.
void append_transactions(const json& reply, std::vector<PlaidTransaction>& out, std::size_t& received) {
  received = 0;
  if (auto it = reply.find("transactions"); it != reply.end() && it->is_array()) {
    for (const auto& t : *it) out.push_back(transaction_from_json(t));
    received = it->size();
  }
}

// An empty value counts as missing. The error names the key and the endpoint but quotes nothing
// from the reply, which may hold a token.
std::string required_text(const json& reply, const char* key, std::string_view endpoint) {
  auto v = nonempty(loose_text(reply, key));
  if (!v) throw PlaidTransportError(fmt::format("Bank service answered {} without {}", endpoint, key));
  return *v;
}

}  // namespace

// Accounts without an id are left out because no transaction could be matched to them. If an id
// repeats, the last balance wins.
AccountBalances account_balances(const std::vector<PlaidAccount>& accounts) {
  AccountBalances out;
  for (const auto& a : accounts)
    if (!a.account_id.empty()) out[a.account_id] = a.current_balance;
  return out;
}

// The name is compared in lower case, so "Sandbox" is accepted; any other environment throws
// before a client exists.
PlaidDataRetriever::PlaidDataRetriever(std::string_view env, std::optional<std::string> id,
                                       std::optional<std::string> sec, std::optional<std::string> token)
    : environment(text::lower(env)) {
  if (environment != "sandbox" && environment != "development" && environment != "production")
    throw std::invalid_argument(
        fmt::format("Environment must be 'sandbox', 'development', or 'production', got '{}'", env));
  // An empty argument counts as not given and falls back to the environment variable. If that is
  // missing too, the value stays empty and construction goes on.
  client_id = id && !id->empty() ? *id : env_get("PLAID_CLIENT_ID").value_or("");
  secret = sec && !sec->empty() ? *sec : env_get("PLAID_SECRET").value_or("");
  access_token = nonempty(std::move(token));
  // The client keeps its own strings, so both credentials must be settled before this line.
  client_ = std::make_unique<PlaidApiClient>(plaid_base_url(environment), client_id, secret);

  if (!access_token && environment == "sandbox" && !client_id.empty() && !secret.empty() &&
      !is_test_value(client_id) && !is_test_value(secret)) {
    // A failed attempt does not fail construction; later calls that need a token throw instead.
    // Both fields are reset because the exchange sets the token before it reads the item id.
    try {
      _create_sandbox_access_token();
    } catch (const std::exception&) {
      access_token.reset();
      item_id.reset();
    }
  }
}

// Destroying the unique_ptr needs the complete PlaidApiClient type, which is included here.
PlaidDataRetriever::~PlaidDataRetriever() = default;

// The reference points at the member itself, so it holds only until the token is replaced or
// reset.
const std::string& PlaidDataRetriever::require_access_token() const {
  if (!access_token) throw std::runtime_error(kMissingTokenMessage);
  return *access_token;
}

std::string PlaidDataRetriever::create_link_token(const std::optional<std::string>& user_id) {
  if (client_id.empty() || secret.empty())
    throw std::runtime_error("Client ID and secret must be set to create link token");
  json body = {{"products", json::array({"transactions"})},
               {"client_name", "Fennick"},
               {"country_codes", json::array({"US"})},
               {"language", "en"},
               {"user", {{"client_user_id", user_id ? *user_id : std::string("fennick_user")}}}};
  json reply = client_->post("/link/token/create", body);
  return required_text(reply, "link_token", "/link/token/create");
}

// The members change only once the reply has yielded a token, so a failed exchange leaves the
// earlier one in use. item_id is overwritten even when the reply has none, so an old item is not
// paired with a new token.
std::string PlaidDataRetriever::exchange_public_token(std::string_view public_token) {
  json reply = client_->post("/item/public_token/exchange", json{{"public_token", public_token}});
  std::string token = required_text(reply, "access_token", "/item/public_token/exchange");
  access_token = token;
  item_id = nonempty(loose_text(reply, "item_id"));
  return token;
}

// Works in two requests: the service issues a public token, which then goes through the ordinary
// exchange and so sets access_token and item_id.
std::string PlaidDataRetriever::_create_sandbox_access_token(std::string_view institution_id) {
  if (environment != "sandbox")
    throw std::runtime_error("_create_sandbox_access_token can only be used in sandbox environment");
  json body = {{"institution_id", institution_id}, {"initial_products", json::array({"transactions", "auth"})}};
  json reply = client_->post("/sandbox/public_token/create", body);
  return exchange_public_token(required_text(reply, "public_token", "/sandbox/public_token/create"));
}

std::vector<PlaidAccount> PlaidDataRetriever::get_accounts() {
  const std::string& token = require_access_token();
  return accounts_from(client_->post("/accounts/get", json{{"access_token", token}}));
}

// A missing end means today, and a missing start is counted back from the end: from the 31st of a
// month, 30 days back gives the 1st. days_back is ignored when a start is given.
PlaidData PlaidDataRetriever::get_transactions(std::optional<std::chrono::year_month_day> start_date,
                                               std::optional<std::chrono::year_month_day> end_date,
                                               std::int64_t days_back) {
  const std::string& token = require_access_token();
  using namespace std::chrono;
  year_month_day end = end_date ? *end_date : clock::today();
  if (!end.ok()) throw std::invalid_argument("end_date is not a calendar date");
  // The limit, roughly ten thousand years either way, is checked before the value is narrowed to
  // days, so the calendar arithmetic below cannot overflow.
  if (!start_date && (days_back > 3660000 || days_back < -3660000))
    throw std::invalid_argument(fmt::format("days_back {} is out of range", days_back));
  year_month_day start = start_date ? *start_date : year_month_day{sys_days{end} - days{days_back}};
  if (!start.ok()) throw std::invalid_argument("start_date is not a calendar date");

  json body = {{"access_token", token}, {"start_date", clock::format_date(start)}, {"end_date", clock::format_date(end)}};
  json reply = client_->post("/transactions/get", body);

  PlaidData out;
  out.accounts = accounts_from(reply);
  std::size_t received = 0;
  append_transactions(reply, out.transactions, received);
  // A missing or non-integer total reads as 0, which ends paging after the first reply.
  auto total_of = [](const json& r) -> std::int64_t {
    auto it = r.find("total_transactions");
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  out.total_transactions = total_of(reply);
  out.request_id = loose_text(reply, "request_id").value_or("");

  // Page only when the first answer was not the whole history.
  for (int page = 0; page < kMaxPages && static_cast<std::int64_t>(out.transactions.size()) < out.total_transactions;
       ++page) {
    // The offset is the number of rows held so far. With 100 of 1200 rows in the first reply, full
    // pages are asked for at offsets 100, 600 and 1100.
    json paged = body;
    paged["options"] = {{"count", kPageSize}, {"offset", static_cast<std::int64_t>(out.transactions.size())}};
    json next = client_->post("/transactions/get", paged);
    append_transactions(next, out.transactions, received);
    // An empty page would leave the offset unchanged and repeat the same request, so it ends
    // paging even below the total.
    if (received == 0) break;
    // The total may move while paging; a page without one keeps the earlier figure.
    if (std::int64_t t = total_of(next); t > 0) out.total_transactions = t;
  }
  return out;
}

// Accounts come from their own request, and those in the transactions reply are dropped. The
// request id is that of the transactions.
PlaidData PlaidDataRetriever::get_data(std::int64_t days_back) {
  PlaidData out;
  out.accounts = get_accounts();
  PlaidData tx = get_transactions(std::nullopt, std::nullopt, days_back);
  out.transactions = std::move(tx.transactions);
  out.total_transactions = tx.total_transactions;
  out.request_id = std::move(tx.request_id);
  return out;
}

void SkippedBankRows::add(const BankLinkRecord& r) {
  ++count;
  if (named.size() >= kNamed) return;
  std::string name = r.description ? "\u201c" + *r.description + "\u201d" : std::string("a row without a description");
  if (r.date) name += " on " + *r.date;
  if (r.amount) name += fmt::format(" of {:.2f}", *r.amount);
  name += !r.date && !r.amount ? " (no date and no amount)" : !r.date ? " (no date)" : " (no amount)";
  named.push_back(std::move(name));
}

// Counts add up in full while names stop at the limit; text() reports the difference.
void SkippedBankRows::merge(const SkippedBankRows& other) {
  count += other.count;
  for (const auto& n : other.named)
    if (named.size() < kNamed) named.push_back(n);
}

// Empty when nothing was skipped. A count of 3 with two names ends in "and 1 more".
std::string SkippedBankRows::text() const {
  if (count == 0) return {};
  std::string list;
  for (const auto& n : named) list += (list.empty() ? "" : "; ") + n;
  const auto shown = static_cast<std::int64_t>(named.size());
  if (shown < count) list += fmt::format(" and {} more", count - shown);
  return fmt::format("{} bank {} not saved, without a date or an amount: {}", count,
                     count == 1 ? "row was" : "rows were", list);
}

// These names serve both as insert columns and as keys for bank_link_record_value, which throws
// for one it does not know. A new column therefore has to be added in both places. Types other
// than the two tested get the last list.
std::vector<std::string_view> bank_link_record_fields(std::string_view account_type) {
  if (account_type == "checking_account")
    return {"institution_name", "date", "amount", "description", "category", "credit_debit", "balance",
            "profile_id", "hash_id"};
  if (account_type == "investment_account")
    return {"institution_name", "date", "amount", "description", "action", "profile_id", "hash_id"};
  return {"institution_name", "date", "amount", "description", "category", "profile_id", "hash_id"};
}

Value bank_link_record_value(const BankLinkRecord& r, std::string_view field) {
  if (field == "institution_name") return Value(r.institution_name);
  if (field == "date") return Value(r.date);
  if (field == "amount") return Value(r.amount);
  if (field == "description") return Value(r.description);
  if (field == "category") return Value(r.category);
  if (field == "credit_debit") return Value(r.credit_debit);
  if (field == "balance") return Value(r.balance);
  if (field == "action") return Value(r.action);
  if (field == "profile_id") return Value(static_cast<std::int64_t>(r.profile_id));
  if (field == "hash_id") return Value(r.hash_id);
  throw std::invalid_argument(fmt::format("Unknown bank-link record field '{}'", field));
}

// account_type must be the ledger's own name, as it is compared exactly. The description falls
// back to the merchant name when the transaction name is absent or empty.
BankLinkRecord PlaidDataRetriever::_convert_plaid_transaction_to_record(const PlaidTransaction& t,
                                                                        const AccountBalances& account_info,
                                                                        std::string_view institution_name,
                                                                        std::string_view account_type) const {
  BankLinkRecord r;
  r.institution_name = std::string(institution_name);
  r.date = nonempty(t.date);
  r.amount = t.amount;
  r.category = t.category.empty() ? std::nullopt : std::optional<std::string>(t.category.front());
  r.description = nonempty(t.name);
  if (!r.description) r.description = nonempty(t.merchant_name);

  if (account_type == "checking_account") {
    // The direction is read before the sign is turned: 12.50 becomes a debit of -12.50, and -200 a
    // credit of 200.
    if (r.amount) {
      r.credit_debit = *r.amount > 0 ? "debit" : "credit";
      r.amount = -*r.amount;
    }
    // This is the account's current balance at the fetch, so each row of one account carries the
    // same figure; it is not a running balance.
    if (auto it = account_info.find(t.account_id); it != account_info.end()) r.balance = it->second;
  } else if (account_type == "credit_card") {
    if (r.amount) r.amount = -*r.amount;
  } else if (account_type == "investment_account") {
    // Investment amounts keep the service's sign. The action replaces the category, which this
    // type's column list does not contain.
    r.action = nonempty(t.transaction_code);
    if (!r.action) r.action = nonempty(t.investment_transaction_type);
    r.category.reset();
  }
  return r;
}

}  // namespace corvane::banklink

namespace corvane::banklink {

// Returns the number of rows newly stored, which can be lower than the number received. Without
// data it fetches the last 30 days.
std::int64_t PlaidDataRetriever::save_data(const std::optional<PlaidData>& data, const std::filesystem::path& db_path,
                                           std::string_view institution_name, std::string_view account_type,
                                           const Value& profile_id) {
  // Cleared before anything can return or throw, so the skipped rows of an earlier save are not
  // reported again.
  last_skipped = {};
  PlaidData fetched;
  const PlaidData* source = data ? &*data : nullptr;
  if (!source) {
    fetched = get_data(30);
    source = &fetched;
  }
  // With nothing to store, neither the account type is checked nor the database opened.
  if (source->transactions.empty()) return 0;

  // Table names come from the ledger's constant table, never from the text.
  ledger::AccountType type = ledger::parse_transaction_account_type(account_type);
  // Conversion and column choice compare exact names, so they get the parsed type's name instead
  // of the caller's text.
  std::string_view canonical = ledger::account_type_name(type);
  std::int64_t pid = normalize_profile_id(profile_id);
  AccountBalances info = account_balances(source->accounts);

  std::vector<BankLinkRecord> records;
  records.reserve(source->transactions.size());
  // Identical transactions of one fetch (two coffees of one day) are each
  // kept, numbered as a statement file numbers them. One transaction the
  // service lists twice (the same transaction id) is one row.
  ledger::BatchIdentities identities;
  std::unordered_set<std::string> listed_ids;
  for (const auto& t : source->transactions) {
    // Rows without an id cannot be recognised as repeats and go on. The test comes before the
    // hashing, where a repeat would be numbered as a second identical purchase.
    if (!t.transaction_id.empty() && !listed_ids.insert(t.transaction_id).second) continue;
    BankLinkRecord r = _convert_plaid_transaction_to_record(t, info, institution_name, canonical);
    // The ledger places a row by its day and amount: without either it is
    // skipped and named, not stored half empty.
    if (!r.date || !r.amount) {
      last_skipped.add(r);
      continue;
    }
    r.profile_id = pid;
    // The hash is built from the converted values, after the sign change and the description
    // fallback. A change to the conversion would therefore give an already stored transaction a
    // different hash.
    r.hash_id = identities.hash_id(Value(r.amount), Value(r.date), Value(r.description), Value(r.institution_name));
    records.push_back(std::move(r));
  }

  ledger::DatabaseManager manager(db_path, {}, Value(pid));
  const auto fields = bank_link_record_fields(canonical);
  std::string columns;
  // The column list, the placeholders and the binding loop all follow `fields`, which keeps values
  // and columns in step.
  for (auto f : fields) {
    if (!columns.empty()) columns += ", ";
    columns += db::quote_ident(f);
  }
  std::string sql = fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})",
                                db::quote_ident(ledger::account_table_names(type).plaid), columns,
                                db::placeholders(fields.size()));
  std::int64_t inserted = 0;
  {
    // All rows go into one transaction, so an error midway commits none of them. The block ends
    // the statement and the transaction before the refresh and the close.
    db::Connection& conn = manager.conn();
    db::Transaction tx(conn);
    db::Statement st = conn.prepare(sql);
    for (const auto& r : records) {
      int i = 0;
      // SQLite numbers parameters from 1, hence the increment before use.
      for (auto f : fields) st.bind(++i, bank_link_record_value(r, f));
      st.run();
      // An ignored row reports 0 changes, so only rows really stored are counted. It has to be
      // read before the next write on this connection.
      inserted += conn.changes();
      st.reset();
    }
    tx.commit();
  }
  // Runs after the commit so that it works from the stored rows, and also when no row was new.
  manager.refresh_combined_transactions(type);
  manager.close();
  return inserted;
}

}  // namespace corvane::banklink
