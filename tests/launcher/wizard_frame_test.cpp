// The setup wizard's window: chrome, navigation, closing and its JSON
// exchanges.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "launcher/setup_wizard.h"
#include "support/launcher_test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::button_with_text;
using corvane::testing::label_texts;
using corvane::testing::named;
using corvane::testing::StandInServer;
using corvane::testing::type_into;
using corvane::testing::wait_until;
using corvane::testing::WizardPrompts;
using nlohmann::json;

class WizardFrame : public ::testing::Test {
 protected:
  void TearDown() override {
    if (wizard) delete wizard.data();
    server.release();
    EXPECT_TRUE(testing::wait_for_wizard_workers());
  }

  SetupWizard* open(int profile_id = 1, std::function<void()> done = {}, std::function<void()> sample = {},
                    std::string url = {}) {
    wizard = new SetupWizard(nullptr, url.empty() ? server.url() : url, profile_id, std::move(done),
                             std::move(sample), testing::recording_hooks(prompts));
    wizard->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard));
    return wizard;
  }

  StandInServer server;
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  QPointer<SetupWizard> wizard;
};

TEST_F(WizardFrame, ChromeFollowsTheStep) {
  auto* w = open();
  const auto& c = w->chrome();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Corvane Budgeting — Guided Setup"));
  EXPECT_TRUE(w->windowFlags() & Qt::Window);
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(c.step_label->text(), "Step 1 of 29");
  EXPECT_EQ(c.title_label->text(), "Welcome");
  EXPECT_EQ(c.progress->value(), 3);
  EXPECT_FALSE(c.back->isEnabled());
  EXPECT_EQ(c.next->text(), QString::fromUtf8("Next ▶"));

  w->show_step(14);
  EXPECT_EQ(c.step_label->text(), "Step 15 of 29");
  EXPECT_EQ(c.title_label->text(), "Future housing assumptions");
  EXPECT_EQ(c.progress->value(), 52);
  EXPECT_TRUE(c.back->isEnabled());

  w->show_step(27);
  EXPECT_EQ(c.title_label->text(), "Review & confirm");
  // Shown as "Confirm & Seed ▶" ("&&" stands for one "&" on a button).
  EXPECT_EQ(c.next->text(), QString::fromUtf8("Confirm && Seed ▶"));

  w->show_step(28);
  EXPECT_EQ(c.title_label->text(), "Done");
  EXPECT_EQ(c.next->text(), "Close");
  EXPECT_EQ(c.progress->value(), 100);
  EXPECT_TRUE(c.back->isEnabled());
}

TEST_F(WizardFrame, StepTableHoldsTheTwentyNineTitles) {
  auto* w = open();
  const char* titles[] = {"Welcome", "Your data is private", "Country", "Currency", "Your name", "Birthday",
                          "Primary income", "Other income", "Income variability", "Current housing",
                          "Current dependents", "Current dependent costs", "Currently saving for retirement",
                          "Future housing", "Future housing assumptions", "Future dependents",
                          "Future child assumptions", "Future retirement contributions", "Primary financial goal",
                          "Goal target age", "Future income trajectory", "Risk tolerance", "Market-rate overrides",
                          "How forecasts work", "Actuals pairing", "Upload statements", "Scenario dimensions",
                          "Review & confirm", "Done"};
  for (int i = 0; i < 29; ++i) EXPECT_EQ(w->step_title(i), QString::fromUtf8(titles[i])) << i;
  EXPECT_EQ(w->step_title(29), QString());
}

TEST_F(WizardFrame, SkipIsOfferedOnlyWhereItMovesOn) {
  auto* w = open();
  // Welcome, Review & confirm and Done: Skip would do nothing, so it is not
  // there to press (and does nothing when asked all the same).
  for (int index : {0, 27, 28}) {
    SCOPED_TRACE(index);
    w->show_step(index);
    EXPECT_FALSE(w->chrome().skip->isVisible());
    w->_on_skip();
    EXPECT_EQ(w->step_index(), index);
  }
  EXPECT_TRUE(server.requests_to("/api/setup/seed").empty());
  // Elsewhere it is there, and a press on it moves on.
  w->show_step(1);
  ASSERT_TRUE(w->chrome().skip->isVisible());
  QTest::mouseClick(w->chrome().skip, Qt::LeftButton);
  EXPECT_EQ(w->step_index(), 2);
  EXPECT_TRUE(w->chrome().skip->isVisible());
}

TEST_F(WizardFrame, SkipOnYourNameMovesOnWithoutAName) {
  auto* w = open();
  w->show_step(4);
  auto* entry = named<QLineEdit>(w->body(), "name_entry");
  ASSERT_NE(entry, nullptr);
  entry->setFocus();  // focused but untouched: losing the focus writes nothing
  w->chrome().skip->click();
  EXPECT_EQ(w->step_index(), 5);
  EXPECT_FALSE(w->answers().contains("display_name"));
}

