/*
 * Drives the bank client against a fake bank service on a loopback address that records the
 * requests it gets, so a test can check both what the client returned and what it sent. The
 * fixture points the base URL and the credentials in the environment at that service, and the
 * tests set answers or failures on it before the call that should meet them. The tests outside the
 * fixture cover the refusal of an untrusted certificate, the rule for base-URL overrides and the
 * conversion of transactions into records.
 */
#include "banklink/plaid_data_retriever.h"

#include <gtest/gtest.h>

#include "banklink/plaid_api.h"
#include "banklink/support/fake_bank_service.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::EnvGuard;
using corvane::testing::FakeBankService;
using corvane::testing::ServiceError;
using nlohmann::json;

// Every test talks to its own stand-in through the base-URL override.
class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables must be set before a client is built: the constructor checks the base URL,
    // and production() passes neither client id nor secret, so both have to come from the
    // environment.
    env.set(PLAID_BASE_URL_ENV, bank.base_url());
    env.set("PLAID_CLIENT_ID", FakeBankService::kClientId);
    env.set("PLAID_SECRET", FakeBankService::kSecret);
  }
  // Passing nullopt gives a client without an access token, the state before a token exchange.
  // Without an argument it gets the token that the fake service accepts.
  PlaidDataRetriever production(std::optional<std::string> token = std::string(FakeBankService::kAccessToken)) {
    return PlaidDataRetriever("production", std::nullopt, std::nullopt, std::move(token));
  }

  FakeBankService bank;
  EnvGuard env;
};

TEST_F(RetrieverTest, EnvironmentNames) {
  // Environment names match in any letter case and are kept in lower case. A short form such as
  // Prod is refused, and the message quotes it as it was given.
  EXPECT_EQ(PlaidDataRetriever("PRODUCTION", "test", "test").environment, "production");
  EXPECT_EQ(PlaidDataRetriever("Development", "test", "test").environment, "development");
  try {
    PlaidDataRetriever("Prod");
    FAIL() << "accepted an unknown environment";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Environment must be 'sandbox', 'development', or 'production', got 'Prod'");
  }
  EXPECT_TRUE(bank.requests().empty());
}

TEST_F(RetrieverTest, SandboxWithTestValuesSendsNothing) {
  // With test values the sandbox constructor skips the token fetch shown in the next test, so this
  // client starts without a token.
  PlaidDataRetriever r("sandbox", "test_client_id", "test_secret");
  EXPECT_TRUE(bank.requests().empty());
  EXPECT_EQ(r.access_token, std::nullopt);
  const char* missing = "Access token is required. Initialize with access_token or use sandbox environment.";
  try {
    r.get_accounts();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), missing);
  }
  EXPECT_THROW(r.get_transactions(), std::runtime_error);
  // The missing token is noticed in the client, so neither call has sent anything.
  EXPECT_TRUE(bank.requests().empty());
}

TEST_F(RetrieverTest, SandboxConvenienceFetchesItsOwnToken) {
  // With credentials from the environment, the sandbox constructor makes two calls in order: it
  // creates a public token, then exchanges that for the access token and item id.
  PlaidDataRetriever r("sandbox");
  EXPECT_EQ(r.access_token, FakeBankService::kAccessToken);
  EXPECT_EQ(r.item_id, "item-stand-in-0001");
  auto reqs = bank.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/sandbox/public_token/create");
  EXPECT_EQ(reqs[0].body, (json{{"institution_id", "ins_109508"}, {"initial_products", {"transactions", "auth"}}}));
  EXPECT_EQ(reqs[1].path, "/item/public_token/exchange");

  // A failure there is swallowed: the client simply has no token.
  bank.fail("/sandbox/public_token/create", {400, "INVALID_INPUT", "INVALID_INSTITUTION", "no such institution"});
  PlaidDataRetriever quiet("sandbox");
  EXPECT_EQ(quiet.access_token, std::nullopt);
  EXPECT_EQ(quiet.item_id, std::nullopt);

  // Outside the sandbox the helper refuses before any request.
  bank.clear_requests();
  // This client has credentials and a token, so it is the environment name that makes the helper
  // refuse.
  EXPECT_THROW(production()._create_sandbox_access_token(), std::runtime_error);
  EXPECT_TRUE(bank.requests().empty());
}

