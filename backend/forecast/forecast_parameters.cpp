// The file half of forecast_parameters: path settings, the seed and live
// rule files, and the operations on a live file's per-profile partitions.
#include "forecast/forecast_parameters.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>

#include "common/atomic_file.h"
#include "common/env.h"
#include "common/clock.h"
#include "common/text.h"
#include "common/yaml_emit.h"
#include "common/yaml_plain.h"
#include "forecast/file_stamp.h"
#include "ledger/app_paths.h"

namespace corvane::forecast {

namespace fs = std::filesystem;

// ---- profiles ----

ProfileRef::ProfileRef(std::int64_t profile_id) : id(profile_id) {}
ProfileRef::ProfileRef(std::int64_t profile_id, std::string_view profile_name)
    : id(profile_id), name(text::strip(profile_name)) {}
ProfileRef::ProfileRef(std::optional<std::int64_t> profile_id, std::string_view profile_name)
    : id(profile_id), name(text::strip(profile_name)) {}

ProfileRef ProfileRef::from_json(const Json& profile_id, std::string_view profile_name) {
  return ProfileRef(whole_number(profile_id), profile_name);
}

std::string ProfileRef::id_text() const { return id ? value_text(Json(*id)) : std::string(); }

// ---- path settings ----

namespace {

struct PathSettings {
  std::mutex mu;
  bool initialised = false;
  fs::path seed;
  fs::path live;
};

PathSettings& path_settings() {
  static PathSettings s;
  return s;
}

void initialise_paths_locked(PathSettings& s) {
  if (s.initialised) return;
  s.initialised = true;
  s.seed = app_paths::seed_forecast_path();
  if (app_paths::is_frozen() || env_nonempty("FENNICK_DB_PATH")) {
    s.live = app_paths::live_forecast_path(app_paths::configured_database_path());
  } else {
    s.live = fs::path("backend") / "reference" / "live_forecast_parameters.yaml";
  }
}

fs::path seed_or_default(const OptionalPath& p) { return p ? *p : seed_forecast_parameters_path(); }
fs::path live_or_default(const OptionalPath& p) { return p ? *p : live_forecast_parameters_path(); }

}  // namespace

fs::path seed_forecast_parameters_path() {
  auto& s = path_settings();
  std::lock_guard lk(s.mu);
  initialise_paths_locked(s);
  return s.seed;
}

fs::path live_forecast_parameters_path() {
  auto& s = path_settings();
  std::lock_guard lk(s.mu);
  initialise_paths_locked(s);
  return s.live;
}

void set_forecast_parameter_paths(fs::path seed_path, fs::path live_path) {
  auto& s = path_settings();
  std::lock_guard lk(s.mu);
  s.initialised = true;
  s.seed = std::move(seed_path);
  s.live = std::move(live_path);
}

std::pair<fs::path, fs::path> configure_forecast_paths(const fs::path& db_path) {
  fs::path seed = app_paths::seed_forecast_path();
  fs::path live = app_paths::live_forecast_path(db_path);
  set_forecast_parameter_paths(seed, live);
  return {seed, live};
}

// ---- the lock ----

namespace {

std::recursive_mutex& live_file_mutex(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  fs::path key = path.empty() ? path : fs::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lk(registry_mu);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

}  // namespace

LiveRulesLock::LiveRulesLock(const OptionalPath& live_path)
    : lock_(live_file_mutex(live_or_default(live_path))) {}

// ---- reading and writing ----

namespace {

struct Partition {
  std::string label;
  std::string owner;  // id text, "" without an owner
  Json rules = Json::array();
};

struct LiveDocument {
  Json version = 1;
  std::vector<Partition> partitions;  // in document order
  Json shared = Json::array();
  // Why the file, which exists, cannot be read back whole (empty: it can).
  // It is moved aside before this document is written over it.
  std::string unreadable;
};

// The one format version of the live file this program reads and writes.
constexpr std::int64_t LIVE_FILE_VERSION = 1;

void log_line(const std::string& line) { std::cerr << line << std::endl; }

std::string id_text_of(const Json& v) {
  auto n = whole_number(v);
  return n ? value_text(Json(*n)) : std::string();
}

enum class LoadState { Missing, Ok, Unreadable };

// `strict`: a key named twice in one mapping makes the file unreadable, as
// a rewrite would keep only one of them. `why` receives the reason a file
// is unreadable.
LoadState parse_yaml_mapping(const fs::path& path, Json& out, bool strict, std::string& why) {
  out = Json(nullptr);
  auto data = read_file(path);
  if (!data) {
    why = "it cannot be opened";
    return LoadState::Unreadable;
  }
  std::string_view text = *data;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark from an editor
  try {
    yaml_plain::Limits limits;
    limits.unique_keys = strict;
    out = yaml_plain::parse(text, limits);
  } catch (const std::exception& e) {
    out = Json(nullptr);
    why = e.what();
    return LoadState::Unreadable;
  }
  if (out.is_null()) return LoadState::Ok;
  if (!out.is_object()) {
    out = Json(nullptr);
    why = "it is not a YAML mapping";
    return LoadState::Unreadable;
  }
  return LoadState::Ok;
}

// Parsed rule files, kept until the file changes: the engine reads a
// profile's rules for every rebuild and every scenario cell, and parsing
// YAML costs far more than the stat call that tells whether it changed.
struct ParsedFile {
  FileStamp stamp;
  LoadState state = LoadState::Missing;
  std::shared_ptr<const Json> root;
  std::string why;
};

std::mutex g_parsed_mu;
std::map<std::string, ParsedFile> g_parsed;

// The cache key of a file read strictly or not.
std::string parsed_key(const std::string& file, bool strict) { return strict ? file + '\0' + "strict" : file; }

// A YAML file's top-level mapping, or null for a missing or empty file.
LoadState load_yaml_mapping(const fs::path& path, Json& out, bool strict, std::string& why) {
  out = Json(nullptr);
  if (path.empty()) return LoadState::Missing;
  std::error_code ec;
  std::string file = fs::absolute(path, ec).lexically_normal().string();
  if (ec) file = path.string();
  const std::string key = parsed_key(file, strict);
  FileStamp stamp = probe_file(file);
  // Something that exists but is no regular file cannot be read as one.
  if (!stamp.exists) {
    if (!fs::exists(path, ec)) return LoadState::Missing;
    why = "it is not a regular file";
    return LoadState::Unreadable;
  }
  {
    std::lock_guard lk(g_parsed_mu);
    auto it = g_parsed.find(key);
    if (it != g_parsed.end() && it->second.stamp == stamp) {
      if (it->second.root) out = *it->second.root;
      why = it->second.why;
      return it->second.state;
    }
  }
  LoadState state = parse_yaml_mapping(path, out, strict, why);
  // A file caught while it changed is not remembered under the new stamp.
  if (probe_file(file) == stamp) {
    std::lock_guard lk(g_parsed_mu);
    g_parsed[key] = ParsedFile{stamp, state, std::make_shared<const Json>(out), why};
  }
  return state;
}

// What was just written reads back as exactly this mapping, so the next
// (strict) read need not parse the file again.
void remember_written(const fs::path& path, Json root) {
  std::error_code ec;
  std::string file = fs::absolute(path, ec).lexically_normal().string();
  if (ec) file = path.string();
  FileStamp stamp = probe_file(file);
  std::lock_guard lk(g_parsed_mu);
  g_parsed.erase(parsed_key(file, false));
  if (stamp.exists) {
    g_parsed[parsed_key(file, true)] =
        ParsedFile{stamp, LoadState::Ok, std::make_shared<const Json>(std::move(root)), std::string()};
  } else {
    g_parsed.erase(parsed_key(file, true));
  }
}

Json truthy_or_one(const Json& v) { return is_blank_value(v) ? Json(1) : v; }

Partition* find_label(LiveDocument& doc, const std::string& label) {
  for (auto& p : doc.partitions)
    if (p.label == label) return &p;
  return nullptr;
}

// Stores a partition under its label: in place when the label exists,
// otherwise at the end.
void put_partition(LiveDocument& doc, Partition p) {
  if (Partition* existing = find_label(doc, p.label)) {
    *existing = std::move(p);
  } else {
    doc.partitions.push_back(std::move(p));
  }
}

void erase_label(LiveDocument& doc, const std::string& label) {
  doc.partitions.erase(std::remove_if(doc.partitions.begin(), doc.partitions.end(),
                                      [&](const Partition& p) { return p.label == label; }),
                       doc.partitions.end());
}

// Why a rule list would not be written back whole (empty: it would).
std::string lost_rules(const Json& list, const std::string& what) {
  if (list.is_null()) return std::string();
  if (!list.is_array()) return what + " are not a list";
  for (const Json& r : list)
    if (!r.is_object()) return what + " hold an entry that is not a rule";
  return std::string();
}

// What of a live file's top-level mapping a rewrite would not keep (empty:
// the document holds all of it). The forms the reader accepts on purpose
// (bare rule lists, labels that name their owner, blanks around labels, a
// missing or blank version) lose nothing.
std::string lost_in_rewrite(const Json& root) {
  for (auto it = root.begin(); it != root.end(); ++it)
    if (it.key() != "version" && it.key() != "live_parameters" && it.key() != "profiles")
      return "its key '" + it.key() + "' is not one the file has";
  const Json& version = member(root, "version");
  if (!is_blank_value(version) && whole_number(version) != LIVE_FILE_VERSION)
    return "its version " + value_text(version) + " is not one this program reads";
  std::string why = lost_rules(member(root, "live_parameters"), "its shared rules");
  if (!why.empty()) return why;
  const Json& profiles = member(root, "profiles");
  if (profiles.is_null()) return std::string();
  if (!profiles.is_object()) return "its profiles are not a mapping of labels to partitions";
  std::set<std::string> labels;
  for (auto it = profiles.begin(); it != profiles.end(); ++it) {
    const std::string label = text::strip(it.key());
    if (label.empty()) return "a partition has a blank label";
    if (!labels.insert(label).second) return "the label '" + label + "' names two partitions";
    const Json& value = it.value();
    const std::string what = "the rules of '" + label + "'";
    if (value.is_object()) {
      for (auto k = value.begin(); k != value.end(); ++k)
        if (k.key() != "profile_id" && k.key() != "live_parameters")
          return "the partition '" + label + "' has the key '" + k.key() + "', which partitions do not have";
      const Json& owner = member(value, "profile_id");
      if (!owner.is_null() && !whole_number(owner))
        return "the profile_id of '" + label + "' is not a whole number";
      why = lost_rules(member(value, "live_parameters"), what);
    } else {
      why = lost_rules(value, what);
    }
    if (!why.empty()) return why;
  }
  return std::string();
}

LiveDocument read_live_document(const fs::path& path) {
  LiveDocument doc;
  Json root;
  std::string why;
  LoadState state = load_yaml_mapping(path, root, true, why);
  if (state == LoadState::Unreadable) {
    doc.unreadable = why.empty() ? std::string("it cannot be read") : why;
    return doc;
  }
  if (!root.is_object()) return doc;
  // What can be read of a file that cannot be read back whole still serves
  // its readers; the file itself is kept aside at the next write.
  doc.unreadable = lost_in_rewrite(root);
  // A version this program does not read is not written back either.
  const Json& version = member(root, "version");
  if (whole_number(version) == LIVE_FILE_VERSION) doc.version = version;
  const Json& profiles = member(root, "profiles");
  if (profiles.is_object()) {
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      Partition p;
      p.label = text::strip(it.key());
      if (p.label.empty()) continue;
      const Json& value = it.value();
      if (value.is_object()) {
        p.rules = _rule_list(member(value, "live_parameters"));
        p.owner = id_text_of(member(value, "profile_id"));
      } else {
        p.rules = _rule_list(value);
      }
      if (p.owner.empty()) p.owner = id_text_of(Json(p.label));
      put_partition(doc, std::move(p));
    }
  }
  doc.shared = _rule_list(member(root, "live_parameters"));
  return doc;
}

// Moves a live file that cannot be read back whole out of the way; throws
// RuleFileError (the file untouched) when that failed.
void move_aside(const fs::path& path, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  std::string base = path.filename().string() + ".unreadable-" + clock::utc_file_stamp();
  fs::path target = path.parent_path() / base;
  for (int i = 2; fs::exists(fs::symlink_status(target, ec)); ++i) target = path.parent_path() / (base + "-" + std::to_string(i));
  fs::rename(path, target, ec);
  if (ec)
    throw RuleFileError("The forecast rules were not saved: the rule file " + path.string() +
                        " cannot be read back whole (" + why + ") and could not be moved aside: " + ec.message());
  log_line("[forecast-rules] the live rule file " + path.string() + " cannot be read back whole (" + why +
           "); kept as " + target.string());
}

Json live_document_root(const LiveDocument& doc) {
  std::vector<const Partition*> order;
  for (const auto& p : doc.partitions) order.push_back(&p);
  // Owned partitions by ascending owner id, then unowned ones by their label
  // lower-cased, so the file mirrors the profile list.
  struct SortKey {
    bool unowned;
    std::int64_t owner;
    std::string label;
  };
  auto key_of = [](const Partition* p) {
    auto id = whole_number(Json(p->owner));
    if (!p->owner.empty() && id) return SortKey{false, *id, std::string()};
    return SortKey{true, 0, text::lower(p->label)};
  };
  std::stable_sort(order.begin(), order.end(), [&](const Partition* a, const Partition* b) {
    SortKey ka = key_of(a), kb = key_of(b);
    if (ka.unowned != kb.unowned) return !ka.unowned;
    if (!ka.unowned) return ka.owner < kb.owner;
    return ka.label < kb.label;
  });

  Json root = Json::object();
  root["version"] = truthy_or_one(doc.version);
  if (!doc.shared.empty()) root["live_parameters"] = doc.shared;
  Json profiles = Json::object();
  for (const Partition* p : order) {
    Json part = Json::object();
    auto id = whole_number(Json(p->owner));
    if (!p->owner.empty() && id) part["profile_id"] = *id;
    part["live_parameters"] = p->rules;
    profiles[p->label] = std::move(part);
  }
  root["profiles"] = std::move(profiles);
  return root;
}

// The document as the text of the file; RuleFileLimitError when its reader
// would refuse that text, RuleFileError when it would not read it back whole.
// The text is read back as the next read will read it before it is used:
// what would not come back exactly as written never replaces the file.
std::string live_document_text(const LiveDocument& doc, Json& root) {
  root = live_document_root(doc);
  // What the reader would set aside is never written.
  if (const std::string why = lost_in_rewrite(root); !why.empty())
    throw RuleFileError("The forecast rules were not saved: the rule file would not be read back whole (" + why + ")");
  std::string text;
  try {
    text = yaml_plain::emit(root, yaml_plain::Limits{});
  } catch (const yaml_plain::LimitError& e) {
    throw RuleFileLimitError(std::string("The forecast rules were not saved: the rule file ") + e.what() +
                             ", more than it may hold.");
  }
  Json back;
  try {
    yaml_plain::Limits strict;
    strict.unique_keys = true;
    back = yaml_plain::parse(text, strict);
  } catch (const std::exception& e) {
    throw RuleFileError(std::string("The forecast rules were not saved: the rule file would not be read back (") +
                        e.what() + ")");
  }
  if (!back.is_object() || !yaml_plain::same_data(back, root))
    throw RuleFileError("The forecast rules were not saved: the rule file would not read back as it was written");
  root = std::move(back);
  return text;
}

// Writes the document over the file (a file that cannot be read back whole
// is moved aside first). Throws RuleFileLimitError before anything on disk
// changes when the reader would refuse the text, and RuleFileError with the
// reason when the file could not be written; both are logged.
void write_live_document_or_throw(const fs::path& path, const LiveDocument& doc) {
  try {
    if (path.empty()) throw RuleFileError("The forecast rules were not saved: no rule file is set");
    Json root;
    const std::string text = live_document_text(doc, root);
    try {
      create_private_directories(path.parent_path());
      if (!doc.unreadable.empty()) move_aside(path, doc.unreadable);
      atomic_write_file(path, text, mode_for_rewrite(path));
    } catch (const RuleFileError&) {
      throw;
    } catch (const fs::filesystem_error& e) {
      throw RuleFileError("The forecast rules were not saved: could not write the rule file " + path.string() + ": " +
                          e.code().message());
    } catch (const std::exception& e) {
      throw RuleFileError("The forecast rules were not saved: could not write the rule file " + path.string() + ": " +
                          e.what());
    }
    remember_written(path, std::move(root));
  } catch (const RuleFileError& e) {
    log_line(std::string("[forecast-rules] ") + e.what());
    throw;
  }
}

bool write_live_document(const fs::path& path, const LiveDocument& doc) {
  try {
    write_live_document_or_throw(path, doc);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The label of the profile's partition, or "".
std::string resolve_partition_label(const LiveDocument& doc, const ProfileRef& profile) {
  std::string id = profile.id_text();
  if (!id.empty()) {
    for (const auto& p : doc.partitions)
      if (p.owner == id) return p.label;
  }
  if (!profile.name.empty()) {
    std::string name = text::lower(profile.name);
    for (const auto& p : doc.partitions)
      if (p.owner.empty() && text::lower(p.label) == name) return p.label;
  }
  return std::string();
}

// The label under which the profile's partition is to be written; moves the
// partition to the profile's name when that name is free for it.
std::string claim_partition_label(LiveDocument& doc, const ProfileRef& profile) {
  std::string current = resolve_partition_label(doc, profile);
  const std::string& name = profile.name;
  if (!name.empty() && current != name) {
    const Partition* under_name = find_label(doc, name);
    if (!under_name || under_name->owner.empty() || under_name->owner == profile.id_text()) {
      if (!current.empty()) {
        // Taken out whole: a partition moved from in place would stay behind
        // with a blank label and no rules.
        auto at = std::find_if(doc.partitions.begin(), doc.partitions.end(),
                               [&](const Partition& p) { return p.label == current; });
        Partition moved = std::move(*at);
        doc.partitions.erase(at);
        moved.label = name;
        put_partition(doc, std::move(moved));
      }
      current = name;
    }
  }
  return current.empty() ? profile.id_text() : current;
}

const Json& partition_rules(const LiveDocument& doc, const std::string& label) {
  for (const auto& p : doc.partitions)
    if (p.label == label) return p.rules;
  return doc.shared;
}

}  // namespace

Json _rule_list(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& r : value)
    if (r.is_object()) out.push_back(r);
  return out;
}

Json _promote_seed_rule(const Json& rule) {
  Json copy = rule;
  if (!copy.is_object()) return copy;
  if (copy.contains("ignore")) copy["ignore"] = false;
  auto t = copy.find("target");
  if (t != copy.end() && t->is_object() && t->contains("ignore")) (*t)["ignore"] = false;
  return copy;
}

Json load_seed_parameters(const OptionalPath& seed_path) {
  Json root;
  std::string why;
  LoadState state = load_yaml_mapping(seed_or_default(seed_path), root, false, why);
  if (state != LoadState::Ok || !root.is_object()) root = Json::object();
  if (!root.contains("version")) root["version"] = 1;
  if (!root.contains("seed_parameters")) root["seed_parameters"] = Json::array();
  return root;
}

Json load_live_parameters(const ProfileRef& profile, const OptionalPath& live_path) {
  LiveDocument doc = read_live_document(live_or_default(live_path));
  std::string label = resolve_partition_label(doc, profile);
  Json out = Json::object();
  out["version"] = truthy_or_one(doc.version);
  out["live_parameters"] = label.empty() ? doc.shared : partition_rules(doc, label);
  return out;
}

Json load_parameters(const ProfileRef& profile, const OptionalPath& seed_path, const OptionalPath& live_path) {
  Json seed = load_seed_parameters(seed_path);
  Json live = load_live_parameters(profile, live_path);
  Json out = Json::object();
  const Json& seed_version = member(seed, "version");
  const Json& live_version = member(live, "version");
  out["version"] = !is_blank_value(seed_version) ? seed_version : truthy_or_one(live_version);
  const Json& seed_rules = member(seed, "seed_parameters");
  const Json& live_rules = member(live, "live_parameters");
  out["seed_parameters"] = seed_rules.is_null() ? Json::array() : seed_rules;
  out["live_parameters"] = live_rules.is_null() ? Json::array() : live_rules;
  return out;
}

namespace {

// The live document with the profile's partition replaced by the rules of
// `data`, as save_live_parameters stores it. Hold the file's lock.
LiveDocument document_with_partition(const fs::path& path, const Json& data, const ProfileRef& profile) {
  LiveDocument doc = read_live_document(path);
  std::string label = claim_partition_label(doc, profile);
  Partition p;
  p.label = label;
  p.owner = profile.id_text();
  p.rules = _rule_list(member(data, "live_parameters"));
  put_partition(doc, std::move(p));
  // A version this program would not read back is not written.
  const Json& version = member(data, "version");
  if (!is_blank_value(version) && whole_number(version) == LIVE_FILE_VERSION) doc.version = version;
  return doc;
}

}  // namespace

void store_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path) {
  if (!profile.id) throw RuleFileError("The forecast rules were not saved: the profile has no usable id");
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  write_live_document_or_throw(path, document_with_partition(path, data, profile));
}

void check_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path) {
  if (!profile.id) return;
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  Json root;
  live_document_text(document_with_partition(path, data, profile), root);
}

