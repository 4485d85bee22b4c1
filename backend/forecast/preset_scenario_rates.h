// Preset market growth rates: the year-by-year stock, bond and inflation
// paths of the market presets ("Best - Economic Boom", ..., "Worst - Economic
// Collapse"), read from preset_scenario_growth_rates.csv.
//
// The file: UTF-8 CSV with a header; columns found by name in any order:
// preset_scenario, year_from_present (offset from the present year; the
// legacy column `year`, a calendar year, is read only when a row has no
// year_from_present value at all), stocks_pct, bonds_pct, inflation_pct
// (percent units). Rows that do not parse are skipped; a later row with the
// same preset and key wins.
//
// Parsed files are cached process-wide by path and re-read only when the
// file changes (modification time, size or identity); lookups are safe on
// any thread and, while the file is unchanged, cost one stat call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "forecast/values.h"

namespace corvane::forecast {

struct PresetYearRates {
  // Key of the row it came from: an offset, or a calendar year in a legacy
  // file. A clamped lookup gives the boundary row's key.
  std::int64_t year_from_present = 0;
  double stocks_pct = 0.0;
  double bonds_pct = 0.0;
  double inflation_pct = 0.0;
};

// Preset name -> key -> rates.
using PresetRatesTable = std::map<std::string, std::map<std::int64_t, PresetYearRates>>;

// DEFAULT_PRESET_GROWTH_RATES_PATH: the shipped table under the resource
// root, fixed at first use.
const std::filesystem::path& default_preset_growth_rates_path();

// The parsed table of a file (nullopt: the default path), from the cache
// while the file is unchanged. Never fails: an empty path, a missing or
// unreadable file or one without usable rows gives an empty table.
std::shared_ptr<const PresetRatesTable> load_preset_growth_rates(const OptionalPath& path = std::nullopt);

// How the table is named in what a person reads.
inline constexpr std::string_view kPresetRatesDescribed = "The preset growth-rate table";

// Why the table cannot be read, as a person reads it ("The preset
// growth-rate table <path> could not be read: it is a folder, not a file";
// missing, not readable, not UTF-8 text likewise), from the same cache as
// the table; nullopt when it was read. Every answer that needs a market
// preset's rates says this rather than reading the table as empty.
std::optional<std::string> preset_growth_rates_problem(const OptionalPath& path = std::nullopt);

// Throws resources::ResourceFileError with that text when there is one.
void require_preset_growth_rates(const OptionalPath& path = std::nullopt);

// One preset's rates for a calendar year: the row keyed by the offset from
// `anchor_year` (default: the current year), else the row keyed by the year
// itself (legacy files), else the first or last row when the year lies
// before or after the preset's rows; none inside a gap, for an unknown
// preset (names are trimmed and compared exactly) or without a table.
std::optional<PresetYearRates> get_preset_year_rates(std::string_view preset_scenario, std::int64_t year,
                                                     std::optional<std::int64_t> anchor_year = std::nullopt,
                                                     const OptionalPath& path = std::nullopt);

// The growth rate unchanged when `inflation_adjusted` is false; plus the
// inflation when it is true. A missing growth or inflation counts as 0.0.
double effective_growth_rate_pct(std::optional<double> growth_rate_pct, std::optional<double> inflation_pct,
                                 bool inflation_adjusted);

}  // namespace corvane::forecast
