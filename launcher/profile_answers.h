// Reading the server's profile answers as the launcher takes them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvane::launcher {

struct Profile {
  int id = 0;
  std::string name;
  bool operator==(const Profile&) const = default;
};

// `success` is the boolean true.
bool json_success(const nlohmann::json& answer);
// A whole number (or a text of one) as an int; nullopt otherwise.
std::optional<int> json_int(const nlohmann::json& value);
// The answer's `profiles`: each entry's `id` as an integer and `name` as
// text ("" when missing). nullopt when it is no list or an entry cannot be
// converted.
std::optional<std::vector<Profile>> json_profiles(const nlohmann::json& answer);

}  // namespace corvane::launcher
