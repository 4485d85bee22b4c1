// The path scrubber every failure answer goes through: a path of the
// machine shows as its file's name, whatever its folders are called, and
// the message's own words around it stay; texts that only look like paths
// stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/failure_cause.h"

namespace corvane::server {
namespace {

TEST(WithoutMachinePaths, ShowsEachPathByItsFilesNameAndKeepsTheWordsAround) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      // POSIX, blanks in folder names, the message going on after the path.
      {"The statement configuration /home/Jane Doe/Corvane/backend/reference/statement_parser_config.yaml could "
       "not be read: it is a folder, not a file",
       "The statement configuration statement_parser_config.yaml could not be read: it is a folder, not a file"},
      {"Config file not found: /opt/corvane/backend/reference/statement_parser_config.yaml",
       "Config file not found: statement_parser_config.yaml"},
      // The program's own data folder on macOS, and a cloud folder with two blanks.
      {"cannot use /Users/jane/Library/Application Support/Corvane/budget.db: it is locked",
       "cannot use budget.db: it is locked"},
      {"/Users/jane/Library/CloudStorage/OneDrive - Acme/Corvane/budget.db is busy", "budget.db is busy"},
      // Windows, with either separator.
      {"C:\\Users\\Jane Doe\\AppData\\Local\\Corvane\\budget.db is busy", "budget.db is busy"},
      {"copy (C:\\Users\\ann\\budget.db) and /a/b/ failed: 03/05/2024", "copy (budget.db) and b failed: 03/05/2024"},
      {"path=C:/Users/ann/budget.db", "path=budget.db"},
      // Quoted and bracketed paths, blanks in the file's own name included.
      {"cannot open \"/home/Jane Doe/My Budget.db\" for writing", "cannot open \"My Budget.db\" for writing"},
      {"cannot open '/home/jane/a b/x.csv'", "cannot open 'x.csv'"},
      {"filesystem error: cannot open: Permission denied [/home/Jane Doe/rules.yaml]",
       "filesystem error: cannot open: Permission denied [rules.yaml]"},
      // A file name with a blank, unquoted: its words stay.
      {"/home/jane/My Budget.db is locked", "My Budget.db is locked"},
      // A path of one folder.
      {"/budget.db", "budget.db"},
      {"Config file not found: /statement_parser_config.yaml", "Config file not found: statement_parser_config.yaml"},
      // Two paths, and words with a slash after one.
      {"rename /srv/a/old.db to /srv/b/new.db failed", "rename old.db to new.db failed"},
      {"/srv/a/x.db /srv/b/y.db", "x.db y.db"},
      {"/srv/a/x.db and/or /srv/b/y.db", "x.db and/or y.db"},
      {"/srv/data/march.csv 03/02/2026: the date cannot be read", "march.csv 03/02/2026: the date cannot be read"},
      {"/srv/data/march.csv, line 4: 1/2 of a cent", "march.csv, line 4: 1/2 of a cent"},
      // Texts that only look like paths.
      {"1/2", "1/2"},
      {"and/or", "and/or"},
      {"03/02/2026", "03/02/2026"},
      {"a fraction 3/4 of the amount, a date 03/02/2026 and /2026",
       "a fraction 3/4 of the amount, a date 03/02/2026 and /2026"},
      {"income / expenses", "income / expenses"},
      {"see http://127.0.0.1:5002/api/forecast", "see http://127.0.0.1:5002/api/forecast"},
      {"a relative backend/reference/x.yaml", "a relative backend/reference/x.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_machine_paths(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace corvane::server
