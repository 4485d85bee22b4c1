// The wizard's JSON exchanges against a local stand-in server.
#include <gtest/gtest.h>

#include <chrono>

#include "launcher/wizard_values.h"
#include "support/launcher_test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::StandInServer;
using nlohmann::json;
using std::chrono::milliseconds;

// A 500 status does not count as a failed exchange. As long as the body holds a JSON object,
// post_json and get_json both return it, so the server's own message reaches the caller. Whether
// the request succeeded is then read from the "success" field through json_success.
TEST(WizardJson, AnErrorAnswerWithJsonIsReturnedAsThatObject) {
  StandInServer server;
  server.set_handler([](const StandInServer::Request&) {
    return StandInServer::Answer{500, R"({"success": false, "message": "database is locked"})"};
  });
  ServerAddress address(server.url());
  auto a = address.post_json("/api/setup/seed", json{{"profile_id", 2}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["success"], false);
  EXPECT_EQ((*a)["message"], "database is locked");
  EXPECT_FALSE(json_success(a));
  auto g = address.get_json("/api/statement-config");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)["message"], "database is locked");
}

TEST(WizardJson, TheBodyIsJsonWithNonAsciiEscapedAndPathsAppendToTheBase) {
  StandInServer server;
  // The address is given with a trailing slash and base() drops it. The paths passed in start with
  // a slash of their own, so without this the request would go to "//api/setup/preview".
  ServerAddress address(server.url() + "/");
  EXPECT_EQ(address.base(), server.url());
  auto a = address.post_json("/api/setup/preview", json{{"answers", {{"display_name", "Zoë"}}}});
  ASSERT_TRUE(json_success(a));
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/setup/preview");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_NE(r.body.find("Zo\\u00eb"), std::string::npos) << r.body;
  EXPECT_EQ(json::parse(r.body)["answers"]["display_name"], "Zoë");
  EXPECT_TRUE(address.get_json("/api/statement-config").has_value());
  EXPECT_EQ(server.requests().at(1).method, "GET");
}

TEST(WizardJson, RefusedStalledAndNonJsonAnswersGiveNothingInTime) {
  // Refused: a port nobody listens on. The answer comes at once, long
  // before the time-out.
  ServerAddress refused("http://127.0.0.1:" + std::to_string(testing::free_port()));
  auto start = std::chrono::steady_clock::now();
  // The two calls share one start time. Each may take two minutes, so both finishing within 60
  // seconds shows that the refusal itself ended them and not the time-out.
  EXPECT_FALSE(refused.post_json("/api/setup/seed", json::object(), std::chrono::minutes(2)).has_value());
  EXPECT_FALSE(refused.get_json("/api/statement-config", std::chrono::minutes(2)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  StandInServer server;
  server.route("/stall", [](const StandInServer::Request&) {
    StandInServer::Answer a;
    a.stall = std::chrono::minutes(10);  // until released
    return a;
  });
  server.route("/html", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, "<html><body>Not here</body></html>", "text/html"};
  });
  server.route("/list", [](const StandInServer::Request&) { return StandInServer::Answer{200, "[1, 2]"}; });
  ServerAddress address(server.url());

  // A stalled answer: given up after the time-out, not when the answer
  // would have come.
  start = std::chrono::steady_clock::now();
  // The route would hold its answer for ten minutes and the caller allows one second. The lower
  // bound below is 900 ms, which leaves a timer room to fire slightly early; the upper bound of a
  // minute is generous to a slow machine.
  EXPECT_FALSE(address.post_json("/stall", json::object(), milliseconds(1000)).has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, std::chrono::minutes(1));
  server.release();

  // A 200 status is not enough either: HTML gives no value, and neither does "[1, 2]", which is
  // valid JSON but not an object.
  EXPECT_FALSE(address.post_json("/html", json::object()).has_value());
  EXPECT_FALSE(address.get_json("/html").has_value());
  EXPECT_FALSE(address.post_json("/list", json::object()).has_value());
  // An address that is no address at all.
  EXPECT_FALSE(ServerAddress("not a url at all").post_json("/x", json::object()).has_value());
}

// post_raw reports a failure differently from post_json: it returns an answer with status 0 and a
// readable text in failure, where post_json gives an empty optional.
TEST(WizardJson, RawPostsNameTheirFailure) {
  ServerAddress refused("http://127.0.0.1:" + std::to_string(testing::free_port()));
  auto a = refused.post_raw("/api/upload-transactions?profile_id=1", "x", "text/plain", milliseconds(1000));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.failure, "Could not connect to the server");
}

}  // namespace
}  // namespace corvane::wizard
