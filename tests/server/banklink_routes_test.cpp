// The bank-link routes of the real server against the local stand-in bank
// service: the connect page, the exchange with its first fetch, connections,
// their refresh and removal, the bank refresh, the month summary, the legacy
// token and an unavailable token store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "banklink/support/fake_bank_service.h"
#include "common/clock.h"
#include "common/text.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// SetUp puts this token back before each fixture test, so a longer one set by an earlier test does
// not carry over.
constexpr const char* kToken = FakeBankService::kAccessToken;
// An access token of the length and form the service hands out.
constexpr const char* kLongToken = "access-production-5e1f0a2b-77c4-4d1e-9a3b-8671031fc0f6";

// What a bank refresh's `details` say after the bank's lines when every
// derived step worked on a profile without investment rows.
constexpr const char* kRecomputeLines[] = {"Combined transactions refreshed",
                                           "Transfers refreshed",
                                           "Unrealized gains refreshed (0 day(s))",
                                           "Shadow transactions refreshed (0 shadow row(s))",
                                           "Derived rollups refreshed (balances + income)",
                                           "Forecast refreshed"};

// Whether `run` characters in a row of `secret` (all of it by default)
// stand in `text`, in any letter case.
bool has_part_of(const std::string& text, const std::string& secret, std::size_t run = std::string::npos) {
  // Both strings are lowered first, then every window of `run` characters of the secret is looked
  // up in the text. With run 8, the 54 characters of kLongToken give 47 windows, and one hit is
  // enough.
  const std::string hay = text::ascii_lower(text), lower = text::ascii_lower(secret);
  // The default npos shrinks here to the whole length, so the loop runs once, at 0. Without the
  // clamp the loop condition would fail at once and the function would answer false for any text.
  // An empty secret gives run 0 and counts as found.
  run = std::min(run, lower.size());
  for (std::size_t at = 0; at + run <= lower.size(); ++at)
    if (hay.find(lower.substr(at, run)) != std::string::npos) return true;
  return false;
}

// The account id is the one card_purchase writes into its rows, so the rows belong to an account
// that the fake service also lists.
const json kCardAccount = json::array({{{"account_id", "card-1"},
                                        {"name", "Card"},
                                        {"type", "credit"},
                                        {"subtype", "credit card"},
                                        {"balances", {{"current", 120.0}}}}});

std::string fmt_date(const std::chrono::year_month_day& ymd) {
  // A date such as 2024-03-07 takes 10 characters and the closing zero; snprintf cuts anything
  // longer at 16 bytes instead of writing past the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string days_ago(int days) {
  // The subtraction is done on a day count, so it crosses month ends correctly: 3 days before
  // 2024-03-02 is 2024-02-28.
  auto d = std::chrono::sys_days(clock::today()) - std::chrono::days(days);
  std::chrono::year_month_day ymd(d);
  return fmt_date(ymd);
}

json card_purchase(const std::string& id, const std::string& date, double amount) {
  // Purchases carry a positive amount here, as the service sends them. The ledger keeps the
  // opposite sign, which is why later checks compare absolute values or expect a minus.
  return {{"transaction_id", id}, {"account_id", "card-1"}, {"date", date}, {"name", "SHOP " + id}, {"amount", amount}};
}

std::map<std::string, std::string> bank_env(const FakeBankService& fake) {
  // The base URL is what sends the server's bank requests to the fake, so the fake must exist
  // before this map is built.
  return {{"PLAID_CLIENT_ID", FakeBankService::kClientId},
          {"PLAID_SECRET", FakeBankService::kSecret},
          {"FENNICK_PLAID_BASE_URL", fake.base_url()}};
}

std::string query(std::int64_t profile) { return "?profile_id=" + std::to_string(profile); }

// The connections of a profile as the list route answers them.
json connections(ServedDatabase& s, std::int64_t profile) {
  // A failed status is only recorded, because ASSERT cannot be used in a function that returns a
  // value. If the key is absent the result is an empty array, on which a caller's size check then
  // fails.
  Reply r = s.get("/api/plaid/connections" + query(profile));
  EXPECT_EQ(r.status, 200) << r.text;
  return r.body.value("connections", json::array());
}

