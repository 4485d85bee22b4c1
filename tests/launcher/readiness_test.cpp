// How the launcher reads the server's progress lines, over a stand-in child
// (nothing answers HTTP here).
#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "launcher/theme.h"
#include "support/launcher_test_support.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

struct ReadinessTest : ::testing::Test {
  LauncherEnv env;
  // Picked once per fixture, so a second start() reuses it and a test can put its own HTTP server
  // on the port the launcher asks.
  int port = free_port();
  std::shared_ptr<PromptLog> prompts = std::make_shared<PromptLog>();
  std::shared_ptr<WizardLog> wizard = std::make_shared<WizardLog>();
  std::shared_ptr<StandInChild> child = std::make_shared<StandInChild>(true);
  std::shared_ptr<std::vector<ChildCommand>> commands = std::make_shared<std::vector<ChildCommand>>();
  // Declared last, so it is destroyed first, while the environment, logs and child it works with
  // still exist.
  std::unique_ptr<LauncherWindow> window;

  App& app() { return window->app(); }
  const App::Widgets& w() { return window->app().widgets(); }
  std::string status() { return w().status_label->text().toStdString(); }
  // Text of the newest feed line without its bullet. The bullet is three bytes in UTF-8 and its
  // space one, hence 4 on a single-line feed, and 5 after a newline, which counts itself. The feed
  // must hold at least one line: on an empty one substr(4) throws.
  std::string last_activity() {
    auto t = panel_text(w().activity_text);
    auto nl = t.rfind('\n');
    return t.substr(nl == std::string::npos ? 4 : nl + 5);
  }
  // Counts whole feed lines equal to the given text. The newlines put around the feed let its
  // first and last lines match too. The search resumes one byte after a match's start, so the
  // newline that closes one match can open the next: "\n• A\n• A\n" matches at bytes 0 and 6 and
  // gives 2.
  int feed_count(const std::string& line) {
    std::string t = "\n" + panel_text(w().activity_text) + "\n";
    int n = 0;
    for (auto p = t.find("\n\u2022 " + line + "\n"); p != std::string::npos; p = t.find("\n\u2022 " + line + "\n", p + 1)) ++n;
    return n;
  }

  void SetUp() override { start(); }
  // Also called from a test body to start over with other settings. The adjustment runs last, so
  // it can override anything set here, and before the window is built, since the config is moved
  // into it. The old window goes before the command list is cleared, so the count below covers
  // this start alone. The return type is void because ASSERT macros return from the function.
  void start(const std::function<void(LauncherConfig&)>& adjust = {}) {
    auto c = test_config(port, prompts, wizard);
    c.start_child = stand_in_starter(child, commands);
    if (adjust) adjust(c);
    window.reset();
    commands->clear();
    window = std::make_unique<LauncherWindow>(std::move(c));
    window->show();
    app()._toggle_server();
    // The port is cleared and the child started on a worker first; the
    // window then takes the child.
    ASSERT_TRUE(wait_until([&] { return w().main_button->text() == "Stop application"; }));
    ASSERT_EQ(commands->size(), 1u);
    ASSERT_EQ(status(), "starting\u2026");
  }
  void TearDown() override { window.reset(); }
};

struct Row {
  std::string line;
  std::string status;
  const char* light;
  std::string activity;  // the feed's last line afterwards
};

// Feeds the rows in order to one window, so each row starts from the state the previous one left.
// A row that repeats the previous expectations therefore shows that its line changed nothing.
void check(ReadinessTest& t, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    t.app()._append_output(QString::fromStdString(r.line + "\n"));
    EXPECT_EQ(t.status(), r.status);
    EXPECT_EQ(t.w().light->colour(), QColor(r.light));
    EXPECT_EQ(t.last_activity(), r.activity);
  }
}

