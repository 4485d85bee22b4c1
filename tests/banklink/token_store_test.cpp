/*
 * Checks how access tokens are stored, from key derivation to the two back ends and the fallbacks
 * between them. TokenStorage works on the raw labels of the encrypted file,
 * EncryptedFileTokenStore puts a profile prefix such as "2::" before them, and SQLiteTokenStore
 * keeps encrypted rows per profile and turns to the file when it has no row. Tests often write
 * through one of these and read through another, or decrypt the file or row directly, to see what
 * was really stored. The stores read their key and paths from the environment, so it must be set
 * before a store is made.
 */
#include "banklink/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <regex>

#include "banklink/banklink_common.h"
#include "banklink/plaid_connections.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ClockGuard;
using corvane::testing::EnvGuard;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// The mask drops the file-type bits, so the result compares directly with values such as 0600. If
// stat fails, the expectation reports it and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A home folder of its own and a fixed key (the derivation is tested apart).
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing HOME at a temporary folder keeps the tests off the real token file, and clearing
    // the other variables keeps the settings of the machine from choosing the salt, back end or
    // token.
    env.set("HOME", home.path().string());
    env.set("FENNICK_TOKEN_KEY", kKey);
    env.set("FENNICK_TOKEN_SALT", std::nullopt);
    env.set("FENNICK_TOKEN_BACKEND", std::nullopt);
    env.set("PLAID_ACCESS_TOKEN", std::nullopt);
  }
  fs::path token_file() const { return home.path() / ".fennick" / "tokens.enc"; }
  // Writes the token file with the given plaintext entries, in order.
  void write_entries(const TokenEntries& entries) {
    // The ordered type keeps entries as given; the default json object would sort its keys, and
    // the tests that check label order would then prove nothing.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [k, v] : entries) doc[k] = v;
    fs::create_directories(token_file().parent_path());
    write_text(token_file(), Fernet(kKey).encrypt(doc.dump()));
  }
  fs::path db() const { return home.path() / "ledger.db"; }

  TempDir home;
  EnvGuard env;
};

TEST(TokenKey, DerivedFromHomeAndSaltUnlessGiven) {
  EnvGuard env;
  // A given key takes precedence over derivation, so it must be absent for the HOME and salt cases
  // to test anything.
  env.set("FENNICK_TOKEN_KEY", std::nullopt);
  env.set("FENNICK_TOKEN_SALT", std::nullopt);
  env.set("HOME", "/home/alex");
  // PBKDF2-HMAC-SHA256("/home/alex", "corvane-budgeting-token-kdf", 100000, 32), URL-safe base64.
  EXPECT_EQ(default_encryption_key(), "aX0M4z-rAfewlIFDc5Dag_nzYi4SS5xer0FJ4zAhXcI=");
  env.set("FENNICK_TOKEN_SALT", "another-salt");
  EXPECT_EQ(default_encryption_key(), "_r9qzLJNBP0BT7z2HtAx2SI5MxBqZqcI3niwnm3IGoA=");
  // An empty salt counts as unset: the result equals the first one.
  env.set("FENNICK_TOKEN_SALT", "");
  EXPECT_EQ(default_encryption_key(), "aX0M4z-rAfewlIFDc5Dag_nzYi4SS5xer0FJ4zAhXcI=");
  env.set("FENNICK_TOKEN_KEY", kKey);
  EXPECT_EQ(default_encryption_key(), kKey);
  // 27 is the length of the default salt text without a terminating zero; a counted terminator
  // would change the derived key.
  EXPECT_EQ(DEFAULT_TOKEN_KEY_SALT.size(), 27u);
}

TEST(TokenKey, ProfileIdsNormalise) {
  struct Case {
    Value in;
    std::int64_t out;
  };
  // Whatever does not give a positive number falls back to profile 1. Text is trimmed before it is
  // read, and 2.9 is cut to 2, not rounded to 3.
  const Case cases[] = {{Value(), 1}, {Value("abc"), 1}, {Value(0), 1},     {Value(-4), 1},
                        {Value("3"), 3}, {Value(" 7 "), 7}, {Value(2.9), 2}, {Value(5), 5}};
  for (const auto& c : cases) EXPECT_EQ(normalize_profile_id(c.in), c.out) << c.in.text().value_or("null");
  EnvGuard env;
  TempDir home;
  env.set("HOME", home.path().string());
  env.set("FENNICK_TOKEN_KEY", kKey);
  // The stores normalise the id themselves, so callers may pass raw values.
  EXPECT_EQ(EncryptedFileTokenStore(Value("x")).profile_id, 1);
  EXPECT_EQ(SQLiteTokenStore(home / "a.db", Value(-2)).profile_id, 1);
}

