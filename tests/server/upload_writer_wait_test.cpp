// A statement upload while another connection (another program, say) holds
// the database's write lock, in process: the upload waits past a
// connection's busy time-out, up to the minute every write is promised;
// beyond it the upload is refused, stores nothing and says to try again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "server/import_turn.h"
#include "upload_fixture.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Busy time-outs at a tenth, before any connection is opened: a
// connection's 30 s are 3 s here, and the minute 6 s.
const bool kShortTimeouts = (::setenv("CORVANE_TEST_BUSY_TIMEOUT_SCALE", "0.1", 1), true);

double seconds(std::chrono::milliseconds ms) { return std::chrono::duration<double>(ms).count(); }

TEST(UploadBehindAnotherWriter, WaitsOutAHoldPastTheBusyTimeOutAndIsRefusedPastTheMinute) {
  ASSERT_TRUE(kShortTimeouts);
  UploadServer server;
  const auto busy = db::effective_busy_timeout(db::Connection::kDefaultBusyTimeout);
  const auto minute = db::effective_busy_timeout(server::kImportWriterWait);
  ASSERT_LT(busy, minute);

  // Held for 1.5 busy time-outs after the upload is seen opening the ledger.
  {
    db::Connection writer(server.path());
    writer.exec("BEGIN IMMEDIATE");
    UploadAnswer answer;
    std::thread client([&] { answer = server.upload(checking_statement(40, 1), "held"); });
    ASSERT_TRUE(eventually([&] { return server.stage("held") == "Opening the ledger"; }));
    std::this_thread::sleep_for(busy * 3 / 2);
    writer.exec("ROLLBACK");
    client.join();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["count"], 40) << answer.body;
    EXPECT_EQ(failed_steps(answer.body), std::vector<std::string>{}) << answer.body;
    EXPECT_EQ(server.rows("description LIKE 'SHOP %-1'"), 40);
    // The upload opened the ledger only once the hold ended, past the time-out.
    const json progress = server.progress("held");
    double opening = -1;
    for (const auto& s : progress["done"])
      if (s["label"] == "Opening the ledger") opening = s["seconds"].get<double>();
    EXPECT_GT(opening, seconds(busy)) << progress;
  }

  // Held until the answer: a refusal after the minute, with nothing stored.
  {
    db::Connection writer(server.path());
    writer.exec("BEGIN IMMEDIATE");
    const auto sent = Clock::now();
    const UploadAnswer answer = server.upload(checking_statement(40, 2), "refused");
    const auto answered = Clock::now();
    writer.exec("ROLLBACK");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, (json{{"success", false}, {"error", server::kImportBusyRefusal}}));
    EXPECT_EQ(answer.retry_after, "60");
    EXPECT_GE(answered - sent, minute);
    EXPECT_EQ(server.rows("description LIKE 'SHOP %-2'"), 0);
  }
  // Tried again, the same file is stored whole.
  const UploadAnswer again = server.upload(checking_statement(40, 2), "again");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(server.rows("description LIKE 'SHOP %-2'"), 40);
}

}  // namespace
}  // namespace corvane::testing
