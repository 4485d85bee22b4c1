// The launcher's profile controls against the fake server child.
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QTimer>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <sstream>

#include "launcher/theme.h"
#include "support/fake_child_fixture.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;
using nlohmann::json;

int count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}
bool in_feed(const std::vector<std::string>& f, const std::string& s) { return count_of(f, s) > 0; }

json two_profiles(json extra = json::object()) {
  json s = FakeChildTest::startup_script({{"profiles", {{{"id", 1}, {"name", "Personal"}}, {{"id", 2}, {"name", "Work"}}}}});
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Without the start-up's "All caches ready" line: the "Running on" line
// alone asks for the profile list, once, when the server already listens.
json listening_line_only(json script) {
  json& lines = script["lines"];
  lines.erase(lines.end() - 1);
  return script;
}

// The browser front end switching the active profile.
void switch_elsewhere(int port, int id) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(60));
  c.set_read_timeout(std::chrono::seconds(60));
  ASSERT_TRUE(c.Post("/api/active-profile", json{{"profile_id", id}}.dump(), "application/json"));
}

void choose(App& app, const QString& name) {
  auto* combo = app.widgets().profile_combo;
  combo->setCurrentIndex(combo->findText(name));
  app._on_profile_selected();  // what the person's choice (activated) runs
}

TEST_F(FakeChildTest, ChoosingAProfileSwitchesAndOpensTheWizardForIt) {
  write_script(two_profiles());
  start_until_ready();
  // The profile already active: nothing.
  choose(app(), "Personal");
  EXPECT_EQ(status(), "Ready");

  choose(app(), "Work");
  EXPECT_EQ(status(), "loading profile\u2026");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_BUSY));
  EXPECT_FALSE(w().open_app_action->isEnabled());
  EXPECT_FALSE(w().setup_action->isEnabled());
  EXPECT_EQ(feed().back(), "Switching to the Work profile\u2026");
  ASSERT_TRUE(wait_until([&] { return wizard_->opened.size() == 1; })) << log();
  EXPECT_EQ(status(), "Ready") << ::testing::PrintToString(feed()) << log();
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_TRUE(in_feed(feed(), "Profile loaded."));
  EXPECT_EQ(feed().back(), "Opening guided setup for this profile\u2026");
  EXPECT_EQ(wizard_->opened[0].profile_id, 2);
  EXPECT_EQ(wizard_->opened[0].server_url, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(w().setup_action->text(), "Run setup");
  EXPECT_TRUE(w().setup_action->isEnabled());
  EXPECT_FALSE(w().open_app_action->isEnabled());
  auto posts = records("request");
  int switches = 0;
  for (const auto& r : posts)
    if (r["method"] == "POST" && r["path"] == "/api/active-profile") {
      ++switches;
      EXPECT_EQ(json::parse(r["body"].get<std::string>()), json({{"profile_id", 2}}));
    }
  EXPECT_EQ(switches, 1);
  // Asking again raises the open wizard.
  app()._open_setup_wizard();
  EXPECT_EQ(wizard_->opened.size(), 1u);
  // Closed from its frame, the menu entry opens a new one.
  QWidget* wizard = nullptr;
  for (auto* tl : QApplication::topLevelWidgets())
    if (tl->windowTitle() == "Guided setup" && tl->isVisible()) wizard = tl;
  ASSERT_NE(wizard, nullptr);
  wizard->close();
  w().setup_action->trigger();
  EXPECT_EQ(wizard_->opened.size(), 2u);
}

