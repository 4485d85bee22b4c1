/*
 * Keeps bank access tokens encrypted, in a file or in a database table, and finds them by label.
 * TokenStorage treats the file as one encrypted JSON object, so a change reads, edits and rewrites
 * the whole of it under the mutex for its path. The two stores add the profile: the file store
 * puts it before the label, the SQLite store keeps it in a column. When the table has no token,
 * the SQLite store asks the file store and copies the answer into its table. Both use the same
 * default key, and tokens written under another key no longer decrypt.
 */
#include "banklink/token_store.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "banklink/banklink_common.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ledger/app_paths.h"

namespace corvane::banklink {

namespace fs = std::filesystem;

// A key from the environment is used as it stands. Otherwise 32 bytes are derived from the home
// directory's path and the salt, then base64url encoded. The result must come out the same on each
// run: a moved home directory or a changed salt yields another key, and tokens stored before can't
// be read with it.
std::string default_encryption_key() {
  if (auto key = env_nonempty("FENNICK_TOKEN_KEY")) return *key;
  std::string password = app_paths::home_dir().string();
  std::string salt = env_nonempty("FENNICK_TOKEN_SALT").value_or(std::string(DEFAULT_TOKEN_KEY_SALT));
  std::string derived(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        TOKEN_KEY_PBKDF2_ITERATIONS, EVP_sha256(), static_cast<int>(derived.size()),
                        reinterpret_cast<unsigned char*>(derived.data())) != 1)
    throw std::runtime_error("token key derivation failed");
  std::string key = base64url_encode(derived);
  OPENSSL_cleanse(derived.data(), derived.size());
  return key;
}

fs::path default_token_file_path() { return app_paths::home_dir() / ".fennick" / "tokens.enc"; }

namespace {

// Files set aside under the same time stamp would share a name, so "-1", "-2" and so on are tried
// until a free one turns up.
fs::path unreadable_aside_path(const fs::path& path) {
  std::string base = path.filename().string() + ".unreadable-" + clock::utc_file_stamp();
  fs::path candidate = path.parent_path() / base;
  std::error_code ec;
  for (int n = 1; fs::exists(candidate, ec) && n < 1000; ++n)
    candidate = path.parent_path() / (base + "-" + std::to_string(n));
  return candidate;
}

}  // namespace

TokenStorage::TokenStorage(std::optional<fs::path> storage_path, std::optional<std::string> key)
    : path_(storage_path ? *storage_path : default_token_file_path()),
      cipher_(key ? *key : default_encryption_key()) {
  // Only the default location gets its folder here; for a path given by the caller, write_entries
  // creates it at the first write.
  if (!storage_path) create_private_directories(path_.parent_path());
}

// Separates a file that is absent (exists false) from one that is there but can't be used (exists
// true, readable false); save_token depends on the difference. It takes no lock, so callers hold
// the file mutex.
TokenStorage::Contents TokenStorage::read_contents() const {
  Contents out;
  std::error_code ec;
  if (!fs::exists(path_, ec)) return out;
  out.exists = true;
  auto raw = read_file(path_);
  if (!raw) return out;
  auto plain = cipher_.try_decrypt(text::trim_ascii(*raw));
  if (!plain || !text::is_valid_utf8(*plain)) return out;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the test below. The ordered type keeps the entries in file order.
  auto doc = nlohmann::ordered_json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) return out;  // not a file this program wrote
    out.entries.emplace_back(it.key(), it.value().get<std::string>());
  }
  out.readable = true;
  return out;
}

// Replaces the whole file, so the caller must hold the file mutex from its read to this write, or
// another thread's change could be lost. Encryption comes before any disk work: if it throws, the
// file stays as it was.
void TokenStorage::write_entries(const TokenEntries& entries) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [k, v] : entries) doc[k] = v;
  std::string plain = doc.dump();
  std::string token = cipher_.encrypt(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  create_private_directories(path_.parent_path());
  atomic_write_file(path_, token, PRIVATE_FILE_MODE);
}

