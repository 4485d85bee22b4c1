// Where the program's read-only resources live (backend/reference,
// frontend/templates, frontend/static, sample_data).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::resources {

struct Location {
  std::filesystem::path root;  // folder holding backend/reference
  bool installed = false;      // found in an installed layout (<prefix>/share/corvane-budgeting)
};

// Found from the running executable: each folder from the executable's own
// up to the file-system root is tried, first as a source-style tree (it holds
// backend/reference), then as an install prefix (share/corvane-budgeting
// holds backend/reference). When nothing is found, the source tree the
// program was built from. Computed once per process.
const Location& locate();

// The running executable's own path, symbolic links resolved.
std::filesystem::path executable_path();

}  // namespace corvane::resources

namespace corvane::resources {

// A file the program ships (the statement configuration, the preset
// growth-rate table) that cannot be read, said as a person reads it: what
// the file is for, its path (which answers show by its name alone) and why,
// "The statement configuration /…/statement_parser_config.yaml could not be
// read: it is a folder, not a file".
class ResourceFileError : public std::runtime_error {
 public:
  ResourceFileError(std::string_view described, const std::filesystem::path& path, std::string_view cause);

 protected:
  // A text of the caller's own ("Config file not found: <path>").
  explicit ResourceFileError(const std::string& message) : std::runtime_error(message) {}
};

// Why the file at `path` cannot be read, in a person's words ("it is
// missing", "it is a folder, not a file", "the program is not allowed to
// read it (permission denied)", ...); nullopt when it opens as a file.
std::optional<std::string> unreadable_because(const std::filesystem::path& path);

// The whole file; throws ResourceFileError (`described` its first words)
// when it cannot be opened or read as a file.
std::string read_resource_file(const std::filesystem::path& path, std::string_view described);

}  // namespace corvane::resources
