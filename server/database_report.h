// The start-up lines that name the database file the server opened, and
// why: a configuration file that could not be read otherwise opens the
// default database without a word, and a person sees an empty program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::server {

// "[startup] database file: <path>", with "(named in <config.json>)" or
// "(the default)" when that is where the choice came from; and, when it is
// the default file while a configuration file exists that names none, a
// sub-line saying why the configuration file did not count.
std::vector<std::string> database_report_lines(const std::filesystem::path& db);

}  // namespace corvane::server
