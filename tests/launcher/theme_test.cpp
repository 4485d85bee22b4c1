/*
 * Checks the launcher's theme at two levels: as data (palette, font choice, style sheet text) and
 * as pixels grabbed from real widgets. The data tests compare whole tables, so a changed order
 * fails as well as a changed value. The pixel tests call apply_theme() first, then show a window
 * and sample points chosen to miss text and borders. Style sheet errors reach the tests only as Qt
 * messages, so a temporary message handler gathers them through a file-wide pointer.
 */
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/gui.h"
#include "launcher/theme.h"
#include "support/launcher_test_support.h"

namespace corvane::theme {
namespace {

TEST(Theme, PaletteTable) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SURFACE_0", "#141921"},    {"SURFACE_1", "#1a1f27"},     {"SURFACE_2", "#212730"},
      {"SURFACE_INSET", "#10151c"}, {"INK", "#e6e9ef"},          {"INK_MUTED", "#aab3c0"},
      {"MUTED", "#7d8796"},        {"ON_ACCENT", "#ffffff"},     {"ACCENT", "#0a5fae"},
      {"ACCENT_HOVER", "#1170c7"}, {"ACCENT_BRIGHT", "#69b2ee"}, {"ACCENT_SUBTLE", "#24313f"},
      {"GOOD", "#4cc38a"},         {"BAD", "#f07a6a"},           {"WARN", "#f0bf6a"},
      {"BORDER", "#292f38"},       {"BORDER_STRONG", "#353c47"}, {"STATUS_IDLE", "#c9483a"},
      {"STATUS_BUSY", "#d99000"},  {"STATUS_READY", "#1f8f5a"},
  };
  // Copied into pairs so that one comparison covers names, values, order and length: an added,
  // missing or moved entry fails too.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : palette_table()) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, expected);
  // The application palette is built from it.
  EXPECT_EQ(palette().color(QPalette::Window), QColor(SURFACE_0));
  EXPECT_EQ(palette().color(QPalette::WindowText), QColor(INK));
  // The disabled group is checked apart from the default one because QPalette holds a separate
  // colour per group.
  EXPECT_EQ(palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(MUTED));
}

// The order of the wish list decides, not that of the installed list: "Arial" comes before "Segoe
// UI" in `installed`, yet "Segoe UI" is picked because it is asked for earlier.
TEST(Theme, FamilyChoice) {
  const QStringList installed = {"DejaVu Sans", "Arial", "Segoe UI", "Menlo"};
  EXPECT_EQ(pick_family({"Inter", "Segoe UI", "Arial"}, installed), QString("Segoe UI"));
  EXPECT_EQ(pick_family({"Inter"}, installed), std::nullopt);
  // The installed families could not be listed (no GUI application yet).
  EXPECT_EQ(pick_family({"Arial"}, std::nullopt), std::nullopt);
}

TEST(Theme, NamedFontsTakeTheFallbackFamilyWithTheTablesSizesAndWeights) {
  const QStringList installed = QFontDatabase::families();
  // The fallback expected below holds only where none of these families is installed, so the test
  // skips on a machine that has one.
  for (const char* f : {"Inter", "Segoe UI", "Helvetica Neue", "Arial"})
    if (installed.contains(f)) GTEST_SKIP() << f << " is installed here";

  const QString fallback = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  EXPECT_EQ(font_family(), fallback);
  // The monospaced family may be present or not, so the expectation is worked out from this
  // machine's fonts instead of causing a skip.
  auto listed_mono = pick_family({"Cascadia Mono", "Consolas", "Menlo", "DejaVu Sans Mono", "Courier New"}, installed);
  const QString mono = listed_mono ? *listed_mono : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  EXPECT_EQ(mono_family(), mono);

  struct Row {
    std::string key;
    int size;
    bool bold;
    bool monospaced;
  };
  const std::vector<Row> table = {
      {"title", 15, true, false},     {"question", 19, true, false},  {"option", 11, false, false},
      {"header", 13, true, false},    {"subheader", 11, true, false}, {"body", 10, false, false},
      {"body_bold", 10, true, false}, {"small", 9, false, false},     {"small_bold", 9, true, false},
      {"section", 9, true, false},    {"mono", 9, false, true},
  };
  auto got = fonts();
  // Must stop the test on a mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(got.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].key);
    EXPECT_EQ(got[i].key, table[i].key);
    EXPECT_EQ(got[i].spec.point_size, table[i].size);
    EXPECT_EQ(got[i].spec.bold, table[i].bold);
    EXPECT_EQ(got[i].spec.family, table[i].monospaced ? mono : fallback);
    // The spec is also turned into a QFont, so that size and weight are known to survive the
    // conversion.
    QFont f = got[i].spec.font();
    EXPECT_EQ(f.pointSize(), table[i].size);
    EXPECT_EQ(f.bold(), table[i].bold);
  }
}

