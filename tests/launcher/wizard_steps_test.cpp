// The wizard's question steps 1–25: what each writes, and when.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_widgets.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::button_with_text;
using corvane::testing::choose;
using corvane::testing::label_texts;
using corvane::testing::named;
using corvane::testing::save_screenshot;
using corvane::testing::StandInServer;
using corvane::testing::type_into;
using corvane::testing::type_into_spin;
using corvane::testing::WizardPrompts;
using nlohmann::json;

// Step indexes (counted from 0).
enum : int {
  // Only two values are set by hand and the rest count on from them: kCurrency is 3, kDependents
  // 10, kUpload 25. Index 1 has no name here. A step added to or taken from the wizard shifts the
  // later values, so its name must go in at the same place in this list.
  kWelcome = 0, kCountry = 2, kCurrency, kName, kBirthday, kPrimaryIncome, kOtherIncome, kVariability,
  kHousing, kDependents, kDependentCosts, kRetirement, kFutureHousing, kHousingAssumptions, kFutureDependents,
  kChildAssumptions, kFutureRetirement, kGoal, kGoalAge, kTrajectories, kRisk, kOverrides, kTeaching, kActuals,
  kUpload,
};

class WizardSteps : public ::testing::Test {
 protected:
  // The wizard is opened for profile 1 and waited for until it is exposed, because later tests
  // click at pixel positions and grab images. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    wizard = new SetupWizard(nullptr, server.url(), 1, {}, {}, testing::recording_hooks(prompts));
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  }
  void TearDown() override {
    // The wizard goes first, then its workers are waited for. The server and the recorder are
    // members of the fixture, so they outlive this wait.
    delete wizard.data();
    EXPECT_TRUE(testing::wait_for_wizard_workers());
  }
  // This is the live record, not a copy. Tests also write to it to set up a case, and then call
  // show_step() so that the step reads the change. Indexing a missing key with [] would insert a
  // null, which is why absence is checked with contains().
  json& answers() { return wizard->answers(); }
  QWidget* body() { return wizard->body(); }
  // Goes through the real button, so the step's own checks run and may refuse; show_step() jumps
  // without them.
  void next() { wizard->chrome().next->click(); }

  // Pins today to 15 June 2026, so that results which depend on the date, such as the range of
  // birth years offered, can be compared with fixed numbers.
  testing::ClockGuard clock{std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{6},
                                                        std::chrono::day{15}}};
  StandInServer server;
  // Handed to the wizard's hooks in SetUp(), so what the wizard would have shown in a message box
  // can be read here afterwards.
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  // Turns null by itself when the wizard is deleted, so it does not dangle after TearDown().
  QPointer<SetupWizard> wizard;
};

// Showing a step and pressing Next without a choice must still leave a value in the record, the
// one the step opens with.
TEST_F(WizardSteps, SingleChoiceStepsLeftUntouchedStoreTheirInitialChoice) {
  struct Case {
    int step;
    const char* key;
    json value;
  };
  // The values are what is stored, which need not be the label on screen: the two yes/no steps
  // store JSON booleans and the currency only its code.
  const Case cases[] = {
      {kCountry, "country", "United States"},
      {kCurrency, "currency", "USD"},
      {kPrimaryIncome, "primary_income_source", "W2 Salary"},
      {kVariability, "income_variability", "stable"},
      {kHousing, "currently_owns_home", false},
      {kRetirement, "currently_contributing_retirement", false},
      {kFutureHousing, "future_housing_plan", "either"},
      {kGoal, "primary_goal", "Save for retirement"},
      {kRisk, "risk_tolerance", "Moderate"},
      {kActuals, "actuals_method", "plaid"},
  };
  for (const auto& c : cases) {
    wizard->show_step(c.step);
    next();
    // One step further means Next accepted the untouched step; a refusal would leave the index at
    // c.step.
    EXPECT_EQ(wizard->step_index(), c.step + 1) << c.key;
    EXPECT_EQ(answers()[c.key], c.value) << c.key;
  }
  EXPECT_TRUE(prompts->messages.empty());
}

TEST_F(WizardSteps, ChoicesWriteOnSelection) {
  wizard->show_step(kCountry);
  choose(named<QComboBox>(body(), "country_combo"), "Japan");
  EXPECT_EQ(answers()["country"], "Japan");

  wizard->show_step(kCurrency);
  choose(named<QComboBox>(body(), "currency_combo"), "EUR - Euro");
  // The label carries code and name, "EUR - Euro", but only the code is stored. "Other" has no
  // code and is stored as the word itself.
  EXPECT_EQ(answers()["currency"], "EUR");
  choose(named<QComboBox>(body(), "currency_combo"), "Other");
  EXPECT_EQ(answers()["currency"], "Other");
  // Shown again, the stored code stands in the box as it is and is written
  // back unchanged.
  answers()["currency"] = "USD";
  wizard->show_step(kCurrency);
  EXPECT_EQ(shown_choice(named<QComboBox>(body(), "currency_combo")), "USD");
  EXPECT_EQ(answers()["currency"], "USD");

  wizard->show_step(kHousing);
  qobject_cast<QRadioButton*>(button_with_text(body(), "Own"))->click();
  EXPECT_EQ(answers()["currently_owns_home"], true);
  // Shown a second time, the step must tick the option from the stored boolean. The button is
  // looked up again instead of reusing a pointer from the first showing.
  wizard->show_step(kHousing);
  EXPECT_TRUE(button_with_text(body(), "Own")->isChecked());

  wizard->show_step(kFutureHousing);
  button_with_text(body(), "Rent")->click();
  EXPECT_EQ(answers()["future_housing_plan"], "rent");
}

