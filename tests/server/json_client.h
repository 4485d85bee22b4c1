// A client of the server's JSON routes on 127.0.0.1, for the real-program
// suites and the in-process ones alike: each request gives its status, its
// body as JSON and its text. A request that gets no answer fails the test,
// and so does a failure answer that shows the program's insides.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "failure_answer_check.h"

namespace corvane::testing {

// An answer: status 0 when none arrived; body null when it is not JSON.
struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

class JsonClient {
 public:
  using json = nlohmann::json;

  explicit JsonClient(int port, std::chrono::seconds read_timeout = std::chrono::seconds(60))
      : http_("127.0.0.1", port) {
    http_.set_read_timeout(read_timeout);
    http_.set_write_timeout(std::chrono::seconds(30));
  }

  Reply get(const std::string& path) { return reply(http_.Get(path), path); }
  Reply post(const std::string& path, const json& body = json::object()) {
    return reply(http_.Post(path, body.dump(), "application/json"), path);
  }
  // A POST whose body is `raw` with the given content type (both empty: no
  // body, though the client still sends "Content-Length: 0").
  Reply post_raw(const std::string& path, const std::string& raw, const std::string& content_type) {
    if (raw.empty() && content_type.empty()) return reply(http_.Post(path), path);
    return reply(http_.Post(path, raw, content_type), path);
  }
  Reply post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return reply(http_.Post(path, items), path);
  }
  Reply patch(const std::string& path, const json& body) {
    return reply(http_.Patch(path, body.dump(), "application/json"), path);
  }
  Reply del(const std::string& path) { return reply(http_.Delete(path), path); }
  Reply del(const std::string& path, const json& body) {
    return reply(http_.Delete(path, body.dump(), "application/json"), path);
  }

  httplib::Client& http() { return http_; }

 private:
  static Reply reply(const httplib::Result& r, const std::string& path) {
    Reply out;
    if (!r) {
      ADD_FAILURE() << "no answer to " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.text = r->body;
    out.body = json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    expect_plain_failure_answer(out.status, out.body, path);
    return out;
  }

  httplib::Client http_;
};

}  // namespace corvane::testing