TEST_F(ReadinessTest, StartUpLinesMoveStatusLightAndFeed) {
  const char* busy = theme::STATUS_BUSY;
  check(*this, {
                   {"[startup] booting: importing modules\u2026", "importing modules\u2026", busy,
                    "Preparing the application\u2026"},
                   // Both phrases: the earlier row only.
                   {"[startup] imports complete (0.4s) step 1/5", "warming caches\u2026", busy,
                    "Preparing your budget data\u2026"},
                   {"[startup] step 1/5: detecting transfers", "step 1/5: detecting transfers\u2026", busy,
                    "Reviewing transfers\u2026"},
                   {"[startup] step 2/5: shadow rows", "step 2/5: rebuilding splits\u2026", busy,
                    "Organizing transaction details\u2026"},
                   {"[startup] step 3/5: rollups", "step 3/5: building rollups\u2026", busy,
                    "Preparing cash-flow summaries\u2026"},
                   {"[startup] step 4/5: transactions", "step 4/5: loading transactions\u2026", busy,
                    "Loading transactions\u2026"},
                   {"[startup] step 5/5: forecast", "step 5/5: loading forecast\u2026", busy,
                    "Loading your forecast\u2026"},
                   {"[startup]   done (0.1s)", "step 5/5: loading forecast\u2026", busy, "Loading your forecast\u2026"},
                   {"[startup] All caches ready. (1.2s)", "loading profiles\u2026", busy, "Loading profiles\u2026"},
                   {" * Running on http://127.0.0.1:5002", "loading profiles\u2026", busy, "Loading profiles\u2026"},
               });
  // The last two rows both end on this entry, and last_activity() cannot tell one entry from two
  // equal ones, so they are counted.
  EXPECT_EQ(feed_count("Loading profiles\u2026"), 1);
  // The profile controls already work while the status is still "loading profiles…", before the
  // launcher is ready.
  EXPECT_TRUE(w().profile_combo->isEnabled());
  EXPECT_TRUE(w().create_profile_btn->isEnabled());

  // Started, and an empty profile list: not ready.
  app()._update_profile_ui({}, std::nullopt);
  EXPECT_EQ(status(), "loading profiles\u2026");
  // The active id is matched against the ids in the list: 2 selects "Work", not simply the first
  // entry.
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 2);
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_EQ(last_activity(), "Corvane is ready.");
  EXPECT_EQ(w().profile_combo->currentText(), "Work");
  EXPECT_TRUE(w().setup_action->isEnabled());

  // Ready: lines are only logged.
  const auto feed = panel_text(w().activity_text);
  app()._append_output("[profile-switch] All caches ready.\n");
  app()._append_output("[startup] booting: importing modules\u2026\n");
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(panel_text(w().activity_text), feed);
  EXPECT_NE(panel_text(w().log_text).find("[profile-switch] All caches ready."), std::string::npos);
}

TEST_F(ReadinessTest, AtTheDefaultSizeEveryStatusFitsAndTheProfileControlsKeepTheirPlace) {
  window->resize(760, 380);
  QApplication::processEvents();
  auto* label = w().status_label;
  // Taken before any text is changed, as the reference for the loop: a longer status must not push
  // these controls about.
  const QRect profile = w().profile_label->geometry(), combo = w().profile_combo->geometry(),
              create = w().create_profile_btn->geometry();
  const char* const statuses[] = {
      "Stopped", "starting\u2026", "importing modules\u2026", "warming caches\u2026",
      "step 1/5: detecting transfers\u2026", "step 2/5: rebuilding splits\u2026", "step 3/5: building rollups\u2026",
      "step 4/5: loading transactions\u2026", "step 5/5: loading forecast\u2026", "loading profiles\u2026", "Ready",
      "loading profile\u2026", "switch: rebuilding splits\u2026", "switch: building rollups\u2026",
      "switch: loading forecast\u2026", "switch: almost ready\u2026", "using Sample profile\u2026",
      "saving & stopping\u2026",
  };
  // The texts are put straight into the label, so no server state is needed to reach each one.
  // Events are processed after each change so that the layout has settled before geometry is read.
  for (const char* status : statuses) {
    SCOPED_TRACE(status);
    label->setText(QString::fromUtf8(status));
    QApplication::processEvents();
    // The whole text inside the label, the label clear of the profile controls.
    const QRect needed = label->fontMetrics().boundingRect(label->contentsRect(), Qt::TextWordWrap | Qt::AlignLeft,
                                                           label->text());
    EXPECT_TRUE(label->contentsRect().contains(needed)) << needed.width() << "x" << needed.height() << " in "
                                                        << label->width() << "x" << label->height();
    EXPECT_LE(label->geometry().right(), profile.left());
    EXPECT_EQ(w().profile_label->geometry(), profile);
    EXPECT_EQ(w().profile_combo->geometry(), combo);
    EXPECT_EQ(w().create_profile_btn->geometry(), create);
  }
  // A picture of a start-up in progress.
  app()._append_output("[startup] step 4/5: loading transactions\n");
  save_screenshot(window.get(), "launcher-starting");
}

