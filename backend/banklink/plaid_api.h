// The HTTP layer under the bank-link client: JSON POST requests to the bank
// service of one environment, authenticated with the client id and secret,
// over HTTPS with certificate verification.
//
// FENNICK_PLAID_BASE_URL replaces the service's host for every environment
// (local stand-ins and tests). It must name a loopback host (127.0.0.0/8,
// ::1 or localhost); only then is plain HTTP allowed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::banklink {

inline constexpr const char* PLAID_BASE_URL_ENV = "FENNICK_PLAID_BASE_URL";

// An error answer of the bank service. The text carries the service's error
// type and code, its message and the request id, never what was sent.
class PlaidApiError : public std::runtime_error {
 public:
  PlaidApiError(long http_status, std::string error_type, std::string error_code, std::string error_message,
                std::string request_id);
  long http_status() const { return http_status_; }
  const std::string& error_type() const { return error_type_; }
  const std::string& error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }
  const std::string& request_id() const { return request_id_; }

 private:
  long http_status_;
  std::string error_type_, error_code_, error_message_, request_id_;
};

// The service could not be reached or answered something that is not the
// service's JSON (network failure, time-out, a refused base URL override).
class PlaidTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "https://<environment>.plaid.com", or the loopback override. Throws
// PlaidTransportError for an override that is not a loopback http(s) URL.
std::string plaid_base_url(std::string_view environment);

// True for an http or https URL without user info whose host is loopback.
bool is_loopback_url(std::string_view url);

class PlaidApiClient {
 public:
  PlaidApiClient(std::string base_url, std::string client_id, std::string secret);

  // POSTs `body` as JSON to `endpoint` (for example "/accounts/get") and
  // returns the parsed answer. Throws PlaidApiError for the service's error
  // answers and PlaidTransportError otherwise.
  nlohmann::json post(std::string_view endpoint, const nlohmann::json& body) const;

  const std::string& base_url() const { return base_url_; }

  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds request_timeout{120};

 private:
  std::string base_url_;
  std::string client_id_;
  std::string secret_;
  bool allow_plain_http_ = false;
  bool loopback_ = false;
};

}  // namespace corvane::banklink
