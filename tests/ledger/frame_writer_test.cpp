/*
 * Exercises the replacement of one partition of a SQLite table with the rows of an in-memory
 * table. Most cases go through the fixture's write helper, which names a profile as the partition,
 * and then compare the table's full contents, so a change that touched another profile's rows
 * would show. The cases follow a table through its life: creation from the first rows' types,
 * replacement, rollback on error, nesting in a caller's transaction, a later extra column and
 * refused arguments.
 */
#include "ledger/frame_writer.h"

#include <cmath>
#include <limits>

#include "derived_fixture.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::columns_of;
using testing::shipped_config;
using testing::V;

class FrameWriter : public testing::DerivedFixture {
 protected:
  FrameWriter() : m_(db(), shipped_config(), 1) {}

  // With no days the result still has its three columns, which is what separates "clear this
  // partition" from a table without any columns.
  static Table rollup(int profile, std::vector<std::pair<std::string, double>> days) {
    Table t({{"profile_id", ColumnType::Integer}, {"day", ColumnType::Text}, {"amount", ColumnType::Real}});
    for (auto& [d, a] : days) t.add_row({Value(profile), Value(d), Value(a)});
    return t;
  }
  // The profile here only selects the partition to replace. The rows carry their own profile_id,
  // so callers pass the same number to both.
  std::int64_t write(const Table& t, int profile, std::vector<std::string> key = {"profile_id", "day"}) {
    return m_.replace_table_partition_from_dataframe(t, "test_rollup", {{"profile_id", Value(profile)}}, key);
  }
  V stored() { return rows("SELECT profile_id, day, amount FROM test_rollup ORDER BY profile_id, day"); }

  DatabaseInsertManager m_;
};

TEST_F(FrameWriter, FirstWriteCreatesTheTableFromTheColumns) {
  Table t({{"profile_id", ColumnType::Integer},
           {"day", ColumnType::Text},
           {"amount", ColumnType::Real},
           {"count", ColumnType::Any},
           {"ratio", ColumnType::Any},
           {"label", ColumnType::Any},
           {"empty", ColumnType::Any}});
  // Columns declared Any take their type from the values of both rows: 3 and 4 give INTEGER, 2 and
  // 0.5 give REAL, 4 and "x" give TEXT, and a column holding only nulls falls back to TEXT.
  t.add_row({Value(1), Value("2024-01-01"), Value(std::nan("")), Value(3), Value(2), Value(4), Value()});
  t.add_row({Value(1), Value("2024-01-02"), Value(2.5), Value(4), Value(0.5), Value("x"), Value()});
  // A key name that the table lacks is skipped, so profile_id and day become key parts 1 and 2.
  EXPECT_EQ(write(t, 1, {"profile_id", "no_such_column", "day"}), 2);
  EXPECT_EQ(columns_of(c(), "test_rollup"),
            (V{"profile_id INTEGER PK1", "day TEXT PK2", "amount REAL", "count INTEGER", "ratio REAL", "label TEXT",
               "empty TEXT"}));
  // A not-a-number is stored as NULL.
  EXPECT_EQ(rows("SELECT day, amount, typeof(count), label FROM test_rollup ORDER BY day"),
            (V{"2024-01-01|NULL|integer|4", "2024-01-02|2.5|integer|x"}));
}

TEST_F(FrameWriter, AnEmptyFirstWriteCreatesTheTableWithoutRows) {
  EXPECT_EQ(write(rollup(1, {}), 1), 0);
  EXPECT_EQ(columns_of(c(), "test_rollup"), (V{"profile_id INTEGER PK1", "day TEXT PK2", "amount REAL"}));
  EXPECT_EQ(stored(), V{});
  // Without columns the table is made of the partition's columns.
  EXPECT_EQ(replace_table_partition(m_, Table(), "test_bare", {{"profile_id", Value(1)}}), 0);
  EXPECT_EQ(columns_of(c(), "test_bare"), (V{"profile_id TEXT"}));
}

TEST_F(FrameWriter, ReplacesOnlyThePartitionOfTheProfile) {
  write(rollup(1, {{"2024-01-01", 1.0}, {"2024-01-02", 2.0}}), 1);
  write(rollup(2, {{"2024-01-01", 10.0}, {"2024-01-05", 50.0}}), 2);
  // The new day matches neither old one, yet both 10.0 and 50.0 go: the partition is replaced
  // whole, not merged by key.
  EXPECT_EQ(write(rollup(2, {{"2024-02-01", 7.0}}), 2), 1);
  EXPECT_EQ(stored(), (V{"1|2024-01-01|1.0", "1|2024-01-02|2.0", "2|2024-02-01|7.0"}));
  // An empty table clears the partition.
  EXPECT_EQ(write(rollup(2, {}), 2), 0);
  EXPECT_EQ(stored(), (V{"1|2024-01-01|1.0", "1|2024-01-02|2.0"}));
}

