// Steps 14–25: plans and preferences, the page on how forecasts are built,
// and how the forecast is paired with real transactions.
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

using nlohmann::json;

namespace {

// The text an entry with a default starts with: the stored number, or the
// default when the answer is missing or zero.
QString start_text(const json& record, const char* key, const char* fallback) {
  const json* v = lookup(record, key);
  if (!v) return Q(fallback);
  auto n = json_number(*v);
  // A value that json_number cannot read skips the zero test and is shown as entry_text gives it,
  // so a person sees what was stored and can correct it. Of such values, only one with an empty
  // text falls back.
  if (n && *n == 0) return Q(fallback);
  const std::string t = entry_text(*v);
  return t.empty() ? Q(fallback) : Q(t);
}

// A whole number of the entry raised to 0, or the fallback.
long long whole_or(const QString& t, long long fallback) {
  auto v = read_whole(S(t));
  // The fallback stands in for text that does not read, not for a number out of range: with a
  // fallback of 3, a refused text gives 3 while "-4" gives 0.
  if (!v) return fallback;
  return *v < 0 ? 0 : *v;
}

// A decimal number of the entry raised to 0.0, or the fallback.
double decimal_or(const QString& t, double fallback) {
  auto v = read_decimal(S(t));
  if (!v) return fallback;
  // Asking for more than 0, rather than less, means a NaN would end as 0.0 too, since it fails
  // every comparison.
  return *v > 0 ? *v : 0.0;
}

// Appends a grid without margins to the body, after "above" pixels of space when that is positive.
// addLayout hands the grid to the body, so callers fill it and never delete it.
QGridLayout* add_form(QVBoxLayout* body, int above) {
  if (above > 0) body->addSpacing(above);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(8);
  body->addLayout(grid);
  return grid;
}

// A form row of a label and an entry that takes a typed number; a text that
// does not read as one is refused at Next under the row's label.
QLineEdit* add_number_row(SetupWizard& wizard, QGridLayout* grid, QWidget* parent, const char* label, int chars,
                          const QString& text, const char* name, SetupWizard::NumberKind kind) {
  // QGridLayout reports one row even when it is empty, so rowCount alone would leave row 0 unused.
  // An empty grid has a count of 1 and nothing at (0, 0), giving row 0; after that row the count
  // is still 1 but the cell is taken, giving row 1; from then on the count itself is the next free
  // row.
  const int r = grid->rowCount() == 1 && !grid->itemAtPosition(0, 0) ? 0 : grid->rowCount();
  grid->addWidget(new QLabel(Q(label), parent), r, 0, Qt::AlignLeft | Qt::AlignVCenter);
  auto* e = make_entry(parent, chars, text);
  e->setObjectName(QString::fromLatin1(name));
  grid->addWidget(e, r, 1, Qt::AlignLeft);
  // The empty third column takes the spare width, which keeps the entry next to its label instead
  // of spreading the two across the page.
  grid->setColumnStretch(2, 1);
  QString field = Q(label);
  // The field is registered under its label without the colon: "Years until first child:" becomes
  // "Years until first child".
  if (field.endsWith(QLatin1Char(':'))) field.chop(1);
  wizard.number_field(e, field, kind);
  return e;
}

// The housing plan in a form fit for comparing: " Own " reads as "own". A missing answer, or one
// that is no string, counts as "either", the same default the future-housing step gives its radio
// buttons, so the two have to change together. A string that is none of the three plans is
// returned as it is, and the assumptions step then shows neither group of rows.
std::string plan_of(const json& record) {
  const json* v = lookup(record, "future_housing_plan");
  if (!v || !v->is_string()) return "either";
  return text::lower(text::strip(v->get<std::string>()));
}

}  // namespace

// ---- 14 Future housing, 19 Primary goal, 22 Risk tolerance ----

void SetupWizard::_build_step_future_housing(QVBoxLayout* body) {
  add_label(body, Q("Do you plan to rent or purchase a home in the future?"));
  body->addSpacing(8);
  std::vector<Choice> choices;
  for (const auto& p : FUTURE_HOUSING_PLANS()) choices.push_back({Q(p.label), p.key});
  // Each button carries the plan's key apart from its label, so a label can be reworded without
  // touching plan_of, which compares keys.
  radio_choices(body, "future_housing_plan", choices, "either");
}

