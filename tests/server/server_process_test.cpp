// The real program started as a server on a free port over a temporary
// database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <regex>

#include "common/clock.h"
#include "common/server_file_lock.h"
#include "common/sqlite.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

class ServerProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() { return private_env(dir.path()); }
  std::unique_ptr<ServerProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), "--server");
    return std::make_unique<ServerProcess>(corvane_program(), std::move(args), env());
  }
  std::unique_ptr<ServerProcess> start_serving(const std::filesystem::path& db) {
    return std::make_unique<ServerProcess>(corvane_program(), serving_args(db), env());
  }

  TempDir dir;
};

// The lines that begin with `prefix`, in order. The Sample grid is computed
// on a background thread once the server listens, and its progress lines may
// land between or after the start-up and shutdown lines.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ServerProcessTest, StartsWithTheProgressLinesInOrderAndStopsOnSigterm) {
  auto db = dir / "not" / "yet" / "there" / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  // Standard output is a pipe of its own: its last start-up line may still be
  // on its way when the "Running on" line has arrived.
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  EXPECT_TRUE(std::filesystem::is_directory(db.parent_path()));
  // What it created on the new path is readable by its owner only (a request
  // keeps a connection open, with the log and the index beside the file).
  httplib::Client client("127.0.0.1", *port);
  auto listed = client.Get("/api/profiles");
  ASSERT_TRUE(listed && listed->status == 200);
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
  };
  for (auto folder = db.parent_path(); folder != dir.path(); folder = folder.parent_path())
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const std::string& file : {db.string(), db.string() + "-wal", db.string() + "-shm",
                                  (db.parent_path() / "budget.forecast-rules.yaml").string()})
    EXPECT_EQ(mode_of(file), 0600u) << file;

  const std::string secs = "\\(\\d+\\.\\ds\\)";
  const std::vector<std::string> expected = {
      "\\[startup\\] booting: importing modules\u2026",
      "\\[startup\\] imports complete " + secs,
      // The database file it opened, named since a typo in the configuration
      // file could open another one without a word.
      "\\[startup\\] database file: /.*/not/yet/there/budget\\.db",
      "\\[startup\\] step 1/5: Detecting transfers & unrealized gains",
      "\\[startup\\]   done " + secs,
      "\\[startup\\] step 2/5: Rebuilding split/amortized transactions",
      "\\[startup\\]   done " + secs,
      "\\[startup\\] step 3/5: Building balance & cashflow rollups",
      "\\[startup\\]   done " + secs,
      "\\[startup\\] step 4/5: Loading transactions",
      "\\[startup\\]   done " + secs,
      "\\[startup\\] step 5/5: Loading forecast",
      "\\[startup\\]   done " + secs,
      "\\[startup\\] All caches ready\\. " + secs,
  };
  auto lines = lines_starting(server->out_lines(), "[startup]");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected[0])));
  // Module sub-lines (and, on a slow machine, the wait for the pre-load)
  // sit between the first line and "imports complete"; from there on every
  // line is one of the table, in order.
  std::size_t i = 1;
  while (i < lines.size() && lines[i].rfind("[startup]   ", 0) == 0) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("\\[startup\\]   (.+ imported in \\d+\\.\\ds|waited "
                                                      "\\d+\\.\\ds for backend pre-imports)")))
        << lines[i];
    ++i;
  }
  for (std::size_t k = 1; k < expected.size(); ++k, ++i) {
    ASSERT_LT(i, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[k]))) << lines[i];
  }
  EXPECT_EQ(i, lines.size()) << server->out();
  EXPECT_NE(server->err().find("Running on http://127.0.0.1:"), std::string::npos);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
  lines = lines_starting(server->out_lines(), "[shutdown]");
  EXPECT_EQ(lines, (std::vector<std::string>{"[shutdown] Saving forecast data before exit \u2026",
                                             "[shutdown] Save complete."}));
}