std::optional<fs::path> TokenStorage::save_token(std::string_view access_token, std::string_view label) {
  std::lock_guard lock(file_mutex(path_));
  Contents c = read_contents();
  std::optional<fs::path> moved;
  if (c.exists && !c.readable) {
    // Never overwrite what may be someone's only copy of their tokens.
    fs::path aside = unreadable_aside_path(path_);
    // This form of rename throws on failure, so the write below is not reached and the unreadable
    // file stays where it is.
    fs::rename(path_, aside);
    moved = aside;
    std::cout << "Warning: the bank-token file " << path_.string()
              << " could not be read with the current key; it was moved aside to " << aside.string()
              << " before saving" << std::endl;
  }
  bool found = false;
  for (auto& [k, v] : c.entries) {
    if (k == label) {
      v = std::string(access_token);
      found = true;
      break;
    }
  }
  if (!found) c.entries.emplace_back(std::string(label), std::string(access_token));
  write_entries(c.entries);
  return moved;
}

TokenEntries TokenStorage::load_all_tokens() const {
  std::lock_guard lock(file_mutex(path_));
  return read_contents().entries;
}

// Takes no lock itself, because load_all_tokens locks while it reads.
std::optional<std::string> TokenStorage::load_token(std::string_view label) const {
  for (auto& [k, v] : load_all_tokens())
    if (k == label) return v;
  return std::nullopt;
}

bool TokenStorage::delete_token(std::string_view label) {
  std::lock_guard lock(file_mutex(path_));
  Contents c = read_contents();
  auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) { return e.first == label; });
  if (it == c.entries.end()) return false;
  c.entries.erase(it);
  // When the last entry goes, the file is removed instead of being rewritten as an empty object.
  if (c.entries.empty()) {
    fs::remove(path_);
  } else {
    write_entries(c.entries);
  }
  return true;
}

std::vector<std::string> TokenStorage::list_tokens() const {
  std::vector<std::string> out;
  for (auto& [k, v] : load_all_tokens()) out.push_back(k);
  return out;
}

std::size_t TokenStorage::delete_tokens_with_prefix(std::string_view prefix) {
  std::lock_guard lock(file_mutex(path_));
  Contents c = read_contents();
  const std::size_t before = c.entries.size();
  // substr stops at the end of a short label, which then compares unequal. The "::" in the prefix
  // keeps profiles apart: "1::" matches "1::main" but not "11::main". An empty prefix would match
  // every entry.
  std::erase_if(c.entries, [&](const auto& e) { return std::string_view(e.first).substr(0, prefix.size()) == prefix; });
  const std::size_t removed = before - c.entries.size();
  if (removed == 0) return 0;
  if (c.entries.empty())
    fs::remove(path_);
  else
    write_entries(c.entries);
  return removed;
}

std::size_t delete_profile_token_file_entries(std::int64_t profile_id, const std::optional<fs::path>& token_file) {
  const fs::path path = token_file ? *token_file : default_token_file_path();
  std::error_code ec;
  // Checked first so that no key is derived when there is nothing to delete.
  if (!fs::exists(path, ec)) return 0;
  TokenStorage storage(path);
  return storage.delete_tokens_with_prefix(std::to_string(profile_id) + "::");
}

// ---------------------------------------------------------------------------

TokenStore::TokenStore(const Value& id) : profile_id(normalize_profile_id(id)) {}

EncryptedFileTokenStore::EncryptedFileTokenStore(const Value& id) : TokenStore(id), storage_() {}

// Lets SQLiteTokenStore pass on the key it already holds, which saves a second key derivation.
EncryptedFileTokenStore::EncryptedFileTokenStore(const Value& id, std::string key)
    : TokenStore(id), storage_(std::nullopt, std::move(key)) {}

std::string EncryptedFileTokenStore::entry_key(std::string_view label) const {
  return std::to_string(profile_id) + "::" + std::string(label);
}

void EncryptedFileTokenStore::save_token(std::string_view access_token, std::string_view label) {
  storage_.save_token(access_token, entry_key(label));
}

// The profile's own entry wins if it is not empty. Profile 1 may also use an entry stored under
// the bare label, which is then copied to the prefixed key. With only "main" in the file, profile
// 1 gets that token and the file gains "1::main", while profile 2 gets none.
std::optional<std::string> EncryptedFileTokenStore::load_token(std::string_view label) {
  TokenEntries all = storage_.load_all_tokens();
  std::string key = entry_key(label);
  const std::string* bare = nullptr;
  for (const auto& [k, v] : all) {
    if (k == key && !v.empty()) return v;
    if (k == label) bare = &v;
  }
  if (profile_id != 1 || !bare || bare->empty()) return std::nullopt;
  std::string token = *bare;
  try {
    storage_.save_token(token, key);
  } catch (const std::exception&) {
    // The bare entry stays; the next load copies again.
  }
  return token;
}

