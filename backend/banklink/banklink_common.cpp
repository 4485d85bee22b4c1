#include "banklink/banklink_common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"

namespace corvane::banklink {

std::optional<std::int64_t> to_whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_text()) {
    std::string s = text::strip(v.as_text());
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    if (auto n = parse_int64(s)) return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::int64_t normalize_profile_id(const Value& profile_id) {
  auto n = to_whole_number(profile_id);
  if (!n || *n <= 0) return 1;
  return *n;
}

std::string utc_iso_now() { return clock::utc_timestamp() + "+00:00"; }

std::string redact_secrets(std::string_view text, const std::vector<std::string>& known) {
  static constexpr std::string_view kRedacted = "[redacted]";
  static const std::regex field(
      R"((\b(?:access_token|public_token|link_token|processor_token|client_id|secret)["']?\s*[:=]\s*["']?))"
      R"((?!\[redacted\])[^"'\s,;&}]+)",
      std::regex::icase);
  static const std::regex token(R"(\b(?:access|public|link|processor)-[A-Za-z0-9]+(?:-[A-Za-z0-9]+)+)");
  std::string out = std::regex_replace(std::string(text), field, "$1" + std::string(kRedacted));
  out = std::regex_replace(out, token, std::string(kRedacted));
  // Then the literal secrets, longest first, so that one holding another
  // goes whole; texts shorter than four characters would hide ordinary words.
  std::vector<std::string> literals = known;
  for (const char* name : {"PLAID_CLIENT_ID", "PLAID_SECRET"})
    if (auto v = env_nonempty(name)) literals.push_back(*v);
  std::sort(literals.begin(), literals.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : literals) {
    if (secret.size() < 4) continue;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size()))
      out.replace(at, secret.size(), kRedacted);
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      out.push_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace corvane::banklink