void SetupWizard::_build_step_primary_goal(QVBoxLayout* body) {
  add_label(body, Q("What's your primary financial goal right now?"));
  body->addSpacing(8);
  std::vector<Choice> choices;
  // A goal has no separate key: its text serves as both label and value, and the review prints the
  // stored answer as it stands. Rewording a goal therefore changes what is stored. The risk
  // tolerances work the same way.
  for (const auto& g : GOALS()) choices.push_back({Q(g), g});
  radio_choices(body, "primary_goal", choices, "Save for retirement");
}

void SetupWizard::_build_step_risk(QVBoxLayout* body) {
  add_label(body, Q("How comfortable are you with investment risk?"));
  body->addSpacing(8);
  std::vector<Choice> choices;
  for (const auto& r : RISK_TOLERANCES()) choices.push_back({Q(r), r});
  radio_choices(body, "risk_tolerance", choices, "Moderate");
}

// The key has to be the one the step's builder gave to radio_choices; the same holds for the goal
// and risk checks below.
SetupWizard::Check SetupWizard::_validate_future_housing() const {
  return _validate_required_var("future_housing_plan", "a future-housing plan");
}
SetupWizard::Check SetupWizard::_validate_primary_goal() const {
  return _validate_required_var("primary_goal", "a primary financial goal");
}
SetupWizard::Check SetupWizard::_validate_risk() const { return _validate_required_var("risk_tolerance", "a risk tolerance"); }

// ---- 15 Future housing assumptions ----

void SetupWizard::_build_step_future_housing_assumptions(QVBoxLayout* body) {
  // The plan is read once, while the page is built, and decides which rows exist. A page built
  // before the plan changes has to be built again to show the right ones.
  const std::string plan = plan_of(answers_);
  add_label(body,
            Q("We'll add Housing line items to your forecast cashflow for each scenario. Adjust the defaults below "
              "— you can change them later in Forecast Parameters."),
            nullptr, WRAP_LONG);
  QWidget* parent = body->parentWidget();
  // "own" gives the purchase and mortgage rows, "rent" the rent row, and "either" all three.
  const bool buying = plan == "own" || plan == "either";
  const bool renting = plan == "rent" || plan == "either";
  QGridLayout* form = add_form(body, buying ? 12 : 8);
  if (buying) {
    auto* offset = add_number_row(*this, form, parent, "Years until home purchase (if buying):", 8,
                                  start_text(answers_, "future_housing_purchase_offset_years", "3"),
                                  "purchase_offset_entry", NumberKind::Whole);
    auto* mortgage = add_number_row(*this, form, parent, "Estimated monthly mortgage ($):", 12,
                                    start_text(answers_, "future_mortgage_monthly", "2500"), "mortgage_entry",
                                    NumberKind::Decimal);
    // The 3 here has to match the start text above and the fallback review_summary uses for the
    // same answer.
    auto write_offset = [this, offset] {
      answers_["future_housing_purchase_offset_years"] = whole_or(offset->text(), 3);
    };
    // While the text does not read, the record holds 2500.0 rather than the last good amount, and
    // Next refuses the field. A negative amount is stored as 0.0.
    auto write_mortgage = [this, mortgage] { answers_["future_mortgage_monthly"] = decimal_or(mortgage->text(), 2500.0); };
    // Written once before anyone types, so accepting the defaults stores them too. Without this,
    // an untouched page would leave no mortgage in the record, and review_summary leaves out the
    // mortgage line when there is none.
    write_offset();
    write_mortgage();
    // The entry is also the context object, so the connection ends with it and the captured
    // pointer is not used after the entry is gone.
    connect(offset, &QLineEdit::textChanged, offset, write_offset);
    connect(mortgage, &QLineEdit::textChanged, mortgage, write_mortgage);
  }
  if (renting) {
    auto* rent = add_number_row(*this, form, parent, "Estimated monthly rent ($):", 12,
                                start_text(answers_, "future_rent_monthly", "2000"), "rent_entry", NumberKind::Decimal);
    auto write_rent = [this, rent] { answers_["future_rent_monthly"] = decimal_or(rent->text(), 2000.0); };
    write_rent();
    connect(rent, &QLineEdit::textChanged, rent, write_rent);
  }
  add_label(body,
            Q("Interaction note: we do not automatically increase housing when you add children. Adjust Housing "
              "manually if needed."),
            nullptr, WRAP_LONG, 16);
}

