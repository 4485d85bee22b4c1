/*
 * Six threads, each with its own store and profile, save and delete in one shared token file, and
 * a second pass checks that exactly the expected labels and tokens remain. The profiles reuse the
 * same label names, so entries mixed up between profiles would show as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "banklink/token_store.h"
#include "support/test_support.h"

namespace corvane::banklink {
namespace {

// Writers of one token file in one process never lose each other's entries:
// every save and delete holds the file's lock across its read-modify-write.
TEST(TokenFileConcurrency, ConcurrentSavesAndDeletesLoseNothing) {
  corvane::testing::TempDir home;
  // The environment is set before the threads start, because changing it while others read it is a
  // data race.
  corvane::testing::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("FENNICK_TOKEN_KEY", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");

  constexpr int kThreads = 6, kPerThread = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      EncryptedFileTokenStore store(t + 1);
      for (int i = 0; i < kPerThread; ++i) {
        store.save_token("tok-" + std::to_string(t) + "-" + std::to_string(i), "conn_" + std::to_string(i));
        // At i = 2, 5, 8 and 11 this removes conn_1, conn_4, conn_7 and conn_10, leaving eight
        // labels per profile.
        if (i % 3 == 2) store.delete_token("conn_" + std::to_string(i - 1));
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    EncryptedFileTokenStore store(t + 1);
    std::set<std::string> labels;
    for (auto& l : store.list_labels()) labels.insert(l);
    for (int i = 0; i < kPerThread; ++i) {
      bool deleted = i % 3 == 1;
      EXPECT_EQ(labels.count("conn_" + std::to_string(i)), deleted ? 0u : 1u) << t << "/" << i;
      if (!deleted) {
        EXPECT_EQ(store.load_token("conn_" + std::to_string(i)), "tok-" + std::to_string(t) + "-" + std::to_string(i));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::banklink
