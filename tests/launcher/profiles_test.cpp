// The launcher's profile controls against the fake server child.
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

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

// The browser front end switching the active profile.
void switch_elsewhere(int port, int id) {
  httplib::Client c("127.0.0.1", port);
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

TEST_F(FakeChildTest, ASwitchMadeInTheBrowserIsFollowedByThePoll) {
  write_script(two_profiles());
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = 2000; });
  start_until_ready();
  const auto asked_before = requests();
  switch_elsewhere(port_, 2);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return w().profile_combo->currentText() == "Work"; }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2600));
  process_events_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_EQ(count_of(requests(), "GET /api/setup/status?profile_id=2"), 0);
  EXPECT_TRUE(wizard_->opened.empty());
  // A stop then saves the profile the launcher follows.
  stop_until_stopped();
  EXPECT_EQ(count_of(requests(), "POST /api/forecast/save?profile_id=2"), 1);
}

TEST_F(FakeChildTest, OnePollPerInterval) {
  EXPECT_EQ(LauncherConfig::production().timings.profile_poll_ms, 2000);
  window([](LauncherConfig& c) { c.timings.profile_poll_ms = 250; });
  start_until_ready();  // both ready lines asked for a poll
  const auto before = count_of(requests(), "GET /api/active-profile");
  const auto t0 = std::chrono::steady_clock::now();
  process_events_for(std::chrono::milliseconds(1500));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int polls = count_of(requests(), "GET /api/active-profile") - before;
  EXPECT_GE(polls, 2);
  EXPECT_LE(polls, static_cast<int>(elapsed / 0.25) + 1);
  // The poll ends with the child.
  stop_until_stopped();
  const int after_stop = count_of(requests(), "GET /api/active-profile");
  process_events_for(std::chrono::milliseconds(600));
  EXPECT_EQ(count_of(requests(), "GET /api/active-profile"), after_stop);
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
  ASSERT_TRUE(wait_until([&] { return feed().back() == "Opening the application in your browser\u2026"; }));
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_READY));
  EXPECT_TRUE(w().open_app_action->isEnabled());
  EXPECT_EQ(w().setup_action->text(), "Re-run setup");
}

TEST_F(FakeChildTest, TheSampleHandOffLooksSevenTimesThenGivesUp) {
  window([](LauncherConfig& c) { c.timings.sample_look_ms = 40; });
  start_until_ready();
  // The start-up's own fetches are over.
  for (std::size_t n = requests().size();;) {
    process_events_for(std::chrono::milliseconds(800));
    if (requests().size() == n) break;
    n = requests().size();
  }
  const int fetches_before = count_of(requests(), "GET /api/active-profile");
  app()._use_sample_profile();
  ASSERT_TRUE(wait_until([&] { return log().find("Could not find the Sample profile.\n") != std::string::npos; }));
  process_events_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_of(requests(), "GET /api/active-profile") - fetches_before, 6);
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
