// Forecast rules and the two rule files.
//
// A forecast rule (ForecastRule) is a mapping: `id`, `source_origin`,
// `dimensions`, `ignore`, `negative`, `mode`, `value`, `percentage_mode`,
// `op_mode`, `op_value`, `target` {metric, category, child, period_type,
// from, to, ignore} and `source` {table, metric, category, child, agg,
// period_type, from, to, amount, allocation_percent}; entries it does not
// know are carried along untouched.
//
// Rules live in two YAML files. The seed rule file ships with the program
// (read only): {version, seed_parameters: [rules]}. The live rule file lies
// beside the database and holds one partition per profile:
//
//   version: 1
//   live_parameters: [...]        # older shared list, only while non-empty
//   profiles:
//     Personal:                   # label: the profile's name, else its id
//       profile_id: 1             # owner, authoritative
//       live_parameters: [...]
//
// A rule document {version, seed_parameters, live_parameters} is what
// load_parameters gives and save_live_parameters takes.
//
// Every operation that changes the live file reads it, changes it in memory
// and writes it back whole through a temporary file renamed over it, under
// one process-wide lock per live file. Callers that read a document, change
// it and save it again hold a LiveRulesLock across the whole sequence; the
// lock is re-entrant, so the operations below may be called while holding it.
// A live file that exists but cannot be read back whole (it does not parse,
// names a key twice, holds parts of a form the file does not have, or
// carries a version other than 1) is moved aside to
// "<name>.unreadable-<UTC stamp>" before anything writes a new one; until
// then its readers get what can be read of it. A write never produces a file
// its reader refuses: a document larger than 16 MiB, with more than a
// million values or nested deeper than 64 levels is not written, nor one
// the reader would not read back whole (a partition under a blank label,
// say). Write
// failures are reported (false, 0, or an exception where a document is
// returned) and logged on the standard error stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forecast/scenario_dimensions.h"
#include "forecast/values.h"

namespace corvane::forecast {

using ForecastRule = Json;

// A profile as the live rule file sees it. The id is authoritative; the name
// (trimmed) labels the partition when one is created, relabelled or adopted.
struct ProfileRef {
  std::optional<std::int64_t> id;  // nullopt: no usable id
  std::string name;

  ProfileRef(std::int64_t profile_id);  // NOLINT: a bare id is a profile
  ProfileRef(std::int64_t profile_id, std::string_view profile_name);
  ProfileRef(std::optional<std::int64_t> profile_id, std::string_view profile_name);
  // An id given as any value: read as a whole number, else no usable id.
  static ProfileRef from_json(const Json& profile_id, std::string_view profile_name = {});

