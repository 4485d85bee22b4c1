#include "banklink/plaid_connections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "banklink/banklink_common.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::TempDir;

std::vector<std::string> names(const std::vector<PlaidConnectionRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.institution_name.value_or(r.token_label));
  return out;
}

TEST(PlaidConnections, ListOrderIgnoresAsciiCaseThenId) {
  TempDir dir;
  PlaidConnectionStore store(dir / "c.db", 1);
  store.upsert("item-b", "item-b", std::nullopt, "beta Bank");
  store.upsert("conn_1700000000");
  store.upsert("item-a", "item-a", "ins_1", "Alpha Bank");
  std::int64_t first_twin = store.upsert("twin-1", std::nullopt, std::nullopt, "Twin");
  std::int64_t second_twin = store.upsert("twin-2", std::nullopt, std::nullopt, "Twin");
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
    ClockGuard clock(sys_days{2024y / May / 1} + 9h + 30min);
    id = store.upsert("item-1", "item-1", "ins_3", "First Name");
  }
  store.mark_refreshing(id);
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

// The bank service's error text is stored without any token, client id or
// secret in it, whatever form it quotes them in; the rest stays readable.
TEST(PlaidConnections, AnErrorIsStoredWithoutTheSecretsItQuotes) {
  TempDir dir;
  corvane::testing::EnvGuard env;
  env.set("PLAID_CLIENT_ID", "5f2e0c0a1b2c3d4e5f607182");
  env.set("PLAID_SECRET", "0a1b2c3d4e5f60718293a4b5c6d7e8");
  PlaidConnectionStore store(dir / "c.db", 1);
  const std::int64_t id = store.upsert("item-1");
  struct Case {
    std::string error, kept;
    std::vector<std::string> gone;
  } cases[] = {
      {"INVALID_ACCESS_TOKEN: access-sandbox-de3ce8ef-33f8-452c-a685-8671031fc0f6 is not valid", "is not valid",
       {"de3ce8ef"}},
      {"link-production-1a2b-3c4d expired; public-development-99-aa was already exchanged", "expired",
       {"1a2b", "99-aa"}},
      {R"(bad body {"access_token": "tok en?", "secret":"s3cr3t-value", client_id=abc123})", "bad body",
       {"tok en?", "s3cr3t-value", "abc123"}},
      {"client 5f2e0c0a1b2c3d4e5f607182 with secret 0a1b2c3d4e5f60718293a4b5c6d7e8 refused", "refused",
       {"5f2e0c0a1b2c3d4e5f607182", "0a1b2c3d4e5f60718293a4b5c6d7e8"}},
      {"ITEM_LOGIN_REQUIRED: the login details of this item have changed (request id abc-123)",
       "the login details of this item have changed (request id abc-123)", {}},
  };
  for (const Case& c : cases) {
    store.mark_result(id, false, c.error, Value(0));
    const std::string stored = store.get(id)->last_error.value_or("");
    EXPECT_NE(stored.find(c.kept), std::string::npos) << stored;
    for (const std::string& secret : c.gone) EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
    if (!c.gone.empty()) {
      EXPECT_NE(stored.find("[redacted]"), std::string::npos) << stored;
    }
    EXPECT_EQ(redact_secrets(stored), stored);  // redacting twice changes nothing
  }
}

TEST(PlaidConnections, OtherProfilesConnectionsAreOutOfReach) {
  TempDir dir;
  PlaidConnectionStore mine(dir / "c.db", 1), theirs(dir / "c.db", 2);
  std::int64_t id = theirs.upsert("their-item", std::nullopt, std::nullopt, "Theirs");
  EXPECT_EQ(mine.get(id), std::nullopt);
  mine.mark_refreshing(id);
  mine.mark_result(id, false, std::string("boom"));
  EXPECT_EQ(mine.delete_connection(id), std::nullopt);
  auto untouched = theirs.get(id).value();
  EXPECT_EQ(untouched.status, "idle");
  EXPECT_EQ(untouched.last_error, std::nullopt);

  EXPECT_EQ(theirs.delete_connection(id), "their-item");
  EXPECT_EQ(theirs.delete_connection(id), std::nullopt);
  EXPECT_EQ(theirs.count(), 0);
}

TEST(PlaidConnections, ReadsLooselyStoredCountsAndServesJson) {
  TempDir dir;
  PlaidConnectionStore store(dir / "c.db", Value("junk"));
  EXPECT_EQ(store.profile_id, 1);
  std::int64_t id = store.upsert("legacy", std::nullopt, std::nullopt, "Existing bank connection");
  {
    db::Connection conn(dir / "c.db");
    conn.execute("UPDATE plaid_connections SET last_transactions_saved = NULL WHERE id = ?", id);
  }
  auto r = store.get(id).value();
  EXPECT_EQ(r.last_transactions_saved, 0);
  nlohmann::json j = to_json(r);
  EXPECT_EQ(j["token_label"], "legacy");
  EXPECT_TRUE(j["item_id"].is_null());
  EXPECT_EQ(j["last_transactions_saved"], 0);
  EXPECT_EQ(j.size(), 13u);
}

}  // namespace
}  // namespace corvane::banklink
