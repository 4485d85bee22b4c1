// Small helpers shared by the bank-link modules: profile scoping, the
// environment, and the time stamps the bank-link stores write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/value.h"

namespace corvane::banklink {

// A profile id as every bank-link store scopes it: absent (null), a value that
// does not convert to a whole number, zero or a negative number all become 1.
// Numbers are truncated toward zero first; texts may carry surrounding blanks.
std::int64_t normalize_profile_id(const Value& profile_id);

// A whole number read from a loosely typed value (a count from a caller or a
// stored cell): ints as they are, reals truncated toward zero, texts holding a
// whole decimal number; nullopt for anything else.
std::optional<std::int64_t> to_whole_number(const Value& v);

// A UTC instant as ISO 8601 text with an explicit zero offset, the form the
// bank-link stores write: date, T, time with six fraction digits and
// +00:00, the fraction left out when the microseconds are zero
// ("2024-05-01T09:30:00.250000+00:00", "2024-05-01T09:30:00+00:00").
std::string utc_iso_text(std::chrono::sys_time<std::chrono::microseconds> t);
// utc_iso_text of now on the program clock, to the microsecond.
std::string utc_iso_now();

// `text` with every bank-link secret in it replaced by "[redacted]", in
// whatever letter case it appears: the service's access, public, link and
// processor tokens (by their shape), the values given to token, client id
// and secret fields ("access_token": "…", secret=…), and the client id and
// secret of the environment and each of the `known` texts, whole or any run
// of 8 or more of their characters (a head, a tail, a middle part; texts
// shorter than 8 go only whole, shorter than 4 not at all). Adjacent
// redactions become one. A single pass per kind of secret, without
// recursion, so texts of any length are safe. For texts that came from the
// bank service (its error messages) before they are stored, shown or
// logged.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& known = {});

// Lines of a text split at LF, CRLF or CR; the line ends are not kept.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace corvane::banklink