TEST_F(RetrieverTest, LinkTokenRequestIsExact) {
  auto r = production(std::nullopt);
  EXPECT_EQ(r.create_link_token(), "link-stand-in-1");
  // With an argument only the user id in the body changes; without one a fixed default is sent.
  r.create_link_token(std::string("user-42"));
  auto reqs = bank.requests_to("/link/token/create");
  ASSERT_EQ(reqs.size(), 2u);
  json expected = {{"products", {"transactions"}},
                   {"client_name", "Fennick"},
                   {"country_codes", {"US"}},
                   {"language", "en"},
                   {"user", {{"client_user_id", "fennick_user"}}}};
  EXPECT_EQ(reqs[0].body, expected);
  expected["user"]["client_user_id"] = "user-42";
  EXPECT_EQ(reqs[1].body, expected);
  // The credentials travel as headers. The exact comparison of the body above shows that they are
  // not repeated there.
  EXPECT_EQ(reqs[0].headers.at("plaid-client-id"), FakeBankService::kClientId);
  EXPECT_EQ(reqs[0].headers.at("plaid-secret"), FakeBankService::kSecret);

  // An empty variable counts as no secret. The constructor still accepts it, and the refusal comes
  // only when a link token is asked for.
  env.set("PLAID_SECRET", "");
  bank.clear_requests();
  PlaidDataRetriever no_secret("production");
  try {
    no_secret.create_link_token();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Client ID and secret must be set to create link token");
  }
  EXPECT_TRUE(bank.requests().empty());
}

TEST_F(RetrieverTest, PublicTokenExchange) {
  auto r = production(std::nullopt);
  bank.set_exchange_access_token("access-production-new");
  // The exchange returns the new token and also keeps it in the client, together with the item id.
  EXPECT_EQ(r.exchange_public_token("public-123"), "access-production-new");
  EXPECT_EQ(r.access_token, "access-production-new");
  EXPECT_EQ(r.item_id, "item-stand-in-0001");
  EXPECT_EQ(bank.requests_to("/item/public_token/exchange").at(0).body, (json{{"public_token", "public-123"}}));

  bank.set_item_id(std::nullopt);
  // A new client is used because r already holds an item id, which would hide what an answer
  // without one leaves behind.
  auto r2 = production(std::nullopt);
  r2.exchange_public_token("public-456");
  EXPECT_EQ(r2.item_id, std::nullopt);
}

// Builds a transaction in the service's own form, where a positive amount is money going out. The
// merchant name and transaction code are null, as the service may send them.
json txn(const std::string& account, const std::string& date, const std::string& name, double amount) {
  return {{"account_id", account}, {"date", date}, {"name", name}, {"merchant_name", nullptr},
          {"amount", amount},      {"category", {"Shops"}},        {"transaction_code", nullptr}};
}

