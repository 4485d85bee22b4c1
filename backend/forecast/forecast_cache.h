// The tables of one forecast context held in memory by the forecast service:
// tables by name (the user forecast table names of forecast_engine.h) and a
// flag saying that a context's tables are in place.
//
// Tables are held as shared immutable tables, so what a caller was handed
// stays valid while the cache moves on. Not thread-safe by itself: the
// forecast service guards its cache with its own lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/value.h"

namespace corvane::forecast {

class ForecastCache {
 public:
  // True once the tables of a context are in place.
  bool loaded = false;

  // The table stored under the name, or null.
  std::shared_ptr<const Table> get(std::string_view name) const;
  // Stores or replaces the table under the name (a null table removes it).
  void set(std::string_view name, std::shared_ptr<const Table> table);
  void set(std::string_view name, Table table);
  // Removes every table and marks the cache not loaded.
  void clear();

 private:
  std::map<std::string, std::shared_ptr<const Table>, std::less<>> _tables;
};

}  // namespace corvane::forecast
