// A new database's Sample bootstrap stopped after each of its steps in turn,
// by SIGKILL (the initialiser and the server's first start) and by SIGTERM
// to the server: the next initialiser run and the next server start leave
// the Sample as a clean run does, and the file is versioned throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/yaml_plain.h"
#include "ledger/schema_compatibility.h"
#include "sample/initialize_db.h"
#include "sample/profile_snapshot.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using sample::SAMPLE_BOOTSTRAP_STEPS;

constexpr std::int64_t SAMPLE_ID = 2;

// The day the shipped sample files end on: pinned for every child, so that
// no run regenerates them and all runs import the same rows.
std::string shipped_noon() {
  auto d = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  if (!d) throw std::runtime_error("the shipped checking file has no posting date");
  return clock::format_date(*d) + " 12:00:00";
}

// The Sample as a file holds it: its rows (profile_snapshot) and the rules
// of its partition.
struct SampleSnapshot {
  ProfileSnapshot profile;
  std::vector<std::string> rules;
  bool operator==(const SampleSnapshot&) const = default;
};

void PrintTo(const SampleSnapshot& s, std::ostream* os) {
  PrintTo(s.profile, os);
  *os << ", rules: " << s.rules.size();
}

SampleSnapshot snapshot(const fs::path& folder) {
  SampleSnapshot s{profile_snapshot(folder / "budget.db", SAMPLE_ID), {}};
  nlohmann::ordered_json live = yaml_plain::load_file(folder / "budget.forecast-rules.yaml");
  for (const auto& rule : live["profiles"]["Sample"]["live_parameters"]) s.rules.push_back(rule["id"].get<std::string>());
  return s;
}

class BootstrapInterruption : public ::testing::TestWithParam<int> {
 protected:
  fs::path folder(const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  }

  // CORVANE_TEST_BOOTSTRAP_SIGNAL for this test's step.
  std::string stop(const std::string& signal) const { return std::to_string(GetParam()) + ":" + signal; }

  ToolRun initialize(const fs::path& where, const std::string& stop_at = "") {
    std::vector<std::string> args{INITIALIZE_DB_TOOL, "--db-path", "budget.db"};
    if (!stop_at.empty()) args.insert(args.begin(), "CORVANE_TEST_BOOTSTRAP_SIGNAL=" + stop_at);
    return run_tool(at_time(noon, args), where);
  }

  std::unique_ptr<ServerProcess> serve(const fs::path& where, const std::string& stop_at = "") {
    std::map<std::string, std::string> env = private_env(where);
    env.merge(at_time_environment(noon));
    env["CORVANE_TEST_BOOTSTRAP_SIGNAL"] = stop_at;
    return std::make_unique<ServerProcess>(corvane_program(), serving_args(where / "budget.db"), env);
  }

  // A server start up to the end of its bootstrap (the first warm-up step),
  // then its shutdown.
  void start_and_stop_server(const fs::path& where) {
    auto server = serve(where);
    ASSERT_TRUE(server->wait_for_stdout("[startup] step 1/5", std::chrono::seconds(120))) << server->out();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(120)), 0) << server->out();
    EXPECT_EQ(server->out().find("ensure_sample_profile failed"), std::string::npos) << server->out();
  }

  void expect_versioned(const fs::path& where) {
    auto r = schema_compatibility::inspect_database(where / "budget.db");
    EXPECT_EQ(r.state, "compatible") << r.detail;
    EXPECT_EQ(r.version, schema_compatibility::SCHEMA_VERSION);
  }

  TempDir dir;
  const std::string noon = shipped_noon();
};

// One step per test: a clean initialiser run as the reference (and a clean
// server start for the server's runs, which also give the Sample its demo
// set-up and derived rows before they listen); the step
// cut by SIGKILL (odd steps in a server's first start, even ones in the
// initialiser) and the file completed by the initialiser and, on a copy, by
// a server start; and a server start that receives SIGTERM there.
TEST_P(BootstrapInterruption, AfterAKillOrASigtermTheSampleEndsAsAfterACleanRun) {
  const fs::path clean = folder("clean");
  ASSERT_EQ(initialize(clean).status, 0);
  const SampleSnapshot expected = snapshot(clean);
  ASSERT_GT(expected.profile.rows.at("investment_account_balance_statement"), 0);
  ASSERT_GT(expected.profile.rows.at("credit_card_transactions"), 0);

  // The server's clean start, once for the suite.
  static const SampleSnapshot served = [&] {
    const fs::path where = folder("clean-server");
    start_and_stop_server(where);
    return snapshot(where);
  }();
  EXPECT_EQ(served.profile.rows.at("all_actual_transactions"), expected.profile.rows.at("all_actual_transactions"));

  const fs::path killed = folder("killed");
  if (GetParam() % 2 == 1) {
    auto server = serve(killed, stop("KILL"));
    EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(120)), 128 + SIGKILL) << server->out();
    EXPECT_EQ(server->err().find("Running on"), std::string::npos);
  } else {
    EXPECT_EQ(initialize(killed, stop("KILL")).status, -1);  // ended by the signal
  }
  expect_versioned(killed);

  const fs::path by_tool = folder("by-tool");
  const fs::path by_server = folder("by-server");
  fs::copy(killed, by_tool, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(killed, by_server, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  auto repaired = initialize(by_tool);
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(snapshot(by_tool), expected);

  start_and_stop_server(by_server);
  expect_versioned(by_server);
  EXPECT_EQ(snapshot(by_server), served);

  // SIGTERM there: the bootstrap runs to its end, then the save and a clean
  // exit.
  const fs::path stopped = folder("stopped");
  auto server = serve(stopped, stop("TERM"));
  EXPECT_EQ(server->wait_for_exit(std::chrono::seconds(120)), 0) << server->out();
  EXPECT_NE(server->out().find("[shutdown] Save complete."), std::string::npos) << server->out();
  expect_versioned(stopped);
  EXPECT_EQ(snapshot(stopped), served);
}

INSTANTIATE_TEST_SUITE_P(EachStep, BootstrapInterruption, ::testing::Range(1, SAMPLE_BOOTSTRAP_STEPS + 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "AfterStep" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace corvane::testing
