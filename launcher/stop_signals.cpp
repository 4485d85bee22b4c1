#include "launcher/stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace corvane::launcher {

namespace {

// The pipe from the handler to the window thread. Made once and never
// closed: a handler that runs while the handlers are being put back still
// writes into a descriptor of its own.
int g_pipe[2] = {-1, -1};
struct sigaction g_before[NSIG];

// The signals taken.
constexpr int kTaken[] = {SIGTERM, SIGINT, SIGHUP};

// False (said on standard error) when the pipe cannot be made: the signals
// then keep what they did.
bool make_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "corvane: SIGTERM, SIGINT and SIGHUP will not stop the server first: %s\n",
                   std::strerror(errno));
      g_pipe[0] = g_pipe[1] = -1;
    }
  });
  return g_pipe[0] >= 0;
}

// Async-signal-safe: one write, errno kept. A full pipe drops the byte; the
// signals already in it ask for the same stop.
void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  if (!make_pipe()) return;
  // Bytes a signal left after an earlier instance are no signal for this one.
  unsigned char stale[64];
  while (::read(g_pipe[0], stale, sizeof stale) > 0) {
  }
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { read_signals(); });

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kTaken) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int sig : kTaken) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, &g_before[sig]);
    installed_.push_back(sig);
  }
}

StopSignals::~StopSignals() {
  for (int sig : installed_) ::sigaction(sig, &g_before[sig], nullptr);
}

void StopSignals::read_signals() {
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], numbers, sizeof numbers);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i)
      if (on_signal_) on_signal_(numbers[i]);
  }
}

}  // namespace corvane::launcher