// ---- 16 Future dependents ----

void SetupWizard::_build_step_future_dependents(QVBoxLayout* body) {
  add_label(body, Q("Do you plan on having dependents in the future? (Range — for example 2 to 4 children.)"), nullptr,
            WRAP_SHORT);
  QHBoxLayout* row = add_row(body, 12);
  QWidget* parent = body->parentWidget();
  auto spin_for = [&](const char* key, const char* name) {
    auto* s = new FreeSpinBox(0, 20, parent);
    s->setCharacters(6);
    s->setObjectName(QString::fromLatin1(name));
    const json* v = lookup(answers_, key);
    // The stored value is shown as its own text, not through start_text: 0 is a real answer here
    // and also the default.
    s->setText(v ? Q(entry_text(*v)) : QStringLiteral("0"));
    return s;
  };
  auto* lo_box = spin_for("future_dependents_min", "min_spin");
  auto* hi_box = spin_for("future_dependents_max", "max_spin");
  number_field(lo_box->textField(), Q("Min"), NumberKind::Count);
  number_field(hi_box->textField(), Q("Max"), NumberKind::Count);
  row->addWidget(new QLabel(Q("Min:"), parent));
  row->addSpacing(4);
  row->addWidget(lo_box);
  row->addSpacing(16);
  row->addWidget(new QLabel(Q("Max:"), parent));
  row->addSpacing(4);
  row->addWidget(hi_box);
  row->addStretch(1);
  // Both ends are worked out together, because raising the maximum depends on the minimum. The
  // lambda is copied into each connection below, as the local one ends with this method.
  auto write = [this, lo_box, hi_box] {
    auto lo = read_truncated(S(lo_box->text()));
    auto hi = read_truncated(S(hi_box->text()));
    long long a = 0, b = 0;
    // If either text does not read, both counts are stored as 0; one readable end is not kept
    // alone.
    if (lo && hi) {
      a = std::max<long long>(*lo, 0);
      b = std::max<long long>(*hi, 0);
      // A maximum below the minimum is raised to it: 4 and 2 are stored as 4 and 4. Only the
      // record changes, not the text in the boxes.
      if (b < a) b = a;
    }
    answers_["future_dependents_min"] = a;
    answers_["future_dependents_max"] = b;
  };
  // Stores both counts at once, so the step's check finds them even when nobody touches the boxes.
  write();
  for (auto* s : {lo_box, hi_box}) {
    connect(s, &FreeSpinBox::textChanged, s, [write](const QString&) { write(); });
    // editingFinished comes on Enter or when the box loses the focus, so the counts are taken once
    // more from the text as it stands then.
    connect(s, &QAbstractSpinBox::editingFinished, s, write);
  }
  add_label(body, Q("Tip: pick a range and we'll generate one scenario for each count (e.g. 2 / 3 / 4 children)."),
            "WizardSubheader", WRAP_SHORT, 12);
}

SetupWizard::Check SetupWizard::_validate_future_dependents() const {
  // Presence is all that needs checking here: the builder's write stores counts that are not
  // negative, with the maximum no lower than the minimum.
  if (!lookup(answers_, "future_dependents_min") || !lookup(answers_, "future_dependents_max"))
    return Q("Please enter a min and max.");
  return std::nullopt;
}

// ---- 17 Future child assumptions ----

