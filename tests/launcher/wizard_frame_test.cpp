// The setup wizard's window: chrome, navigation, closing and its JSON
// exchanges.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include "launcher/setup_wizard.h"
#include "launcher/wizard_widgets.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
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

  // The window the keys go to, as the window a person works in.
  static void activate(QWidget* w) {
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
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

TEST_F(WizardFrame, EscapeLeavesTheWizardOpenWithItsAnswers) {
  auto* w = open();
  for (int index = 0; index < 29; ++index) {
    w->show_step(index);
    QTest::qWait(1);
    const json before = w->answers();
    QWidget* targets[] = {w, QApplication::focusWidget(), w->chrome().next, w->chrome().back};
    for (QWidget* target : targets) {
      if (!target) continue;
      if (target == w->chrome().next || target == w->chrome().back) target->setFocus();
      QTest::keyClick(target, Qt::Key_Escape);
    }
    QCoreApplication::processEvents();
    ASSERT_TRUE(wizard) << "step " << index + 1;
    EXPECT_TRUE(w->isVisible()) << "step " << index + 1;
    EXPECT_EQ(w->step_index(), index) << "step " << index + 1;
    EXPECT_EQ(w->answers(), before) << "step " << index + 1;
  }
  EXPECT_TRUE(server.requests_to("/api/setup/seed").empty());
}

// Return and keypad Enter go where the focus is: a focused push button is
// pressed; from anything else (a field, a drop-down, a tick card, nothing)
// the step's Next, which checks the step as a click does.
TEST_F(WizardFrame, EnterPressesTheFocusedButtonElseNext) {
  auto* w = open();
  activate(w);
  // The key goes to the focused widget, as a person's key press does.
  auto press = [&](Qt::Key key = Qt::Key_Return) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCoreApplication::processEvents();
  };
  // The window opens with Next focused: Enter goes from step to step.
  EXPECT_EQ(QApplication::focusWidget(), w->chrome().next);
  press();
  EXPECT_EQ(w->step_index(), 1);
  press(Qt::Key_Enter);
  EXPECT_EQ(w->step_index(), 2);

  // A drop-down: Next.
  named<QComboBox>(w->body(), "country_combo")->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 3);
  EXPECT_EQ(w->answers()["country"], "United States");

  // A text field: Next with what was typed, or the check's refusal.
  w->show_step(4);
  auto* entry = named<QLineEdit>(w->body(), "name_entry");
  entry->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 4);
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].text, "Please enter your name before continuing.");
  QTest::keyClicks(entry, "Alex");
  press(Qt::Key_Enter);
  EXPECT_EQ(w->step_index(), 5);
  EXPECT_EQ(w->answers()["display_name"], "Alex");
  // The focus left with the step: it is on Next, never on Back.
  EXPECT_EQ(QApplication::focusWidget(), w->chrome().next);

  // Back and Skip, focused, are pressed themselves.
  w->chrome().back->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 4);
  EXPECT_EQ(QApplication::focusWidget(), w->chrome().back);
  w->chrome().skip->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 5);
  EXPECT_EQ(prompts->messages.size(), 1u);

  // A tick card: Next, the card as it was.
  w->show_step(7);
  auto* card = qobject_cast<QCheckBox*>(button_with_text(w->body(), "Other"));
  ASSERT_NE(card, nullptr);
  card->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 8);
  EXPECT_EQ(w->answers()["secondary_income_sources"], json::array());

  // A key held down presses once.
  w->show_step(1);
  w->chrome().next->setFocus();
  QKeyEvent first(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), /*autorep=*/true);
  QApplication::sendEvent(w->chrome().next, &first);
  for (int i = 0; i < 5; ++i) QApplication::sendEvent(w->chrome().next, &held);
  EXPECT_EQ(w->step_index(), 2);

  // A push button of the step, focused, is pressed, and Next is not.
  w->answers()["actuals_method"] = "upload";
  w->show_step(25);
  w->upload_widgets().select->setFocus();
  press();
  EXPECT_EQ(w->step_index(), 25);
  EXPECT_EQ(prompts->chooser_titles, std::vector<QString>{"Select CSV Statements"});

  // On the review, Enter confirms; on Done, it closes.
  w->show_step(27);
  w->chrome().next->setFocus();
  press();
  ASSERT_TRUE(wait_until([&] { return w->step_index() == 28; }));
  EXPECT_EQ(server.requests_to("/api/setup/seed").size(), 1u);
  press();
  EXPECT_TRUE(wait_until([&] { return wizard.isNull(); }));
}

