// The review with its rule preview, the seed, and the bank-link hand-off,
// against a stand-in server.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "launcher/setup_wizard.h"
#include "launcher/wizard_logic.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::StandInServer;
using corvane::testing::wait_until;
using corvane::testing::WizardPrompts;
using nlohmann::json;

// Step positions handed to show_step() and compared with step_index(). They are absolute, so a
// step added or removed before the review moves both. Next on the review leads from 27 to 28 once
// the seed succeeds.
constexpr int kReview = 27;
constexpr int kDone = 28;

class ReviewStep : public ::testing::Test {
 protected:
  // The order matters: the wizard goes first, then release() lets go of the answers a test has
  // stalled, and only then are the workers waited for. Waiting before the release could last as
  // long as the stall, ten minutes in the hand-off test.
  void TearDown() override {
    if (wizard) delete wizard.data();
    server.release();
    EXPECT_TRUE(testing::wait_for_wizard_workers());
  }
  void open(std::string url = {}, int profile_id = 2) {
    wizard = new SetupWizard(nullptr, url.empty() ? server.url() : url, profile_id, [this] { ++done; }, {},
                             testing::recording_hooks(prompts));
    wizard->answers() = json::parse(testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json")));
    wizard->dimension_axis_keys() = {"future_housing", "income_variability"};
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  }
  QString review() { return wizard->review_text()->toPlainText(); }
  // Ends every line with a break, the last one included. It reads the wizard's present answers, so
  // call it after changing them.
  std::string summary_text() {
    std::string out;
    for (const auto& l : review_summary(wizard->answers(), wizard->dimension_axis_keys())) out += l + "\n";
    return out;
  }

  StandInServer server;
  // Belongs to the fixture, not to one wizard: it is still read after a wizard has gone, and it
  // keeps adding up when a test opens several.
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  // A QPointer turns null when the wizard is deleted, whether by a test or by its own closing, so
  // TearDown never deletes it twice.
  QPointer<SetupWizard> wizard;
  int done = 0;
};

TEST_F(ReviewStep, TheSummaryThenTheRulesReplacingTheLoadingLine) {
  json rules = json::array();
  // More rules than the preview lists: 40 are written out and the other 5 are only counted in its
  // last line.
  for (int i = 0; i < 45; ++i)
    rules.push_back({{"dimensions", {{"future_housing", "Own"}}},
                     {"category", "Housing"},
                     {"child", fmt::format("Mortgage {}", i)},
                     {"amount", 30000.0},
                     {"from", "2029"},
                     {"to", "@end_year"},
                     {"growth_rate", 0},
                     {"parameter_path", "P"}});
  server.route("/api/setup/preview-rules", [&](const StandInServer::Request&) {
    StandInServer::Answer a{200, json{{"success", true}, {"rule_count", 45}, {"rules", rules}}.dump()};
    // Holds the answer back long enough for the loading line to be seen before the rules replace
    // it.
    a.stall = std::chrono::milliseconds(300);
    return a;
  });
  open();
  wizard->show_step(kReview);
  std::string loading = summary_text();
  loading.pop_back();  // no final line break before the rules come
  EXPECT_EQ(review().toStdString(), loading);
  EXPECT_TRUE(wizard->review_text()->isReadOnly());
  ASSERT_TRUE(wait_until([&] { return !review().contains(QString::fromUtf8("Loading preview…")); }));
  const QStringList lines = review().split('\n');
  const auto head = review_summary(wizard->answers(), wizard->dimension_axis_keys());
  // The head without its loading line, then 81 lines for the rules, then the empty piece that
  // split() yields after the final break. The 81 are 40 rules at two lines each, the sentence and
  // its "Edit in" line, plus the line counting the rest.
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(head.size() - 1 + 81 + 1));
  EXPECT_EQ(lines[static_cast<int>(head.size()) - 2], "Forecast line items (preview)");
  // The first rule takes the index the loading line had, the last of the head. A growth_rate of 0
  // reads as growing with inflation, "@end_year" as the plan's end, and the "Own" dimension as a
  // condition in words.
  EXPECT_EQ(lines[static_cast<int>(head.size()) - 1],
            QString::fromUtf8("  • Mortgage 0 (Housing): $30,000 a year from 2029 to the plan's end, growing with "
                              "inflation, when you buy a home"));
  EXPECT_EQ(lines[lines.size() - 2], QString::fromUtf8("  … and 5 more line items"));
  EXPECT_EQ(lines.back(), "");

