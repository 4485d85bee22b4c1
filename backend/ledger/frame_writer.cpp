/*
 * Replaces one partition of a table with in-memory rows, in two stages. First the table is created
 * or widened to fit the columns; then one lambda deletes the old partition and inserts the new
 * rows. The lambda runs in a transaction of its own, or under a savepoint when the caller already
 * has one open. Both stages use the manager's single connection, which is why the caller's
 * transaction covers them too.
 */
#include "ledger/frame_writer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/sqlite.h"
#include "ledger/database_manager.h"

namespace corvane::ledger {

std::string_view declared_type_for(const Table& rows, std::size_t column) {
  switch (rows.columns().at(column).type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Any: break;
  }
  // Only an Any column gets here, and its cells decide. Nulls are skipped and the first text cell
  // settles the answer: null, 1, 2.5 gives REAL, 1, 2 gives INTEGER, and a column of nulls alone
  // gives TEXT.
  bool any_value = false, any_real = false;
  for (const auto& r : rows.rows()) {
    const Value& v = r[column];
    if (v.is_null()) continue;
    if (v.is_text()) return "TEXT";
    any_value = true;
    if (v.is_double()) any_real = true;
  }
  if (!any_value) return "TEXT";
  return any_real ? "REAL" : "INTEGER";
}

std::int64_t replace_table_partition(DatabaseManager& manager, const Table& rows, std::string_view table,
                                     const Partition& partition, const std::vector<std::string>& primary_key) {
  if (partition.empty()) throw std::invalid_argument("partition must name at least one column");
  const std::string qtable = db::quote_ident(table);
  // The quoted results are dropped on purpose: these two loops put every name through quote_ident
  // before the first statement that changes the database.
  for (const auto& c : rows.columns()) db::quote_ident(c.name);
  for (const auto& [name, value] : partition) db::quote_ident(name);

  db::Connection& conn = manager.conn();
  if (!manager._table_exists(table)) {
    std::vector<std::string> names;
    std::string ddl = "CREATE TABLE " + qtable + " (";
    if (rows.column_count() == 0) {
      for (std::size_t i = 0; i < partition.size(); ++i) {
        if (i) ddl += ", ";
        ddl += db::quote_ident(partition[i].first) + " TEXT";
        names.push_back(partition[i].first);
      }
    } else {
      for (std::size_t i = 0; i < rows.column_count(); ++i) {
        if (i) ddl += ", ";
        ddl += db::quote_ident(rows.columns()[i].name) + " " + std::string(declared_type_for(rows, i));
        names.push_back(rows.columns()[i].name);
      }
    }
    std::string key;
    for (const auto& k : primary_key) {
      // A key column the new table does not have is left out, since SQLite refuses a PRIMARY KEY
      // over an unknown column. With none left, the table gets no key clause.
      if (std::find(names.begin(), names.end(), k) == names.end()) continue;
      if (!key.empty()) key += ", ";
      key += db::quote_ident(k);
    }
    if (!key.empty()) ddl += ", PRIMARY KEY (" + key + ")";
    ddl += ")";
    conn.exec(ddl);
    // A table created just now holds no old partition to delete.
    if (rows.empty()) return 0;
  } else {
    // Widening comes before the transaction or savepoint below, so a failed insert undoes the rows
    // but not the added columns.
    auto existing = manager._table_columns(table);
    for (const auto& c : rows.columns())
      if (std::find(existing.begin(), existing.end(), c.name) == existing.end())
        manager._ensure_column(table, c.name, "TEXT");
  }

  // For a partition of profile_id 7 the condition is profile_id = ? with 7 bound. In SQL nothing
  // equals NULL, so a null partition value would match no row.
  std::string where;
  std::vector<Value> where_values;
  for (const auto& [name, value] : partition) {
    if (!where.empty()) where += " AND ";
    where += db::quote_ident(name) + " = ?";
    where_values.push_back(value);
  }

  auto delete_and_insert = [&]() -> std::int64_t {
    conn.execute_values("DELETE FROM " + qtable + " WHERE " + where, where_values);
    std::int64_t inserted = 0;
    // The delete has already run, so empty input clears the partition.
    if (rows.empty() || rows.column_count() == 0) return inserted;
    std::string cols;
    for (const auto& c : rows.columns()) {
      if (!cols.empty()) cols += ", ";
      cols += db::quote_ident(c.name);
    }
    auto st = conn.prepare("INSERT INTO " + qtable + " (" + cols + ") VALUES (" +
                           db::placeholders(rows.column_count()) + ")");
    for (const auto& r : rows.rows()) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      st.reset();
      // Parameters count from 1, so cell 0 goes to parameter 1; cells must stand in the order of
      // the columns listed above.
      for (std::size_t i = 0; i < r.size(); ++i) {
        const Value& v = r[i];
        if (v.is_double() && std::isnan(v.as_double()))
          st.bind(static_cast<int>(i + 1), Value());
        else
          st.bind(static_cast<int>(i + 1), v);
      }
      st.run();
      ++inserted;
    }
    return inserted;
  };

  if (!conn.in_transaction()) {
    db::Transaction tx(conn);
    std::int64_t inserted = delete_and_insert();
    tx.commit();
    return inserted;
  }
  // Inside a caller's transaction the write is a savepoint of it, so that
  // several partitions can be replaced as one unit; a failure undoes this
  // partition's write and leaves the caller's transaction open.
  conn.exec("SAVEPOINT partition_write");
  std::int64_t inserted = 0;
  try {
    inserted = delete_and_insert();
  } catch (...) {
    // ROLLBACK TO undoes the writes but keeps the savepoint open, so RELEASE must follow. An error
    // here is swallowed so that the rethrow below still carries the original one.
    try {
      conn.exec("ROLLBACK TO partition_write");
      conn.exec("RELEASE partition_write");
    } catch (...) {
    }
    throw;
  }
  // Releasing merges the write into the caller's transaction; it becomes lasting only when the
  // caller commits.
  conn.exec("RELEASE partition_write");
  return inserted;
}

std::int64_t DatabaseInsertManager::replace_table_partition_from_dataframe(const Table& rows,
                                                                         std::string_view table_name,
                                                                         const Partition& partition,
                                                                         const std::vector<std::string>& primary_key) {
  return replace_table_partition(*this, rows, table_name, partition, primary_key);
}

}  // namespace corvane::ledger