  // The id in decimal, or "" without a usable id.
  std::string id_text() const;
};

// Raised when a rule-file write that must be reported fails; the text says
// why.
class RuleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised instead of writing a live file that its reader would refuse (the
// reader's size, value and depth limits); nothing was written.
class RuleFileLimitError : public RuleFileError {
 public:
  using RuleFileError::RuleFileError;
};

// ---- path settings ----

// SEED_FORECAST_PARAMETERS_PATH and LIVE_FORECAST_PARAMETERS_PATH: the rule
// files used when an operation is given no path. At start the seed path is
// the resource root's seed rule file; the live path is the live rule file
// beside the configured database when the program runs packaged or
// FENNICK_DB_PATH is set, else the legacy relative path
// backend/reference/live_forecast_parameters.yaml.
std::filesystem::path seed_forecast_parameters_path();
std::filesystem::path live_forecast_parameters_path();
// Points both settings at explicit files (tools and tests).
void set_forecast_parameter_paths(std::filesystem::path seed_path, std::filesystem::path live_path);
// Points the seed path at the shipped seed rule file and the live path at
// the live rule file beside `db_path`; returns (seed path, live path).
std::pair<std::filesystem::path, std::filesystem::path> configure_forecast_paths(const std::filesystem::path& db_path);

// Holds the process-wide lock of one live rule file (nullopt: the current
// setting). Re-entrant on the same thread.
class LiveRulesLock {
 public:
  explicit LiveRulesLock(const OptionalPath& live_path = std::nullopt);
  LiveRulesLock(const LiveRulesLock&) = delete;
  LiveRulesLock& operator=(const LiveRulesLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// ---- rule files ----

// {version, seed_parameters}: version 1 and an empty list filled in where
// absent; the default document for a missing, unreadable or non-mapping file.
Json load_seed_parameters(const OptionalPath& seed_path = std::nullopt);

// {version, live_parameters}: the profile's partition, or the older shared
// list when it has none.
Json load_live_parameters(const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);

// {version, seed_parameters, live_parameters}; the version is the seed's,
// else the live file's, else 1; null lists read as empty lists.
Json load_parameters(const ProfileRef& profile, const OptionalPath& seed_path = std::nullopt,
                     const OptionalPath& live_path = std::nullopt);

// Replaces the profile's partition by the mapping entries of
// data["live_parameters"], claiming its label (the name when free), and takes
// data["version"] when given. Other partitions and the shared list stay.
// False when the profile has no usable id or the write failed.
bool save_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);
// The same, reporting: RuleFileLimitError when the file would exceed its
// reader's limits, RuleFileError (with the reason) when the profile has no
// usable id or the file could not be written.
void store_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);
// Throws RuleFileLimitError when store_live_parameters with these arguments
// would exceed the reader's limits at this moment; writes nothing.
void check_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);

bool has_live_partition(const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);

// Relabels the profile's partition with the trimmed new name. False (and
// nothing written) when the profile has no usable id or no partition, the
// name is empty or already the label, another profile's partition holds the
// name, or the write failed.
bool rename_live_parameters(const ProfileRef& profile, std::string_view new_name,
                            const OptionalPath& live_path = std::nullopt);
// The same, throwing RuleFileError (with the reason) when the write failed;
// false only when there was nothing to relabel.
bool relabel_live_parameters(const ProfileRef& profile, std::string_view new_name,
                             const OptionalPath& live_path = std::nullopt);

// Drops the profile's partition. False when it had none or the write failed.
bool delete_live_parameters(const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);
// The same, throwing RuleFileError (with the reason) when the write failed;
// false only when the profile had no partition.
bool drop_live_parameters(const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);

// Appends the source's rules to the target's partition, skipping rules whose
// id the target already has (rules without an id are always copied). Returns
// the number added; 0 for the same profile, an empty source or a failed write.
int copy_live_parameters(const ProfileRef& source, const ProfileRef& target,
                         const OptionalPath& live_path = std::nullopt);

// Folds the older shared list into a partition for every listed profile that
// has none; a rule whose source_origin is a key of `exclusive_origins`
// (trimmed, without case) goes only to the profile it maps to. The shared
// list is dropped. Returns the number of partitions created (0 when the
// write failed, or without a shared list or profiles, then nothing written).
int migrate_legacy_live_parameters(const std::vector<ProfileRef>& profiles,
                                   const std::map<std::string, ProfileRef>& exclusive_origins = {},
                                   const OptionalPath& live_path = std::nullopt);

// Writes the seed rules, promoted, as the profile's partition when its live
// rules are empty, or always with `overwrite`. True when it wrote.
bool initialize_live_from_seed(const ProfileRef& profile, const OptionalPath& seed_path = std::nullopt,
                               const OptionalPath& live_path = std::nullopt, bool overwrite = false);

// Appends every seed rule whose id the profile's live rules lack, promoted,
// keeping the rules it has; creates the partition of a profile without one.
// Returns the number added; 0 on any failure. Never throws.
int ensure_base_seed_rules_in_live(const ProfileRef& profile, const OptionalPath& seed_path = std::nullopt,
                                   const OptionalPath& live_path = std::nullopt);
// The same, throwing RuleFileError (with the reason) when the rules were not
// written.
int store_base_seed_rules_in_live(const ProfileRef& profile, const OptionalPath& seed_path = std::nullopt,
                                  const OptionalPath& live_path = std::nullopt);

// A deep copy with `ignore` (and the target's `ignore`) set to false where
// present; a value that is not a mapping is returned unchanged.
Json _promote_seed_rule(const Json& rule);

// The mapping entries of a list, in order; anything but a list gives [].
Json _rule_list(const Json& value);

// ---- rule scoping ----

// The rule's normalised `dimensions`; empty for a universal rule.
ScenarioSelection rule_dimensions(const Json& rule);

// Whether a rule applies in a selection: a universal rule everywhere, a
// scoped one when the selection holds every one of its pairs exactly.
bool rule_applies_to_context(const Json& rule, const ScenarioSelection& selection = {});

// The mapping entries, stably ordered by their number of dimensions.
Json sort_rules_universal_first(const Json& rules);

// The mapping entries that apply in the selection, universal first.
Json filter_parameters_by_context(const Json& rules, const ScenarioSelection& selection);

// The live rules when there are any, else the seed rules; without a
// selection all of them in stored order, with one (even the empty one) those
// that apply, universal first. Ignored rules are included.
Json get_active_parameters(const Json& data, const std::optional<ScenarioSelection>& selection = std::nullopt);

// The seed rules; filtered and ordered as above when a selection is given.
Json get_seed_parameters(const Json& data, const std::optional<ScenarioSelection>& selection = std::nullopt);

// ---- rule editing ----

// Identity key: sixteen fields (mode; target metric, category, child,
// period_type, from, to; source table, metric, category, child, allocation
// percent, period_type, from, to; op_mode), trimmed and lower-cased, joined
// by "||". Empty, and matching nothing, when target or source is present but
// not a mapping.
std::string _rule_key(const Json& rule);

// Marks the first live rule with this id (trimmed, without case) ignored, on
// the rule and its target, and saves the partition. False when no live rule
// has the id or the write failed.
bool ignore_live_rule_by_id(std::string_view rule_id, const ProfileRef& profile,
                            const OptionalPath& live_path = std::nullopt);

// Drops from data["live_parameters"] every rule whose source_origin equals
// `origin` (trimmed, without case), and every entry that is not a mapping.
// Changes `data` and returns it.
Json& remove_rules_by_source_origin(Json& data, std::string_view origin);

// The market-rate rules the guided setup stores: "setup_override_inflation",
// "setup_override_stocks" and "setup_override_bonds" (the id trimmed, without
// case). The forecast runs on their rates (its inflation; the rates the
// stock and bond income earns) instead of writing them as lines of their own.
enum class MarketRate { Inflation, Stocks, Bonds };
std::optional<MarketRate> market_rate_rule(const Json& rule);
// Drops from data["live_parameters"] every market-rate rule of that kind
// (and every entry that is not a mapping). Changes `data` and returns it.
Json& remove_market_rate_rules(Json& data, MarketRate rate);
// The inflation in percent of the last inflation rule of the kind above
// among `rules` that is not ignored and has a number for its rate; none
// without one.
std::optional<double> setup_inflation_pct(const Json& rules);
// The same of the profile's live rules; none when they cannot be read.
std::optional<double> setup_inflation_pct(const ProfileRef& profile, const OptionalPath& live_path = std::nullopt);

// Inserts a rule into a rule document (null: a new one) or replaces the rule
// it supersedes: an empty live list starts as a copy of the seed rules; a
// rule without id gets "param_<Unix seconds>" (with a suffix when another
// rule already has that id); a live rule whose id the rule's target child
// names is marked ignored; the first live rule with the same id or identity
// key is replaced in place, else the rule is appended. Saves nothing.
Json upsert_live_parameter(Json data, const Json& rule);

// A new rule from an override posted by the front end. Throws
// std::invalid_argument when the payload, its target or its source is a
// non-empty value other than a mapping.
Json payload_to_rule(const Json& payload);

// Stores an override as a rule of the profile and saves. An edit whose target
// names the line of existing rules (metric type, category, and a child that
// is their child or, without one, their id, the id without regard to case)
// goes just after the last of them under an id of its own, leaving them as
// they are; it replaces that last rule instead when that is an earlier
// "param_" edit with the same identity key. An edit without a child that
// restates a seed rule takes that rule's id and place. Any other edit is a
// new line: appended (an empty partition starting as the seed rules as
// stored), or replacing a rule of the same identity key in place. Returns the
// saved document. Throws std::invalid_argument for a bad payload (nothing
// saved), RuleFileLimitError when the file would exceed its reader's limits
// and RuleFileError when the write failed.
Json upsert_live_parameter_from_payload(const Json& payload, const ProfileRef& profile,
                                        const OptionalPath& seed_path = std::nullopt,
                                        const OptionalPath& live_path = std::nullopt);

}  // namespace corvane::forecast
