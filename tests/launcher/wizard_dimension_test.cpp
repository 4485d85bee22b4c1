// The scenario-dimension step against a stand-in preview server: chips,
// drops, the dimension limit and the live preview.
#include <QApplication>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>

#include "launcher/setup_wizard.h"
#include "launcher/wizard_widgets.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::StandInServer;
using corvane::testing::wait_until;
using corvane::testing::WizardPrompts;
using nlohmann::json;

constexpr int kDimensions = 26;  // the step's index

// A preview answer whose only combination names the axis keys sent.
StandInServer::Answer echo_preview(const StandInServer::Request& r) {
  const json body = json::parse(r.body);
  std::string keys;
  json dims = json::array();
  for (const auto& k : body["dimensions"]) {
    keys += (keys.empty() ? "" : "+") + k.get<std::string>();
    dims.push_back({{"dim_key", k}, {"label", k}, {"options", {{{"value", "a"}, {"label", "A"}}}}});
  }
  const json answer = {{"success", true},
                       {"dimensions", dims},
                       {"combinations", {{{"label", keys}}}},
                       {"total_combinations", 1}};
  return {200, answer.dump()};
}

class DimensionStep : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/api/setup/preview", echo_preview);
    wizard = new SetupWizard(nullptr, server.url(), 1, {}, {}, testing::recording_hooks(prompts));
    wizard->answers() = json::parse(testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json")));
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  }
  void TearDown() override {
    delete wizard.data();
    server.release();
    EXPECT_TRUE(testing::wait_for_wizard_workers());
  }
  void show() {
    wizard->show_step(kDimensions);
    ASSERT_TRUE(settle());
  }
  // Waits for every preview request to be answered and shown: the workers
  // queued their answers before they ended, and a marker queued after them
  // runs once those ran.
  bool settle() {
    if (!testing::wait_for_wizard_workers()) return false;
    bool drained = false;
    wizard->ui().call_soon([&drained] { drained = true; });
    return wait_until([&] { return drained; });
  }
  std::size_t previews() { return server.requests_to("/api/setup/preview").size(); }
  QGroupBox* column(const char* kind) { return wizard->_frame_for_kind(kind); }
  // The part of a column that scrolls its chips.
  QScrollArea* chip_area(const char* kind) { return column(kind)->findChild<QScrollArea*>("chip_area"); }
  // The axis keys of a column's chips, top to bottom.
  std::vector<std::string> chips_in(const char* kind) {
    std::vector<std::string> out;
    auto* layout = chip_area(kind)->widget()->layout();
    for (int i = 0; i < layout->count(); ++i)
      if (auto* chip = dynamic_cast<AxisChip*>(layout->itemAt(i)->widget())) out.push_back(chip->axis().key);
    return out;
  }
  QPoint centre_of(QWidget* w) { return w->mapToGlobal(w->rect().center()); }
  // Dropped where a person sees the column: the middle of its part in view
  // (the columns scroll).
  void drop(const std::string& key, const char* kind) {
    QGroupBox* c = column(kind);
    const QPoint p = c->mapToGlobal(c->visibleRegion().boundingRect().center());
    wizard->_on_chip_drop(wizard->axis_chip(key), p.x(), p.y());
  }
  // A key pressed as a person does, on the control that has the focus.
  void press(Qt::Key key) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, key);
    ASSERT_TRUE(settle());
  }
  AxisChip* focused_chip() { return dynamic_cast<AxisChip*>(QApplication::focusWidget()); }
  // What a person needs to see after the columns scrolled: both columns
  // with their titles wholly in view, every chip wholly in view of its
  // column or wholly out of it (never its last lines alone), and the
  // focused chip wholly in view.
  void expect_whole_chips_in_view() {
    for (const char* kind : {"dimension", "unused"}) {
      EXPECT_TRUE(testing::wholly_in_view(column(kind))) << "the column of " << kind << " with its title";
      QWidget* viewport = chip_area(kind)->viewport();
      const QRect shown = viewport->rect();
      for (const auto& key : chips_in(kind)) {
        AxisChip* chip = wizard->axis_chip(key);
        const QRect at(chip->mapTo(viewport, QPoint(0, 0)), chip->size());
        EXPECT_TRUE(shown.contains(at) || !shown.intersects(at)) << key << " is cut";
      }
    }
    ASSERT_NE(focused_chip(), nullptr);
    EXPECT_TRUE(testing::wholly_in_view(focused_chip())) << focused_chip()->axis().key;
  }
  // The axis keys of the last preview request.
  json last_preview_keys() { return json::parse(server.requests_to("/api/setup/preview").back().body)["dimensions"]; }
  QString preview() { return wizard->preview_text()->toPlainText(); }

  StandInServer server;
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  QPointer<SetupWizard> wizard;
};

