// A launcher process ended by a signal stops its server as closing its
// window does: the two saves, SIGTERM, the wait; then it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "launcher/stale_servers.h"
#include "server/server_process.h"
#include "support/fake_child_fixture.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

class SignalStop : public FakeChildTest {
 protected:
  // A launcher process with the fake child as its server, up to ready; in a
  // process group of its own, as a terminal starts it.
  std::unique_ptr<ServerProcess> start_launcher(std::chrono::milliseconds exit_wait = std::chrono::seconds(60)) {
    auto launcher = std::make_unique<ServerProcess>(
        LAUNCHER_PROCESS, launcher_process_args(port_, fake_server_child_program(), work_.path() / "cwd", exit_wait),
        std::map<std::string, std::string>{}, ServerProcessOptions{.own_process_group = true});
    EXPECT_TRUE(launcher->wait_for_stdout("launcher: ready\n")) << launcher->out() << launcher->err();
    return launcher;
  }

  // The fake child's save requests and signals, in the order they came.
  std::vector<std::string> events_of(pid_t child) {
    std::vector<std::string> out;
    for (const auto& r : records_of(child)) {
      if (r["kind"] == "request" && r["method"] == "POST")
        out.push_back("POST " + r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
      else if (r["kind"] == "signal")
        out.push_back("signal " + std::to_string(r["signal"].get<int>()));
    }
    return out;
  }
};

TEST_F(SignalStop, EachStopSignalSavesEndsTheServerAndThenTheLauncher) {
  // As they come: SIGTERM from `kill` or the desktop session's end to the
  // launcher itself; Ctrl-C and a terminal's hang-up to the terminal's whole
  // process group, the launcher's.
  const struct {
    const char* what;
    int sig;
    bool to_group;
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"Ctrl-C", SIGINT, true},
      {"hang-up", SIGHUP, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto launcher = start_launcher();
    const pid_t child = launcher_process_child(launcher->out());
    ASSERT_GT(child, 0) << launcher->out();
    ASSERT_EQ(::kill(k.to_group ? -launcher->pid() : launcher->pid(), k.sig), 0);

    ASSERT_EQ(launcher->wait_for_exit(), 0) << launcher->out() << launcher->err();
    // The server was asked to save, then given SIGTERM, and nothing else
    // reached it (the terminal's signals stay with the launcher).
    EXPECT_EQ(events_of(child),
              (std::vector<std::string>{"POST /api/forecast/save?profile_id=1", "POST /api/data/save?profile_id=1",
                                        "signal 15"}));
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }));
    EXPECT_TRUE(wait_for_port(port_, std::chrono::seconds(60)));
  }
}

TEST_F(SignalStop, ASecondSignalDuringTheStopLeavesNoServerBehind) {
  // A server that does not end on SIGTERM: the launcher waits for it, and
  // kills it once the wait is over.
  write_script(startup_script({{"ignore_sigterm", true}}));
  auto launcher = start_launcher(std::chrono::seconds(8));
  const pid_t child = launcher_process_child(launcher->out());
  ASSERT_GT(child, 0) << launcher->out();
  ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return !records_of(child, "signal").empty(); }));
  // More signals while the launcher waits for the server.
  ASSERT_EQ(::kill(-launcher->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
  ASSERT_TRUE(process_alive(child)) << "the stop was over before the second signal came";

  // Ended by itself, once: the server had to be killed.
  EXPECT_EQ(launcher->wait_for_exit(), 1) << launcher->out() << launcher->err();
  EXPECT_EQ(events_of(child),
            (std::vector<std::string>{"POST /api/forecast/save?profile_id=1", "POST /api/data/save?profile_id=1",
                                      "signal 15"}));
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }));
  EXPECT_TRUE(wait_for_port(port_, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace corvane::launcher
