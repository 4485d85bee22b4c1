// The launcher with the real program as its server child, over a fresh
// database in a fresh configuration folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "launcher/server_child.h"
#include "launcher/stale_servers.h"
#include "server/server_process.h"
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

// A launcher process with the real program as its server child, up to ready;
// in a process group of its own, as a terminal starts it.
std::unique_ptr<ServerProcess> start_real_launcher(int port) {
  auto launcher = std::make_unique<ServerProcess>(
      LAUNCHER_PROCESS, launcher_process_args(port, CORVANE_PROGRAM, CORVANE_SOURCE_ROOT),
      std::map<std::string, std::string>{}, ServerProcessOptions{.own_process_group = true});
  // A first start makes the Sample profile; slow in the sanitizer builds.
  EXPECT_TRUE(launcher->wait_for_stdout("launcher: ready\n", std::chrono::seconds(180)))
      << launcher->out() << launcher->err();
  return launcher;
}

TEST(RealServer, SigtermToTheLauncherSavesAndEndsTheServerThenTheLauncher) {
  LauncherEnv env;
  const int port = free_port();
  auto launcher = start_real_launcher(port);
  const pid_t server = launcher_process_child(launcher->out());
  ASSERT_GT(server, 0) << launcher->out();
  ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);

  ASSERT_EQ(launcher->wait_for_exit(), 0) << launcher->out() << launcher->err();
  // The server's own lines: both saves answered, then its shutdown.
  const std::string out = launcher->out();
  const auto forecast_save = out.find("\"POST /api/forecast/save HTTP/1.1\" 200");
  const auto data_save = out.find("\"POST /api/data/save HTTP/1.1\" 200");
  const auto saved = out.find("server| [shutdown] Save complete.");
  ASSERT_NE(forecast_save, std::string::npos) << out;
  ASSERT_NE(data_save, std::string::npos) << out;
  ASSERT_NE(saved, std::string::npos) << out;
  EXPECT_LT(forecast_save, data_save);
  EXPECT_LT(data_save, saved);
  EXPECT_TRUE(wait_until([&] { return !process_alive(server); }));
  EXPECT_TRUE(wait_for_port(port, std::chrono::seconds(60)));
}

// Killed outright, the launcher can do nothing: its server notices that it
// is gone, saves and ends as on SIGTERM.
TEST(RealServer, AServerWhoseLauncherIsKilledSavesAndEnds) {
  LauncherEnv env;
  // The server, orphaned, becomes this process's child: its end can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int port = free_port();
  auto launcher = start_real_launcher(port);
  const pid_t server = launcher_process_child(launcher->out());
  ASSERT_GT(server, 0) << launcher->out();
  // A server that did not end is not left running after the test.
  struct EndServer {
    pid_t pid;
    ~EndServer() {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } end_server{server};
  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
  ASSERT_EQ(launcher->wait_for_exit(), 128 + SIGKILL);

  int wstatus = 0;
  pid_t ended = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        ended = ::waitpid(server, &wstatus, WNOHANG);
        return ended != 0;
      },
      std::chrono::seconds(180)));
  ASSERT_EQ(ended, server);
  // Saved and ended with status 0: not killed by a write to the launcher's
  // closed pipe, nor by anything else.
  EXPECT_TRUE(WIFEXITED(wstatus)) << "signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  EXPECT_EQ(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, 0);
  EXPECT_TRUE(wait_for_port(port, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace corvane::launcher