// Qt drops a whole style sheet that fails to parse, with a warning.
std::vector<std::string>* g_warnings = nullptr;
// Qt takes a plain function pointer here, which can't capture, so the target list is passed
// through g_warnings; while that is null, messages are dropped.
void collect(QtMsgType, const QMessageLogContext&, const QString& msg) {
  if (g_warnings) g_warnings->push_back(msg.toStdString());
}

std::vector<std::string> warnings_of_sheet(const QString& sheet) {
  std::vector<std::string> warnings;
  g_warnings = &warnings;
  // The handler is process-wide and g_warnings points at a local, so both are put back before
  // returning; otherwise a later message would be written to a dead vector.
  auto old = qInstallMessageHandler(collect);
  {
    // The inner scope destroys the widgets while the handler is still installed, so messages from
    // their teardown count too.
    QWidget w;
    w.setStyleSheet(sheet);
    auto* l = new QVBoxLayout(&w);
    l->addWidget(new QLabel("x"));
    l->addWidget(new QPushButton("y"));
    // The widget is never shown, so polishing is forced on it and on each child to make the sheet
    // take effect; the grab then paints with it.
    w.ensurePolished();
    for (auto* c : w.findChildren<QWidget*>()) c->ensurePolished();
    (void)w.grab();
  }
  qInstallMessageHandler(old);
  g_warnings = nullptr;
  return warnings;
}

TEST(Theme, TheStyleSheetParsesBlockByBlockAndWhole) {
  // The check itself catches a broken block.
  EXPECT_FALSE(warnings_of_sheet("QLabel { color: red; ").empty());
  for (const auto& block : style_sheet_blocks()) {
    SCOPED_TRACE(block.style);
    EXPECT_EQ(warnings_of_sheet(block.css), std::vector<std::string>{});
  }
  // The joined sheet is tried as well, since the blocks were only parsed one at a time above.
  EXPECT_EQ(warnings_of_sheet(style_sheet()), std::vector<std::string>{});
}

QColor pixel(QWidget& w, int x, int y) { return w.grab().toImage().pixelColor(x, y); }

TEST(Theme, ANamedStyleFollowsItsPropertyWhenItChanges) {
  apply_theme();
  QWidget window;
  auto* l = new QVBoxLayout(&window);
  auto* b = new QPushButton("Start application");
  l->addWidget(b);
  window.show();
  // Set after the window is shown, so the style must reach a button that has already been
  // polished; the second call then replaces a named style with another.
  set_style(b, "Accent");
  EXPECT_EQ(pixel(*b, 3, 3), QColor(ACCENT));
  set_style(b, "Ghost");
  EXPECT_EQ(pixel(*b, 3, 3), QColor(SURFACE_0));
}

// The bounding box of what is drawn inside a button, its border left out:
// the pixels 3 or more inside its edges that differ clearly from the
// colour just inside its top-left corner.
QRect drawn_inside(const QImage& image) {
  // The reference colour needs an image of at least 4 by 4 pixels, and assumes that no icon covers
  // this point.
  const QColor bg = image.pixelColor(3, 3);
  // Starts null, and uniting a null rectangle with a pixel gives that pixel. If nothing is drawn
  // it stays null with width 0, which fails the caller's size checks.
  QRect box;
  for (int y = 3; y < image.height() - 3; ++y)
    for (int x = 3; x < image.width() - 3; ++x) {
      const QColor c = image.pixelColor(x, y);
      // Sums the three channel differences: 20 in each gives 60 and is still background, 21, 20
      // and 20 gives 61 and counts as drawn.
      if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue()) > 60)
        box |= QRect(x, y, 1, 1);
    }
  return box;
}