// Runs its tests against one fake service and one server, both created once for the suite. SetUp
// resets the fake but not the database, so rows written by one test are still there for the next.
// Tests therefore mostly keep to profile ids of their own; where two share an id (6, 8 and 11),
// they rely on the same item id being linked again as the same single connection. A new test
// should take an unused profile id or allow for the rows already stored.
class BankLinkRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake comes first, since the server's environment holds its address.
    fake_ = new FakeBankService;
    auto env = bank_env(*fake_);
    // Outer blanks and markup in one value: the connect page test expects the blanks gone and the
    // angle brackets escaped.
    env["PLAID_ENVIRONMENT"] = "  <script>x</script> ";
    served_ = new ServedDatabase(env);
  }
  static void TearDownTestSuite() {
    // No answer and no output line ever carries an access token or the
    // secret, in any letter case.
    for (const std::string& secret :
         {std::string(kToken), std::string(kLongToken), std::string(FakeBankService::kSecret)}) {
      // Run after the last test, so the transcript and both output streams cover the whole suite.
      // They have to be read before the server object is deleted below.
      EXPECT_FALSE(has_part_of(served_->transcript(), secret)) << secret;
      EXPECT_FALSE(has_part_of(served_->process().out(), secret)) << secret;
      EXPECT_FALSE(has_part_of(served_->process().err(), secret)) << secret;
    }
    // The server goes before the service it sends its requests to.
    delete served_;
    delete fake_;
  }
  void SetUp() override {
    // Failures, recorded requests, token, item id, accounts and transactions all live in the
    // shared fake, so whatever a test changed is put back here. Clearing the requests is what lets
    // a test claim that no request was made.
    fake_->clear_failures();
    fake_->clear_requests();
    fake_->set_exchange_access_token(kToken);
    fake_->set_item_id(std::string("item-stand-in-0001"));
    fake_->set_accounts(kCardAccount);
    fake_->set_transactions(json::array({card_purchase("t1", days_ago(3), 25.5)}));
  }

  // Posts the exchange for a profile. The two fields set here replace any of the same name in
  // `body`, which otherwise adds fields such as the institution's name. Nothing is checked here;
  // each caller looks at the reply itself.
  Reply exchange(std::int64_t profile, json body = json::object()) {
    body["public_token"] = "public-stand-in-1";
    body["profile_id"] = profile;
    return served_->post("/api/plaid/exchange-public-token", body);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server and its
  // database have to outlast them.
  static FakeBankService* fake_;
  static ServedDatabase* served_;
};
FakeBankService* BankLinkRoutes::fake_ = nullptr;
ServedDatabase* BankLinkRoutes::served_ = nullptr;

TEST_F(BankLinkRoutes, TheConnectPageCarriesTheEscapedEnvironmentAndTheCredentialFlag) {
  Reply r = served_->get("/plaid-connect");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.text.find("data-environment=\"&lt;script&gt;x&lt;/script&gt;\""), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("data-credentials-present=\"true\""), std::string::npos);
  // The raw tag must not stand anywhere in the page, not just not in the attribute checked above.
  EXPECT_EQ(r.text.find("<script>x"), std::string::npos);
  EXPECT_NE(r.text.find("/static/plaid_connect.js"), std::string::npos);
  // The page only works if the script it names is served as well.
  EXPECT_EQ(served_->get("/static/plaid_connect.js").status, 200);
}