void SetupWizard::_build_step_future_child_assumptions(QVBoxLayout* body) {
  const json* max = lookup(answers_, "future_dependents_max");
  // Depends on the future-dependents step having stored its maximum. A missing maximum, or one
  // that is no whole number, counts as 0 and gives the short page.
  const long long hi = max ? json_whole(*max).value_or(0) : 0;
  if (hi <= 0) {
    add_label(body, Q("No future dependents planned — skipping future child expense line items."), nullptr, WRAP_SHORT);
    // Leaves before any entry exists, so the child cost and timing answers are neither written nor
    // removed on this path.
    return;
  }
  add_label(body,
            Q("For each future child scenario, we'll add Childcare expense line items to your forecast. Defaults use "
              "USDA middle-income estimates (~$17,000/year per child, growing with inflation)."),
            nullptr, WRAP_LONG);
  QWidget* parent = body->parentWidget();
  QGridLayout* form = add_form(body, 12);
  auto* cost = add_number_row(*this, form, parent, "Annual cost per future child ($):", 12,
                              start_text(answers_, "future_child_annual_cost", "17000"), "child_cost_entry",
                              NumberKind::Decimal);
  auto* first = add_number_row(*this, form, parent, "Years until first child:", 8,
                               start_text(answers_, "future_first_child_offset_years", "2"), "first_child_entry",
                               NumberKind::Whole);
  auto* spacing = add_number_row(*this, form, parent, "Years between additional children:", 8,
                                 start_text(answers_, "future_child_spacing_years", "2"), "child_spacing_entry",
                                 NumberKind::Whole);
  // 17000 also stands in the start text above and as the fallback in review_summary, as do the 2
  // years until the first child; a new default has to be set in each place.
  auto write_cost = [this, cost] { answers_["future_child_annual_cost"] = decimal_or(cost->text(), 17000.0); };
  // One writer serves both timing entries: a change in either stores the two again from their
  // current texts, which does no harm to the one left alone.
  auto write_timing = [this, first, spacing] {
    answers_["future_first_child_offset_years"] = whole_or(first->text(), 2);
    answers_["future_child_spacing_years"] = whole_or(spacing->text(), 2);
  };
  write_cost();
  write_timing();
  connect(cost, &QLineEdit::textChanged, cost, write_cost);
  connect(first, &QLineEdit::textChanged, first, write_timing);
  connect(spacing, &QLineEdit::textChanged, spacing, write_timing);
  add_label(body,
            Q("Child expenses end the year each child turns 18. Edit timing or amounts later in Forecast Parameters."),
            nullptr, WRAP_LONG, 16);
}

// ---- 18 Future retirement contributions ----

void SetupWizard::_build_step_future_retirement(QVBoxLayout* body) {
  add_label(body, Q("Do you plan to change your retirement contributions? (Choose all that apply.)"), nullptr,
            WRAP_SHORT);
  body->addSpacing(8);
  const json* stored = lookup(answers_, "future_retirement_changes");
  // An empty list is stored at once, so ticking nothing is recorded as an answer rather than as a
  // missing one.
  if (!stored) answers_["future_retirement_changes"] = json::array();
  // Looked up again because the first result is null when the list has only just been created.
  stored = lookup(answers_, "future_retirement_changes");
  auto held = [&](const std::string& value) {
    if (!stored || !stored->is_array()) return false;
    for (const auto& v : *stored)
      if (v.is_string() && text::lower(v.get<std::string>()) == value) return true;
    return false;
  };
  // Each handler needs all the boxes, and needs them after this method has returned. The shared
  // pointer, copied into every handler, keeps the list alive as long as a connection does.
  auto boxes = std::make_shared<std::vector<std::pair<QCheckBox*, std::string>>>();
  bool first = true;
  for (const auto& [value, label] : RETIREMENT_CHANGES()) {
    auto* b = new TickCard(Q(label), body->parentWidget());
    // Ticked before any handler is connected. With the handlers already in place, restoring a tick
    // would rewrite the answer from a list of boxes that is still being filled.
    b->setChecked(held(value));
    if (!first) body->addSpacing(4);
    first = false;
    body->addWidget(b, 0, Qt::AlignLeft);
    boxes->push_back({b, value});
  }
  for (auto& [b, v] : *boxes) {
    connect(b, &QCheckBox::toggled, b, [this, boxes](bool) {
      // The list is rebuilt from all boxes on every toggle, so it follows the order of
      // RETIREMENT_CHANGES and not the order of ticking, and holds no duplicates from repeated
      // ticks. A stored entry that no box stands for drops out at the first toggle.
      json list = json::array();
      for (auto& [box, value] : *boxes)
        if (box->isChecked()) list.push_back(value);
      answers_["future_retirement_changes"] = list;
    });
  }
}

