#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "launcher/gui.h"
#include "launcher/theme.h"
#include "support/launcher_test_support.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

struct WindowFixture : ::testing::Test {
  LauncherEnv env;
  std::shared_ptr<PromptLog> prompts = std::make_shared<PromptLog>();
  std::shared_ptr<WizardLog> wizard = std::make_shared<WizardLog>();
  int port = free_port();
  LauncherConfig config() { return test_config(port, prompts, wizard); }
  // A shown window whose server child, `child`, is started.
  std::unique_ptr<LauncherWindow> started_window(const std::shared_ptr<StandInChild>& child) {
    auto commands = std::make_shared<std::vector<ChildCommand>>();
    auto c = config();
    c.start_child = stand_in_starter(child, commands);
    auto window = std::make_unique<LauncherWindow>(std::move(c));
    window->show();
    window->app()._toggle_server();
    // Started on a worker; then the window takes the child.
    EXPECT_TRUE(wait_until([&] { return window->app().widgets().main_button->text() == "Stop application"; }));
    EXPECT_EQ(commands->size(), 1u);
    return window;
  }
};

TEST_F(WindowFixture, InitialTextsAndStates) {
  LauncherWindow window(config());
  const auto& w = window.app().widgets();
  EXPECT_EQ(window.windowTitle(), "Corvane Budgeting");
  EXPECT_EQ(window.minimumSize(), QSize(760, 300));
  EXPECT_EQ(w.heading->text(), "Launch your budget workspace");
  EXPECT_EQ(w.subheading->text(), "Start the local app, then choose the profile you want to use.");
  EXPECT_EQ(w.main_button->text(), "Start application");
  EXPECT_TRUE(w.main_button->isEnabled());
  EXPECT_EQ(w.status_label->text(), "Stopped");
  EXPECT_EQ(w.light->colour(), QColor(theme::STATUS_IDLE));
  EXPECT_EQ(w.profile_label->text(), "PROFILE");
  EXPECT_FALSE(w.profile_combo->isEnabled());
  EXPECT_EQ(w.profile_combo->currentText(), "");
  EXPECT_EQ(w.create_profile_btn->text(), "New profile");
  EXPECT_FALSE(w.create_profile_btn->isEnabled());
  EXPECT_EQ(w.settings_button->text(), QString::fromUtf8("Settings  \u25BE"));

  std::vector<std::string> entries;
  for (auto* a : w.settings_menu->actions())
    entries.push_back(a->isSeparator() ? "--" : a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"Open application", "Run setup", "--", "Database settings\u2026",
                                               "Show technical server log"}));
  EXPECT_FALSE(w.open_app_action->isEnabled());
  EXPECT_FALSE(w.setup_action->isEnabled());
  EXPECT_TRUE(w.database_action->isEnabled());
  EXPECT_TRUE(w.log_action->isCheckable());
  EXPECT_FALSE(w.log_action->isChecked());

  EXPECT_EQ(panel_text(w.activity_text), "\u2022 Ready when you are. Select Start application to begin.");
  EXPECT_TRUE(w.activity_text->isReadOnly());
  EXPECT_TRUE(w.log_text->isReadOnly());
  window.show();
  EXPECT_TRUE(w.activity_text->isVisible());
  EXPECT_FALSE(w.log_text->isVisible());
  EXPECT_FALSE(w.log_label->isVisible());
  // The window opens at 760 x 380, the size its content asks for.
  EXPECT_EQ(window.size(), QSize(760, 380));
  save_screenshot(&window, "launcher-idle");
}

TEST_F(WindowFixture, ActivityFeedDropsARepeatOfTheLastLine) {
  LauncherWindow window(config());
  App& app = window.app();
  const auto* feed = app.widgets().activity_text;
  app._clear_activity();
  app._append_activity("A");
  app._append_activity("A");
  EXPECT_EQ(panel_text(feed), "\u2022 A");
  app._append_activity("B");
  app._append_activity("A");
  app._append_activity("");
  EXPECT_EQ(panel_text(feed), "\u2022 A\n\u2022 B\n\u2022 A");
  // A cleared feed takes its last line again.
  app._clear_activity();
  EXPECT_EQ(panel_text(feed), "");
  app._append_activity("A");
  EXPECT_EQ(panel_text(feed), "\u2022 A");
}