TEST_F(WizardFrame, NextWithABlankNameShowsRequiredAndStays) {
  auto* w = open();
  w->show_step(4);
  type_into(named<QLineEdit>(w->body(), "name_entry"), "   ");
  w->chrome().next->click();
  EXPECT_EQ(w->step_index(), 4);
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].kind, "warning");
  EXPECT_EQ(prompts->messages[0].title, "Required");
  EXPECT_EQ(prompts->messages[0].text, "Please enter your name before continuing.");

  type_into(named<QLineEdit>(w->body(), "name_entry"), "  Alex Doe ");
  w->chrome().next->click();
  EXPECT_EQ(w->step_index(), 5);
  EXPECT_EQ(w->answers()["display_name"], "Alex Doe");
}

TEST_F(WizardFrame, BackStepsDownWithoutChecksAndKeepsAnswers) {
  auto* w = open();
  w->show_step(4);
  w->chrome().back->click();
  EXPECT_EQ(w->step_index(), 3);
  EXPECT_EQ(w->answers()["currency"], "USD");
  w->chrome().back->click();
  EXPECT_EQ(w->step_index(), 2);
  EXPECT_EQ(w->answers()["currency"], "USD");
}

TEST_F(WizardFrame, EscapeAndEnterLeaveTheWizardOpenWithItsAnswers) {
  auto* w = open();
  for (int index = 0; index < 29; ++index) {
    w->show_step(index);
    QTest::qWait(1);
    const json before = w->answers();
    QWidget* targets[] = {w, QApplication::focusWidget(), w->chrome().next, w->chrome().back};
    for (QWidget* target : targets) {
      if (!target) continue;
      if (target == w->chrome().next || target == w->chrome().back) target->setFocus();
      for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, key);
    }
    QCoreApplication::processEvents();
    ASSERT_TRUE(wizard) << "step " << index + 1;
    EXPECT_TRUE(w->isVisible()) << "step " << index + 1;
    EXPECT_EQ(w->step_index(), index) << "step " << index + 1;
    EXPECT_EQ(w->answers(), before) << "step " << index + 1;
  }
  EXPECT_TRUE(server.requests_to("/api/setup/seed").empty());
}

TEST_F(WizardFrame, ClosingFromTheFrameCallsNeitherCallbackAndPostsNothing) {
  for (int index : {0, 4, 27, 28}) {
    int done = 0, sample = 0;
    auto* w = open(1, [&] { ++done; }, [&] { ++sample; });
    w->show_step(index);
    const auto before = server.requests().size();
    w->close();
    ASSERT_TRUE(wait_until([&] { return wizard.isNull(); }));
    QTest::qWait(50);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(sample, 0);
    // Only the review's rule preview may have asked before the close.
    for (std::size_t i = before; i < server.requests().size(); ++i)
      EXPECT_NE(server.requests()[i].path, "/api/setup/seed");
  }
  EXPECT_TRUE(server.requests_to("/api/setup/seed").empty());
}

TEST_F(WizardFrame, CloseOnDoneCallsOnDoneOnceTheWindowIsGone) {
  int done = 0;
  bool gone_first = false;
  auto* w = open(1, [&] {
    ++done;
    gone_first = wizard.isNull();
  });
  w->show_step(28);
  w->chrome().next->click();
  ASSERT_TRUE(wait_until([&] { return done == 1; }));
  EXPECT_TRUE(gone_first);
  QTest::qWait(50);
  EXPECT_EQ(done, 1);
}

TEST_F(WizardFrame, TheSampleButtonExistsOnlyWithTheHandOff) {
  auto* w = open();
  EXPECT_EQ(named<QPushButton>(w->body(), "sample_button"), nullptr);
  EXPECT_FALSE(label_texts(w->body()).contains("Just want to look around first?"));
  delete w;

  int done = 0, sample = 0;
  bool gone_first = false;
  w = open(1, [&] { ++done; }, [&] {
    ++sample;
    gone_first = wizard.isNull();
  });
  auto* button = named<QPushButton>(w->body(), "sample_button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Skip setup and use the Sample profile");
  EXPECT_TRUE(label_texts(w->body()).contains("Just want to look around first?"));
  button->click();
  ASSERT_TRUE(wait_until([&] { return sample == 1; }));
  EXPECT_TRUE(gone_first);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WizardFrame, ProfileZeroIsOneAndATrailingSlashGivesNoDoubleSlash) {
  auto* w = open(0, {}, {}, server.url() + "/");
  EXPECT_EQ(w->profile_id(), 1);
  EXPECT_EQ(w->server_url(), server.url());
  w->show_step(27);
  w->chrome().next->click();
  ASSERT_TRUE(wait_until([&] { return !server.requests_to("/api/setup/seed").empty(); }));
  const auto seed = server.requests_to("/api/setup/seed").front();
  EXPECT_EQ(json::parse(seed.body)["profile_id"], 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  EXPECT_EQ(w->step_index(), 28);
}

TEST_F(WizardFrame, ABuildThatFailsShowsItsErrorAndTheButtonsKeepWorking) {
  auto* w = open();
  w->answers() = json::array();  // no record any build can write into
  w->show_step(2);
  const QString shown = label_texts(w->body());
  EXPECT_TRUE(shown.startsWith("Failed to render step: ")) << shown.toStdString();
  w->chrome().back->click();
  EXPECT_EQ(w->step_index(), 1);
}

}  // namespace
}  // namespace corvane::wizard
