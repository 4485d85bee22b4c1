/*
 * Pins down how the server reads a request and shapes its answer: the profile id it settles on,
 * the Host and Origin values it takes as its own, the route a method and path select, and the
 * status and text a failure turns into. Some tests call these functions directly on hand-built
 * values; the others start a LiveApp and go over HTTP, so route look-up, profile rule, handler and
 * failure answer run as one path. Handlers, the line sink and the timing switch are set through
 * free functions and not on an app object, so the tests bind handlers before the app starts and
 * put sink and switch back when done.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>

#include "common/csv.h"
#include "common/sqlite.h"
#include "ledger/statement_parser.h"
#include "ledger/statement_rows.h"
#include "live_app.h"
#include "sample/initialize_db.h"
#include "server/failure_cause.h"
#include "server/http.h"
#include "server/log.h"
#include "server/routes.h"

namespace corvane::server {
namespace {

using testing::LiveApp;
using testing::TempDatabase;
using testing::TempDir;

// An absent query id and an empty one are different inputs: nullopt leaves the parameter out,
// while "" sends it blank. With an empty body the first reads as profile 1 and the second is
// refused. An empty content type likewise adds no header at all.
httplib::Request make_request(std::optional<std::string> query_id, std::string body,
                              std::string content_type = "application/json") {
  httplib::Request r;
  r.method = "POST";
  r.path = "/api/data";
  if (query_id) r.params.emplace("profile_id", *query_id);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace("Content-Type", content_type);
  return r;
}

// The query is tried first, then a body declared as JSON, and 1 stands in only when neither gives
// an id. Blanks around a whole number are allowed, so " -2 " is -2, but "5.0" is not whole and
// passes on to the body's 6. A JSON number in the body is cut to its whole part (2.9 gives 2),
// whereas text must itself be a whole number.
TEST(RequestProfile, QueryThenJsonBodyThenOne) {
  struct Case {
    std::optional<std::string> query;
    std::string body;
    std::string content_type;
    // Zero and negative ids come back as given: reading an id says nothing about whether such a
    // profile exists. That is left to the route's profile rule, tested further down.
    std::int64_t expected;
  } cases[] = {
      {"3", R"({"profile_id": 4})", "application/json", 3},
      {" -2 ", "", "application/json", -2},
      {"0", "", "application/json", 0},
      {"abc", R"({"profile_id": 4})", "application/json", 4},
      {"5.0", R"({"profile_id": 6})", "application/json", 6},  // no integer: falls through
      {std::nullopt, R"({"profile_id": 2.9})", "application/json", 2},
      {std::nullopt, R"({"profile_id": " 7 "})", "application/json; charset=utf-8", 7},
      {std::nullopt, R"({"profile_id": null})", "application/json", 1},
      {"undefined", R"({"profile_id": "4"})", "application/json", 4},  // the body's id still serves
      {"9", R"({"profile_id": "seven"})", "application/json", 9},  // the query wins: the body is not read
      {std::nullopt, R"({"profile_id": 8})", "application/vnd.api+json", 8},
      {std::nullopt, R"({"profile_id": 8})", "text/plain", 1},  // not declared JSON: not read
      {std::nullopt, R"({"profile_id": 8})", "", 1},
      {std::nullopt, R"([{"profile_id": 8}])", "application/json", 1},
      {std::nullopt, "{broken", "application/json", 1},
      {std::nullopt, "", "", 1},
  };
  for (const auto& c : cases) {
    auto raw = make_request(c.query, c.body, c.content_type);
    Request req(raw);
    EXPECT_EQ(profile_id_from_request(req), c.expected) << c.query.value_or("-") << " " << c.body;
  }
  // An id given that names no profile is refused, naming it, where it was
  // once read as profile 1: a body's id of another kind or blank, and a
  // query value that reads as none with no body id beside it (a client's
  // "undefined", an empty field, "1.5").
  struct Refused {
    std::optional<std::string> query;
    std::string body;
    // The default lets most rows leave the type out. The one row that sets "text/plain" has a
    // usable 8 in its body, but that body is not read, so nothing makes up for the query's "abc".
    // With no query id at all, the same body gives 1.
    std::string content_type = "application/json";
  } refused[] = {
      {std::nullopt, R"({"profile_id": "seven"})"}, {std::nullopt, R"({"profile_id": true})"},
      {std::nullopt, R"({"profile_id": 1e300})"},   {std::nullopt, R"({"profile_id": [2]})"},
      {std::nullopt, R"({"profile_id": "2.5"})"},   {std::nullopt, R"({"profile_id": " "})"},
      {"abc", ""},                                  {"", ""},
      {"1.5", R"({"profile_id": null})"},           {"undefined", R"({"profile_id": ""})"},
      {" ", R"({"other": 2})"},                     {"abc", R"({"profile_id": 8})", "text/plain"},
  };
  for (const auto& c : refused) {
    auto raw = make_request(c.query, c.body, c.content_type);
    Request req(raw);
    const std::string what = c.query.value_or("-") + " " + c.body;
    // The catch is written out because the test looks at the exception's field and status, not
    // just its type. ADD_FAILURE records a row that was read and lets the loop go on to the rest;
    // an exception of another type is not caught here and ends the test.
    try {
      (void)profile_id_from_request(req);
      ADD_FAILURE() << what << " was read";
    } catch (const BodyShapeError& e) {
      EXPECT_EQ(e.field(), "profile_id") << what;
      EXPECT_EQ(e.status(), 400) << what;
    }
  }
}

// The Sample is the marked profile, whatever its name; a file the
// initialiser has not marked yet knows it by its name.
TEST(RequestProfile, SampleProfileIsRecognisedByItsMark) {
  TempDatabase db;
  {
    db::Connection c(db.path());
    c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
           "INSERT INTO profiles VALUES (1, 'Personal'), (4, 'SAMPLE'), (5, 'Demo');");
    // There is no mark table yet, so the name decides, and its case does not matter: 'SAMPLE'
    // finds profile 4.
    EXPECT_EQ(sample_profile_id(c), 4);
    c.exec(sample::SAMPLE_PROFILE_MARK_DDL);
    // The second value is the profile id. From here on 'Demo' is the Sample and profile 4 is not,
    // though its name has not changed: once a mark exists, the name no longer counts.
    c.exec("INSERT INTO sample_profile_mark VALUES (1, 5)");
    EXPECT_EQ(sample_profile_id(c), 5);
  }
  // These calls take no connection, so they have to find the temporary database themselves. The
  // block above has closed its own connection by then, and db must stay alive until the last of
  // them.
  EXPECT_TRUE(is_sample_profile(5));
  EXPECT_FALSE(is_sample_profile(4));
  EXPECT_TRUE(profile_exists(5));
  EXPECT_FALSE(profile_exists(6));
  EXPECT_FALSE(profile_exists(0));
}

TEST(RequestTimers, LinesOnlyWithDebugAndOneRidPerTimer) {
  std::vector<std::string> lines;
  // The sink holds lines by reference, so it has to be taken out again before lines goes out of
  // scope.
  set_line_sink([&](std::string_view l) { lines.emplace_back(l); });
  httplib::Request raw;
  raw.method = "GET";
  raw.path = "/api/data";
  Request req(raw);

  // With timings off, a timer writes nothing through its whole life, neither its START nor its
  // closing line.
  set_instrument_timings(false);
  make_timer("api.data", &req)->done();
  EXPECT_TRUE(lines.empty());

  set_instrument_timings(true);
  {
    // Five lines are expected from this block: START when t is made, the mark, the closing line
    // with the text given to done, then START and DONE from the second timer. The first three must
    // share one id.
    auto t = make_timer("api.data", &req);
    t->mark("rollups cache HIT");
    t->done("response jsonify");
    // Without a request the label stands alone as "warm"; with one, the method and path follow it,
    // as in "api.data GET /api/data".
    make_timer("warm", nullptr)->done();
  }
  // The switch and the sink are reset before the checks, because a failed ASSERT returns from the
  // test at once and would leave the sink pointing at a dead vector.
  set_instrument_timings(false);
  set_line_sink({});

  ASSERT_EQ(lines.size(), 5u);
  // Group 1 is the timer's id in eight hex digits, group 2 the label and group 3 the event. The
  // matches point into the strings of lines, so lines must not change while m is in use.
  std::regex re(R"(\[timing ([0-9a-f]{8})\] \+\d+\.\d{3}s \(cum \d+\.\d{3}s\) (.*) :: (.*))");
  std::smatch m[5];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::regex_match(lines[i], m[i], re)) << lines[i];
  EXPECT_EQ(m[0][1], m[1][1]);
  EXPECT_EQ(m[0][1], m[2][1]);
  EXPECT_EQ(m[0][2], "api.data GET /api/data");
  EXPECT_EQ(m[0][3], "START");
  EXPECT_EQ(m[1][3], "rollups cache HIT");
  EXPECT_EQ(m[2][3], "response jsonify");
  EXPECT_EQ(m[3][2], "warm");
  EXPECT_EQ(m[4][3], "DONE");
}

TEST(HostAndOrigin, OnlyThisServersNamesWithItsPort) {
  struct Case {
    std::string value;
    std::string listen;
    bool host_ok;
  } cases[] = {
      {"127.0.0.1:5002", "127.0.0.1", true},
      {"localhost:5002", "127.0.0.1", true},
      {"LocalHost:5002", "127.0.0.1", true},
      {"[::1]:5002", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", false},  // port 80 implied
      {"127.0.0.1:5003", "127.0.0.1", false},
      {"127.0.0.1:5002x", "127.0.0.1", false},
      {"localhost.evil.example:5002", "127.0.0.1", false},
      {"evil.example:5002", "127.0.0.1", false},
      {"192.168.1.5:5002", "127.0.0.1", false},
      {"192.168.1.5:5002", "192.168.1.5", true},  // the address it was told to listen on
      {"0.0.0.0:5002", "0.0.0.0", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_names_this_server(c.value, c.listen, 5002), c.host_ok) << c.value;

  // An Origin must also carry the http scheme and end after the port, so https on the same port
  // and a trailing "/x" both fail. Browsers send the word "null" for an origin they will not name,
  // and that is not this server either.
  struct OriginCase {
    std::string origin;
    bool own;
  } origins[] = {
      {"http://127.0.0.1:5002", true},   {"http://localhost:5002", true}, {"http://[::1]:5002", true},
      {"https://127.0.0.1:5002", false}, {"http://127.0.0.1:5003", false}, {"null", false},
      {"http://evil.example", false},    {"http://127.0.0.1:5002/x", false}, {"", false},
  };
  for (const auto& o : origins) EXPECT_EQ(origin_is_this_server(o.origin, "127.0.0.1", 5002), o.own) << o.origin;
}

TEST(RouteIndex, EveryRouteOnceWithItsFailureKey) {
  const auto& routes = route_index();
  // Adding or removing a route means changing this number as well.
  EXPECT_EQ(routes.size(), 69u);
  std::set<std::pair<std::string, std::string>> seen;
  // A route may list several methods, so uniqueness is checked per pair of path and method. The
  // set's emplace returns false in second when the pair is already there.
  for (const auto& r : routes)
    for (auto m : r.methods) EXPECT_TRUE(seen.emplace(std::string(r.path), std::string(m)).second) << r.path;

  // Paths are given with real values in place of their parameters. A text parameter may hold a
  // space ("row 1"), and PATCH and POST on a custom row lead to the same handler.
  struct Case {
    std::string method, path, handler;
  } cases[] = {
      {"POST", "/api/plaid/connections/12/refresh", "refresh_plaid_connection"},
      {"DELETE", "/api/plaid/connections/7", "delete_plaid_connection"},
      {"PATCH", "/api/forecast/custom-rows/row 1", "update_forecast_custom_row"},
      {"POST", "/api/forecast/custom-rows/r1", "update_forecast_custom_row"},
      {"DELETE", "/api/forecast/parameters/param_17", "delete_forecast_parameter_rule"},
      {"GET", "/api/forecast/ui-parameters", "get_forecast_ui_parameters"},
      {"GET", "/api/upload-transactions/institutions", "get_held_institutions"},
      {"POST", "/api/upload-transactions/preview", "preview_upload"},
  };
  for (const auto& c : cases) {
    const RouteSpec* r = find_route(c.method, c.path);
    // find_route returns null when nothing matches, so the test must stop here before r is
    // dereferenced.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->handler, c.handler);
  }
  EXPECT_FALSE(find_route("POST", "/api/plaid/connections/abc/refresh"));  // <int:...> takes digits only
  // A text parameter covers one path segment, so "a/b" does not match. The next check shows that a
  // known path with a method it does not list gives null too.
  EXPECT_FALSE(find_route("GET", "/api/forecast/parameters/a/b"));
  EXPECT_FALSE(find_route("PUT", "/api/forecast/ui-parameters"));
  // The failure key picks the JSON field that carries the failure text: "message" here, while a
  // route such as /api/data/status answers under "error".
  EXPECT_EQ(find_route("GET", "/api/profiles")->failure_key, FailureKey::Message);
  EXPECT_TRUE(find_route("POST", "/api/upload-transactions")->traceback);
}

class HttpAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "templates");
    std::filesystem::create_directories(root / "static" / "css");
    testing::write_text(root / "templates" / "index.html", "<h1>Corvane Budgeting</h1>");
    testing::write_text(root / "static" / "css" / "app.css", "body{}");
    // This file lies beside the static folder, not in it, and the link made next leads to it from
    // inside. Its text, "outside", is what the static file test searches the answers for.
    testing::write_text(root / "secret.txt", "outside");
    std::filesystem::create_symlink(root / "secret.txt", root / "static" / "link.txt");
    // The folders are set in config here, before a test body hands config to its LiveApp.
    config.template_dir = root / "templates";
    config.static_dir = root / "static";
  }
  // dir must stay declared before root: members are initialised in order of declaration, and root
  // takes its path from dir.
  TempDir dir;
  std::filesystem::path root = dir.path();
  AppConfig config;
};

TEST_F(HttpAppTest, IndexPageIsNeverCachedAndStaticFilesStayInTheirFolder) {
  LiveApp app(config);
  auto http = app.client();
  auto index = http.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(index->body, "<h1>Corvane Budgeting</h1>");

  auto css = http.Get("/static/css/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");

  // The paths leave the folder by plain dots, by percent-encoded dots and slashes, and by a link,
  // or they name a folder or a missing file; all get the same 404. In "/static//etc/passwd" the
  // part after "/static/" is itself an absolute path, and joining one to a std::filesystem path
  // replaces the folder instead of extending it.
  for (std::string path : {"/static/../secret.txt", "/static/css/../../secret.txt", "/static/%2e%2e/secret.txt",
                           "/static/css%2f..%2f..%2fsecret.txt", "/static/link.txt", "/static/",
                           "/static/css", "/static/missing.js", "/static//etc/passwd"}) {
    auto r = http.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    // The status alone would not show whether the file's text had slipped into the body of the
    // 404.
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << path;
  }
}

// Answers cross the loopback only: whatever the client accepts, nothing is
// compressed (brotli took seconds on a large forecast answer).
TEST_F(HttpAppTest, AnswersAreSentUncompressed) {
  // Big and made of one repeated letter, this file would gain greatly from compression, so a
  // server that compressed at all would have every reason to do so here.
  testing::write_text(root / "static" / "big.js", std::string(200000, 'x'));
  LiveApp app(config);
  auto http = app.client();
  for (const char* accepted : {"br", "gzip", "gzip, deflate, br"}) {
    auto r = http.Get("/static/big.js", {{"Accept-Encoding", accepted}});
    ASSERT_TRUE(r) << accepted;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding")) << accepted;
    EXPECT_EQ(r->body.size(), 200000u) << accepted;
  }
}

TEST_F(HttpAppTest, UncaughtFailuresAnswerByTheRoutesFailureKey) {
  // The three handlers throw alike, but their routes have different failure keys: no JSON answer
  // at all, the text under "error", and the text under "message". They are bound before the app is
  // built.
  bind_handler("get_active_profile",
               [](const Request&, httplib::Response&) { throw std::runtime_error("no catch-all here"); });
  bind_handler("data_status", [](const Request&, httplib::Response&) { throw std::runtime_error("disk gone"); });
  bind_handler("get_forecast_parameters",
               [](const Request&, httplib::Response&) { throw std::runtime_error("summariser broke"); });
  // Log lines arrive from the server's threads while the test reads them, so both sides take this
  // lock.
  std::mutex lines_mu;
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view l) {
    std::lock_guard lk(lines_mu);
    lines.emplace_back(l);
  });
  // A destructor resets the sink even when an ASSERT leaves the test early. Locals are destroyed
  // in reverse order, so app goes first, then the sink, and only then the lines and the mutex the
  // sink uses.
  struct RestoreSink {
    ~RestoreSink() { set_line_sink({}); }
  } restore;
  // The copy is made under the lock, so the caller can search it without holding the lock.
  auto log_lines = [&] {
    std::lock_guard lk(lines_mu);
    return lines;
  };
  LiveApp app(config);
  auto http = app.client();

  auto none = http.Get("/api/active-profile");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(none->body.find("no catch-all here"), std::string::npos);  // a plain page, no failure text
  // httplib's own handling of an exception can put its text in this header, so the page being
  // plain is not enough: the header must be absent too.
  EXPECT_FALSE(none->has_header("EXCEPTION_WHAT"));

  auto plain = http.Get("/api/data/status");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500);
  json plain_body = json::parse(plain->body);
  EXPECT_TRUE(plain_body["failure_id"].is_string()) << plain->body;
  // The id differs from one failure to the next, so its kind is checked first and it is then
  // removed, which lets the rest of the body be compared whole. An extra field would fail the
  // comparison.
  plain_body.erase("failure_id");
  EXPECT_EQ(plain_body, json::parse(R"({"success": false, "error": "disk gone"})"));

  auto traced = http.Get("/api/forecast/parameters");
  ASSERT_TRUE(traced);
  auto body = json::parse(traced->body);
  EXPECT_EQ(traced->status, 500);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["message"], "summariser broke");
  // A server fault keeps its message and the id of its line in the log,
  // which names the route, the failure's type and its text.
  EXPECT_FALSE(body.contains("traceback"));
  ASSERT_TRUE(body["failure_id"].is_string()) << body;
  const std::string id = body["failure_id"];
  EXPECT_EQ(id.size(), 8u);
  bool logged = false;
  for (const auto& line : log_lines())
    logged = logged || line.find("[failure " + id + "] GET /api/forecast/parameters: std::runtime_error: summariser "
                                 "broke") != std::string::npos;
  EXPECT_TRUE(logged);

  // The server serves on, and a route not bound is not served.
  auto again = http.Get("/");
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(http.Get("/api/institutions")->status, 404);
}

// The index's profile rule runs before the handler: a read that sets up
// rows serves only ids that are profiles, and a look-up that fails is a
// failure (500), never "not found"; a write takes any id above 0; a route
// of neither kind never looks.
TEST(RouteProfileRule, ReadsThatSetUpRowsServeOnlyProfilesAndWritesTakeAnyIdAboveZero) {
  TempDatabase db;
  {
    db::Connection c(db.path());
    c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
           "INSERT INTO profiles VALUES (1, 'Personal'), (3, 'Work');");
  }
  // Declared before app because the handler holds it by reference. The handler raises it before
  // sending its answer, so the count is already up when the client has the reply.
  int ran = 0;
  auto answer = [&](const Request&, httplib::Response& res) {
    ++ran;
    send_json(res, {{"success", true}});
  };
  // One handler for each kind of route: a read that sets up rows, a write, and a route with no
  // profile rule. All three share one body, so a difference in the answers comes from the rule
  // alone.
  for (const char* h : {"get_data_transactions", "mark_transfer", "data_status"}) bind_handler(h, answer);
  LiveApp app;
  auto http = app.client();
  struct Case {
    std::string what;
    bool post;
    std::string path;
    int status;
    std::string failure;  // the failure text, when not 200
  };
  const std::vector<Case> cases = {
      {"read of a profile", false, "/api/data/transactions?profile_id=3", 200, ""},
      {"read of an id that is no profile", false, "/api/data/transactions?profile_id=7001", 404, "Profile not found"},
      {"read of 0", false, "/api/data/transactions?profile_id=0", 404, "Profile not found"},
      {"write of an id that is no profile", true, "/api/mark-transfer?profile_id=7001", 200, ""},
      {"write of 0", true, "/api/mark-transfer?profile_id=0", 400,
       "profile_id must be a whole number above 0, not 0"},
      {"route of neither kind", false, "/api/data/status?profile_id=7001", 200, ""},
      // An id given that reads as none is refused before any handler runs,
      // whatever the route's rule.
      {"read of an id that reads as none", false, "/api/data/transactions?profile_id=abc", 400,
       "profile_id must be a whole number, not \u201cabc\u201d"},
      {"write of an id that reads as none", true, "/api/mark-transfer?profile_id=1.5", 400,
       "profile_id must be a whole number, not \u201c1.5\u201d"},
      {"route of neither kind, an empty id", false, "/api/data/status?profile_id=", 400,
       "profile_id must be a whole number, not empty text"},
  };
  for (const auto& c : cases) {
    ran = 0;
    // The posted body is JSON but holds no profile_id, so the query alone decides. That is why
    // "1.5" is refused here: there is no body id to fall back on.
    auto r = c.post ? http.Post(c.path, "{}", "application/json") : http.Get(c.path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    // A refusal has to come before the handler: it runs once for a 200 and not at all otherwise.
    EXPECT_EQ(ran, c.status == 200 ? 1 : 0) << c.what;
    if (c.status != 200) {
      const auto body = json::parse(r->body);
      // Routes differ in the field that carries the failure text, so whichever of the two is
      // present is read; if neither is, the empty default fails the comparison.
      EXPECT_EQ(body.value(body.contains("error") ? "error" : "message", ""), c.failure) << c.what;
      if (c.status == 400) {
        EXPECT_EQ(body.value("field", ""), "profile_id") << c.what;
      }
    }
  }

  // A profiles table the look-up cannot read: the read fails with the
  // database's reason, and no handler runs.
  {
    // The new table has no id column, so the look-up itself fails instead of finding no row.
    // Profile 3 was served a moment ago by this same app, so an answer remembered from then would
    // show up here as a 200.
    db::Connection c(db.path());
    c.exec("DROP TABLE profiles; CREATE TABLE profiles (name TEXT)");
  }
  ran = 0;
  auto failed = http.Get("/api/data/transactions?profile_id=3");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500) << failed->body;
  EXPECT_NE(json::parse(failed->body).value("message", "").find("no such column"), std::string::npos) << failed->body;
  EXPECT_EQ(ran, 0);
}

// Keys are sorted at each level, while a list keeps its own order: 3, 1, 2 stays as it is. JSON
// has no way to write NaN or infinity, so both become null.
TEST(JsonAnswers, SortedKeysAndNonFiniteAsNull) {
  json j = {{"zeta", 1}, {"alpha", {{"b", std::nan("")}, {"a", INFINITY}}}, {"list", {3, 1, 2}}};
  EXPECT_EQ(dump_json(j), R"({"alpha":{"a":null,"b":null},"list":[3,1,2],"zeta":1})");
  // The byte FF can never occur in UTF-8, and nlohmann's default dump throws on it. Here it is
  // replaced by U+FFFD, the three bytes EF BF BD, so one bad byte in a text does not cost the
  // whole answer.
  EXPECT_EQ(dump_json(json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// Each failure reads as whose it is: the person's file 400, a full disk 507
// in plain words, the server's own 500 without its insides; none names a
// machine path (a file's own name stands in), while a date keeps its slashes.
TEST(ClassifyFailure, TheFileIsThePersonsAFullDiskIsSaidAndInsidesStayInTheLog) {
  struct Case {
    // An exception_ptr lets one table hold failures of unrelated types, even a thrown int such as
    // 42, which has no text to show.
    std::exception_ptr failure;
    int status;
    std::string message;
  };
  const std::string full(kDiskFullMessage);
  // A full disk is recognised in three ways: by SQLite's code, by the system's error code, and by
  // the text alone when another message has wrapped it. Texts that speak of the code's insides,
  // such as a JSON library error or a source location, give way to one general sentence, while
  // other server faults keep their words. Paths shrink to their last part: "/a/b/" becomes "b" and
  // "C:\Users\ann\budget.db" becomes "budget.db", but 03/05/2024 is left whole.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ledger::StatementFileError("ragged.csv: line 9: expected 7 fields, saw 8", true)), 400,
       "ragged.csv: line 9: expected 7 fields, saw 8"},
      {std::make_exception_ptr(ledger::StatementImportError("a.csv: the order of its dates cannot be decided")), 400,
       "a.csv: the order of its dates cannot be decided"},
      {std::make_exception_ptr(csv::TableError(3, "the text holds a NUL byte", true)), 400,
       "line 3: the text holds a NUL byte"},
      {std::make_exception_ptr(db::DbError(SQLITE_FULL, "database or disk is full")), 507, full},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "write", std::make_error_code(std::errc::no_space_on_device))),
       507, full},
      {std::make_exception_ptr(std::runtime_error("the import was rolled back: database or disk is full")), 507, full},
      {std::make_exception_ptr(HttpFailure(404, "Profile not found")), 404, "Profile not found"},
      {std::make_exception_ptr(db::DbError(SQLITE_CORRUPT, "database disk image is malformed")), 500,
       "database disk image is malformed"},
      {std::make_exception_ptr(std::runtime_error("[json.exception.type_error.302] type must be string")), 500,
       "The server could not finish this request."},
      {std::make_exception_ptr(std::logic_error("bad cast in corvane::ledger::Thing at src/x.cpp:12")), 500,
       "The server could not finish this request."},
      {std::make_exception_ptr(42), 500, "The server could not finish this request."},
      {std::make_exception_ptr(std::runtime_error(
           "Config file not found: /home/ann/corvane/backend/reference/statement_parser_config.yaml")),
       500, "Config file not found: statement_parser_config.yaml"},
      {std::make_exception_ptr(HttpFailure(
           500, "The forecast rules were not saved: could not write the rule file /srv/b/budget.forecast-rules.yaml: "
                "Device or resource busy")),
       500,
       "The forecast rules were not saved: could not write the rule file budget.forecast-rules.yaml: Device or "
       "resource busy"},
      {std::make_exception_ptr(ledger::StatementFileError(
           "march.csv, line 4: the date '13/13/2024' cannot be read (from \"/tmp/x/march.csv\")", false)),
       400, "march.csv, line 4: the date '13/13/2024' cannot be read (from \"march.csv\")"},
      {std::make_exception_ptr(std::runtime_error("copy (C:\\Users\\ann\\budget.db) and /a/b/ failed: 03/05/2024")),
       500, "copy (budget.db) and b failed: 03/05/2024"},
  };
  for (const auto& c : cases) {
    const ClassifiedFailure got = classify_failure(c.failure);
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.message, c.message);
    // The flag must agree with the status in both directions: set for each 507 and for no other
    // row.
    EXPECT_EQ(got.disk_full, c.status == 507) << c.message;
  }
}

}  // namespace
}  // namespace corvane::server
