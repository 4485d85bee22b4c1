/*
 * Four threads overwrite one target with two different texts of 100000 bytes, and once all are
 * joined the target must hold one of the texts whole, neither a mixture nor a cut-short copy.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using corvane::testing::read_text;
using corvane::testing::TempDir;

TEST(AtomicWrite, ConcurrentWritersNeverLeaveAPartialFile) {
  TempDir dir;
  auto target = dir / "shared.txt";
  std::string a(100000, 'a'), b(100000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) atomic_write_file(target, t % 2 ? a : b);
    });
  for (auto& th : threads) th.join();
  auto s = read_text(target);
  EXPECT_TRUE(s == a || s == b);
}

}  // namespace
}  // namespace corvane
