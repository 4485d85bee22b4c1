#include "banklink/banklink_common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/clock_precise.h"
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

std::string utc_iso_text(std::chrono::sys_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (const auto us = time.subseconds().count(); us != 0) out += fmt::format(".{:06d}", us);
  return out + "+00:00";
}

std::string utc_iso_now() { return utc_iso_text(clock::now_utc_us()); }

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Secrets shorter than this are not looked for: they would hide ordinary
// words. Of longer ones every run of kSecretRun characters is a part that
// goes.
constexpr std::size_t kShortestSecret = 4;
constexpr std::size_t kSecretRun = 8;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_alnum(char c) { return is_word(c) && c != '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// A word starts at `at` (nothing of a word right before it).
bool word_starts(std::string_view text, std::size_t at) { return at == 0 || !is_word(text[at - 1]); }
// `lower` (lower case) stands at `at`, in any letter case.
bool folded_at(std::string_view text, std::size_t at, std::string_view lower) {
  if (text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (fold(text[at + i]) != lower[i]) return false;
  return true;
}

struct Span {
  std::size_t begin, end;
};

// The values of token, client id and secret fields, in any letter case:
// the name, an optional quote, blanks, ':' or '=', blanks, an optional quote,
// then the value up to a quote, a blank, ',', ';', '&' or '}' (a value that
// is already "[redacted]" stays).
void field_values(std::string_view text, std::vector<Span>& out) {
  static constexpr std::string_view kNames[] = {"access_token", "public_token", "link_token",
                                                "processor_token", "client_id", "secret"};
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!word_starts(text, i)) continue;
    for (std::string_view name : kNames) {
      if (!folded_at(text, i, name)) continue;
      std::size_t j = i + name.size();
      if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
      while (j < n && is_blank(text[j])) ++j;
      if (j == n || (text[j] != ':' && text[j] != '=')) break;
      ++j;
      while (j < n && is_blank(text[j])) ++j;
      if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
      if (text.substr(j, kRedacted.size()) == kRedacted) break;
      std::size_t k = j;
      while (k < n && text[k] != '"' && text[k] != '\'' && !is_blank(text[k]) && text[k] != ',' && text[k] != ';' &&
             text[k] != '&' && text[k] != '}')
        ++k;
      if (k > j) {
        out.push_back({j, k});
        i = k - 1;
      }
      break;
    }
  }
}

// The bank service's tokens by their shape, in any letter case: access-,
// public-, link- or processor- at the start of a word, then two or more
// groups of letters and digits joined by '-' ("access-sandbox-de3c...").
void token_shapes(std::string_view text, std::vector<Span>& out) {
  static constexpr std::string_view kKinds[] = {"access-", "public-", "link-", "processor-"};
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!word_starts(text, i)) continue;
    for (std::string_view kind : kKinds) {
      if (!folded_at(text, i, kind)) continue;
      std::size_t j = i + kind.size();
      int groups = 0;
      while (j < n && is_alnum(text[j])) {
        ++groups;
        while (j < n && is_alnum(text[j])) ++j;
        if (j + 1 < n && text[j] == '-' && is_alnum(text[j + 1])) ++j;
      }
      if (groups >= 2) {
        out.push_back({i, j});
        i = j - 1;
      }
      break;
    }
  }
}

// Every run of text, in any letter case, that is a whole secret shorter
// than kSecretRun or kSecretRun characters of a longer one; runs that
// overlap or touch become one. One pass over the text per run length (at
// most five): the folded characters before each position are packed into a
// number and looked up among the secrets' own.
void secret_parts(std::string_view text, const std::vector<std::string>& secrets, std::vector<Span>& out) {
  std::map<std::size_t, std::unordered_set<std::uint64_t>> windows;  // run length -> packed runs
  auto pack = [](std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s) v = (v << 8) | static_cast<unsigned char>(fold(c));
    return v;
  };
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    const std::size_t w = std::min(secret.size(), kSecretRun);
    auto& set = windows[w];
    for (std::size_t at = 0; at + w <= secret.size(); ++at) set.insert(pack(std::string_view(secret).substr(at, w)));
  }
  for (const auto& [w, set] : windows) {
    const std::uint64_t mask = w == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * w)) - 1;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      v = ((v << 8) | static_cast<unsigned char>(fold(text[i]))) & mask;
      if (i + 1 >= w && set.count(v)) out.push_back({i + 1 - w, i + 1});
    }
  }
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& known) {
  std::vector<std::string> secrets = known;
  for (const char* name : {"PLAID_CLIENT_ID", "PLAID_SECRET"})
    if (auto v = env_nonempty(name)) secrets.push_back(*v);

  std::vector<Span> spans;
  field_values(text, spans);
  token_shapes(text, spans);
  secret_parts(text, secrets, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span run = spans[i];
    for (++i; i < spans.size() && spans[i].begin <= run.end; ++i) run.end = std::max(run.end, spans[i].end);
    out.append(text.substr(copied, run.begin - copied));
    out.append(kRedacted);
    copied = run.end;
  }
  out.append(text.substr(copied));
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