TEST_F(WindowFixture, TheLogShowsLinesWrittenWhileHidden) {
  LauncherWindow window(config());
  window.show();
  App& app = window.app();
  const auto& w = app.widgets();
  app._append_output("[startup] booting: importing modules\u2026\n");
  app._append_output("line two\n");
  w.log_action->setChecked(true);
  EXPECT_TRUE(w.log_text->isVisible());
  EXPECT_TRUE(w.log_label->isVisible());
  EXPECT_EQ(w.log_label->text(), "TECHNICAL SERVER LOG");
  w.log_action->setChecked(false);
  EXPECT_FALSE(w.log_text->isVisible());
  app._append_output("line three\n");
  w.log_action->setChecked(true);
  // The newest line's line end waits for the text after it.
  EXPECT_EQ(panel_text(w.log_text), "[startup] booting: importing modules\u2026\nline two\nline three");
}

TEST_F(WindowFixture, TheShownLogRaisesTheMinimumSizeSoNothingIsCrushed) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto& w = window.app().widgets();
  // Everything keeps at least the height it needs, in its own place.
  auto expect_fits = [&] {
    QCoreApplication::processEvents();
    EXPECT_LT(w.heading->geometry().bottom(), w.subheading->geometry().top());
    for (QWidget* x : std::initializer_list<QWidget*>{w.heading, w.subheading, w.settings_button, w.main_button,
                                                      w.profile_combo, w.activity_text})
      EXPECT_GE(x->height(), x->minimumSizeHint().height()) << x->metaObject()->className();
    if (w.log_text->isVisible()) {
      EXPECT_GE(w.log_text->height(), w.log_text->minimumSizeHint().height());
    }
  };
  auto shrink = [&] {
    window.resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    EXPECT_TRUE(wait_until([&] { return window.size() == window.minimumSize(); }));
  };
  shrink();
  EXPECT_EQ(window.size(), QSize(760, 300));
  expect_fits();

  w.log_action->setChecked(true);
  EXPECT_EQ(window.minimumWidth(), 760);
  EXPECT_GT(window.minimumHeight(), 300);
  shrink();
  EXPECT_GT(window.height(), 300);
  expect_fits();
  save_screenshot(&window, "launcher-log-at-minimum-size");

  w.log_action->setChecked(false);
  EXPECT_EQ(window.minimumSize(), QSize(760, 300));
  shrink();
  EXPECT_EQ(window.size(), QSize(760, 300));
}

TEST_F(WindowFixture, AScrolledBackLogKeepsItsPlaceWhileLinesArrive) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  App& app = window.app();
  const auto& w = app.widgets();
  w.log_action->setChecked(true);
  auto* bar = w.log_text->verticalScrollBar();
  int n = 0;
  auto lines = [&](int count) {
    for (int i = 0; i < count; ++i) app._append_output(QStringLiteral("line %1\n").arg(n++));
    QCoreApplication::processEvents();
  };
  auto top_line = [&] { return w.log_text->cursorForPosition({4, 4}).block().text(); };

  lines(200);
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // at the end, it follows the end
  // The person scrolls back with the wheel.
  QWheelEvent wheel(QPointF(20, 20), w.log_text->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, 120 * 10),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w.log_text->viewport(), &wheel);
  const int kept = bar->value();
  ASSERT_LT(kept, bar->maximum());
  const QString shown = top_line();
  const int max_before = bar->maximum();
  lines(100);
  EXPECT_GT(bar->maximum(), max_before);
  EXPECT_EQ(bar->value(), kept);
  EXPECT_EQ(top_line(), shown);

  // Back at the end, it follows the end again.
  bar->setValue(bar->maximum());
  lines(50);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(panel_text(w.log_text).substr(panel_text(w.log_text).size() - 9), "\nline 349");
}