TEST_F(BankLinkRoutes, TheLinkTokenComesFromTheService) {
  Reply r = served_->post("/api/plaid/create-link-token", {{"environment", "production"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // token begins with this prefix.
  EXPECT_EQ(r.body["link_token"].get<std::string>().rfind("link-stand-in-", 0), 0u);
  // An environment the client does not know is the client's failure.
  r = served_->post("/api/plaid/create-link-token", {{"environment", "prod"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_NE(r.body["error"].get<std::string>().find("prod"), std::string::npos);
  EXPECT_TRUE(r.body["failure_id"].is_string());
}

TEST_F(BankLinkRoutes, AnExchangeWithoutAPublicTokenIsRefusedBeforeAnyServiceRequest) {
  // Five ways to have no token: an empty body, a missing key, an empty string, a null, and a body
  // that is not sent as JSON. All of them must get the same answer.
  const std::pair<std::string, std::string> bodies[] = {
      {"", ""}, {"{}", "application/json"}, {R"({"public_token": ""})", "application/json"},
      {R"({"public_token": null})", "application/json"}, {"public_token=x", "text/plain"}};
  for (const auto& [raw, type] : bodies) {
    Reply r = served_->post_raw("/api/plaid/exchange-public-token", raw, type);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.body, (json{{"success", false}, {"error", "public_token is required"}})) << raw;
  }
  // This holds only because SetUp emptied the list of requests before the test.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(BankLinkRoutes, AnExchangeStoresTheTokenFetchesOnceAndLinkingTheItemAgainKeepsOneConnection) {
  // Institution id and name are both sent this time; the second exchange below sends only a new
  // name, which shows what a relink replaces and what it keeps.
  Reply r = exchange(3, {{"institution_id", "ins_1"}, {"institution_name", "Alpha Bank"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["token_label"], "item-stand-in-0001");
  EXPECT_EQ(r.body["token_storage_saved"], true);
  EXPECT_TRUE(r.body["storage_error"].is_null());
  EXPECT_EQ(r.body["institution_name"], "Alpha Bank");
  EXPECT_EQ(r.body["data_fetched"], true);
  EXPECT_EQ(r.body["transactions_saved"], 1);
  EXPECT_EQ(r.body["message"], "Successfully connected bank account! Fetched and saved 1 transaction(s) to database.");
  // The database is read directly, so the count in the answer is checked against the rows really
  // stored.
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM plaid_credit_card_transactions WHERE profile_id = 3"), 1);
  // The token is kept encrypted, under the label, for the profile.
  EXPECT_EQ(query_int(served_->db(),
                      "SELECT COUNT(*) FROM plaid_tokens WHERE profile_id = 3 AND token_label = 'item-stand-in-0001' "
                      "AND instr(token_encrypted, '" + std::string(kToken) + "') = 0"),
            1);

  // The fake still hands out the same item id, so the label is the same and the existing
  // connection is updated. The name changes, while the institution id, not sent this time, stays
  // ins_1.
  r = exchange(3, {{"institution_name", "Alpha Bank Renamed"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["transactions_saved"], 0);  // already stored
  json list = connections(*served_, 3);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["token_label"], "item-stand-in-0001");
  EXPECT_EQ(list[0]["institution_name"], "Alpha Bank Renamed");
  EXPECT_EQ(list[0]["institution_id"], "ins_1");
  EXPECT_EQ(list[0]["status"], "ok");
  EXPECT_EQ(list[0]["last_transactions_saved"], 0);

  // The bank refresh of all connections names each one.
  fake_->set_transactions(json::array({card_purchase("t1", days_ago(3), 25.5), card_purchase("t2", days_ago(2), 7.0)}));
  // The page now holds t1 and t2, but t1 is already stored, so one transaction is saved.
  r = served_->post("/api/refresh/plaid", {{"profile_id", 3}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["message"], "Plaid data refreshed successfully");
  // The bank's lines, then one text per derived step. None says "not
  // refreshed", by which the setup wizard's hand-off tells that the profile
  // has no bank to refresh and opens the connect page.
  json expected = {"Plaid data refreshed: 1 transaction(s) saved", "Alpha Bank Renamed: 1 transaction(s) saved"};
  // Two lines from the bank and six from the derived steps make eight, compared as a whole, so
  // their order counts too.
  for (const char* line : kRecomputeLines) expected.push_back(line);
  EXPECT_EQ(r.body["details"], expected);
  for (const auto& line : r.body["details"])
    EXPECT_EQ(text::ascii_lower(line.get<std::string>()).find("not refreshed"), std::string::npos) << line;
}

TEST_F(BankLinkRoutes, AnExchangeWithoutAnItemIdLabelsTheConnectionByTime) {
  // With no item id from the service the server has to make up a label of its own, and the
  // connection's item id stays null.
  fake_->set_item_id(std::nullopt);
  Reply r = exchange(4);
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string label = r.body["token_label"];
  // regex_match must cover the entire label, so anything before or after the digits fails.
  EXPECT_TRUE(std::regex_match(label, std::regex("conn_\\d+"))) << label;
  EXPECT_TRUE(r.body["institution_name"].is_null());
  json list = connections(*served_, 4);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["token_label"], label);
  EXPECT_TRUE(list[0]["item_id"].is_null());
  // The exchange answered a null institution name, but the list shows this general name in its
  // place.
  EXPECT_EQ(list[0]["institution_name"], "Bank connection");
}

TEST_F(BankLinkRoutes, AFailingFirstFetchStillLinksAndRecordsTheError) {
  // Only the accounts request fails; the token exchange before it succeeds. That is why the link
  // stands and the token is stored although no data was fetched.
  fake_->fail("/accounts/get", {400, "ITEM_ERROR", "ITEM_LOGIN_REQUIRED", "the login details of this item have changed"});
  Reply r = exchange(5);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["data_fetched"], false);
  EXPECT_EQ(r.body["transactions_saved"], 0);
  EXPECT_EQ(r.body["token_storage_saved"], true);
  const std::string message = r.body["message"];
  const std::string prefix = "Successfully connected bank account! Note: Could not fetch data: ";
  // Must be an ASSERT: the substr below starts at the prefix length and would throw on a shorter
  // message.
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_NE(message.find("the login details of this item have changed"), std::string::npos);
  json list = connections(*served_, 5);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "error");
  // What follows the prefix in the answer must be exactly what the connection keeps as its last
  // error.
  EXPECT_EQ(list[0]["last_error"], message.substr(prefix.size()));
}

TEST_F(BankLinkRoutes, TheServicesErrorTextIsRecordedAndAnsweredWithoutAnyToken) {
  // Four values that must not be passed on stand inside an ordinary sentence, so the test can tell
  // whether they are taken out and the sentence around them kept.
  const std::string quoted = std::string("the access token ") + kToken + " sent by client " +
                             FakeBankService::kClientId + " with secret " + FakeBankService::kSecret +
                             " for link link-stand-in-7 is not valid";
  fake_->fail("/accounts/get", {400, "INVALID_INPUT", "INVALID_ACCESS_TOKEN", quoted});
  Reply r = exchange(6);
  ASSERT_EQ(r.status, 200) << r.text;
  json list = connections(*served_, 6);
  ASSERT_EQ(list.size(), 1u);
  const std::string last_error = list[0]["last_error"];
  // The error code and the end of the sentence must survive, since dropping the whole text would
  // also pass the checks for the four values.
  EXPECT_NE(last_error.find("INVALID_ACCESS_TOKEN"), std::string::npos) << last_error;
  EXPECT_NE(last_error.find("is not valid"), std::string::npos) << last_error;
  for (const std::string& secret : {std::string(kToken), std::string(FakeBankService::kClientId),
                                    std::string(FakeBankService::kSecret), std::string("link-stand-in-7")}) {
    EXPECT_EQ(last_error.find(secret), std::string::npos) << last_error;
    EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
  }
}

// The service echoes what it was sent in a megabyte of error text: the
// access token in upper case and its tail, the secret in upper case, a part
// of the client id in mixed case, and one field value of a quarter of a
// megabyte. The stored error and the answer keep the text, without any of
// them; the server goes on answering.
TEST_F(BankLinkRoutes, AMegabyteOfEchoedSecretsInAnyCaseIsRecordedAndAnsweredWithout) {
  fake_->set_exchange_access_token(kLongToken);
  const std::string token_upper = text::upper(kLongToken);
  // The last 12 characters of the token, 8671031FC0F6 in upper case, are echoed apart from the
  // rest, so replacing only the full token would leave them standing.
  std::string echoed = "token " + token_upper + " (ending " + token_upper.substr(token_upper.size() - 12) +
                       ") of client sTAND-In-cLIENT with secret " + text::upper(FakeBankService::kSecret) + " is not valid;";
  // The loop stops at 786,432 characters or a little more and the field value adds 262,144, which
  // together reach at least 1,048,576, the megabyte asserted below. The paragraph count is kept to
  // find the last one again in the stored text.
  int paragraphs = 0;
  while (echoed.size() < (3u << 18)) echoed += " paragraph " + std::to_string(++paragraphs) + " of the error page;";
  echoed += " client_id=" + std::string(1u << 18, 'q') + " end of page";
  ASSERT_GE(echoed.size(), 1u << 20);
  fake_->fail("/accounts/get", {400, "INVALID_INPUT", "INVALID_ACCESS_TOKEN", echoed});

  Reply r = exchange(11);
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  const std::string message = r.body["message"];
  json list = connections(*served_, 11);
  ASSERT_EQ(list.size(), 1u);
  const std::string last_error = list[0]["last_error"];
  EXPECT_EQ(message, "Successfully connected bank account! Note: Could not fetch data: " + last_error);
  for (const std::string& secret :
       {std::string(kLongToken), std::string(FakeBankService::kClientId), std::string(FakeBankService::kSecret)}) {
    // A run of 8 is enough to fail here, so the 12-character tail is caught even where the full
    // token is absent, and lowering the case catches the upper-case echoes.
    EXPECT_FALSE(has_part_of(last_error, secret, 8)) << secret;
    EXPECT_FALSE(has_part_of(message, secret, 8)) << secret;
  }
  // token [redacted] (ending [redacted]) of client [redacted] with secret [redacted] is not valid
  EXPECT_NE(last_error.find("INVALID_ACCESS_TOKEN"), std::string::npos);
  // Each echoed value is replaced by one mark while the words between them stay as they were,
  // which also shows that the first paragraph directly follows.
  EXPECT_NE(last_error.find("token [redacted] (ending [redacted]) of client [redacted] with secret [redacted] is not "
                            "valid; paragraph 1 of the error page;"),
            std::string::npos)
      << last_error.substr(0, 300);
  // Finding the last paragraph and the end of the page shows that the long text was not cut short.
  // The quarter of a megabyte after client_id= has become a single mark.
  EXPECT_NE(last_error.find(" paragraph " + std::to_string(paragraphs) + " of the error page; client_id=[redacted] end "
                            "of page"),
            std::string::npos);
  EXPECT_EQ(served_->get("/api/plaid/connections" + query(11)).status, 200);
}

TEST_F(BankLinkRoutes, AnotherProfilesConnectionIsNotFoundAndARemovalHappensOnce) {
  // Profile 6 is also used by an earlier test whose fetch fails. Linking the same item again keeps
  // one connection, so element 0 below is this one in either order.
  ASSERT_EQ(exchange(6).status, 200);
  const std::int64_t id = connections(*served_, 6)[0]["id"];
  const std::string path = "/api/plaid/connections/" + std::to_string(id);

  // The id exists but belongs to profile 6. Profile 7 gets the same answer as for a connection
  // that was already removed, so the answer does not tell that the id is in use.
  Reply r = served_->post(path + "/refresh" + query(7));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, (json{{"success", false}, {"message", "Connection not found"}}));
  r = served_->del(path + query(7));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["message"], "Connection not found");
  // A segment that is not a whole number matches no connection route.
  EXPECT_EQ(served_->post("/api/plaid/connections/abc/refresh" + query(6)).status, 404);

  r = served_->del(path + query(6));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"success", true}}));
  // The stored token has to go together with its connection.
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM plaid_tokens WHERE profile_id = 6"), 0);
  // Its transactions stay in the ledger.
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM plaid_credit_card_transactions WHERE profile_id = 6"), 1);
  r = served_->del(path + query(6));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["message"], "Connection not found");
}

