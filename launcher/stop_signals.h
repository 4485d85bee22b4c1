// SIGTERM (a desktop session's end, `kill`), SIGINT (Ctrl-C in a terminal)
// and SIGHUP (the terminal closed) as the launcher takes them: each becomes a
// call on the window thread, so that the stop it asks for runs through the
// same code as closing the window. The handler itself only writes the
// signal's number to a pipe, which a socket notifier reads on the window
// thread.
#pragma once

#include <QObject>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace corvane::launcher {

class StopSignals : public QObject {
 public:
  // Installs the handlers; `on_signal` runs on the window thread once for
  // every signal taken, with its number. A signal that the program was
  // started with ignored (under nohup, say) stays ignored. One instance at
  // a time; built on the window thread.
  explicit StopSignals(std::function<void(int sig)> on_signal, QObject* parent = nullptr);
  // Puts back what the signals did before.
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void read_signals();

  std::function<void(int)> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<int> installed_;  // the signals whose handler this put in place
};

}  // namespace corvane::launcher
