// The request path of the real program: shutdown on Ctrl-C with the database
// file left whole, body limits, bodies of the wrong shape,
// JSON nested too deeply on every route, requests beside idle connections,
// after a connection burst and beside slow uploads, the write-ahead log
// between requests, and a database it cannot write.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "raw_http.h"
#include "server/routes.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

class RequestPathProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() { return private_env(dir.path()); }
  std::unique_ptr<ServerProcess> start_serving(const std::filesystem::path& db, std::vector<std::string> wrap = {}) {
    std::vector<std::string> args = serving_args(db);
    std::filesystem::path program = corvane_program();
    if (!wrap.empty()) {
      // The wrapper program runs the server.
      args.insert(args.begin(), program.string());
      args.insert(args.begin(), wrap.begin() + 1, wrap.end());
      program = wrap.front();
    }
    return std::make_unique<ServerProcess>(program, std::move(args), env());
  }
  std::int64_t count(const std::filesystem::path& db, const std::string& sql) {
    db::Connection c(db, db::OpenMode::ReadOnly);
    return c.scalar(sql)->as_int();
  }

  TempDir dir;
};

// A copy of the database file alone, as a backup copies it: beside it no
// write-ahead log.
std::filesystem::path copy_alone(const std::filesystem::path& db, const std::filesystem::path& into) {
  std::filesystem::create_directories(into);
  std::filesystem::copy_file(db, into / db.filename());
  return into / db.filename();
}

// The stop saves the forecast into the database file and leaves no
// write-ahead log that holds any of it: a copy of the file alone holds the
// upload before the stop and the forecast the stop saved. A large import
// leaves the file whole already before the stop (every import counts as
// large here).
TEST_F(RequestPathProcessTest, CtrlCSavesTheForecastAndLeavesTheDatabaseFileWhole) {
  const auto db = dir / "budget.db";
  auto e = env();
  e["CORVANE_TEST_LARGE_LOG_BYTES"] = "1";
  auto server = std::make_unique<ServerProcess>(corvane_program(), serving_args(db), e);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  const std::string stored = "SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1";
  const std::string uploaded = "SELECT COUNT(*) FROM checking_account_transactions WHERE profile_id = 1";
  EXPECT_EQ(count(db, stored), 0);

  // 12 checking rows of one month, each its own.
  std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  for (int i = 1; i <= 12; ++i)
    csv += fmt::format("DEBIT,03/{:02}/2024,SHOP {},-{}.00,ACH,{}.00,\n", i, i, i, 1000 - i * (i + 1) / 2);
  httplib::Client http("127.0.0.1", *port);
  http.set_read_timeout(120);
  httplib::MultipartFormDataItems form = {{"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"file", csv, "march.csv", "text/csv"}};
  auto up = http.Post("/api/upload-transactions?profile_id=1", form);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  ASSERT_EQ(json::parse(up->body)["count"], 12);
  EXPECT_EQ(count(copy_alone(db, dir / "after-upload"), uploaded), 12);

  server->signal(SIGINT);
  EXPECT_EQ(server->wait_for_exit(), 0);
  std::vector<std::string> shutdown;
  for (const auto& l : server->out_lines())
    if (l.rfind("[shutdown]", 0) == 0) shutdown.push_back(l);
  EXPECT_EQ(shutdown, (std::vector<std::string>{"[shutdown] Saving forecast data before exit \u2026",
                                                "[shutdown] Save complete."}));
  std::error_code ec;
  const auto log = std::filesystem::path(db.string() + "-wal");
  EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log, ec) == 0)
      << std::filesystem::file_size(log, ec) << " bytes of log";
  const auto copy = copy_alone(db, dir / "after-stop");
  EXPECT_GT(count(copy, stored), 0);
  EXPECT_EQ(count(copy, uploaded), 12);
}

