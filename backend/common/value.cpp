/*
 * Reads cell values as numbers or text, and grows a table so that row width and column count stay
 * equal: a new column pads the stored rows, and a new row is refused unless it fits.
 */
#include "common/value.h"

#include "common/floattext.h"

namespace corvane {

std::optional<double> Value::number() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_double()) return as_double();
  return std::nullopt;
}

std::optional<std::string> Value::text() const {
  if (is_text()) return as_text();
  if (is_int()) return std::to_string(as_int());
  if (is_double()) return format_float(as_double());
  return std::nullopt;
}

std::string_view sql_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Any: return "";
  }
  return "";
}

std::optional<std::size_t> Table::find_column(std::string_view name) const {
  // When two columns share a name the first one is found, as nothing here refuses duplicates.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name == name) return i;
  return std::nullopt;
}

std::size_t Table::column_index(std::string_view name) const {
  if (auto i = find_column(name)) return *i;
  throw std::out_of_range("no column named '" + std::string(name) + "'");
}

std::size_t Table::add_column(Column c) {
  columns_.push_back(std::move(c));
  // A default cell is null, so rows stored earlier gain a null in the new last position.
  for (auto& r : rows_) r.emplace_back();
  return columns_.size() - 1;
}

void Table::add_row(std::vector<Value> row) {
  // Checked before the row is stored, so a refused row leaves the table unchanged.
  if (row.size() != columns_.size())
    throw std::invalid_argument("row has " + std::to_string(row.size()) + " values for " +
                                std::to_string(columns_.size()) + " columns");
  rows_.push_back(std::move(row));
}

}  // namespace corvane
