/*
 * Checks how callables put from different threads run on the window's thread, in drains repeated
 * by a timer. Workers put them through call_soon, on the dispatcher or on the handle from queue(),
 * which may outlive it. They run once the test lets the event loop turn, in wait_until or
 * process_events_for. A callable that notes drains() records which drain it ran in, and equal
 * numbers prove a shared one. Once the widget or the dispatcher is gone, what is still queued is
 * dropped.
 */
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "launcher/ui_thread.h"
#include "support/launcher_test_support.h"

namespace corvane::launcher {
namespace {

using corvane::testing::process_events_for;
using corvane::testing::wait_until;

TEST(MainThreadDispatcher, CallablesOfTwoThreadsRunInQueueOrderInOneDrain) {
  QWidget widget;
  MainThreadDispatcher ui(&widget);
  std::vector<std::pair<std::string, std::uint64_t>> ran;  // window thread only
  // Wraps a name in a callable that records it with the current drain number. The name is copied,
  // because the callable runs after note has returned.
  auto note = [&](std::string name) { return [&ran, &ui, name] { ran.emplace_back(name, ui.drains()); }; };
  // The threads queue one after the other, before any drain can begin.
  std::thread([&] { ui.call_soon(note("a1")); }).join();
  std::thread([q = ui.queue(), f = note("b1")] { q->call_soon(f); }).join();
  std::thread([&] { ui.call_soon(note("a2")); }).join();
  ASSERT_TRUE(wait_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran[0].first, "a1");
  EXPECT_EQ(ran[1].first, "b1");
  EXPECT_EQ(ran[2].first, "a2");
  // Comparing the first with the last is enough: b1 ran between them, and the drain count does not
  // go back.
  EXPECT_EQ(ran[0].second, ran[2].second);
}

TEST(MainThreadDispatcher, ManyThreadsLoseNothing) {
  QWidget widget;
  MainThreadDispatcher ui(&widget);
  // A plain int will do, because the increments run on the window's thread and not on the four
  // workers, which only queue them.
  int count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([q = ui.queue(), &count] {
      for (int i = 0; i < 500; ++i) q->call_soon([&count] { ++count; });
    });
  // Drains run while the threads put.
  ASSERT_TRUE(wait_until([&] { return count == 2000; }));
  for (auto& t : threads) t.join();
  // Four threads times 500 gives 2000, already reached here. The extra time would let a callable
  // that ran twice push the count higher.
  process_events_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count, 2000);
}

TEST(MainThreadDispatcher, AThrowingCallableIsReportedAndTheDrainGoesOn) {
  QWidget widget;
  MainThreadDispatcher ui(&widget);
  // Zero means "has not run", which works because the count is above zero by the time a callable
  // runs.
  std::uint64_t failed_in = 0, next_in = 0;
  ::testing::internal::CaptureStderr();
  ui.call_soon([&] {
    failed_in = ui.drains();
    throw std::invalid_argument("the answer was not JSON");
  });
  ui.call_soon([&] { next_in = ui.drains(); });
  // Kept in a variable instead of asserted at once, so the capture of stderr ends before a failure
  // can leave the test.
  bool ran = wait_until([&] { return next_in != 0; });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_EQ(failed_in, next_in);
  EXPECT_NE(err.find("std::invalid_argument: the answer was not JSON"), std::string::npos) << err;
  // Later drains still run.
  const auto drains = ui.drains();
  EXPECT_TRUE(wait_until([&] { return ui.drains() >= drains + 2; }));
  EXPECT_TRUE(ui.running());
}

TEST(MainThreadDispatcher, ACallableQueuedByARunningOneRunsInTheSameDrain) {
  QWidget widget;
  MainThreadDispatcher ui(&widget);
  std::uint64_t outer = 0, inner = 0;
  ui.call_soon([&] {
    outer = ui.drains();
    ui.call_soon([&] { inner = ui.drains(); });
  });
  ASSERT_TRUE(wait_until([&] { return inner != 0; }));
  // Equal numbers mean the drain goes on to callables added while it runs, instead of stopping at
  // those it found when it began.
  EXPECT_EQ(inner, outer);
}

TEST(MainThreadDispatcher, AfterItsWidgetIsGoneNothingRunsWhileAnotherGoesOn) {
  // On the heap, so that the test can delete it while its dispatcher lives on.
  auto* wizard = new QWidget;
  MainThreadDispatcher wizard_ui(wizard);
  QWidget launcher;
  MainThreadDispatcher launcher_ui(&launcher);
  auto worker_queue = wizard_ui.queue();
  std::atomic<bool> stale_ran{false};
  wizard_ui.call_soon([&] { stale_ran = true; });  // queued, then the window closes
  delete wizard;
  EXPECT_FALSE(wizard_ui.running());

  // Starts as true, so a false afterwards must have come from call_soon refusing the callable.
  std::atomic<bool> late_accepted{true};
  std::thread([&] { late_accepted = worker_queue->call_soon([&] { stale_ran = true; }); }).join();
  EXPECT_FALSE(late_accepted);

  bool launcher_ran = false;
  // Proves that the event loop did turn. Without it, stale_ran could stay false simply because
  // nothing ran at all.
  launcher_ui.call_soon([&] { launcher_ran = true; });
  EXPECT_TRUE(wait_until([&] { return launcher_ran; }));
  process_events_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stale_ran);
  EXPECT_TRUE(launcher_ui.running());
}

TEST(MainThreadDispatcher, ADestroyedDispatcherDropsWhatWorkersQueueLater) {
  QWidget widget;
  auto ui = std::make_unique<MainThreadDispatcher>(&widget);
  auto worker_queue = ui->queue();
  // Here the widget stays and the dispatcher goes, the reverse of the test before; the worker's
  // handle must still be usable.
  ui.reset();
  bool ran = false;
  std::thread([&] { worker_queue->call_soon([&] { ran = true; }); }).join();
  process_events_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran);
}

TEST(MainThreadDispatcher, IdleDrainsComeAboutEveryInterval) {
  QWidget widget;
  MainThreadDispatcher ui(&widget);
  EXPECT_EQ(ui.interval_ms(), 30);
  // Ten idle drains come by themselves, and never faster than one per
  // interval (a loaded machine may make them slower).
  const auto start = ui.drains();
  const auto t0 = std::chrono::steady_clock::now();
  // Eleven drains, not ten: the first may come right after t0, wherever the timer stood, and the
  // ten full intervals follow it. The bound is then 10 * 30 * 0.9 = 270 ms.
  ASSERT_TRUE(wait_until([&] { return ui.drains() >= start + 11; }));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // From the first drain counted to the eleventh; Qt may fire a timer a
  // few per cent early.
  EXPECT_GE(elapsed_ms, 10 * 30 * 0.9);
}

}  // namespace
}  // namespace corvane::launcher