TEST_F(WizardSteps, BirthdayKeepsOnlyWhatWasChosen) {
  wizard->show_step(kBirthday);
  auto* year = named<QComboBox>(body(), "year_combo");
  ASSERT_NE(year, nullptr);
  // Years run downwards, from 2016, ten years before the pinned 2026, to 1920.
  EXPECT_EQ(year->itemText(0), "2016");
  EXPECT_EQ(year->itemText(year->count() - 1), "1920");
  // Showing the step writes an empty object, so a part of the date that was not chosen is missing
  // instead of null or zero.
  EXPECT_EQ(answers()["birthday"], json::object());
  next();
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].text, "Please select at least a birth year so we can label charts by age.");

  choose(named<QComboBox>(body(), "month_combo"), "February");
  choose(named<QComboBox>(body(), "day_combo"), "31");
  // Day and month are not checked against each other: 31 February is kept as chosen. No year key
  // appears until a year is picked.
  EXPECT_EQ(answers()["birthday"], (json{{"month", 2}, {"day", 31}}));
  // Month and day alone are not enough; without a year Next stays on this step.
  next();
  EXPECT_EQ(wizard->step_index(), kBirthday);

  wizard->show_step(kBirthday);  // shown again from the record
  EXPECT_EQ(named<QComboBox>(body(), "month_combo")->currentText(), "February");
  choose(named<QComboBox>(body(), "year_combo"), "1990");
  EXPECT_EQ(answers()["birthday"], (json{{"month", 2}, {"day", 31}, {"year", 1990}}));

  // The opposite case: a year with neither month nor day is enough to go on.
  answers()["birthday"] = json::object();
  wizard->show_step(kBirthday);
  choose(named<QComboBox>(body(), "year_combo"), "1990");
  EXPECT_EQ(answers()["birthday"], (json{{"year", 1990}}));
  next();
  EXPECT_EQ(wizard->step_index(), kPrimaryIncome);
}

// The boxes are ticked in the reverse of their order on screen, "Other" before "W2 Salary", yet
// the stored list follows the order on screen. Unticking takes out just that one entry.
TEST_F(WizardSteps, OtherIncomeKeepsTheListOrder) {
  wizard->show_step(kOtherIncome);
  button_with_text(body(), "Other")->click();
  button_with_text(body(), "W2 Salary")->click();
  EXPECT_EQ(answers()["secondary_income_sources"], (json{"W2 Salary", "Other"}));
  button_with_text(body(), "Other")->click();
  EXPECT_EQ(answers()["secondary_income_sources"], (json{"W2 Salary"}));
}

// Points across a card: its corners, a little inside the border, and its
// middle and far right.
std::vector<QPoint> points_across(const QWidget* card) {
  const int w = card->width(), h = card->height();
  // Each corner point lies 3 pixels in from the edges. The last column is w - 1, so w - 4 is its
  // mirror: on a card 200 wide, x is 3 on the left and 196 on the right, three short of 199.
  return {{3, 3}, {w - 4, 3}, {w / 2, h / 2}, {w - 4, h / 2}, {3, h - 4}, {w - 4, h - 4}};
}