// ---- 20 Goal target age ----

void SetupWizard::_build_step_goal_year(QVBoxLayout* body) {
  add_label(body, Q("At what age would you like to reach that goal? (Optional — leave blank if not sure.)"), nullptr,
            WRAP_LONG);
  QString start;
  if (const json* age = lookup(answers_, "goal_target_age")) {
    auto n = json_number(*age);
    // A stored 0 means no age was given, as it does in the review, so the entry starts blank.
    if (!(n && *n == 0)) start = Q(entry_text(*age));
  }
  auto* entry = make_entry(body->parentWidget(), 10, start);
  entry->setObjectName(QStringLiteral("goal_age_entry"));
  number_field(entry, Q("Goal target age"), NumberKind::Whole);
  body->addSpacing(8);
  body->addWidget(entry, 0, Qt::AlignLeft);

  // Taken once while the page is built and copied into the typing handler. A birth year of 0 or
  // one that does not read counts as unknown; then there is no hint label, and the handler has to
  // test the pointer.
  std::optional<long long> birth_year;
  if (const json* b = lookup(answers_, "birthday"); b && b->is_object())
    if (const json* y = lookup(*b, "year"))
      if (auto v = json_whole(*y); v && *v != 0) birth_year = *v;
  QLabel* hint = nullptr;
  if (birth_year) {
    hint = add_label(body, QString(), "WizardSubheader", 0, 6);
    hint->setObjectName(QStringLiteral("goal_hint"));
  }
  on_typing(entry, [this, hint, birth_year](const QString& raw) {
    const std::string t = text::strip(S(raw));
    if (t.empty()) {
      // Blank is a valid answer here. The age and the year derived from it go together, so that
      // the review does not show a year whose age was withdrawn.
      answers_.erase("goal_target_age");
      answers_.erase("goal_target_year");
      if (hint) hint->clear();
      return;
    }
    auto age = read_whole(t);
    if (!age) {
      // Text that Next refuses has no year: an earlier year would mislead.
      answers_.erase("goal_target_age");
      answers_.erase("goal_target_year");
      if (hint) hint->clear();
      return;
    }
    answers_["goal_target_age"] = *age;
    if (birth_year) {
      // Born in 1990 with a target age of 65 gives 2055.
      const long long year = *birth_year + *age;
      answers_["goal_target_year"] = year;
      if (hint) hint->setText(QStringLiteral("That's roughly the year %1.").arg(year));
    } else {
      // Without a birth year no target year can be derived, so one left in the record from before
      // is removed instead of standing beside a new age.
      answers_.erase("goal_target_year");
      if (hint) hint->clear();
    }
  });
}

// ---- 21 Future income trajectory ----

