/*
 * Checks the tables that ensure_setup_tables creates and how read_scenario_dimensions reads one
 * profile's dimensions back, using a database file in a temporary directory. Both tests create the
 * schema before they insert rows, since the inserts name tables that exist only after that call.
 * The rows are written as plain SQL, so the reader is tested on data with chosen ids and
 * positions.
 */
#include "appstate/setup_tables.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/test_support.h"

namespace corvane::appstate {
namespace {

using testing::TempDir;

TEST(SetupTables, CreatedWithoutRowsAndRetiredTablesDropped) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  // The two old tables have to exist before the call, or the checks that they are gone would pass
  // without anything being dropped.
  c.exec("CREATE TABLE scenario_axes (x); CREATE TABLE scenario_catalog (y);");
  ensure_setup_tables(c);
  EXPECT_FALSE(c.table_exists("scenario_axes"));
  EXPECT_FALSE(c.table_exists("scenario_catalog"));
  EXPECT_EQ(c.column_names("user_preferences").size(), 27u);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM user_preferences")->as_int(), 0);
  EXPECT_EQ(c.column_names("scenario_dimensions"),
            (std::vector<std::string>{"id", "profile_id", "dim_key", "label", "position", "created_at"}));
  EXPECT_EQ(c.column_names("scenario_dimension_options"),
            (std::vector<std::string>{"id", "dimension_id", "value", "label", "position", "created_at"}));
  // Unique keys: one dim_key per profile, one value per dimension.
  c.exec("INSERT INTO scenario_dimensions (profile_id, dim_key, label) VALUES (1, 'k', 'K')");
  // The label differs, so only the repeated pair (1, 'k') can cause the refusal.
  EXPECT_THROW(c.exec("INSERT INTO scenario_dimensions (profile_id, dim_key, label) VALUES (1, 'k', 'L')"),
               db::DbError);
  c.exec("INSERT INTO scenario_dimensions (profile_id, dim_key, label) VALUES (2, 'k', 'K')");
}

TEST(SetupTables, DimensionsReadInDisplayOrderWithLabelFallback) {
  TempDir dir;
  db::Connection c(dir / "t.db");
  ensure_setup_tables(c);
  // Ids run against positions: kids has id 10 but position 1, so sorting by id alone would put it
  // before housing. Dimension 12 belongs to profile 2 and must stay out of profile 1's list.
  c.exec(
      "INSERT INTO scenario_dimensions (id, profile_id, dim_key, label, position) VALUES "
      "(10, 1, 'kids', 'Kids', 1), (11, 1, 'housing', 'Housing', 0), (12, 2, 'other', 'Other', 0),"
      "(13, 1, 'empty', 'Empty', 1);"
      "INSERT INTO scenario_dimension_options (id, dimension_id, value, label, position) VALUES "
      "(1, 10, '2', '', 1), (2, 10, '0', 'No kids', 0), (3, 11, 'Rent', 'Rent', 0), (4, 11, 'Own', 'Own', 0),"
      "(5, 12, 'x', 'X', 0);");
  auto dims = read_scenario_dimensions(c, 1);
  ASSERT_EQ(dims.size(), 3u);
  EXPECT_EQ(dims[0].dim_key, "housing");
  EXPECT_EQ(dims[1].dim_key, "kids");  // position 1, lower id than "empty"
  EXPECT_EQ(dims[2].dim_key, "empty");
  ASSERT_EQ(dims[0].options.size(), 2u);
  EXPECT_EQ(dims[0].options[0].value, "Rent");  // same position: by id
  EXPECT_EQ(dims[0].options[1].value, "Own");
  ASSERT_EQ(dims[1].options.size(), 2u);
  EXPECT_EQ(dims[1].options[0].label, "No kids");
  EXPECT_EQ(dims[1].options[1].value, "2");
  EXPECT_EQ(dims[1].options[1].label, "2");  // empty label reads as the value
  EXPECT_TRUE(dims[2].options.empty());
  EXPECT_TRUE(read_scenario_dimensions(c, 7).empty());
}

}  // namespace
}  // namespace corvane::appstate
