// The server child as the launcher runs it: the start-up trace, the command
// line, the stop with its saves, a child that ignores SIGTERM, a full pipe
// while the window thread blocks, and a child that ends on its own.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "launcher/theme.h"
#include "support/test_support.h"
#include "ledger/app_paths.h"
#include "support/fake_child_fixture.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST_F(FakeChildTest, StartUpFollowsTheServersLinesToReadyAndOpensTheBrowserOnce) {
  // A database path with blanks in it.
  const auto db = env_.home() / "my budget" / "corvane budget.db";
  window();
  ASSERT_TRUE(app()._set_database_path(db));
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return !prompts_->browser_urls.empty(); }));
  process_events_for(std::chrono::milliseconds(200));

  EXPECT_EQ(feed(), (std::vector<std::string>{
                        "Starting Corvane\u2026",
                        "Preparing the application\u2026",
                        "Preparing your budget data\u2026",
                        "Reviewing transfers\u2026",
                        "Organizing transaction details\u2026",
                        "Preparing cash-flow summaries\u2026",
                        "Loading transactions\u2026",
                        "Loading your forecast\u2026",
                        "Loading profiles\u2026",
                        "Corvane is ready.",
                        "Opening the application in your browser\u2026",
                    }));
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_EQ(w().main_button->text(), "Stop application");
  EXPECT_EQ(w().profile_combo->currentText(), "Personal");
  EXPECT_TRUE(w().profile_combo->isEnabled());
  EXPECT_TRUE(w().create_profile_btn->isEnabled());
  EXPECT_TRUE(w().open_app_action->isEnabled());
  EXPECT_EQ(w().setup_action->text(), "Re-run setup");
  EXPECT_EQ(prompts_->browser_urls, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port_)});
  EXPECT_TRUE(wizard_->opened.empty());
  EXPECT_TRUE(contains(log(), "[startup] All caches ready. (0.2s)\n * Running on http://127.0.0.1:"));

  auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string resolved = app_paths::resolve_path(db).string();
  EXPECT_EQ(starts[0]["argv"], json({fake_server_child_program().string(), "--server", "--port", std::to_string(port_),
                                     "--no-framework-debug", "--db-path", resolved}));
  EXPECT_EQ(starts[0]["cwd"], (work_.path() / "cwd").string());
  EXPECT_EQ(starts[0]["db_env"], nullptr);  // the entry of the real program sets it from --db-path
  EXPECT_TRUE(contains(read_text(env_.config_file()), "corvane budget.db"));
  // The parent folder was made for the server.
  EXPECT_TRUE(std::filesystem::is_directory(db.parent_path()));
}

TEST_F(FakeChildTest, StopSavesThenEndsTheChild) {
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 1; }));
  const int child = records("start").back()["pid"];
  w().main_button->click();
  EXPECT_EQ(status(), "saving & stopping\u2026");
  EXPECT_FALSE(w().main_button->isEnabled());
  EXPECT_EQ(w().main_button->text(), "Stop application");
  // Nothing that needs the server is offered while it saves and ends.
  EXPECT_FALSE(w().profile_combo->isEnabled());
  EXPECT_FALSE(w().create_profile_btn->isEnabled());
  EXPECT_FALSE(w().open_app_action->isEnabled());
  EXPECT_FALSE(w().setup_action->isEnabled());
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();

  std::vector<std::string> saves;
  for (const auto& r : records("request"))
    if (r["method"] == "POST") {
      saves.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
      EXPECT_EQ(r["body"], "{}");
      EXPECT_EQ(r["content_type"], "application/json");
    }
  EXPECT_EQ(saves, (std::vector<std::string>{"/api/forecast/save?profile_id=1", "/api/data/save?profile_id=1"}));
  auto sigs = records("signal");
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]["signal"], SIGTERM);
  EXPECT_FALSE(process_alive(child));

  // The child's last lines come before the stopped line.
  const std::string l = log();
  EXPECT_LT(l.find("[shutdown] Save complete."), l.find("--- Server stopped (data saved) ---"));
  EXPECT_TRUE(contains(l, "\n\n--- Server stopped (data saved) ---"));
  EXPECT_EQ(feed().back(), "Application stopped. Your data was saved.");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_IDLE));
  EXPECT_EQ(w().main_button->text(), "Start application");
  EXPECT_TRUE(w().main_button->isEnabled());
  EXPECT_FALSE(w().open_app_action->isEnabled());
  EXPECT_FALSE(w().setup_action->isEnabled());
  EXPECT_EQ(w().setup_action->text(), "Run setup");
  EXPECT_FALSE(w().profile_combo->isEnabled());
  EXPECT_EQ(w().profile_combo->count(), 0);

  // A second run opens the browser by itself again.
  start_until_ready();
  EXPECT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 2; }));
}