  const auto asked = server.requests_to("/api/setup/preview-rules");
  ASSERT_EQ(asked.size(), 1u);
  const json body = json::parse(asked[0].body);
  EXPECT_EQ(body["profile_id"], 2);
  EXPECT_EQ(body["answers"], wizard->answers());
  // Two plain strings in braces make a JSON array, so this also checks the order of the keys.
  EXPECT_EQ(body["dimensions"], (json{"future_housing", "income_variability"}));
}

TEST_F(ReviewStep, AFailedRulePreviewReplacesOnlyTheLoadingLine) {
  server.route("/api/setup/preview-rules",
               [](const StandInServer::Request&) { return StandInServer::Answer{500, "<h1>oops</h1>", "text/html"}; });
  open();
  wizard->show_step(kReview);
  std::string expected = summary_text();
  // The loading line must be found, as replace() throws on npos. Comparing the whole text
  // afterwards shows that the rest of the summary stayed as it was.
  expected.replace(expected.find("  Loading preview\u2026\n"), std::string("  Loading preview\u2026\n").size(),
                   "  (Could not load rule preview.)\n");
  ASSERT_TRUE(wait_until([&] { return review().toStdString() == expected; })) << review().toStdString();
}

// A seed that stored nothing (500) and one that stored its answers but not
// its rules on a full disk (507): each says in its own words what became of
// the setup, and the review stays to confirm again.
TEST_F(ReviewStep, AFailedSeedShowsItsMessageAndStays) {
  const std::vector<std::pair<int, std::string>> failures = {
      {500, "UNIQUE constraint failed"},
      {507, "The setup answers and scenario dimensions were saved. The forecast rules were not stored: the disk that "
            "holds the database is full, so nothing more can be saved. Free some space on it and try again."},
  };
  std::size_t next = 0;
  server.route("/api/setup/seed", [&](const StandInServer::Request&) {
    // Each request takes the next failure. The index stops at the last one, so a surplus third
    // request gets min(2, 1) = 1 instead of making at() throw, and the request count at the end
    // reveals it.
    const auto& [status, message] = failures.at(std::min(next++, failures.size() - 1));
    return StandInServer::Answer{status, json{{"success", false}, {"message", message}}.dump()};
  });
  open();
  wizard->show_step(kReview);
  const json before = wizard->answers();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    wizard->chrome().next->click();
    // Read with no wait, so the seed's answer has to be dealt with by the time click() returns.
    EXPECT_EQ(wizard->step_index(), kReview);
    ASSERT_EQ(prompts->messages.size(), i + 1);
    EXPECT_EQ(prompts->messages[i].kind, "error");
    EXPECT_EQ(prompts->messages[i].title, "Setup failed");
    EXPECT_EQ(prompts->messages[i].text, QString::fromStdString("Could not save setup: " + failures[i].second));
    EXPECT_EQ(wizard->answers(), before);
  }
  EXPECT_EQ(server.requests_to("/api/setup/seed").size(), failures.size());
}

TEST_F(ReviewStep, ARefusedSeedIsAnUnknownError) {
  // No server answers on a free port, so there is no message to quote and the wizard's own words
  // stand in for it.
  open("http://127.0.0.1:" + std::to_string(testing::free_port()));
  wizard->show_step(kReview);
  wizard->chrome().next->click();
  EXPECT_EQ(wizard->step_index(), kReview);
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].text, "Could not save setup: unknown error");
}