TEST_F(RetrieverTest, TransactionsPageOnlyWhenTheFirstAnswerIsShort) {
  // The fixed day makes the default range countable: 31 March minus 30 days is 1 March, the
  // start_date expected below.
  ClockGuard clock(2024y / March / 31);
  json all = json::array();
  // The date text has one fixed zero in front of the day, so this loop works only up to day 9.
  for (int d = 1; d <= 7; ++d) all.push_back(txn("acc-1", "2024-03-0" + std::to_string(d), "t" + std::to_string(d), d));
  bank.set_transactions(all);
  bank.set_accounts(json::array({{{"account_id", "acc-1"}, {"type", "depository"}, {"balances", {{"current", 10.0}}}}}));

  auto r = production();
  PlaidData complete = r.get_transactions(std::nullopt, std::nullopt, 30);
  EXPECT_EQ(complete.transactions.size(), 7u);
  auto reqs = bank.requests_to("/transactions/get");
  ASSERT_EQ(reqs.size(), 1u) << "a complete first page means exactly one request";
  EXPECT_EQ(reqs[0].body, (json{{"access_token", FakeBankService::kAccessToken},
                                {"start_date", "2024-03-01"},
                                {"end_date", "2024-03-31"}}));
  EXPECT_EQ(complete.accounts.at(0).current_balance, 10.0);
  EXPECT_EQ(complete.total_transactions, 7);
  EXPECT_FALSE(complete.request_id.empty());

  bank.clear_requests();
  // The first answer now holds 3 of the 7 rows. The second request starts at offset 3 and asks for
  // up to 500, which covers the other 4, so two requests are enough.
  bank.set_default_page_size(3);
  PlaidData paged = r.get_transactions(2024y / January / 1, 2024y / March / 31);
  ASSERT_EQ(paged.transactions.size(), 7u) << "no history is lost";
  // A set drops repeated names, so 7 entries from 7 rows show that the second page did not repeat
  // rows of the first.
  std::set<std::string> names;
  for (auto& t : paged.transactions) names.insert(*t.name);
  EXPECT_EQ(names.size(), 7u);
  reqs = bank.requests_to("/transactions/get");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].body.contains("options")) << "the first request is the service's default one";
  EXPECT_EQ(reqs[1].body["options"], (json{{"count", 500}, {"offset", 3}}));
  EXPECT_EQ(reqs[1].body["start_date"], "2024-01-01");
}

TEST_F(RetrieverTest, ServiceErrorsCarryCodeMessageAndRequestIdOnly) {
  bank.fail("/accounts/get", {400, "ITEM_ERROR", "ITEM_LOGIN_REQUIRED", "the login details of this item have changed"});
  // This is not the token the fake service accepts, so the same call still fails at the end, after
  // the prepared failure has been cleared.
  auto r = production(std::string("access-production-secret-token"));
  try {
    r.get_accounts();
    FAIL();
  } catch (const PlaidApiError& e) {
    std::string what = e.what();
    EXPECT_EQ(e.error_code(), "ITEM_LOGIN_REQUIRED");
    EXPECT_EQ(e.error_type(), "ITEM_ERROR");
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_NE(what.find("ITEM_LOGIN_REQUIRED"), std::string::npos) << what;
    EXPECT_NE(what.find("the login details of this item have changed"), std::string::npos) << what;
    EXPECT_NE(what.find(e.request_id()), std::string::npos) << what;
    // The message must contain none of the three credentials the client holds, although it quotes
    // the service's text and request id.
    for (const char* secret : {"access-production-secret-token", FakeBankService::kSecret, FakeBankService::kClientId})
      EXPECT_EQ(what.find(secret), std::string::npos) << what;
  }
  // The stand-in's own check of the token gives the same shape.
  bank.clear_failures();
  EXPECT_THROW(r.get_accounts(), PlaidApiError);
}

TEST_F(RetrieverTest, UnreachableServiceIsATransportError) {
  std::string url;
  {
    // The service is started only to obtain a usable address. It is gone at the end of the block,
    // so the URL is well formed but nothing answers there.
    FakeBankService gone;
    url = gone.base_url();
  }
  env.set(PLAID_BASE_URL_ENV, url);
  auto r = production();
  EXPECT_THROW(r.get_accounts(), PlaidTransportError);
}

