// generate_sample_data: writes the synthetic sample statement files.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "sample/generate_sample_data.h"

int main(int argc, char** argv) {
  namespace sample = corvane::sample;
  CLI::App app{"Generate synthetic sample statement data."};
  // The options below bind to these variables, so a default stays in place when its option is not
  // given.
  std::string out{sample::DEFAULT_OUT_DIR};
  std::int64_t seed = sample::DEFAULT_SEED;
  app.add_option("--out", out, "Output directory (default: sample_data)");
  app.add_option("--seed", seed, "Random seed (default: 20260710)");
  // On --help or a bad argument this macro returns from main with CLI11's exit code, before
  // anything is generated.
  CLI11_PARSE(app, argc, argv);

  try {
    const sample::SampleSummary summary = sample::generate(out, seed);
    std::fputs(sample::format_summary(summary).c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate_sample_data: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
