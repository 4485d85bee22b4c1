// Clearing the server port before a start: a stale server child of this
// program is ended; anything else on the port is left alone.
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "launcher/server_child.h"
#include "launcher/stale_servers.h"
#include "launcher/theme.h"
#include "support/fake_child_fixture.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A process the test starts itself; killed when the test ends.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    started_ = spawn_server_child({std::move(argv), {}});
    drain_ = std::thread([fd = started_.output_fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
  }
  ~Background() {
    started_.child->send_signal(SIGKILL);
    started_.child->wait_for_exit(std::chrono::seconds(120));
    drain_.join();
  }
  ServerChild& child() { return *started_.child; }

 private:
  StartedChild started_;
  std::thread drain_;
};

// A listening socket of the test process itself.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

bool plain_bind_works(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST_F(FakeChildTest, AStaleServerOfThisProgramIsEndedAndTheStartGoesOn) {
  Background stale({fake_server_child_program().string(), "--server", "--port", std::to_string(port_),
                    "--no-framework-debug"});
  ASSERT_TRUE(wait_until([&] { return !port_is_available(port_); }));
  const pid_t stale_pid = stale.child().pid();
  EXPECT_TRUE(is_server_child_of(stale_pid, fake_server_child_program()));

  start_until_ready();
  EXPECT_TRUE(contains(log(), "Found 1 stale server process(es) on port " + std::to_string(port_) +
                                  "; terminating\u2026\n"));
  auto sigs = records("signal");
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]["pid"], stale_pid);
  EXPECT_EQ(sigs[0]["signal"], SIGTERM);
  EXPECT_TRUE(stale.child().wait_for_exit(std::chrono::seconds(60)));
  auto starts = records("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["pid"], stale_pid);
}

TEST_F(FakeChildTest, AStaleServerThatIgnoresSigtermIsKilledAndTheStartWaitsUntilThePortIsFree) {
  // The stale server ignores SIGTERM, and a process it shared its listening
  // socket with holds the port a moment after the server itself is gone.
  write_script(startup_script({{"ignore_sigterm", true}, {"socket_heir_ms", 500}}));
  Background stale({fake_server_child_program().string(), "--server", "--port", std::to_string(port_),
                    "--no-framework-debug"});
  ASSERT_TRUE(wait_until([&] { return !port_is_available(port_); }));
  write_script(startup_script());
  window([](LauncherConfig& c) { c.timings.reap_listings = 3; });

  start_until_ready();
  EXPECT_TRUE(contains(log(), "Found 1 stale server process(es) on port " + std::to_string(port_)));
  EXPECT_FALSE(contains(log(), "already in use")) << log();
  auto sigs = records("signal");
  ASSERT_EQ(sigs.size(), 1u);  // the SIGTERM it ignored; SIGKILL cannot be seen
  EXPECT_EQ(sigs[0]["pid"], stale.child().pid());
  ASSERT_TRUE(stale.child().wait_for_exit(std::chrono::seconds(60)));
  EXPECT_EQ(stale.child().exit_status()->text(), "signal 9");
  EXPECT_EQ(records("start").size(), 2u);
}

TEST_F(FakeChildTest, ARelistingThatCannotBeHadDoesNotCountAsThePortBeingFree) {
  // lsof answering too late (a busy machine) says nothing about the port:
  // the stale server, which ignores SIGTERM, is still listening.
  write_script(startup_script({{"ignore_sigterm", true}}));
  Background stale({fake_server_child_program().string(), "--server", "--port", std::to_string(port_),
                    "--no-framework-debug"});
  ASSERT_TRUE(wait_until([&] { return !port_is_available(port_); }));
  write_script(startup_script());
  window([](LauncherConfig& c) {
    c.timings.relisting_timeout = std::chrono::milliseconds(0);
    c.timings.reap_listings = 3;
  });

  start_until_ready();
  EXPECT_FALSE(contains(log(), "cannot listen")) << log();
  ASSERT_TRUE(stale.child().wait_for_exit(std::chrono::seconds(60)));
  EXPECT_EQ(stale.child().exit_status()->text(), "signal 9");
  EXPECT_EQ(records("start").size(), 2u);
}

TEST_F(FakeChildTest, TwoClicksOnStartWhileAStaleServerIsClearedEndReady) {
  // A stale server that ignores SIGTERM: the clearing lists the port again
  // and again until the server is gone, which here is when the test ends it.
  write_script(startup_script({{"ignore_sigterm", true}}));
  auto stale = std::make_unique<Background>(std::vector<std::string>{
      fake_server_child_program().string(), "--server", "--port", std::to_string(port_), "--no-framework-debug"});
  ASSERT_TRUE(wait_until([&] { return !port_is_available(port_); }));
  const pid_t stale_pid = stale->child().pid();
  write_script(startup_script());
  window([](LauncherConfig& c) { c.timings.reap_listings = 1000000; });
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  QPushButton* start = w().main_button;
  const QPoint middle = start->rect().center();

  QTest::mouseClick(start, Qt::LeftButton, {}, middle);
  // Busy at once, before anything was listed.
  EXPECT_EQ(status(), "starting\u2026");
  EXPECT_EQ(w().light->colour(), QColor(theme::STATUS_BUSY));
  EXPECT_FALSE(start->isEnabled());
  save_screenshot(window_.get(), "launcher-clearing-stale-server");
  // The window answers while the stale server is being ended: the clearing's
  // own log line comes through the event loop, and so does a timer.
  ASSERT_TRUE(wait_until([&] { return contains(log(), "Found 1 stale server process(es)"); })) << log();
  // The feed says what the wait is for.
  ASSERT_TRUE(wait_until([&] {
    return feed() == std::vector<std::string>{"Starting Corvane\u2026",
                                              "Stopping an earlier Corvane server that was left running\u2026"};
  })) << ::testing::PrintToString(feed());
  save_screenshot(window_.get(), "launcher-stopping-earlier-server");
  bool timer_ran = false;
  QTimer::singleShot(0, window_.get(), [&] { timer_ran = true; });
  ASSERT_TRUE(wait_until([&] { return timer_ran; }));

  // The second click lands while the clearing is still under way.
  QTest::mouseClick(start, Qt::LeftButton, {}, {start->width() - 3, start->height() / 2});
  process_events_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(process_alive(stale_pid));
  ASSERT_EQ(records("start").size(), 1u);  // the stale server's own
  EXPECT_EQ(status(), "starting\u2026");
  EXPECT_FALSE(start->isEnabled());

  stale.reset();  // ended (SIGKILL): the next listing finds the port free
  wait_until_ready();
  ASSERT_EQ(records("start").size(), 2u);
  const pid_t child = records("start").back()["pid"];
  process_events_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(start->text(), "Stop application");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(process_alive(child));
  for (const auto& r : records("signal")) EXPECT_EQ(r["pid"], stale_pid);
  for (const auto& line : feed()) EXPECT_EQ(line.rfind("Application stopped", 0), std::string::npos) << line;
}

