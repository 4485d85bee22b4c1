/*
 * Exercises whole-file replacement, per-path mutexes and file reading on real folders. Each test
 * builds its files in its own TempDir, and the write tests then look at the disk itself to see
 * what was written or left behind. A failed write must surface as filesystem_error.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "support/test_support.h"

namespace corvane {
namespace {

using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;
namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "rules.yaml";
  write_text(target, "old");
  atomic_write_file(target, "new contents\n");
  EXPECT_EQ(read_text(target), "new contents\n");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only rules.yaml may stand here, so a count of 1 shows that no temporary file remains.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, CreatesWithRequestedMode) {
  TempDir dir;
  auto target = dir / "tokens.enc";
  atomic_write_file(target, "secret", 0600);
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureKeepsOldContents) {
  TempDir dir;
  auto target = dir / "missing-folder" / "x.json";
  EXPECT_THROW(atomic_write_file(target, "x"), fs::filesystem_error);
  // A non-empty folder cannot be replaced by a file: the folder stays and no
  // temporary file is left behind.
  fs::create_directories(dir / "busy" / "inner");
  EXPECT_THROW(atomic_write_file(dir / "busy", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // busy is the one entry: the first failed write did not create missing-folder either.
  EXPECT_EQ(entries, 1);
  auto sub = dir / "ro";
  fs::create_directory(sub);
  write_text(sub / "x.json", "keep");
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so the refusal can be checked only under another
  // user.
  if (::geteuid() != 0) {
    EXPECT_THROW(atomic_write_file(sub / "x.json", "lost"), fs::filesystem_error);
    EXPECT_EQ(read_text(sub / "x.json"), "keep");
  }
  // Entries of a folder without write permission cannot be removed, so the rights are given back
  // before the test ends.
  fs::permissions(sub, fs::perms::owner_all);
}

TEST(AtomicWrite, FixedTemporaryNameIsReused) {
  TempDir dir;
  write_text(dir / "config.tmp", "stray leftover from an earlier failure");
  atomic_write_file_via(dir / "config.json", dir / "config.tmp", "{}\n");
  EXPECT_EQ(read_text(dir / "config.json"), "{}\n");
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));
  // A write that fails (here the target is a folder) leaves none behind.
  fs::create_directories(dir / "taken.json" / "inside");
  EXPECT_THROW(atomic_write_file_via(dir / "taken.json", dir / "taken.tmp", "{}\n"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST(FileMutex, OnePerNormalisedPath) {
  TempDir dir;
  // Addresses are compared, because the same path must yield the very same mutex object; sub is
  // never created, so the path is matched although that folder is not there.
  EXPECT_EQ(&file_mutex(dir / "a.yaml"), &file_mutex(dir.path() / "sub" / ".." / "a.yaml"));
  EXPECT_NE(&file_mutex(dir / "a.yaml"), &file_mutex(dir / "b.yaml"));
}

TEST(ReadFile, MissingAndFolder) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir / "none"));
  EXPECT_FALSE(read_file(dir.path()));
}

}  // namespace
}  // namespace corvane