TEST_F(WindowFixture, ALogAtItsEndStaysAtItsEndWhenTheWindowIsMadeShorter) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  App& app = window.app();
  const auto& w = app.widgets();
  w.log_action->setChecked(true);
  window.resize(window.width(), 800);
  ASSERT_TRUE(wait_until([&] { return window.height() == 800; }));
  auto* bar = w.log_text->verticalScrollBar();
  int n = 0;
  auto lines = [&](int count) {
    for (int i = 0; i < count; ++i) app._append_output(QStringLiteral("line %1\n").arg(n++));
    QCoreApplication::processEvents();
  };
  // Whether the line is wholly in view, as a person sees the panel.
  auto in_view = [&](const QString& line) {
    const QTextBlock block = w.log_text->document()->findBlockByNumber(line.mid(5).toInt());
    EXPECT_EQ(block.text(), line);
    return w.log_text->viewport()->rect().contains(w.log_text->cursorRect(QTextCursor(block)));
  };
  lines(200);
  ASSERT_EQ(bar->value(), bar->maximum());
  const int max_tall = bar->maximum();
  const int height_tall = w.log_text->height();

  // Never scrolled, then made shorter: the end moves, and the view with it.
  window.resize(window.width(), 600);
  ASSERT_TRUE(wait_until([&] { return w.log_text->height() < height_tall; }));
  QCoreApplication::processEvents();
  ASSERT_GT(bar->maximum(), max_tall) << "the shrink did not move the end";
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(in_view("line 199"));
  save_screenshot(&window, "launcher-log-after-shrink");
  // New lines are still followed.
  lines(20);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(in_view("line 219"));
}

// At the window's least sizes, the log (shown: 760 x its raised minimum)
// and the feed (760 x 300) show their newest lines while they follow: the
// last one wholly, with the ones before it (the log three, the feed two).
TEST_F(WindowFixture, AtTheLeastSizeTheLogAndTheFeedShowTheirNewestLines) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  App& app = window.app();
  const auto& w = app.widgets();
  auto shrink = [&] {
    window.resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    ASSERT_TRUE(wait_until([&] { return window.size() == window.minimumSize(); }));
    QCoreApplication::processEvents();
  };

  // The feed: the start-up's lines as a person sees them, then the window
  // made as small as it goes.
  for (const char* line :
       {"Starting Corvane\u2026", "Preparing the application\u2026", "Preparing your budget data\u2026",
        "Reviewing transfers\u2026", "Organizing transaction details\u2026", "Preparing cash-flow summaries\u2026",
        "Loading transactions\u2026", "Loading your forecast\u2026", "Loading profiles\u2026", "Corvane is ready.",
        "Opening the application in your browser\u2026"})
    app._append_activity(QString::fromUtf8(line));
  shrink();
  EXPECT_EQ(window.size(), QSize(760, 300));
  EXPECT_EQ(w.activity_text->document()->lastBlock().text(),
            QString::fromUtf8("\u2022 Opening the application in your browser\u2026"));
  EXPECT_TRUE(line_in_view(w.activity_text, 0));
  EXPECT_TRUE(line_in_view(w.activity_text, 1));
  save_screenshot(&window, "launcher-feed-at-least-size");
  app._append_activity("Application stopped. Your data was saved.");
  QCoreApplication::processEvents();
  EXPECT_TRUE(line_in_view(w.activity_text, 0));

  // The log, shown, with request lines arriving batch by batch (as the
  // output pump hands them over) while the window is at its least size.
  w.log_action->setChecked(true);
  shrink();
  for (int batch = 0; batch < 12; ++batch) {
    for (int i = 0; i < 5; ++i)
      app._append_output(QStringLiteral("127.0.0.1 - - \"GET /api/data?n=%1 HTTP/1.1\" 200 -\n").arg(batch * 5 + i));
    QCoreApplication::processEvents();
    SCOPED_TRACE(batch);
    EXPECT_EQ(w.log_text->document()->lastBlock().text(),
              QStringLiteral("127.0.0.1 - - \"GET /api/data?n=%1 HTTP/1.1\" 200 -").arg(batch * 5 + 4));
    for (int back = 0; back < 3; ++back) EXPECT_TRUE(line_in_view(w.log_text, back)) << back;
  }
  EXPECT_TRUE(line_in_view(w.activity_text, 0));
  save_screenshot(&window, "launcher-log-at-least-size");
}