TEST_F(DimensionStep, TheDefaultsOfferFiveAxesAndKeepTwo) {
  show();
  EXPECT_EQ(column("dimension")->title(), "Scenario dimensions (max 5)");
  EXPECT_EQ(column("unused")->title(), "Not used");
  EXPECT_EQ(chips_in("dimension"), (std::vector<std::string>{"future_housing", "income_variability"}));
  EXPECT_EQ(chips_in("unused"),
            (std::vector<std::string>{"current_housing", "primary_income_source", "risk_tolerance"}));
  EXPECT_EQ(wizard->dimension_axis_keys(), (std::vector<std::string>{"future_housing", "income_variability"}));
  EXPECT_EQ(wizard->axis_chip("future_children"), nullptr);
  auto* chip = wizard->axis_chip("future_housing");
  EXPECT_EQ(chip->label()->text(), "Future Housing Plan");
  EXPECT_EQ(chip->desc()->text(), "Generates a variant per housing choice you'd consider.");
  ASSERT_EQ(previews(), 1u);
  const json body = json::parse(server.requests_to("/api/setup/preview")[0].body);
  EXPECT_EQ(body["dimensions"], (json{"future_housing", "income_variability"}));
  EXPECT_FALSE(body.contains("profile_id"));
  EXPECT_EQ(body["answers"], wizard->answers());
  EXPECT_TRUE(preview().contains("  \u2022 future_housing+income_variability")) << preview().toStdString();
  // A removed default key does not come back by itself.
  wizard->answers()["future_dependents_max"] = 2;
  show();
  EXPECT_EQ(wizard->dimension_axis_keys(), (std::vector<std::string>{"future_housing", "income_variability"}));
  EXPECT_EQ(chips_in("unused").front(), "future_children");
}