TEST_F(FakeChildTest, TheSecondPressOfADoubleClickOnStartNeverStops) {
  window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  MainButton* button = w().main_button;
  const QPoint middle = button->rect().center();
  QTest::mouseClick(button, Qt::LeftButton, {}, middle);
  // Nothing held the port: the child runs and the button offers Stop by the
  // time the double click's second press comes (as a double-click event).
  ASSERT_TRUE(wait_until([&] { return button->isEnabled() && button->text() == "Stop application"; }));
  QTest::mouseDClick(button, Qt::LeftButton, {}, middle);
  QTest::mouseRelease(button, Qt::LeftButton, {}, middle);
  EXPECT_NE(status(), "saving & stopping\u2026");
  wait_until_ready();
  EXPECT_TRUE(records("signal").empty());
  EXPECT_TRUE(process_alive(records("start").back()["pid"].get<pid_t>()));
  // A single click on Stop stops, once Stop takes clicks.
  ASSERT_TRUE(wait_until([&] { return button->takes_clicks(); }));
  QTest::mouseClick(button, Qt::LeftButton, {}, middle);
  EXPECT_EQ(status(), "saving & stopping\u2026");
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
}

// A starter that spawns the fake child a second late, as a slow machine
// might, and says when it is inside the spawn and which child it started.
struct SlowedSpawn {
  std::atomic<bool> entered{false}, spawned{false};
  std::atomic<pid_t> pid{0};
  ChildStarter starter() {
    return [this](const ChildCommand& command) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto started = spawn_server_child(command);
      pid = started.child->pid();
      spawned = true;
      return started;
    };
  }
};

// Clicks while the child is spawned find the button disabled and do
// nothing. A click on Stop in the first moment after it shows (while the
// start settles) is not dropped: the window says at once that it stops once
// started, never turns ready, and the stop runs when the moment is over.
TEST_F(FakeChildTest, AStopPressedWhileTheStartSettlesStopsOnceItSettled) {
  EXPECT_EQ(LauncherConfig::production().timings.stop_click_hold, std::chrono::milliseconds(500));
  SlowedSpawn slow;
  // A hold longer than the production one, so that the click "just after"
  // surely lands within it on a loaded machine.
  constexpr auto hold = std::chrono::milliseconds(1500);
  window([&](LauncherConfig& c) {
    c.start_child = slow.starter();
    c.timings.stop_click_hold = hold;
  });
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  MainButton* button = w().main_button;
  const std::vector<QPoint> points = {button->rect().center(), {3, button->height() / 2},
                                      {button->width() - 3, button->height() / 2}};
  QTest::mouseClick(button, Qt::LeftButton, {}, points[0]);
  ASSERT_TRUE(wait_until([&] { return slow.entered.load(); }));

  // The spawn runs and the window answers: clicks at the button's own
  // points are taken by the window, and stop nothing.
  int clicks_during_spawn = 0;
  for (int round = 0; round < 3 && !slow.spawned; ++round)
    for (const QPoint& p : points) {
      QTest::mouseClick(button, Qt::LeftButton, {}, p);
      process_events_for(std::chrono::milliseconds(20));
      if (!slow.spawned) ++clicks_during_spawn;
    }
  ASSERT_GT(clicks_during_spawn, 0) << "the spawn ended before a click landed";
  EXPECT_EQ(status(), "starting\u2026");

  // The flip to Stop, and a click right after it.
  QElapsedTimer since_flip;
  ASSERT_TRUE(wait_until([&] { return button->isEnabled() && button->text() == "Stop application"; }));
  since_flip.start();
  QTest::mouseClick(button, Qt::LeftButton, {}, points[1]);
  ASSERT_LT(since_flip.elapsed(), hold.count()) << "the click came too late to test the hold";
  EXPECT_EQ(status(), "Stopping once started\u2026");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_BUSY));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(records("signal").empty());
  std::set<std::string> statuses;
  ASSERT_TRUE(wait_until([&] {
    statuses.insert(status());
    return status() == "Stopped";
  })) << log();
  EXPECT_EQ(statuses.count("Ready"), 0u);
  EXPECT_EQ(statuses.count("saving & stopping\u2026") + statuses.count("Stopping once started\u2026"),
            statuses.size() - 1);
  EXPECT_FALSE(process_alive(slow.pid));
  EXPECT_EQ(feed().back(), "Application stopped. Your data was saved.") << log();
  EXPECT_EQ(button->text(), "Start application");
}