TEST_F(FrameWriter, AFailedWriteLeavesTheOldPartitionAndReportsTheError) {
  write(rollup(1, {{"2024-01-01", 1.0}}), 1);
  write(rollup(2, {{"2024-01-01", 10.0}}), 2);
  // Two rows with one primary key: the insert fails half-way.
  EXPECT_THROW(write(rollup(2, {{"2024-03-01", 3.0}, {"2024-03-01", 4.0}}), 2), db::DbError);
  // Profile 2's old 10.0 is back although its replacement had begun, so removal and insert must
  // share one unit of work.
  EXPECT_EQ(stored(), (V{"1|2024-01-01|1.0", "2|2024-01-01|10.0"}));
  EXPECT_FALSE(c().in_transaction());
  EXPECT_FALSE(m_.conn().in_transaction());
}

TEST_F(FrameWriter, InsideACallersTransactionTheWritesFormOneUnit) {
  write(rollup(1, {{"2024-01-01", 1.0}}), 1);
  {
    // A SQLite transaction belongs to one connection, so it has to be opened on the one the
    // manager writes through.
    db::Transaction tx(m_.conn());
    write(rollup(1, {{"2024-02-01", 2.0}}), 1);
    replace_table_partition(m_, rollup(1, {{"2024-02-01", 2.0}}), "test_other", {{"profile_id", Value(1)}},
                            {"profile_id", "day"});
    // A failing write undoes itself and leaves the caller's transaction open.
    EXPECT_THROW(write(rollup(1, {{"2024-03-01", 3.0}, {"2024-03-01", 4.0}}), 1), db::DbError);
    EXPECT_TRUE(m_.conn().in_transaction());
    // The one row left is 2024-02-01 from the earlier write, still uncommitted; the failed write
    // undid only its own changes.
    EXPECT_EQ(m_.conn().query("SELECT day FROM test_rollup").row_count(), 1u);
    // Destroyed without commit: both writes and the new table are gone.
  }
  EXPECT_EQ(stored(), (V{"1|2024-01-01|1.0"}));
  EXPECT_FALSE(m_._table_exists("test_other"));

  {
    db::Transaction tx(m_.conn());
    write(rollup(1, {{"2024-02-01", 2.0}}), 1);
    write(rollup(2, {{"2024-02-01", 20.0}}), 2);
    tx.commit();
  }
  EXPECT_EQ(stored(), (V{"1|2024-02-01|2.0", "2|2024-02-01|20.0"}));
}

TEST_F(FrameWriter, ALaterColumnIsAddedAsText) {
  write(rollup(1, {{"2024-01-01", 1.0}}), 1);
  Table t = rollup(2, {{"2024-01-01", 5.0}});
  t.add_column({"extra", ColumnType::Real});
  // The added column comes last and existing rows are widened for it, so back() is the new cell.
  t.row(0).back() = Value(1.5);
  write(t, 2);
  // The declared Real is not used for a column added later; TEXT affinity turns 1.5 into the
  // string "1.5", and profile 1's older row reads NULL.
  EXPECT_EQ(columns_of(c(), "test_rollup").back(), "extra TEXT");
  EXPECT_EQ(rows("SELECT profile_id, extra, typeof(extra) FROM test_rollup ORDER BY profile_id"),
            (V{"1|NULL|null", "2|1.5|text"}));
  // The key of an existing table stays as it was created.
  Table keyless = rollup(3, {{"2024-01-01", 1.0}, {"2024-01-01", 2.0}});
  // Both rows are profile 3 on 2024-01-01, which the (profile_id, day) key from the first write
  // rejects.
  EXPECT_THROW(replace_table_partition(m_, keyless, "test_rollup", {{"profile_id", Value(3)}}, {"profile_id"}),
               db::DbError);
}

TEST_F(FrameWriter, RefusesBadArgumentsBeforeWriting) {
  write(rollup(1, {{"2024-01-01", 1.0}}), 1);
  EXPECT_THROW(replace_table_partition(m_, rollup(1, {}), "test_rollup", {}), std::invalid_argument);
  EXPECT_THROW(replace_table_partition(m_, rollup(1, {}), "test_rollup; DROP TABLE profiles", {{"profile_id", 1}}),
               std::invalid_argument);
  // A double quote within a name would end a quoted SQL identifier early.
  Table odd({{"a\"b", ColumnType::Text}});
  EXPECT_THROW(replace_table_partition(m_, odd, "test_rollup", {{"profile_id", 1}}), std::invalid_argument);
  EXPECT_EQ(stored(), (V{"1|2024-01-01|1.0"}));
}

}  // namespace
}  // namespace corvane::ledger