TEST(BankServiceTls, UntrustedCertificateIsRefused) {
  corvane::testing::TempDir dir;
  FakeBankService tls_bank(corvane::testing::write_self_signed_identity(dir.path()));
  EnvGuard env;
  env.set(PLAID_BASE_URL_ENV, tls_bank.base_url());
  // There is no fixture here to put credentials into the environment, so they are passed directly.
  PlaidDataRetriever r("production", FakeBankService::kClientId, FakeBankService::kSecret,
                       std::string(FakeBankService::kAccessToken));
  try {
    r.get_accounts();
    FAIL() << "talked to a server whose certificate nobody vouches for";
  } catch (const PlaidTransportError& e) {
    // The message has to mention the certificate, so that another transport failure, such as a
    // refused connection, does not pass for this refusal.
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(tls_bank.requests().empty()) << "nothing was sent before the handshake failed";
}

TEST(PlaidBaseUrl, OverrideMustBeLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},     {"http://127.9.8.7", true},         {"https://localhost:8443/", true},
      {"http://[::1]:9000", true},         {"http://LOCALHOST:1", true},        {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},          {"https://example.com", false},      {"http://127.0.0.1@example.com", false},
      {"http://user:pw@127.0.0.1", false}, {"ftp://127.0.0.1", false},          {"http://127.0.0.1/?x=1", false},
      {"http://localhost.example.com", false}, {"not a url", false},            {"http://0x7f000001", true},  // 127.0.0.1 in hex
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.ok) << c.url;

  EnvGuard env;
  // Without an override the address follows from the environment name. With one, that name no
  // longer matters, and the slash at the end is cut off.
  env.set(PLAID_BASE_URL_ENV, std::nullopt);
  EXPECT_EQ(plaid_base_url("production"), "https://production.plaid.com");
  env.set(PLAID_BASE_URL_ENV, "http://127.0.0.1:5555/");
  EXPECT_EQ(plaid_base_url("sandbox"), "http://127.0.0.1:5555");
  env.set(PLAID_BASE_URL_ENV, "http://example.com");
  // A bad override already stops the constructor, so no client comes to exist that could send
  // credentials to that host.
  EXPECT_THROW(PlaidDataRetriever("production", "test", "test"), PlaidTransportError);
  // Plain HTTP is refused for anything but a loopback host.
  EXPECT_THROW(PlaidApiClient("http://example.com", "id", "secret"), PlaidTransportError);
}

TEST(TransactionConversion, SignsAndFieldsPerAccountType) {
  EnvGuard env;
  env.set(PLAID_BASE_URL_ENV, std::nullopt);
  PlaidDataRetriever r("sandbox", "test", "test");
  // nobal is listed without a balance, while the id unknown used below is not in the map at all.
  // Both must give a record without a balance rather than an error.
  AccountBalances balances{{"chk", 1000.0}, {"nobal", std::nullopt}};
  auto t = [](const char* account, std::optional<double> amount) {
    PlaidTransaction x;
    x.account_id = account;
    x.date = "2024-01-15";
    x.name = "Coffee";
    x.amount = amount;
    x.category = {"Food and Drink", "Coffee"};
    x.transaction_code = "purchase";
    return x;
  };
  struct Case {
    const char* type;
    PlaidTransaction in;
    std::optional<double> amount;
    std::optional<std::string> credit_debit;
    std::optional<double> balance;
    std::optional<std::string> category;
    std::optional<std::string> action;
  };
  // Checking and credit card amounts change sign, so 12.5 spent becomes -12.5, while investment
  // amounts keep theirs. Only checking accounts get a balance and a debit or credit mark, with
  // zero counted as credit. A missing amount leaves the mark empty too. Of the categories only the
  // first is used, and investment records carry an action in its place.
  const Case cases[] = {
      {"checking_account", t("chk", 12.5), -12.5, "debit", 1000.0, "Food and Drink", std::nullopt},
      {"checking_account", t("chk", -200), 200.0, "credit", 1000.0, "Food and Drink", std::nullopt},
      {"checking_account", t("chk", 0.0), 0.0, "credit", 1000.0, "Food and Drink", std::nullopt},
      {"checking_account", t("unknown", 1), -1.0, "debit", std::nullopt, "Food and Drink", std::nullopt},
      {"checking_account", t("nobal", 1), -1.0, "debit", std::nullopt, "Food and Drink", std::nullopt},
      {"checking_account", t("chk", std::nullopt), std::nullopt, std::nullopt, 1000.0, "Food and Drink", std::nullopt},
      {"credit_card", t("chk", 89.99), -89.99, std::nullopt, std::nullopt, "Food and Drink", std::nullopt},
      {"investment_account", t("chk", -1500), -1500.0, std::nullopt, std::nullopt, std::nullopt, "purchase"},
  };
  for (const auto& c : cases) {
    BankLinkRecord rec = r._convert_plaid_transaction_to_record(c.in, balances, "Plaid_Production", c.type);
    // The trace adds the account type and the service's amount to a failure below, for example
    // "checking_account 12.500000", since the cases share the same checks.
    SCOPED_TRACE(std::string(c.type) + " " + (c.in.amount ? std::to_string(*c.in.amount) : "none"));
    EXPECT_EQ(rec.amount, c.amount);
    EXPECT_EQ(rec.credit_debit, c.credit_debit);
    EXPECT_EQ(rec.balance, c.balance);
    EXPECT_EQ(rec.category, c.category);
    EXPECT_EQ(rec.action, c.action);
    EXPECT_EQ(rec.institution_name, "Plaid_Production");
    EXPECT_EQ(rec.date, "2024-01-15");
    EXPECT_EQ(rec.description, "Coffee");
  }

  // The description falls back to the merchant name; the action to the
  // investment transaction type.
  PlaidTransaction m = t("chk", 3);
  // An empty name counts as missing, just like an absent one, and lets the merchant name take its
  // place.
  m.name = "";
  m.merchant_name = "Corner Cafe";
  // Without this reset the action would still be purchase, and the fallback to buy would not be
  // reached.
  m.transaction_code.reset();
  m.investment_transaction_type = "buy";
  m.category.clear();
  EXPECT_EQ(r._convert_plaid_transaction_to_record(m, balances, "X", "credit_card").description, "Corner Cafe");
  EXPECT_EQ(r._convert_plaid_transaction_to_record(m, balances, "X", "credit_card").category, std::nullopt);
  EXPECT_EQ(r._convert_plaid_transaction_to_record(m, balances, "X", "investment_account").action, "buy");

  // The field list for credit cards has no balance, credit_debit or action, in line with the empty
  // values those records have above.
  EXPECT_EQ(bank_link_record_fields("credit_card"),
            (std::vector<std::string_view>{"institution_name", "date", "amount", "description", "category",
                                           "profile_id", "hash_id"}));
}

