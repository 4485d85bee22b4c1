// The generate_sample_data command line, run as a child process under
// faketime so that its "today" is a fixed day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample/generate_sample_data.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::read_text;
using corvane::testing::at_time;
using corvane::testing::run_tool;
using corvane::testing::TempDir;
using corvane::testing::ToolRun;
using corvane::testing::write_text;

const std::string TOOL = GENERATE_SAMPLE_DATA_TOOL;
// Midday leaves hours on both sides, so a slow run cannot slip into another date.
const std::string FAKE_NOON = "2026-12-14 12:00:00";

TEST(GenerateSampleDataTool, WritesTheSameFilesAsGenerateAndPrintsTheSummary) {
  TempDir tmp;
  // The child process cannot see a ClockGuard set here, so its day comes from faketime; the guard
  // below gives the library call the same one.
  ToolRun r = run_tool(at_time(FAKE_NOON, {TOOL, "--out", (tmp / "tool").string(), "--seed", "77"}), tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  ClockGuard clock(2026y / December / 14);
  SampleSummary s = generate(tmp / "lib", 77);
  // Standard output must equal the summary exactly, with no extra lines.
  EXPECT_EQ(r.out, format_summary(s));
  for (std::string_view name : SAMPLE_FILES)
    EXPECT_TRUE(read_text(tmp / "tool" / name) == read_text(tmp / "lib" / name)) << name;
}

TEST(GenerateSampleDataTool, DefaultsToSampleDataInTheWorkingFolderAndTheDefaultSeed) {
  TempDir tmp;
  // The second argument is the folder the tool runs in, so the relative default output lands
  // inside the temporary folder.
  ToolRun r = run_tool(at_time(FAKE_NOON, {TOOL}), tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ClockGuard clock(2026y / December / 14);
  generate(tmp / "lib", DEFAULT_SEED);
  for (std::string_view name : SAMPLE_FILES)
    EXPECT_TRUE(read_text(tmp / "sample_data" / name) == read_text(tmp / "lib" / name)) << name;
}

TEST(GenerateSampleDataTool, FailuresEndWithANonZeroStatus) {
  TempDir tmp;
  write_text(tmp / "taken", "x");
  // No fixed time is needed, as neither failing run gets as far as comparing data.
  ToolRun bad_seed = run_tool({TOOL, "--out", (tmp / "out").string(), "--seed", "many"}, tmp.path());
  EXPECT_NE(bad_seed.status, 0);
  // The bad seed has to be rejected before the output folder is created.
  EXPECT_FALSE(fs::exists(tmp / "out"));

  // A regular file cannot hold a subfolder, so creating the output folder fails.
  ToolRun cannot_write = run_tool({TOOL, "--out", (tmp / "taken" / "out").string()}, tmp.path());
  EXPECT_NE(cannot_write.status, 0);
  // The message has to name the path, and no summary may be printed for a run that wrote nothing.
  EXPECT_NE(cannot_write.err.find("taken"), std::string::npos) << cannot_write.err;
  EXPECT_EQ(cannot_write.out, "");
}

}  // namespace
}  // namespace corvane::sample