// A record with which every step shows all its controls (two current and
// two future dependents, statements to upload), and a statement file to
// choose on the upload step.
json every_control_answers() {
  json a = json::parse(testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json")));
  a["current_dependents_count"] = 2;
  a["future_dependents_max"] = 2;
  a["future_retirement_changes"] = json{"more"};
  a["actuals_method"] = "upload";
  return a;
}
const char* const kStatementConfig =
    R"({"success": true, "config": {"Chase": {"checking_account": {"fields": {"date_field": "Posting Date",
       "amount_field": "Amount", "description_field": "Description", "balance_field": "Balance"}}}}})";
const char* const kStatement =
    "Details,Posting Date,Description,Amount,Type,Balance\n"
    "DEBIT,12/14/2026,CITY WATER,-50.00,ACH_DEBIT,2600.91\n";
constexpr int kUploadStep = 25;

// The person presses Tab through each step, from Next round to Next: every
// stop is a control they see whole (none scrolled away, none that shows
// nothing), its focus ring shows, and Back, Skip and Next are among them
// where they can be pressed.
TEST_F(WizardFrame, EveryTabStopOfEveryStepIsInViewAndShowsItsFocus) {
  server.route("/api/statement-config",
               [](const StandInServer::Request&) { return StandInServer::Answer{200, kStatementConfig}; });
  testing::TempDir dir;
  testing::write_text(dir / "checking.csv", kStatement);
  auto* w = open(1, {}, [] {});  // with the Sample button on Welcome
  w->resize(720, 560);
  ASSERT_TRUE(wait_until([&] { return w->size() == QSize(720, 560); }));
  activate(w);
  w->answers() = every_control_answers();
  for (int index = 0; index < 29; ++index) {
    SCOPED_TRACE("step " + std::to_string(index + 1));
    w->show_step(index);
    if (index == kUploadStep) {
      prompts->file_answers.push_back({QString::fromStdString((dir / "checking.csv").string())});
      w->upload_widgets().select->click();
    }
    QCoreApplication::processEvents();
    const auto stops = testing::walk_tab_cycle(w->chrome().next);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back().widget, w->chrome().next) << "the cycle did not come back to Next";
    std::set<QWidget*> seen;
    std::string cycle;
    for (const auto& stop : stops) {
      ASSERT_NE(stop.widget, nullptr) << "the focus went nowhere after " << cycle;
      cycle += stop.name + " > ";
      EXPECT_EQ(stop.widget->window(), w) << stop.name;
      EXPECT_TRUE(stop.in_view) << stop.name << " is not wholly in view";
      EXPECT_TRUE(testing::shows_focus(stop)) << stop.name << " shows no focus (" << stop.changed_pixels
                                              << " pixels change)";
      seen.insert(stop.widget);
    }
    EXPECT_EQ(seen.count(w->chrome().back), index > 0 ? 1u : 0u) << cycle;
    EXPECT_EQ(seen.count(w->chrome().skip), w->skip_offered(index) ? 1u : 0u) << cycle;
    // Every control of the step is reached.
    int controls = 0;
    for (QWidget* c : w->body()->findChildren<QWidget*>())
      if (c->isVisibleTo(w) && (c->focusPolicy() & Qt::TabFocus) && !c->focusProxy()) ++controls;
    int in_body = 0;
    for (QWidget* s : seen) in_body += w->body()->isAncestorOf(s);
    EXPECT_EQ(in_body, controls) << cycle;
    if (index == 0 || index == 7 || index == kUploadStep)
      testing::save_screenshot(w, "wizard-tab-step" + std::to_string(index + 1));
  }
}

// Whether the widget lies across wholly inside its window and every widget
// around it (what lies below the fold may be scrolled to).
bool fits_across(const QWidget* widget) {
  for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
    const QRect in_p(widget->mapTo(p, QPoint(0, 0)), widget->size());
    if (in_p.left() < 0 || in_p.right() > p->width() - 1) return false;
    if (p->isWindow()) break;
  }
  return true;
}