void SetupWizard::_build_step_trajectories(QVBoxLayout* body) {
  add_label(body,
            Q("For each time horizon, choose which trajectory feels Most likely / Probable / Very unlikely.\n"
              "(Short ≈ now → 1 yr, Medium ≈ 3-5 yrs, Long ≈ 10+ yrs.)"),
            nullptr, WRAP_LONG);
  // operator[] adds a missing answer as null, which is no object either, so a missing and a
  // malformed answer both become an empty object. The answer is nested: horizon key, then bucket,
  // then the chosen trajectory.
  if (!answers_["trajectory_assignments"].is_object()) answers_["trajectory_assignments"] = json::object();
  QWidget* parent = body->parentWidget();
  body->addSpacing(12);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);
  body->addLayout(grid);
  auto head = [&](const QString& text, int col) {
    auto* l = new QLabel(text, parent);
    theme::set_style(l, "WizardSubheader");
    grid->addWidget(l, 0, col, Qt::AlignLeft | Qt::AlignBottom);
  };
  head(Q("Horizon"), 0);
  // Column 0 holds the horizon names, so bucket b sits in column b + 1, here and for the
  // drop-downs.
  for (std::size_t b = 0; b < BUCKETS().size(); ++b) head(Q(BUCKETS()[b]), static_cast<int>(b) + 1);
  grid->setRowMinimumHeight(0, 22);
  int r = 1;
  for (const auto& h : HORIZONS()) {
    // The horizon's name over its range ("Short term" / "(now → 1 year)"),
    // leaving the drop-downs the row's width.
    QString label = Q(h.label);
    if (const int at = label.indexOf(QStringLiteral(" (")); at > 0) label[at] = QLatin1Char('\n');
    grid->addWidget(new QLabel(label, parent), r, 0, Qt::AlignLeft | Qt::AlignVCenter);
    for (std::size_t b = 0; b < BUCKETS().size(); ++b) {
      const std::string bucket = BUCKETS()[b];
      auto* box = new ChoiceBox(parent);
      box->setObjectName(QStringLiteral("trajectory_%1_%2").arg(Q(h.key)).arg(b));
      for (const auto& t : TRAJECTORIES()) box->addItem(Q(t));
      // The three columns share the row's width (a choice longer than its
      // box is shortened in the middle rather than pushing the last column
      // out of the window).
      box->setCharacters(8);
      box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      // Without a stored choice, bucket b starts at trajectory b, so the columns begin on
      // different entries. This needs at least as many trajectories as buckets.
      std::string start = TRAJECTORIES()[b];
      const json& all = answers_["trajectory_assignments"];
      if (auto it = all.find(h.key); it != all.end() && it->is_object())
        if (auto c = it->find(bucket); c != it->end() && c->is_string()) start = c->get<std::string>();
      show_choice(box, Q(start));
      auto write = [this, key = h.key, bucket, box] {
        // Fetched again on every write, not captured: the whole record can be replaced through
        // answers(), as wizard_screenshot does, and a reference kept from building the page would
        // then dangle.
        json& all = answers_["trajectory_assignments"];
        if (!all.is_object()) all = json::object();
        json& inner = all[key];
        if (!inner.is_object()) inner = json::object();
        inner[bucket] = S(shown_choice(box));
      };
      write();
      // activated is sent when a person picks an entry, not when code sets one, which is why the
      // starting choice is stored by the direct call above.
      connect(box, &QComboBox::activated, box, [write](int) { write(); });
      grid->addWidget(box, r, static_cast<int>(b) + 1);
    }
    ++r;
  }
  // Covers exactly three bucket columns; a further bucket would get no share of the spare width
  // unless this bound grows with it.
  for (int c = 1; c <= 3; ++c) grid->setColumnStretch(c, 1);
}

// ---- 23 Market-rate overrides ----

void SetupWizard::_build_step_overrides(QVBoxLayout* body) {
  add_label(body,
            Q("Optional: override pre-populated assumptions for inflation and investment returns.\n"
              "Leave blank to keep seed values. Overrides apply to the 'Custom' preset scenario only."),
            nullptr, WRAP_LONG);
  QWidget* parent = body->parentWidget();
  QGridLayout* form = add_form(body, 8);
  const std::pair<const char*, const char*> rows[] = {{"Inflation (% per year)", "override_inflation_pct"},
                                                      {"Stock returns (% per year)", "override_stocks_pct"},
                                                      {"Bond yields (% per year)", "override_bonds_pct"}};
  for (const auto& [label, key] : rows) {
    // start_text is not used here: a rate of 0 is a real answer and has to show as stored, and a
    // missing one has to stay blank, since blank means keeping the default.
    const json* v = lookup(answers_, key);
    auto* e = add_number_row(*this, form, parent, label, 10, v ? Q(plain_text(*v)) : QString(), key,
                             NumberKind::Decimal);
    // The key is copied into a string of the handler's own, as C++17 does not let a lambda capture
    // a structured binding directly.
    on_typing(e, [this, k = std::string(key)](const QString& raw) {
      const std::string t = text::strip(S(raw));
      if (t.empty()) {
        answers_.erase(k);
        return;
      }
      // Text that does not read leaves the last good rate in the record while Next refuses the
      // field. Unlike the money entries, a negative number is kept: "-1.5" is stored as -1.5.
      if (auto n = read_decimal(t)) answers_[k] = *n;
    });
  }
}