// The whole card must react, not just its box or its text, so real mouse clicks are sent to points
// spread over it, and each click must change the state.
TEST_F(WizardSteps, AClickAnywhereOnAnOptionCardChoosesIt) {
  struct Case {
    int step;
    const char* key;
    std::vector<std::string> values;  // the cards' values, top to bottom
    const char* picture;
  };
  const Case tick_boxes[] = {
      {kOtherIncome, "secondary_income_sources", INCOME_SOURCES(), "wizard-step08"},
      {kFutureRetirement, "future_retirement_changes", {"more", "same", "less"}, "wizard-step18"},
  };
  for (const auto& c : tick_boxes) {
    SCOPED_TRACE(c.key);
    wizard->show_step(c.step);
    const auto cards = body()->findChildren<QCheckBox*>();
    ASSERT_EQ(cards.size(), static_cast<qsizetype>(c.values.size()));
    // Six points toggle a card six times, which brings it back to where it began. The seventh
    // click after the inner loop then leaves a card that started unticked ticked.
    for (auto* card : cards) {
      for (const QPoint& p : points_across(card)) {
        const bool was = card->isChecked();
        QTest::mouseClick(card, Qt::LeftButton, {}, p);
        EXPECT_NE(card->isChecked(), was) << card->text().toStdString() << " at " << p.x() << "," << p.y();
      }
      QTest::mouseClick(card, Qt::LeftButton, {}, {card->width() - 4, card->height() / 2});
    }
    // Each card ends ticked; the first one is ticked off again.
    QTest::mouseClick(cards[0], Qt::LeftButton, {}, {cards[0]->width() - 4, 3});
    // With the first card off again, the record holds the other values in card order: for "more",
    // "same", "less" that is ["same", "less"].
    const json expected = std::vector<std::string>(c.values.begin() + 1, c.values.end());
    EXPECT_EQ(answers()[c.key], expected);
    save_screenshot(wizard.data(), c.picture);
  }
  // Radio cards likewise: the income-source step.
  wizard->show_step(kPrimaryIncome);
  // The radios are matched to INCOME_SOURCES() by position, so the count is checked before they
  // are indexed.
  const auto radios = body()->findChildren<QRadioButton*>();
  ASSERT_EQ(radios.size(), static_cast<qsizetype>(INCOME_SOURCES().size()));
  // Counts down from the last card to the first. The test comes before the decrement takes effect
  // in the body, so the unsigned index ends at 0 without wrapping round.
  for (std::size_t i = radios.size(); i-- > 0;)
    for (const QPoint& p : points_across(radios[i])) {
      // The answer is blanked and a neighbouring radio checked before each click, the modulo
      // giving the last card the first one as its neighbour. A click that missed would therefore
      // leave some other value than the card's own.
      answers()["primary_income_source"] = "";
      radios[(i + 1) % radios.size()]->setChecked(true);
      QTest::mouseClick(radios[i], Qt::LeftButton, {}, p);
      EXPECT_EQ(answers()["primary_income_source"], INCOME_SOURCES()[i]) << p.x() << "," << p.y();
    }
}

// A ticked card's box shows a tick mark, not only the accent fill: inside
// the filled square some pixels are light.
TEST_F(WizardSteps, ATickedCardShowsATickMark) {
  wizard->show_step(kOtherIncome);
  auto* card = qobject_cast<QCheckBox*>(button_with_text(body(), "Other"));
  ASSERT_NE(card, nullptr);
  // The square filled with the accent colour, and the light pixels in it.
  auto look = [&] {
    const QImage image = card->grab().toImage();
    // Starts as a null rectangle and grows to the smallest one around the accent-coloured pixels.
    // If there are none it stays empty, its bottom lies above its top, and the counting loop below
    // does not run.
    QRect square;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == QColor(theme::ACCENT)) square |= QRect(x, y, 1, 1);
    // Counts pixels in that rectangle with a lightness above 170 on a scale of 0 to 255; each
    // comparison adds 1 or 0.
    int light = 0;
    for (int y = square.top(); y <= square.bottom(); ++y)
      for (int x = square.left(); x <= square.right(); ++x) light += image.pixelColor(x, y).lightness() > 170;
    return std::pair{square, light};
  };
  // Checked before the click, so that a square found afterwards comes from the tick and not from
  // accent colour elsewhere on the card.
  EXPECT_TRUE(look().first.isEmpty());  // not ticked: no filled square
  QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  ASSERT_TRUE(card->isChecked());
  const auto [square, light] = look();
  // Stops here if no real square was found. With an empty square the next check would compare 0
  // with 0 and pass without a tick mark.
  ASSERT_GE(square.width(), 8);
  // The bar grows with the box: a square 14 pixels wide needs at least 14 light pixels, about one
  // for each column a tick would cross.
  EXPECT_GE(light, square.width()) << "the ticked box is only filled";
}

// The text in the box and the stored count are separate: the box keeps what was typed while the
// record gets a usable number.
TEST_F(WizardSteps, DependentCountReadsTypedTextFreely) {
  wizard->show_step(kDependents);
  auto* spin = named<FreeSpinBox>(body(), "dependents_spin");
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(answers()["current_dependents_count"], 0);
  // Fractions are cut, so 2.7 gives 2; negative, empty or unreadable text gives 0; a huge number
  // stops at 100. Typed text may pass the arrows' limit of 20, as 25 does.
  const std::pair<const char*, long long> cases[] = {{"25", 25}, {"abc", 0}, {"-3", 0}, {"2.7", 2}, {"", 0},
                                                     {"1000000", 100}};
  for (const auto& [typed, stored] : cases) {
    type_into_spin(spin, typed);
    EXPECT_EQ(answers()["current_dependents_count"], stored) << typed;
    EXPECT_EQ(spin->text(), typed);
  }
  // The arrows step within 0–20.
  type_into_spin(spin, "19");
  // From 19 the first step reaches 20 and the second has no effect; the same holds below for a
  // step down from 0.
  spin->stepUp();
  spin->stepUp();
  EXPECT_EQ(spin->text(), "20");
  EXPECT_EQ(answers()["current_dependents_count"], 20);
  type_into_spin(spin, "0");
  spin->stepDown();
  EXPECT_EQ(spin->text(), "0");
}

