#include "forecast/preset_scenario_rates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/resources.h"
#include "support/test_support.h"

namespace corvane::forecast {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Offsets 0..99 with stocks = 100 + offset, so each row is recognisable.
std::string offset_file(const std::string& preset) {
  std::string csv = "year_from_present,preset_scenario,stocks_pct,bonds_pct,inflation_pct,note\n";
  for (int i = 0; i < 100; ++i)
    csv += std::to_string(i) + "," + preset + "," + std::to_string(100 + i) + ",4.0,2.5,x\n";
  return csv;
}

class PresetRates : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "rates.csv";

  std::optional<PresetYearRates> at(const std::string& preset, std::int64_t year, std::int64_t anchor = 2025) {
    return get_preset_year_rates(preset, year, anchor, file);
  }
  // Gives a rewritten file a distinct modification time, as an edit would.
  void touch_later() {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  }
};

TEST_F(PresetRates, LooksUpOffsetsAndClampsAtTheEnds) {
  write_text(file, offset_file("Base - Stable"));
  struct Case {
    std::int64_t year;
    std::int64_t key;
  } cases[] = {{2030, 5}, {2025, 0}, {2020, 0}, {2124, 99}, {2200, 99}};
  for (const auto& c : cases) {
    auto r = at("Base - Stable", c.year);
    ASSERT_TRUE(r) << c.year;
    EXPECT_EQ(r->year_from_present, c.key) << c.year;
    EXPECT_DOUBLE_EQ(r->stocks_pct, 100.0 + static_cast<double>(c.key)) << c.year;
    EXPECT_DOUBLE_EQ(r->bonds_pct, 4.0);
    EXPECT_DOUBLE_EQ(r->inflation_pct, 2.5);
  }
  // Names are trimmed but compared with their case.
  EXPECT_TRUE(at("  Base - Stable  ", 2030));
  EXPECT_FALSE(at("BASE - STABLE", 2030));
  EXPECT_FALSE(at("Custom", 2030));
  EXPECT_FALSE(at("", 2030));
  // An offset that does not fit in 64 bits finds nothing rather than wrapping.
  EXPECT_FALSE(get_preset_year_rates("Base - Stable", INT64_MIN, 2025, file));
  EXPECT_FALSE(get_preset_year_rates("Base - Stable", INT64_MAX, -5, file));
}

TEST_F(PresetRates, GapsGiveNothingAndBadRowsAreSkipped) {
  write_text(file,
             "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct\n"
             "Bad - Recession,0,-10,3,4\n"
             "Bad - Recession,10, 1.5 ,3,4\n"
             "Bad - Recession,20,6,3,4\n"
             "Bad - Recession,15,6,,4\n"     // blank bonds: rejected
             "Bad - Recession,16.0,6,3,4\n"  // not a whole number: rejected
             "Bad - Recession,,6,3,4\n"      // empty key: rejected, no fallback to `year`
             "Bad - Recession,17,x,3,4\n"
             "Bad - Recession,18,nan,3,4\n"
             "Bad - Recession,20,7,3,4\n"  // a later duplicate wins
             ",5,1,2,3\n"
             "Short\n");
  EXPECT_DOUBLE_EQ(at("Bad - Recession", 2035)->stocks_pct, 1.5);
  for (int year : {2040, 2041, 2042, 2043, 2026}) EXPECT_FALSE(at("Bad - Recession", year)) << year;
  EXPECT_DOUBLE_EQ(at("Bad - Recession", 2045)->stocks_pct, 7.0);
  // Rows without a name belong to the empty name.
  EXPECT_DOUBLE_EQ(at("", 2030)->stocks_pct, 1.0);
}