TEST_F(ReadinessTest, TheShownLogGetsRoomOfItsOwn) {
  window->resize(760, 380);
  for (const char* line : {"[startup] booting: importing modules\u2026", "[startup] imports complete (0.1s)",
                           "[startup] step 1/5: detecting transfers", "[startup] step 2/5: rebuilding shadow transactions",
                           "[startup] step 3/5: building rollups", "[startup] step 4/5: loading transactions",
                           "[startup] step 5/5: loading forecast", "[startup] All caches ready. (1.2s)",
                           " * Running on http://127.0.0.1:5002"})
    app()._append_output(QString::fromUtf8(line) + "\n");
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 1);
  ASSERT_EQ(status(), "Ready");
  // Whole lines that fit in the visible part of a panel. The integer division drops a partly
  // visible line: a height of 89 with a spacing of 15 gives 5.
  auto lines_shown = [](const QPlainTextEdit* panel) {
    return panel->viewport()->height() / panel->fontMetrics().lineSpacing();
  };
  w().log_action->setChecked(true);
  QApplication::processEvents();
  EXPECT_GT(window->height(), 380);
  EXPECT_GE(lines_shown(w().activity_text), 5);
  EXPECT_GE(lines_shown(w().log_text), 6);
  // Scrolled to its end: the last line is in view (the panel's last line).
  const QTextBlock last = w().log_text->document()->lastBlock();
  // The line was sent with a newline at its end, yet the panel's last block is the line itself and
  // not an empty one.
  EXPECT_EQ(last.text(), " * Running on http://127.0.0.1:5002");
  // cursorRect answers in viewport coordinates, so a top of at least 0 and a bottom within the
  // viewport height mean the line is in view.
  const QRect at = w().log_text->cursorRect(QTextCursor(last));
  EXPECT_GE(at.top(), 0);
  EXPECT_LE(at.bottom(), w().log_text->viewport()->height());
  save_screenshot(window.get(), "launcher-ready-log");
  // Hidden again, the window gives the room back.
  w().log_action->setChecked(false);
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(760, 380));
}

TEST_F(ReadinessTest, StartUpLinesThatComeWhileStoppingAreOnlyLogged) {
  app()._append_output("[startup] step 1/5: detecting transfers\n");
  // Holds the entry of step 1. The stop adds nothing to the feed until it has ended, so the same
  // entry must still be last after the lines below.
  const std::string feed_before = last_activity();
  // Stop pressed during the start-up; the stop's end runs only once the
  // event loop runs, so every line below comes while it is under way.
  app()._stop_server();
  ASSERT_EQ(status(), "saving & stopping\u2026");
  // Outside a stop, the caches-ready line would enable the profile controls and move the status to
  // "loading profiles…"; the checks below show that neither happens. No events may be processed
  // before those checks, or the stop could finish first.
  for (const char* line : {"[startup] step 2/5: shadow rows", "[startup] All caches ready. (1.2s)",
                           " * Running on http://127.0.0.1:5002"})
    app()._append_output(QString::fromUtf8(line) + "\n");
  EXPECT_EQ(status(), "saving & stopping\u2026");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_BUSY));
  EXPECT_FALSE(w().profile_combo->isEnabled());
  EXPECT_FALSE(w().create_profile_btn->isEnabled());
  EXPECT_FALSE(w().main_button->isEnabled());
  EXPECT_EQ(last_activity(), feed_before);
  EXPECT_NE(panel_text(w().log_text).find(" * Running on http://127.0.0.1:5002"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; }));
}

TEST_F(ReadinessTest, SwitchLinesWhileSwitching) {
  app()._append_output("[startup] All caches ready. (1.2s)\n");
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 1);
  ASSERT_EQ(status(), "Ready");
  w().profile_combo->setCurrentIndex(1);
  // setCurrentIndex does not send QComboBox's activated signal, which Qt keeps for a user's own
  // pick, so the handler is called directly to begin the switch.
  app()._on_profile_selected();
  ASSERT_EQ(status(), "loading profile\u2026");
  const char* busy = theme::STATUS_BUSY;
  const std::string switching = "Switching to the Work profile\u2026";
  // Each switch line reports a finished stage, and the status names the one that comes next:
  // "Transfers refreshed." shows "switch: rebuilding splits…". The feed keeps its single switching
  // entry until the last line completes the switch.
  check(*this, {
                   {"[profile-switch] Refreshing transfer detection for profile 2 \u2026", "loading profile\u2026", busy,
                    switching},
                   {"[profile-switch] Transfers refreshed.", "switch: rebuilding splits\u2026", busy, switching},
                   {"Transfers refreshed.", "switch: rebuilding splits\u2026", busy, switching},  // no switch line
                   {"[profile-switch] Shadow transactions refreshed.", "switch: building rollups\u2026", busy, switching},
                   {"[profile-switch] DataCache ready.", "switch: loading forecast\u2026", busy, switching},
                   {"[profile-switch] ForecastService ready.", "switch: almost ready\u2026", busy, switching},
                   {"[profile-switch] All caches ready.", "Ready", theme::STATUS_READY, "Profile loaded."},
               });
}

