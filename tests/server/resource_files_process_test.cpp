// The real program with one of its reference files broken from the start:
// the statement configuration or the preset growth-rate table missing, a
// folder, or a file the program may not read. Each answer that needs the
// file says so in a person's words, naming the file but not where it lies;
// the answers that need it not keep working; and no answer of any route
// shows SQLite's or the C++ library's own text. The server's log keeps the
// whole path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "json_client.h"
#include "program_install.h"
#include "server/routes.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kConfig = "statement_parser_config.yaml";
constexpr const char* kRates = "preset_scenario_growth_rates.csv";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct Break {
  std::string file;  // kConfig or kRates
  std::string how;   // "missing", "folder", "unreadable"
  // What every answer that needs the file says.
  std::string message;
};

void PrintTo(const Break& b, std::ostream* os) { *os << b.file << " " << b.how; }

std::string case_name(const ::testing::TestParamInfo<Break>& info) {
  return std::string(info.param.file == kConfig ? "Configuration" : "PresetRates") + "_" + info.param.how;
}

// Texts of SQLite, the C++ library and the YAML reader that no answer shows.
const std::vector<std::string> kLibraryTexts = {"no such table", "basic_filebuf", "underflow error", "ios_base",
                                                "Is a directory", "No such file or directory", "Permission denied",
                                                "filesystem error", "yaml-cpp"};

class BrokenResourceFile : public ::testing::TestWithParam<Break> {};