TEST_F(FakeChildTest, ANewProfileBecomesActiveAndGetsTheWizard) {
  start_until_ready();
  w().create_profile_btn->click();
  ASSERT_TRUE(wait_until([&] { return wizard_->opened.size() == 1; })) << log();
  EXPECT_TRUE(in_feed(feed(), "Switching to the New Profile profile\u2026"));
  EXPECT_EQ(wizard_->opened[0].profile_id, 2);
  ASSERT_TRUE(wait_until([&] { return w().profile_combo->currentText() == "New Profile"; }));
  EXPECT_EQ(w().setup_action->text(), "Run setup");
  EXPECT_FALSE(w().open_app_action->isEnabled());
  EXPECT_EQ(status(), "Ready");
  process_events_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wizard_->opened.size(), 1u);  // once, though both the list and the switch line made it ready
}

TEST_F(FakeChildTest, ASwitchMadeInTheBrowserIsFollowedByThePollAndTheMenu) {
  // Personal is set up, Work is not, Sample is.
  write_script(FakeChildTest::startup_script(
      {{"profiles", {{{"id", 1}, {"name", "Personal"}}, {{"id", 2}, {"name", "Work"}}, {{"id", 3}, {"name", "Sample"}}}},
       {"setup_complete", {"1", "3"}}}));
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = 200; });
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 1; }));
  const std::size_t asked_before = requests().size();
  // The menu follows the profile shown, as its own setup status says; the
  // person is in the browser already, so neither the wizard nor the browser
  // opens by itself.
  struct Step {
    int id;
    const char* name;
    const char* setup_entry;
    bool open_application;
  } steps[] = {{2, "Work", "Run setup", false}, {3, "Sample", "Re-run setup", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    switch_elsewhere(port_, step.id);
    ASSERT_TRUE(wait_until([&] {
      return w().profile_combo->currentText() == step.name && w().setup_action->text() == step.setup_entry &&
             w().open_app_action->isEnabled() == step.open_application;
    })) << w().profile_combo->currentText().toStdString() << " / " << w().setup_action->text().toStdString() << " / "
        << w().open_app_action->isEnabled() << " / " << status() << "\n"
        << ::testing::PrintToString(requests());
    EXPECT_TRUE(w().setup_action->isEnabled());
    EXPECT_EQ(status(), "Ready");
    EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
    EXPECT_EQ(count_of(requests(), "GET /api/setup/status?profile_id=" + std::to_string(step.id)), 1);
  }
  // The menu as it opens.
  w().settings_menu->popup(w().settings_button->mapToGlobal(QPoint(0, w().settings_button->height())));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w().settings_menu));
  save_screenshot(w().settings_menu, "launcher-menu-after-browser-switch-to-sample");
  w().settings_menu->hide();
  EXPECT_TRUE(wizard_->opened.empty());
  EXPECT_EQ(prompts_->browser_urls.size(), 1u);
  // The poll brought them; the launcher switched nothing itself.
  const auto asked = requests();
  const std::vector<std::string> since(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end());
  EXPECT_EQ(count_of(since, "POST /api/active-profile"), 2) << ::testing::PrintToString(since);  // the browser's
  // A stop then saves the profile the launcher follows.
  stop_until_stopped();
  EXPECT_EQ(count_of(requests(), "POST /api/forecast/save?profile_id=3"), 1);
}

TEST_F(FakeChildTest, ARenameMadeElsewhereIsFollowedByThePoll) {
  write_script(two_profiles());
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = 100; });
  start_until_ready();
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(std::chrono::seconds(60));
  c.set_read_timeout(std::chrono::seconds(60));
  // The active profile, then the other one.
  for (const auto& [id, name] : {std::pair{1, "Household"}, std::pair{2, "Office"}}) {
    ASSERT_TRUE(c.Post("/api/profiles/rename", json{{"id", id}, {"name", name}}.dump(), "application/json"));
    ASSERT_TRUE(wait_until([&, name = QString(name)] { return w().profile_combo->findText(name) >= 0; })) << name;
    EXPECT_EQ(w().profile_combo->currentText(), "Household");
    EXPECT_EQ(w().profile_combo->count(), 2);
  }
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(count_of(requests(), "POST /api/active-profile"), 0);  // following is no switch
}