TEST_F(ReadinessTest, TakingAProfileList) {
  app()._append_output("[startup] All caches ready. (1.2s)\n");
  auto* combo = w().profile_combo;
  // An active id that the list lacks: no profile is guessed, nor is the
  // launcher ready.
  app()._update_profile_ui({{1, "Personal"}, {3, "Home"}}, 7);
  EXPECT_EQ(combo->currentText(), "");
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(status(), "loading profiles\u2026");
  // The server names it.
  app()._update_profile_ui({{1, "Personal"}, {3, "Home"}}, 3);
  EXPECT_EQ(combo->currentText(), "Home");
  EXPECT_EQ(status(), "Ready");
  // A list without the server's word: the profile followed stays, under
  // the name it now has.
  app()._update_profile_ui({{1, "Personal"}, {3, "Home office"}, {4, "Car"}}, std::nullopt);
  EXPECT_EQ(combo->currentText(), "Home office");
  EXPECT_EQ(combo->count(), 3);
  // A fetch that got no answer keeps the list and the profile shown.
  app()._update_profile_ui({}, std::nullopt);
  EXPECT_EQ(combo->currentText(), "Home office");
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(status(), "Ready");
}

TEST_F(ReadinessTest, AServerThatNeverNamesItsActiveProfileIsAskedABoundedNumberOfTimes) {
  // Replaces the window made by SetUp. Two asks 10 ms apart let the launcher give up quickly
  // enough for a test.
  start([](LauncherConfig& c) {
    c.timings.active_profile_asks = 2;
    c.timings.active_profile_retry_ms = 10;
  });
  app()._append_output("[startup] All caches ready. (1.2s)\n");
  // A list that came without the active profile; nothing answers since.
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, std::nullopt);
  const std::string gave_up = "Corvane could not tell which profile is active. Choose a profile to continue.";
  ASSERT_TRUE(wait_until([&] { return last_activity() == gave_up; }));
  // Giving up does not count as ready: the status stays where it was until a profile is chosen.
  EXPECT_EQ(status(), "loading profiles\u2026");
  EXPECT_NE(panel_text(w().log_text).find("The server did not say which profile is active."), std::string::npos);
  // The person's choice is a profile the launcher knows: its switch makes it ready.
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, std::nullopt);
  w().profile_combo->setCurrentIndex(1);
  app()._on_profile_selected();
  EXPECT_EQ(status(), "loading profile\u2026");
  app()._append_output("[profile-switch] All caches ready.\n");
  EXPECT_EQ(status(), "Ready");
  // The second list also lacked an active id, but it did not add the message again.
  EXPECT_EQ(feed_count(gave_up), 1);
}

TEST_F(ReadinessTest, AProfileListAskedForBeforeASwitchDoesNotUndoIt) {
  // A server whose profile list answers slowly, naming profile 1 active.
  httplib::Server server;
  // SO_REUSEADDR lets the bind succeed even if earlier connections on this port still linger in
  // TIME_WAIT.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Raised on a server thread and read on the test's thread, hence atomic.
  std::atomic<int> answered{0};
  // The 400 ms delay keeps the request pending while the test begins its switch, so the answer,
  // naming profile 1, arrives out of date. The count goes up before the response is sent, which is
  // why the test goes on processing events after seeing it.
  server.Get("/api/active-profile", [&answered](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ++answered;
    res.set_content(R"({"success": true, "profile_id": 1, "profiles": [{"id": 1, "name": "Personal"},)"
                    R"( {"id": 2, "name": "Work"}]})",
                    "application/json");
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { server.listen_after_bind(); });

  app()._append_output("[startup] All caches ready. (1.2s)\n");  // starts a fetch
  // Makes the launcher ready without waiting for the slow answer, so that a switch can begin while
  // that fetch is still open.
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 1);   // an earlier one arrived
  ASSERT_EQ(status(), "Ready");
  w().profile_combo->setCurrentIndex(1);
  app()._on_profile_selected();
  // The list asked for before the switch has been answered, and has had
  // time to reach the window.
  ASSERT_TRUE(wait_until([&] { return answered >= 1; }));
  process_events_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w().profile_combo->currentText(), "Work");
  EXPECT_EQ(status(), "loading profile\u2026");
  // One entry, from the list given by hand: the late answer did not announce readiness a second
  // time.
  EXPECT_EQ(feed_count("Corvane is ready."), 1);

  // The serving thread stays in listen_after_bind until the server is stopped, so joining first
  // would wait forever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace corvane::launcher