// Five chips in one column take more room than the smallest window has: the
// columns scroll by themselves, and the live preview stays in view with five
// lines or more (also under a warning), without scrolling the step. The
// columns' titles stay in view, and the columns show whole chips, never one
// cut: also after Tab reaches a chip scrolled away and after chips moved by
// their keys scroll the columns. At the size the window opens with, the
// default chips need no scrolling at all.
TEST_F(DimensionStep, WithFiveChipsInOneColumnThePreviewStaysInView) {
  struct Case {
    QSize size;
    bool five_chips;
    bool warning;
    bool columns_scroll;
  } cases[] = {
      {{720, 560}, true, false, true},
      {{720, 560}, true, true, true},
      {{720, 560}, false, true, false},
      {{780, 640}, true, false, false},
      {{780, 640}, false, false, false},
  };
  bool warn = false;
  server.route("/api/setup/preview", [&warn](const StandInServer::Request& r) {
    if (!warn) return echo_preview(r);
    // 72 combinations: the warning's two lines above the preview.
    json combos = json::array();
    for (int i = 0; i < 72; ++i) combos.push_back({{"label", "C" + std::to_string(i)}});
    const json dims = {{{"label", "A"}, {"options", json::array({{{"label", "1"}}, {{"label", "2"}}})}}};
    return StandInServer::Answer{
        200, json{{"success", true}, {"dimensions", dims}, {"combinations", combos}, {"total_combinations", 72}}.dump()};
  });
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width()) + (c.five_chips ? " five chips" : " default chips") +
                 (c.warning ? " with a warning" : ""));
    warn = c.warning;
    wizard->answers() = json::parse(testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json")));
    wizard->dimension_axis_keys() = DEFAULT_DIMENSION_AXIS_KEYS();
    if (c.five_chips) {
      wizard->answers()["future_dependents_max"] = 2;
      wizard->answers()["future_retirement_changes"] = json{"more"};
      wizard->dimension_axis_keys() = {"future_children", "future_housing", "retirement_change",
                                       "income_variability", "risk_tolerance"};
    }
    wizard->resize(c.size);
    ASSERT_TRUE(wait_until([&] { return wizard->size() == c.size; }));
    show();
    QCoreApplication::processEvents();
    ASSERT_EQ(chips_in("dimension").size(), c.five_chips ? 5u : 2u);
    EXPECT_EQ(wizard->preview_warning()->isVisible(), c.warning);
    QScrollArea* step = wizard->chrome().scroll;
    EXPECT_EQ(step->verticalScrollBar()->maximum(), 0) << "the step itself scrolls";
    QPlainTextEdit* text = wizard->preview_text();
    EXPECT_TRUE(testing::wholly_in_view(text));
    EXPECT_GE(text->viewport()->height() / text->fontMetrics().lineSpacing(), 5);
    // The heading and a line for each dimension wholly in view, and no
    // line cut in half at the bottom.
    const int lines = std::min<int>(text->document()->blockCount(), 1 + wizard->dimension_axis_keys().size());
    QTextBlock block = text->document()->firstBlock();
    for (int i = 0; i < lines; ++i, block = block.next())
      EXPECT_TRUE(text->viewport()->rect().contains(text->cursorRect(QTextCursor(block)))) << "preview line " << i;
    for (QTextBlock b = text->document()->firstBlock(); b.isValid(); b = b.next()) {
      const QRect at = text->cursorRect(QTextCursor(b));
      EXPECT_TRUE(text->viewport()->rect().contains(at) || !text->viewport()->rect().intersects(at))
          << "preview line " << b.blockNumber() << " is cut: its " << at.top() << "-" << at.bottom() << " in "
          << text->viewport()->height();
    }
    EXPECT_EQ(chip_area("dimension")->verticalScrollBar()->maximum() > 0 ||
                  chip_area("unused")->verticalScrollBar()->maximum() > 0,
              c.columns_scroll);
    // Tab from Next through every chip, the one scrolled away too.
    wizard->chrome().next->setFocus(Qt::TabFocusReason);
    const std::size_t chips = chips_in("dimension").size() + chips_in("unused").size();
    for (std::size_t i = 0; i < chips; ++i) {
      press(Qt::Key_Tab);
      ASSERT_NE(focused_chip(), nullptr) << "Tab " << i + 1;
      SCOPED_TRACE("Tab to " + focused_chip()->axis().key);
      expect_whole_chips_in_view();
    }
    if (!c.five_chips) continue;
    testing::save_screenshot(wizard.data(), "wizard-step27-five-chips-" + std::to_string(c.size.width()) +
                                                (c.warning ? "-warning" : ""));
    // The first dimension moved down by its keys to the bottom of its
    // column, which lies below the part in view, and then across to the
    // bottom of "Not used": the columns follow it, with the focus.
    AxisChip* first = wizard->axis_chip(chips_in("dimension").front());
    first->setFocus(Qt::TabFocusReason);
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Down,
                        Qt::Key_Space}) {
      SCOPED_TRACE(QKeySequence(key).toString().toStdString());
      press(key);
      EXPECT_EQ(focused_chip(), first);
      expect_whole_chips_in_view();
    }
    testing::save_screenshot(wizard.data(), "wizard-step27-moved-by-keys-" + std::to_string(c.size.width()) +
                                                (c.warning ? "-warning" : ""));
    EXPECT_EQ(chips_in("unused").back(), first->axis().key);
    EXPECT_EQ(chips_in("dimension").size(), 4u);
    // The titles are in view, and a drop on one lands in its column.
    const QPoint title = column("unused")->mapToGlobal(QPoint(10, 5));
    wizard->_on_chip_drop(wizard->axis_chip("income_variability"), title.x(), title.y());
    ASSERT_TRUE(settle());
    EXPECT_EQ(chips_in("unused").back(), "income_variability");
    drop("income_variability", "dimension");
    ASSERT_TRUE(settle());
    EXPECT_EQ(chips_in("dimension").back(), "income_variability");
  }
}

