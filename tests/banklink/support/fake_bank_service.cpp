/*
 * Runs an HTTP or HTTPS server on a background thread and lets a test script its answers and read
 * back what it received. Construction registers the routes, binds a port and waits for the loop;
 * destruction stops the loop and joins the thread. Every route takes the one mutex and passes
 * admit, which logs the request and may answer an error; the data endpoints then check the access
 * token. The setters and log readers take the same mutex, so a test may change or inspect state
 * between requests while the server keeps running.
 */
#include "banklink/support/fake_bank_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace corvane::testing {

using nlohmann::json;

struct FakeBankService::Impl {
  // `owned` is declared before `server` because members initialise in declaration order and the
  // reference binds to the object `owned` holds. Through the base-class reference the rest of the
  // code treats plain and TLS servers alike.
  explicit Impl(std::unique_ptr<httplib::Server> s) : owned(std::move(s)), server(*owned) {}
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;
  std::thread thread;
  int port = 0;

  // Guards the fields declared below it, which handlers on the server's threads share with the
  // test's thread. Helpers such as next_request_id, admit and token_ok do not lock, so their
  // caller must already hold it; locking again inside them would deadlock.
  mutable std::mutex mu;
  std::string client_id = kClientId;
  std::string secret = kSecret;
  json accounts = json::array();
  json transactions = json::array();
  std::size_t default_page = 100;
  std::optional<std::string> item_id = std::string("item-stand-in-0001");
  std::string exchange_token = kAccessToken;
  // Grows with each exchange and each accept_access_token call; no code here removes a token.
  std::set<std::string> accepted{kAccessToken};
  std::map<std::string, ServiceError> failures;
  std::vector<RecordedRequest> log;
  int counter = 0;

  std::string next_request_id() { return "req-" + std::to_string(++counter); }

  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void answer_error(httplib::Response& res, const ServiceError& e) {
    answer(res, e.http_status,
           json{{"error_type", e.error_type},
                {"error_code", e.error_code},
                {"error_message", e.error_message},
                {"display_message", nullptr},
                {"request_id", next_request_id()}});
  }

  // Handles one request under the lock; returns false when it answered an error.
  bool admit(const httplib::Request& req, httplib::Response& res, json& body) {
    RecordedRequest rec;
    // The request is logged before any check, so a test also sees those that are refused below.
    // Header names are lower-cased to give one spelling for lookups; if a header repeats, the last
    // value read stays.
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers[name] = v;
    }
    // The false argument turns parse exceptions off: bad input gives a discarded value, which is
    // recorded as null.
    body = json::parse(req.body, nullptr, false);
    rec.body = body.is_discarded() ? json() : body;
    log.push_back(rec);

