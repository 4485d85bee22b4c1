// Canonical dimension keys, until the forecast module's scenario-dimension
// routines are available to the server; then this forwards to them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::server::detail {

// Trimmed, lower-cased; letters and digits kept, blanks, hyphens and
// underscores turned into "_", everything else dropped; runs of "_" collapsed
// and "_" stripped at both ends.
std::string normalize_key(std::string_view value);

}  // namespace corvane::server::detail
