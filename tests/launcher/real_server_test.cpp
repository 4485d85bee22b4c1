// The launcher with the real program as its server child, over a fresh
// database in a fresh configuration folder.
#include <gtest/gtest.h>

#include "launcher/server_child.h"
#include "support/fake_child_fixture.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

TEST(RealServer, StartsToReadyOpensTheWizardOnceAndStopsWithItsShutdownLines) {
  LauncherEnv env;
  auto prompts = std::make_shared<PromptLog>();
  auto wizard = std::make_shared<WizardLog>();
  auto config = test_config(free_port(), prompts, wizard);
  config.program = CORVANE_PROGRAM;
  config.working_dir = CORVANE_SOURCE_ROOT;
  // Keeps the child to read its exit status after the stop.
  std::shared_ptr<ServerChild> child;
  config.start_child = [&child](const ChildCommand& command) {
    auto started = spawn_server_child(command);
    child = started.child;
    return started;
  };
  LauncherWindow window(std::move(config));
  window.show();
  const auto& w = window.app().widgets();
  auto feed = [&] { return panel_text(w.activity_text); };
  auto log = [&] { return panel_text(w.log_text); };

  w.main_button->click();
  // A first start: the Sample profile is made; slow in the sanitizer builds.
  ASSERT_TRUE(wait_until([&] { return feed().find("Corvane is ready.") != std::string::npos; },
                         std::chrono::seconds(180)))
      << feed() << "\n" << log();
  // A fresh database: profile 1 is not set up, so the wizard opens, once.
  ASSERT_TRUE(wait_until([&] { return !wizard->opened.empty(); }));
  process_events_for(std::chrono::milliseconds(500));
  EXPECT_EQ(wizard->opened.size(), 1u);
  EXPECT_EQ(wizard->opened[0].profile_id, 1);
  EXPECT_EQ(w.profile_combo->currentText(), "Personal");
  EXPECT_EQ(w.status_label->text(), "Ready");
  EXPECT_TRUE(prompts->browser_urls.empty());

  w.main_button->click();
  ASSERT_TRUE(wait_until([&] { return w.status_label->text() == "Stopped"; }, std::chrono::seconds(120))) << log();
  ASSERT_TRUE(child);
  auto status = child->exit_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "status 0");
  const std::string l = log();
  EXPECT_NE(l.find("[shutdown] Saving forecast data before exit \u2026\n"), std::string::npos) << l;
  EXPECT_NE(l.find("[shutdown] Save complete.\n"), std::string::npos);
  EXPECT_LT(l.find("[shutdown] Save complete."), l.find("--- Server stopped (data saved) ---"));
  EXPECT_EQ(feed().substr(feed().rfind('\n') + 1), "\u2022 Application stopped. Your data was saved.");
}

}  // namespace
}  // namespace corvane::launcher