TEST_F(TokenStoreTest, FileIsPrivateOrderedAndHoldsNoPlainToken) {
  TokenStorage storage;
  // Making the storage is enough to create the folder, but the file appears only with the first
  // save.
  ASSERT_TRUE(fs::is_directory(token_file().parent_path())) << "created with the default path, also for reads";
  EXPECT_EQ(mode_of(token_file().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(token_file()));

  storage.save_token("access-production-aaa", "b-label");
  storage.save_token("access-production-bbb", "a-label");
  storage.save_token("access-production-ccc", "b-label");  // replaced in place
  EXPECT_EQ(mode_of(token_file()), 0600u);
  // The order is that of first saving, not alphabetical, and saving b-label again keeps its place
  // at the front.
  EXPECT_EQ(storage.list_tokens(), (std::vector<std::string>{"b-label", "a-label"}));
  EXPECT_EQ(storage.load_token("b-label"), "access-production-ccc");
  EXPECT_EQ(storage.load_token("nothing"), std::nullopt);

  std::string raw = read_text(token_file());
  EXPECT_EQ(raw.find("access-production"), std::string::npos);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  // Decrypting the raw text pins the stored format: compact JSON in entry order, with no trace of
  // the replaced token.
  EXPECT_EQ(Fernet(kKey).decrypt(raw), R"({"b-label":"access-production-ccc","a-label":"access-production-bbb"})");
}

TEST_F(TokenStoreTest, DeletingTheLastEntryRemovesTheFile) {
  TokenStorage storage;
  storage.save_token("t1", "one");
  storage.save_token("t2", "two");
  std::string before = read_text(token_file());
  EXPECT_FALSE(storage.delete_token("absent"));
  // Fernet output carries a random IV, so even rewriting the same entries would change the bytes;
  // equal text therefore shows that nothing was written.
  EXPECT_EQ(read_text(token_file()), before) << "an absent label leaves the file untouched";
  EXPECT_TRUE(storage.delete_token("one"));
  EXPECT_EQ(storage.list_tokens(), std::vector<std::string>{"two"});
  EXPECT_TRUE(storage.delete_token("two"));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_TRUE(storage.load_all_tokens().empty());
}

TEST_F(TokenStoreTest, UnreadableFileIsMovedAsideBeforeASave) {
  fs::create_directories(token_file().parent_path());
  // Encrypting under a freshly generated key makes a well-formed file that the fixture's key
  // cannot open.
  write_text(token_file(), Fernet(Fernet::generate_key()).encrypt(R"({"1::old":"tok-old"})"));
  std::string original = read_text(token_file());
  TokenStorage storage;
  EXPECT_TRUE(storage.load_all_tokens().empty()) << "a foreign key reads as empty";
  // Reading and deleting leave such a file alone; only a save, which would overwrite it, moves it
  // aside.
  EXPECT_FALSE(storage.delete_token("1::old"));
  EXPECT_EQ(read_text(token_file()), original);

  // The fixed clock makes the name of the moved file predictable: 08:00 UTC on 9 March 2024
  // becomes 20240309T080000Z.
  ClockGuard clock(std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{8});
  auto aside = storage.save_token("tok-new", "1::new");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->filename(), "tokens.enc.unreadable-20240309T080000Z");
  EXPECT_EQ(read_text(*aside), original) << "the old file is kept byte for byte";
  EXPECT_EQ(storage.load_all_tokens(), (TokenEntries{{"1::new", "tok-new"}}));
  EXPECT_FALSE(storage.save_token("tok-2", "1::other")) << "a readable file is not moved";

  // Neither are files that decrypt but hold no token mapping.
  for (const char* plain : {"[1,2]", "not json", R"({"k": 5})"}) {
    // The three texts stand for a wrong JSON type, invalid JSON and a mapping whose value is not
    // text. In each case the save must return the path of the moved file.
    write_text(token_file(), Fernet(kKey).encrypt(plain));
    EXPECT_TRUE(TokenStorage().save_token("t", "k").has_value()) << plain;
  }
}