// A feed scrolled back to its very top (the first lines of a run in view)
// follows its end again once a new start clears it: the new run's last
// lines are in view, also at the window's least height.
TEST_F(FakeChildTest, AFeedScrolledToItsTopFollowsItsEndAfterANewStart) {
  window();
  window_->resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  ASSERT_TRUE(wait_until([&] { return window_->size() == window_->minimumSize(); }));
  QPlainTextEdit* panel = w().activity_text;
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 1; }));
  QCoreApplication::processEvents();
  auto* bar = panel->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // The wheel turned up as far as it goes (each turn scrolls a page at most).
  for (int turn = 0; turn < 50 && bar->value() > 0; ++turn) {
    QWheelEvent wheel(QPointF(20, 20), panel->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, 120 * 3),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(panel->viewport(), &wheel);
  }
  ASSERT_EQ(bar->value(), 0);
  ASSERT_TRUE(wait_until([&] { return w().main_button->takes_clicks(); }));
  stop_until_stopped();
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(feed().back(), "Opening the application in your browser\u2026");
  EXPECT_TRUE(line_in_view(panel, 0));
  EXPECT_TRUE(line_in_view(panel, 1));  // "Corvane is ready."
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(FakeChildTest, ClosingTheWindowDuringTheSpawnEndsTheChildItSpawned) {
  SlowedSpawn slow;
  window([&](LauncherConfig& c) { c.start_child = slow.starter(); });
  w().main_button->click();
  ASSERT_TRUE(wait_until([&] { return slow.entered.load(); }));
  ASSERT_FALSE(slow.spawned.load());
  // The close waits for the spawn under way and ends what it started.
  EXPECT_TRUE(window_->close());
  ASSERT_TRUE(slow.spawned.load());
  EXPECT_TRUE(wait_until([&] { return !process_alive(slow.pid); }));
  window_.reset();
}

TEST_F(FakeChildTest, AChildThatIgnoresSigtermIsKilled) {
  EXPECT_EQ(LauncherConfig::production().timings.child_exit_wait, std::chrono::milliseconds(5000));
  write_script(startup_script({{"ignore_sigterm", true}}));
  window([](LauncherConfig& c) { c.timings.child_exit_wait = std::chrono::milliseconds(400); });
  start_until_ready();
  const int child = records("start").back()["pid"];
  w().log_action->setChecked(true);
  w().main_button->click();
  // The stop waits for the child that ignores SIGTERM.
  save_screenshot(window_.get(), "launcher-stopping");
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
  EXPECT_EQ(records("signal").size(), 1u);
  EXPECT_FALSE(process_alive(child));
  EXPECT_TRUE(contains(log(), "--- Server stopped (data saved) ---"));
  EXPECT_EQ(feed().back(), "Application stopped. Your data was saved.");
}