TEST_F(ReviewStep, ASeedThenBackConfirmsAgainWithTheSameRecord) {
  // A current dependent's reduction as the server summarises it: the first
  // year's amount, then the rule that carries it to the plan's end.
  server.route("/api/setup/preview-rules", [](const StandInServer::Request&) {
    const json reduction = {{"dimensions", json::object()}, {"category", "Childcare Reduction"},
                            {"child", "Dependent 1"},      {"negative", true},
                            {"parameter_path", "Forecast Parameters \u2192 Expenses \u2192 Childcare Reduction"}};
    json seed = reduction, growth = reduction;
    seed.update({{"amount", -30000.0}, {"from", "2034"}, {"to", "2034"}, {"growth_rate", 0}});
    // The null amount marks the rule that carries on from the seed's 2034 figure, starting the
    // year after. The review joins the two into one sentence.
    growth.update({{"amount", nullptr}, {"from", "2035"}, {"to", "@end_year"}, {"growth_rate", 0.0}});
    return StandInServer::Answer{200, json{{"success", true}, {"rules", {seed, growth}}}.dump()};
  });
  open();
  // Keeps the bank refresh out of this test, which is checked near its end. The bond rate is left
  // unset to get the "not given" wording.
  wizard->answers()["actuals_method"] = "skip";
  wizard->answers()["override_inflation_pct"] = 3.0;
  wizard->answers()["override_stocks_pct"] = 6.0;
  wizard->show_step(kReview);
  ASSERT_TRUE(wait_until([&] { return !review().contains(QString::fromUtf8("Loading preview…")); }));
  // Each rate as it then acts; one left blank keeps its default.
  EXPECT_TRUE(review().contains(QString::fromUtf8(
      "  • Inflation: 3.0% a year, so what grows with inflation (the Other expenses line, for one) grows 3.0% a year "
      "instead of 2%\n"
      "  • Stock returns: 6.0% a year, earned by the Stocks investment income instead of 7%\n"
      "  • Bond returns: not given, so the Bonds investment income keeps earning 4% a year\n")))
      << review().toStdString();
  // Matching the end of the text shows that the second rule adds no entry of its own.
  EXPECT_TRUE(review().endsWith(QString::fromUtf8(
      "  • Dependent 1 (Childcare Reduction): −$30,000 a year in 2034, then growing with inflation to the plan's "
      "end, in every scenario\n"
      "      Edit in: Forecast Parameters → Expenses → Childcare Reduction\n")))
      << review().toStdString();
  testing::save_screenshot(wizard.data(), "wizard-review");
  auto* bar = wizard->review_text()->verticalScrollBar();
  bar->setValue(bar->maximum());
  testing::save_screenshot(wizard.data(), "wizard-review-end");
  wizard->chrome().next->click();
  EXPECT_EQ(wizard->step_index(), kDone);
  // The menu entry as the launcher's menu reads it.
  EXPECT_TRUE(testing::label_texts(wizard->body()).contains(
      QString::fromUtf8("You can re-run guided setup any time in the launcher: Settings ▸ \"Re-run setup\".")))
      << testing::label_texts(wizard->body()).toStdString();
  EXPECT_EQ(wizard->chrome().next->text(), "Close");
  EXPECT_FALSE(wizard->chrome().skip->isVisible());
  EXPECT_TRUE(wizard->chrome().back->isVisible());
  testing::save_screenshot(wizard.data(), "wizard-done");
  wizard->chrome().back->click();
  EXPECT_EQ(wizard->step_index(), kReview);
  wizard->chrome().next->click();
  EXPECT_EQ(wizard->step_index(), kDone);
  const auto seeds = server.requests_to("/api/setup/seed");
  ASSERT_EQ(seeds.size(), 2u);
  // Compared as raw text, so confirming again must send exactly the same record, not just an
  // equivalent one.
  EXPECT_EQ(seeds[0].body, seeds[1].body);
  const json body = json::parse(seeds[0].body);
  EXPECT_EQ(body["profile_id"], 2);
  EXPECT_EQ(body["answers"], wizard->answers());
  EXPECT_EQ(body["dimensions"], (json{"future_housing", "income_variability"}));
  // The refresh is sent from a worker, so an absence proves something only once the workers have
  // finished.
  ASSERT_TRUE(testing::wait_for_wizard_workers());
  EXPECT_TRUE(server.requests_to("/api/refresh/plaid").empty());
  wizard->chrome().next->click();
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
}