TEST_F(WizardSteps, DependentCostsWriteOneRowPerDependent) {
  answers()["current_dependents_count"] = 2;
  wizard->show_step(kDependentCosts);
  // Showing the step is enough to write a row for each dependent, with the defaults of age 10 and
  // a cost of 30000.
  EXPECT_EQ(answers()["current_dependent_ages"], (json{10, 10}));
  // Compared as dumped text because the JSON library treats 30000 and 30000.0 as equal; the text
  // shows that the number is stored as a floating-point one.
  EXPECT_EQ(answers()["current_dependent_annual_costs"].dump(), "[30000.0,30000.0]");
  EXPECT_EQ(answers()["current_dependent_annual_cost"].dump(), "30000.0");

  // A thousands separator makes the text unreadable as a number, so the row is stored with its
  // default, 30000, and not with 25 or 25000.
  type_into(named<QLineEdit>(body(), "cost_entry_1"), "25,000");
  EXPECT_EQ(answers()["current_dependent_annual_costs"].dump(), "[30000.0,30000.0]");
  type_into(named<QLineEdit>(body(), "cost_entry_2"), "12499.6");
  type_into(named<QLineEdit>(body(), "age_entry_1"), "-4");
  type_into(named<QLineEdit>(body(), "age_entry_2"), "seven");
  // An age of -4 is raised to 0, while "seven" is no number and gives the default of 10.
  EXPECT_EQ(answers()["current_dependent_ages"], (json{0, 10}));
  EXPECT_EQ(answers()["current_dependent_annual_costs"].dump(), "[30000.0,12499.6]");

  // A stored cost of 0 shows the default and is written back as such.
  answers()["current_dependent_annual_costs"] = json{0.0, 12499.6};
  wizard->show_step(kDependentCosts);
  EXPECT_EQ(named<QLineEdit>(body(), "cost_entry_1")->text(), "30000");
  // The box shows whole dollars, cut and not rounded: 12499.6 appears as 12499. Since showing the
  // step writes its rows, the record then holds 12499.0.
  EXPECT_EQ(named<QLineEdit>(body(), "cost_entry_2")->text(), "12499");
  EXPECT_EQ(answers()["current_dependent_annual_costs"].dump(), "[30000.0,12499.0]");

  // From three down to one: the next write leaves one of each.
  answers()["current_dependents_count"] = 3;
  wizard->show_step(kDependentCosts);
  EXPECT_EQ(answers()["current_dependent_ages"].size(), 3u);
  answers()["current_dependents_count"] = 1;
  wizard->show_step(kDependentCosts);
  // The row that stays is the first one, still with the age of 0 that "-4" gave earlier.
  EXPECT_EQ(answers()["current_dependent_ages"], (json{0}));
  EXPECT_EQ(answers()["current_dependent_annual_costs"].size(), 1u);

  // With no dependents both lists are emptied, but the single cost keeps the 5000 it held before.
  answers()["current_dependents_count"] = 0;
  answers()["current_dependent_annual_cost"] = 5000.0;
  wizard->show_step(kDependentCosts);
  EXPECT_TRUE(label_texts(body()).contains("No current dependents"));
  EXPECT_EQ(answers()["current_dependent_ages"], json::array());
  EXPECT_EQ(answers()["current_dependent_annual_costs"], json::array());
  EXPECT_EQ(answers()["current_dependent_annual_cost"], 5000.0);

  // Fewer rows than dependents (a record changed elsewhere) is refused.
  answers()["current_dependents_count"] = 2;
  // Showing the step first writes two full rows; only then is the age list cut to one behind its
  // back, so that Next finds one age for two dependents.
  wizard->show_step(kDependentCosts);
  answers()["current_dependent_ages"] = json{10};
  next();
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].text, "Please enter an age and annual cost for each dependent.");
}