TEST_F(FakeChildTest, AFullPipeDoesNotStallTheChildWhileTheWindowThreadBlocks) {
  write_script(startup_script({{"flood_bytes", 1 << 20}}));
  window();
  w().main_button->click();
  ASSERT_TRUE(wait_until([&] { return !records("start").empty(); }));
  // The window thread blocks (as the close handler does): the reader thread
  // keeps draining the pipe, so the child gets past its 1 MiB.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool flooded = false;
  while (!flooded && std::chrono::steady_clock::now() < end) {
    flooded = !records("flood_done").empty();
    if (!flooded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(flooded);
  EXPECT_TRUE(wait_until([&] { return contains(log(), "\nflood done\n"); }));
  EXPECT_GT(log().size(), std::size_t(1) << 20);
  wait_until_ready();
}

// The stopped state, as the window shows it.
void expect_stopped(const App::Widgets& w) {
  EXPECT_EQ(w.status_label->text(), "Stopped");
  EXPECT_EQ(w.light->colour(), QColor(theme::STATUS_IDLE));
  EXPECT_EQ(w.main_button->text(), "Start application");
  EXPECT_TRUE(w.main_button->isEnabled());
  EXPECT_FALSE(w.open_app_action->isEnabled());
  EXPECT_FALSE(w.setup_action->isEnabled());
  EXPECT_FALSE(w.profile_combo->isEnabled());
  EXPECT_FALSE(w.create_profile_btn->isEnabled());
}

TEST_F(FakeChildTest, AChildThatEndsOnItsOwnLeavesItsLastLinesAndSaysSo) {
  write_script({{"lines",
                 {{{"text", "[startup] booting: importing modules\u2026"}},
                  {{"text", "IncompatibleDatabaseError: the file changed"}},
                  {{"text", "last words on stderr"}, {"stderr", true}}}},
                {"exit_status", 3}});
  window();
  w().main_button->click();
  ASSERT_TRUE(wait_until([&] { return contains(log(), "--- Server exited (status 3) ---"); })) << log();
  const std::string l = log();
  EXPECT_TRUE(contains(l, "IncompatibleDatabaseError: the file changed\nlast words on stderr\n"));
  EXPECT_LT(l.find("last words on stderr"), l.find("--- Server exited"));
  EXPECT_EQ(feed().back(),
            "Corvane stopped unexpectedly (status 3). Open the technical server log in Settings for details.");
  expect_stopped(w());
  EXPECT_FALSE(contains(log(), "data saved"));
}

TEST_F(FakeChildTest, AChildKilledWhileReadyShowsTheStoppedStateAndALaterStartWorks) {
  start_until_ready();
  const int child = records("start").back()["pid"];
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
  EXPECT_EQ(feed().back(),
            "Corvane stopped unexpectedly (signal 9). Open the technical server log in Settings for details.");
  EXPECT_TRUE(contains(log(), "--- Server exited (signal 9) ---"));
  expect_stopped(w());
  EXPECT_EQ(w().profile_combo->count(), 0);
  EXPECT_EQ(w().setup_action->text(), "Run setup");
  w().log_action->setChecked(true);
  save_screenshot(window_.get(), "launcher-stopped-after-child-death");
  // Nothing claims a save, and the next press starts a new child.
  EXPECT_FALSE(contains(log(), "data saved"));
  start_until_ready();
  EXPECT_EQ(records("start").size(), 2u);
}

TEST_F(FakeChildTest, AConfigurationFileThatCannotBeWrittenStopsTheStartWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& config_dir)> spoil;
  };
  std::vector<Case> cases = {
      {"config.json is a folder",
       [](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / "config.json" / "inside"); }},
  };
  // Folder rights bind everyone but the superuser.
  if (::geteuid() != 0)
    cases.push_back({"a read-only folder", [](const std::filesystem::path& dir) {
                       std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                     }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir config_dir;
    EnvGuard env;
    env.set("FENNICK_CONFIG_DIR", config_dir.path().string());
    window();
    c.spoil(config_dir.path());
    w().main_button->click();
    const std::string config = (config_dir.path() / "config.json").string();
    EXPECT_EQ(feed().back().rfind("Corvane could not save its settings to " + config + " (", 0), 0u) << feed().back();
    EXPECT_TRUE(contains(log(), "Cannot write " + config + ": ")) << log();
    EXPECT_EQ(status(), "Stopped");
    EXPECT_TRUE(records("start").empty());
    EXPECT_FALSE(std::filesystem::exists(config_dir.path() / "config.tmp"));
    std::filesystem::permissions(config_dir.path(), std::filesystem::perms::owner_all);
    window_.reset();
  }
  // A configuration folder that cannot be made.
  TempDir root;
  write_text(root.path() / "a file", "");
  EnvGuard env;
  env.set("FENNICK_CONFIG_DIR", (root.path() / "a file" / "settings").string());
  window();
  w().main_button->click();
  EXPECT_TRUE(contains(feed().back(), "Corvane could not save its settings to ")) << feed().back();
  EXPECT_TRUE(contains(feed().back(), "(Not a directory)")) << feed().back();
  EXPECT_TRUE(records("start").empty());
}