TEST_F(FakeChildTest, NothingButAServerChildOfThisProgramIsEverSignalled) {
  // Another build of the program: the same binary under another path.
  const auto other_build = work_.path() / "other-build-corvane";
  std::filesystem::copy_file(fake_server_child_program(), other_build);
  std::filesystem::permissions(other_build, std::filesystem::perms::owner_all);

  struct Case {
    const char* what;
    std::function<std::vector<std::unique_ptr<Background>>()> occupy;
  };
  const std::string port = std::to_string(port_);
  const std::string program = fake_server_child_program().string();
  std::unique_ptr<Listener> listener;
  const std::vector<Case> cases = {
      {"a foreign listener",
       [&] {
         listener = std::make_unique<Listener>(port_);
         return std::vector<std::unique_ptr<Background>>{};
       }},
      {"another build's server",
       [&] {
         std::vector<std::unique_ptr<Background>> v;
         v.push_back(std::make_unique<Background>(std::vector<std::string>{other_build.string(), "--server", "--port", port}));
         return v;
       }},
      {"this program without --server",
       [&] {
         std::vector<std::unique_ptr<Background>> v;
         v.push_back(std::make_unique<Background>(std::vector<std::string>{program, "--port", port}));
         return v;
       }},
      {"a client of a foreign listener",
       [&] {
         listener = std::make_unique<Listener>(port_);
         std::vector<std::unique_ptr<Background>> v;
         v.push_back(std::make_unique<Background>(std::vector<std::string>{program, "--server", "--client", port}));
         return v;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window();
    auto occupants = c.occupy();
    ASSERT_TRUE(wait_until([&] { return !port_is_available(port_); }));
    process_events_for(std::chrono::milliseconds(100));  // a client connects
    const auto starts_before = records("start").size();

    w().main_button->click();
    ASSERT_TRUE(wait_until([&] { return feed().back() == "Corvane could not start because its local port is already in use."; }))
        << log();
    EXPECT_TRUE(
        contains(log(), "Port " + port + " is already in use. Close the other Corvane instance and try again."));
    EXPECT_FALSE(contains(log(), "stale server")) << log();
    EXPECT_TRUE(w().main_button->isEnabled());
    EXPECT_EQ(status(), "Stopped");
    EXPECT_EQ(records("start").size(), starts_before);  // no child
    EXPECT_TRUE(records("signal").empty());
    for (auto& o : occupants) EXPECT_FALSE(o->child().has_exited());
    occupants.clear();
    listener.reset();
    window_.reset();
    ASSERT_TRUE(wait_until([&] { return port_is_available(port_); }));
  }
}

TEST_F(FakeChildTest, AStartRightAfterAStopStartsDespiteTimeWait) {
  start_until_ready();
  stop_until_stopped();
  // The stopped server closed the launcher's connections itself, which
  // leaves them in TIME_WAIT on its port: a bind without SO_REUSEADDR fails
  // for a minute, the server's own bind and the probe do not.
  if (plain_bind_works(port_)) std::fprintf(stderr, "note: no TIME_WAIT connection was left on the port\n");
  EXPECT_TRUE(port_is_available(port_));
  start_until_ready();
  EXPECT_EQ(records("start").size(), 2u);
}

TEST(StaleServers, ListingAndRecognition) {
  const auto production = LauncherConfig::production().timings;
  EXPECT_EQ(production.listing_timeout, std::chrono::seconds(3));
  EXPECT_EQ(production.relisting_timeout, std::chrono::seconds(2));
  EXPECT_EQ(production.reap_listings, 20);
  EXPECT_EQ(production.reap_interval, std::chrono::milliseconds(100));
  const int port = free_port();
  // Nothing listens: an empty list, not a failure.
  auto none = list_port_listeners(port, std::chrono::seconds(60));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  {
    Listener self(port);
    auto listed = list_port_listeners(port, std::chrono::seconds(60));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, std::vector<pid_t>{::getpid()});
    EXPECT_FALSE(port_is_available(port));
    // This test program has no --server and is not the fake's executable.
    EXPECT_FALSE(is_server_child_of(::getpid(), fake_server_child_program()));
  }
  EXPECT_TRUE(port_is_available(port));
  EXPECT_FALSE(is_server_child_of(1, fake_server_child_program()));
  EXPECT_FALSE(is_server_child_of(0, fake_server_child_program()));
}

}  // namespace
}  // namespace corvane::launcher
