// The guided setup's vocabularies, its strict reading of typed numbers, the
// texts it shows numbers in, and its JSON exchanges with the server. Nothing
// here touches a widget: the functions run on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::wizard {

using json = nlohmann::json;

// ---- vocabularies (in the order the wizard shows them; the first is the
// default where a step names none) ----
const std::vector<std::string>& COUNTRIES();
const std::vector<std::string>& CURRENCIES();
const std::vector<std::string>& INCOME_SOURCES();
const std::vector<std::string>& GOALS();
const std::vector<std::string>& RISK_TOLERANCES();
const std::vector<std::string>& TRAJECTORIES();
const std::vector<std::string>& BUCKETS();

struct KeyLabel {
  std::string key;
  std::string label;
};
const std::vector<KeyLabel>& HORIZONS();         // short, medium, long
const std::vector<KeyLabel>& ACTUALS_METHODS();  // plaid, upload, skip
const std::vector<KeyLabel>& INCOME_VARIABILITIES();  // stable, varies
const std::vector<KeyLabel>& FUTURE_HOUSING_PLANS();  // rent, own, either
const std::vector<KeyLabel>& RETIREMENT_CHANGES();    // more, same, less
// The label of a stored value (compared trimmed and ignoring case), or the
// value as plain text when the list has no such key.
std::string label_of(const std::vector<KeyLabel>& labels, const json& value);

const std::vector<std::string>& DEFAULT_DIMENSION_AXIS_KEYS();
inline constexpr int MAX_DIMENSIONS = 5;
inline constexpr int COMBO_WARNING_THRESHOLD = 50;

struct Axis {
  std::string key;
  std::string label;
  std::string description;
};
// The eight question axes that can become scenario dimensions.
const std::vector<Axis>& AXIS_CATALOG();

// ---- typed numbers ----
// A whole number: an optional sign and ASCII digits, blanks around allowed.
// Anything else ("2.5", "1e3", "25,000", "0x10", "12abc") is unreadable, and
// so is a number outside the 64-bit range.
std::optional<long long> read_whole(std::string_view text);
// A decimal number: an optional sign, digits with an optional fraction (at
// least one digit in all), an optional exponent; blanks around allowed;
// finite only. "inf", "nan", hexadecimal floats, thousands separators and
// trailing text are unreadable.
std::optional<double> read_decimal(std::string_view text);
// A decimal number cut to its whole part (2.7 gives 2, -2.7 gives -2);
// unreadable also when the whole part does not fit in 64 bits.
std::optional<long long> read_truncated(std::string_view text);

// The text of a currency entry that is stored: the part before the first
// " - ", trimmed ("USD"), or the whole entry when it holds none ("Other").
std::string currency_code(const std::string& entry);

// ---- number texts ----
// A stored answer as plain text: integers as digits, decimal numbers with
// at least one decimal (2500.0), texts as they are, true/false, ""  for a
// missing or null answer.
std::string plain_text(const json& value);
// A stored number as an entry shows it: whole values without a fraction
// (2500), others in their shortest form (2600.5); "" for anything else.
std::string entry_text(const json& value);
// Dollars with thousands separators and no decimals: 12499.6 -> "12,500".
std::string dollars(double amount);
// The label of the actuals slider: "730 days (~2.0 years)".
std::string days_label(int days);
// A JSON value as a whole number: integers, whole-valued decimals and texts
// of whole numbers; nullopt otherwise.
std::optional<long long> json_whole(const json& value);
// A JSON value as a number: numbers, and texts of decimal numbers.
std::optional<double> json_number(const json& value);
// The member `key` of an object, nullptr when it is missing or null (or the
// value is no object).
const json* lookup(const json& record, const char* key);
// `success` is the boolean true (the answer an object).
bool json_success(const std::optional<json>& answer);

// ---- the server ----
// The wizard's server address: the base as given with any trailing "/"
// removed; request paths are appended to it.
class ServerAddress {
 public:
  ServerAddress() = default;
  explicit ServerAddress(std::string base);
  const std::string& base() const { return base_; }
  // The whole address of a path ("http://127.0.0.1:5002/plaid-connect").
  std::string url(const std::string& path) const { return base_ + path; }

  // POSTs `body` as JSON (non-ASCII escaped) and returns the answer's JSON
  // object, for every status; nothing when no answer arrived within the
  // time-out (for the connection and for each read), when the answer is not
  // a JSON object, or on any other failure. Never throws.
  std::optional<json> post_json(const std::string& path, const json& body,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The same for a GET without a body.
  std::optional<json> get_json(const std::string& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct RawAnswer {
    int status = 0;      // 0: no answer
    std::string body;
    std::string failure;  // why there is no answer
  };
  // One POST of `body` with the given content type (`target` may carry a
  // query). Never throws.
  RawAnswer post_raw(const std::string& target, const std::string& body, const std::string& content_type,
                     std::chrono::milliseconds timeout) const;

 private:
  std::string base_;
};

}  // namespace corvane::wizard