SetupWizard::Check SetupWizard::_validate_overrides() const {
  for (const char* key : {"override_inflation_pct", "override_stocks_pct", "override_bonds_pct"}) {
    const json* v = lookup(answers_, key);
    // A missing rate passes, as the step is optional. The typing handler stores numbers only, so
    // this catches a value that came into the record another way, such as a rate stored as a
    // string.
    if (v && !v->is_number()) return Q(key) + Q(" should be a number (or empty).");
  }
  return std::nullopt;
}

// ---- 24 How forecasts work ----

void SetupWizard::_build_step_forecast_teaching(QVBoxLayout* body) {
  // Text only: the step reads and stores no answer. Its words "on the previous screen" rely on the
  // overrides step coming directly before it.
  add_label(body,
            Q("How this tool builds your forecast\n"
              "\n"
              "• Life-stage scenarios (e.g. '2 Kids + Rent') add line items to your forecast cashflow — childcare, "
              "housing, retirement changes, and similar.\n"
              "\n"
              "• Preset scenarios (Boom, Recession, Base, etc.) control the macro environment: year-by-year inflation, "
              "stock, and bond returns. They stack on top of your life-stage choices.\n"
              "\n"
              "• Custom preset: if you entered inflation/stock/bond overrides on the previous screen, those apply when "
              "Preset Scenario is set to 'Custom'. Other presets use research-based paths.\n"
              "\n"
              "• Starting dollar amounts live in your forecast cashflow table. Forecast Parameters hold how each line "
              "grows from year to year and the years it applies to.\n"
              "\n"
              "• This is your model, not a black box. Every default assumption can be changed in Forecast Parameters "
              "after setup. We show you what we create so you know where to edit."),
            nullptr, WRAP_LONG);
}

// ---- 25 Actuals pairing ----

void SetupWizard::_build_step_actuals(QVBoxLayout* body) {
  add_label(body,
            Q("Recommended: pair the app with your real transaction history.\n"
              "Plaid is the easiest path; you can also upload statement files later."),
            nullptr, WRAP_LONG);
  body->addSpacing(8);
  std::vector<Choice> choices;
  for (const auto& m : ACTUALS_METHODS()) choices.push_back({Q(m.label), m.key});
  radio_choices(body, "actuals_method", choices, "plaid", 6);
  add_label(body,
            Q("Plaid may charge for bank connections: review Plaid's current pricing on Plaid's own website before "
              "you connect an account."),
            "WizardSubheader", WRAP_LONG, 8);
  add_label(body, Q("How far back would you like your actuals to go?"), nullptr, 0, 16);
  QHBoxLayout* row = add_row(body, 8);
  QWidget* parent = body->parentWidget();
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(QStringLiteral("days_slider"));
  slider->setRange(30, 2190);
  // The steps of 1 and 30 are the day and the month that the sentence about the keys below
  // promises, so they change together.
  slider->setSingleStep(1);
  slider->setPageStep(30);
  slider->setFixedWidth(320);
  // The same 730 days that review_summary assumes when the answer is missing.
  int start = 730;
  if (const json* v = lookup(answers_, "plaid_days_back"))
    if (auto n = json_whole(*v)) start = static_cast<int>(std::clamp<long long>(*n, 30, 2190));
  slider->setValue(start);
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("days_label"));
  theme::set_style(label, "WizardSubheader");
  row->addWidget(slider);
  row->addSpacing(12);
  row->addWidget(label);
  row->addStretch(1);
  // A day per arrow press is fine-grained: the keys that move further.
  add_label(body, Q("The arrow keys move it by a day, Page Up and Page Down by a month, Home and End to either end."),
            "WizardSubheader", WRAP_LONG, 4);
  auto write = [this, label](int days) {
    label->setText(Q(days_label(days)));
    answers_["plaid_days_back"] = days;
  };
  // The slider got its value before the handler was connected, so the label and the answer are
  // filled by this direct call.
  write(slider->value());
  // The label is the context object because the handler writes to it: the connection ends when the
  // label does.
  connect(slider, &QSlider::valueChanged, label, write);
}

SetupWizard::Check SetupWizard::_validate_actuals() const {
  // Only the method is checked; the day count is stored as soon as the page is built and stays
  // within the slider's range.
  return _validate_required_var("actuals_method", "how to pair actuals");
}

}  // namespace corvane::wizard