// Scrolled back, the feed keeps its place while lines come and the window
// changes size; back at the end, it follows again.
TEST_F(WindowFixture, AScrolledBackFeedKeepsItsPlace) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  App& app = window.app();
  QPlainTextEdit* feed = app.widgets().activity_text;
  for (int i = 0; i < 30; ++i) app._append_activity(QStringLiteral("line %1").arg(i));
  QCoreApplication::processEvents();
  auto* bar = feed->verticalScrollBar();
  ASSERT_EQ(bar->value(), bar->maximum());
  bar->setValue(3);
  const auto top_line = [&] { return feed->cursorForPosition({4, 4}).block().text(); };
  const QString shown = top_line();
  app._append_activity("line 30");
  window.resize(760, 300);
  ASSERT_TRUE(wait_until([&] { return window.height() == 300; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(top_line(), shown);
  bar->setValue(bar->maximum());
  app._append_activity("line 31");
  window.resize(760, 500);
  ASSERT_TRUE(wait_until([&] { return window.height() == 500; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(line_in_view(feed, 0));
  EXPECT_EQ(feed->document()->lastBlock().text(), QString::fromUtf8("\u2022 line 31"));
}

// Tab runs through the launcher's controls: each one it reaches is wholly in
// view and shows its focus ring; none is left out and none shows nothing.
TEST_F(WindowFixture, EveryTabStopShowsItsFocus) {
  LauncherWindow window(config());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const auto& w = window.app().widgets();
  w.log_action->setChecked(true);
  QCoreApplication::processEvents();
  const auto stops = walk_tab_cycle(w.main_button);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back().widget, w.main_button);
  std::set<QWidget*> seen;
  for (const auto& stop : stops) {
    ASSERT_NE(stop.widget, nullptr);
    EXPECT_TRUE(stop.in_view) << stop.name;
    EXPECT_TRUE(shows_focus(stop)) << stop.name << " (" << stop.changed_pixels << " pixels change)";
    seen.insert(stop.widget);
  }
  // (The profile controls are off while nothing runs.)
  EXPECT_EQ(seen, (std::set<QWidget*>{w.main_button, w.settings_button, w.activity_text, w.log_text}));
}

TEST_F(WindowFixture, RepeatedLogLinesFoldIntoOneWithACount) {
  LauncherWindow window(config());
  App& app = window.app();
  const std::string poll = "127.0.0.1 - - \"GET /api/active-profile HTTP/1.1\" 200";
  const std::string line = poll + "\n";
  // (The panel's last line is the newest one: its line end waits for the
  // text after it.)
  struct Case {
    std::vector<std::string> texts;
    std::string log;
  } cases[] = {
      {{line, line, line}, poll + " (\u00D73)"},
      // Another line ends the run; the next run counts afresh.
      {{line, line, "other\n", line}, poll + " (\u00D72)\nother\n" + poll},
      // Only whole lines fold: not a line's pieces, nor a text of several lines.
      {{"part", "part", "\n"}, "partpart"},
      {{"a\nb\n", "a\nb\n"}, "a\nb\na\nb"},
      {{"end", "x\n", "x\n"}, "endx\nx"},
      // Empty lines are lines too; a text without a line end follows at once.
      {{"\n", "x\n", "\n", "y"}, "\nx\n\ny"},
  };
  for (const auto& c : cases) {
    window.app().widgets().log_text->clear();
    // A line before each case, so that nothing folds into the last case.
    app._append_output(QStringLiteral("--\n"));
    for (const auto& t : c.texts) app._append_output(QString::fromStdString(t));
    EXPECT_EQ(panel_text(app.widgets().log_text), "--\n" + c.log) << ::testing::PrintToString(c.texts);
  }
}

// At the width the window opens with, every status beside the light (the
// start-up's and a switch's steps, the Sample hand-off, a stop) stays on one
// line; the profile controls keep their place.
TEST_F(WindowFixture, AtItsDefaultWidthEveryStatusFitsOnOneLine) {
  LauncherWindow window(config());
  window.resize(window.sizeHint());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QLabel* label = window.app().widgets().status_label;
  QStringList texts = progress_statuses();
  texts << QString::fromUtf8("using Sample profile\u2026") << QString::fromUtf8("saving & stopping\u2026")
        << QString::fromUtf8("Stopping once started\u2026") << QString::fromUtf8("loading profiles\u2026");
  const int combo_x = window.app().widgets().profile_combo->x();
  for (const QString& t : texts) {
    SCOPED_TRACE(t.toStdString());
    label->setText(t);
    QCoreApplication::processEvents();
    EXPECT_LT(label->heightForWidth(label->width()), 2 * label->fontMetrics().lineSpacing());
    EXPECT_EQ(window.app().widgets().profile_combo->x(), combo_x);
  }
  label->setText(QString::fromUtf8("using Sample profile\u2026"));
  save_screenshot(&window, "launcher-status-default-width");
}

TEST_F(WindowFixture, TheLightTakesItsNamesOrAColour) {
  LauncherWindow window(config());
  App& app = window.app();
  const std::vector<std::pair<QString, QColor>> cases = {
      {"red", QColor(theme::STATUS_IDLE)},    {"#FFA500", QColor(theme::STATUS_BUSY)},
      {"orange", QColor(theme::STATUS_BUSY)}, {"green", QColor(theme::STATUS_READY)},
      {"#123456", QColor("#123456")},
  };
  for (const auto& [name, colour] : cases) {
    app._set_light(name);
    EXPECT_EQ(app.widgets().light->colour(), colour) << name.toStdString();
  }
  window.show();
  app._set_light("green");
  EXPECT_EQ(app.widgets().light->grab().toImage().pixelColor(6, 6), QColor(theme::STATUS_READY));
}

TEST_F(WindowFixture, ClosingWithoutAChildClosesAtOnceAndPostsNothing) {
  auto child = std::make_shared<StandInChild>(true);
  auto commands = std::make_shared<std::vector<ChildCommand>>();
  auto c = config();
  c.start_child = stand_in_starter(child, commands);
  // Waits that would show: a save or an end of the child would take long.
  c.timings.save_timeout = c.timings.child_exit_wait = std::chrono::seconds(60);
  LauncherWindow window(std::move(c));
  window.show();
  RecordingServer server(port);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(window.close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(commands->empty());
  EXPECT_TRUE(child->calls().empty());
}

TEST_F(WindowFixture, ClosingWithAChildSavesThenEndsIt) {
  struct Case {
    bool exits_on_term;
    std::vector<std::string> calls;
  } cases[] = {
      {true, {"signal 15", "wait 5000"}},
      // Still running 5 s after SIGTERM: killed.
      {false, {"signal 15", "wait 5000", "signal 9"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exits_on_term);
    auto child = std::make_shared<StandInChild>(k.exits_on_term);
    auto window = started_window(child);
    RecordingServer server(port);  // listens once the child "runs"
    EXPECT_TRUE(window->close());
    EXPECT_EQ(child->calls(), k.calls);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/forecast/save");
    EXPECT_EQ(requests[1].path, "/api/data/save");
    for (const auto& r : requests) {
      EXPECT_EQ(r.body, "{}");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(r.query, "");  // no profile known
    }
  }
}

// A signal that comes while a dialog runs its own loop closes the window as
// the person does, with the dialog, and the launcher's loop ends.
TEST_F(WindowFixture, ASignalDuringADialogSavesEndsTheServerAndEndsTheLauncher) {
  auto child = std::make_shared<StandInChild>(true);
  auto commands = std::make_shared<std::vector<ChildCommand>>();
  auto c = config();
  c.start_child = stand_in_starter(child, commands);
  std::unique_ptr<RecordingServer> server;  // listens once the child "runs"
  bool dialog_shown = false, dialog_returned = false;
  const int status = run_launcher(std::move(c), [&](LauncherWindow& window) {
    window.app()._toggle_server();
    auto* started = new QTimer(&window);
    QObject::connect(started, &QTimer::timeout, &window, [&, started] {
      if (window.app().widgets().main_button->text() != "Stop application") return;
      started->stop();
      server = std::make_unique<RecordingServer>(port);
      QMessageBox box(QMessageBox::Information, "Stop the application first",
                      "Stop the server before changing databases.", QMessageBox::Ok, &window);
      QTimer::singleShot(0, &box, [&] {
        dialog_shown = box.isVisible();
        ::raise(SIGTERM);
      });
      box.exec();
      dialog_returned = true;
    });
    started->start(10);
    // Were the launcher's loop left waiting, this ends it with 99.
    QTimer::singleShot(std::chrono::seconds(120), &window, [] { QCoreApplication::exit(99); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(dialog_shown);
  EXPECT_TRUE(dialog_returned);
  EXPECT_EQ(child->calls(), (std::vector<std::string>{"signal 15", "wait 5000"}));
  ASSERT_TRUE(server);
  std::vector<std::string> saves;
  for (const auto& r : server->requests()) saves.push_back(r.method + " " + r.path);
  EXPECT_EQ(saves, (std::vector<std::string>{"POST /api/forecast/save", "POST /api/data/save"}));
}

TEST_F(WindowFixture, AStopSaysTheDataWasSavedOnlyWhenTheServerSaidSo) {
  const std::string saved_log = "--- Server stopped (data saved) ---";
  const std::string saved_feed = "Application stopped. Your data was saved.";
  struct Case {
    const char* what;
    bool answers_saves;
    bool exits_on_term;
    bool ended_before_the_stop;
    std::string log_line, feed_line;
  } cases[] = {
      {"saves answered", true, true, false, saved_log, saved_feed},
      // The server saves what it holds on SIGTERM, and ends with status 0.
      {"no answer, a clean end on SIGTERM", false, true, false, saved_log, saved_feed},
      {"no answer, killed", false, false, false, "--- Server stopped (the save was not confirmed) ---",
       "Application stopped. The server did not confirm that your data was saved."},
      {"the server had already ended", true, true, true,
       "--- Server stopped (it had already ended; nothing was saved) ---",
       "Application stopped. The server had already ended, so nothing could be saved."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto child = std::make_shared<StandInChild>(k.exits_on_term);
    auto window = started_window(child);
    App& app = window->app();
    std::unique_ptr<RecordingServer> server;  // listens once the child "runs"
    if (k.answers_saves) server = std::make_unique<RecordingServer>(port);
    // Ended, and the stop pressed before the window noticed.
    if (k.ended_before_the_stop) child->send_signal(SIGKILL);
    app._stop_server();
    ASSERT_TRUE(wait_until([&] { return app.widgets().status_label->text() == "Stopped"; }));
    EXPECT_NE(panel_text(app.widgets().log_text).find(k.log_line), std::string::npos)
        << panel_text(app.widgets().log_text);
    EXPECT_EQ(panel_text(app.widgets().activity_text).substr(panel_text(app.widgets().activity_text).rfind("\u2022 ") + 4),
              k.feed_line);
    if (server && k.ended_before_the_stop) {
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::launcher
