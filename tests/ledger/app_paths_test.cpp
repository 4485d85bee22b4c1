/*
 * Checks how the configuration folder, the database path and the bundled reference files are
 * located, and how the stored database path is read and rewritten. Environment variables pick the
 * folder, the folder holds config.json, and its database_path key applies when FENNICK_DB_PATH is
 * unset or empty. Tests write config.json directly or through set_configured_database_path, then
 * read it back with load_config or as raw text. The fixture gives each test its own temporary
 * home, so expected paths are built from home.path().
 */
#include "ledger/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/resources.h"
#include "support/test_support.h"

namespace corvane::app_paths {
namespace {

namespace fs = std::filesystem;
using corvane::testing::EnvGuard;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

class AppPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("FENNICK_CONFIG_DIR", std::nullopt);
    env.set("FENNICK_DB_PATH", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
  }
  // Declared before env, so env is destroyed first, while this folder still exists.
  TempDir home;
  EnvGuard env;
};

TEST_F(AppPaths, ConfigFolderPrecedence) {
  EXPECT_EQ(user_config_dir(), home.path() / ".config" / "corvane-budgeting");
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(user_config_dir(), fs::path("/xdg/corvane-budgeting"));
  // FENNICK_CONFIG_DIR names the whole folder: "~" expands to HOME and no application folder is
  // appended, unlike with XDG_CONFIG_HOME.
  env.set("FENNICK_CONFIG_DIR", "~/cfg");
  EXPECT_EQ(user_config_dir(), home.path() / "cfg");
  EXPECT_TRUE(user_config_dir().is_absolute());
  // An empty variable counts as unset, so the lookup falls through to the next source, here /xdg.
  env.set("FENNICK_CONFIG_DIR", "");
  EXPECT_EQ(user_config_dir(), fs::path("/xdg/corvane-budgeting"));
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(config_path(), home.path() / ".config" / "corvane-budgeting" / "config.json");
  EXPECT_EQ(default_database_path(), home.path() / ".config" / "corvane-budgeting" / "corvane_budgeting.db");
  // Asking for the paths must not create the folder.
  EXPECT_FALSE(fs::exists(user_config_dir()));
}

TEST_F(AppPaths, DatabasePathPrecedence) {
  env.set("FENNICK_CONFIG_DIR", (home / "cfg").string());
  // No config.json exists yet, so the default file name inside the configuration folder is used.
  EXPECT_EQ(configured_database_path(), home.path() / "cfg" / "corvane_budgeting.db");

  fs::create_directories(home / "cfg");
  write_text(home / "cfg" / "config.json", R"({"database_path": "~/books/ledger.db"})");
  EXPECT_EQ(configured_database_path(), home.path() / "books" / "ledger.db");

  env.set("FENNICK_DB_PATH", (home / "env.db").string());
  EXPECT_EQ(configured_database_path(), home.path() / "env.db");
  env.set("FENNICK_DB_PATH", "");
  EXPECT_EQ(configured_database_path(), home.path() / "books" / "ledger.db");

  // FENNICK_DB_PATH is still empty here, so the file is consulted; a blank, non-string or null
  // value then falls back to the default path.
  for (const char* ignored : {R"({"database_path": "   "})", R"({"database_path": 42})", R"({"database_path": null})"}) {
    write_text(home / "cfg" / "config.json", ignored);
    EXPECT_EQ(configured_database_path(), home.path() / "cfg" / "corvane_budgeting.db") << ignored;
  }
}

TEST_F(AppPaths, RelativeAndLinkedPathsResolve) {
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  env.set("FENNICK_DB_PATH", (home / "link" / "x.db").string());
  // x.db does not exist, yet the link in its parent is resolved. The comparison also needs
  // home.path() itself to be free of links.
  EXPECT_EQ(configured_database_path(), home.path() / "real" / "x.db");
  auto cwd = fs::current_path();
  fs::current_path(home.path());
  EXPECT_EQ(resolve_path("rel/y.db"), home.path() / "rel" / "y.db");
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // check above is an EXPECT because a failed ASSERT would return before this line.
  fs::current_path(cwd);
}

TEST_F(AppPaths, DamagedConfigReadsEmpty) {
  env.set("FENNICK_CONFIG_DIR", (home / "cfg").string());
  fs::create_directories(home / "cfg");
  // In turn: an array, broken syntax, a byte that is not valid UTF-8, an empty file and a bare
  // string. Only a well-formed object yields settings.
  for (const char* bad : {"[1, 2]", "{not json", "{\"database_path\": \"\xFF\"}", "", "\"text\""}) {
    write_text(config_path(), bad);
    EXPECT_TRUE(load_config().empty()) << bad;
  }
  // Storing a path over a damaged file succeeds and replaces its content with a fresh object.
  write_text(config_path(), "[1, 2]");
  auto stored = set_configured_database_path(home / "d.db");
  EXPECT_EQ(stored, home.path() / "d.db");
  EXPECT_EQ(read_text(config_path()), "{\n  \"database_path\": \"" + (home.path() / "d.db").string() + "\"\n}\n");
}

TEST_F(AppPaths, RewriteKeepsOtherKeysSortedAndAscii) {
  env.set("FENNICK_CONFIG_DIR", (home / "cfg").string());
  fs::create_directories(home / "cfg");
  write_text(config_path(), R"({"zeta": {"b": [1, 2.5, true], "a": null}, "alpha": "caf\u00e9"})");
  fs::create_directories(home / "caf\xC3\xA9");
  set_configured_database_path(home / "caf\xC3\xA9" / "b.db");
  std::string expected =
      "{\n"
      "  \"alpha\": \"caf\\u00e9\",\n"
      "  \"database_path\": \"" + home.path().string() + "/caf\\u00e9/b.db\",\n"
      "  \"zeta\": {\n"
      "    \"a\": null,\n"
      "    \"b\": [\n"
      "      1,\n"
      "      2.5,\n"
      "      true\n"
      "    ]\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(read_text(config_path()), expected);
  EXPECT_FALSE(fs::exists(home / "cfg" / "config.tmp"));
  // The escape exists only on disk: parsing gives the UTF-8 bytes back.
  EXPECT_EQ(load_config()["database_path"], (home.path() / "caf\xC3\xA9" / "b.db").string());
}

TEST_F(AppPaths, SaveFailureKeepsOldFile) {
  env.set("FENNICK_CONFIG_DIR", (home / "cfg").string());
  fs::create_directories(home / "cfg");
  write_text(config_path(), "{\"database_path\": \"/a.db\"}");
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(home / "cfg" / "config.tmp");
  EXPECT_THROW(set_configured_database_path("/b.db"), fs::filesystem_error);
  EXPECT_EQ(load_config()["database_path"], "/a.db");
}

// Drops the file type bits, so a private folder compares as plain 0700. A failed stat gives 0,
// which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

TEST_F(AppPaths, EnsureDatabaseParentCreatesPrivateFolders) {
  fs::create_directories(home / "deep");
  // Set explicitly because the mode create_directories leaves depends on the umask, and the last
  // check needs exactly 0755.
  ASSERT_EQ(::chmod((home / "deep").c_str(), 0755), 0);
  auto p = ensure_database_parent(home / "deep" / "er" / "est" / "x.db");
  EXPECT_EQ(p, home.path() / "deep" / "er" / "est" / "x.db");
  EXPECT_TRUE(fs::is_directory(home / "deep" / "er" / "est"));
  // Only the parent folders are made, not the database file.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(mode_of(home / "deep" / "er"), 0700u);
  EXPECT_EQ(mode_of(home / "deep" / "er" / "est"), 0700u);
  EXPECT_EQ(mode_of(home / "deep"), 0755u);  // a folder that was there keeps its rights
}

// The configuration folder and file are created private; a file the person
// gave other rights keeps them when it is rewritten.
TEST_F(AppPaths, TheConfigurationIsCreatedPrivateAndKeepsTheRightsItWasGiven) {
  env.set("FENNICK_CONFIG_DIR", (home / "settings" / "corvane").string());
  set_configured_database_path("/a.db");
  EXPECT_EQ(mode_of(home / "settings"), 0700u);
  EXPECT_EQ(mode_of(home / "settings" / "corvane"), 0700u);
  EXPECT_EQ(mode_of(config_path()), 0600u);
  // 0640 differs from the 0600 of a new file, so a rewrite that reset the mode would show.
  ASSERT_EQ(::chmod(config_path().c_str(), 0640), 0);
  set_configured_database_path("/b.db");
  EXPECT_EQ(mode_of(config_path()), 0640u);
  EXPECT_EQ(load_config()["database_path"], "/b.db");
}

TEST_F(AppPaths, LiveRuleFileName) {
  struct Case {
    const char* db;
    const char* live;
  } cases[] = {
      {"corvane_budgeting.db", "corvane_budgeting.forecast-rules.yaml"},
      {"ledger.2024.db", "ledger.2024.forecast-rules.yaml"},
      {"ledger", "ledger.forecast-rules.yaml"},
  };
  // Only the last extension is replaced, so ledger.2024.db keeps its ".2024". The folder "dir" is
  // never created: the name is derived from the path alone.
  for (const auto& c : cases) EXPECT_EQ(live_forecast_path(home / "dir" / c.db), home.path() / "dir" / c.live);
}

TEST_F(AppPaths, ReferenceFilesUnderResourceRoot) {
  auto root = resource_root();
  // The reference folder must really exist under the root; the paths below are only compared, not
  // opened.
  EXPECT_TRUE(fs::is_directory(root / "backend" / "reference")) << root;
  EXPECT_FALSE(is_frozen());
  EXPECT_EQ(project_root(), root);
  EXPECT_EQ(seed_forecast_path(), root / "backend" / "reference" / "seed_forecast_parameters.yaml");
  EXPECT_EQ(statement_parser_config_path(), root / "backend" / "reference" / "statement_parser_config.yaml");
  EXPECT_EQ(preset_growth_rates_path(), root / "backend" / "reference" / "preset_scenario_growth_rates.csv");
  EXPECT_EQ(resource_path({"frontend", "static"}), root / "frontend" / "static");
}

}  // namespace
}  // namespace corvane::app_paths