TEST_F(TokenStoreTest, FileBackEndScopesLabelsByProfile) {
  // 22::z catches a prefix check that compares only the digit 2, and the bare y catches a lookup
  // that ignores the prefix for profile 2.
  write_entries({{"1::x", "tok-1x"}, {"2::y", "tok-2y"}, {"22::z", "tok-22z"}, {"y", "tok-bare-y"}});
  EncryptedFileTokenStore p2(2);
  EXPECT_EQ(p2.list_labels(), std::vector<std::string>{"y"});
  EXPECT_EQ(p2.load_token("y"), "tok-2y");
  EXPECT_EQ(p2.load_token("z"), std::nullopt);
  EXPECT_EQ(p2.load_token("x"), std::nullopt);

  p2.save_token("tok-2w", "w");
  // Reading through the unscoped storage shows the full label under which the entry was saved.
  EXPECT_EQ(TokenStorage().load_token("2::w"), "tok-2w");
  EXPECT_EQ(EncryptedFileTokenStore(3).list_labels(), std::vector<std::string>{});
}

TEST_F(TokenStoreTest, ProfileOneFallsBackToBareLabels) {
  write_entries({{"default", "tok-default"}, {"item-9", "tok-item"}});
  EXPECT_EQ(EncryptedFileTokenStore(2).load_token("item-9"), std::nullopt) << "other profiles never read bare labels";

  EncryptedFileTokenStore p1(1);
  EXPECT_EQ(p1.load_token("item-9"), "tok-item");
  // Loading the bare item-9 also saved a copy as 1::item-9 at the end, while the bare entry
  // stayed. That copy is why list_labels reports item-9 below but not default.
  EXPECT_EQ(TokenStorage().list_tokens(), (std::vector<std::string>{"default", "item-9", "1::item-9"}));
  EXPECT_EQ(p1.list_labels(), std::vector<std::string>{"item-9"}) << "bare entries are not listed";

  // Both entries have to go, because a remaining bare one would be found again by the next load.
  EXPECT_TRUE(p1.delete_token("item-9"));
  EXPECT_EQ(TokenStorage().list_tokens(), std::vector<std::string>{"default"}) << "both entries removed";
  EXPECT_TRUE(p1.delete_token("default")) << "true when only the bare entry existed";
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(TokenStoreTest, BackEndChoice) {
  struct Case {
    std::optional<std::string> env_value;
    std::optional<std::string> argument;
    bool file;
  };
  // The argument wins over the variable, as in the file/db row, and with neither set the table is
  // used. Names are matched without regard to case or surrounding spaces.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {" File ", std::nullopt, true}, {"ENCRYPTED_FILE", std::nullopt, true},
      {"local", std::nullopt, true},       {"sqlite", std::nullopt, false}, {"db", std::nullopt, false},
      {"file", "db", false},               {std::nullopt, "local", true},
  };
  for (const auto& c : cases) {
    env.set("FENNICK_TOKEN_BACKEND", c.env_value);
    auto store = get_token_store(Value(4), db(), c.argument);
    bool is_file = dynamic_cast<EncryptedFileTokenStore*>(store.get()) != nullptr;
    EXPECT_EQ(is_file, c.file) << c.env_value.value_or("<unset>") << " / " << c.argument.value_or("<none>");
    EXPECT_EQ(store->profile_id, 4);
  }
}

TEST_F(TokenStoreTest, InvalidKeyFailsEitherBackEnd) {
  env.set("FENNICK_TOKEN_KEY", "not-a-fernet-key");
  // The key is checked when the store is made, so a bad one shows up before any token is read or
  // written.
  EXPECT_THROW(EncryptedFileTokenStore(1), FernetKeyError);
  EXPECT_THROW(SQLiteTokenStore(db(), 1), FernetKeyError);
  EXPECT_THROW(get_token_store(1, db()), FernetKeyError);
}