// A fetch the bank refuses fails its connection but not the route: the
// connection's line comes first, then every derived step's, each succeeded.
TEST_F(BankLinkRoutes, AFailedFetchFailsItsConnectionButNotTheRoute) {
  ASSERT_EQ(exchange(8, {{"institution_name", "Beta Bank"}}).status, 200);
  const std::int64_t id = connections(*served_, 8)[0]["id"];
  // Set only after the exchange, so that the connection starts out in order and the change to
  // error comes from the refresh. Accounts are still answered; only the transactions are refused.
  fake_->fail("/transactions/get", {400, "ITEM_ERROR", "ITEM_LOGIN_REQUIRED", "the login details have changed"});

  Reply r = served_->post("/api/plaid/connections/" + std::to_string(id) + "/refresh", {{"profile_id", 8}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["transactions_saved"], 0);
  EXPECT_EQ(r.body["connection"]["status"], "error");
  EXPECT_FALSE(r.body["connection"]["last_error"].get<std::string>().empty());
  // One line for the connection and six for the derived steps.
  ASSERT_EQ(r.body["details"].size(), 7u) << r.body["details"];
  EXPECT_EQ(r.body["details"][0].get<std::string>().rfind("Beta Bank: refresh failed - ", 0), 0u);
  // Both sides are rebuilt as JSON arrays so that details 1 to 6 can be compared with the expected
  // lines in one step, order included.
  EXPECT_EQ(json(std::vector<json>(r.body["details"].begin() + 1, r.body["details"].end())),
            json(std::vector<std::string>(std::begin(kRecomputeLines), std::end(kRecomputeLines))));
  EXPECT_EQ(r.body["refresh"].size(), 6u) << r.body["refresh"];

  r = served_->post("/api/refresh/plaid", {{"profile_id", 8}});
  ASSERT_EQ(r.status, 200) << r.text;
  // The refresh of all connections puts a total first, so the connection's own line is at index 1
  // here and not at 0 as above.
  EXPECT_EQ(r.body["details"][0], "Plaid data refreshed: 0 transaction(s) saved");
  EXPECT_EQ(r.body["details"][1].get<std::string>().rfind("Beta Bank: refresh failed - ", 0), 0u);
  EXPECT_EQ(connections(*served_, 8)[0]["status"], "error");
}

// A days_back that is no whole number is the client's fault: refused
// naming it before any bank is asked, the connection left as it was.
TEST_F(BankLinkRoutes, ADaysBackThatIsNoNumberIsRefusedBeforeAnyFetch) {
  ASSERT_EQ(exchange(8, {{"institution_name", "Beta Bank"}}).status, 200);
  // The whole connection is kept, so a change to any of its listed fields by a refused request
  // shows up in the comparison at the end.
  const json before = connections(*served_, 8)[0];
  const std::int64_t id = before["id"];
  const auto count_rows = [&] {
    return query_int(served_->db(), "SELECT COUNT(*) FROM plaid_credit_card_transactions WHERE profile_id = 8");
  };
  const auto rows_before = count_rows();
  // A row that is not stored yet: had one of the refused requests fetched after all, the row count
  // would have gone up.
  fake_->set_transactions(json::array({card_purchase("t9", days_ago(2), 12.0)}));

  // A text, a boolean and a number wrapped in an array, each sent to both refresh routes, make six
  // requests. The array shows that a valid number inside it is not taken out and used.
  for (const json& days : {json("x"), json(true), json::array({30})}) {
    for (const std::string& path : {"/api/plaid/connections/" + std::to_string(id) + "/refresh", std::string("/api/refresh/plaid")}) {
      Reply r = served_->post(path, {{"profile_id", 8}, {"days_back", days}});
      EXPECT_EQ(r.status, 400) << path << " " << r.text;
      EXPECT_EQ(r.body["success"], false) << r.text;
      EXPECT_EQ(r.body["field"], "days_back") << r.text;
    }
  }
  EXPECT_EQ(connections(*served_, 8)[0], before);
  EXPECT_EQ(count_rows(), rows_before);
}

// A page of bank rows of which three have no date or no amount: those are
// not stored but counted and named, in the answer and in the connection's
// refresh state; the two complete rows are saved.
TEST_F(BankLinkRoutes, RowsWithoutADateOrAnAmountAreSkippedAndNamed) {
  // Worked out once and used in both the row and the expected note, so the two agree even if the
  // day changes while the test runs.
  const std::string no_amount_day = days_ago(2);
  // t1 and t2 are complete. The others lack the date, the amount, or both, and the last one sends
  // them as nulls, which must count the same as leaving them out.
  fake_->set_transactions(json::array({
      card_purchase("t1", days_ago(3), 25.5),
      {{"transaction_id", "nd"}, {"account_id", "card-1"}, {"name", "NO DATE CAFE"}, {"amount", 4.5}},
      {{"transaction_id", "na"}, {"account_id", "card-1"}, {"date", no_amount_day}, {"name", "NO AMOUNT SHOP"}},
      {{"transaction_id", "nn"}, {"account_id", "card-1"}, {"date", nullptr}, {"name", "BLANK"}, {"amount", nullptr}},
      card_purchase("t2", days_ago(1), 7.0),
  }));
  // Named in the order the page lists them (newest first, rows without a
  // date last); the card's amounts are stored negated: 4.50 is -4.50.
  const std::string note = "3 bank rows were not saved, without a date or an amount: \u201cNO AMOUNT SHOP\u201d on " +
                           no_amount_day + " (no amount); \u201cNO DATE CAFE\u201d of -4.50 (no date); "
                           "\u201cBLANK\u201d (no date and no amount)";
  // Another test links profile 11 as well, but its fetch fails before any row is saved, so both
  // complete rows count as new here.
  Reply r = exchange(11, {{"institution_name", "Delta Bank"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["transactions_saved"], 2);
  EXPECT_EQ(r.body["message"],
            "Successfully connected bank account! Fetched and saved 2 transaction(s) to database. " + note + ".");
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM plaid_credit_card_transactions WHERE profile_id = 11"), 2);
  // The zero is checked too, because a missing amount must not turn up in the combined rows as 0
  // either.
  EXPECT_EQ(query_int(served_->db(), "SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 11 AND "
                                     "(date IS NULL OR amount IS NULL OR amount = 0)"),
            0);
  json list = connections(*served_, 11);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "ok");
  EXPECT_EQ(list[0]["last_transactions_saved"], 2);
  EXPECT_EQ(list[0]["last_refresh_note"], note);

  // A refresh of the same page saves nothing new and names the same rows.
  const std::string path = "/api/plaid/connections/" + std::to_string(list[0]["id"].get<int>()) + "/refresh";
  // t1 and t2 are stored by now, so 0 are saved, but the incomplete rows are on the page again and
  // are named again.
  r = served_->post(path + query(11));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["details"][0], "Delta Bank: 0 transaction(s) saved; " + note);
  EXPECT_EQ(r.body["connection"]["last_refresh_note"], note);
  // A page of complete rows clears the note.
  fake_->set_transactions(json::array({card_purchase("t3", days_ago(1), 3.0)}));
  r = served_->post(path + query(11));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["details"][0], "Delta Bank: 1 transaction(s) saved");
  EXPECT_TRUE(r.body["connection"]["last_refresh_note"].is_null());
}

