// A local stand-in for the bank service, for tests: it listens on 127.0.0.1
// on an ephemeral port, answers the five endpoints the bank-link client uses
// with configurable accounts and transactions, pages like the service
// (options.count / options.offset, default page 100), answers errors in the
// service's shape (HTTP 400 with error_type, error_code, error_message,
// request_id) and records every request.
//
// Point the client at it with FENNICK_PLAID_BASE_URL=base_url().
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct RecordedRequest {
  std::string path;
  nlohmann::json body;                         // null when the body was not JSON
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct ServiceError {
  int http_status = 400;
  std::string error_type = "INVALID_INPUT";
  std::string error_code;
  std::string error_message;
};

// A certificate and key in PEM files, for a stand-in that speaks TLS.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

// Writes a fresh self-signed certificate for 127.0.0.1 and its key into
// `folder` (cert.pem, key.pem).
TlsFiles write_self_signed_identity(const std::filesystem::path& folder);

class FakeBankService {
 public:
  static constexpr const char* kClientId = "stand-in-client-id";
  static constexpr const char* kSecret = "stand-in-secret";
  static constexpr const char* kAccessToken = "access-stand-in-0001";

  FakeBankService();
  // A stand-in that speaks HTTPS with the given identity.
  explicit FakeBankService(const TlsFiles& tls);
  ~FakeBankService();
  FakeBankService(const FakeBankService&) = delete;
  FakeBankService& operator=(const FakeBankService&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string base_url() const;

  // Requests must carry these in the PLAID-CLIENT-ID / PLAID-SECRET headers.
  void set_credentials(std::string client_id, std::string secret);
  // Account records as the service sends them (account_id, type, subtype,
  // balances.current, ...).
  void set_accounts(nlohmann::json accounts);
  // Transaction records (account_id, date, name, merchant_name, amount,
  // category, transaction_code, ...). Answered newest first.
  void set_transactions(nlohmann::json transactions);
  // Rows answered when a request names no options.count.
  void set_default_page_size(std::size_t n);
  // What the public-token exchange answers; nullopt leaves item_id out.
  void set_item_id(std::optional<std::string> item_id);
  void set_exchange_access_token(std::string token);
  // Tokens accepted by /accounts/get and /transactions/get (kAccessToken and
  // every token handed out by an exchange are accepted).
  void accept_access_token(std::string token);
  // Every request to `path` answers this error until cleared.
  void fail(const std::string& path, ServiceError error);
  void clear_failures();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  void start();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
