// A launcher process for tests that signal it or kill it: the launcher's own
// main loop (run_launcher, with the program's signal handling) around a
// window with the test prompts and wizard, which starts its server child at
// once. It prints, one line each, on standard output:
//   launcher: child <pid>   the server child was started
//   launcher: ready         the window turned ready
//   server| <line>          a line of the server child's output (also handed
//                           on to the launcher, which reads it as usual)
//
//   launcher_process --port N --program P --working-dir D [--exit-wait-ms MS]
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/gui.h"
#include "launcher/server_child.h"
#include "support/launcher_test_support.h"

namespace {

using namespace corvane;

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Copies the child's output to the launcher's end of a new pipe, and each
// of its lines to standard output.
int tee_output(int from) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return from;
  std::thread([from, to = fds[1]] {
    std::string pending;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write_all(to, buf, static_cast<std::size_t>(n));
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        say("server| " + pending.substr(0, nl));
    }
    if (!pending.empty()) say("server| " + pending);
    ::close(from);
    ::close(to);
  }).detach();
  return fds[0];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string program, working_dir;
  long exit_wait_ms = 60000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--port") port = std::atoi(argv[i + 1]);
    else if (key == "--program") program = argv[i + 1];
    else if (key == "--working-dir") working_dir = argv[i + 1];
    else if (key == "--exit-wait-ms") exit_wait_ms = std::atol(argv[i + 1]);
  }
  if (port <= 0 || program.empty()) {
    std::fprintf(stderr, "usage: launcher_process --port N --program P --working-dir D [--exit-wait-ms MS]\n");
    return 2;
  }
  // The launcher's end of the tee may be gone first when this process ends.
  ::signal(SIGPIPE, SIG_IGN);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QApplication app(qt_argc, argv);

  auto prompts = std::make_shared<testing::PromptLog>();
  auto wizard = std::make_shared<testing::WizardLog>();
  auto config = testing::test_config(port, prompts, wizard);
  config.program = program;
  config.working_dir = working_dir;
  // Slow answers on a loaded machine or in a sanitizer build are waited for.
  auto& t = config.timings;
  t.profile_poll_ms = 60000;
  t.listing_timeout = t.relisting_timeout = t.fetch_timeout = t.switch_timeout = t.create_timeout = t.poll_timeout =
      t.save_timeout = std::chrono::seconds(60);
  t.child_exit_wait = std::chrono::milliseconds(exit_wait_ms);
  config.start_child = [](const launcher::ChildCommand& command) {
    auto started = launcher::spawn_server_child(command);
    say("launcher: child " + std::to_string(started.child->pid()));
    started.output_fd = tee_output(started.output_fd);
    return started;
  };
  return launcher::run_launcher(std::move(config), [](launcher::LauncherWindow& window) {
    window.app().widgets().main_button->click();
    auto* watch = new QTimer(&window);
    QObject::connect(watch, &QTimer::timeout, &window, [&window, watch] {
      if (window.app().widgets().status_label->text() != QLatin1String("Ready")) return;
      say("launcher: ready");
      watch->stop();
    });
    watch->start(20);
  });
}
