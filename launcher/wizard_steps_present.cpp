// Steps 1–13: the welcome page, the privacy statement and the questions
// about the person's present situation.
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/clock.h"
#include "common/text.h"
#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

using nlohmann::json;

namespace {

// Most current dependents the wizard asks about one by one (the server
// projects no more either); a larger typed count is stored as this many.
constexpr long long MAX_CURRENT_DEPENDENTS = 100;

// Reads an answer as text for prefilling a field. A missing key gives an empty string, which the
// callers treat as "nothing stored yet"; a value of another JSON type goes through plain_text,
// because get<std::string>() would throw on it.
std::string stored_text(const json& record, const char* key) {
  const json* v = lookup(record, key);
  if (!v) return "";
  return v->is_string() ? v->get<std::string>() : plain_text(*v);
}

// Creates the combo box under the widget that owns the layout and appends it left-aligned, so it
// keeps its own width instead of filling the row. The caller still has to pick the shown entry and
// connect the box.
ChoiceBox* add_choice_box(QVBoxLayout* body, const std::vector<std::string>& entries, int chars, int above) {
  auto* box = new ChoiceBox(body->parentWidget());
  for (const auto& e : entries) box->addItem(Q(e));
  box->setCharacters(chars);
  if (above > 0) body->addSpacing(above);
  body->addWidget(box, 0, Qt::AlignLeft);
  return box;
}

// Calendar order matters: the birthday step stores a month as its index here plus one, so April at
// index 3 is stored as 4.
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// Builds one exclusive group of cards for the answer under key. The stored answer decides which
// card starts checked, and initial stands in when there is none. The chosen value is written to
// answers_ at the end of the build and again each time a card is switched on, so a step left
// untouched still has an answer.
void SetupWizard::radio_choices(QVBoxLayout* body, const char* key, const std::vector<Choice>& choices,
                                const json& initial, int spacing) {
  const json* stored = lookup(answers_, key);
  // Taken as a copy, so the value used for the comparisons and for the final write does not depend
  // on the entry in answers_ that stored points to.
  const json current = stored ? *stored : initial;
  auto* group = new QButtonGroup(body->parentWidget());
  group->setExclusive(true);
  bool first = true;
  for (const auto& c : choices) {
    auto* b = new RadioCard(c.label, body->parentWidget());
    group->addButton(b);
    // A stored value that equals none of the choices leaves the whole group unchecked. This runs
    // before the card's toggled signal is connected, so preselecting writes nothing.
    if (c.value == current) b->setChecked(true);
    if (!first) body->addSpacing(spacing);
    first = false;
    body->addWidget(b, 0, Qt::AlignLeft);
    // The handler outlives this call, so it captures its own string instead of the raw pointer.
    const std::string k = key;
    connect(b, &QRadioButton::toggled, b, [this, k, value = c.value](bool on) {
      // Changing the choice toggles two cards, the new one on and the old one off. Only the "on"
      // signal writes, so the order in which the two arrive cannot matter.
      if (on) answers_[k] = value;
    });
  }
  // Tab enters the group at its chosen option, not at its first: only the
  // chosen card takes Tab (the others still take a click, and the arrows
  // move the choice from card to card; Qt then keeps Tab on the focused one).
  auto tab_on_chosen = [group] {
    // With no card checked the focus policies stay as they are; otherwise each card would become
    // click-only and Tab could not reach the group.
    if (!group->checkedButton()) return;
    for (QAbstractButton* b : group->buttons())
      b->setFocusPolicy(b->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  };
  // Needed once by hand, since the initial check happened before the group's signal was connected.
  tab_on_chosen();
  connect(group, &QButtonGroup::buttonToggled, group, [tab_on_chosen](QAbstractButton*, bool on) {
    if (on) tab_on_chosen();
  });
  // Stores the starting value even if the user never clicks. A stored value that matched no card
  // is written back unchanged.
  answers_[key] = current;
}

// ---- 1 Welcome ----

void SetupWizard::_build_step_welcome(QVBoxLayout* body) {
  add_label(body, Q("Welcome to your guided setup.\n"
                    "\n"
                    "We'll ask a short series of questions about your situation, goals,\n"
                    "and how you'd like the app to think about future scenarios.\n"
                    "\n"
                    "You can use Skip on most steps if you're not sure yet — you can\n"
                    "re-run setup any time from the launcher."));
  // The offer to use the sample profile needs a callback to act on; without one the page ends
  // after the welcome text.
  if (!_on_skip_to_sample_cb) return;
  body->addSpacing(20);
  auto* line = new QFrame(body->parentWidget());
  theme::set_style(line, "Separator");
  // The frame's own drawing is turned off, leaving a strip one pixel high whose look comes from
  // the "Separator" style.
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  body->addWidget(line);
  add_label(body, Q("Just want to look around first?"), nullptr, 0, 12);
  body->addSpacing(8);
  auto* sample = new QPushButton(Q("Skip setup and use the Sample profile"), body->parentWidget());
  sample->setObjectName(QStringLiteral("sample_button"));
  // Inside a dialog Qt makes push buttons auto-default, which would let Enter press this one and
  // leave the setup by accident.
  sample->setAutoDefault(false);
  body->addWidget(sample, 0, Qt::AlignLeft);
  connect(sample, &QPushButton::clicked, this, [this] { _skip_to_sample(); });
}

// ---- 2 Privacy ----

void SetupWizard::_build_step_privacy(QVBoxLayout* body) {
  add_label(body,
            Q("Your data is completely private.\n"
              "\n"
              "This app creates a database on your computer — not on a server somewhere. Your financial data "
              "never leaves your device, is not readable from any other device, and will stay that way forever.\n"
              "\n"
              "No accounts, no cloud sync, no telemetry. Everything stays local to this machine."),
            nullptr, WRAP_LONG);
}

// ---- 3 Country, 4 Currency ----

void SetupWizard::_build_step_country(QVBoxLayout* body) {
  add_label(body, Q("What country are you in?"));
  auto* box = add_choice_box(body, COUNTRIES(), 40, 8);
  box->setObjectName(QStringLiteral("country_combo"));
  const std::string stored = stored_text(answers_, "country");
  show_choice(box, Q(stored.empty() ? std::string("United States") : stored));
  // The box's activated signal fires only when the user picks an entry, not when code sets it. The
  // shown country is therefore written here, so accepting the preselected one counts as an answer.
  answers_["country"] = S(shown_choice(box));
  connect(box, &QComboBox::activated, box, [this, box](int) { answers_["country"] = S(box->currentText()); });
}

void SetupWizard::_build_step_currency(QVBoxLayout* body) {
  add_label(body, Q("What currency do you make most transactions in?"));
  auto* box = add_choice_box(body, CURRENCIES(), 40, 8);
  box->setObjectName(QStringLiteral("currency_combo"));
  const std::string stored = stored_text(answers_, "currency");
  // A stored code ("USD") is not one of the entries: the box shows the code
  // itself and writes it back unchanged.
  show_choice(box, Q(stored.empty() ? std::string("USD - US Dollar") : stored));
  // What is stored is the result of currency_code, not the entry's full text. Like the country, it
  // is written at build time so that an untouched box still leaves an answer.
  answers_["currency"] = currency_code(S(shown_choice(box)));
  connect(box, &QComboBox::activated, box,
          [this, box](int) { answers_["currency"] = currency_code(S(box->currentText())); });
}

// ---- 5 Your name ----

void SetupWizard::_build_step_name(QVBoxLayout* body) {
  add_label(body, Q("What's your name? (We'll use this to label your base profile.)"));
  auto* entry = make_entry(body->parentWidget(), 40, Q(stored_text(answers_, "display_name")));
  entry->setObjectName(QStringLiteral("name_entry"));
  body->addSpacing(8);
  body->addWidget(entry, 0, Qt::AlignLeft);
  // Nothing is written until the user types, so an untouched empty field leaves display_name
  // absent and _validate_name stops the step. Surrounding blanks are removed on the way in: "  Ann
  // " is stored as "Ann".
  on_typing(entry, [this](const QString& t) { answers_["display_name"] = text::strip(S(t)); });
}

SetupWizard::Check SetupWizard::_validate_name() const {
  // Strips again because the stored name need not have come from the field above; a name made only
  // of blanks counts as missing, just like an absent key.
  if (text::strip(stored_text(answers_, "display_name")).empty())
    return Q("Please enter your name before continuing.");
  return std::nullopt;
}

// ---- 6 Birthday ----

void SetupWizard::_build_step_birthday(QVBoxLayout* body) {
  add_label(body,
            Q("When is your birthday?\n"
              "\n"
              "We use this to label chart axes by age, which makes long-term forecasts much easier to interpret "
              "at a glance (e.g. \"net worth at age 45\" instead of \"net worth in 2042\")."),
            nullptr, WRAP_LONG);
  body->addSpacing(12);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(8);
  body->addLayout(grid);
  QWidget* parent = body->parentWidget();

  // Adds one labelled row to the grid and returns its box still empty; the caller fills in the
  // entries.
  auto add = [&](int row, const char* label, int chars, const char* name) {
    grid->addWidget(new QLabel(Q(label), parent), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* box = new ChoiceBox(parent);
    box->setCharacters(chars);
    box->setObjectName(QString::fromLatin1(name));
    grid->addWidget(box, row, 1, Qt::AlignLeft);
    return box;
  };
  auto* month = add(0, "Month:", 12, "month_combo");
  for (const char* m : MONTHS) month->addItem(Q(m));
  auto* day = add(1, "Day:", 6, "day_combo");
  for (int d = 1; d <= 31; ++d) day->addItem(QString::number(d));
  auto* year = add(2, "Year:", 8, "year_combo");
  // Newest year first, ending at 1920. If the current year were 2030, the list would run from 2020
  // down to 1920.
  for (int y = clock::current_year() - 10; y >= 1920; --y) year->addItem(QString::number(y));
  // The empty third column takes the spare width, which keeps the labels and boxes together at the
  // left.
  grid->setColumnStretch(2, 1);

  const json* stored = lookup(answers_, "birthday");
  QString month_text, day_text, year_text;
  // Each part is restored on its own, so a birthday holding only a year still fills the year box.
  // Parts that are absent keep an empty text.
  if (stored && stored->is_object()) {
    if (const json* m = lookup(*stored, "month")) {
      auto v = json_whole(*m);
      // The range check guards the array access: a stored 0 or 13 would index outside MONTHS, so
      // it leaves the month text empty instead.
      if (v && *v >= 1 && *v <= 12) month_text = Q(MONTHS[*v - 1]);
    }
    if (const json* d = lookup(*stored, "day")) day_text = Q(plain_text(*d));
    if (const json* y = lookup(*stored, "year")) year_text = Q(plain_text(*y));
  }
  show_choice(month, month_text);
  show_choice(day, day_text);
  show_choice(year, year_text);

  // Rebuilds the whole birthday object from the three boxes. A part without a usable selection is
  // left out instead of being stored as zero, so readers must expect any of the three keys to be
  // missing.
  auto write = [this, month, day, year] {
    json b = json::object();
    // The month comes from the position in the list, not from its text, and the index is -1 when
    // nothing is selected. Day and year entries are numerals and are parsed from the shown text.
    const int m = month->currentIndex();
    if (m >= 0) b["month"] = m + 1;
    if (auto d = read_whole(S(shown_choice(day)))) b["day"] = *d;
    if (auto y = read_whole(S(shown_choice(year)))) b["year"] = *y;
    answers_["birthday"] = b;
  };
  // After this the birthday key holds an object even when nothing is chosen, which is why
  // _validate_birthday looks for the year inside it instead of testing the key alone.
  write();
  for (auto* box : {month, day, year}) connect(box, &QComboBox::activated, box, [write](int) { write(); });
}

// Only the year is required; month and day may be missing. A year of 0 is treated like no year at
// all.
SetupWizard::Check SetupWizard::_validate_birthday() const {
  const json* b = lookup(answers_, "birthday");
  const json* y = b && b->is_object() ? lookup(*b, "year") : nullptr;
  const auto year = y ? json_whole(*y) : std::nullopt;
  if (!y || (year && *year == 0)) return Q("Please select at least a birth year so we can label charts by age.");
  return std::nullopt;
}

// ---- 7 Primary income, 8 Other income, 9 Income variability ----

void SetupWizard::_build_step_primary_income(QVBoxLayout* body) {
  add_label(body, Q("What is your primary source of income?"));
  body->addSpacing(8);
  std::vector<Choice> choices;
  // Label and stored value are the same text here, so rewording an income source also changes what
  // is stored, and answers saved under the old wording would no longer match a card.
  for (const auto& s : INCOME_SOURCES()) choices.push_back({Q(s), s});
  radio_choices(body, "primary_income_source", choices, "W2 Salary");
}

void SetupWizard::_build_step_secondary_income(QVBoxLayout* body) {
  add_label(body, Q("Do you have any other sources of income worth tracking? (Choose all that apply.)"), nullptr,
            WRAP_SHORT);
  body->addSpacing(8);
  const json* stored = lookup(answers_, "secondary_income_sources");
  // Ticking nothing is a valid answer, so an empty list is recorded at once. The stored pointer
  // stays null in that case and no card gets ticked below.
  if (!stored) answers_["secondary_income_sources"] = json::array();
  // The click handlers run long after this function returns, so they share ownership of the list.
  // The cards themselves belong to their parent widget.
  auto boxes = std::make_shared<std::vector<std::pair<QCheckBox*, std::string>>>();
  bool first = true;
  for (const auto& s : INCOME_SOURCES()) {
    auto* b = new TickCard(Q(s), body->parentWidget());
    if (stored && stored->is_array())
      for (const auto& v : *stored)
        if (v.is_string() && v.get<std::string>() == s) b->setChecked(true);
    if (!first) body->addSpacing(4);
    first = false;
    body->addWidget(b, 0, Qt::AlignLeft);
    boxes->push_back({b, s});
  }
  // Connected only after the stored ticks are set, so restoring them does not rewrite the answer.
  for (auto& [b, s] : *boxes) {
    connect(b, &QCheckBox::toggled, b, [this, boxes](bool) {
      // The list is rebuilt from every card on each toggle instead of adding or removing one
      // value. It therefore follows the order of the cards, not of the clicks, holds no value
      // twice for a repeated click, and keeps only values that have a card.
      json list = json::array();
      for (auto& [box, value] : *boxes)
        if (box->isChecked()) list.push_back(value);
      answers_["secondary_income_sources"] = list;
    });
  }
}

void SetupWizard::_build_step_income_variability(QVBoxLayout* body) {
  add_label(body, Q("Is your income roughly the same each year, or does it vary significantly?"), nullptr,
            WRAP_SHORT);
  body->addSpacing(8);
  std::vector<Choice> choices;
  // Here the stored value is the short key and only the label is shown, so the initial value
  // passed below has to be a key, not a label.
  for (const auto& v : INCOME_VARIABILITIES()) choices.push_back({Q(v.label), v.key});
  radio_choices(body, "income_variability", choices, "stable");
}

// These validators differ only in the answer key and the wording they hand to the shared check.
// The keys must match the ones their build steps write.
SetupWizard::Check SetupWizard::_validate_country() const { return _validate_required_var("country", "a country"); }
SetupWizard::Check SetupWizard::_validate_currency() const { return _validate_required_var("currency", "a currency"); }
SetupWizard::Check SetupWizard::_validate_primary_income() const {
  return _validate_required_var("primary_income_source", "a primary income source");
}
SetupWizard::Check SetupWizard::_validate_income_variability() const {
  return _validate_required_var("income_variability", "an income-variability option");
}

// ---- 10 Current housing ----

void SetupWizard::_build_step_current_housing(QVBoxLayout* body) {
  add_label(body, Q("Do you currently rent or own your home?"));
  body->addSpacing(8);
  const json* stored = lookup(answers_, "currently_owns_home");
  // The type is tested first because get<bool>() throws on a value that is not a boolean.
  const bool owns = stored && stored->is_boolean() && stored->get<bool>();
  // Only true shows "Own"; anything else is shown, and written, as "Rent".
  answers_["currently_owns_home"] = owns;
  // radio_choices reads the answer back from answers_, so it finds the boolean written just above.
  // Without that step, a stored value of another type would match neither card and leave both
  // unchecked.
  radio_choices(body, "currently_owns_home", {{Q("Rent"), false}, {Q("Own"), true}}, false);
}

SetupWizard::Check SetupWizard::_validate_current_housing() const {
  // Tests for presence, not for truth: false is the valid answer "Rent".
  if (!lookup(answers_, "currently_owns_home")) return Q("Please select Rent or Own.");
  return std::nullopt;
}

// ---- 11 Current dependents ----

void SetupWizard::_build_step_current_dependents(QVBoxLayout* body) {
  add_label(body, Q("How many people do you currently support (children or family members)?"), nullptr,
            WRAP_SHORT);
  auto* spin = new FreeSpinBox(0, 20, body->parentWidget());
  spin->setObjectName(QStringLiteral("dependents_spin"));
  spin->setCharacters(6);
  number_field(spin->textField(), Q("Current dependents"), NumberKind::Count);
  const json* stored = lookup(answers_, "current_dependents_count");
  // The stored value is set as text, and the signals are connected only further down, so filling
  // the field does not trigger a write.
  spin->setText(stored ? Q(entry_text(*stored)) : QStringLiteral("0"));
  body->addSpacing(8);
  body->addWidget(spin, 0, Qt::AlignLeft);
  auto write = [this, spin] {
    // Text that cannot be read as a number, such as an empty field while the user is retyping,
    // counts as 0.
    long long n = read_truncated(S(spin->text())).value_or(0);
    // The limit is MAX_CURRENT_DEPENDENTS, not the 20 given to the spin box: a text of 35 is
    // stored as 35, 250 as 100 and -3 as 0. The next step builds one row for each person counted
    // here.
    n = std::clamp<long long>(n, 0, MAX_CURRENT_DEPENDENTS);
    answers_["current_dependents_count"] = n;
  };
  write();
  connect(spin, &FreeSpinBox::textChanged, spin, [write](const QString&) { write(); });
  connect(spin, &QAbstractSpinBox::editingFinished, spin, write);
}

SetupWizard::Check SetupWizard::_validate_current_dependents() const {
  if (!lookup(answers_, "current_dependents_count")) return Q("Please enter a number (0 or more).");
  return std::nullopt;
}

// ---- 12 Current dependent costs ----

namespace {
// Gives 0 for a missing key and for a value that is not a whole number, so callers can treat
// "unknown" and "none" alike.
long long stored_count(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return 0;
  return json_whole(*it).value_or(0);
}
}  // namespace

void SetupWizard::_build_step_current_dependent_details(QVBoxLayout* body) {
  // The cap is applied again because the stored count need not have passed through the spin box;
  // it bounds the number of rows created below.
  const long long n = std::min(stored_count(answers_, "current_dependents_count"), MAX_CURRENT_DEPENDENTS);
  if (n <= 0) {
    add_label(body, Q("No current dependents — we'll skip child-related expense adjustments."), nullptr,
              WRAP_SHORT);
    // Clears what an earlier, larger count may have left behind, so no ages or costs remain for
    // people who are no longer counted.
    answers_["current_dependent_ages"] = json::array();
    answers_["current_dependent_annual_costs"] = json::array();
    return;
  }
  add_label(body,
            Q("For each dependent, tell us their current age and how much of your yearly spending you attribute "
              "to them. When they turn 18, we'll subtract that amount (adjusted for inflation) from your "
              "forecast expenses.\n"
              "\n"
              "Default: $30,000/year per dependent. Adjust any value you disagree with."),
            nullptr, WRAP_LONG);
  body->addSpacing(12);
  QWidget* parent = body->parentWidget();
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  body->addLayout(grid);
  int col = 0;
  for (const char* head : {"Dependent", "Age", "Annual cost ($)"}) {
    auto* l = new QLabel(Q(head), parent);
    theme::set_style(l, "WizardSubheader");
    grid->addWidget(l, 0, col++, Qt::AlignLeft | Qt::AlignBottom);
  }

  // Both lists are read while the rows are being filled; the write() at the end of the build
  // replaces them.
  const json* ages_stored = lookup(answers_, "current_dependent_ages");
  const json* costs_stored = lookup(answers_, "current_dependent_annual_costs");
  struct Rows {
    std::vector<QLineEdit*> ages, costs;
  };
  // Shared by the handlers of all the fields, since an edit in one of them rewrites both lists.
  // The entries are owned by their parent widget; this holds plain pointers to them.
  auto rows = std::make_shared<Rows>();
  for (long long i = 0; i < n; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    // Rows past the end of the stored list start from the defaults. If the count went from 2 to 3,
    // the first two rows keep their ages and the third shows 10.
    QString age_text = QStringLiteral("10");
    if (ages_stored && ages_stored->is_array() && idx < ages_stored->size())
      age_text = Q(entry_text((*ages_stored)[idx]));
    QString cost_text = QStringLiteral("30000");
    if (costs_stored && costs_stored->is_array() && idx < costs_stored->size()) {
      // Shown as a whole number; a stored 0 shows the default.
      if (auto v = json_number((*costs_stored)[idx]); v && std::trunc(*v) != 0 && std::isfinite(*v))
        cost_text = QString::number(static_cast<long long>(std::trunc(*v)));
    }
    // Row 0 holds the column headings, so the dependent at index 0 sits in row 1.
    const int r = static_cast<int>(i) + 1;
    grid->addWidget(new QLabel(QStringLiteral("Dependent %1").arg(i + 1), parent), r, 0,
                    Qt::AlignLeft | Qt::AlignVCenter);
    auto* age = make_entry(parent, 8, age_text);
    age->setObjectName(QStringLiteral("age_entry_%1").arg(i + 1));
    auto* cost = make_entry(parent, 12, cost_text);
    cost->setObjectName(QStringLiteral("cost_entry_%1").arg(i + 1));
    grid->addWidget(age, r, 1, Qt::AlignLeft);
    grid->addWidget(cost, r, 2, Qt::AlignLeft);
    number_field(age, QStringLiteral("Dependent %1: Age").arg(i + 1), NumberKind::Whole);
    number_field(cost, QStringLiteral("Dependent %1: Annual cost ($)").arg(i + 1), NumberKind::Decimal);
    rows->ages.push_back(age);
    rows->costs.push_back(cost);
  }
  grid->setColumnStretch(3, 1);

  // Rewrites both lists from the fields. Each field contributes exactly one element, even when its
  // text is unreadable, so position i in either list belongs to the same dependent and both lists
  // have as many entries as there are rows.
  auto write = [this, rows] {
    json ages = json::array(), costs = json::array();
    for (auto* e : rows->ages) {
      // An empty or unreadable age falls back to the same 10 a new row shows, and a negative one
      // becomes 0.
      long long a = read_whole(S(e->text())).value_or(10);
      ages.push_back(a < 0 ? 0 : a);
    }
    for (auto* e : rows->costs) {
      double c = read_decimal(S(e->text())).value_or(30000.0);
      // The comparison is written so that NaN fails it too and is stored as 0.0, along with
      // negative amounts.
      costs.push_back(c > 0 ? c : 0.0);
    }
    answers_["current_dependent_ages"] = ages;
    answers_["current_dependent_annual_costs"] = costs;
    // The first dependent's cost is also kept under a separate singular key, so a change to how
    // costs are stored has to cover both. There is at least one row here, so costs[0] exists; the
    // other branch only guards the access.
    answers_["current_dependent_annual_cost"] = costs.empty() ? json(30000.0) : costs[0];
  };
  // Makes the answers agree with the fields as shown before anything is typed. A stored cost of
  // 12500.75 is shown as 12500, so it is also stored as 12500 from here on.
  write();
  for (auto* e : rows->ages) on_typing(e, [write](const QString&) { write(); });
  for (auto* e : rows->costs) on_typing(e, [write](const QString&) { write(); });

  add_label(body,
            Q("Note: child and housing costs are modeled independently. If a larger family changes your housing "
              "needs, adjust the Housing line items in Forecast Parameters after setup."),
            "WizardSubheader", WRAP_LONG, 16);
}

SetupWizard::Check SetupWizard::_validate_current_dependent_details() const {
  // Uses the same cap as the build step. Without it a stored count of 5000 would demand 5000
  // entries while the page offers 100 rows.
  const long long n = std::min(stored_count(answers_, "current_dependents_count"), MAX_CURRENT_DEPENDENTS);
  if (n <= 0) return std::nullopt;
  // A missing list and a value that is not an array both count as length 0, so they fail the
  // comparison below.
  auto size_of = [&](const char* key) -> long long {
    const json* v = lookup(answers_, key);
    return v && v->is_array() ? static_cast<long long>(v->size()) : 0;
  };
  // Only the lengths are checked, since write() has already replaced unreadable text with defaults
  // and negative numbers with 0. Lists longer than the count are accepted.
  if (size_of("current_dependent_ages") < n || size_of("current_dependent_annual_costs") < n)
    return Q("Please enter an age and annual cost for each dependent.");
  return std::nullopt;
}

// ---- 13 Currently saving for retirement ----

void SetupWizard::_build_step_current_retirement(QVBoxLayout* body) {
  add_label(body, Q("Are you currently contributing to a retirement account?"));
  body->addSpacing(8);
  const json* stored = lookup(answers_, "currently_contributing_retirement");
  const bool yes = stored && stored->is_boolean() && stored->get<bool>();
  // Anything but a stored true becomes false, and it is written before the cards are built so that
  // radio_choices finds a value matching one of them. "No" is therefore preselected although "Yes"
  // is listed first.
  answers_["currently_contributing_retirement"] = yes;
  radio_choices(body, "currently_contributing_retirement", {{Q("Yes"), true}, {Q("No"), false}}, false);
}

SetupWizard::Check SetupWizard::_validate_current_retirement() const {
  // As with housing, a stored false is a complete answer; only a missing key stops the step.
  if (!lookup(answers_, "currently_contributing_retirement")) return Q("Please select Yes or No.");
  return std::nullopt;
}

}  // namespace corvane::wizard
