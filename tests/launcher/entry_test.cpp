#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/entry.h"
#include "support/test_support.h"

namespace corvane::launcher {
namespace {

using V = std::vector<std::string>;

TEST(ProgramEntry, RoleArgumentsAndTheExportedDatabasePath) {
  struct Case {
    V argv;
    std::optional<V> server_args;  // nullopt: the launcher runs
    std::optional<std::string> db_env;
  } cases[] = {
      // The launcher's child command line: the options in order, the path as written.
      {{"corvane", "--server", "--port", "5002", "--no-framework-debug", "--db-path", "~/my budget.db"},
       V{"corvane", "--port", "5002", "--no-framework-debug", "--db-path", "~/my budget.db"},
       "~/my budget.db"},
      // A trailing --db-path: nothing exported; the server reports the incomplete option.
      {{"corvane", "--server", "--db-path"}, V{"corvane", "--db-path"}, std::nullopt},
      // The one-word form is the server's own to parse.
      {{"corvane", "--server", "--db-path=x.db"}, V{"corvane", "--db-path=x.db"}, std::nullopt},
      // Without --server: the launcher, the environment untouched.
      {{"corvane", "--db-path", "x.db"}, std::nullopt, std::nullopt},
      // Only the first --server is removed.
      {{"corvane", "--server", "--debug", "--server"}, V{"corvane", "--debug", "--server"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    testing::EnvGuard env;
    env.set("FENNICK_DB_PATH", std::nullopt);
    std::optional<V> server_got;
    std::optional<std::string> launcher_got;
    std::optional<std::string> env_seen_by_server;
    EntryRoles roles;
    roles.server = [&](V& args) {
      server_got = args;
      if (const char* v = std::getenv("FENNICK_DB_PATH")) env_seen_by_server = v;
      return 7;
    };
    roles.launcher = [&](const std::string& name) {
      launcher_got = name;
      return 3;
    };
    int status = app_entry(c.argv, roles);
    EXPECT_EQ(server_got, c.server_args);
    if (c.server_args) {
      EXPECT_EQ(status, 7);
      EXPECT_FALSE(launcher_got);
      EXPECT_EQ(env_seen_by_server, c.db_env);
    } else {
      EXPECT_EQ(status, 3);
      EXPECT_EQ(launcher_got, "corvane");
    }
    const char* after = std::getenv("FENNICK_DB_PATH");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.db_env);
  }
}

}  // namespace
}  // namespace corvane::launcher
