/*
 * Reads the preset rate table from CSV, keeps it in a process-wide cache and answers rate lookups
 * from it. Every public table function goes through load_entry, which compares the file's stamp
 * with the cached one and parses again only on a difference. The entry it returns carries either a
 * parsed table or an empty table with the reason, so lookups can go on while
 * require_preset_growth_rates turns the same reason into an exception. A mutex guards the cache
 * map; the tables are immutable once stored and are read without it.
 */
#include "forecast/preset_scenario_rates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/clock.h"
#include "common/csv.h"
#include "common/floattext.h"
#include "common/resources.h"
#include "common/text.h"
#include "forecast/file_stamp.h"
#include "ledger/app_paths.h"

namespace corvane::forecast {

namespace fs = std::filesystem;

namespace {

struct CacheEntry {
  FileStamp stamp;
  // Never null: a failed read points to the shared empty table. Shared ownership lets a caller go
  // on using an old table after the cache entry is replaced.
  std::shared_ptr<const PresetRatesTable> table;
  // Why the file could not be read (its cause alone), when it could not.
  std::optional<std::string> problem;
};

// Held only while the map is searched or written, not during file reading or parsing, so a slow
// file does not block other lookups.
std::mutex g_cache_mu;
std::map<std::string, CacheEntry> g_cache;

std::optional<double> rate_cell(const std::string& cell) {
  std::string t = text::strip(cell);
  if (t.empty()) return std::nullopt;
  auto v = parse_double(t);
  // An infinite or NaN rate counts as unreadable, which makes parse_table drop the whole row.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

PresetRatesTable parse_table(const std::string& data) {
  PresetRatesTable table;
  if (!text::is_valid_utf8(data)) return table;
  csv::ParseResult parsed = csv::parse(data);
  if (parsed.records.empty()) return table;
  std::set<std::size_t> broken_lines;
  // Lines with CSV errors are gathered first so that their records can be skipped below while the
  // rest of the table is kept.
  for (const auto& e : parsed.errors) broken_lines.insert(e.line);

  const auto& header = parsed.records.front().fields;
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    // Names must match exactly apart from surrounding blanks; the first match wins if a heading is
    // repeated.
    for (std::size_t i = 0; i < header.size(); ++i)
      if (text::strip(header[i]) == name) return i;
    return std::nullopt;
  };
  auto c_preset = column("preset_scenario");
  auto c_offset = column("year_from_present");
  auto c_year = column("year");
  auto c_stocks = column("stocks_pct");
  auto c_bonds = column("bonds_pct");
  auto c_inflation = column("inflation_pct");

  for (std::size_t r = 1; r < parsed.records.size(); ++r) {
    const auto& rec = parsed.records[r];
    if (rec.fields.empty() || broken_lines.count(rec.line)) continue;
    auto cell = [&](const std::optional<std::size_t>& c) -> const std::string* {
      // Covers both a column missing from the header and a row too short to reach it.
      if (!c || *c >= rec.fields.size()) return nullptr;
      return &rec.fields[*c];
    };
    const std::string* key_cell = cell(c_offset);
    // The year is consulted only when the offset cell is absent. A blank offset cell still counts
    // as present, so such a row does not fall back to its year.
    if (!key_cell) key_cell = cell(c_year);
    if (!key_cell) continue;
    auto key = parse_int64(text::strip(*key_cell));
    if (!key) continue;
    const std::string* s = cell(c_stocks);
    const std::string* b = cell(c_bonds);
    const std::string* i = cell(c_inflation);
    if (!s || !b || !i) continue;
    auto stocks = rate_cell(*s), bonds = rate_cell(*b), inflation = rate_cell(*i);
    // A row needs all three rates; none is filled in with 0.
    if (!stocks || !bonds || !inflation) continue;
    const std::string* name_cell = cell(c_preset);
    // Without a preset column the rows gather under the empty name.
    std::string name = name_cell ? text::strip(*name_cell) : std::string();
    // Offsets and calendar years share one ordered map per preset; get_preset_year_rates relies on
    // that order to find the first and last row.
    table[name][*key] = PresetYearRates{*key, *stocks, *bonds, *inflation};
  }
  return table;
}

}  // namespace

const fs::path& default_preset_growth_rates_path() {
  static const fs::path path = app_paths::preset_growth_rates_path();
  return path;
}

namespace {

CacheEntry load_entry(const OptionalPath& path) {
  static const auto empty = std::make_shared<const PresetRatesTable>();
  std::string key = text::strip((path ? *path : default_preset_growth_rates_path()).string());
  // An empty path is not a problem: it yields the empty table with no reason, so
  // require_preset_growth_rates does not throw for it.
  if (key.empty()) return CacheEntry{{}, empty, std::nullopt};

  // The stamp is taken before the content is read. If the file changes in between, the stored
  // stamp is the older one and the next call reads the file again; the reverse order could keep
  // old content under a new stamp.
  FileStamp stamp = probe_file(key);
  // No regular file there: missing, a folder or something else, told apart
  // anew each time (they all have the same empty stamp).
  if (!stamp.exists) return CacheEntry{stamp, empty, resources::unreadable_because(key).value_or("it is missing")};
  {
    std::lock_guard lk(g_cache_mu);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.stamp == stamp) return it->second;
  }
  CacheEntry entry{stamp, empty, std::nullopt};
  try {
    const std::string data = resources::read_resource_file(key, kPresetRatesDescribed);
    if (text::is_valid_utf8(data))
      entry.table = std::make_shared<const PresetRatesTable>(parse_table(data));
    else
      entry.problem = "it is not UTF-8 text";
  } catch (const std::exception&) {
    entry.problem = resources::unreadable_because(key).value_or("it cannot be read");
  }
  // Two threads may both read a changed file; the later store wins, and both
  // read the same file.
  std::lock_guard lk(g_cache_mu);
  // Failed reads are stored as well, so an unreadable file is not tried again until its stamp
  // changes.
  g_cache[key] = entry;
  return entry;
}

}  // namespace