// Which of the mortgage and rent fields appear depends on the housing plan, and a step writes only
// the fields it shows.
TEST_F(WizardSteps, HousingAssumptionsFollowThePlan) {
  wizard->show_step(kHousingAssumptions);
  // These defaults enter the record as soon as the step is shown, before anything is typed.
  EXPECT_EQ(answers()["future_housing_purchase_offset_years"], 3);
  EXPECT_EQ(answers()["future_mortgage_monthly"].dump(), "2500.0");
  EXPECT_EQ(answers()["future_rent_monthly"].dump(), "2000.0");
  type_into(named<QLineEdit>(body(), "mortgage_entry"), "3100.5");
  EXPECT_EQ(answers()["future_mortgage_monthly"], 3100.5);
  // An emptied field stores the default of 2500 again, not the 3100.5 typed before. A negative
  // number of years is raised to 0.
  named<QLineEdit>(body(), "mortgage_entry")->clear();
  EXPECT_EQ(answers()["future_mortgage_monthly"].dump(), "2500.0");
  type_into(named<QLineEdit>(body(), "purchase_offset_entry"), "-2");
  EXPECT_EQ(answers()["future_housing_purchase_offset_years"], 0);

  answers()["future_mortgage_monthly"] = 0;
  // The plan is matched without regard to capitals or surrounding blanks, so " Rent " counts as
  // rent and hides the mortgage field.
  answers()["future_housing_plan"] = " Rent ";
  wizard->show_step(kHousingAssumptions);
  EXPECT_EQ(named<QLineEdit>(body(), "mortgage_entry"), nullptr);
  EXPECT_NE(named<QLineEdit>(body(), "rent_entry"), nullptr);
  EXPECT_EQ(answers()["future_mortgage_monthly"], 0);  // kept from the earlier visit
  answers()["future_housing_plan"] = "own";
  wizard->show_step(kHousingAssumptions);
  // Once the field is shown again, the stored 0 counts as no answer: the default appears in the
  // box and replaces it in the record.
  EXPECT_EQ(named<QLineEdit>(body(), "mortgage_entry")->text(), "2500");
  EXPECT_EQ(answers()["future_mortgage_monthly"].dump(), "2500.0");
  EXPECT_EQ(named<QLineEdit>(body(), "rent_entry"), nullptr);
}

TEST_F(WizardSteps, FutureDependentsRaiseTheMaximumToTheMinimum) {
  wizard->show_step(kFutureDependents);
  auto* lo = named<FreeSpinBox>(body(), "min_spin");
  auto* hi = named<FreeSpinBox>(body(), "max_spin");
  EXPECT_EQ(answers()["future_dependents_min"], 0);
  EXPECT_EQ(answers()["future_dependents_max"], 0);
  type_into_spin(lo, "3");
  type_into_spin(hi, "1");
  // A minimum of 3 with a maximum of 1 is stored as 3 and 3, so the record does not hold a range
  // that runs backwards.
  EXPECT_EQ(answers()["future_dependents_min"], 3);
  EXPECT_EQ(answers()["future_dependents_max"], 3);
  EXPECT_EQ(hi->text(), "1");  // the box is not changed
  type_into_spin(hi, "25");
  EXPECT_EQ(answers()["future_dependents_max"], 25);
  // Unreadable text in one box sets both numbers to 0, although the other box still reads 25.
  type_into_spin(lo, "x");
  EXPECT_EQ(answers()["future_dependents_min"], 0);
  EXPECT_EQ(answers()["future_dependents_max"], 0);
  // Each box is first made a usable number, 2.7 to 2 and -1 to 0, and then the maximum is raised
  // to the minimum, giving 2 and 2.
  type_into_spin(lo, "2.7");
  type_into_spin(hi, "-1");
  EXPECT_EQ(answers()["future_dependents_min"], 2);
  EXPECT_EQ(answers()["future_dependents_max"], 2);
}

TEST_F(WizardSteps, ChildAssumptionsOnlyWithFutureChildren) {
  // A maximum of 0 means no children are planned: the step shows a note in place of its fields and
  // adds no cost or timing keys to the record.
  answers()["future_dependents_max"] = 0;
  wizard->show_step(kChildAssumptions);
  EXPECT_TRUE(label_texts(body()).contains("No future dependents planned"));
  EXPECT_FALSE(answers().contains("future_child_annual_cost"));
  EXPECT_FALSE(answers().contains("future_first_child_offset_years"));

  answers()["future_dependents_max"] = 2;
  wizard->show_step(kChildAssumptions);
  EXPECT_EQ(answers()["future_child_annual_cost"].dump(), "17000.0");
  EXPECT_EQ(answers()["future_first_child_offset_years"], 2);
  EXPECT_EQ(answers()["future_child_spacing_years"], 2);
  type_into(named<QLineEdit>(body(), "first_child_entry"), "5");
  // The spacing stays at 2 when the text is no number. Only the first-child field, which was given
  // a valid 5, changes.
  type_into(named<QLineEdit>(body(), "child_spacing_entry"), "x");
  EXPECT_EQ(answers()["future_first_child_offset_years"], 5);
  EXPECT_EQ(answers()["future_child_spacing_years"], 2);
}