TEST_F(FakeChildTest, BadBytesInTheOutputShowAsReplacementCharacters) {
  write_script({{"lines", {{{"hex", "636166c3a920fffe206f6b"}}, {{"text", "after"}}}}, {"listen", false}});
  window();
  w().main_button->click();
  EXPECT_TRUE(wait_until([&] { return contains(log(), "\nafter"); })) << log();
  EXPECT_TRUE(contains(log(), "caf\u00e9 \uFFFD\uFFFD ok\n"));
}

TEST_F(FakeChildTest, AChildThatCannotStartLeavesTheWindowStopped) {
  window([&](LauncherConfig& c) { c.program = work_.path() / "no such program"; });
  w().main_button->click();
  ASSERT_TRUE(wait_until([&] { return contains(log(), "Error starting server: "); }));
  EXPECT_TRUE(contains(log(), "no such program"));
  EXPECT_EQ(feed(), (std::vector<std::string>{
                        "Starting Corvane\u2026",
                        "Corvane could not start. Open the technical server log in Settings for details.",
                    }));
  EXPECT_EQ(status(), "Stopped");
  EXPECT_EQ(w().main_button->text(), "Start application");
  EXPECT_TRUE(w().main_button->isEnabled());
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_IDLE));
}

// By the keyboard: Space on the main button starts, and the button keeps the
// focus through the start (while it is disabled, Qt hands the focus on),
// so the next Space stops; the same after the stop.
TEST_F(FakeChildTest, StartAndStopKeepTheFocusOnTheMainButton) {
  window();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QPushButton* button = w().main_button;
  button->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  wait_until_ready();
  EXPECT_EQ(QApplication::focusWidget(), button);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
  EXPECT_EQ(QApplication::focusWidget(), button);
  EXPECT_EQ(records("signal").size(), 1u);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  wait_until_ready();
  EXPECT_EQ(QApplication::focusWidget(), button);
  // Moved elsewhere while the stop runs, the focus stays where it was put.
  QTest::keyClick(button, Qt::Key_Space);
  w().settings_button->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
  EXPECT_EQ(QApplication::focusWidget(), w().settings_button);
}

// The browser is opened by a program (the desktop's opener): when it cannot
// be started, or ends with a failure, the feed says so with the address to
// open by hand; one that opens it says nothing more.
TEST_F(FakeChildTest, ABrowserThatDidNotOpenIsSaidWithTheAddressToOpen) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port_);
  const std::string said = "Your browser did not open. Open " + address + " in your browser to use Corvane.";
  const fs::path fails = work_.path() / "opener-that-fails";
  {
    std::ofstream script(fails);
    script << "#!/bin/sh\necho \"opening $1\" >> \"" << (work_.path() / "opened").string() << "\"\nexit 3\n";
  }
  fs::permissions(fs::path(fails), fs::perms::owner_all);
  // Opened by itself once the server is ready.
  window([&](LauncherConfig& c) { c.prompts.open_browser = program_opener({fails.string()}); });
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return !feed().empty() && feed().back() == said; })) << log();
  EXPECT_EQ(read_text(work_.path() / "opened"), "opening " + address + "\n");
  EXPECT_TRUE(contains(log(), "The browser did not open: " + fails.string() + " ended with status 3")) << log();
  save_screenshot(window_.get(), "launcher-browser-did-not-open");
  stop_until_stopped();

  // From the menu: an opener that cannot be started, one that opens.
  struct Case {
    std::vector<std::string> opener;
    std::string log_line;  // empty: nothing said
  } cases[] = {
      {{(work_.path() / "no such opener").string()},
       "The browser did not open: cannot start " + (work_.path() / "no such opener").string() +
           ": No such file or directory"},
      {{"sh", "-c", "echo \"$1\" > \"$0\"", (work_.path() / "opened-fine").string()}, ""},
  };
  for (const auto& c : cases) {
    window([&](LauncherConfig& config) { config.prompts.open_browser = program_opener(c.opener); });
    const auto before = feed();
    app()._open_application();
    if (c.log_line.empty()) {
      const fs::path opened = work_.path() / "opened-fine";
      ASSERT_TRUE(wait_until([&] { return fs::exists(opened) && read_text(opened) == address + "\n"; }));
      process_events_for(std::chrono::milliseconds(300));
      EXPECT_EQ(feed(), before);
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return feed().back() == said; })) << c.opener.front();
    EXPECT_TRUE(contains(log(), c.log_line)) << log();
  }
}

}  // namespace
}  // namespace corvane::launcher