TEST_F(TokenStoreTest, TableBackEndSavesEncryptedRowsPerProfile) {
  using namespace std::chrono;
  // Both stores share one database and use the label b, so a row keyed by label alone would let
  // one profile overwrite the other.
  SQLiteTokenStore p1(db(), 1), p2(db(), 2);
  {
    ClockGuard clock(sys_days{2024y / January / 2} + 3h + 4min + 5s);
    p1.save_token("tok-b", "b");
    p1.save_token("tok-B", "B");
    p2.save_token("tok-other", "b");
  }
  {
    // The second save of b happens under a later clock, which separates the two stamps checked
    // below: created_at keeps January and updated_at moves to February.
    ClockGuard clock(sys_days{2024y / February / 1} + 0s);
    p1.save_token("tok-b2", "b");
  }
  EXPECT_EQ(p1.load_token("b"), "tok-b2");
  EXPECT_EQ(p2.load_token("b"), "tok-other");
  // B (0x42) sorts before b (0x62), and the two are separate labels; a case-insensitive column
  // would merge them.
  EXPECT_EQ(p1.list_labels(), (std::vector<std::string>{"B", "b"})) << "byte order";
  EXPECT_EQ(p2.list_labels(), std::vector<std::string>{"b"});

  db::Connection conn(db());
  auto rows = conn.query(
      "SELECT token_encrypted, created_at, updated_at FROM plaid_tokens WHERE profile_id = 1 AND token_label = 'b'");
  ASSERT_EQ(rows.row_count(), 1u);
  // The column is read past the store and decrypted here, which shows that it holds ciphertext
  // under the same key the file uses.
  EXPECT_EQ(Fernet(kKey).decrypt(*rows.at(0, "token_encrypted").text()), "tok-b2");
  EXPECT_EQ(rows.at(0, "created_at").text(), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(rows.at(0, "updated_at").text(), "2024-02-01T00:00:00+00:00");
  EXPECT_FALSE(fs::exists(token_file())) << "the table back end writes no token file";
}

// The stores' time stamps: six fraction digits, left out only when the
// microseconds are zero.
TEST(BankLinkTimes, SixFractionDigitsUnlessTheMicrosecondsAreZero) {
  using namespace std::chrono;
  // One microsecond must print as .000001 with its leading zeros, and 999999 must not round up
  // into the next day.
  const sys_days day = 2026y / December / 16;
  const struct {
    microseconds since_midnight;
    const char* text;
  } cases[] = {
      {19h + 45min + 48s + 123456us, "2026-12-16T19:45:48.123456+00:00"},
      {19h + 45min + 48s + 1us, "2026-12-16T19:45:48.000001+00:00"},
      {23h + 59min + 59s + 999999us, "2026-12-16T23:59:59.999999+00:00"},
      {19h + 45min + 48s, "2026-12-16T19:45:48+00:00"},
      {0us, "2026-12-16T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_iso_text(day + c.since_midnight), c.text);
}

// The stamp as an instant, when it has the stores' form.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> stamp_instant(const std::optional<std::string>& text) {
  using namespace std::chrono;
  // The fraction may be absent, but if present it needs exactly six digits, and the offset must be
  // +00:00. A stamp in another form gives nullopt, not a wrong instant.
  static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{6}))?\+00:00)");
  std::smatch m;
  if (!text || !std::regex_match(*text, m, form)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  const sys_days d = year{n(1)} / n(2) / n(3);
  // Group 7 is unmatched when the stamp has no fraction, and stoi would throw on its empty text,
  // so zero is used instead.
  return d + hours{n(4)} + minutes{n(5)} + seconds{n(6)} + microseconds{m[7].matched ? n(7) : 0};
}

// On the running clock both stores write the instant of the write to the
// microsecond: every stamp lies between the clock's readings before and
// after (a stamp cut to whole seconds would lie before the first).
TEST_F(TokenStoreTest, BothStoresWriteTheirTimesToTheMicrosecond) {
  using namespace std::chrono;
  // Cut to microseconds because the stamps are: an uncut reading of 10.4 µs would lie after a
  // stamp of 10 µs taken in the same microsecond.
  const auto before = floor<microseconds>(system_clock::now());
  PlaidConnectionStore connections(db(), 1);
  const std::int64_t id = connections.upsert("item-1", "item-1", std::nullopt, "Alpha Bank");
  // The refresh is started and then finished as a success, so that the start, end and success
  // stamps compared below have values.
  connections.mark_refreshing(id);
  connections.mark_result(id, true, std::nullopt, Value(3));
  SQLiteTokenStore(db(), 1).save_token("tok", "item-1");
  const auto after = floor<microseconds>(system_clock::now());

  const auto record = connections.get(id).value();
  db::Connection conn(db());
  auto token = conn.query("SELECT created_at, updated_at FROM plaid_tokens WHERE token_label = 'item-1'");
  ASSERT_EQ(token.row_count(), 1u);
  for (const auto& stamp : {record.created_at, record.last_refresh_started_at, record.last_refresh_at,
                            record.last_success_at, token.at(0, "created_at").text(), token.at(0, "updated_at").text()}) {
    auto at = stamp_instant(stamp);
    // A fatal check, since the next lines dereference both the instant and the stamp.
    ASSERT_TRUE(at) << stamp.value_or("(none)");
    EXPECT_GE(*at, before) << *stamp;
    EXPECT_LE(*at, after) << *stamp;
  }
}