TEST(Theme, TheMenuButtonsLookLeavesOtherToolButtonsTheirIcons) {
#if defined(__SANITIZE_THREAD__)
  // The chooser lists its folder on a thread of Qt's own, whose locks (in a
  // Qt built without ThreadSanitizer) the sanitizer cannot see; the look is
  // checked in the other builds.
  GTEST_SKIP() << "Qt's file chooser under ThreadSanitizer";
#endif
  apply_theme();
  // Qt's own file chooser, as the launcher and the wizard open it.
  QFileDialog chooser(nullptr, "Open");
  // A native dialog would have no QToolButton children to inspect, so this is set before showing.
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.resize(700, 450);
  chooser.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
  const auto buttons = chooser.findChildren<QToolButton*>();
  // Keeps the loop from passing merely because no buttons were found.
  ASSERT_GE(buttons.size(), 5);
  for (auto* b : buttons) {
    SCOPED_TRACE(b->objectName().toStdString());
    // A 16-pixel icon shows at its size, not as a dot.
    const QRect icon = drawn_inside(b->grab().toImage());
    // Less than 16 because an icon's drawing need not fill its whole square.
    EXPECT_GE(icon.width(), 10);
    EXPECT_GE(icon.height(), 10);
  }
}

TEST(Theme, TheDropDownListHighlightsInTheSelectionColour) {
  // Declared before the window so that it outlives it.
  corvane::testing::LauncherEnv env;
  apply_theme();
  launcher::LauncherWindow window(launcher::LauncherConfig::production());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QComboBox* combo = window.app().widgets().profile_combo;
  combo->setEnabled(true);
  combo->addItems({"Personal", "Sample", "Work"});
  combo->setCurrentIndex(0);
  combo->showPopup();
  QAbstractItemView* list = combo->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
  // Moves the highlight in the open list to row 1 while the combobox's own choice stays at row 0,
  // so the colour seen belongs to the highlight.
  list->setCurrentIndex(list->model()->index(1, 0));
  QApplication::processEvents();
  const QImage image = list->window()->grab().toImage();
  auto row_colour = [&](int row) {
    // The row's centre is in viewport coordinates but the image is of the popup's whole window, so
    // it is mapped across before sampling.
    const int y = list->viewport()->mapTo(list->window(), list->visualRect(list->model()->index(row, 0)).center()).y();
    return image.pixelColor(image.width() - 8, y);  // right of the text
  };
  EXPECT_EQ(row_colour(1), QColor(ACCENT_SUBTLE));
  // An unhighlighted row is the control: it shows that the accent colour isn't simply the list's
  // background.
  EXPECT_EQ(row_colour(2), QColor(SURFACE_2));
  combo->hidePopup();
}

TEST(Theme, ASecondApplyLeavesTheLaunchersLookUnchanged) {
  corvane::testing::LauncherEnv env;
  apply_theme();
  launcher::LauncherWindow window(launcher::LauncherConfig::production());
  window.resize(800, 420);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  // The baseline is taken after pending events have run, as is the second image, so that only the
  // second apply can account for a difference.
  QImage before = window.grab().toImage();
  EXPECT_EQ(before.pixelColor(5, 5), QColor(SURFACE_1));                       // header band
  EXPECT_EQ(before.pixelColor(5, before.height() - 5), QColor(SURFACE_0));     // window
  apply_theme(&window);  // as a wizard window does
  QApplication::processEvents();
  QImage after = window.grab().toImage();
  // Counts every differing pixel but keeps the position of the first only, scanning row by row; fx
  // and fy stay -1 when the images match.
  int differing = 0, fx = -1, fy = -1;
  for (int y = 0; y < before.height(); ++y)
    for (int x = 0; x < before.width(); ++x)
      if (before.pixel(x, y) != after.pixel(x, y) && differing++ == 0) fx = x, fy = y;
  EXPECT_EQ(differing, 0) << "first at " << fx << "," << fy;
}

}  // namespace
}  // namespace corvane::theme