bool save_live_parameters(const Json& data, const ProfileRef& profile, const OptionalPath& live_path) {
  try {
    store_live_parameters(data, profile, live_path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool has_live_partition(const ProfileRef& profile, const OptionalPath& live_path) {
  LiveDocument doc = read_live_document(live_or_default(live_path));
  return !resolve_partition_label(doc, profile).empty();
}

bool relabel_live_parameters(const ProfileRef& profile, std::string_view new_name, const OptionalPath& live_path) {
  std::string name = text::strip(new_name);
  if (!profile.id || name.empty()) return false;
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  LiveDocument doc = read_live_document(path);
  std::string current = resolve_partition_label(doc, profile);
  if (current.empty() || current == name) return false;
  if (claim_partition_label(doc, ProfileRef(profile.id, name)) != name) return false;
  write_live_document_or_throw(path, doc);
  return true;
}

bool rename_live_parameters(const ProfileRef& profile, std::string_view new_name, const OptionalPath& live_path) {
  try {
    return relabel_live_parameters(profile, new_name, live_path);
  } catch (const std::exception&) {
    return false;
  }
}

bool drop_live_parameters(const ProfileRef& profile, const OptionalPath& live_path) {
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  LiveDocument doc = read_live_document(path);
  std::string label = resolve_partition_label(doc, profile);
  if (label.empty()) return false;
  erase_label(doc, label);
  write_live_document_or_throw(path, doc);
  return true;
}

bool delete_live_parameters(const ProfileRef& profile, const OptionalPath& live_path) {
  try {
    return drop_live_parameters(profile, live_path);
  } catch (const std::exception&) {
    return false;
  }
}

int copy_live_parameters(const ProfileRef& source, const ProfileRef& target, const OptionalPath& live_path) {
  if (!source.id || !target.id || *source.id == *target.id) return 0;
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  LiveDocument doc = read_live_document(path);
  std::string source_label = resolve_partition_label(doc, source);
  if (source_label.empty()) return 0;
  Json source_rules = partition_rules(doc, source_label);
  if (source_rules.empty()) return 0;

  std::string label = claim_partition_label(doc, target);
  Json rules = Json::array();
  if (const Partition* existing = find_label(doc, label)) rules = existing->rules;
  std::set<std::string> ids;
  for (const Json& r : rules) {
    std::string id = value_text(member(r, "id"));
    if (!id.empty()) ids.insert(id);
  }
  int added = 0;
  for (const Json& r : source_rules) {
    std::string id = value_text(member(r, "id"));
    if (!id.empty()) {
      if (ids.count(id)) continue;
      ids.insert(id);
    }
    rules.push_back(r);
    ++added;
  }
  if (added == 0) return 0;
  Partition p;
  p.label = label;
  p.owner = target.id_text();
  p.rules = std::move(rules);
  put_partition(doc, std::move(p));
  return write_live_document(path, doc) ? added : 0;
}

int migrate_legacy_live_parameters(const std::vector<ProfileRef>& profiles,
                                   const std::map<std::string, ProfileRef>& exclusive_origins,
                                   const OptionalPath& live_path) {
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  LiveDocument doc = read_live_document(path);
  if (doc.shared.empty() || profiles.empty()) return 0;

  std::map<std::string, std::string> owners;
  for (const auto& [origin, owner] : exclusive_origins) owners[folded_text(Json(origin))] = owner.id_text();

  int created = 0;
  for (const ProfileRef& profile : profiles) {
    if (!profile.id) continue;
    if (!resolve_partition_label(doc, profile).empty()) continue;
    std::string id = profile.id_text();
    Partition p;
    p.label = claim_partition_label(doc, profile);
    p.owner = id;
    for (const Json& r : doc.shared) {
      auto it = owners.find(folded_text(member(r, "source_origin")));
      if (it != owners.end() && it->second != id) continue;
      p.rules.push_back(r);
    }
    put_partition(doc, std::move(p));
    ++created;
  }
  doc.shared = Json::array();
  return write_live_document(path, doc) ? created : 0;
}

bool initialize_live_from_seed(const ProfileRef& profile, const OptionalPath& seed_path, const OptionalPath& live_path,
                               bool overwrite) {
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  Json live = load_live_parameters(profile, path);
  if (!overwrite && !member(live, "live_parameters").empty()) return false;
  Json seed = load_seed_parameters(seed_path);
  Json rules = Json::array();
  for (const Json& r : _rule_list(member(seed, "seed_parameters"))) rules.push_back(_promote_seed_rule(r));
  Json data = Json::object();
  data["version"] = truthy_or_one(member(seed, "version"));
  data["live_parameters"] = std::move(rules);
  return save_live_parameters(data, profile, path);
}

int store_base_seed_rules_in_live(const ProfileRef& profile, const OptionalPath& seed_path,
                                  const OptionalPath& live_path) {
  fs::path path = live_or_default(live_path);
  LiveRulesLock lock(path);
  Json seed = load_seed_parameters(seed_path);
  const Json& seed_rules = member(seed, "seed_parameters");
  if (!seed_rules.is_array() || seed_rules.empty()) return 0;

  Json live = load_live_parameters(profile, path);
  Json rules = _rule_list(member(live, "live_parameters"));
  std::set<std::string> ids;
  for (const Json& r : rules) ids.insert(value_text(member(r, "id")));
  int added = 0;
  for (const Json& r : seed_rules) {
    if (!r.is_object()) continue;
    std::string id = value_text(member(r, "id"));
    if (id.empty() || ids.count(id)) continue;
    rules.push_back(_promote_seed_rule(r));
    ids.insert(id);
    ++added;
  }
  if (added > 0 || !has_live_partition(profile, path)) {
    Json data = Json::object();
    const Json& live_version = member(live, "version");
    data["version"] = !is_blank_value(live_version) ? live_version : truthy_or_one(member(seed, "version"));
    data["live_parameters"] = std::move(rules);
    store_live_parameters(data, profile, path);
  }
  return added;
}

int ensure_base_seed_rules_in_live(const ProfileRef& profile, const OptionalPath& seed_path,
                                   const OptionalPath& live_path) {
  try {
    return store_base_seed_rules_in_live(profile, seed_path, live_path);
  } catch (const std::exception& e) {
    log_line(std::string("[forecast-rules] adding the base seed rules failed: ") + e.what());
    return 0;
  }
}

}  // namespace corvane::forecast