TEST_F(PresetRates, ReadsLegacyCalendarYearFiles) {
  std::string csv = "preset_scenario,year,stocks_pct,bonds_pct,inflation_pct\n";
  for (int y = 2024; y <= 2060; ++y) csv += "Good - High Growth," + std::to_string(y) + "," + std::to_string(y - 2000) + ",5,3\n";
  write_text(file, csv);
  for (std::int64_t anchor : {2025, 1990, 2100}) {
    EXPECT_EQ(at("Good - High Growth", 2030, anchor)->year_from_present, 2030) << anchor;
    EXPECT_EQ(at("Good - High Growth", 2020, anchor)->year_from_present, 2024) << anchor;
    EXPECT_EQ(at("Good - High Growth", 2070, anchor)->year_from_present, 2060) << anchor;
  }
  // A short row without year_from_present falls back to `year` too.
  write_text(file,
             "preset_scenario,stocks_pct,bonds_pct,inflation_pct,year,year_from_present\n"
             "P,1,2,3,2030\n");
  touch_later();
  EXPECT_EQ(at("P", 2030)->year_from_present, 2030);
}

TEST_F(PresetRates, PicksUpAChangedOrNewFile) {
  EXPECT_FALSE(at("Base - Stable", 2030));  // missing at first
  write_text(file, offset_file("Base - Stable"));
  EXPECT_DOUBLE_EQ(at("Base - Stable", 2030)->stocks_pct, 105.0);

  auto first = load_preset_growth_rates(file);
  EXPECT_EQ(load_preset_growth_rates(file), first);  // unchanged file: the cached table

  write_text(file, "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct\nBase - Stable,5,9.5,1,1\n");
  touch_later();
  EXPECT_DOUBLE_EQ(at("Base - Stable", 2030)->stocks_pct, 9.5);
  EXPECT_NE(load_preset_growth_rates(file), first);

  // A file that is not UTF-8 reads as empty.
  write_text(file, "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct\n\xff,5,1,1,1\n");
  touch_later();
  EXPECT_TRUE(load_preset_growth_rates(file)->empty());
  EXPECT_TRUE(load_preset_growth_rates(fs::path("  "))->empty());
}

// Why the table cannot be read, told anew as it changes: missing, then a
// folder, then not text; gone once a readable file is in place.
TEST_F(PresetRates, SaysWhyTheTableCannotBeReadUntilItCan) {
  const std::string why = "The preset growth-rate table " + file.string() + " could not be read: ";
  EXPECT_EQ(preset_growth_rates_problem(file), why + "it is missing");
  fs::create_directory(file);
  EXPECT_EQ(preset_growth_rates_problem(file), why + "it is a folder, not a file");
  EXPECT_THROW(require_preset_growth_rates(file), resources::ResourceFileError);
  EXPECT_TRUE(load_preset_growth_rates(file)->empty());
  fs::remove(file);
  write_text(file, "preset_scenario,year_from_present,stocks_pct,bonds_pct,inflation_pct\n\xff,5,1,1,1\n");
  EXPECT_EQ(preset_growth_rates_problem(file), why + "it is not UTF-8 text");
  write_text(file, offset_file("Base - Stable"));
  touch_later();
  EXPECT_EQ(preset_growth_rates_problem(file), std::nullopt);
  EXPECT_NO_THROW(require_preset_growth_rates(file));
  EXPECT_DOUBLE_EQ(at("Base - Stable", 2030)->stocks_pct, 105.0);
}

TEST(PresetEffectiveRate, AddsInflationOnlyWhenAdjusted) {
  EXPECT_DOUBLE_EQ(effective_growth_rate_pct(5.0, 2.5, true), 7.5);
  EXPECT_DOUBLE_EQ(effective_growth_rate_pct(5.0, 2.5, false), 5.0);
  EXPECT_DOUBLE_EQ(effective_growth_rate_pct(std::nullopt, 2.5, true), 2.5);
  EXPECT_DOUBLE_EQ(effective_growth_rate_pct(5.0, std::nullopt, true), 5.0);
}

}  // namespace
}  // namespace corvane::forecast
