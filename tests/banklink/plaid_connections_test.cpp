/*
 * Exercises the store of bank connections on a temporary database file, and the redaction that
 * error text goes through before it is stored. A row is created by upsert, which returns its id;
 * mark_refreshing and mark_result then move its status from idle through refreshing to ok or
 * error, and get reads the row back. Stores opened on one file with different profile ids share
 * the tables but reach only their own rows. Where time stamps are checked, a guard fixes the clock
 * for the length of a block.
 */
#include "banklink/plaid_connections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "banklink/banklink_common.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::TempDir;

// Shows a connection by the text the list sorts on: the institution name, or the token label where
// there is none, as with conn_1700000000.
std::vector<std::string> names(const std::vector<PlaidConnectionRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.institution_name.value_or(r.token_label));
  return out;
}

TEST(PlaidConnections, ListOrderIgnoresAsciiCaseThenId) {
  TempDir dir;
  PlaidConnectionStore store(dir / "c.db", 1);
  // A plain byte order would put beta Bank after Twin, because capitals come before small letters
  // in ASCII.
  store.upsert("item-b", "item-b", std::nullopt, "beta Bank");
  store.upsert("conn_1700000000");
  store.upsert("item-a", "item-a", "ins_1", "Alpha Bank");
  std::int64_t first_twin = store.upsert("twin-1", std::nullopt, std::nullopt, "Twin");
  std::int64_t second_twin = store.upsert("twin-2", std::nullopt, std::nullopt, "Twin");
  // Aardvark would sort first, so a list that reached into profile 2 would show it at once, and
  // the count would be 6 instead of 5.
  PlaidConnectionStore(dir / "c.db", 2).upsert("other-profile", std::nullopt, std::nullopt, "Aardvark");

  auto list = store.list_connections();
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha Bank", "beta Bank", "conn_1700000000", "Twin", "Twin"}));
  EXPECT_EQ(list[3].id, first_twin);
  EXPECT_EQ(list[4].id, second_twin);
  EXPECT_EQ(store.count(), 5);
  EXPECT_EQ(list[0].status, "idle");
  EXPECT_EQ(list[0].institution_id, "ins_1");
}

TEST(PlaidConnections, UpsertKeepsIdStatusAndUnsetFields) {
  TempDir dir;
  PlaidConnectionStore store(dir / "c.db");
  std::int64_t id;
  {
    // The fixed time covers only the first upsert. The next one runs on the outside clock, so a
    // created_at of 09:30 shows that updating a row keeps its creation time.
    ClockGuard clock(sys_days{2024y / May / 1} + 9h + 30min);
    id = store.upsert("item-1", "item-1", "ins_3", "First Name");
  }
  store.mark_refreshing(id);
  // The label alone finds the row, and the arguments left out keep their stored values instead of
  // clearing them.
  EXPECT_EQ(store.upsert("item-1"), id);
  auto kept = store.get(id).value();
  EXPECT_EQ(kept.institution_name, "First Name");
  EXPECT_EQ(kept.institution_id, "ins_3");
  EXPECT_EQ(kept.status, "refreshing") << "upsert leaves the status alone";
  EXPECT_EQ(kept.created_at, "2024-05-01T09:30:00+00:00");

  EXPECT_EQ(store.upsert("item-1", std::nullopt, std::nullopt, "New Name"), id);
  EXPECT_EQ(store.get_by_label("item-1")->institution_name, "New Name");
  EXPECT_EQ(store.get_by_label("ITEM-1"), std::nullopt) << "labels compare exactly";
}

TEST(PlaidConnections, StatusTransitions) {
  TempDir dir;
  PlaidConnectionStore store(dir / "c.db");
  std::int64_t id = store.upsert("item-1");
  {
    ClockGuard clock(sys_days{2024y / June / 1} + 10h);
    store.mark_refreshing(id);
  }
  {
    ClockGuard clock(sys_days{2024y / June / 1} + 10h + 1min);
    // An empty error text would leave a failure with nothing to show, so it is stored as "Unknown
    // error".
    store.mark_result(id, false, std::string(""), Value(0));
  }
  auto failed = store.get(id).value();
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.last_error, "Unknown error");
  EXPECT_EQ(failed.last_refresh_started_at, "2024-06-01T10:00:00+00:00");
  EXPECT_EQ(failed.last_refresh_at, "2024-06-01T10:01:00+00:00");
  EXPECT_EQ(failed.last_success_at, std::nullopt);

  {
    ClockGuard clock(sys_days{2024y / June / 2} + 0s);
    // A count given as text is read as a number, here 12. Text that is no number, as in the last
    // call of this test, is stored as 0.
    store.mark_result(id, true, std::nullopt, Value("12"));
  }
  auto ok = store.get(id).value();
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.last_error, std::nullopt) << "a success clears the error";
  EXPECT_EQ(ok.last_success_at, "2024-06-02T00:00:00+00:00");
  EXPECT_EQ(ok.last_refresh_at, ok.last_success_at);
  EXPECT_EQ(ok.last_refresh_started_at, "2024-06-01T10:00:00+00:00") << "kept from the refresh start";
  EXPECT_EQ(ok.last_transactions_saved, 12);

  store.mark_result(id, false, std::string("ITEM_LOGIN_REQUIRED: log in again"), Value("not a number"));
  auto again = store.get(id).value();
  EXPECT_EQ(again.last_error, "ITEM_LOGIN_REQUIRED: log in again");
  EXPECT_EQ(again.last_success_at, "2024-06-02T00:00:00+00:00") << "a failure keeps the last success";
  EXPECT_EQ(again.last_transactions_saved, 0);
}

