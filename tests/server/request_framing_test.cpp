// How the HTTP application frames requests on a raw connection: bodies on
// any method, chunked bodies, malformed framing, bodies that stop short or
// trickle, the Host and Origin fields as sent, and the limits its refusals
// name.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/sqlite.h"
#include "live_app.h"
#include "raw_http.h"
#include "server/event_server.h"
#include "server/http.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A JSON answer that says what the route received.
void echo(const server::Request& req, httplib::Response& res) {
  server::send_json(res, {{"method", req.method()},
                          {"body", req.raw().body},
                          {"profile_id", server::profile_id_from_request(req)}});
}

class RequestFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GET /api/data serves only ids that are profiles (its route's rule).
    db::Connection c(db.path());
    c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
           "INSERT INTO profiles VALUES (1, 'Personal'), (3, 'Three'), (4, 'Four');");
    server::bind_handler("get_data", echo);
    server::bind_handler("set_active_profile", echo);
    server::bind_handler("delete_forecast_custom_row", echo);
    server::bind_handler("save_data", echo);
    server::bind_handler("create_profile", [this](const server::Request& req, httplib::Response& res) {
      ++created;
      echo(req, res);
    });
  }

  HooksGuard hooks;
  TempDatabase db;
  std::atomic<int> created{0};
};

