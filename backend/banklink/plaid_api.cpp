/*
 * Sends JSON requests to the Plaid API through libcurl and turns each answer into a JSON object or
 * an exception. The base URL is settled first, either from the environment name or from an
 * override limited to loopback addresses, and the client's constructor then decides whether plain
 * HTTP and proxies are allowed. Each post uses a fresh curl handle and works under those
 * decisions. Failures to get a usable answer become PlaidTransportError, while errors the service
 * itself describes become PlaidApiError with the sent credentials removed from their texts.
 */
#include "banklink/plaid_api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "banklink/banklink_common.h"
#include "common/text.h"

namespace corvane::banklink {

namespace {

constexpr std::size_t kMaxAnswerBytes = 64u << 20;
constexpr const char* kApiVersion = "2020-09-14";

// Run ahead of the curl work in parse_url and post. The once flag makes threads that arrive
// together wait for a single initialisation.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Copies the part into a string and frees curl's buffer. A part the URL does not have gives
// nullopt, which parse_url uses to test for presence.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

struct ParsedUrl {
  std::string scheme, host;
  bool has_user = false, has_query = false;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string s(url);
  // With no flags set curl does not guess a scheme, so a bare "example.com/path" is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl p;
  p.scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = text::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  p.has_user = url_part(u.get(), CURLUPART_USER).has_value() || url_part(u.get(), CURLUPART_PASSWORD).has_value();
  // A fragment counts as a query here, so either one makes is_loopback_url say no.
  p.has_query = url_part(u.get(), CURLUPART_QUERY).has_value() || url_part(u.get(), CURLUPART_FRAGMENT).has_value();
  return p;
}

bool is_loopback_host(const std::string& host) {
  // Curl hands out IPv6 hosts with their brackets, hence "[::1]".
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// Called by curl for each piece of the answer as it arrives. Returning fewer bytes than were
// offered makes curl stop with CURLE_WRITE_ERROR, which post reports as an answer that was too
// large.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t len = size * n;
  if (out->size() + len > kMaxAnswerBytes) return 0;  // aborts the transfer
  out->append(data, len);
  return len;
}

// A missing or null field reads as empty, and a value that is not a string is given as its JSON
// text, so 42 becomes "42".
std::string json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// The base class is initialised before the members, so the message is formatted while the
// parameters still hold their texts; only then are they moved.
PlaidApiError::PlaidApiError(long http_status, std::string error_type, std::string error_code,
                             std::string error_message, std::string request_id)
    : std::runtime_error(fmt::format("Plaid API error {} ({}): {} (request id {})", error_code, error_type,
                                     error_message, request_id.empty() ? "unknown" : request_id)),
      http_status_(http_status),
      error_type_(std::move(error_type)),
      error_code_(std::move(error_code)),
      error_message_(std::move(error_message)),
      request_id_(std::move(request_id)) {}

// A URL with user info, a query or a fragment is refused whatever its host, which leaves scheme,
// host, port and path.
bool is_loopback_url(std::string_view url) {
  auto p = parse_url(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->has_user || p->has_query) return false;
  return is_loopback_host(p->host);
}

std::string plaid_base_url(std::string_view environment) {
  if (auto override_url = env_nonempty(PLAID_BASE_URL_ENV)) {
    if (!is_loopback_url(*override_url))
      throw PlaidTransportError(fmt::format(
          "{} must be an http or https URL of a loopback address (127.0.0.1, ::1 or localhost)", PLAID_BASE_URL_ENV));
    std::string base = *override_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return fmt::format("https://{}.plaid.com", environment);
}

PlaidApiClient::PlaidApiClient(std::string base_url, std::string client_id, std::string secret)
    : base_url_(std::move(base_url)), client_id_(std::move(client_id)), secret_(std::move(secret)) {
  // Reads the member, because the parameter has already been moved from.
  auto p = parse_url(base_url_);
  if (!p) throw PlaidTransportError("Invalid bank service URL");
  loopback_ = is_loopback_url(base_url_);
  // HTTPS may go to any host, plain HTTP to a loopback one only, so the credentials in the headers
  // do not cross a network unencrypted.
  if (p->scheme == "https") {
    allow_plain_http_ = false;
  } else if (p->scheme == "http" && loopback_) {
    allow_plain_http_ = true;
  } else {
    throw PlaidTransportError("The bank service is reached over HTTPS only");
  }
}

nlohmann::json PlaidApiClient::post(std::string_view endpoint, const nlohmann::json& body) const {
  global_init();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) throw PlaidTransportError("Could not start an HTTP request");
  CURL* c = curl.get();

  // Nothing is put between the two, so the endpoint has to bring its own leading slash.
  std::string url = base_url_ + std::string(endpoint);
  std::string payload = body.dump();
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_headers = nullptr;
  auto add_header = [&](const std::string& h) {
    // On failure curl_slist_append returns null and leaves the old list alone. Assigning only
    // after the check keeps that list reachable for the catch block to free.
    curl_slist* next = curl_slist_append(raw_headers, h.c_str());
    if (!next) throw PlaidTransportError("Could not build the request headers");
    raw_headers = next;
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  try {
    add_header("Content-Type: application/json");
    add_header(std::string("Plaid-Version: ") + kApiVersion);
    add_header("PLAID-CLIENT-ID: " + client_id_);
    add_header("PLAID-SECRET: " + secret_);
  } catch (...) {
    curl_slist_free_all(raw_headers);
    throw;
  }
  // From here the smart pointer owns the list. Curl does not copy it, so it has to live until the
  // transfer is over.
  headers.reset(raw_headers);

  const char* protocols = allow_plain_http_ ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are not followed, so the credential headers go to the configured address alone. A
  // 302 ends in the status error at the bottom.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A loopback stand-in is on this machine: never through a proxy.
  if (loopback_) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl keeps just the pointer, so `payload` must stay unchanged until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-budgeting");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Curl may leave the error buffer empty, in which case the general text for the code is used.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_WRITE_ERROR) why = "the answer was too large";
    throw PlaidTransportError(fmt::format("Bank service request {} failed: {}", endpoint, why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // With exceptions off, unreadable text gives a discarded value that is not an object, so the
  // checks below cover it without a try block.
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (status >= 200 && status < 300) {
    if (!doc.is_object())
      throw PlaidTransportError(fmt::format("Bank service answered {} with something that is not JSON", endpoint));
    return doc;
  }
  if (doc.is_object() && doc.contains("error_code")) {
    // The service's texts may quote what it was sent; none of it is kept.
    std::vector<std::string> sent{client_id_, secret_};
    // The tokens sent in this request are added to the known secrets, so they are found in the
    // error texts even where their shape or field name would not give them away.
    for (const char* key : {"access_token", "public_token", "link_token"})
      if (auto it = body.find(key); it != body.end() && it->is_string()) sent.push_back(it->get<std::string>());
    auto text = [&](const char* key) { return redact_secrets(json_text(doc, key), sent); };
    throw PlaidApiError(status, text("error_type"), text("error_code"), text("error_message"), text("request_id"));
  }
  // Reached for failures without an error_code, such as a proxy's HTML page; only the status is
  // reported, not the body.
  throw PlaidTransportError(fmt::format("Bank service answered {} with HTTP status {}", endpoint, status));
}

}  // namespace corvane::banklink