TEST_F(DimensionStep, TheChipsMoveByTheKeyboardAlone) {
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  show();
  const auto stops = testing::walk_tab_cycle(wizard->chrome().next);
  std::vector<QString> names;
  for (const auto& stop : stops)
    if (auto* chip = dynamic_cast<AxisChip*>(stop.widget)) {
      names.push_back(chip->accessibleName());
      EXPECT_TRUE(testing::shows_focus(stop)) << stop.name << " (" << stop.changed_pixels << " pixels change)";
    }
  // The dimensions first, then "Not used", each top to bottom.
  EXPECT_EQ(names, (std::vector<QString>{"Future Housing Plan", "Income Variability", "Current Housing",
                                         "Primary Income Source", "Risk Tolerance"}));

  wizard->chrome().next->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Tab);
  AxisChip* housing = wizard->axis_chip("future_housing");
  ASSERT_EQ(focused_chip(), housing);
  struct Step {
    Qt::Key key;
    std::vector<std::string> dimensions, unused;
  } steps[] = {
      // Space: to the bottom of "Not used".
      {Qt::Key_Space, {"income_variability"},
       {"current_housing", "primary_income_source", "risk_tolerance", "future_housing"}},
      // Left: into the dimensions, at the row it left or the bottom.
      {Qt::Key_Left, {"income_variability", "future_housing"}, {"current_housing", "primary_income_source", "risk_tolerance"}},
      // Up: one row higher, and first of the dimensions.
      {Qt::Key_Up, {"future_housing", "income_variability"}, {"current_housing", "primary_income_source", "risk_tolerance"}},
      {Qt::Key_Up, {"future_housing", "income_variability"}, {"current_housing", "primary_income_source", "risk_tolerance"}},
      // Delete: out of the dimensions.
      {Qt::Key_Delete, {"income_variability"},
       {"current_housing", "primary_income_source", "risk_tolerance", "future_housing"}},
      {Qt::Key_Up, {"income_variability"}, {"current_housing", "primary_income_source", "future_housing", "risk_tolerance"}},
      // Enter: into the dimensions again (and not the step's Next).
      {Qt::Key_Return, {"income_variability", "future_housing"}, {"current_housing", "primary_income_source", "risk_tolerance"}},
      {Qt::Key_Right, {"income_variability"}, {"current_housing", "future_housing", "primary_income_source", "risk_tolerance"}},
      {Qt::Key_Right, {"income_variability"}, {"current_housing", "future_housing", "primary_income_source", "risk_tolerance"}},
      {Qt::Key_Left, {"income_variability", "future_housing"}, {"current_housing", "primary_income_source", "risk_tolerance"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    press(step.key);
    EXPECT_EQ(focused_chip(), housing);
    EXPECT_EQ(chips_in("dimension"), step.dimensions);
    EXPECT_EQ(chips_in("unused"), step.unused);
    EXPECT_EQ(wizard->dimension_axis_keys(), step.dimensions);
    EXPECT_EQ(last_preview_keys(), json(step.dimensions));
    std::string combination;
    for (const auto& k : step.dimensions) combination += (combination.empty() ? "" : "+") + k;
    EXPECT_TRUE(preview().endsWith(QString::fromStdString("  \u2022 " + combination))) << preview().toStdString();
    EXPECT_EQ(wizard->step_index(), kDimensions);
  }

  // Five kept: a sixth stays in "Not used" (at its bottom) with the limit's
  // message, and keeps the focus.
  for (const char* key : {"current_housing", "primary_income_source", "risk_tolerance"}) {
    wizard->axis_chip(key)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
  }
  ASSERT_EQ(wizard->dimension_axis_keys().size(), 5u);
  // A sixth axis for the limit: back to the step with one more available.
  wizard->answers()["current_dependents_count"] = 1;
  show();
  wizard->axis_chip("current_children")->setFocus(Qt::TabFocusReason);
  const auto previews_before = previews();
  press(Qt::Key_Space);
  EXPECT_EQ(focused_chip(), wizard->axis_chip("current_children"));
  EXPECT_EQ(chips_in("unused"), std::vector<std::string>{"current_children"});
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].title, "Dimension limit");
  EXPECT_EQ(previews(), previews_before);

  // On to the review and the seed by Enter: the seed sends the dimensions
  // as their column stands.
  const std::vector<std::string> kept = chips_in("dimension");
  EXPECT_EQ(kept, (std::vector<std::string>{"income_variability", "future_housing", "current_housing",
                                            "primary_income_source", "risk_tolerance"}));
  wizard->chrome().next->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  ASSERT_EQ(wizard->step_index(), kDimensions + 1);
  wizard->chrome().next->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Return);
  const auto seeds = server.requests_to("/api/setup/seed");
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(json::parse(seeds[0].body)["dimensions"], json(kept));
}