bool EncryptedFileTokenStore::delete_token(std::string_view label) {
  bool removed = storage_.delete_token(entry_key(label));
  // The bare entry has to go too, or the next load_token would copy it back under the prefixed
  // key. The call stands left of the || so that it runs even when the first deletion succeeded.
  if (profile_id == 1) removed = storage_.delete_token(label) || removed;
  return removed;
}

std::vector<std::string> EncryptedFileTokenStore::list_labels() {
  std::string prefix = std::to_string(profile_id) + "::";
  std::vector<std::string> out;
  // Entries of other profiles and bare labels are passed over; for profile 1, "1::main" is listed
  // as "main".
  for (const auto& k : storage_.list_tokens())
    if (k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0) out.push_back(k.substr(prefix.size()));
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// The UNIQUE pair is what the ON CONFLICT clause in save_token refers to; SQLite rejects that
// statement without a matching constraint.
constexpr std::string_view kCreateTokensTable = R"sql(
CREATE TABLE IF NOT EXISTS plaid_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  profile_id INTEGER NOT NULL DEFAULT 1,
  token_label TEXT NOT NULL,
  token_encrypted TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(profile_id, token_label)
))sql";

}  // namespace

// Members are initialised in the order of their declaration, so key_ must be declared before
// cipher_, which is built from it. Creating the table here lets the other methods rely on it.
SQLiteTokenStore::SQLiteTokenStore(fs::path path, const Value& id)
    : TokenStore(id), db_path(std::move(path)), key_(default_encryption_key()), cipher_(key_) {
  db::Connection conn(db_path);
  conn.exec(kCreateTokensTable);
}

SQLiteTokenStore::~SQLiteTokenStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

void SQLiteTokenStore::save_token(std::string_view access_token, std::string_view label) {
  std::string ciphertext = cipher_.encrypt(access_token);
  std::string now = utc_iso_now();
  db::Connection conn(db_path);
  // Saving an existing label again replaces the ciphertext and updated_at but leaves created_at at
  // the time of the first save.
  conn.execute(
      "INSERT INTO plaid_tokens (profile_id, token_label, token_encrypted, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(profile_id, token_label) DO UPDATE SET "
      "token_encrypted = excluded.token_encrypted, updated_at = excluded.updated_at",
      profile_id, label, ciphertext, now, now);
}

// A row with text in it settles the answer, whether or not it decrypts. Only a missing or empty
// row leads to the token file, and a token found there is saved to the table, so the next load is
// answered from the row. The file entry stays.
std::optional<std::string> SQLiteTokenStore::load_token(std::string_view label) {
  std::optional<std::string> ciphertext;
  {
    // The inner block closes this connection before save_token opens its own further down.
    db::Connection conn(db_path);
    if (auto v = conn.scalar("SELECT token_encrypted FROM plaid_tokens WHERE profile_id = ? AND token_label = ?",
                             profile_id, label))
      ciphertext = v->text();
  }
  if (ciphertext && !ciphertext->empty()) {
    // A row that no longer decrypts (the key changed) is no token; the token
    // file is not asked in its place.
    auto plain = cipher_.try_decrypt(*ciphertext);
    if (!plain || !text::is_valid_utf8(*plain)) return std::nullopt;
    return plain;
  }
  EncryptedFileTokenStore file_store(profile_id, key_);
  auto token = file_store.load_token(label);
  if (!token) return std::nullopt;
  try {
    save_token(*token, label);
  } catch (const std::exception&) {
    // The token file still answers next time.
  }
  return token;
}

// Both places are cleared, since a token left in the file would be found by the next load_token
// and copied back into the table. If the file step throws, the result still tells whether a row
// was deleted.
bool SQLiteTokenStore::delete_token(std::string_view label) {
  bool removed = false;
  {
    db::Connection conn(db_path);
    conn.execute("DELETE FROM plaid_tokens WHERE profile_id = ? AND token_label = ?", profile_id, label);
    removed = conn.changes() > 0;
  }
  try {
    EncryptedFileTokenStore file_store(profile_id, key_);
    removed = file_store.delete_token(label) || removed;
  } catch (const std::exception&) {
    // The table was the store of record; a token-file clean-up failure is not one.
  }
  return removed;
}

