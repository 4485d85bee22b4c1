/*
 * Converts the server's JSON answers to launcher values, tolerating numbers sent as text.
 * json_profiles reads ids through json_int and gives up the whole list on one bad entry, while an
 * empty array is a valid, empty list.
 */
#include "launcher/profile_answers.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::launcher {

bool json_success(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::optional<int> json_int(const nlohmann::json& v) {
  constexpr auto lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 7.0 passes as 7 and 7.5 is refused. The range is checked before the cast, which is undefined
    // for a double outside int.
    if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi) return std::nullopt;
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character it can't use, so p must reach the end: "12" gives
    // 12, "12a" gives nullopt.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::vector<Profile>> json_profiles(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("profiles");
  if (it == answer.end() || !it->is_array()) return std::nullopt;
  std::vector<Profile> out;
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("id")) return std::nullopt;
    auto id = json_int(e["id"]);
    if (!id) return std::nullopt;
    std::string name;
    // A name of another type keeps its JSON text, so 42 becomes "42"; null counts as missing.
    if (auto n = e.find("name"); n != e.end() && !n->is_null()) name = n->is_string() ? n->get<std::string>() : n->dump();
    out.push_back({*id, name});
  }
  return out;
}

}  // namespace corvane::launcher
