#include "launcher/launcher_http.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace corvane::launcher {

namespace {

httplib::Client client(int port, std::chrono::milliseconds timeout) {
  httplib::Client c("127.0.0.1", port);
  // httplib takes seconds plus microseconds: 2500 ms becomes 2 and 500000. Connecting, reading and
  // writing each get this limit, so a call can outlast it.
  const auto sec = static_cast<time_t>(timeout.count() / 1000);
  const auto usec = static_cast<time_t>((timeout.count() % 1000) * 1000);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
  c.set_keep_alive(false);
  return c;
}

HttpAnswer answer_of(const httplib::Result& r) {
  HttpAnswer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  return a;
}

}  // namespace

HttpAnswer http_get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  try {
    auto c = client(port, timeout);
    return answer_of(c.Get(target.c_str()));
  } catch (const std::exception&) {
    return {};
  }
}

HttpAnswer http_post_json(int port, const std::string& target, const std::string& body,
                          std::chrono::milliseconds timeout) {
  try {
    auto c = client(port, timeout);
    return answer_of(c.Post(target.c_str(), body, "application/json"));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<nlohmann::json> json_object_of(const HttpAnswer& answer) {
  if (!answer.ok()) return std::nullopt;
  // A malformed body parses to a discarded value, which is_object() refuses as it does an array.
  auto j = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace corvane::launcher