// A start names the database file it opens; a configuration file that
// names none (unreadable, or its key misspelt) says so, since the default
// database it then opens shows a person an empty program.
TEST_F(ServerProcessTest, StartUpNamesItsDatabaseFileAndAConfigurationFileThatNamesNone) {
  namespace fs = std::filesystem;
  const fs::path config_dir = dir / "config";  // FENNICK_CONFIG_DIR of private_env
  fs::create_directories(config_dir);
  const std::string config = (fs::weakly_canonical(config_dir) / "config.json").string();
  const std::string fallback = (fs::weakly_canonical(config_dir) / "corvane_budgeting.db").string();
  const std::string chosen = (fs::weakly_canonical(dir.path()) / "chosen.db").string();
  const std::string the_default = "[startup] database file: " + fallback + " (the default)";
  struct Case {
    const char* name;
    std::string text;
    // Each line as its start and its end (the reader's own words between).
    std::vector<std::pair<std::string, std::string>> lines;
  };
  const std::vector<Case> cases = {
      {"a comma too many",
       "{\n  \"database_path\": \"" + chosen + "\",\n}\n",
       {{the_default, ""},
        {"[startup]   configuration file " + config + " could not be read (it is not valid JSON: parse error at line 3",
         "): the default database file is opened"}}},
      {"a misspelt key",
       "{\n  \"databse_path\": \"" + chosen + "\"\n}\n",
       {{the_default, ""},
        {"[startup]   configuration file " + config +
             " names no database file (no text under \"database_path\"): the default database file is opened",
         ""}}},
      {"a readable file",
       "{\n  \"database_path\": \"" + chosen + "\"\n}\n",
       {{"[startup] database file: " + chosen + " (named in " + config + ")", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config_dir / "config.json", c.text);
    // No database on the command line nor in FENNICK_DB_PATH: the server
    // takes the configuration file's.
    auto server = start({"--no-framework-debug", "--port", "0"});
    ASSERT_TRUE(server->wait_until_listening()) << server->out() << server->err();
    std::vector<std::string> lines;
    for (const auto& l : server->out_lines())
      if (l.find("database file") != std::string::npos || l.find("configuration file") != std::string::npos)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), c.lines.size()) << server->out();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& [start, end] = c.lines[i];
      EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
      EXPECT_TRUE(lines[i].size() >= start.size() + end.size() &&
                  lines[i].compare(lines[i].size() - end.size(), end.size(), end) == 0)
          << lines[i];
      if (end.empty()) {
        EXPECT_EQ(lines[i], start);
      }
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_for_exit(), 0);
  }
  EXPECT_TRUE(fs::exists(fallback));
  EXPECT_TRUE(fs::exists(chosen));
}

TEST_F(ServerProcessTest, IncompatibleDatabaseEndsWithStatusOneBeforeListening) {
  auto db = dir / "newer.db";
  {
    db::Connection c(db);
    c.exec("CREATE TABLE t (x); PRAGMA user_version = 7;");
  }
  auto server = start_serving(db);
  EXPECT_EQ(server->wait_for_exit(), 1);
  EXPECT_NE(server->err().find("Database schema version 7 is not supported; this app requires 1."),
            std::string::npos);
  EXPECT_EQ(server->err().find("Running on"), std::string::npos);
  EXPECT_EQ(server->out().find("[startup] step"), std::string::npos);
  EXPECT_NE(server->out().find("[startup] imports complete"), std::string::npos);
}

TEST_F(ServerProcessTest, ADamagedDatabaseEndsWithStatusOneBeforeListeningAndIsLeftAsItWas) {
  for (double at : {0.30, 0.95}) {
    auto db = dir / ("damaged-" + std::to_string(static_cast<int>(at * 100)) + ".db");
    write_filled_database(db);
    damage_file(db, at);
    const std::string bytes = read_text(db);
    auto server = start_serving(db);
    EXPECT_EQ(server->wait_for_exit(), 1) << at;
    EXPECT_NE(server->err().find("IncompatibleDatabaseError: This database file is damaged and cannot be used ("),
              std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("Running on"), std::string::npos);
    EXPECT_EQ(server->out().find("[startup] step"), std::string::npos);
    EXPECT_TRUE(read_text(db) == bytes) << at;
  }
}

