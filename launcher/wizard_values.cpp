/*
 * Backs a guided setup with fixed choice lists, conversions between typed text, JSON values and
 * display text, and one-shot HTTP requests to a server. The key/label lists are turned back into
 * display text by label_of, and the currency entries are cut to their stored part by
 * currency_code. Reading is strict: json_whole and json_number pass strings on to read_whole and
 * read_decimal, which return nullopt rather than accept part of an input. Each request builds its
 * own client from the stored base, so calls share no connection, only that string. A failed
 * request comes back as an empty optional or, from post_raw, as a text.
 */
#include "launcher/wizard_values.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/floattext.h"
#include "common/text.h"
#include "ledger/statement_parser.h"

namespace corvane::wizard {

// ---- vocabularies ----

const std::vector<std::string>& COUNTRIES() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // program ends, so callers may hold the returned reference. The other lists here work the same
  // way.
  static const std::vector<std::string> v = {"United States", "Canada", "United Kingdom", "Australia",
                                             "Germany",       "France", "Japan",          "Other"};
  return v;
}

// currency_code cuts these at the first " - ", so a new entry needs its stored code before that
// separator. "Other" has none and is stored whole.
const std::vector<std::string>& CURRENCIES() {
  static const std::vector<std::string> v = {"USD - US Dollar",       "CAD - Canadian Dollar", "GBP - British Pound",
                                             "EUR - Euro",            "AUD - Australian Dollar",
                                             "JPY - Japanese Yen",    "Other"};
  return v;
}

const std::vector<std::string>& INCOME_SOURCES() {
  static const std::vector<std::string> v = {"W2 Salary", "Freelance / Contract", "Business Owner", "Retired",
                                             "Other"};
  return v;
}

const std::vector<std::string>& GOALS() {
  static const std::vector<std::string> v = {"Save for retirement",     "Pay off debt", "Buy a home",
                                             "Build an emergency fund", "Invest",       "Just track spending"};
  return v;
}

const std::vector<std::string>& RISK_TOLERANCES() {
  static const std::vector<std::string> v = {"Conservative", "Moderate", "Aggressive"};
  return v;
}

const std::vector<std::string>& TRAJECTORIES() {
  static const std::vector<std::string> v = {"Stable (with inflation)", "Explosive growth", "Uncertain"};
  return v;
}

const std::vector<std::string>& BUCKETS() {
  static const std::vector<std::string> v = {"Most likely", "Probable", "Very unlikely"};
  return v;
}

// Keys must be lower case without blanks around them: label_of folds the stored value but compares
// the key as it stands. This holds for each KeyLabel list.
const std::vector<KeyLabel>& HORIZONS() {
  static const std::vector<KeyLabel> v = {{"short", "Short term (now \u2192 1 year)"},
                                          {"medium", "Medium term (3 \u2192 5 years)"},
                                          {"long", "Long term (10+ years)"}};
  return v;
}

const std::vector<KeyLabel>& ACTUALS_METHODS() {
  static const std::vector<KeyLabel> v = {{"plaid", "Connect via Plaid (recommended)"},
                                          {"upload", "Upload statement files"},
                                          {"skip", "Skip for now"}};
  return v;
}

const std::vector<KeyLabel>& INCOME_VARIABILITIES() {
  static const std::vector<KeyLabel> v = {{"stable", "Roughly the same each year"}, {"varies", "Varies significantly"}};
  return v;
}

const std::vector<KeyLabel>& FUTURE_HOUSING_PLANS() {
  static const std::vector<KeyLabel> v = {
      {"rent", "Rent"}, {"own", "Buy / Own"}, {"either", "Either \u2014 explore both as scenarios"}};
  return v;
}

const std::vector<KeyLabel>& RETIREMENT_CHANGES() {
  static const std::vector<KeyLabel> v = {
      {"more", "Contribute more"}, {"same", "Keep the same"}, {"less", "Contribute less"}};
  return v;
}

// Goes through plain_text first, so a value that is not a string can be looked up too. A stored "
// Short " folds to "short" and finds its label.
std::string label_of(const std::vector<KeyLabel>& labels, const json& value) {
  const std::string text = plain_text(value);
  const std::string folded = text::lower(text::strip(text));
  for (const auto& kl : labels)
    if (kl.key == folded) return kl.label;
  // The unfolded text is returned, so an unknown value keeps its own capitals and blanks.
  return text;
}

// These keys are the first four of AXIS_CATALOG; a key renamed in one list has to be renamed in
// the other.
const std::vector<std::string>& DEFAULT_DIMENSION_AXIS_KEYS() {
  static const std::vector<std::string> v = {"future_children", "future_housing", "retirement_change",
                                             "income_variability"};
  return v;
}