std::string with_length(std::string_view start, std::string_view body) {
  return std::string(start) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(RequestFramingTest, EveryBodyIsReadByItsFramingHandedToTheRouteAndNeverReadAsTheNextRequest) {
  LiveApp app;
  RawConnection conn(app.port());
  const std::string host = conn.host(), json_type = "Content-Type: application/json\r\n";
  const std::string inner = with_length("POST /api/profiles HTTP/1.1\r\n" + host + json_type, R"({"name":"Evil"})");
  struct Case {
    std::string what, request;
    bool head = false;
    std::string body;  // as the route received it
    std::int64_t profile_id = 1;
  } cases[] = {
      {"GET with a JSON body",
       with_length("GET /api/data?profile_id=abc HTTP/1.1\r\n" + host + json_type, R"({"profile_id": 4})"), false,
       R"({"profile_id": 4})", 4},
      {"GET whose query names the profile",
       with_length("GET /api/data?profile_id=3 HTTP/1.1\r\n" + host + json_type, R"({"profile_id": 4})"), false,
       R"({"profile_id": 4})", 3},
      {"GET whose body is not declared JSON",
       with_length("GET /api/data HTTP/1.1\r\n" + host, R"({"profile_id": 4})"), false, R"({"profile_id": 4})", 1},
      {"HEAD with a body", with_length("HEAD /api/data HTTP/1.1\r\n" + host, "ignored body"), true, ""},
      {"DELETE with a body",
       with_length("DELETE /api/forecast/custom-rows/r1 HTTP/1.1\r\n" + host + json_type, R"({"profile_id": 5})"),
       false, R"({"profile_id": 5})", 5},
      {"chunked DELETE",
       "DELETE /api/forecast/custom-rows/r1 HTTP/1.1\r\n" + host + json_type +
           "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"prof\r\n0B\r\nile_id\": 6}\r\n0\r\n\r\n",
       false, R"({"profile_id": 6})", 6},
      {"chunked GET with an extension and a trailer",
       "GET /api/data HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\n"
       "X-Trailer: 1\r\n\r\n",
       false, "hello"},
      {"chunked POST", "POST /api/active-profile HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "abc"},
      {"POST with neither length nor chunks", "POST /api/active-profile HTTP/1.1\r\n" + host + "\r\n", false, ""},
      {"GET whose body is a whole request", with_length("GET /api/data HTTP/1.1\r\n" + host, inner), false, inner},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    auto a = conn.next(c.head);
    ASSERT_EQ(a.status, 200) << c.what << "\n" << a.head << a.body;
    EXPECT_FALSE(a.closes) << c.what;
    if (c.head) continue;
    auto got = json::parse(a.body);
    EXPECT_EQ(got["body"], c.body) << c.what;
    EXPECT_EQ(got["profile_id"], c.profile_id) << c.what;
  }
  EXPECT_EQ(created.load(), 0);  // the request inside a body never ran

  // Several requests in one send are answered in order.
  ASSERT_TRUE(conn.send(cases[0].request + cases[7].request + cases[9].request));
  for (int i : {0, 7, 9}) {
    auto a = conn.next();
    ASSERT_EQ(a.status, 200) << cases[i].what;
    EXPECT_EQ(json::parse(a.body)["body"], cases[i].body) << cases[i].what;
  }
  EXPECT_EQ(created.load(), 0);
}

TEST_F(RequestFramingTest, AHeaderThatDoesNotSayWhereTheBodyEndsIsRefusedAndTheConnectionClosed) {
  LiveApp app;
  const std::string post = "POST /api/active-profile HTTP/1.1\r\n";
  const std::string cases[] = {
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "Content-Length: 3x\r\n\r\nabc",
      "Content-Length: -3\r\n\r\nabc",
      "Content-Length : 3\r\n\r\nabc",
      "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
      "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n",
      "Content-Length: 3\nX: 1\r\n\r\nabc",
  };
  for (const auto& fields : cases) {
    RawConnection conn(app.port());
    ASSERT_TRUE(conn.send(post + conn.host() + fields + "GET /api/data HTTP/1.1\r\n" + conn.host() + "\r\n"));
    auto a = conn.next();
    EXPECT_EQ(a.status, 400) << fields;
    EXPECT_EQ(json::parse(a.body)["success"], false) << fields;
    EXPECT_TRUE(conn.closed_by_server()) << fields;
  }
}

TEST_F(RequestFramingTest, ABodyThatStopsShortIsAnswered408AndTheConnectionClosed) {
  server::bind_handler("upload_transactions", echo);
  server::AppConfig config;
  config.connections.body_timeout = 300ms;
  config.connections.min_body_rate = 1u << 20;
  LiveApp app(config);
  struct Case {
    std::string what, request, key;
  } cases[] = {
      {"JSON body", "POST /api/data/save HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}",
       "error"},
      {"GET body", "GET /api/data HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", "message"},
      {"chunked body", "POST /api/data/save HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "error"},
      // Read on a worker as it arrives: it must keep a minimum rate.
      {"large upload",
       "POST /api/upload-transactions HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 4000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"a.csv\"\r\n\r\n" +
           std::string(200000, 'x'),
       "error"},
  };
  // One request first: the parser library sets itself up on its first
  // answers, which the thread sanitizer cannot see into when four workers
  // give their first answers at once.
  auto first = app.client().Get("/api/data");
  ASSERT_TRUE(first);
  // All at once: each waits out the same time-out.
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const auto& c : cases) {
    auto& conn = *conns.emplace_back(std::make_unique<RawConnection>(app.port()));
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, conn.host());
    ASSERT_TRUE(conn.send(request));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& conn = *conns[i];
    auto a = conn.next();
    ASSERT_EQ(a.status, 408) << c.what << "\n" << a.head << a.body;
    EXPECT_EQ(json::parse(a.body), (json{{"success", false}, {c.key, "The request body did not arrive in time."}}))
        << c.what;
    EXPECT_TRUE(a.closes) << c.what;
    EXPECT_TRUE(conn.closed_by_server()) << c.what;
  }
}

TEST_F(RequestFramingTest, BodiesTricklingInOnEveryWorkerAndMoreHoldNoWorker) {
  server::AppConfig config;
  config.connections.worker_threads = 4;
  config.connections.body_timeout = std::chrono::minutes(10);
  LiveApp app(config);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<RawConnection>(app.port());
    ASSERT_TRUE(c->send("POST /api/data/save HTTP/1.1\r\n" + c->host() +
                        "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  for (auto& c : slow) ASSERT_TRUE(c->send(" "));
  // A normal request is answered while every slow body is still arriving.
  RawConnection conn(app.port());
  ASSERT_TRUE(conn.send("GET /api/data HTTP/1.1\r\n" + conn.host() + "\r\n"));
  auto a = conn.next();
  EXPECT_EQ(a.status, 200);
  for (auto& c : slow) {
    EXPECT_FALSE(c->anything_arrived());
    EXPECT_TRUE(c->send(" "));
  }
}

// A statement upload of `filler` bytes of file content, as a form.
struct SlowUpload {
  std::string head, rest;  // the request up to its body's first byte, and the rest of the body
};
SlowUpload slow_upload(const RawConnection& conn, std::size_t filler) {
  const std::string start = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nx";
  const std::string rest = std::string(filler, 'x') + "\r\n--b--\r\n";
  return {"POST /api/upload-transactions HTTP/1.1\r\n" + conn.host() +
              "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
              std::to_string(start.size() + rest.size()) + "\r\n\r\n" + start,
          rest};
}

// Uploads whose bodies arrive slowly are served by at most the body
// workers; the others wait, unread, while every other request is answered,
// also one sent before an upload on the same connection. When an upload
// ends, the one that has waited longest is served next.
TEST_F(RequestFramingTest, UploadsBeyondTheBodyWorkersWaitWhileEveryOtherRequestIsAnswered) {
  server::bind_handler("upload_transactions", [](const server::Request& req, httplib::Response& res) {
    const server::UploadedFile* f = req.form_file("file");
    server::send_json(res, {{"success", true}, {"size", f ? f->size : 0}});
  });
  server::AppConfig config;
  config.connections.worker_threads = 4;
  config.connections.body_workers = 2;
  config.connections.body_timeout = std::chrono::minutes(10);
  config.connections.body_worker_wait = std::chrono::minutes(10);
  LiveApp app(config);
  auto& layer = app.app().connections();
  {
    // A small upload answered before two workers parse uploads at once: the
    // HTTP library sets up its request and form parsers' tables on their
    // first use, behind guards that ThreadSanitizer cannot see in a library
    // not built for it.
    RawConnection first(app.port());
    const SlowUpload small = slow_upload(first, 10);
    ASSERT_TRUE(first.send(small.head + small.rest));
    ASSERT_EQ(first.next().status, 200);
  }
  const std::size_t filler = 2u << 20;  // over the 1 MiB a body is gathered to
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (std::size_t i = 0; i < 5; ++i) {
    auto& c = *uploads.emplace_back(std::make_unique<RawConnection>(app.port()));
    ASSERT_TRUE(c.send(slow_upload(c, filler).head));
    // In this order: two served, then three waiting.
    ASSERT_TRUE(eventually([&] {
      return layer.body_workers_serving() == std::min<std::size_t>(i + 1, 2) &&
             layer.waiting_for_body_worker() == (i < 2 ? 0 : i - 1);
    })) << i << ": " << layer.body_workers_serving() << " serving, " << layer.waiting_for_body_worker() << " waiting";
  }

  // The two workers left answer other requests, also one pipelined before
  // a sixth upload, which then waits too.
  RawConnection conn(app.port());
  ASSERT_TRUE(conn.send("GET /api/data HTTP/1.1\r\n" + conn.host() + "\r\n"));
  EXPECT_EQ(conn.next().status, 200);
  RawConnection piped(app.port());
  ASSERT_TRUE(piped.send("GET /api/data?profile_id=3 HTTP/1.1\r\n" + piped.host() + "\r\n" +
                         slow_upload(piped, filler).head));
  auto a = piped.next();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["profile_id"], 3);
  EXPECT_TRUE(eventually([&] { return layer.waiting_for_body_worker() == 4; })) << layer.waiting_for_body_worker();
  EXPECT_EQ(layer.body_workers_serving(), 2u);
  for (auto& u : uploads) EXPECT_FALSE(u->anything_arrived());
  EXPECT_FALSE(piped.anything_arrived());

  // The first upload ends; the third, the longest waiting, is served next
  // (its body is read again), while the fourth and fifth still wait.
  ASSERT_TRUE(uploads[0]->send(slow_upload(*uploads[0], filler).rest));
  a = uploads[0]->next();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["size"], filler + 1);
  ASSERT_TRUE(uploads[2]->send(slow_upload(*uploads[2], filler).rest));
  a = uploads[2]->next();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["size"], filler + 1);
  EXPECT_TRUE(eventually([&] { return layer.waiting_for_body_worker() == 2; })) << layer.waiting_for_body_worker();
  EXPECT_FALSE(uploads[3]->anything_arrived());
  EXPECT_FALSE(uploads[4]->anything_arrived());
}

