#include <gtest/gtest.h>

#include "server/serve.h"

namespace corvane::server {
namespace {

TEST(ProgramEntry, ServerArgumentsAndTheExportedDatabasePath) {
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    std::optional<V> server_args;
    std::optional<std::string> db_env;
  } cases[] = {
      // The launcher's child command line.
      {{"corvane", "--server", "--port", "5002", "--no-framework-debug", "--db-path", "~/b d.db"},
       V{"corvane", "--port", "5002", "--no-framework-debug", "--db-path", "~/b d.db"},
       "~/b d.db"},
      // --db-path as the last argument: nothing exported, the server reports it.
      {{"corvane", "--server", "--db-path"}, V{"corvane", "--db-path"}, std::nullopt},
      // The one-word form is the server's to parse.
      {{"corvane", "--server", "--db-path=x.db"}, V{"corvane", "--db-path=x.db"}, std::nullopt},
      // Without --server: the launcher, nothing exported.
      {{"corvane", "--db-path", "x.db"}, std::nullopt, std::nullopt},
      // Only the first --server is removed.
      {{"corvane", "--server", "--debug", "--server"}, V{"corvane", "--debug", "--server"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> env = "stale";
    EXPECT_EQ(server_arguments(c.argv, env), c.server_args) << c.argv.size();
    EXPECT_EQ(env, c.db_env);
  }
}

}  // namespace
}  // namespace corvane::server