TEST_F(DimensionStep, DropsMoveChipsAndRequestPreviews) {
  show();
  // Into the dimensions: appended to the keys, at the column's bottom.
  drop("risk_tolerance", "dimension");
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->dimension_axis_keys(),
            (std::vector<std::string>{"future_housing", "income_variability", "risk_tolerance"}));
  EXPECT_EQ(chips_in("dimension").back(), "risk_tolerance");
  EXPECT_EQ(previews(), 2u);
  // And back: the keys as before, the chip at the bottom of "Not used".
  drop("risk_tolerance", "unused");
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->dimension_axis_keys(), (std::vector<std::string>{"future_housing", "income_variability"}));
  EXPECT_EQ(chips_in("unused"),
            (std::vector<std::string>{"current_housing", "primary_income_source", "risk_tolerance"}));
  EXPECT_EQ(previews(), 3u);
  EXPECT_TRUE(preview().endsWith("  \u2022 future_housing+income_variability")) << preview().toStdString();
  // On its own column: nothing changes, a preview is still requested.
  drop("current_housing", "unused");
  ASSERT_TRUE(settle());
  EXPECT_EQ(chips_in("unused").front(), "current_housing");
  EXPECT_EQ(previews(), 4u);
  // Outside both columns: nothing at all.
  const QPoint outside = centre_of(wizard->chrome().next);
  wizard->_on_chip_drop(wizard->axis_chip("current_housing"), outside.x(), outside.y());
  ASSERT_TRUE(settle());
  EXPECT_EQ(chips_in("unused").front(), "current_housing");
  EXPECT_EQ(wizard->dimension_axis_keys().size(), 2u);
  EXPECT_EQ(previews(), 4u);
  // The column's edges count as inside.
  QGroupBox* dims = column("dimension");
  const QPoint corner = dims->mapToGlobal(QPoint(dims->width(), dims->height()));
  wizard->_on_chip_drop(wizard->axis_chip("current_housing"), corner.x(), corner.y());
  EXPECT_EQ(wizard->dimension_axis_keys().back(), "current_housing");
}

TEST_F(DimensionStep, ASixthChipGoesBackWithTheDimensionLimit) {
  wizard->answers()["future_dependents_max"] = 2;
  wizard->answers()["current_dependents_count"] = 2;
  wizard->answers()["future_retirement_changes"] = json{"more"};
  show();
  EXPECT_EQ(wizard->dimension_axis_keys(), DEFAULT_DIMENSION_AXIS_KEYS());
  drop("current_children", "dimension");
  ASSERT_TRUE(settle());
  ASSERT_EQ(wizard->dimension_axis_keys().size(), 5u);
  const auto before = previews();
  drop("risk_tolerance", "dimension");
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->dimension_axis_keys().size(), 5u);
  EXPECT_EQ(chips_in("unused"), (std::vector<std::string>{"current_housing", "primary_income_source", "risk_tolerance"}));
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].kind, "information");
  EXPECT_EQ(prompts->messages[0].title, "Dimension limit");
  EXPECT_EQ(prompts->messages[0].text,
            "You can use at most 5 scenario dimensions. Move one back to 'Not used' first.");
  EXPECT_EQ(previews(), before);
  // The check would refuse more than five (which no drop allows).
  wizard->dimension_axis_keys().push_back("risk_tolerance");
  wizard->chrome().next->click();
  EXPECT_EQ(wizard->step_index(), kDimensions);
  EXPECT_EQ(prompts->messages.back().text,
            "You can use at most 5 scenario dimensions (6 selected). Move some back to 'Not used'.");
}