// In the HTTP layer's debug mode, Ctrl-C reaches the serving child once
// (through its supervisor), which saves; the supervisor ends with its status.
TEST_F(RequestPathProcessTest, CtrlCInDebugModeSavesThroughTheServingChild) {
  const auto db = dir / "budget.db";
  auto server = std::make_unique<ServerProcess>(
      corvane_program(), std::vector<std::string>{"--server", "--port", "0", "--db-path", db.string()}, env());
  ASSERT_TRUE(server->wait_until_listening()) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_for_exit(), 0);
  EXPECT_NE(server->out().find("[shutdown] Save complete."), std::string::npos) << server->out();
  EXPECT_GT(count(db, "SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1"), 0);
}

TEST_F(RequestPathProcessTest, AnOversizedJsonBodyIsRefusedWithTheRoutesFailureShapeAndWritesNothing) {
  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  httplib::Client http("127.0.0.1", *port);
  http.set_keep_alive(true);
  http.set_read_timeout(60);
  http.set_write_timeout(60);

  json body = {{"profile_id", 3}, {"inflation_pct", 7}, {"padding", std::string(2u << 20, 'x')}};
  const std::string text = body.dump();
  auto settings_of_3 = [&] {
    auto got = http.Get("/api/forecast/ui-parameters?profile_id=3");
    EXPECT_TRUE(got);
    return got ? json::parse(got->body)["parameters"] : json();
  };

  // Declared with Content-Length: refused before it is read; the connection
  // goes on serving.
  auto refused = http.Post("/api/forecast/ui-parameters", text, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  auto answer = json::parse(refused->body);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "The request body is too large (the limit is 1 MiB).");
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(settings_of_3()["updated_at"], nullptr);

  // Sent in chunks of unknown total length: refused once 1 MiB has arrived.
  auto chunked = http.Post(
      "/api/forecast/ui-parameters",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < text.size()) sink.write(text.data() + offset, std::min<size_t>(64 * 1024, text.size() - offset));
        else sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(json::parse(chunked->body)["success"], false);
  EXPECT_EQ(settings_of_3()["updated_at"], nullptr);

  // A body within the limit is taken.
  json small = {{"profile_id", 3}, {"inflation_pct", 7}, {"padding", std::string(512u << 10, 'x')}};
  auto saved = http.Post("/api/forecast/ui-parameters", small.dump(), "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(settings_of_3()["inflation_pct"], 7.0);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

// Every route of the index, whatever its method, meets JSON nested 100,000
// levels deep (under a key no route reads) with a 400 in its own failure
// shape, and the server serves on.
TEST_F(RequestPathProcessTest, DeeplyNestedJsonIsRefusedOnEveryRouteAndTheServerServesOn) {
  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  httplib::Client http("127.0.0.1", *port);
  http.set_keep_alive(true);
  http.set_read_timeout(60);
  const std::string deep =
      R"({"profile_id": 1, "unused": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const auto& route : server::route_index()) {
    if (route.handler == "index") continue;
    std::string path(route.path);
    for (std::size_t open; (open = path.find('<')) != std::string::npos;) {
      const std::size_t close = path.find('>', open);
      path.replace(open, close - open + 1, path.compare(open, 5, "<int:") == 0 ? "1" : "x");
    }
    for (auto method : route.methods) {
      httplib::Request req;
      req.method = std::string(method);
      req.path = path;
      req.body = deep;
      req.set_header("Content-Type", "application/json");
      auto got = http.send(req);
      ASSERT_TRUE(got) << method << " " << path << ": " << httplib::to_string(got.error());
      EXPECT_EQ(got->status, 400) << method << " " << path << ": " << got->body;
      const std::string key(server::failure_key_name(route.failure_key));
      EXPECT_EQ(json::parse(got->body, nullptr, false),
                (json{{"success", false}, {key, "The JSON body is nested deeper than 64 levels."}}))
          << method << " " << path;
    }
  }
  auto alive = http.Get("/api/active-profile");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);

  // A GET's JSON body names the profile where its query value is no number.
  RawConnection conn(*port);
  const std::string body = R"({"profile_id": 2})";
  ASSERT_TRUE(conn.send("GET /api/setup/status?profile_id=abc HTTP/1.1\r\n" + conn.host() +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body));
  auto status = conn.next();
  ASSERT_EQ(status.status, 200) << status.head;
  EXPECT_EQ(json::parse(status.body)["profile_id"], 2);

  // A statement whose header line is long: the failure quotes a short part.
  const std::string header_line = "\"" + std::string(256u << 10, '"') + "\",Description,Amount";
  httplib::MultipartFormDataItems form = {{"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"file", header_line + "\n2024-01-02,Shop,-1\n", "a.csv", "text/csv"}};
  auto refused = http.Post("/api/upload-transactions?profile_id=1", form);
  ASSERT_TRUE(refused);
  EXPECT_GE(refused->status, 400);
  EXPECT_LT(refused->body.size(), 8192u) << refused->body.substr(0, 300);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

TEST_F(RequestPathProcessTest, RequestsAreAnsweredBesideIdleConnectionsAndAfterABurst) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2400) GTEST_SKIP() << "too few file descriptors for the burst";

  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  httplib::Client http("127.0.0.1", *port);
  http.set_connection_timeout(30);
  http.set_read_timeout(30);

  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_loopback(*port));
  auto got = http.Get("/api/forecast/ui-parameters?profile_id=1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);

  std::vector<int> burst;
  for (int i = 0; i < 2000; ++i) burst.push_back(connect_loopback(*port));
  got = http.Get("/api/forecast/ui-parameters?profile_id=1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  got = http.Get("/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);

  for (int fd : idle)
    if (fd >= 0) ::close(fd);
  for (int fd : burst)
    if (fd >= 0) ::close(fd);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

// Uploads that declare 10 MB and send a byte every 1.5 s, sixteen of them
// (as many as the server has workers on most machines) and then sixty-four:
// a GET beside them is answered while every upload is still open, still
// unanswered and still taking its bytes.
TEST_F(RequestPathProcessTest, AGetBesideSlowUploadsIsAnsweredWhileTheyAreStillReceiving) {
  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  for (std::size_t count : {16u, 64u}) {
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (std::size_t i = 0; i < count; ++i) {
      auto& c = *uploads.emplace_back(std::make_unique<RawConnection>(*port));
      ASSERT_TRUE(c.send("POST /api/upload-transactions?profile_id=1 HTTP/1.1\r\n" + c.host() +
                         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n"
                         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nD"));
    }
    // The next byte of each, as the slow client sends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (auto& u : uploads) ASSERT_TRUE(u->send("a"));

    RawConnection get(*port);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(get.send("GET /api/forecast/ui-parameters?profile_id=1 HTTP/1.1\r\n" + get.host() + "\r\n"));
    auto a = get.next();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(a.status, 200) << count << " uploads";
    std::printf("GET beside %zu slow uploads: %.3f s\n", count, took);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(uploads[i]->anything_arrived()) << "upload " << i << " of " << count << " was answered";
      EXPECT_TRUE(uploads[i]->send("t")) << "upload " << i << " of " << count;
    }
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

// Slow clients timing out together: each sends a POST body of 100 bytes one
// byte every 2 s, so that all are answered 408 at one moment (the body
// time-out shortened to 3 s); another client sends GETs one after another
// from before the time-outs until after the last 408. Every GET is answered
// promptly: none waits on another connection's time-out. There are at least
// eight such clients per worker of the server (which has max(16, 2 x cores)),
// so that a worker busy for a second with each time-out would keep a GET
// waiting some seven seconds.
TEST_F(RequestPathProcessTest, ManySlowBodiesTimingOutTogetherKeepNoOtherRequestWaiting) {
  const std::size_t workers = std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency());
  const std::size_t slow_count = std::max<std::size_t>(200, 8 * workers);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2 * slow_count + 256 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * slow_count + 1024);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2 * slow_count + 256) GTEST_SKIP() << "too few file descriptors for " << slow_count << " clients";

  auto e = env();
  e["CORVANE_TEST_BODY_TIMEOUT_SCALE"] = "0.1";
  auto server = std::make_unique<ServerProcess>(corvane_program(), serving_args(dir / "budget.db"), e);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));

  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < slow_count; ++i) {
    auto& c = *slow.emplace_back(std::make_unique<RawConnection>(*port));
    ASSERT_TRUE(c.send("POST /api/forecast/ui-parameters HTTP/1.1\r\n" + c.host() +
                       "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const auto at = Clock::now() + std::chrono::seconds(2);
    while (!done && Clock::now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& c : slow) c->send(" ");
  });
  struct Get {
    Clock::time_point sent, answered;
    int status;
  };
  std::vector<Get> gets;
  std::thread prober([&] {
    while (!done) {
      RawConnection get(*port);
      Get g{Clock::now(), {}, 0};
      if (get.send("GET /api/active-profile HTTP/1.1\r\n" + get.host() + "Connection: close\r\n\r\n"))
        g.status = get.next().status;
      g.answered = Clock::now();
      gets.push_back(g);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The time-outs: every slow client is answered 408 and its connection closed.
  std::optional<Clock::time_point> first_408;
  std::size_t timed_out = 0;
  for (auto& c : slow) {
    auto a = c->next(false, std::chrono::seconds(120));
    if (!first_408) first_408 = Clock::now();
    if (a.status == 408 && a.closes) ++timed_out;
  }
  const auto last_408 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  prober.join();
  trickle.join();
  EXPECT_EQ(timed_out, slow_count);

  // The GETs went on across the time-outs, and each was answered at once.
  ASSERT_FALSE(gets.empty());
  EXPECT_LT(gets.front().sent, *first_408) << "no GET was sent before the time-outs";
  EXPECT_GT(gets.back().answered, last_408) << "no GET was answered after the last time-out";
  double slowest = 0;
  std::size_t during = 0;
  for (const Get& g : gets) {
    EXPECT_EQ(g.status, 200);
    slowest = std::max(slowest, std::chrono::duration<double>(g.answered - g.sent).count());
    if (g.answered >= *first_408 && g.sent <= last_408) ++during;
  }
  std::printf("%zu clients timed out over %.3f s; %zu GETs meanwhile, the slowest %.3f s\n", slow_count,
              std::chrono::duration<double>(last_408 - *first_408).count(), during, slowest);
  EXPECT_LT(slowest, 5.0) << "a GET waited on the time-outs";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

// Every route that reads named values from a JSON body answers a body, or a
// member of one, of a kind it cannot read with 400 in its own JSON failure
// form, naming the field and what it must be; nothing of such a request is
// stored, and the server serves on. The routes that take no JSON body of
// their own are listed with what they read instead.
TEST_F(RequestPathProcessTest, ABodyOfTheWrongShapeIsRefusedNamingTheFieldOnEveryRouteThatReadsOne) {
  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  ASSERT_TRUE(server->wait_for_stdout("[startup] All caches ready."));
  httplib::Client http("127.0.0.1", *port);
  http.set_keep_alive(true);
  http.set_read_timeout(120);

  struct Case {
    std::string method, path, body;
    std::string field, text;
  };
  const std::string metric_list = R"({"metric": [], "name": "x", "category": "x", "vendor": "x"})";
  const std::string metric_text = "metric must be text, not an empty list";
  const std::vector<Case> cases = {
      {"POST", "/api/active-profile", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/profiles", R"("x")", "", "The body must be a JSON object, not text"},
      {"POST", "/api/profiles/delete", "5", "", "The body must be a JSON object, not a number"},
      {"POST", "/api/profiles/rename", "true", "", "The body must be a JSON object, not true"},
      {"POST", "/api/profiles", R"({"name": [1]})", "name", "name must be text, not a list"},
      {"POST", "/api/profiles/rename", R"({"id": 1, "name": {}})", "name", "name must be text, not an object"},
      {"POST", "/api/scenario-dimensions", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/scenario-dimensions", R"({"dimensions": "x"})", "dimensions", "dimensions must be a list, not text"},
      {"POST", "/api/setup/preview", R"({"answers": "x"})", "answers", "answers must be an object, not text"},
      {"POST", "/api/setup/preview-rules", R"({"dimensions": 5})", "dimensions",
       "dimensions must be a list, not a number"},
      {"POST", "/api/setup/seed", R"("x")", "", "The body must be a JSON object, not text"},
      {"POST", "/api/setup/seed", R"({"profile_id": "abc"})", "profile_id", "profile_id must be a whole number, not text"},
      {"POST", "/api/setup/seed", R"({"answers": [1]})", "answers", "answers must be an object, not a list"},
      {"POST", "/api/setup/seed", R"({"answers": {"display_name": [1]}})", "answers.display_name",
       "answers.display_name must be text, not a list"},
      {"POST", "/api/profiles/import-actuals", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/forecast/ui-parameters", "[]", "", "The body must be a JSON object, not an empty list"},
      {"POST", "/api/forecast/ui-parameters", R"({"birthdate": [1]})", "birthdate", "birthdate must be text, not a list"},
      {"POST", "/api/forecast/override", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/forecast/preview", R"("x")", "", "The body must be a JSON object, not text"},
      {"POST", "/api/forecast/reset", "5", "", "The body must be a JSON object, not a number"},
      {"POST", "/api/forecast/custom-rows", metric_list, "metric", metric_text},
      {"PATCH", "/api/forecast/custom-rows/x", R"({"vendor": "v", "forecast_version": 5})", "forecast_version",
       "forecast_version must be text, not a number"},
      {"POST", "/api/forecast/custom-rows/x", "[1]", "", "The body must be a JSON object, not a list"},
      {"DELETE", "/api/forecast/custom-rows/x", R"({"preset_scenario": {}})", "preset_scenario",
       "preset_scenario must be text, not an object"},
      {"POST", "/api/forecast/scenario-analysis", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/forecast/scenario-analysis/compute", R"("x")", "", "The body must be a JSON object, not text"},
      {"POST", "/api/forecast/balance-rules", R"({"items": [{"id": "a", "account": [1]}]})", "items[0].account",
       "items[0].account must be text, not a list"},
      {"POST", "/api/cashflow/categories", metric_list, "metric", metric_text},
      {"POST", "/api/cashflow/categories/reorder", metric_list, "metric", metric_text},
      {"POST", "/api/cashflow/categories/reorder", R"({"metric": "Income", "ordered_names": ["a", 5]})",
       "ordered_names[1]", "ordered_names[1] must be text, not a number"},
      {"POST", "/api/cashflow/categories/rename", metric_list, "metric", metric_text},
      {"POST", "/api/cashflow/categories/delete", metric_list, "metric", metric_text},
      {"POST", "/api/cashflow/vendor/reassign", metric_list, "metric", metric_text},
      {"POST", "/api/cashflow/transaction/reassign", metric_list, "metric", metric_text},
      {"POST", "/api/shadow-transactions", R"({"hash_ids": [[1]]})", "hash_ids[0]",
       "hash_ids[0] must be text, not a list"},
      {"POST", "/api/mark-transfer", R"({"hash_id": [1]})", "hash_id", "hash_id must be text, not a list"},
      {"POST", "/api/mark-stock-sale", R"({"child_hash_id": {}})", "child_hash_id",
       "child_hash_id must be text, not an object"},
      {"POST", "/api/mark-amortize", R"({"hash_id": "a", "amortize_flag": [1]})", "amortize_flag",
       "amortize_flag must be text, not a list"},
      {"POST", "/api/mark-split", R"({"hash_id": "a", "split_transaction": {}})", "split_transaction",
       "split_transaction must be text, not an object"},
      {"POST", "/api/plaid/create-link-token", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/plaid/exchange-public-token", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/refresh/plaid", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/plaid/connections/1/refresh", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/upload-transactions/finalize", "[1]", "", "The body must be a JSON object, not a list"},
      {"POST", "/api/upload-transactions/preview", R"({"head": [1]})", "head", "head must be text, not a list"},
      {"POST", "/api/upload-transactions/preview", R"({"head": "Date\n", "field_mapping": "x"})", "field_mapping",
       "field_mapping must be an object, not text"},
      // A list where text belongs is never stored as its JSON text, nor a
      // text where a list belongs read as none.
      {"POST", "/api/forecast/custom-rows", R"({"metric": "Income", "category": ["x"]})", "category",
       "category must be text, not a list"},
      {"PATCH", "/api/forecast/custom-rows/x", R"({"vendor": {"a": 1}})", "vendor", "vendor must be text, not an object"},
      {"POST", "/api/forecast/ui-parameters", R"({"preset_scenario": ["Base"]})", "preset_scenario",
       "preset_scenario must be text, not a list"},
      {"POST", "/api/forecast/ui-parameters", R"({"plan_end_year": [2070]})", "plan_end_year",
       "plan_end_year must be a whole number, not a list"},
      {"POST", "/api/forecast/ui-parameters", R"({"scenario_selection": ["Base"]})", "scenario_selection",
       "scenario_selection must be an object or the JSON text of one, not a list"},
      {"POST", "/api/forecast/override",
       R"({"target": {"metric": "Expenses", "category": ["Groceries"], "from": "2030", "to": "2030"}, "value": 5})",
       "target.category", "target.category must be text, not a list"},
      {"POST", "/api/forecast/reset", R"({"preset_scenario": ["Base"]})", "preset_scenario",
       "preset_scenario must be text, not a list"},
      {"POST", "/api/forecast/scenario-analysis", R"({"preset_scenarios": ["Base", ["Worst"]]})", "preset_scenarios[1]",
       "preset_scenarios[1] must be text, not a list"},
      {"POST", "/api/scenario-dimensions", R"({"dimensions": [{"label": "Move", "options": ["Stay", ["Go"]]}]})",
       "dimensions[0].options[1]", "dimensions[0].options[1] must be text, not a list"},
      {"POST", "/api/setup/seed", R"({"dimensions": "retirement_change"})", "dimensions",
       "dimensions must be a list, not text"},
      {"POST", "/api/setup/seed", R"({"answers": {"future_housing_plan": ["own"]}})", "answers.future_housing_plan",
       "answers.future_housing_plan must be text, not a list"},
      {"POST", "/api/setup/preview", R"({"answers": {"future_retirement_changes": ["more", {}]}})",
       "answers.future_retirement_changes[1]", "answers.future_retirement_changes[1] must be text, not an object"},
  };
  // Routes that read no value of a JSON body of their own: the request
  // profile alone (read leniently, as every route reads it), a form, or
  // nothing.
  const std::set<std::string> no_json_values = {
      "setup_reset",   "import_profile_forecast", "refresh",       "sample_profile_reset",
      "save_data",     "delete_forecast_parameter_rule", "save_forecast", "delete_plaid_connection",
      "upload_transactions"};

  // What the requests (all of profile 1) must leave as it was (-1: no such
  // table); the Sample's background work writes its own rows meanwhile.
  const std::vector<std::string> stored = {
      "SELECT COUNT(*) FROM profiles",
      "SELECT COUNT(*) FROM user_preferences WHERE profile_id = 1",
      "SELECT COUNT(*) FROM scenario_dimensions WHERE profile_id = 1",
      "SELECT COUNT(*) FROM forecast_custom_rows WHERE profile_id = 1",
      "SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1",
      "SELECT COUNT(*) FROM user_cashflow_categories WHERE profile_id = 1",
      "SELECT COUNT(*) FROM forecast_ui_parameters WHERE profile_id = 1"};
  auto counts = [&] {
    std::vector<std::int64_t> out;
    for (const auto& sql : stored) {
      try {
        out.push_back(count(db, sql));
      } catch (const std::exception&) {
        out.push_back(-1);
      }
    }
    return out;
  };
  const std::vector<std::int64_t> before = counts();

  std::set<std::string> covered;
  for (const auto& c : cases) {
    const server::RouteSpec* route = server::find_route(c.method, c.path);
    ASSERT_NE(route, nullptr) << c.method << " " << c.path;
    covered.insert(std::string(route->handler));
    httplib::Request req;
    req.method = c.method;
    req.path = c.path + "?profile_id=1";
    req.body = c.body;
    req.set_header("Content-Type", "application/json");
    auto got = http.send(req);
    ASSERT_TRUE(got) << c.method << " " << c.path << ": " << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 400) << c.method << " " << c.path << " " << c.body << ": " << got->body;
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json") << c.path;
    // The routes without a failure key of their own answer as their family
    // does, under "message".
    const std::string key(route->failure_key == server::FailureKey::None
                              ? "message"
                              : server::failure_key_name(route->failure_key));
    EXPECT_EQ(json::parse(got->body, nullptr, false), (json{{"success", false}, {key, c.text}, {"field", c.field}}))
        << c.method << " " << c.path << " " << c.body;
  }
  for (const auto& route : server::route_index()) {
    const bool takes_body = std::any_of(route.methods.begin(), route.methods.end(),
                                        [](std::string_view m) { return m != "GET"; });
    const std::string handler(route.handler);
    if (takes_body && !no_json_values.count(handler)) {
      EXPECT_TRUE(covered.count(handler)) << handler << " has no body of the wrong shape in the table";
    }
  }

  // None of them stored anything: no profile, answer, dimension, custom row,
  // mark, category or setting, nor a rule naming a list as its category.
  EXPECT_EQ(counts(), before);
  if (std::filesystem::exists(dir / "budget.forecast-rules.yaml")) {
    EXPECT_EQ(read_text(dir / "budget.forecast-rules.yaml").find("Groceries"), std::string::npos);
  }
  auto alive = http.Get("/api/active-profile");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(json::parse(alive->body)["profile_id"], 1);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

TEST_F(RequestPathProcessTest, TheWriteAheadLogStaysBetweenRequests) {
  const auto db = dir / "budget.db";
  auto server = start_serving(db);
  auto port = server->wait_until_listening();
  ASSERT_TRUE(port) << server->out() << server->err();
  httplib::Client http("127.0.0.1", *port);
  for (int i = 0; i < 2; ++i) {
    auto got = http.Get("/api/forecast/ui-parameters?profile_id=1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(std::filesystem::exists(dir / "budget.db-wal")) << "after request " << i + 1;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_for_exit(), 0);
}

TEST_F(RequestPathProcessTest, ANewDatabaseInAReadOnlyFolderEndsWithStatusOneBeforeListening) {
  const auto folder = dir / "read-only";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto db = folder / "budget.db";
  // The super-user writes anywhere unless it gives up that right.
  std::vector<std::string> wrap;
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run without DAC override";
    wrap = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
  }
  auto server = start_serving(db, wrap);
  EXPECT_EQ(server->wait_for_exit(), 1);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const std::string err = server->err();
  EXPECT_NE(err.find("serve: cannot use the database file " + db.string() + ": its folder " + folder.string() +
                     " does not take new files (Permission denied)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Running on"), std::string::npos);
  EXPECT_EQ(server->out().find("[startup] step"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace corvane::testing
