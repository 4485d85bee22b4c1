// The launcher's HTTP exchanges with its server on 127.0.0.1. Each call is
// one blocking exchange with a fixed time-out; callers on the window thread
// are the shutdown saves only, everything else runs on a worker thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::launcher {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, time-out, broken connection)
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
};

// `target` is the path with its query, e.g. "/api/setup/status?profile_id=2".
HttpAnswer http_get(int port, const std::string& target, std::chrono::milliseconds timeout);
// Sends `body` with Content-Type application/json.
HttpAnswer http_post_json(int port, const std::string& target, const std::string& body,
                          std::chrono::milliseconds timeout);

// The answer's body as a JSON object when the server answered a success status
// (2xx) with a JSON object; nullopt otherwise.
std::optional<nlohmann::json> json_object_of(const HttpAnswer& answer);

}  // namespace corvane::launcher
