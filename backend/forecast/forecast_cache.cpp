/*
 * Stores, finds and drops tables by name in one map; filling it leaves `loaded` alone, so the
 * caller raises that flag.
 */
#include "forecast/forecast_cache.h"

namespace corvane::forecast {

std::shared_ptr<const Table> ForecastCache::get(std::string_view name) const {
  auto it = _tables.find(name);
  return it == _tables.end() ? nullptr : it->second;
}

void ForecastCache::set(std::string_view name, std::shared_ptr<const Table> table) {
  if (!table) {
    // Erased by iterator, since erasing by a string_view key needs C++23.
    if (auto it = _tables.find(name); it != _tables.end()) _tables.erase(it);
    return;
  }
  _tables.insert_or_assign(std::string(name), std::move(table));
}

// Never removes: even a table without rows is stored.
void ForecastCache::set(std::string_view name, Table table) {
  set(name, std::make_shared<const Table>(std::move(table)));
}

void ForecastCache::clear() {
  _tables.clear();
  loaded = false;
}

}  // namespace corvane::forecast
