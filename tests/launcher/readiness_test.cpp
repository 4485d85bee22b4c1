// How the launcher reads the server's progress lines, over a stand-in child
// (nothing answers HTTP here).
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <thread>

#include "launcher/theme.h"
#include "support/launcher_test_support.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

struct ReadinessTest : ::testing::Test {
  LauncherEnv env;
  int port = free_port();
  std::shared_ptr<PromptLog> prompts = std::make_shared<PromptLog>();
  std::shared_ptr<WizardLog> wizard = std::make_shared<WizardLog>();
  std::shared_ptr<StandInChild> child = std::make_shared<StandInChild>(true);
  std::shared_ptr<std::vector<ChildCommand>> commands = std::make_shared<std::vector<ChildCommand>>();
  std::unique_ptr<LauncherWindow> window;

  App& app() { return window->app(); }
  const App::Widgets& w() { return window->app().widgets(); }
  std::string status() { return w().status_label->text().toStdString(); }
  std::string last_activity() {
    auto t = panel_text(w().activity_text);
    auto nl = t.rfind('\n');
    return t.substr(nl == std::string::npos ? 4 : nl + 5);
  }
  int feed_count(const std::string& line) {
    std::string t = "\n" + panel_text(w().activity_text) + "\n";
    int n = 0;
    for (auto p = t.find("\n\u2022 " + line + "\n"); p != std::string::npos; p = t.find("\n\u2022 " + line + "\n", p + 1)) ++n;
    return n;
  }

  void SetUp() override {
    auto c = test_config(port, prompts, wizard);
    c.start_child = stand_in_starter(child, commands);
    window = std::make_unique<LauncherWindow>(std::move(c));
    window->show();
    app()._toggle_server();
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
  EXPECT_EQ(feed_count("Loading profiles\u2026"), 1);
  EXPECT_TRUE(w().profile_combo->isEnabled());
  EXPECT_TRUE(w().create_profile_btn->isEnabled());

  // Started, and an empty profile list: not ready.
  app()._update_profile_ui({}, std::nullopt);
  EXPECT_EQ(status(), "loading profiles\u2026");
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
  EXPECT_NE(panel_text(w().log_text).find("[profile-switch] All caches ready.\n"), std::string::npos);
}

TEST_F(ReadinessTest, SwitchLinesWhileSwitching) {
  app()._append_output("[startup] All caches ready. (1.2s)\n");
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 1);
  ASSERT_EQ(status(), "Ready");
  w().profile_combo->setCurrentIndex(1);
  app()._on_profile_selected();
  ASSERT_EQ(status(), "loading profile\u2026");
  const char* busy = theme::STATUS_BUSY;
  const std::string switching = "Switching to the Work profile\u2026";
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
  // An active id that the list lacks: the first profile.
  app()._update_profile_ui({{1, "Personal"}, {3, "Home"}}, 7);
  EXPECT_EQ(combo->currentText(), "Personal");
  // The shown name stays when it is still listed.
  combo->setCurrentIndex(combo->findText("Home"));
  app()._update_profile_ui({{1, "Personal"}, {3, "Home"}, {4, "Car"}}, 7);
  EXPECT_EQ(combo->currentText(), "Home");
  EXPECT_EQ(combo->count(), 3);
  // No longer listed: the first again.
  app()._update_profile_ui({{4, "Car"}, {1, "Personal"}}, std::nullopt);
  EXPECT_EQ(combo->currentText(), "Car");
}

TEST_F(ReadinessTest, AProfileListAskedForBeforeASwitchDoesNotUndoIt) {
  // A server whose profile list answers slowly, naming profile 1 active.
  httplib::Server server;
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get("/api/active-profile", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content(R"({"success": true, "profile_id": 1, "profiles": [{"id": 1, "name": "Personal"},)"
                    R"( {"id": 2, "name": "Work"}]})",
                    "application/json");
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { server.listen_after_bind(); });

  app()._append_output("[startup] All caches ready. (1.2s)\n");  // starts a fetch
  app()._update_profile_ui({{1, "Personal"}, {2, "Work"}}, 1);   // an earlier one arrived
  ASSERT_EQ(status(), "Ready");
  w().profile_combo->setCurrentIndex(1);
  app()._on_profile_selected();
  process_events_for(std::chrono::milliseconds(900));
  EXPECT_EQ(w().profile_combo->currentText(), "Work");
  EXPECT_EQ(status(), "loading profile\u2026");
  EXPECT_EQ(feed_count("Corvane is ready."), 1);

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace corvane::launcher
