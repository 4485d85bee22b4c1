// Three statement uploads into one profile at once, in process. An import
// holds the database's write lock through its insert and rebuilds, longer
// than a connection waits for a lock; the uploads behind it wait their turn
// however long that takes, and none fails or reports a failed step with
// "database is locked".
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "upload_fixture.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// Busy time-outs at a hundredth, before any connection is opened: a
// connection's 30 s are 300 ms here, less than each upload below takes.
const bool kShortTimeouts = (::setenv("CORVANE_TEST_BUSY_TIMEOUT_SCALE", "0.01", 1), true);

// The seconds of the upload's finished stage `label`, or -1.
double stage_seconds(const json& progress, const std::string& label) {
  for (const auto& s : progress.value("done", json::array()))
    if (s.value("label", "") == label) return s.value("seconds", -1.0);
  return -1;
}

TEST(UploadTurns, ThreeUploadsAtOnceIntoOneProfileEachStoreEveryRowWithNoFailedStep) {
  ASSERT_TRUE(kShortTimeouts);
  UploadServer server;
  constexpr int kRows = 3000;
  std::vector<UploadAnswer> answers(3);
  std::vector<std::thread> clients;
  for (int k = 0; k < 3; ++k)
    clients.emplace_back([&, k] { answers[k] = server.upload(checking_statement(kRows, k), "u" + std::to_string(k)); });
  for (auto& t : clients) t.join();

  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(answers[k].status, 200) << answers[k].body;
    EXPECT_EQ(answers[k].body["count"], kRows) << answers[k].body;
    EXPECT_EQ(failed_steps(answers[k].body), std::vector<std::string>{}) << answers[k].body;
  }
  // Every row of the three files, once each.
  EXPECT_EQ(server.rows(), 3 * kRows);

  // The race happened: uploads waited for the import before them, and the
  // longest wait outlasted a connection's busy time-out.
  const double busy = std::chrono::duration<double>(db::effective_busy_timeout(db::Connection::kDefaultBusyTimeout)).count();
  int waited = 0;
  double longest = 0;
  for (int k = 0; k < 3; ++k) {
    const double s = stage_seconds(server.progress("u" + std::to_string(k)), "Waiting for an earlier import to finish");
    if (s >= 0) ++waited;
    longest = std::max(longest, s);
  }
  EXPECT_GE(waited, 1);
  EXPECT_GT(longest, busy) << "no upload waited longer than a connection's busy time-out of " << busy << " s";
}

}  // namespace
}  // namespace corvane::testing