TEST_F(ServerProcessTest, OnlyAFreshFileIsStampedAndARestartIsAccepted) {
  auto db = dir / "budget.db";
  auto version = [&] {
    db::Connection c(db, db::OpenMode::ReadOnly);
    return c.scalar("PRAGMA user_version")->as_int();
  };
  for (int run = 0; run < 2; ++run) {
    auto server = start_serving(db);
    ASSERT_TRUE(server->wait_until_listening()) << server->out() << server->err();
    ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
    EXPECT_EQ(server->out().find("ensure_sample_profile failed"), std::string::npos) << server->out();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_for_exit(), 0);
    EXPECT_EQ(version(), 1);
    // The forecast warm-up gave profile 1 the base seed rules, in the live
    // rule file beside this database.
    auto live = testing::read_text(dir / "budget.forecast-rules.yaml");
    EXPECT_NE(live.find("live_parameters"), std::string::npos);
  }
  {
    db::Connection c(db);
    c.exec("PRAGMA user_version = 0");  // an unversioned file of an earlier release
  }
  auto server = start_serving(db);
  ASSERT_TRUE(server->wait_until_listening()) << server->out() << server->err();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
  EXPECT_EQ(version(), 0);
}

// The launcher's stop sends its SIGTERM also when the server is saving
// already (a desktop session's end sent the server one of its own): that one
// never cuts the save short, while a second signal from anyone else still
// ends the server at once.
TEST_F(ServerProcessTest, TheLaunchersSigtermDuringTheSaveLetsItFinish) {
  const struct {
    const char* what;
    bool from_launcher;
    int status;
  } cases[] = {
      {"from the launcher", true, 0},
      {"from another process", false, 128 + SIGTERM},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir where;
    auto env = private_env(where.path());
    // This test is the server's launcher.
    env["CORVANE_LAUNCHER_PID"] = std::to_string(::getpid());
    // The server's first SIGTERM comes after the first step of its Sample
    // bootstrap, which its save then waits for.
    env["CORVANE_TEST_BOOTSTRAP_SIGNAL"] = "1:TERM";
    ServerProcess server(corvane_program(), serving_args(where.path() / "budget.db"), env);
    ASSERT_TRUE(server.wait_for_stdout("[shutdown] Saving forecast data before exit")) << server.out();
    if (k.from_launcher) {
      server.signal(SIGTERM);
    } else {
      const pid_t other = ::fork();
      if (other == 0) {
        ::kill(server.pid(), SIGTERM);
        ::_exit(0);
      }
      ASSERT_GT(other, 0);
      ::waitpid(other, nullptr, 0);
    }
    ASSERT_EQ(server.out().find("[shutdown] Save complete."), std::string::npos)
        << "the save was over before the second signal came";
    EXPECT_EQ(server.wait_for_exit(), k.status) << server.out();
    EXPECT_EQ(server.out().find("[shutdown] Save complete.") != std::string::npos, k.from_launcher) << server.out();
  }
}

// A second server on a held database file refuses to start, whatever path
// it is given: the same one (it names the first), a hard link, a symbolic
// link or a path through another folder.
TEST_F(ServerProcessTest, ASecondServerOnAHeldDatabaseRefusesToStartAndNamesTheFirst) {
  auto db = dir / "budget.db";
  auto first = start_serving(db);
  auto port = first->wait_until_listening();
  ASSERT_TRUE(port) << first->out() << first->err();
  auto second = start_serving(db);
  EXPECT_EQ(second->wait_for_exit(), 1);
  EXPECT_NE(second->err().find("is in use by another Corvane server (process " + std::to_string(first->pid()) +
                               ", port " + std::to_string(*port) + ")"),
            std::string::npos)
      << second->err();
  EXPECT_EQ(second->err().find("Running on"), std::string::npos);
  EXPECT_EQ(second->out().find("[startup] step"), std::string::npos);
  // Every other path to the same file meets the same lock. A hard link is
  // the file under another name; the others resolve to the first's path.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_hard_link(db, dir / "elsewhere" / "linked.db");
  std::filesystem::create_symlink(db, dir / "elsewhere" / "pointer.db");
  const std::string first_named = "(process " + std::to_string(first->pid()) + ", port " + std::to_string(*port) + ")";
  const struct {
    std::filesystem::path path;
    std::string holder;
  } others[] = {
      {dir / "elsewhere" / "linked.db", "(which serves the same file under another path)"},
      {dir / "elsewhere" / "pointer.db", first_named},
      {dir / "elsewhere" / ".." / "budget.db", first_named},
  };
  for (const auto& other : others) {
    auto another = start_serving(other.path);
    EXPECT_EQ(another->wait_for_exit(), 1) << other.path;
    EXPECT_NE(another->err().find("is in use by another Corvane server " + other.holder), std::string::npos)
        << other.path << ": " << another->err();
    EXPECT_EQ(another->err().find("Running on"), std::string::npos) << other.path;
  }
  // The first one serves on; once it has ended, a server starts on the file.
  httplib::Client http("127.0.0.1", *port);
  auto r = http.Get("/api/profiles");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_for_exit(), 0);
  auto third = start_serving(dir / "elsewhere" / "linked.db");
  EXPECT_TRUE(third->wait_until_listening()) << third->out() << third->err();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait_for_exit(), 0);
}