TEST_F(RetrieverTest, LooselyTypedServiceFields) {
  // A balance sent as text is read as a number. A null balance keeps its account in the map
  // without a value, so at("a2") finds an entry instead of throwing.
  bank.set_accounts(json::array({{{"account_id", "a1"}, {"balances", {{"current", "250.5"}}}},
                                 {{"account_id", "a2"}, {"balances", {{"current", nullptr}}}}}));
  // Blanks around a number in text are ignored, so " 12.5 " is read as 12.5. Text that is no
  // number gives no amount and does not make the whole fetch fail.
  bank.set_transactions(json::array({
      {{"account_id", "a1"}, {"date", "2024-01-02"}, {"name", "no amount key"}},
      {{"account_id", "a1"}, {"date", "2024-01-02"}, {"name", "null amount"}, {"amount", nullptr}},
      {{"account_id", "a1"}, {"date", "2024-01-02"}, {"name", "text amount"}, {"amount", " 12.5 "}},
      {{"account_id", "a1"}, {"date", "2024-01-02"}, {"name", "bad amount"}, {"amount", "twelve"}},
  }));
  auto r = production();
  auto accounts = r.get_accounts();
  EXPECT_EQ(account_balances(accounts).at("a1"), 250.5);
  EXPECT_EQ(account_balances(accounts).at("a2"), std::nullopt);
  auto data = r.get_transactions(2024y / January / 1, 2024y / January / 31);
  // The four names differ, so each can serve as the key to its row's amount.
  std::map<std::string, std::optional<double>> by_name;
  for (auto& t : data.transactions) by_name[*t.name] = t.amount;
  // A row without an amount has none: the save skips it rather than
  // storing 0.
  EXPECT_EQ(by_name["no amount key"], std::nullopt);
  EXPECT_EQ(by_name["null amount"], std::nullopt);
  EXPECT_EQ(by_name["text amount"], 12.5);
  EXPECT_EQ(by_name["bad amount"], std::nullopt);
}

}  // namespace
}  // namespace corvane::banklink