// Reads the table alone, so a label that exists only in the token file appears after load_token
// has copied it.
std::vector<std::string> SQLiteTokenStore::list_labels() {
  db::Connection conn(db_path);
  auto st = conn.prepare("SELECT token_label FROM plaid_tokens WHERE profile_id = ? ORDER BY token_label");
  st.bind_all(profile_id);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.col_text(0));
  return out;
}

// ---------------------------------------------------------------------------

std::unique_ptr<TokenStore> get_token_store(const Value& profile_id, const fs::path& db_path,
                                            const std::optional<std::string>& backend) {
  // The argument goes before the environment variable. After trimming and lower-casing, " File "
  // selects the file store; a name not recognised below selects the SQLite store, just as "db"
  // does.
  std::string choice = backend ? *backend : env_get("FENNICK_TOKEN_BACKEND").value_or("db");
  choice = text::lower(text::strip(choice));
  if (choice == "file" || choice == "encrypted_file" || choice == "local")
    return std::make_unique<EncryptedFileTokenStore>(profile_id);
  return std::make_unique<SQLiteTokenStore>(db_path, profile_id);
}

namespace {

// Matches, from the start of the line: optional white space, "export", white
// space, "PLAID_ACCESS_TOKEN", optional white space, "=", optional white
// space, a quote, one or more characters that are no quote, a quote. Letters
// in any case. Returns the text between the quotes.
std::optional<std::string> match_token_line(const std::u32string& line) {
  // The cursor shared by the helpers below. It never passes the end of the line, so the
  // subtraction in word can't wrap around, and word moves it only after a full match.
  std::size_t i = 0;
  auto skip_space = [&] {
    std::size_t start = i;
    while (i < line.size() && text::is_space(line[i])) ++i;
    return i - start;
  };
  auto word = [&](std::string_view w) {
    if (line.size() - i < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      char32_t c = line[i + k];
      // Only ASCII letters are folded, so other characters have to match exactly.
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      char32_t e = static_cast<unsigned char>(w[k]);
      if (e >= 'A' && e <= 'Z') e = e - 'A' + 'a';
      if (c != e) return false;
    }
    i += w.size();
    return true;
  };
  auto is_quote = [](char32_t c) { return c == U'"' || c == U'\''; };
  skip_space();
  if (!word("export")) return std::nullopt;
  if (skip_space() == 0) return std::nullopt;
  if (!word("PLAID_ACCESS_TOKEN")) return std::nullopt;
  skip_space();
  if (i >= line.size() || line[i] != U'=') return std::nullopt;
  ++i;
  skip_space();
  if (i >= line.size() || !is_quote(line[i])) return std::nullopt;
  std::size_t start = ++i;
  while (i < line.size() && !is_quote(line[i])) ++i;
  // Rejects an empty value and one without a closing quote. Either kind of quote ends the value,
  // whichever opened it, and the rest of the line is ignored: export PLAID_ACCESS_TOKEN = 'abc' #
  // note gives abc.
  if (i == start || i >= line.size()) return std::nullopt;
  return text::from_u32(std::u32string_view(line).substr(start, i - start));
}

}  // namespace

std::optional<std::string> get_token_from_zshrc(const std::optional<fs::path>& zshrc_path) {
  fs::path path = zshrc_path ? *zshrc_path : app_paths::home_dir() / ".zshrc";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto raw = read_file(path);
  if (!raw) return std::nullopt;
  // The first matching line wins, even if a later line sets the variable again.
  for (std::string_view line : split_lines(*raw)) {
    // A line that is not UTF-8 is a read error, which ends the search.
    if (!text::is_valid_utf8(line)) return std::nullopt;
    if (auto token = match_token_line(text::to_u32(line))) return token;
  }
  return std::nullopt;
}

// The label is looked up exactly as given, with no profile put before it, so an entry saved for a
// profile is found only by its full key, such as "1::main". An empty stored token counts as
// missing and leads to the environment variable.
std::optional<std::string> get_access_token_from_storage(std::string_view label) {
  TokenStorage storage;
  if (auto token = storage.load_token(label); token && !token->empty()) return token;
  return env_nonempty("PLAID_ACCESS_TOKEN");
}

}  // namespace corvane::banklink