// Whether `needle` stands in `hay` in any letter case.
bool contains_folded(std::string_view hay, std::string_view needle) {
  return corvane::text::ascii_lower(hay).find(corvane::text::ascii_lower(needle)) != std::string::npos;
}

// The cases below cut heads, tails and middle parts out of these two values, so a change here
// means changing those cases too.
constexpr const char* kClientId = "5f2e0c0a1b2c3d4e5f607182";
constexpr const char* kSecret = "0aa2f907e0a733589a66cf8f21bcb5";

// The bank service's error text is stored without any token, client id or
// secret in it, whatever form, letter case or part of them it quotes; the
// rest stays readable.
TEST(PlaidConnections, AnErrorIsStoredWithoutTheSecretsItQuotes) {
  TempDir dir;
  corvane::testing::EnvGuard env;
  // Both variables must be set before mark_result runs. Redaction compares the text with them,
  // which is the only way to recognise a bare piece that has no field name or token prefix beside
  // it.
  env.set("PLAID_CLIENT_ID", kClientId);
  env.set("PLAID_SECRET", kSecret);
  PlaidConnectionStore store(dir / "c.db", 1);
  const std::int64_t id = store.upsert("item-1");
  struct Case {
    std::string error, kept;
    std::vector<std::string> gone;
  } cases[] = {
      {"INVALID_ACCESS_TOKEN: access-sandbox-de3ce8ef-33f8-452c-a685-8671031fc0f6 is not valid", "is not valid",
       {"de3ce8ef"}},
      {"INVALID_ACCESS_TOKEN: ACCESS-SANDBOX-DE3CE8EF-33F8-452C-A685-8671031FC0F6 is not valid", "is not valid",
       {"DE3CE8EF", "8671031FC0F6"}},
      {"link-production-1a2b-3c4d expired; public-development-99-aa was already exchanged", "expired",
       {"1a2b", "99-aa"}},
      {R"(bad body {"access_token": "tok en?", "secret":"s3cr3t-value", client_id=abc123})", "bad body",
       {"tok en?", "s3cr3t-value", "abc123"}},
      {R"(bad body {"ACCESS_TOKEN": "Tok3n", Secret = 'S3CR3T'})", "bad body", {"Tok3n", "S3CR3T"}},
      {std::string("client ") + kClientId + " with secret " + kSecret + " refused", "refused", {kClientId, kSecret}},
      // Parts of the environment's secrets: a tail of 12 in upper case, a
      // middle part of 10 in mixed case, a head of 8.
      {"secret ending 93A4B5C6D7E8 refused", "secret ending [redacted] refused", {"93a4b5c6d7e8"}},
      {"client id ...0C0A1b2c3D... is unknown", "client id ...[redacted]... is unknown", {"0c0a1b2c3d"}},
      {"key 0a1b2c3d, then 5f2e0c0a", "key [redacted], then [redacted]", {"0a1b2c3d", "5f2e0c0a"}},
      // Seven characters of a secret are no part of it: they stay.
      {"error 4b5c6d7 at 3a4b5c6", "error 4b5c6d7 at 3a4b5c6", {}},
      {"ITEM_LOGIN_REQUIRED: the login details of this item have changed (request id abc-123)",
       "the login details of this item have changed (request id abc-123)", {}},
  };
  for (const Case& c : cases) {
    store.mark_result(id, false, c.error, Value(0));
    const std::string stored = store.get(id)->last_error.value_or("");
    EXPECT_NE(stored.find(c.kept), std::string::npos) << stored;
    // The search ignores letter case, so a secret that survives in another case than the one it
    // was quoted in still fails the test.
    for (const std::string& secret : c.gone) EXPECT_FALSE(contains_folded(stored, secret)) << stored;
    // Cases with nothing to remove need no marker. The seven-character case lists its whole text
    // as kept, which shows that nothing was cut from it.
    if (!c.gone.empty()) {
      EXPECT_NE(stored.find("[redacted]"), std::string::npos) << stored;
    }
    EXPECT_EQ(redact_secrets(stored), stored);  // redacting twice changes nothing
  }
}