TEST_F(ReviewStep, TheHandOffOpensTheConnectPageAlsoAfterTheWizardClosed) {
  server.route("/api/refresh/plaid", [](const StandInServer::Request&) {
    // The J delimiter is needed because the text contains a parenthesis followed by a quote, which
    // would end a plain raw string. The answer reports success, yet its detail about missing
    // connections is what leads to the connect page.
    StandInServer::Answer a{200, R"J({"success": true, "details": ["Plaid data NOT refreshed (no bank connections found)"]})J"};
    a.stall = std::chrono::minutes(10);  // until released
    return a;
  });
  open();
  // Zero is not sent as it stands: the request checked below asks for 730 days.
  wizard->answers()["plaid_days_back"] = 0;
  wizard->show_step(kReview);
  wizard->chrome().next->click();
  ASSERT_EQ(wizard->step_index(), kDone);
  wizard->chrome().next->click();  // Close
  ASSERT_TRUE(wait_until([&] { return wizard.isNull() && done == 1; }));
  // The answer is still held back, so nothing may have opened yet although the wizard is gone.
  EXPECT_TRUE(prompts->browser_urls().empty());
  server.release();
  ASSERT_TRUE(testing::wait_for_wizard_workers());
  EXPECT_EQ(prompts->browser_urls(), std::vector<std::string>{server.url() + "/plaid-connect"});
  const auto asked = server.requests_to("/api/refresh/plaid");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0].body), (json{{"days_back", 730}, {"profile_id", 2}}));
}

TEST_F(ReviewStep, RefreshedConnectionsOpenNothingAndFailuresOpenTheConnectPage) {
  struct Case {
    int status;
    const char* body;
    bool opens;
  };
  // An error status or a body that is not JSON opens the connect page. A success opens nothing,
  // even without any details.
  const Case cases[] = {
      {200, R"J({"success": true, "details": ["Refreshed 2 bank connection(s)"]})J", false},
      {200, R"({"success": true})", false},
      {500, R"({"success": false, "message": "bank service down"})", true},
      {200, "not json", true},
  };
  for (const auto& c : cases) {
    // Copies the case, since the server outlives the loop variable. Each round's route has to take
    // over from the one before.
    server.route("/api/refresh/plaid",
                 [c](const StandInServer::Request&) { return StandInServer::Answer{c.status, c.body}; });
    open();
    wizard->answers()["plaid_days_back"] = 365;
    // The recorded addresses add up over the cases, so only the growth in this round counts.
    const auto before = prompts->browser_urls().size();
    wizard->show_step(kReview);
    wizard->chrome().next->click();
    ASSERT_TRUE(testing::wait_for_wizard_workers());
    EXPECT_EQ(prompts->browser_urls().size() - before, c.opens ? 1u : 0u) << c.body;
    EXPECT_EQ(json::parse(server.requests_to("/api/refresh/plaid").back().body)["days_back"], 365);
    // The next open() overwrites the pointer, and TearDown deletes only the last wizard.
    delete wizard.data();
  }
}

TEST_F(ReviewStep, UploadAndSkipPostNoBankRefresh) {
  // The padded, capitalised entry shows that the method is matched without regard to case or outer
  // spaces.
  for (const char* method : {"upload", "skip", " Upload "}) {
    open();
    wizard->answers()["actuals_method"] = method;
    wizard->show_step(kReview);
    wizard->chrome().next->click();
    EXPECT_EQ(wizard->step_index(), kDone);
    delete wizard.data();
  }
  // One wait after the loop covers the workers of all three wizards before the absence of requests
  // is checked.
  ASSERT_TRUE(testing::wait_for_wizard_workers());
  EXPECT_TRUE(server.requests_to("/api/refresh/plaid").empty());
  EXPECT_TRUE(prompts->browser_urls().empty());
}

}  // namespace
}  // namespace corvane::wizard