    // A scripted failure comes before the body and credential checks, so it is answered even to a
    // request that would fail those too.
    if (auto f = failures.find(req.path); f != failures.end()) {
      answer_error(res, f->second);
      return false;
    }
    // Valid JSON that is not an object, such as [1], is recorded as sent but refused here, so
    // routes can look up fields in `body` without checking its type.
    if (!body.is_object()) {
      answer_error(res, {400, "INVALID_REQUEST", "INVALID_BODY", "body could not be parsed as JSON"});
      return false;
    }
    // A missing header reads as empty text and so fails the comparison with non-empty credentials.
    auto header = [&](const char* n) { return req.has_header(n) ? req.get_header_value(n) : std::string(); };
    if (header("PLAID-CLIENT-ID") != client_id || header("PLAID-SECRET") != secret) {
      answer_error(res, {400, "INVALID_INPUT", "INVALID_API_KEYS",
                         "invalid client_id or secret provided"});
      return false;
    }
    return true;
  }

  // Runs after admit has passed, through the short-circuit || in the routes, so a request gets one
  // error answer at most. A missing, non-text or unknown token gets the same answer.
  bool token_ok(const json& body, httplib::Response& res) {
    auto it = body.find("access_token");
    if (it == body.end() || !it->is_string() || !accepted.count(it->get<std::string>())) {
      answer_error(res, {400, "INVALID_INPUT", "INVALID_ACCESS_TOKEN",
                         "provided access token is in an invalid format. expected format: access-<environment>-<identifier>"});
      return false;
    }
    return true;
  }

  void routes() {
    server.Post("/link/token/create", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      json body;
      if (!admit(req, res, body)) return;
      // Braced lists evaluate left to right, so counter + 1 is read before next_request_id raises
      // the counter and both carry the same number: with counter 4, the token ends in 5 and the
      // request id is req-5.
      answer(res, 200, {{"link_token", "link-stand-in-" + std::to_string(counter + 1)},
                        {"expiration", "2030-01-01T00:00:00Z"},
                        {"request_id", next_request_id()}});
    });
    server.Post("/sandbox/public_token/create", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      json body;
      if (!admit(req, res, body)) return;
      answer(res, 200, {{"public_token", "public-stand-in-" + std::to_string(counter + 1)},
                        {"request_id", next_request_id()}});
    });
    server.Post("/item/public_token/exchange", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      json body;
      if (!admit(req, res, body)) return;
      auto it = body.find("public_token");
      // Any non-empty text passes; it is not compared with the tokens the sandbox route handed
      // out.
      if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
        answer_error(res, {400, "INVALID_INPUT", "INVALID_PUBLIC_TOKEN", "provided public token is invalid"});
        return;
      }
      // The token becomes valid for the data endpoints only once an exchange succeeds; a scripted
      // failure on this path returns earlier and leaves the set as it was.
      accepted.insert(exchange_token);
      json out = {{"access_token", exchange_token}, {"request_id", next_request_id()}};
      if (item_id) out["item_id"] = *item_id;
      answer(res, 200, out);
    });
    server.Post("/accounts/get", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      json body;
      if (!admit(req, res, body) || !token_ok(body, res)) return;
      answer(res, 200, {{"accounts", accounts}, {"item", json::object()}, {"request_id", next_request_id()}});
    });
    server.Post("/transactions/get", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      json body;
      if (!admit(req, res, body) || !token_ok(body, res)) return;
      std::string start = body.value("start_date", ""), end = body.value("end_date", "");
      if (start.empty() || end.empty()) {
        answer_error(res, {400, "INVALID_REQUEST", "MISSING_FIELDS", "the following required fields are missing: start_date, end_date"});
        return;
      }
      // A row without a date (none, null or not text) comes with every
      // range, as a service that sends such rows would send it.
      auto date_of = [](const json& t) {
        auto d = t.find("date");
        return d != t.end() && d->is_string() ? d->get<std::string>() : std::string();
      };
      std::vector<json> picked;
      for (const auto& t : transactions) {
        std::string d = date_of(t);
        // Dates compare as text, which matches calendar order for YYYY-MM-DD, and both ends are
        // included: a row dated 2024-01-31 is in a range that ends on 2024-01-31.
        if (d.empty() || (d >= start && d <= end)) picked.push_back(t);
      }
      // Newest first. The stable sort keeps rows of one day in the order the test gave them, so
      // pages do not shift between requests; undated rows compare as empty text and come last.
      std::stable_sort(picked.begin(), picked.end(),
                       [&](const json& a, const json& b) { return date_of(a) > date_of(b); });
      std::size_t count = default_page, offset = 0;
      if (auto o = body.find("options"); o != body.end() && o->is_object()) {
        // A request for 1000 rows is cut to 500, so a client must advance by the rows it received
        // and not by the count it asked for.
        count = std::min<std::size_t>(o->value("count", std::size_t{100}), 500);
        offset = o->value("offset", std::size_t{0});
      }
      json page = json::array();
      // With 250 matching rows, count 100 and offset 200, this gives rows 200 to 249, while
      // total_transactions stays 250 and tells the client when to stop. An offset at or past the
      // end gives an empty page.
      for (std::size_t i = offset; i < picked.size() && i < offset + count; ++i) page.push_back(picked[i]);
      answer(res, 200, {{"accounts", accounts},
                        {"transactions", page},
                        {"total_transactions", picked.size()},
                        {"item", json::object()},
                        {"request_id", next_request_id()}});
    });
  }
};