// Inside a control that lays out its own parts (a drop-down's text field, a
// table's cells, which scroll by themselves).
bool part_of_a_control(const QWidget* widget, const QWidget* body) {
  for (const QWidget* p = widget->parentWidget(); p && p != body; p = p->parentWidget())
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
        qobject_cast<const QAbstractItemView*>(p) || qobject_cast<const QPlainTextEdit*>(p))
      return true;
  return false;
}

// At the smallest size (720 x 560) and the one the window opens with
// (780 x 640), every step's content fits the window's width: no sideways
// scrolling, every control wholly across in view, the trajectory grid's
// right column and the upload card's "Remove" included; a choice too long
// for its box keeps its start and end.
TEST_F(WizardFrame, EveryStepFitsTheWidthAtTheSmallestAndTheOpeningSize) {
  server.route("/api/statement-config",
               [](const StandInServer::Request&) { return StandInServer::Answer{200, kStatementConfig}; });
  testing::TempDir dir;
  const auto long_file = dir / "deschutes-bend-community-credit-union-checking-statement-2024-01-to-2024-12.csv";
  testing::write_text(long_file, kStatement);
  for (const QSize size : {QSize(720, 560), QSize(780, 640)}) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    auto* w = open();
    w->resize(size);
    ASSERT_TRUE(wait_until([&] { return w->size() == size; }));
    w->answers() = every_control_answers();
    for (int index = 0; index < 29; ++index) {
      SCOPED_TRACE("step " + std::to_string(index + 1));
      w->show_step(index);
      if (index == kUploadStep) {
        prompts->file_answers.push_back({QString::fromStdString(long_file.string())});
        w->upload_widgets().select->click();
        QCoreApplication::processEvents();
        auto* institution = w->upload_widgets().card_list->findChild<QComboBox*>("institution_combo");
        ASSERT_NE(institution, nullptr);
        testing::type_into(institution->lineEdit(), "Deschutes Bend Community Credit Union of Central Oregon");
      }
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_FALSE(w->chrome().scroll->horizontalScrollBar()->isVisible());
      int checked = 0;
      for (QWidget* c : w->body()->findChildren<QWidget*>()) {
        if (!c->isVisible() || part_of_a_control(c, w->body())) continue;
        ++checked;
        EXPECT_TRUE(fits_across(c)) << c->metaObject()->className() << " " << c->objectName().toStdString() << " at "
                                    << c->mapTo(w, QPoint(0, 0)).x() << ", " << c->width() << " wide";
      }
      EXPECT_GT(checked, 0);
      for (auto* box : w->body()->findChildren<ChoiceBox*>()) {
        if (!box->isVisible() || box->isEditable()) continue;
        const QString whole = box->currentText(), shown = box->shownText();
        if (shown == whole) continue;
        const QString start = shown.section(QChar(0x2026), 0, 0), end = shown.section(QChar(0x2026), 1);
        EXPECT_TRUE(!start.isEmpty() && !end.isEmpty() && whole.startsWith(start) && whole.endsWith(end))
            << box->objectName().toStdString() << " shows \"" << shown.toStdString() << "\"";
      }
      if (index == 20 || index == kUploadStep || index == 26)
        testing::save_screenshot(w, "wizard-" + std::to_string(size.width()) + "-step" + std::to_string(index + 1));
    }
    // Named checks: the grid's last column and the card's Remove.
    w->show_step(20);
    QCoreApplication::processEvents();
    for (const char* h : {"short", "medium", "long"}) {
      auto* last = named<ChoiceBox>(w->body(), QStringLiteral("trajectory_%1_2").arg(h));
      ASSERT_NE(last, nullptr);
      EXPECT_TRUE(testing::wholly_in_view(last)) << h;
    }
    w->show_step(kUploadStep);
    QCoreApplication::processEvents();
    auto* remove = button_with_text(w->upload_widgets().card_list, "Remove");
    ASSERT_NE(remove, nullptr);
    // In view with the card's first row, without scrolling the card list.
    EXPECT_TRUE(testing::wholly_in_view(remove));
    delete w;
  }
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
