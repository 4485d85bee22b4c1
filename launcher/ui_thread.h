// The one road from a worker thread back to the window: a worker hands a
// callable to the dispatcher, and the window thread runs it a moment later.
//
// Workers hold the shared queue (`DispatchQueue`), never the widget. Once the
// widget is gone the queue is closed: callables still queued, and callables
// queued later, are dropped and never run.
#pragma once

#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QTimer;

namespace corvane::launcher {

// A first-in, first-out queue of callables, safe for any number of threads
// putting and one thread taking. Putting never blocks and never touches Qt.
class DispatchQueue {
 public:
  // Appends the callable; false (and the callable dropped) once closed.
  bool call_soon(std::function<void()> fn);
  bool closed() const;

 private:
  friend class MainThreadDispatcher;
  void close();
  // The callable at the head, or an empty function when none is queued or
  // the queue is closed.
  std::function<void()> take();

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

// Drains its queue on the window thread every `interval_ms` through a
// single-shot timer owned by the widget, re-armed after each drain.
// Construct it on the window thread.
class MainThreadDispatcher {
 public:
  explicit MainThreadDispatcher(QObject* widget, int interval_ms = 30);
  ~MainThreadDispatcher();
  MainThreadDispatcher(const MainThreadDispatcher&) = delete;
  MainThreadDispatcher& operator=(const MainThreadDispatcher&) = delete;

  // From any thread.
  void call_soon(std::function<void()> fn) const { queue_->call_soon(std::move(fn)); }
  // What a worker keeps: it outlives the widget safely.
  std::shared_ptr<DispatchQueue> queue() const { return queue_; }

  // False once the widget is gone or the application shut down.
  bool running() const;
  int interval_ms() const { return interval_ms_; }
  // How many drains have run (idle ones included).
  std::uint64_t drains() const { return drains_; }

 private:
  void drain();
  void stop();

  std::shared_ptr<DispatchQueue> queue_;
  QPointer<QTimer> timer_;
  int interval_ms_;
  std::uint64_t drains_ = 0;
  bool draining_ = false;
};

}  // namespace corvane::launcher