// `folder` must exist, since fopen creates the files but no directories. Throws when the key or
// certificate cannot be made or a file cannot be written.
TlsFiles write_self_signed_identity(const std::filesystem::path& folder) {
  TlsFiles files{folder / "cert.pem", folder / "key.pem"};
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test identity");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // look not yet valid, and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate and must not be freed. Using the same name as issuer
  // is what makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes after the fields are set because the signature covers them; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  FILE* c = std::fopen(files.certificate.c_str(), "wb");
  FILE* k = std::fopen(files.private_key.c_str(), "wb");
  // The null cipher writes the key without a passphrase, so the server can load it unattended. The
  // result is kept in `ok` so that files and OpenSSL objects are released before the throw.
  bool ok = c && k && PEM_write_X509(c, cert) == 1 &&
            PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot write the test identity");
  return files;
}

FakeBankService::FakeBankService(const TlsFiles& tls)
    : impl_(std::make_unique<Impl>(
          std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str()))) {
  impl_->tls = true;
  start();
}

FakeBankService::FakeBankService() : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>())) { start(); }

void FakeBankService::start() {
  impl_->routes();
  // Binding happens before the thread starts, so the port is known to base_url once the
  // constructor returns. A failed bind throws while no thread exists yet that would need joining.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the stand-in bank service could not bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only acts on a running server, so wait until the loop runs.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBankService::~FakeBankService() {
  // listen_after_bind returns only after stop, so joining first would hang. The join must finish
  // before impl_ is destroyed, because the thread uses the server inside it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBankService::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeBankService::set_credentials(std::string client_id, std::string secret) {
  // Both values change under one lock, so no request is checked against a new id and an old
  // secret.
  std::lock_guard lk(impl_->mu);
  impl_->client_id = std::move(client_id);
  impl_->secret = std::move(secret);
}
void FakeBankService::set_accounts(json accounts) {
  std::lock_guard lk(impl_->mu);
  impl_->accounts = std::move(accounts);
}
void FakeBankService::set_transactions(json transactions) {
  std::lock_guard lk(impl_->mu);
  impl_->transactions = std::move(transactions);
}
void FakeBankService::set_default_page_size(std::size_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->default_page = n;
}
void FakeBankService::set_item_id(std::optional<std::string> item_id) {
  std::lock_guard lk(impl_->mu);
  impl_->item_id = std::move(item_id);
}
void FakeBankService::set_exchange_access_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  // Affects later exchanges only: tokens already handed out stay accepted, and the new one is
  // accepted once an exchange has answered it.
  impl_->exchange_token = std::move(token);
}
void FakeBankService::accept_access_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->accepted.insert(std::move(token));
}
void FakeBankService::fail(const std::string& path, ServiceError error) {
  std::lock_guard lk(impl_->mu);
  // One error is kept per path, so a second call replaces the first.
  impl_->failures[path] = std::move(error);
}
void FakeBankService::clear_failures() {
  std::lock_guard lk(impl_->mu);
  impl_->failures.clear();
}
std::vector<RecordedRequest> FakeBankService::requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, which the test can walk while further requests are being logged.
  return impl_->log;
}
std::vector<RecordedRequest> FakeBankService::requests_to(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}
void FakeBankService::clear_requests() {
  std::lock_guard lk(impl_->mu);
  // The request counter keeps running, so later request ids do not repeat earlier ones.
  impl_->log.clear();
}

}  // namespace corvane::testing
