#include "launcher/ui_thread.h"

#include <QCoreApplication>
#include <QTimer>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace corvane::launcher {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

void report_failure(const std::string& type, const std::string& what) {
  std::fprintf(stderr, "Exception in a main-thread callable: %s: %s\n", type.c_str(), what.c_str());
  std::fflush(stderr);
}

}  // namespace

bool DispatchQueue::call_soon(std::function<void()> fn) {
  if (!fn) return false;
  std::lock_guard lk(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  return true;
}

bool DispatchQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void DispatchQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // The dropped callables are destroyed here, outside the lock.
}

std::function<void()> DispatchQueue::take() {
  std::lock_guard lk(mu_);
  if (closed_ || queue_.empty()) return {};
  auto fn = std::move(queue_.front());
  queue_.pop_front();
  return fn;
}

MainThreadDispatcher::MainThreadDispatcher(QObject* widget, int interval_ms)
    : queue_(std::make_shared<DispatchQueue>()), interval_ms_(interval_ms) {
  auto* timer = new QTimer(widget);
  timer->setSingleShot(true);
  timer->setInterval(interval_ms_);
  QObject::connect(timer, &QTimer::timeout, timer, [this] { drain(); });
  // `destroyed` comes before the widget deletes its children, the timer
  // among them; the queue is closed whoever goes first.
  QObject::connect(widget, &QObject::destroyed, timer, [q = queue_] { q->close(); });
  timer_ = timer;
  timer->start();
}

MainThreadDispatcher::~MainThreadDispatcher() { stop(); }

bool MainThreadDispatcher::running() const { return timer_ && !queue_->closed(); }

void MainThreadDispatcher::stop() {
  queue_->close();
  if (!timer_) return;
  timer_->stop();
  // Inside a drain the timer is the sender of the running slot.
  if (draining_) timer_->deleteLater();
  else delete timer_.data();
}

void MainThreadDispatcher::drain() {
  ++drains_;
  draining_ = true;
  // A callable may destroy the widget (and with it the timer) or this
  // dispatcher; both close the queue, so after the loop `this` is used only
  // while the queue is open.
  QPointer<QTimer> timer = timer_;
  auto queue = queue_;
  while (auto fn = queue->take()) {
    try {
      fn();
    } catch (const std::exception& e) {
      report_failure(demangled(typeid(e).name()), e.what());
    } catch (...) {
      report_failure("unknown exception", "(no description)");
    }
  }
  if (queue->closed()) return;
  draining_ = false;
  if (!timer) return;
  if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
    queue->close();
    return;
  }
  timer->start();
}

}  // namespace corvane::launcher