// By their descriptions, the first four axes generate variants, while the last four carry a
// current answer along as one fixed value.
const std::vector<Axis>& AXIS_CATALOG() {
  static const std::vector<Axis> v = {
      {"future_children", "Future Number of Children", "Generates one variant per child count in your range."},
      {"future_housing", "Future Housing Plan", "Generates a variant per housing choice you'd consider."},
      {"retirement_change", "Retirement Contribution Change",
       "Generates a variant per contribution direction (more / same / less)."},
      {"income_variability", "Income Variability", "Generates a variant for stable vs. variable income."},
      {"current_children", "Current Dependents", "Includes your current dependent count as a fixed value."},
      {"current_housing", "Current Housing", "Includes your current housing as a fixed value."},
      {"primary_income_source", "Primary Income Source", "Includes your primary income source as a fixed value."},
      {"risk_tolerance", "Risk Tolerance", "Includes your risk-tolerance setting as a fixed value."},
  };
  return v;
}

// ---- typed numbers ----

namespace {

// A fixed ASCII set, so the result does not depend on the locale, and a char with a negative value
// is no problem as it would be for std::isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's characters, which must outlive it. Text made only of blanks
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the characters itself and leaves only the conversion and the range check to
// std::from_chars.
std::optional<long long> read_whole(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  // Takes off one sign at most: in "+-5" the "-" is left over and fails the digit test below. A
  // "+" must go because std::from_chars does not accept it.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches empty text, blanks alone and a lone sign.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  // Digits with the sign put back, so the most negative value reads too.
  std::string digits = negative ? "-" : "";
  digits.append(s);
  long long out = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // A value outside the range sets res.ec: "9223372036854775807" reads, while one more is refused
  // instead of wrapping.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> read_decimal(std::string_view text) {
  // The same plain decimal a statement's amount cell holds.
  return ledger::parse_plain_number(text);
}

std::optional<long long> read_truncated(std::string_view text) {
  auto v = read_decimal(text);
  if (!v) return std::nullopt;
  const double whole = std::trunc(*v);
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (!(std::fabs(whole) < 9223372036854775808.0)) return std::nullopt;
  // Converting a double that does not fit is undefined behaviour, so the range test has to come
  // before this cast.
  return static_cast<long long>(whole);
}

std::string currency_code(const std::string& entry) {
  const auto pos = entry.find(" - ");
  if (pos == std::string::npos) return entry;
  // The view points into entry, so the part is copied into a string of its own. For "USD - US
  // Dollar" the separator is found at 3, which leaves "USD".
  return std::string(trimmed(std::string_view(entry).substr(0, pos)));
}

// ---- number texts ----

std::string plain_text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_float()) return format_float(value.get<double>());
  // What is left, such as arrays and objects, is shown as compact JSON.
  return value.dump();
}

std::string entry_text(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return plain_text(value);
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Whole values below 1e15 in magnitude drop the fraction, so 2500.0 shows as "2500". Larger
    // ones go to format_float, which keeps them from becoming long digit strings.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    return format_float(v);
  }
  // Strings come back unchanged, whether or not they hold a number; booleans, null, arrays and
  // objects fall through to "".
  if (value.is_string()) return value.get<std::string>();
  return "";
}

std::string dollars(double amount) {
  if (!std::isfinite(amount)) return format_float(amount);
  // Rounding comes before grouping so that a carry is counted: 999.6 becomes "1000" and then
  // "1,000".
  std::string digits = fmt::format("{:.0f}", amount);
  std::string sign;
  // The sign is set aside because the loop below counts characters: with it left in, "-123" would
  // come out as "-,123".
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits == "0") sign.clear();  // -0.4 shows as 0
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[i]);
    // Digits still to come after this one. In "12500" three are left after the "2", giving
    // "12,500"; at the last digit none are left, so no comma trails.
    const std::size_t left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out.push_back(',');
  }
  return sign + out;
}

// Counts a year as 365 days, leap days ignored: 1000 days shows as "~2.7 years".
std::string days_label(int days) { return fmt::format("{} days (~{:.1f} years)", days, days / 365.0); }

std::optional<long long> json_whole(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Tested before the cast, which is undefined for values that do not fit. 3.0 passes as 3,
    // while 3.5, infinities and NaN are refused.
    if (!std::isfinite(v) || v != std::trunc(v) || !(std::fabs(v) < 9223372036854775808.0)) return std::nullopt;
    return static_cast<long long>(v);
  }
  // Text follows the stricter rule of read_whole: the number 3.0 is accepted, but the string "3.0"
  // is not.
  if (value.is_string()) return read_whole(value.get<std::string>());
  return std::nullopt;
}

std::optional<double> json_number(const json& value) {
  // Integers become doubles here, so those beyond 2^53 in magnitude can lose their last digits.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return read_decimal(value.get<std::string>());
  return std::nullopt;
}