TEST_F(DimensionStep, DraggingWithThePointer) {
  show();
  AxisChip* chip = wizard->axis_chip("primary_income_source");
  // A press on the description starts no drag.
  QTest::mousePress(chip->desc(), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(chip->drag_window(), nullptr);
  QTest::mouseRelease(chip->desc(), Qt::LeftButton, {}, QPoint(3, 3));
  ASSERT_TRUE(settle());
  EXPECT_EQ(previews(), 1u);

  // A press on the label floats a copy beside the pointer.
  QTest::mousePress(chip->label(), Qt::LeftButton, {}, QPoint(4, 4));
  QWidget* floating = chip->drag_window();
  ASSERT_NE(floating, nullptr);
  EXPECT_TRUE(floating->isVisible());
  EXPECT_TRUE(floating->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(floating->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_NEAR(floating->windowOpacity(), 0.85, 0.01);
  EXPECT_EQ(floating->pos(), chip->label()->mapToGlobal(QPoint(4, 4)) + QPoint(10, 10));
  chip->_on_motion(QPoint(300, 200));
  EXPECT_EQ(floating->pos(), QPoint(310, 210));
  // Released over the dimension column: the chip moves there.
  const QPoint target = centre_of(column("dimension"));
  QTest::mouseRelease(chip->label(), Qt::LeftButton, {}, chip->label()->mapFromGlobal(target));
  EXPECT_EQ(chip->drag_window(), nullptr);
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->dimension_axis_keys().back(), "primary_income_source");
  EXPECT_EQ(chips_in("dimension").back(), "primary_income_source");
  EXPECT_EQ(previews(), 2u);
}

TEST_F(DimensionStep, ALateAnswerToAnEarlierDropDoesNotReplaceANewerOne) {
  std::atomic<int> seen{0};
  server.route("/api/setup/preview", [&](const StandInServer::Request& r) {
    StandInServer::Answer a = echo_preview(r);
    // The second request (the first drop) is held until the third is shown.
    if (++seen == 2) a.stall = std::chrono::minutes(10);
    return a;
  });
  show();
  drop("risk_tolerance", "dimension");
  ASSERT_TRUE(wait_until([&] { return seen == 2; }));
  drop("current_housing", "dimension");
  const QString newest = "future_housing+income_variability+risk_tolerance+current_housing";
  ASSERT_TRUE(wait_until([&] { return preview().endsWith(newest); })) << preview().toStdString();
  server.release();
  ASSERT_TRUE(settle());
  EXPECT_EQ(seen.load(), 3);
  EXPECT_TRUE(preview().endsWith(newest)) << preview().toStdString();
}

TEST_F(DimensionStep, PreviewFailuresWarningsAndLongLists) {
  json answer;
  server.route("/api/setup/preview", [&](const StandInServer::Request&) {
    return StandInServer::Answer{answer.is_null() ? 500 : 200, answer.is_null() ? "<html>" : answer.dump()};
  });
  show();
  EXPECT_EQ(preview(), "(preview failed)\n");

  json options = json::array();
  for (int i = 0; i <= 20; ++i) options.push_back({{"value", std::to_string(i)}, {"label", std::to_string(i) + " Kids"}});
  json combos = json::array();
  for (int i = 0; i < 51; ++i) combos.push_back({{"label", "C" + std::to_string(i)}});
  answer = {{"success", true},
            {"dimensions", {{{"label", "Number of Children"}, {"options", options}}}},
            {"combinations", combos},
            {"total_combinations", 51}};
  wizard->_refresh_preview();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(preview().contains(", 11 Kids, \u2026+9 more\n"));
  EXPECT_TRUE(preview().contains("  \u2022 C39\n  \u2026and 11 more"));
  EXPECT_EQ(wizard->preview_warning()->text(),
            QString::fromUtf8("\u26a0  This will create 51 scenario combinations (21). Consider removing a dimension "
                              "to keep things manageable."));
  EXPECT_TRUE(wizard->preview_warning()->isVisible());

  // A failure keeps the warning; 50 combinations clear it.
  answer = nullptr;
  wizard->_refresh_preview();
  ASSERT_TRUE(settle());
  EXPECT_EQ(preview(), "(preview failed)\n");
  EXPECT_FALSE(wizard->preview_warning()->text().isEmpty());
  combos.erase(combos.begin());
  answer = {{"success", true}, {"dimensions", json::array()}, {"combinations", combos}, {"total_combinations", 50}};
  wizard->_refresh_preview();
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->preview_warning()->text(), "");
  EXPECT_TRUE(preview().contains("  \u2026and 10 more"));

  // An answer arriving after the step was left is dropped.
  answer = nullptr;
  wizard->_refresh_preview();
  wizard->show_step(kDimensions - 1);
  ASSERT_TRUE(settle());
  EXPECT_EQ(wizard->preview_text(), nullptr);
}

}  // namespace
}  // namespace corvane::wizard