TEST_P(BrokenResourceFile, EveryAnswerThatNeedsItSaysWhyAndNoneShowsALibrarysText) {
  const Break& b = GetParam();
  TempDir dir;
  const fs::path program = install_program(dir / "install");
  const fs::path file = dir / "install" / "backend" / "reference" / b.file;
  std::vector<std::string> args = serving_args(dir / "budget.db");
  fs::path run = program;
  if (b.how == "missing") {
    fs::remove(file);
  } else if (b.how == "folder") {
    fs::remove(file);
    fs::create_directory(file);
  } else {
    fs::permissions(file, fs::perms::none);
    // The super-user reads any file unless it gives up that right.
    std::vector<std::string> reader = {"/bin/cat", file.string()};
    if (::geteuid() == 0) {
      if (!fs::exists(kSetpriv)) GTEST_SKIP() << "the super-user reads a file of mode 000, and there is no setpriv";
      const std::vector<std::string> wrap = {kSetpriv, "--bounding-set", "-dac_override,-dac_read_search"};
      reader.insert(reader.begin(), wrap.begin(), wrap.end());
      args.insert(args.begin(), program.string());
      args.insert(args.begin(), wrap.begin() + 1, wrap.end());
      run = kSetpriv;
    }
    if (run_tool(reader, dir.path()).status == 0) GTEST_SKIP() << "a file of mode 000 can still be read here";
  }
  ServerProcess server(run, args, private_env(dir.path()));
  auto port = server.wait_until_listening();
  ASSERT_TRUE(port) << server.out() << server.err();
  JsonClient client(*port, std::chrono::seconds(120));
  ASSERT_EQ(client.get("/api/profiles").status, 200);

  // The failure is said in the person's words, under the route's failure key.
  auto says = [&](const std::string& what, const Reply& r, const char* key) {
    EXPECT_EQ(r.status, 500) << what << ": " << r.text;
    EXPECT_EQ(r.body.value("success", true), false) << what << ": " << r.text;
    EXPECT_EQ(r.body.value(key, ""), b.message) << what << ": " << r.text;
  };
  auto works = [&](const std::string& what, const Reply& r) {
    EXPECT_EQ(r.status, 200) << what << ": " << r.text;
    EXPECT_EQ(r.body.value("success", false), true) << what << ": " << r.text;
  };
  const httplib::MultipartFormDataItems chase = {
      {"file",
       "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
       "CREDIT,03/01/2026,PAYROLL,\"2,000.00\",ACH_CREDIT,\"2,000.00\",\n",
       "march.csv", "text/csv"},
      {"institution_name", "Chase", "", ""},
      {"account_type", "checking_account", "", ""}};
  const std::string year = std::to_string(clock::current_year() + 1);

  if (b.file == kConfig) {
    // Missing, the configuration routes list nothing, as before, and say
    // why; a file that cannot be read is never taken for an empty one.
    for (const auto& [route, member] : std::vector<std::pair<std::string, std::string>>{
             {"/api/statement-config", "config"}, {"/api/institutions", "institutions"}}) {
      const Reply r = client.get(route);
      if (b.how == "missing") {
        works(route, r);
        EXPECT_TRUE(r.body[member].empty()) << r.text;
        EXPECT_EQ(r.body.value("problem", ""), b.message) << r.text;
      } else {
        says(route, r, "error");
      }
    }
    // A file's preview shows its columns and rows, and says why nothing is guessed.
    const Reply preview = client.post("/api/upload-transactions/preview?profile_id=1",
                                      {{"head", "Date,Description,Amount\n03/01/2026,PAYROLL,2000.00\n"},
                                       {"complete", true},
                                       {"file_name", "march.csv"}});
    works("POST /api/upload-transactions/preview", preview);
    EXPECT_EQ(preview.body["columns"], (json{"Date", "Description", "Amount"})) << preview.text;
    EXPECT_EQ(preview.body.value("config_problem", ""), b.message) << preview.text;
    // Every manager needs it: the upload (never "Institution 'Chase' not
    // found in config"), the ledger, and the custom rows, whose tables the
    // set-up it stopped never made.
    says("POST /api/upload-transactions", client.post_form("/api/upload-transactions?profile_id=1", chase), "error");
    says("GET /api/data", client.get("/api/data?profile_id=1"), "message");
    says("GET /api/data/rollups", client.get("/api/data/rollups?profile_id=1"), "message");
    says("GET /api/forecast", client.get("/api/forecast?profile_id=1"), "message");
    says("GET /api/forecast/custom-rows", client.get("/api/forecast/custom-rows?profile_id=1"), "error");
    says("POST /api/forecast/custom-rows",
         client.post("/api/forecast/custom-rows?profile_id=1", {{"metric", "Income"}}), "error");
    // The start-up warm-up failed: the profile reads out of date.
    EXPECT_EQ(client.get("/api/data/status?profile_id=1").body.value("derived_out_of_date", false), true);
    // What needs only the rules, the settings or the rates goes on.
    works("GET /api/forecast/parameters", client.get("/api/forecast/parameters?profile_id=1"));
    works("GET /api/forecast/ui-parameters", client.get("/api/forecast/ui-parameters?profile_id=1"));
    works("GET /api/forecast/preset-growth-rates",
          client.get("/api/forecast/preset-growth-rates?preset_scenario=Base%20-%20Stable&year=" + year));
  } else {
    // A market preset's figures need the table; the Custom preset's and
    // the ledger's do not.
    says("GET /api/forecast (Base - Stable)",
         client.get("/api/forecast?profile_id=1&preset_scenario=Base%20-%20Stable"), "message");
    says("GET /api/forecast/preset-growth-rates",
         client.get("/api/forecast/preset-growth-rates?preset_scenario=Base%20-%20Stable&year=" + year), "error");
    says("GET /api/forecast/preset-growth-rates-series",
         client.get("/api/forecast/preset-growth-rates-series?preset_scenario=Base%20-%20Stable"), "error");
    works("GET /api/forecast", client.get("/api/forecast?profile_id=1"));
    works("GET /api/forecast/preset-growth-rates-series (Custom)",
          client.get("/api/forecast/preset-growth-rates-series?preset_scenario=Custom&profile_id=1"));
    works("GET /api/data/status", client.get("/api/data/status?profile_id=1"));
    works("POST /api/forecast/scenario-analysis", client.post("/api/forecast/scenario-analysis?profile_id=1"));
    works("POST /api/upload-transactions", client.post_form("/api/upload-transactions?profile_id=1", chase));
  }

  // The grid's cells of this profile (the market presets', and with the
  // configuration broken every one) fail on the worker with the same words.
  works("POST /api/forecast/scenario-analysis/compute",
        client.post("/api/forecast/scenario-analysis/compute?profile_id=1"));
  Reply progress;
  ASSERT_TRUE(eventually(
      [&] {
        progress = client.get("/api/forecast/scenario-analysis/progress?profile_id=1");
        const json& p = progress.body["progress"];
        return !p.value("running", true) && p.value("pending", 1) == 0;
      },
      std::chrono::seconds(180)))
      << progress.text;
  EXPECT_EQ(progress.body["progress"].value("error", ""), b.message) << progress.text;

  // Every route of the index, asked as a client would: whatever fails names
  // no folder of the machine and shows no library's text.
  const std::vector<std::string> machine = {dir.path().string(), CORVANE_SOURCE_ROOT, "/backend/reference"};
  auto plain = [&](const std::string& what, const Reply& r) {
    for (const auto& p : machine) EXPECT_EQ(r.text.find(p), std::string::npos) << what << " names " << p << ": " << r.text;
    for (const auto& t : kLibraryTexts)
      EXPECT_EQ(r.text.find(t), std::string::npos) << what << " shows \"" << t << "\": " << r.text;
  };
  plain("the scenario progress", progress);
  int asked = 0;
  for (const server::RouteSpec& route : server::route_index()) {
    std::string path(route.path);
    for (auto at = path.find('<'); at != std::string::npos; at = path.find('<'))
      path.replace(at, path.find('>', at) - at + 1, path.compare(at, 5, "<int:") == 0 ? "1" : "r1");
    const std::string url = path + "?profile_id=1";
    for (std::string_view method : route.methods) {
      const std::string what = std::string(method) + " " + path;
      Reply r;
      if (method == "GET")
        r = client.get(url);
      else if (method == "DELETE")
        r = client.del(url);
      else if (method == "PATCH")
        r = client.patch(url, {{"profile_id", 1}});
      else if (path == "/api/upload-transactions")
        r = client.post_form(url, chase);
      else
        r = client.post(url, {{"profile_id", 1}});
      EXPECT_NE(r.status, 0) << what;
      plain(what, r);
      ++asked;
    }
  }
  EXPECT_GT(asked, 60);
  // The log keeps the whole path, for whoever reads it.
  EXPECT_NE(server.out().find(file.string()), std::string::npos) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

const std::string kConfigUnread = std::string("The statement configuration ") + kConfig + " could not be read: ";
const std::string kRatesUnread = std::string("The preset growth-rate table ") + kRates + " could not be read: ";
const std::string kDenied = "the program is not allowed to read it (permission denied)";

INSTANTIATE_TEST_SUITE_P(
    , BrokenResourceFile,
    ::testing::Values(Break{kConfig, "missing", std::string("Config file not found: ") + kConfig},
                      Break{kConfig, "folder", kConfigUnread + "it is a folder, not a file"},
                      Break{kConfig, "unreadable", kConfigUnread + kDenied},
                      Break{kRates, "missing", kRatesUnread + "it is missing"},
                      Break{kRates, "folder", kRatesUnread + "it is a folder, not a file"},
                      Break{kRates, "unreadable", kRatesUnread + kDenied}),
    case_name);

}  // namespace
}  // namespace corvane::testing