TEST_F(BankLinkRoutes, ABankRefreshWithoutConnectionsSaysSoAndStillRecomputes) {
  // No test in this suite links a bank to profile 9, so there is nothing to fetch.
  Reply r = served_->post("/api/refresh/plaid", {{"profile_id", 9}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["success"], true);
  json expected = {"Plaid data not refreshed (no bank connections found)"};
  for (const char* line : kRecomputeLines) expected.push_back(line);
  EXPECT_EQ(r.body["details"], expected);
  json steps = json::array();
  for (const char* step : {"combined", "transfers", "gains", "shadow", "rollups", "forecast"})
    steps.push_back({{"step", step}, {"ok", true}, {"error", nullptr}});
  // Compared as a whole, so the six steps must come in this order, each with ok true and a null
  // error.
  EXPECT_EQ(r.body["refresh"], steps);
  EXPECT_TRUE(connections(*served_, 9).empty());
}

TEST_F(BankLinkRoutes, TheMonthSummaryShowsTheTenLatestMonthsAndTotalsAll) {
  json rows = json::array();
  double total = 0;
  const auto today = std::chrono::year_month_day(clock::today());
  for (int i = 0; i < 14; ++i) {
    // Counted in whole months, so it crosses the year: in March 2024, i = 5 gives October 2023.
    auto ym = std::chrono::year_month(today.year(), today.month()) - std::chrono::months(i);
    // The first of a month exists in every month, and for the current month it is not in the
    // future.
    std::string date = fmt_date(ym / std::chrono::day(1));
    // The amounts run from 10 for this month to 140 for the oldest, 1050 in all. As they all
    // differ, an amount also tells which month it belongs to.
    double amount = 10.0 * (i + 1);
    total += amount;
    rows.push_back(card_purchase("m" + std::to_string(i), date, amount));
  }
  fake_->set_transactions(rows);
  Reply r = exchange(10);
  ASSERT_EQ(r.body["transactions_saved"], 14) << r.text;
  exec_sql(served_->db(), "INSERT INTO profiles (id, name) VALUES (10, 'Bank 10')");

  r = served_->get("/api/plaid-data" + query(10));
  ASSERT_EQ(r.status, 200) << r.text;
  const json& card = r.body["plaid_credit_card"];
  ASSERT_EQ(card["data"].size(), 10u) << card;
  // The total is that of all 14 months, 1050, and not the 550 of the ten shown. The absolute value
  // is taken because card amounts are stored negated.
  EXPECT_NEAR(std::abs(card["total"].get<double>()), total, 1e-9);
  // Ascending, ending with this month; the four oldest are left out.
  auto this_month = fmt_date(std::chrono::year_month(today.year(), today.month()) / std::chrono::day(1)).substr(0, 7);
  EXPECT_EQ(card["data"][9]["month"], this_month);
  EXPECT_NEAR(std::abs(card["data"][9]["amount"].get<double>()), 10.0, 1e-9);
  // The last entry is this month with 10; the first is nine months back, i = 9, with 10 * (9 + 1)
  // = 100.
  EXPECT_NEAR(std::abs(card["data"][0]["amount"].get<double>()), 100.0, 1e-9);
  EXPECT_EQ(r.body["plaid_investment"], (json{{"data", json::array()}, {"total", 0.0}}));
  EXPECT_TRUE(r.body["plaid_checking_balance"]["data"].empty());
}

// ---- servers of their own ----

TEST(BankLinkCredentials, WithoutCredentialsTheLinkRoutesRefuseAndThePageSaysSo) {
  FakeBankService fake;
  // Only the client id is given, so this also shows that one of the two credentials is not enough.
  ServedDatabase served({{"FENNICK_PLAID_BASE_URL", fake.base_url()}, {"PLAID_CLIENT_ID", "id-only"}});
  const json refused = {{"success", false},
                        {"error", "PLAID_CLIENT_ID and PLAID_SECRET environment variables must be set"}};
  Reply r = served.post("/api/plaid/create-link-token");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
  // A public token is sent, so the refusal can only come from the credentials.
  r = served.post("/api/plaid/exchange-public-token", {{"public_token", "public-stand-in-1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
  EXPECT_TRUE(fake.requests().empty());
  r = served.get("/plaid-connect");
  // No environment is set in the map above, and the page then shows production.
  EXPECT_NE(r.text.find("data-environment=\"production\" data-credentials-present=\"false\""), std::string::npos);
}

TEST(BankLinkTokenStore, AnUnavailableStoreStillLinksButLaterRefreshesFindNoToken) {
  FakeBankService fake;
  fake.set_accounts(kCardAccount);
  auto env = bank_env(fake);
  // Text that is not a valid Fernet key makes the token store unavailable, while the rest of the
  // server still starts.
  env["FENNICK_TOKEN_KEY"] = "not-a-fernet-key";
  ServedDatabase served(env);

  Reply r = served.post("/api/plaid/exchange-public-token",
                        {{"public_token", "public-stand-in-1"}, {"profile_id", 3}, {"institution_name", "Gamma"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["token_storage_saved"], false);
  EXPECT_EQ(r.body["storage_error"], "Token store unavailable");
  EXPECT_EQ(r.body["data_fetched"], true);
  // The first fetch works without the store because the exchange has the token at hand. The count
  // of 1 is the mark against which the refresh below is measured.
  EXPECT_EQ(fake.requests_to("/accounts/get").size(), 1u);
  json list = connections(served, 3);
  ASSERT_EQ(list.size(), 1u);

  r = served.post("/api/plaid/connections/" + std::to_string(list[0]["id"].get<int>()) + "/refresh" + query(3));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["connection"]["status"], "error");
  EXPECT_EQ(r.body["connection"]["last_error"], "No stored access token for this connection");
  EXPECT_EQ(r.body["details"][0], "Gamma: refresh failed - no stored access token");
  // Still 1: with no stored token the refresh fails before it asks the bank for anything.
  EXPECT_EQ(fake.requests_to("/accounts/get").size(), 1u);
}

TEST(BankLinkLegacyToken, ALegacyTokenBecomesOneConnectionOfAProfileButNeverOfTheSample) {
  FakeBankService fake;
  fake.set_accounts(kCardAccount);
  fake.set_transactions(json::array({card_purchase("t1", days_ago(4), 12.0)}));
  auto env = bank_env(fake);
  env["PLAID_ACCESS_TOKEN"] = kToken;
  ServedDatabase served(env);

  // No exchange was posted; the token from the environment is enough for profile 1 to list a
  // connection.
  json list = connections(served, 1);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["token_label"], "legacy");
  EXPECT_EQ(list[0]["institution_name"], "Existing bank connection");
  EXPECT_TRUE(list[0]["item_id"].is_null());
  EXPECT_EQ(query_int(served.db(), "SELECT COUNT(*) FROM plaid_tokens WHERE profile_id = 1 AND token_label = 'legacy'"),
            1);
  // Listing a second time must not add the legacy connection again.
  EXPECT_EQ(connections(served, 1).size(), 1u);

  // The demonstration profile never takes in the person's bank token.
  const std::int64_t sample = query_int(served.db(), "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
  ASSERT_GT(sample, 0);
  EXPECT_TRUE(connections(served, sample).empty());
  // A refresh must not take in the token for this profile any more than listing did; the table is
  // then read directly to make sure no row was written.
  Reply r = served.post("/api/refresh/plaid", {{"profile_id", sample}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["details"][0], "Plaid data not refreshed (no bank connections found)");
  EXPECT_EQ(query_int(served.db(), "SELECT COUNT(*) FROM plaid_connections WHERE profile_id = " +
                                        std::to_string(sample)),
            0);

  r = served.post("/api/refresh/plaid", {{"profile_id", 1}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["details"][0], "Plaid data refreshed: 1 transaction(s) saved");
  EXPECT_EQ(r.body["details"][1], "Existing bank connection: 1 transaction(s) saved");

  // This server is not the fixture's, so the check at the end of that suite does not cover it and
  // is made here for the token.
  EXPECT_EQ(served.transcript().find(kToken), std::string::npos);
  EXPECT_EQ(served.process().out().find(kToken), std::string::npos);
  EXPECT_EQ(served.process().err().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