// An upload that waits longer than body_worker_wait for a body worker is
// answered 503 with Retry-After and its connection closed; the one being
// served goes on.
TEST_F(RequestFramingTest, AnUploadThatWaitsTooLongForABodyWorkerIsAnswered503WithRetryAfter) {
  server::bind_handler("upload_transactions", echo);
  server::AppConfig config;
  config.connections.worker_threads = 2;
  config.connections.body_workers = 1;
  config.connections.body_timeout = std::chrono::minutes(10);
  config.connections.body_worker_wait = 300ms;
  LiveApp app(config);
  auto& layer = app.app().connections();
  RawConnection served(app.port());
  ASSERT_TRUE(served.send(slow_upload(served, 2u << 20).head));
  ASSERT_TRUE(eventually([&] { return layer.body_workers_serving() == 1; }));
  RawConnection waiting(app.port());
  ASSERT_TRUE(waiting.send(slow_upload(waiting, 2u << 20).head));
  auto a = waiting.next();
  EXPECT_EQ(a.status, 503) << a.head;
  EXPECT_NE(a.head.find("\r\nRetry-After: "), std::string::npos) << a.head;
  EXPECT_TRUE(a.closes);
  EXPECT_TRUE(waiting.closed_by_server());
  // The refused connection leaves the waiting count once its answer is out,
  // which may be a moment after the answer arrives.
  EXPECT_TRUE(eventually([&] { return layer.waiting_for_body_worker() == 0; }));
  EXPECT_EQ(layer.body_workers_serving(), 1u);
  EXPECT_FALSE(served.anything_arrived());
}

