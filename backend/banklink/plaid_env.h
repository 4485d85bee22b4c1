// Bank credentials: the `.env` file of KEY=VALUE lines that the server loads
// into its own environment at start-up, and the two questions the rest of the
// program asks of the environment (are the credentials there, which service
// environment does the connect page name).
//
// Nothing in the program writes the `.env` file; the user edits it by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::banklink {

// Keys in the order of their first appearance, each with the value of its
// last line.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// `.env` in the configuration folder for a packaged build, else `.env` in the
// project root.
std::filesystem::path _default_env_path();

// Reads the file's entries. The accepted format, line by line after trimming:
// blank lines and lines starting with "#" are skipped; a leading "export "
// (any case, one space) is dropped; the key is the trimmed text before the
// first "=", the value the trimmed text after it; one pair of matching single
// or double quotes around the value is removed; nothing else is interpreted
// (no escapes, no trailing comments, no expansion). Lines without "=" or with
// an empty key are skipped. An unreadable file (missing, no permission,
// invalid UTF-8) gives no entries.
EnvEntries _parse_env_file(const std::filesystem::path& path);

// Loads the file (the default location when no path is given) into the
// process environment. A variable that is already set, even to the empty
// text, keeps its value unless `override` is true. False when the file does
// not exist; true otherwise, also when it could not be read.
// Changes the process environment: call it at start-up, before other threads
// read the environment.
bool load_env(const std::optional<std::filesystem::path>& env_path = std::nullopt, bool override = false);

// True when PLAID_CLIENT_ID and PLAID_SECRET are both set and not empty.
bool credentials_present();

// PLAID_ENVIRONMENT (or `default_name` when it is unset or empty), trimmed and
// lower-cased. Shown on the connect page only.
std::string plaid_environment(std::string_view default_name = "production");

}  // namespace corvane::banklink