TEST_F(TokenStoreTest, TableBackEndTakesOverTokensFromTheFileOnce) {
  write_entries({{"1::conn_1", "tok-from-file"}, {"bare", "tok-bare"}});
  SQLiteTokenStore store(db(), 1);
  EXPECT_EQ(store.load_token("conn_1"), "tok-from-file");
  EXPECT_EQ(store.load_token("bare"), "tok-bare") << "profile 1 reads bare labels of the file too";
  // The two loads above copied the entries into the table, each under its label without the
  // profile prefix.
  EXPECT_EQ(store.list_labels(), (std::vector<std::string>{"bare", "conn_1"}));
  // With the file gone, only the copied row can answer.
  fs::remove(token_file());
  EXPECT_EQ(store.load_token("conn_1"), "tok-from-file") << "the table answers from now on";
  EXPECT_EQ(SQLiteTokenStore(db(), 2).load_token("bare"), std::nullopt);
}

TEST_F(TokenStoreTest, RowUnderAnotherKeyGivesNone) {
  SQLiteTokenStore(db(), 1).save_token("tok-old-key", "conn_7");
  // The row stays encrypted under the old key, while stores made from here on use the new one.
  env.set("FENNICK_TOKEN_KEY", Fernet::generate_key());
  // A readable token under the same label in the file makes the check strict: it would be returned
  // if an unreadable row were treated like a missing one.
  TokenStorage().save_token("tok-in-file", "1::conn_7");
  SQLiteTokenStore store(db(), 1);
  EXPECT_EQ(store.load_token("conn_7"), std::nullopt) << "the token file is not asked in place of the row";
}

TEST_F(TokenStoreTest, TableDeleteAlsoClearsTheFile) {
  write_entries({{"1::both", "f1"}, {"both", "f-bare"}, {"1::only_file", "f2"}, {"2::only_file", "f3"}});
  SQLiteTokenStore store(db(), 1);
  store.save_token("t-both", "both");
  EXPECT_TRUE(store.delete_token("both"));
  // Had delete left 1::both or the bare both in the file, this load would bring the token back
  // from there.
  EXPECT_EQ(store.load_token("both"), std::nullopt);
  EXPECT_TRUE(store.delete_token("only_file")) << "true when only the file held it";
  EXPECT_FALSE(store.delete_token("nowhere"));
  // Profile 2's entry of the same name must survive a delete made for profile 1.
  EXPECT_EQ(TokenStorage().list_tokens(), std::vector<std::string>{"2::only_file"});
}

TEST_F(TokenStoreTest, ShellStartUpFileLine) {
  struct Case {
    const char* content;
    std::optional<std::string> token;
  };
  // The keyword and name match in any case, spaces around = are allowed, and the opening and
  // closing quotes may differ, but quotes and a non-empty value are required. The first match
  // wins. A line that is not valid UTF-8 hides what follows it but not a match before it.
  const Case cases[] = {
      {"export PLAID_ACCESS_TOKEN=\"access-1\"\n", "access-1"},
      {"export PLAID_ACCESS_TOKEN='access-2'\n", "access-2"},
      {"  EXPORT   plaid_access_token = \"access-3' # trailing\n", "access-3"},
      {"# export PLAID_ACCESS_TOKEN=\"commented\"\n", std::nullopt},
      {"export PLAID_ACCESS_TOKEN=unquoted\n", std::nullopt},
      {"export PLAID_ACCESS_TOKEN=\"\"\n", std::nullopt},
      {"PLAID_ACCESS_TOKEN=\"no-export\"\n", std::nullopt},
      {"exportPLAID_ACCESS_TOKEN=\"glued\"\n", std::nullopt},
      {"alias x=y\nexport PLAID_ACCESS_TOKEN=\"first\"\nexport PLAID_ACCESS_TOKEN=\"second\"\n", "first"},
      {"export PLAID_ACCESS_TOKEN=\"ok\"\n\xff\n", "ok"},
      {"\xff\nexport PLAID_ACCESS_TOKEN=\"after-bad-line\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(home / ".zshrc", c.content);
    EXPECT_EQ(get_token_from_zshrc(), c.token) << c.content;
  }
  EXPECT_EQ(get_token_from_zshrc(home / "absent"), std::nullopt);
}

TEST_F(TokenStoreTest, DefaultEntryOfTheTokenFile) {
  EXPECT_EQ(get_access_token_from_storage(), std::nullopt);
  env.set("PLAID_ACCESS_TOKEN", "tok-env");
  EXPECT_EQ(get_access_token_from_storage(), "tok-env");
  write_entries({{"default", "tok-file"}, {"1::default", "tok-prefixed"}});
  // The bare default entry comes before the environment variable, and 1::default is not consulted.
  EXPECT_EQ(get_access_token_from_storage(), "tok-file");
  // A label the file does not hold falls back to the variable, even though the file itself is
  // readable.
  EXPECT_EQ(get_access_token_from_storage("other"), "tok-env");
}

}  // namespace
}  // namespace corvane::banklink
