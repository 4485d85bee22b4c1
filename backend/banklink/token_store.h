// Access tokens of bank links, kept encrypted at rest and scoped per profile.
//
// Two back ends sit behind one interface (`TokenStore`): the table
// `plaid_tokens` in the ledger database (the default) and the older encrypted
// token file `~/.fennick/tokens.enc`, still consulted for tokens saved before
// the table existed. Both encrypt with the same key (`default_encryption_key`).
//
// Without FENNICK_TOKEN_KEY the key is derived from the home folder path and a
// salt that is the same on every installation unless FENNICK_TOKEN_SALT is
// set: anyone who can read the database or the token file and knows the home
// folder path can then decrypt the tokens, so they are only obfuscated. Set
// FENNICK_TOKEN_KEY (a Fernet key) to have them truly encrypted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "banklink/fernet.h"
#include "common/value.h"

namespace corvane::banklink {

// The salt of the key derivation when FENNICK_TOKEN_SALT is unset (27 bytes).
inline constexpr std::string_view DEFAULT_TOKEN_KEY_SALT = "corvane-budgeting-token-kdf";
inline constexpr int TOKEN_KEY_PBKDF2_ITERATIONS = 100000;

// FENNICK_TOKEN_KEY when set and not empty; otherwise the URL-safe base64 text
// of PBKDF2-HMAC-SHA256(home folder path, salt, 100000 iterations, 32 bytes),
// the salt being FENNICK_TOKEN_SALT when set and not empty, else the default
// above. Resolved anew on every call.
std::string default_encryption_key();

// ~/.fennick/tokens.enc
std::filesystem::path default_token_file_path();

// Entry keys and tokens of the token file, in the order first saved.
using TokenEntries = std::vector<std::pair<std::string, std::string>>;

// Owner of one token file: a single Fernet token whose plaintext is a JSON
// object of entry key -> access token. Every change rewrites the whole file
// atomically (mode 0600) under a process-wide lock on the file. A file that
// exists but cannot be decrypted or parsed reads as empty, and is moved aside
// (`tokens.enc.unreadable-<UTC stamp>`) before a save writes a new one.
class TokenStorage {
 public:
  // The path defaults to the token file, the key to default_encryption_key().
  // With the default path the folder is created (mode 0700) when missing.
  // Throws FernetKeyError for a key that is not a Fernet key.
  explicit TokenStorage(std::optional<std::filesystem::path> storage_path = std::nullopt,
                        std::optional<std::string> key = std::nullopt);

  // Sets the entry (a new key goes last) and rewrites the file. Returns the
  // path an unreadable earlier file was moved to, if that happened.
  std::optional<std::filesystem::path> save_token(std::string_view access_token, std::string_view label = "default");
  std::optional<std::string> load_token(std::string_view label = "default") const;
  TokenEntries load_all_tokens() const;
  // False when the entry is absent (the file is left alone). Removing the
  // last entry removes the file.
  bool delete_token(std::string_view label = "default");
  std::vector<std::string> list_tokens() const;
  // Removes every entry whose key begins with `prefix` in one rewrite (the
  // file goes when nothing is left); an unreadable file is left alone.
  // Returns the number removed.
  std::size_t delete_tokens_with_prefix(std::string_view prefix);

  const std::filesystem::path& storage_path() const { return path_; }

 private:
  struct Contents {
    bool exists = false;
    bool readable = false;
    TokenEntries entries;
  };
  Contents read_contents() const;
  void write_entries(const TokenEntries& entries) const;

  std::filesystem::path path_;
  Fernet cipher_;
};

// One profile's access tokens, named by token label (compared exactly).
class TokenStore {
 public:
  explicit TokenStore(const Value& profile_id);
  virtual ~TokenStore() = default;

  // Stores the token under the label, replacing an earlier one.
  virtual void save_token(std::string_view access_token, std::string_view label) = 0;
  // The token, or nullopt when nothing is stored.
  virtual std::optional<std::string> load_token(std::string_view label) = 0;
  // True when something was removed.
  virtual bool delete_token(std::string_view label) = 0;
  virtual std::vector<std::string> list_labels() = 0;

  std::int64_t profile_id;
};

// Token-file back end: entries keyed "<profile id>::<label>". Profile 1 also
// reads entries saved under the bare label before profiles existed (and copies
// a found one under its prefixed key).
class EncryptedFileTokenStore : public TokenStore {
 public:
  explicit EncryptedFileTokenStore(const Value& profile_id = Value(1));
  // With a key already derived (default_encryption_key() is slow on purpose).
  EncryptedFileTokenStore(const Value& profile_id, std::string key);

  void save_token(std::string_view access_token, std::string_view label) override;
  std::optional<std::string> load_token(std::string_view label) override;
  bool delete_token(std::string_view label) override;
  std::vector<std::string> list_labels() override;

 private:
  std::string entry_key(std::string_view label) const;
  TokenStorage storage_;
};

// Table back end over `plaid_tokens`; every operation opens and closes its own
// connection. A label missing from the table is looked up in the token file
// once and copied into the table when found there.
class SQLiteTokenStore : public TokenStore {
 public:
  SQLiteTokenStore(std::filesystem::path db_path, const Value& profile_id = Value(1));
  ~SQLiteTokenStore() override;

  void save_token(std::string_view access_token, std::string_view label) override;
  std::optional<std::string> load_token(std::string_view label) override;
  bool delete_token(std::string_view label) override;
  std::vector<std::string> list_labels() override;

  const std::filesystem::path db_path;

 private:
  std::string key_;  // derived once; the token file it falls back to uses it too
  Fernet cipher_;
};

// Removes a deleted profile's entries ("<profile id>::<label>") from the
// token file (default: the one under the home folder). Nothing happens, and
// no key is derived, when the file does not exist. Returns the number removed.
std::size_t delete_profile_token_file_entries(std::int64_t profile_id,
                                              const std::optional<std::filesystem::path>& token_file = std::nullopt);

// The store chosen by `backend`, else FENNICK_TOKEN_BACKEND, else "db"
// (trimmed, lower-cased): "file", "encrypted_file" and "local" choose the
// token file, anything else the table in `db_path`.
std::unique_ptr<TokenStore> get_token_store(const Value& profile_id, const std::filesystem::path& db_path,
                                            const std::optional<std::string>& backend = std::nullopt);

// Legacy single-token sources (read only; nothing ever writes them).
// The quoted value of the first `export PLAID_ACCESS_TOKEN=...` line of the
// shell start-up file (~/.zshrc by default); nullopt when there is none or
// the file cannot be read.
std::optional<std::string> get_token_from_zshrc(const std::optional<std::filesystem::path>& zshrc_path = std::nullopt);
// The token file's entry under the bare label, else PLAID_ACCESS_TOKEN.
std::optional<std::string> get_access_token_from_storage(std::string_view label = "default");

}  // namespace corvane::banklink