TEST_F(WizardSteps, RetirementChangesKeepTheirOrder) {
  // With the key gone from the record, showing the step must create an empty list, so that later
  // readers find an array.
  answers().erase("future_retirement_changes");
  wizard->show_step(kFutureRetirement);
  EXPECT_EQ(answers()["future_retirement_changes"], json::array());
  button_with_text(body(), "Contribute less")->click();
  button_with_text(body(), "Contribute more")->click();
  EXPECT_EQ(answers()["future_retirement_changes"], (json{"more", "less"}));
  // Stored values are matched to the cards without regard to case, so "SAME" ticks "Keep the
  // same".
  answers()["future_retirement_changes"] = json{"SAME"};
  wizard->show_step(kFutureRetirement);
  EXPECT_TRUE(button_with_text(body(), "Keep the same")->isChecked());
}

TEST_F(WizardSteps, GoalAgeGivesTheYearFromTheBirthYear) {
  answers()["birthday"] = json{{"year", 1990}};
  wizard->show_step(kGoalAge);
  // Unlike most fields with a default, the age has none: nothing is stored until a number is
  // typed.
  EXPECT_FALSE(answers().contains("goal_target_age"));
  auto* entry = named<QLineEdit>(body(), "goal_age_entry");
  auto* hint = named<QLabel>(body(), "goal_hint");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), "");
  type_into(entry, "45");
  EXPECT_EQ(answers()["goal_target_age"], 45);
  // The year is birth year plus age, 1990 + 45 = 2035, and today's date plays no part in it.
  EXPECT_EQ(answers()["goal_target_year"], 2035);
  EXPECT_EQ(hint->text(), "That's roughly the year 2035.");
  // Text that Next refuses gives no year, nor keeps the last one.
  type_into(entry, "45.5");
  EXPECT_FALSE(answers().contains("goal_target_age"));
  EXPECT_FALSE(answers().contains("goal_target_year"));
  EXPECT_EQ(hint->text(), "");
  type_into(entry, "46");
  EXPECT_EQ(hint->text(), "That's roughly the year 2036.");
  type_into(entry, "");
  EXPECT_EQ(hint->text(), "");

  // Without a birth year there is nothing to add the age to, so the hint label is not made at all,
  // and the age is stored without a year.
  answers()["birthday"] = json::object();
  wizard->show_step(kGoalAge);
  EXPECT_EQ(named<QLabel>(body(), "goal_hint"), nullptr);
  type_into(named<QLineEdit>(body(), "goal_age_entry"), "60");
  EXPECT_EQ(answers()["goal_target_age"], 60);
  EXPECT_FALSE(answers().contains("goal_target_year"));
}

TEST_F(WizardSteps, TrajectoriesWriteAllNineCellsWhenShown) {
  wizard->show_step(kTrajectories);
  // One column of three likelihoods, used for each of the three time spans, which makes the nine
  // cells. A braced list of pairs that each start with a string becomes a JSON object, not an
  // array.
  const json cells = {{"Most likely", "Stable (with inflation)"},
                      {"Probable", "Explosive growth"},
                      {"Very unlikely", "Uncertain"}};
  EXPECT_EQ(answers()["trajectory_assignments"], (json{{"short", cells}, {"medium", cells}, {"long", cells}}));
  // The box's name holds the time span and the row counted from 0, so row 2 is "Very unlikely".
  choose(named<QComboBox>(body(), "trajectory_medium_2"), "Explosive growth");
  EXPECT_EQ(answers()["trajectory_assignments"]["medium"]["Very unlikely"], "Explosive growth");
  wizard->show_step(kTrajectories);
  EXPECT_EQ(named<QComboBox>(body(), "trajectory_medium_2")->currentText(), "Explosive growth");
}

// An override is optional: its key is in the record only once a number has been typed, and
// emptying the field takes the key out again.
TEST_F(WizardSteps, OverridesStoreNumbersOnly) {
  wizard->show_step(kOverrides);
  EXPECT_FALSE(answers().contains("override_inflation_pct"));
  auto* inflation = named<QLineEdit>(body(), "override_inflation_pct");
  type_into(inflation, "2.5");
  EXPECT_EQ(answers()["override_inflation_pct"], 2.5);
  type_into(inflation, "lots");
  // Text that is no number leaves the last good value of 2.5 in place; it is Next that refuses
  // such text, as a later test shows.
  EXPECT_EQ(answers()["override_inflation_pct"], 2.5);
  type_into(inflation, "");
  EXPECT_FALSE(answers().contains("override_inflation_pct"));
  type_into(named<QLineEdit>(body(), "override_bonds_pct"), "4");
  EXPECT_EQ(answers()["override_bonds_pct"].dump(), "4.0");
  next();
  EXPECT_EQ(wizard->step_index(), kTeaching);
}