// A text of a megabyte (an error page quoted whole, one endless token or
// field value) is redacted in full: every secret goes, in every case and
// part, and everything else stays as it was.
TEST(PlaidConnections, AMegabyteOfErrorTextIsRedactedAndKeptWhole) {
  corvane::testing::EnvGuard env;
  env.set("PLAID_CLIENT_ID", kClientId);
  env.set("PLAID_SECRET", kSecret);
  const std::string token = "access-production-5e1f0a2b-77c4-4d1e-9a3b-8671031fc0f6";
  std::string text, expected;
  // kept and gone build the input and the wanted output side by side, so the expected text does
  // not depend on redact_secrets.
  auto kept = [&](const std::string& s) {
    text += s;
    expected += s;
  };
  auto gone = [&](const std::string& s) {
    text += s;
    expected += "[redacted]";
  };
  kept("INVALID_ACCESS_TOKEN: ");
  // The loop fills the first 1 << 19 characters. The two long values after it add at least 1 << 18
  // each, which brings the text to the 1 << 20 asserted below.
  for (int i = 0; text.size() < (1u << 19); ++i) {
    kept("lorem ipsum dolor sit amet " + std::to_string(i) + " ");
    switch (i % 5) {
      case 0: gone(corvane::text::upper(token)); break;
      case 1: gone("8671031FC0F6"); break;               // the token's tail
      case 2: gone("A4b5C6d7E8"); break;                 // the secret's tail, mixed case
      // Nine characters from inside the client id are enough to be removed; the test above shows
      // that eight go and seven stay.
      case 3: gone(std::string(kClientId).substr(3, 9)); break;
      case 4: kept("access-token "); break;              // a word, no token
    }
    kept(" ");
  }
  // Then one unbroken value of half a megabyte, and one token as long.
  kept(" client_id=");
  // A run of z matches no known secret. It goes because of the field name in front of it, and the
  // name itself stays.
  gone(std::string(1u << 18, 'z'));
  kept(" and ");
  std::string long_token = "processor-";
  for (int i = 0; long_token.size() < (1u << 18); ++i) long_token += "a1B2-";
  // This token is not handed to redact_secrets, so it has to be recognised by its processor-
  // prefix and removed up to the next blank.
  gone(long_token + "x");
  kept(" end.");
  ASSERT_GE(text.size(), 1u << 20);

  // The token is passed in because it is not in the environment; without it, the bare tail from
  // case 1 could not be known as part of a secret.
  const std::string out = redact_secrets(text, {token});
  // Equal sizes are asserted first, since this form of std::mismatch reads as many characters from
  // expected as out has and would run past the end of a shorter one.
  ASSERT_EQ(out.size(), expected.size());
  const auto diff = std::mismatch(out.begin(), out.end(), expected.begin());
  EXPECT_TRUE(diff.first == out.end()) << "first difference at " << (diff.first - out.begin()) << ": "
                                       << std::string(diff.first, out.end()).substr(0, 80);
}

TEST(PlaidConnections, OtherProfilesConnectionsAreOutOfReach) {
  TempDir dir;
  PlaidConnectionStore mine(dir / "c.db", 1), theirs(dir / "c.db", 2);
  std::int64_t id = theirs.upsert("their-item", std::nullopt, std::nullopt, "Theirs");
  EXPECT_EQ(mine.get(id), std::nullopt);
  // Marking another profile's row raises no error: both calls simply change nothing, as the idle
  // status below shows.
  mine.mark_refreshing(id);
  mine.mark_result(id, false, std::string("boom"));
  EXPECT_EQ(mine.delete_connection(id), std::nullopt);
  auto untouched = theirs.get(id).value();
  EXPECT_EQ(untouched.status, "idle");
  EXPECT_EQ(untouched.last_error, std::nullopt);

  EXPECT_EQ(theirs.delete_connection(id), "their-item");
  // Deletion returns the label of the removed row, so a second try finds no row and returns
  // nullopt.
  EXPECT_EQ(theirs.delete_connection(id), std::nullopt);
  EXPECT_EQ(theirs.count(), 0);
}

TEST(PlaidConnections, ReadsLooselyStoredCountsAndServesJson) {
  TempDir dir;
  // A profile value that cannot be read as a number falls back to profile 1.
  PlaidConnectionStore store(dir / "c.db", Value("junk"));
  EXPECT_EQ(store.profile_id, 1);
  std::int64_t id = store.upsert("legacy", std::nullopt, std::nullopt, "Existing bank connection");
  {
    db::Connection conn(dir / "c.db");
    // The NULL is written with plain SQL, past the store, and has to read back as 0.
    conn.execute("UPDATE plaid_connections SET last_transactions_saved = NULL WHERE id = ?", id);
  }
  auto r = store.get(id).value();
  EXPECT_EQ(r.last_transactions_saved, 0);
  nlohmann::json j = to_json(r);
  EXPECT_EQ(j["token_label"], "legacy");
  EXPECT_TRUE(j["item_id"].is_null());
  EXPECT_EQ(j["last_transactions_saved"], 0);
  // The columns and what the latest refresh left out (last_refresh_note).
  EXPECT_EQ(j.size(), 14u);
  EXPECT_TRUE(j["last_refresh_note"].is_null());
}

}  // namespace
}  // namespace corvane::banklink
