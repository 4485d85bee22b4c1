// A copy of the program in a resource folder of a test's own, whose
// reference files the test may take away or break.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server_process.h"

namespace corvane::testing {

// The program under `root` (bin/corvane), with the reference files of the
// source tree but `left_out`; the pages are the source tree's. Returns the
// program's path.
inline std::filesystem::path install_program(const std::filesystem::path& root,
                                             const std::vector<std::string>& left_out = {}) {
  namespace fs = std::filesystem;
  const fs::path reference = root / "backend" / "reference";
  fs::create_directories(root / "bin");
  fs::create_directories(reference);
  const fs::path source = fs::path(CORVANE_SOURCE_ROOT);
  for (const char* f : {"seed_forecast_parameters.yaml", "preset_scenario_growth_rates.csv",
                        "statement_parser_config.yaml"})
    if (std::find(left_out.begin(), left_out.end(), f) == left_out.end())
      fs::copy_file(source / "backend" / "reference" / f, reference / f);
  fs::create_directory_symlink(source / "frontend", root / "frontend");
  fs::copy_file(corvane_program(), root / "bin" / "corvane");
  return root / "bin" / "corvane";
}

}  // namespace corvane::testing