// While typing, unreadable text falls back quietly to some value. Next looks at the text itself,
// so the person is told instead of going on with a number they did not type.
TEST_F(WizardSteps, TextThatIsNoNumberIsRefusedAtNextUnderTheFieldsName) {
  struct Case {
    int step;
    const char* entry;
    const char* field;
    bool whole;
  };
  // The last column picks the wording, "a whole number" or "a number". The spin boxes ask for "a
  // number", in line with their cutting 2.7 to 2.
  const Case cases[] = {
      {kDependents, "dependents_spin", "Current dependents", false},
      {kDependentCosts, "age_entry_1", "Dependent 1: Age", true},
      {kDependentCosts, "cost_entry_1", "Dependent 1: Annual cost ($)", false},
      {kHousingAssumptions, "purchase_offset_entry", "Years until home purchase (if buying)", true},
      {kHousingAssumptions, "mortgage_entry", "Estimated monthly mortgage ($)", false},
      {kHousingAssumptions, "rent_entry", "Estimated monthly rent ($)", false},
      {kFutureDependents, "min_spin", "Min", false},
      {kFutureDependents, "max_spin", "Max", false},
      {kChildAssumptions, "child_cost_entry", "Annual cost per future child ($)", false},
      {kChildAssumptions, "first_child_entry", "Years until first child", true},
      {kChildAssumptions, "child_spacing_entry", "Years between additional children", true},
      {kGoalAge, "goal_age_entry", "Goal target age", true},
      {kOverrides, "override_inflation_pct", "Inflation (% per year)", false},
      {kOverrides, "override_stocks_pct", "Stock returns (% per year)", false},
      {kOverrides, "override_bonds_pct", "Bond yields (% per year)", false},
  };
  for (const auto& c : cases) {
    // The two ways to fail: 1e400 is written correctly but is beyond the range of a double, and
    // 12abc begins with a number but has more text after it.
    for (const char* typed : {"1e400", "12abc"}) {
      SCOPED_TRACE(std::string(c.entry) + " " + typed);
      wizard->show_step(kWelcome);  // the last entry's loss of focus writes
      answers()["current_dependents_count"] = 1;  // a row on the costs step
      answers()["future_dependents_max"] = 2;     // the child assumptions shown
      wizard->show_step(c.step);
      QWidget* w = named<QWidget>(body(), c.entry);
      ASSERT_NE(w, nullptr);
      // Some names belong to a line edit and others to a spin box, whose inner line edit has to be
      // found to type into it.
      auto* entry = qobject_cast<QLineEdit*>(w) ? qobject_cast<QLineEdit*>(w) : w->findChild<QLineEdit*>();
      type_into(entry, typed);
      prompts->messages.clear();
      next();
      EXPECT_EQ(wizard->step_index(), c.step);
      ASSERT_EQ(prompts->messages.size(), 1u);
      EXPECT_EQ(prompts->messages[0].text.toStdString(),
                std::string("Please type ") + (c.whole ? "a whole number" : "a number") + " for \"" + c.field +
                    "\": \"" + typed + "\" cannot be read as one.");
      EXPECT_EQ(entry->text(), typed);  // nothing of it dropped
    }
  }
  // A number, or nothing at all, goes on.
  wizard->show_step(kOverrides);
  // A refusal does not stick: the bad text is replaced by 2.5 before Next is pressed, and a field
  // holding only a blank counts as empty.
  type_into(named<QLineEdit>(body(), "override_inflation_pct"), "1e400");
  type_into(named<QLineEdit>(body(), "override_inflation_pct"), "2.5");
  type_into(named<QLineEdit>(body(), "override_stocks_pct"), " ");
  prompts->messages.clear();
  next();
  EXPECT_EQ(wizard->step_index(), kTeaching);
  EXPECT_TRUE(prompts->messages.empty());
  EXPECT_EQ(answers()["override_inflation_pct"], 2.5);
}

TEST_F(WizardSteps, ActualsSliderReadsDaysAndYears) {
  wizard->show_step(kActuals);
  auto* slider = named<QSlider>(body(), "days_slider");
  auto* label = named<QLabel>(body(), "days_label");
  // Years are days divided by 365 and shown to one decimal: 730 gives 2.0, 30 gives 0.08 and so
  // 0.1, and 2190 gives 6.0.
  EXPECT_EQ(label->text(), "730 days (~2.0 years)");
  EXPECT_EQ(answers()["plaid_days_back"], 730);
  slider->setValue(30);
  EXPECT_EQ(label->text(), "30 days (~0.1 years)");
  EXPECT_EQ(answers()["plaid_days_back"], 30);
  slider->setValue(2190);
  EXPECT_EQ(label->text(), "2190 days (~6.0 years)");
  button_with_text(body(), "Upload statement files")->click();
  EXPECT_EQ(answers()["actuals_method"], "upload");
  wizard->show_step(kActuals);
  EXPECT_EQ(named<QSlider>(body(), "days_slider")->value(), 2190);
}

