// The HTTP application's connection layer in this process: the connection
// cap, idle time-outs, statement upload streaming and body limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "live_app.h"
#include "support/test_support.h"
#include "server/event_server.h"
#include "server/http.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What arrives on `fd` until the server closes it or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  // The text returned tells the two endings apart: bytes followed by a close come back as they
  // are, and "<open>" is appended when the limit passes first. An expected "" therefore means
  // closed without a byte sent.
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got + "<open>";
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted wait goes back to the top, where the time left is worked out
    // again, so the whole call keeps to one deadline however often poll returns.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero is an orderly close. An error such as a reset also counts as closed.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A handler that waits until released, to hold workers busy.
struct Gate {
  // mu guards open and inside. inside only grows, so it counts all arrivals, and open stays true
  // once set, so a handler that arrives after release passes straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_inside(int n) {
    std::unique_lock lk(mu);
    // Returns after 60 s even if fewer handlers came, so a missing one cannot hang the test here.
    cv.wait_for(lk, 60s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

server::AppConfig small_config(std::size_t max_connections, int workers) {
  server::AppConfig config;
  config.connections.max_connections = max_connections;
  config.connections.worker_threads = workers;
  return config;
}

class ConnectionLayerTest : public ::testing::Test {
 protected:
  // Each test's LiveApp is a local variable and is destroyed before these members, so both outlive
  // the server that runs on them.
  HooksGuard hooks;
  TempDatabase db;
};

TEST_F(ConnectionLayerTest, IdleConnectionsArePushedOutAndOnlyABusyServerAnswers503) {
  // Being static, the pointer can be used by a handler that captures nothing. With a null pointer
  // the handler answers at once instead of waiting.
  static Gate* gate = nullptr;
  Gate g;
  gate = &g;
  server::bind_handler("data_status", [](const server::Request&, httplib::Response& res) {
    if (gate) gate->pass();
    server::send_json(res, {{"success", true}});
  });
  server::bind_handler("get_active_profile", [](const server::Request&, httplib::Response& res) {
    server::send_json(res, {{"success", true}});
  });
  // At most four connections and two workers. The handlers are bound before the LiveApp that is to
  // serve them is built, as in the other tests here.
  LiveApp app(small_config(4, 2));

  // Four idle connections fill the cap; a new request still gets in.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_loopback(app.port()));
  auto& layer = app.app().connections();
  ASSERT_TRUE(eventually([&] { return layer.open_connections() == 4; })) << layer.open_connections();
  std::this_thread::sleep_for(100ms);  // idle past the eviction grace (50 ms after acceptance)
  auto http = app.client();
  http.set_read_timeout(20);
  auto got = http.Get("/api/active-profile");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // The longest idle was closed to make room.
  EXPECT_EQ(read_until_closed(idle[0], 60s), "");

  // Four requests in progress: a fifth connection is answered 503 at once.
  ASSERT_TRUE(eventually([&] { return layer.open_connections() == 3; })) << layer.open_connections();
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([&] {
      auto c = app.client();
      c.set_read_timeout(30);
      auto r = c.Get("/api/data/status");
      EXPECT_TRUE(r && r->status == 200) << (r ? r->status : -1) << " " << httplib::to_string(r.error());
    });
  g.wait_inside(2);  // two workers hold two; two more wait for a worker
  EXPECT_TRUE(eventually([&] { return layer.open_connections() == 4; })) << layer.open_connections();
  // Longer than the 50 ms grace, so the four connections are kept for the requests they have in
  // progress and not because they are new.
  std::this_thread::sleep_for(200ms);
  int fd = connect_loopback(app.port());
  std::string refusal = read_until_closed(fd, 60s);
  EXPECT_EQ(refusal.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << "[" << refusal << "]";
  ::close(fd);
  EXPECT_EQ(layer.refused_connections(), 1u);
  // One idle connection made way for the first request and the other three for the four busy ones:
  // 1 + 3 = 4.
  EXPECT_EQ(layer.evicted_connections(), 4u);
  // The gate must open before the join, because the client threads end only when their requests
  // are answered. The pointer is cleared after it, when no handler can still be using the local
  // gate.
  g.release();
  for (auto& t : busy) t.join();
  gate = nullptr;
  for (int x : idle) ::close(x);

  // The busy clients have their answers and have gone; once the server has
  // seen them go, a new request is served again.
  EXPECT_TRUE(eventually([&] { return layer.open_connections() == 0; })) << layer.open_connections();
  got = http.Get("/api/active-profile");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

TEST_F(ConnectionLayerTest, ConnectionsThatSendNothingAreClosedAfterTheIdleTimeOut) {
  server::AppConfig config;
  config.connections.idle_timeout = 300ms;
  config.connections.header_timeout = 300ms;
  LiveApp app(config);
  int silent = connect_loopback(app.port());
  int partial = connect_loopback(app.port());
  ASSERT_GT(::send(partial, "GET / HTTP/1.1\r\nHost: 127", 25, 0), 0);
  EXPECT_EQ(read_until_closed(silent, 60s), "");
  EXPECT_EQ(read_until_closed(partial, 60s), "");
  ::close(silent);
  ::close(partial);
}

TEST_F(ConnectionLayerTest, PipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  server::bind_handler("get_active_profile", [](const server::Request& req, httplib::Response& res) {
    server::send_json(res, {{"q", req.query("n").value_or("")}});
  });
  LiveApp app;
  int fd = connect_loopback(app.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  std::string reqs;
  // The three requests go out in one send before any answer is read. The last asks for the
  // connection to be closed, which ends the reading below at once instead of after 60 s.
  for (int i = 1; i <= 3; ++i)
    reqs += "GET /api/active-profile?n=" + std::to_string(i) + " HTTP/1.1\r\n" + host +
            (i == 3 ? "Connection: close\r\n" : "") + "\r\n";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), 0), static_cast<ssize_t>(reqs.size()));
  std::string all = read_until_closed(fd, 60s);
  ::close(fd);
  auto a = all.find("{\"q\":\"1\"}"), b = all.find("{\"q\":\"2\"}"), c = all.find("{\"q\":\"3\"}");
  // npos is the largest value of its type, so a missing first or second answer fails one of the
  // comparisons below. Only the third needs a check of its own.
  ASSERT_NE(c, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(ConnectionLayerTest, AStatementUploadStreamsItsFileToAPrivateTemporaryFileRemovedAfterTheRequest) {
  // The handler copies out what it finds while the temporary file exists, since the file is gone
  // once the request is over.
  struct Seen {
    std::string path, filename, content, institution;
    unsigned mode = 0;
    std::uintmax_t size = 0;
  };
  static Seen seen;
  seen = {};
  server::bind_handler("upload_transactions", [](const server::Request& req, httplib::Response& res) {
    EXPECT_TRUE(req.is_multipart());
    const server::UploadedFile* f = req.form_file("file");
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ::stat(f->path.c_str(), &st);
    seen.mode = st.st_mode & 0777;
    seen.path = f->path.string();
    seen.filename = f->filename;
    seen.size = f->size;
    seen.content = read_text(f->path);
    seen.institution = req.form_text("institution_name").value_or("?");
    EXPECT_EQ(req.form_file("missing"), nullptr);
    EXPECT_EQ(req.form_text("file"), seen.content);
    server::send_json(res, {{"success", true}});
  });
  LiveApp app;
  auto http = app.client();
  http.set_read_timeout(60);
  http.set_write_timeout(60);

  // A few MiB with line breaks and boundary-like text across read chunks.
  std::string csv = "Date,Description,Amount\n";
  // Builds at least 6 MiB. Each quoted text has a line break followed by two dashes, which is how
  // a boundary line starts, so the parser must compare the whole boundary before it ends the part.
  for (int i = 0; csv.size() < (6u << 20); ++i)
    csv += "2024-01-0" + std::to_string(i % 9 + 1) + ",\"Shop\r\n--not-a-boundary " + std::to_string(i) + "\",-" +
           std::to_string(i % 100) + ".25\r\n";
  httplib::MultipartFormDataItems items = {
      {"institution_name", "Test Bank", "", ""},
      {"account_type", "checking_account", "", ""},
      {"file", csv, "../../etc/passwd; rm -rf ~.csv", "text/csv"},
  };
  auto got = http.Post("/api/upload-transactions", items);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(seen.institution, "Test Bank");
  EXPECT_EQ(seen.filename, "../../etc/passwd; rm -rf ~.csv");
  EXPECT_EQ(seen.size, csv.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 6 MiB.
  EXPECT_TRUE(seen.content == csv);
  EXPECT_EQ(seen.mode, 0600u);
  // The client's file name is reported as sent, but only its extension goes into the name on disk:
  // the file lies directly in the temporary directory, under a prefix the server chooses.
  const std::filesystem::path p = seen.path;
  EXPECT_EQ(p.extension(), ".csv");
  EXPECT_EQ(p.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_EQ(p.filename().string().rfind("corvane-upload-", 0), 0u);
  EXPECT_EQ(seen.path.find("passwd"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(p));

  // The upload's limit is large; a JSON route's is 1 MiB, multipart or not.
  server::bind_handler("save_data", [](const server::Request&, httplib::Response& res) {
    server::send_json(res, {{"success", true}});
  });
  LiveApp app2;
  auto http2 = app2.client();
  auto refused = http2.Post("/api/data/save", items);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(json::parse(refused->body), json::parse(R"({"success": false,
            "error": "The request body is too large (the limit is 1 MiB)."})"));
}

TEST_F(ConnectionLayerTest, ARefusalBeforeTheBodyUsesTheRoutesFailureKey) {
  server::bind_handler("refresh", [](const server::Request&, httplib::Response& res) {
    server::send_json(res, {{"success", true}});
  });
  LiveApp app;
  auto http = app.client();
  http.set_keep_alive(true);
  // 1048576 + 1 bytes, one past the limit of 1 MiB. Keep-alive is on so that the next request uses
  // the same connection and would fail if bytes of this body were left unread.
  const std::string big(1u << 20 | 1u, ' ');
  auto r = http.Post("/api/refresh", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // This route gives its failure text under "message", whereas the refusal of /api/data/save in
  // the test above uses "error".
  EXPECT_EQ(json::parse(r->body)["message"], "The request body is too large (the limit is 1 MiB).");
  // The refused body was read and dropped: the same connection goes on.
  r = http.Post("/api/refresh", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A route that is listed but not served reads no body.
  r = http.Post("/api/setup/seed", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace corvane::testing
