// Dynamic cell values and small column-typed tables.
//
// Rows are normally plain structs; `Table` exists for the few places whose
// columns are only known at run time (the generic partition writer, reads
// returned as records, the legacy forecast layout).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

struct Null {
  bool operator==(const Null&) const = default;
};

// null | int64 | double | text
class Value {
 public:
  using Storage = std::variant<Null, std::int64_t, double, std::string>;

  Value() = default;
  Value(Null) {}
  Value(std::nullopt_t) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_int() || is_double(); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }

  // Strict accessors: throw std::bad_variant_access on the wrong kind.
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }

  // Numeric view of an int or double; nullopt for null and text.
  std::optional<double> number() const;
  // Text view: text as is, numbers in the stored float/int text form, null as nullopt.
  std::optional<std::string> text() const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

enum class ColumnType { Integer, Real, Text, Any };

// SQL type name used when a table is created from a Table's columns.
std::string_view sql_type_name(ColumnType t);

struct Column {
  std::string name;
  ColumnType type = ColumnType::Any;
};

// Row-major table with named, typed columns. An empty table keeps its columns.
class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

  const std::vector<Column>& columns() const { return columns_; }
  std::size_t column_count() const { return columns_.size(); }
  std::size_t row_count() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Index of a column by exact name, or nullopt.
  std::optional<std::size_t> find_column(std::string_view name) const;
  // Index of a column by exact name; throws std::out_of_range when absent.
  std::size_t column_index(std::string_view name) const;
  bool has_column(std::string_view name) const { return find_column(name).has_value(); }

  // Appends a column (filled with null in existing rows); returns its index.
  std::size_t add_column(Column c);

  // Appends a row; it must have one value per column.
  void add_row(std::vector<Value> row);
  std::vector<Value>& row(std::size_t i) { return rows_.at(i); }
  const std::vector<Value>& row(std::size_t i) const { return rows_.at(i); }
  const Value& at(std::size_t row, std::string_view column) const {
    return rows_.at(row).at(column_index(column));
  }
  std::vector<std::vector<Value>>& rows() { return rows_; }
  const std::vector<std::vector<Value>>& rows() const { return rows_; }
  void reserve(std::size_t n) { rows_.reserve(n); }

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Value>> rows_;
};

}  // namespace corvane