TEST_F(RequestFramingTest, OriginAndHostFieldsAreCheckedAsSent) {
  LiveApp app;
  const std::string local = "http://127.0.0.1:" + std::to_string(app.port());
  struct Case {
    std::string what, fields;
    int status;
  } cases[] = {
      {"no Origin", "", 200},
      {"this server's Origin", "Origin: " + local + "\r\n", 200},
      {"a foreign Origin", "Origin: http://example.com\r\n", 403},
      {"foreign after local", "Origin: " + local + "\r\nOrigin: http://example.com\r\n", 403},
      {"local after foreign", "Origin: http://example.com\r\nOrigin: " + local + "\r\n", 403},
      {"an empty Origin", "Origin:\r\n", 403},
      {"an Origin of blanks", "Origin:   \r\n", 403},
      {"an Origin ending in NUL", "Origin: " + local + std::string(1, '\0') + "\r\n", 403},
      {"an encoded Origin", "Origin: http://127.0.0.1%3A" + std::to_string(app.port()) + "\r\n", 403},
      {"two Host fields", "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n", 403},
      {"an empty Host beside", "Host:\r\n", 403},
  };
  for (const auto& c : cases) {
    RawConnection conn(app.port());
    ASSERT_TRUE(conn.send(with_length("POST /api/active-profile HTTP/1.1\r\n" + conn.host() + c.fields +
                                          "Content-Type: application/json\r\n",
                                      R"({"profile_id": 1})")));
    auto a = conn.next();
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(a.body)["success"], false) << c.what;
    }
  }
  // A request that changes nothing is not refused for its Origin.
  RawConnection conn(app.port());
  ASSERT_TRUE(conn.send("GET /api/data HTTP/1.1\r\n" + conn.host() + "Origin: http://example.com\r\n\r\n"));
  EXPECT_EQ(conn.next().status, 200);
}

TEST_F(RequestFramingTest, ARefusalNamesTheLimitThatAppliedAndQuotesLittleOfTheRequest) {
  server::bind_handler("upload_transactions", echo);
  server::bind_handler("rename_profile", [](const server::Request& req, httplib::Response&) {
    throw server::HttpFailure(409, "A profile named '" + req.json_object().value("name", "") + "' already exists");
  });
  LiveApp app;
  auto http = app.client();
  httplib::MultipartFormDataItems form = {{"institution_name", std::string(2u << 20, 'x'), "", ""},
                                          {"file", "Date,Amount\n", "a.csv", "text/csv"}};
  auto r = http.Post("/api/upload-transactions", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(json::parse(r->body)["error"], "The text of the form's fields is too large (the limit is 1 MiB).");

  r = http.Post("/api/profiles/rename", json{{"name", std::string(500000, '"')}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_LT(r->body.size(), 4096u);
  const std::string message = json::parse(r->body)["message"];
  EXPECT_EQ(message.rfind("A profile named '\"\"", 0), 0u);
  EXPECT_EQ(message.substr(message.size() - 3), "\u2026");
}

}  // namespace
}  // namespace corvane::testing
