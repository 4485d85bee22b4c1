// The partition writer of the derived tables: one profile's block of rows of
// a rollup, match or forecast table replaced by the rows of an in-memory
// table, the table created or widened from those rows' columns when needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace corvane::ledger {

class DatabaseManager;

// Column name to value; every row whose columns all equal these values
// belongs to the partition. Callers pass {{"profile_id", <profile id>}}.
using Partition = std::vector<std::pair<std::string, Value>>;

// The declared type a column of `rows` gets when the writer creates a table:
// INTEGER for whole numbers, REAL for reals, TEXT for anything else. A column
// declared Any takes the type of its values (whole numbers only: INTEGER;
// numbers with a real among them: REAL; otherwise TEXT).
std::string_view declared_type_for(const Table& rows, std::size_t column);

// Replaces the partition of `table` with `rows` and returns the number of
// rows inserted.
//
// - The partition must not be empty (std::invalid_argument, nothing written).
// - A missing table is created from the columns of `rows` (from the
//   partition's columns, all TEXT, when `rows` has none), with a primary key
//   of those `primary_key` columns that it has, and committed.
// - An existing table keeps its key; columns of `rows` that it lacks are
//   added as TEXT (a column that cannot be added is passed over).
// - The delete of the partition and the insert of every row run in one
//   transaction: any failure (a duplicate key, a missing column, a busy
//   database) rolls back to the previous rows and reaches the caller.
// - Called while the manager's connection is inside a transaction, the write
//   (and any table it creates or widens) becomes part of that transaction,
//   so several partitions can be replaced as one unit; a failure undoes this
//   write alone, reaches the caller and leaves the transaction open.
//
// Table and column names must be plain identifiers (quote_ident); they come
// from the program's own constants and tables. Values are bound; a NaN is
// stored as NULL.
std::int64_t replace_table_partition(DatabaseManager& manager, const Table& rows, std::string_view table,
                                     const Partition& partition,
                                     const std::vector<std::string>& primary_key = {});

}  // namespace corvane::ledger