TEST_F(FakeChildTest, OnePollPerInterval) {
  EXPECT_EQ(LauncherConfig::production().timings.profile_poll_ms, 2000);
  constexpr int interval_ms = 250;
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = interval_ms; });
  start_until_ready();  // both ready lines asked for a poll
  // The polls' own times, as the server saw them: one chain of polls comes
  // at most once per interval (a second chain would come twice as often).
  auto poll_times = [&] {
    std::vector<long long> t;
    for (const auto& r : records("request"))
      if (r["method"] == "GET" && r["path"] == "/api/active-profile") t.push_back(r["mono_ms"].get<long long>());
    return t;
  };
  const std::size_t first = poll_times().size();
  constexpr std::size_t polls = 10;
  ASSERT_TRUE(wait_until([&] { return poll_times().size() >= first + polls; }));
  const auto t = poll_times();
  // Up to two of the questions counted may be late start-up fetches; Qt may
  // fire a timer a few per cent early.
  EXPECT_GE(t[first + polls - 1] - t[first], static_cast<long long>((polls - 3) * interval_ms * 0.9));
  // The poll ends with the child.
  stop_until_stopped();
  const int after_stop = count_of(requests(), "GET /api/active-profile");
  process_events_for(std::chrono::milliseconds(3 * interval_ms));
  EXPECT_EQ(count_of(requests(), "GET /api/active-profile"), after_stop);
}

TEST_F(FakeChildTest, ThePollsRequestLinesFoldInTheLog) {
  // The server writes a line for every request it answers; the poll's come
  // every interval, all alike.
  write_script(startup_script({{"request_log", true}}));
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = 50; });
  start_until_ready();
  const std::string line = "127.0.0.1 - - \"GET /api/active-profile HTTP/1.1\" 200";
  auto log_lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);)
      if (l.rfind(line, 0) == 0) out.push_back(l);
    return out;
  };
  // Twelve polls and more, answered and logged.
  ASSERT_TRUE(wait_until([&] {
    auto l = log_lines();
    return !l.empty() && l.back().size() > line.size() + 4 &&
           std::stoi(l.back().substr(line.size() + 4)) >= 12;  // " (×N)", × being two bytes
  })) << log();
  // The start-up's own questions may stand apart (the setup status comes
  // between them); the polls fold into one line.
  EXPECT_LE(log_lines().size(), 3u) << log();
  EXPECT_EQ(log_lines().back().substr(0, line.size() + 4), line + " (\u00D7");
  EXPECT_NE(log().find("\"GET /api/setup/status HTTP/1.1\" 200\n"), std::string::npos);
}

TEST_F(FakeChildTest, ChoosingTheProfileTheServerAlreadyHasEndsReady) {
  write_script(two_profiles({{"setup_complete", {"1", "2"}}}));
  start_until_ready();
  switch_elsewhere(port_, 2);  // the poll (a minute away) has not seen it
  choose(app(), "Work");
  EXPECT_EQ(status(), "loading profile\u2026");
  // No switch lines come: the profile list ends the busy state.
  ASSERT_TRUE(wait_until([&] { return status() == "Ready"; })) << log();
  EXPECT_TRUE(in_feed(feed(), "Corvane is ready."));
  ASSERT_TRUE(wait_until([&] { return w().open_app_action->isEnabled(); }));
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_EQ(w().setup_action->text(), "Re-run setup");
  // The browser opened once, at the start, and the feed says so once: the
  // switch to a set-up profile opens nothing and claims nothing.
  process_events_for(std::chrono::milliseconds(300));
  EXPECT_EQ(prompts_->browser_urls.size(), 1u);
  EXPECT_EQ(count_of(feed(), "Opening the application in your browser\u2026"), 1) << ::testing::PrintToString(feed());
}

