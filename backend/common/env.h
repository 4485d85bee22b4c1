// Reading environment variables.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane {

// The environment variable's value; nullopt when it is unset. An empty value
// is returned as the empty text (use env_nonempty to treat it as absent).
inline std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The value when it is set and not empty.
inline std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane
