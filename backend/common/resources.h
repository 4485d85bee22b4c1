// Where the program's read-only resources live (backend/reference,
// frontend/templates, frontend/static, sample_data).
#pragma once

#include <filesystem>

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
