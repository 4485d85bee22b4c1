// The generate_sample_data command line, run as a child process under
// faketime so that its "today" is a fixed day.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "sample/generate_sample_data.h"
#include "support/test_support.h"

extern char** environ;

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvane::testing::ClockGuard;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] from PATH in `cwd`, collecting both output streams.
ToolRun run(const std::vector<std::string>& args, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ToolRun r;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string TOOL = GENERATE_SAMPLE_DATA_TOOL;
const std::string FAKE_NOON = "2026-12-14 12:00:00";

TEST(GenerateSampleDataTool, WritesTheSameFilesAsGenerateAndPrintsTheSummary) {
  TempDir tmp;
  ToolRun r = run({"faketime", FAKE_NOON, TOOL, "--out", (tmp / "tool").string(), "--seed", "77"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  ClockGuard clock(2026y / December / 14);
  SampleSummary s = generate(tmp / "lib", 77);
  EXPECT_EQ(r.out, format_summary(s));
  for (std::string_view name : SAMPLE_FILES)
    EXPECT_TRUE(read_text(tmp / "tool" / name) == read_text(tmp / "lib" / name)) << name;
}

TEST(GenerateSampleDataTool, DefaultsToSampleDataInTheWorkingFolderAndTheDefaultSeed) {
  TempDir tmp;
  ToolRun r = run({"faketime", FAKE_NOON, TOOL}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ClockGuard clock(2026y / December / 14);
  generate(tmp / "lib", DEFAULT_SEED);
  for (std::string_view name : SAMPLE_FILES)
    EXPECT_TRUE(read_text(tmp / "sample_data" / name) == read_text(tmp / "lib" / name)) << name;
}

TEST(GenerateSampleDataTool, FailuresEndWithANonZeroStatus) {
  TempDir tmp;
  write_text(tmp / "taken", "x");
  ToolRun bad_seed = run({TOOL, "--out", (tmp / "out").string(), "--seed", "many"}, tmp.path());
  EXPECT_NE(bad_seed.status, 0);
  EXPECT_FALSE(fs::exists(tmp / "out"));

  ToolRun cannot_write = run({TOOL, "--out", (tmp / "taken" / "out").string()}, tmp.path());
  EXPECT_NE(cannot_write.status, 0);
  EXPECT_NE(cannot_write.err.find("taken"), std::string::npos) << cannot_write.err;
  EXPECT_EQ(cannot_write.out, "");
}

}  // namespace
}  // namespace corvane::sample