// By the keyboard alone: Tab from Next reaches the slider, an arrow moves
// it a day, Page Up and Page Down a month (30 days), Home and End to its
// ends; the step names those keys.
TEST_F(WizardSteps, ActualsSliderPagesByAMonth) {
  wizard->show_step(kActuals);
  // Key presses go to the widget that has the focus, and QApplication reports one only while a
  // window of the program is active.
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  auto* slider = named<QSlider>(body(), "days_slider");
  wizard->chrome().next->setFocus(Qt::TabFocusReason);
  // Stops after ten presses, so a slider that Tab cannot reach fails the check below instead of
  // looping without end.
  for (int i = 0; i < 10 && QApplication::focusWidget() != slider; ++i)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), slider);
  struct Case {
    Qt::Key key;
    int days;
  } presses[] = {{Qt::Key_Right, 731}, {Qt::Key_PageUp, 761}, {Qt::Key_PageDown, 731}, {Qt::Key_PageDown, 701},
                 {Qt::Key_Left, 700},  {Qt::Key_End, 2190},   {Qt::Key_Home, 30}};
  for (const auto& p : presses) {
    QTest::keyClick(slider, p.key);
    EXPECT_EQ(answers()["plaid_days_back"], p.days) << QKeySequence(p.key).toString().toStdString();
  }
  EXPECT_TRUE(label_texts(body()).contains("Page Up and Page Down by a month")) << label_texts(body()).toStdString();
  save_screenshot(wizard.data(), "wizard-step25-slider-keys");
}

// Tab (and Backtab) enters a group of choices at its chosen option, not at
// its first; the arrows then move the choice, and Tab leaves the group.
TEST_F(WizardSteps, TabEntersAChoiceGroupAtItsChosenOption) {
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  struct Case {
    int step;
    const char* chosen;  // the default choice, not the first card
    Qt::Key arrow;
    const char* then;
  } cases[] = {
      {kRetirement, "No", Qt::Key_Up, "Yes"},
      {kFutureHousing, "Either \u2014 explore both as scenarios", Qt::Key_Up, "Buy / Own"},
      {kRisk, "Moderate", Qt::Key_Down, "Aggressive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    wizard->show_step(c.step);
    auto* chosen = qobject_cast<QRadioButton*>(button_with_text(body(), QString::fromUtf8(c.chosen)));
    ASSERT_NE(chosen, nullptr);
    ASSERT_TRUE(chosen->isChecked());
    // The group is entered from both sides, each time starting at the Next button, because a group
    // entered backwards could otherwise stop at its last card.
    for (Qt::Key tab : {Qt::Key_Tab, Qt::Key_Backtab}) {
      wizard->chrome().next->setFocus(Qt::OtherFocusReason);
      QRadioButton* reached = nullptr;
      // Stops at the first radio button that gets the focus, whichever it is, so that entering at
      // the wrong option shows up in the comparison below.
      for (int i = 0; i < 6 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), tab);
        reached = qobject_cast<QRadioButton*>(QApplication::focusWidget());
      }
      EXPECT_EQ(reached, chosen) << (tab == Qt::Key_Tab ? "Tab" : "Backtab") << " reached "
                                 << (reached ? reached->text().toStdString() : std::string("no option"));
    }
    // The focus is still on the chosen option from the Backtab round. The arrow must move both the
    // tick and the focus to the neighbouring option.
    QTest::keyClick(QApplication::focusWidget(), c.arrow);
    auto* then = qobject_cast<QRadioButton*>(button_with_text(body(), QString::fromUtf8(c.then)));
    EXPECT_TRUE(then->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), then);
    // Tab leaves the group from the new choice, and comes back to it.
    QTest::keyClick(then, Qt::Key_Tab);
    // The cast gives null when the focus is on something other than a radio button, which shows
    // that one Tab passes over the rest of the group.
    EXPECT_EQ(qobject_cast<QRadioButton*>(QApplication::focusWidget()), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), then);
  }
}

TEST_F(WizardSteps, AWalkWithTheDefaultsGivesTheFixtureRecord) {
  // Presses Next 25 times, from the welcome step to the upload step. A name and a birth year are
  // the only answers given; the other steps go by their defaults.
  for (int i = 0; i < kUpload; ++i) {
    if (wizard->step_index() == kName) type_into(named<QLineEdit>(body(), "name_entry"), "Alex");
    if (wizard->step_index() == kBirthday) choose(named<QComboBox>(body(), "year_combo"), "1990");
    next();
    // Fatal, so a refused step ends the walk there; the message counts steps from 1, as the
    // screenshot names do.
    ASSERT_EQ(wizard->step_index(), i + 1) << "stuck on step " << i + 1;
  }
  EXPECT_TRUE(prompts->messages.empty());
  const std::string fixture = testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json"));
  // Dumped text, so that 2500.0 and 2500 differ.
  EXPECT_EQ(answers().dump(2), json::parse(fixture).dump(2));
  // The walk must also leave the chosen scenario dimensions at their default set, which is read
  // from the wizard and not from the record.
  EXPECT_EQ(wizard->dimension_axis_keys(), DEFAULT_DIMENSION_AXIS_KEYS());
}

}  // namespace
}  // namespace corvane::wizard