// A second server takes the lock before it reads anything of the file: a
// file another server writes can be read in the middle of its writes (and,
// under another name, without its log) and look damaged, and a person told
// to restore a backup may throw good data away. Here the file is held by
// this process, as a server holds it, and reads as damaged from outside.
TEST_F(ServerProcessTest, ASecondServerAsksForTheLockBeforeItReadsTheFile) {
  const auto db = dir / "held.db";
  write_filled_database(db);
  damage_file(db, 0.30);
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server_file_lock::take_serving_lock(fd));
  auto second = start_serving(db);
  EXPECT_EQ(second->wait_for_exit(), 1);
  EXPECT_NE(second->err().find("is in use by another Corvane server"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("damaged"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("IncompatibleDatabaseError"), std::string::npos) << second->err();
  // Nothing of the file was read: not even the line naming it.
  EXPECT_EQ(second->out().find("[startup] database file:"), std::string::npos) << second->out();
  ::close(fd);
  // Once nobody holds it, the server reads it and refuses it as damaged.
  auto third = start_serving(db);
  EXPECT_EQ(third->wait_for_exit(), 1);
  EXPECT_NE(third->err().find("damaged"), std::string::npos) << third->err();
}

// What the README's run command starts: the server on the default database
// of the configuration folder.
TEST_F(ServerProcessTest, TheRunCommandServesTheSampleProfileAndSavesTheForecastOnSigterm) {
  auto server = start({"--no-framework-debug", "--port", "0"});
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  EXPECT_EQ(server->out().find("failed"), std::string::npos) << server->out();

  const auto db = dir / "config" / "corvane_budgeting.db";
  auto count = [&](const std::string& sql) {
    db::Connection c(db, db::OpenMode::ReadOnly);
    return c.scalar(sql)->as_int();
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE id = 2 AND name = 'Sample'"), 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 2"), 0);

  httplib::Client http("127.0.0.1", *port);
  auto got = http.Get("/api/forecast/ui-parameters?profile_id=2");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  auto body = json::parse(got->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_TRUE(std::regex_match(body["parameters"]["birthdate_ymd"].get<std::string>(),
                               std::regex("\\d{4}-06-15")))
      << got->body;

  // The warm-up's forecast of profile 1 lives in memory until the shutdown
  // saves it.
  const std::string stored = "SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1";
  EXPECT_EQ(count(stored), 0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
  EXPECT_EQ(server->out().find("ForecastService save failed"), std::string::npos) << server->out();
  EXPECT_GT(count(stored), 0);
}

TEST_F(ServerProcessTest, BadCommandLinesEndWithAUsageMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"}, {"--port", "5002.5"}, {"--unknown"}, {"--no-framework-debug", "--db-path"}};
  for (const auto& args : cases) {
    auto server = start(args);
    int status = server->wait_for_exit();
    EXPECT_NE(status, 0) << args[0];
    EXPECT_NE(status, -1) << args[0];
    EXPECT_NE(server->err().find("Usage: serve"), std::string::npos) << server->err();
    EXPECT_EQ(server->out().find("[startup] step"), std::string::npos);
  }
}

TEST_F(ServerProcessTest, AnswersPagesAndSettingsAndRefusesForeignHostsAndOrigins) {
  auto server = start_serving(dir / "budget.db");
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  httplib::Client http("127.0.0.1", *port);
  const std::string own = "127.0.0.1:" + std::to_string(*port);

  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("Corvane Budgeting"), std::string::npos);

  // A profile without a row answers the defaults (2 is the Sample, which has its birthday).
  auto got = http.Get("/api/forecast/ui-parameters?profile_id=3");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(json::parse(got->body),
            json::parse(R"({"success": true, "parameters": {"birthdate_ymd": "", "plan_end_year": null,
              "retirement_year": null, "inflation_pct": 2.0, "inflation_adjusted": 0,
              "preset_scenario": "Custom", "forecast_version": "", "scenario_selection": {},
              "balance_basis": "actuals", "updated_at": null}})"));
  // Keys come out sorted.
  EXPECT_LT(got->body.find("\"parameters\""), got->body.find("\"success\""));

  // Out-of-range values are clamped.
  const int year = clock::current_year();
  json post = {{"profile_id", 3}, {"inflation_pct", 150}, {"plan_end_year", 1990},
               {"retirement_year", year + 300}, {"preset_scenario", ""}};
  auto saved = http.Post("/api/forecast/ui-parameters", post.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto p = json::parse(saved->body)["parameters"];
  EXPECT_EQ(p["inflation_pct"], 100.0);
  EXPECT_EQ(p["plan_end_year"], year);
  EXPECT_EQ(p["retirement_year"], year + 200);
  EXPECT_EQ(p["preset_scenario"], "Custom");
  EXPECT_FALSE(p.contains("updated_at"));
  got = http.Get("/api/forecast/ui-parameters?profile_id=3");
  p = json::parse(got->body)["parameters"];
  EXPECT_EQ(p["inflation_pct"], 100.0);
  EXPECT_TRUE(p["updated_at"].is_string());

  auto bad = http.Post("/api/forecast/ui-parameters?profile_id=3", R"({"birthdate_ymd": "1980-1-01"})",
                       "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body), json::parse(R"({"success": false, "error": "birthdate_ymd must be YYYY-MM-DD"})"));

  // Host: only names of this server with its port.
  struct HostCase {
    std::string host;
    int status;
  } hosts[] = {{"evil.example", 403},
               {"evil.example:" + std::to_string(*port), 403},
               {"127.0.0.1:" + std::to_string(*port + 1), 403},
               {"localhost:" + std::to_string(*port), 200},
               {"LOCALHOST:" + std::to_string(*port), 200},
               {own, 200}};
  for (const auto& hc : hosts) {
    auto r = http.Get("/api/forecast/ui-parameters", {{"Host", hc.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, hc.status) << hc.host;
    if (hc.status == 403) {
      EXPECT_EQ(json::parse(r->body)["success"], false);
    }
  }

  // Origin: a state-changing request from another site is refused and writes nothing.
  json change = {{"profile_id", 3}, {"inflation_pct", 5}};
  auto foreign = http.Post("/api/forecast/ui-parameters", {{"Origin", "http://evil.example"}}, change.dump(),
                           "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto body = json::parse(foreign->body);
  EXPECT_EQ(body["success"], false);
  EXPECT_TRUE(body["error"].is_string());
  got = http.Get("/api/forecast/ui-parameters?profile_id=3");
  EXPECT_EQ(json::parse(got->body)["parameters"]["inflation_pct"], 100.0);

  // A read from another site's page is not refused by the Origin rule; the
  // server's own page may change data.
  auto read = http.Get("/api/forecast/ui-parameters?profile_id=3", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(read->status, 200);
  auto mine = http.Post("/api/forecast/ui-parameters", {{"Origin", "http://" + own}}, change.dump(),
                        "application/json");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(json::parse(mine->body)["parameters"]["inflation_pct"], 5.0);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

TEST_F(ServerProcessTest, DebugModeSupervisesOneServingChild) {
  auto server = start({"--port", "0", "--db-path", (dir / "budget.db").string()});
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  const std::string out = server->out();
  EXPECT_EQ(count_of(out, "[startup] booting: importing modules"), 2u);
  EXPECT_EQ(count_of(out, "[startup] imports complete"), 2u);
  EXPECT_EQ(count_of(out, "[startup] step 1/5"), 1u);
  EXPECT_EQ(count_of(out, "[startup] All caches ready."), 1u);

  // The supervisor ends by the signal; its serving child follows it.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 128 + SIGTERM);
  httplib::Client http("127.0.0.1", *port);
  http.set_connection_timeout(1);
  bool stopped = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!stopped && std::chrono::steady_clock::now() < until) {
    stopped = !http.Get("/");
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace corvane::testing