std::shared_ptr<const PresetRatesTable> load_preset_growth_rates(const OptionalPath& path) {
  return load_entry(path).table;
}

std::optional<std::string> preset_growth_rates_problem(const OptionalPath& path) {
  const CacheEntry entry = load_entry(path);
  if (!entry.problem) return std::nullopt;
  // The exception is built only for its text, so this message and the one thrown by
  // require_preset_growth_rates cannot differ.
  return resources::ResourceFileError(kPresetRatesDescribed, path ? *path : default_preset_growth_rates_path(),
                                      *entry.problem)
      .what();
}

void require_preset_growth_rates(const OptionalPath& path) {
  const CacheEntry entry = load_entry(path);
  if (entry.problem)
    throw resources::ResourceFileError(kPresetRatesDescribed, path ? *path : default_preset_growth_rates_path(),
                                       *entry.problem);
}

std::optional<PresetYearRates> get_preset_year_rates(std::string_view preset_scenario, std::int64_t year,
                                                     std::optional<std::int64_t> anchor_year, const OptionalPath& path) {
  std::string name = text::strip(preset_scenario);
  std::int64_t anchor = anchor_year ? *anchor_year : clock::current_year();
  std::int64_t offset = 0;
  // A difference that does not fit 64 bits has no usable offset, so there is no answer.
  if (__builtin_sub_overflow(year, anchor, &offset)) return std::nullopt;

  auto table = load_preset_growth_rates(path);
  auto preset = table->find(name);
  if (preset == table->end() || preset->second.empty()) return std::nullopt;
  const auto& rows = preset->second;

  // The offset is tried first. With an anchor of 2025, the year 2030 looks for key 5 and then for
  // key 2030.
  if (auto it = rows.find(offset); it != rows.end()) return it->second;
  if (auto it = rows.find(year); it != rows.end()) return it->second;

  // Keys are calendar years when any of the 25 smallest is beyond +-500.
  bool calendar = false;
  int seen = 0;
  // The map is ascending, so this looks at the smallest keys first.
  for (auto it = rows.begin(); it != rows.end() && seen < 25; ++it, ++seen)
    if (it->first > 500 || it->first < -500) calendar = true;
  // Clamping must compare like with like. For keys 2025 to 2055 and the year 2060, the year lies
  // past the end and gives the 2055 row, while the offset 35 would lie before the start and give
  // the 2025 row. With keys 0 to 30 the offset 35 gives row 30.
  std::int64_t wanted = calendar ? year : offset;
  if (wanted < rows.begin()->first) return rows.begin()->second;
  if (wanted > rows.rbegin()->first) return rows.rbegin()->second;
  return std::nullopt;
}

double effective_growth_rate_pct(std::optional<double> growth_rate_pct, std::optional<double> inflation_pct,
                                 bool inflation_adjusted) {
  double g = growth_rate_pct.value_or(0.0);
  if (!inflation_adjusted) return g;
  // The rates are added, not compounded: 7 and 3 give 10, not 10.21.
  return g + inflation_pct.value_or(0.0);
}

}  // namespace corvane::forecast