// The pointer leads into record itself: it must not be used after record is destroyed or the
// member is removed, so don't pass a temporary and keep the result.
const json* lookup(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

bool json_success(const std::optional<json>& answer) {
  if (!answer || !answer->is_object()) return false;
  auto it = answer->find("success");
  // The type is tested first because get<bool>() throws on other types. The number 1 and the
  // string "true" do not count as success.
  return it != answer->end() && it->is_boolean() && it->get<bool>();
}

// ---- the server ----

namespace {

// The client is constructed from scheme, host and port alone, so a path in the base is kept apart
// and put in front of each request path.
struct Endpoint {
  std::string scheme_host_port;  // "http://127.0.0.1:5002"
  std::string prefix;            // a path the base carries, "" mostly
};

Endpoint endpoint_of(const std::string& base) {
  Endpoint e;
  const auto scheme = base.find("://");
  // Skips the slashes of the scheme: in a base starting with "http", "://" is found at 4 and the
  // search for the path starts at 7. Without a scheme it starts at 0.
  const auto start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto slash = base.find('/', start);
  if (slash == std::string::npos) {
    e.scheme_host_port = base;
  } else {
    e.scheme_host_port = base.substr(0, slash);
    e.prefix = base.substr(slash);
  }
  return e;
}

// The limit applies to connecting, reading and writing separately, so a whole call can last longer
// than timeout.
void set_timeouts(httplib::Client& c, std::chrono::milliseconds timeout) {
  // Zero and negative time-outs are raised to 1 ms.
  const auto ms = std::max<long long>(timeout.count(), 1);
  const auto sec = static_cast<time_t>(ms / 1000);
  // The rest below a second, in microseconds: 1500 ms gives 1 s and 500000 µs.
  const auto usec = static_cast<time_t>((ms % 1000) * 1000);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
  // Each client serves a single request, so there is no reason to hold the connection open.
  c.set_keep_alive(false);
  // A redirect is handed back as the answer itself, with its own status and body.
  c.set_follow_location(false);
}

std::string failure_text(httplib::Error error, std::chrono::milliseconds timeout) {
  // Fractional seconds, which {:g} prints without trailing zeros: 5000 ms reads "5 s" and 1500 ms
  // reads "1.5 s".
  const double seconds = static_cast<double>(timeout.count()) / 1000.0;
  switch (error) {
    case httplib::Error::Connection: return "Could not connect to the server";
    case httplib::Error::ConnectionTimeout: return fmt::format("Connecting to the server timed out after {:g} s", seconds);
    case httplib::Error::Read: return fmt::format("No complete answer from the server within {:g} s", seconds);
    case httplib::Error::Write: return "Sending the request to the server failed";
    default: return "Request failed: " + httplib::to_string(error);
  }
}

// Does not look at the HTTP status, so an error answer with a JSON object as its body still
// reaches the caller, who can check it with json_success.
std::optional<json> object_of(const httplib::Result& r) {
  if (!r) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is no object, so the next
  // test covers bad JSON as well as arrays and plain values.
  auto j = json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

// Request paths bring their own leading "/", so a slash left on the base would double it. A base
// made only of slashes ends up empty.
ServerAddress::ServerAddress(std::string base) : base_(std::move(base)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::optional<json> ServerAddress::post_json(const std::string& path, const json& body,
                                             std::chrono::milliseconds timeout) const {
  try {
    const Endpoint e = endpoint_of(base_);
    httplib::Client c(e.scheme_host_port);
    if (!c.is_valid()) return std::nullopt;
    set_timeouts(c, timeout);
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw, and the
    // request would be dropped by the catch below.
    const std::string text = body.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
    return object_of(c.Post((e.prefix + path).c_str(), text, "application/json"));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<json> ServerAddress::get_json(const std::string& path, std::chrono::milliseconds timeout) const {
  try {
    const Endpoint e = endpoint_of(base_);
    httplib::Client c(e.scheme_host_port);
    if (!c.is_valid()) return std::nullopt;
    set_timeouts(c, timeout);
    return object_of(c.Get((e.prefix + path).c_str()));
  } catch (...) {
    return std::nullopt;
  }
}

// Unlike post_json, sends the body as given and keeps the status and the reason for a failure, so
// a caller can show why nothing came back.
ServerAddress::RawAnswer ServerAddress::post_raw(const std::string& target, const std::string& body,
                                                 const std::string& content_type,
                                                 std::chrono::milliseconds timeout) const {
  RawAnswer a;
  try {
    const Endpoint e = endpoint_of(base_);
    httplib::Client c(e.scheme_host_port);
    if (!c.is_valid()) {
      a.failure = "Not a server address: " + base_;
      return a;
    }
    set_timeouts(c, timeout);
    auto r = c.Post((e.prefix + target).c_str(), body, content_type.c_str());
    // Only a missing answer is a failure here. A 404 or 500 goes on to fill status and body and
    // leaves failure empty.
    if (!r) {
      a.failure = failure_text(r.error(), timeout);
      return a;
    }
    a.status = r->status;
    a.body = r->body;
  } catch (const std::exception& ex) {
    a.failure = ex.what();
  } catch (...) {
    a.failure = "Request failed";
  }
  return a;
}

}  // namespace corvane::wizard