TEST_F(FakeChildTest, ReadinessWaitsForTheServerToNameItsActiveProfile) {
  // The first question for the active profile gets no answer; the plain
  // list, which the server gives Sample first, does.
  write_script(listening_line_only(startup_script({{"profiles", {{{"id", 2}, {"name", "Sample"}}, {{"id", 1}, {"name", "Personal"}}}},
                                                   {"setup_complete", {"2"}},
                                                   {"stall_active_profile_gets", 1}})));
  window([](LauncherConfig& c) {
    c.timings.fetch_timeout = std::chrono::seconds(1);
    c.timings.active_profile_retry_ms = 100;
  });
  w().main_button->click();
  // Ready on Personal, the server's active profile, which is not set up.
  ASSERT_TRUE(wait_until([&] { return wizard_->opened.size() == 1; })) << log();
  EXPECT_EQ(wizard_->opened[0].profile_id, 1);
  EXPECT_EQ(w().profile_combo->currentText(), "Personal");
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(count_of(feed(), "Corvane is ready."), 1);
  EXPECT_GE(count_of(requests(), "GET /api/profiles"), 1);  // the list came without the active profile
  EXPECT_EQ(count_of(requests(), "GET /api/setup/status?profile_id=2"), 0);
  EXPECT_TRUE(prompts_->browser_urls.empty());
}

TEST_F(FakeChildTest, TheSampleHandOffLooksSevenTimesThenGivesUp) {
  // One profile list at start-up and no poll during the test: every later
  // question for the active profile is the hand-off's own.
  write_script(listening_line_only(startup_script()));
  window([](LauncherConfig& c) {
    c.timings.sample_look_ms = 40;
    c.timings.profile_poll_ms = 3600 * 1000;
  });
  start_until_ready();
  ASSERT_EQ(count_of(requests(), "GET /api/active-profile"), 1);
  app()._use_sample_profile();
  ASSERT_TRUE(wait_until([&] { return log().find("Could not find the Sample profile.") != std::string::npos; }));
  // The last look's fetch may still be on its way.
  EXPECT_TRUE(wait_until([&] { return count_of(requests(), "GET /api/active-profile") == 1 + 6; }))
      << ::testing::PrintToString(requests());
  process_events_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count_of(requests(), "GET /api/active-profile"), 1 + 6);
  EXPECT_EQ(count_of(requests(), "POST /api/active-profile"), 0);
}

TEST_F(FakeChildTest, TheSampleHandOffSwitchesAndOpensTheBrowser) {
  EXPECT_EQ(LauncherConfig::production().timings.sample_look_ms, 500);
  write_script(startup_script({{"profiles", {{{"id", 2}, {"name", " SAMPLE "}}, {{"id", 1}, {"name", "Personal"}}}},
                               {"setup_complete", json::array()}}));
  start_until_ready();
  ASSERT_TRUE(wait_until([&] { return wizard_->opened.size() == 1; }));
  ASSERT_TRUE(prompts_->browser_urls.empty());
  wizard_->opened[0].on_skip_to_sample();  // the wizard's first step
  EXPECT_EQ(status(), "using Sample profile\u2026");
  EXPECT_EQ(w().profile_combo->currentText(), " SAMPLE ");
  EXPECT_TRUE(w().open_app_action->isEnabled());
  EXPECT_EQ(w().setup_action->text(), "Re-run setup");
  ASSERT_TRUE(wait_until([&] { return prompts_->browser_urls.size() == 1; }));
  EXPECT_EQ(count_of(requests(), "POST /api/active-profile"), 1);
  process_events_for(std::chrono::milliseconds(300));
  // The switch lines are only logged; no wizard for the Sample profile.
  EXPECT_EQ(status(), "using Sample profile\u2026");
  EXPECT_EQ(wizard_->opened.size(), 1u);
  for (auto* tl : QApplication::topLevelWidgets()) EXPECT_FALSE(tl->windowTitle() == "Guided setup" && tl->isVisible());
}

}  // namespace
}  // namespace corvane::launcher
