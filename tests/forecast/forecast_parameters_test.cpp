// The rule files: partitions, their labels and order, and the operations on them.
#include "forecast/forecast_parameters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/clock.h"
#include "ledger/app_paths.h"
#include "support/json_support.h"
#include "support/test_support.h"

namespace corvane::forecast {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ordered_json;
using corvane::testing::read_text;
using corvane::testing::same_typed;
using corvane::testing::TempDir;
using corvane::testing::write_text;

Json rule(const std::string& id) { return Json::object({{"id", id}}); }

Json rules_doc(std::initializer_list<Json> rules) {
  Json doc = Json::object();
  doc["live_parameters"] = Json::array();
  for (const auto& r : rules) doc["live_parameters"].push_back(r);
  return doc;
}

std::vector<std::string> ids(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.value("id", std::string("<none>")));
  return out;
}

std::vector<std::string> live_ids(const ProfileRef& p, const fs::path& live) {
  return ids(load_live_parameters(p, live)["live_parameters"]);
}

class RuleFiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path live = dir / "budget.forecast-rules.yaml";
  fs::path seed = dir / "seed.yaml";
};

TEST_F(RuleFiles, WritesPartitionsInProfileOrderWithTypesIntact) {
  write_text(live,
             "version: 1\n"
             "profiles:\n"
             "  legacy:\n"
             "  - id: l1\n"
             "  '7':\n"
             "  - id: r7\n"
             "  Personal:\n"
             "    profile_id: 1\n"
             "    live_parameters:\n"
             "    - id: p0\n"
             "  Guest:\n"
             "    live_parameters:\n"
             "    - id: g1\n"
             "    - not a rule\n");
  Json saved = ordered_json(R"({
    "id": "p1", "mode": "absolute_value", "value": 17000.0,
    "target": {"metric": "Income", "from": "2030", "to": "@end_year", "ignore": false},
    "count": 3, "note": null, "label": "Crème brûlée", "dimensions": {}, "tags": []})");
  ASSERT_TRUE(save_live_parameters(rules_doc({saved}), 1, live));

  EXPECT_EQ(read_text(live),
            "version: 1\n"
            "profiles:\n"
            "  Personal:\n"
            "    profile_id: 1\n"
            "    live_parameters:\n"
            "    - id: p1\n"
            "      mode: absolute_value\n"
            "      value: 17000.0\n"
            "      target:\n"
            "        metric: Income\n"
            "        from: '2030'\n"
            "        to: '@end_year'\n"
            "        ignore: false\n"
            "      count: 3\n"
            "      note: null\n"
            "      label: \"Cr\\xE8me br\\xFBl\\xE9e\"\n"
            "      dimensions: {}\n"
            "      tags: []\n"
            "  '7':\n"
            "    profile_id: 7\n"
            "    live_parameters:\n"
            "    - id: r7\n"
            "  Guest:\n"
            "    live_parameters:\n"
            "    - id: g1\n"
            "  legacy:\n"
            "    live_parameters:\n"
            "    - id: l1\n");

  Json back = load_live_parameters(1, live)["live_parameters"];
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(same_typed(back[0], saved));
  EXPECT_EQ(live_ids(7, live), std::vector<std::string>{"r7"});
  EXPECT_EQ(live_ids(ProfileRef(9, "GUEST"), live), std::vector<std::string>{"g1"});
}

TEST_F(RuleFiles, RenameMovesThePartitionOrRefusesAnotherProfilesLabel) {
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a"), rule("b")}), ProfileRef(1, "Personal"), live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("x")}), ProfileRef(2, "Home"), live));

  std::string before = read_text(live);
  EXPECT_FALSE(rename_live_parameters(1, "Home", live));
  EXPECT_EQ(read_text(live), before);

  EXPECT_FALSE(rename_live_parameters(1, "Personal", live));  // already its label
  EXPECT_FALSE(rename_live_parameters(1, "   ", live));
  EXPECT_FALSE(rename_live_parameters(3, "Other", live));  // no partition: none is created
  EXPECT_EQ(read_text(live), before);

  EXPECT_TRUE(delete_live_parameters(2, live));
  EXPECT_FALSE(delete_live_parameters(2, live));
  EXPECT_TRUE(rename_live_parameters(1, " Home ", live));
  EXPECT_EQ(live_ids(1, live), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(read_text(live).find("  Home:\n    profile_id: 1\n"), std::string::npos);
  EXPECT_EQ(read_text(live).find("Personal"), std::string::npos);
  // The partition moved whole: nothing is left under a blank label, and the
  // next write finds the file whole and keeps nothing aside.
  EXPECT_EQ(read_text(live), "version: 1\nprofiles:\n  Home:\n    profile_id: 1\n    live_parameters:\n    - id: a\n"
                             "    - id: b\n");
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("c")}), ProfileRef(1, "Zed"), live));
  EXPECT_EQ(read_text(live), "version: 1\nprofiles:\n  Zed:\n    profile_id: 1\n    live_parameters:\n    - id: c\n");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();
}

TEST_F(RuleFiles, LabelsFollowIdsAndNames) {
  // A profile saved without a name is labelled by its id; a rename relabels.
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a")}), 5, live));
  EXPECT_NE(read_text(live).find("  '5':\n    profile_id: 5\n"), std::string::npos);
  EXPECT_TRUE(rename_live_parameters(5, "Alice", live));
  EXPECT_NE(read_text(live).find("  Alice:\n    profile_id: 5\n"), std::string::npos);

  // An unowned partition is adopted by name (without case) only.
  write_text(live, "profiles:\n  Personal:\n  - id: old\n");
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("new")}), 3, live));
  EXPECT_EQ(live_ids(ProfileRef(99, "personal"), live), std::vector<std::string>{"old"});
  EXPECT_EQ(live_ids(3, live), std::vector<std::string>{"new"});

  write_text(live, "profiles:\n  Personal:\n  - id: old\n");
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("new")}), ProfileRef(3, "personal"), live));
  std::string text = read_text(live);
  EXPECT_NE(text.find("  personal:\n    profile_id: 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Personal"), std::string::npos) << text;
  EXPECT_EQ(text.find("old"), std::string::npos) << text;
  EXPECT_EQ(text.find("''"), std::string::npos) << text;
  EXPECT_FALSE(save_live_parameters(rules_doc({}), ProfileRef(std::nullopt, "personal"), live));
}

TEST_F(RuleFiles, SharedListServesProfilesWithoutPartition) {
  write_text(live, "version: 1\nlive_parameters:\n- id: s1\n- id: s2\nprofiles: {}\n");
  EXPECT_EQ(live_ids(4, live), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_FALSE(has_live_partition(4, live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("mine")}), 4, live));
  EXPECT_TRUE(has_live_partition(4, live));
  EXPECT_EQ(live_ids(4, live), std::vector<std::string>{"mine"});
  EXPECT_EQ(live_ids(6, live), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(RuleFiles, MigrationFoldsTheSharedListIntoPartitions) {
  write_text(live,
             "live_parameters:\n"
             "- id: a\n"
             "- id: b\n"
             "- id: demo\n"
             "  source_origin: ' Sample_Demo '\n"
             "- id: c\n");
  std::vector<ProfileRef> profiles = {ProfileRef(1, "Personal"), ProfileRef(2, "Sample"), ProfileRef(3, "Work")};
  EXPECT_EQ(migrate_legacy_live_parameters(profiles, {{"sample_demo", ProfileRef(2, "Sample")}}, live), 3);
  EXPECT_EQ(live_ids(1, live), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(live_ids(2, live), (std::vector<std::string>{"a", "b", "demo", "c"}));
  EXPECT_EQ(live_ids(3, live), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(read_text(live).find("\nlive_parameters:"), std::string::npos);
  EXPECT_NE(read_text(live).find("  Sample:\n    profile_id: 2\n"), std::string::npos);
  // Nothing left to migrate.
  EXPECT_EQ(migrate_legacy_live_parameters(profiles, {}, live), 0);
}

TEST_F(RuleFiles, CopyAddsOnlyRulesTheTargetLacks) {
  Json no_id = Json::object({{"mode", "absolute_value"}});
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a"), rule("b"), no_id}), 1, live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("b")}), 2, live));
  EXPECT_EQ(copy_live_parameters(1, 2, live), 2);
  EXPECT_EQ(live_ids(2, live), (std::vector<std::string>{"b", "a", "<none>"}));
  EXPECT_EQ(copy_live_parameters(1, 1, live), 0);
  EXPECT_EQ(copy_live_parameters(7, 2, live), 0);  // source without partition
  // A target without partition gets one.
  EXPECT_EQ(copy_live_parameters(1, ProfileRef(3, "Copy"), live), 3);
  EXPECT_NE(read_text(live).find("  Copy:\n    profile_id: 3\n"), std::string::npos);
}

TEST_F(RuleFiles, SeedRulesArePromotedIntoPartitions) {
  write_text(seed,
             "version: 1\n"
             "seed_parameters:\n"
             "- id: seed_income\n"
             "  ignore: true\n"
             "  target: {metric: Income, ignore: true}\n"
             "- id: seed_rent\n"
             "  target: {metric: Expenses}\n"
             "- mode: absolute_value\n");  // without id: never copied

  // No partition and no shared list: the partition is created with every
  // promoted seed rule; flags absent in the seed stay absent.
  EXPECT_EQ(ensure_base_seed_rules_in_live(1, seed, live), 2);
  Json rules = load_live_parameters(1, live)["live_parameters"];
  EXPECT_TRUE(same_typed(rules, ordered_json(R"([
      {"id": "seed_income", "ignore": false, "target": {"metric": "Income", "ignore": false}},
      {"id": "seed_rent", "target": {"metric": "Expenses"}}])")));
  EXPECT_EQ(ensure_base_seed_rules_in_live(1, seed, live), 0);

  // A deleted (ignored) seed rule stays deleted; a missing one comes back at the end.
  ASSERT_TRUE(ignore_live_rule_by_id("seed_income", 1, live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("mine"), load_live_parameters(1, live)["live_parameters"][0]}), 1, live));
  EXPECT_EQ(ensure_base_seed_rules_in_live(1, seed, live), 1);
  rules = load_live_parameters(1, live)["live_parameters"];
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"mine", "seed_income", "seed_rent"}));
  EXPECT_EQ(rules[1]["ignore"], true);

  // initialize_live_from_seed writes the whole seed list, only into an empty
  // partition unless told to overwrite.
  EXPECT_FALSE(initialize_live_from_seed(1, seed, live));
  EXPECT_TRUE(initialize_live_from_seed(1, seed, live, true));
  EXPECT_EQ(live_ids(1, live), (std::vector<std::string>{"seed_income", "seed_rent", "<none>"}));
  EXPECT_TRUE(initialize_live_from_seed(ProfileRef(2, "Second"), seed, live));
  EXPECT_EQ(live_ids(2, live), (std::vector<std::string>{"seed_income", "seed_rent", "<none>"}));
  EXPECT_EQ(load_live_parameters(2, live)["live_parameters"][0]["ignore"], false);

  // A seed file without rules adds nothing and writes nothing.
  write_text(seed, "seed_parameters: []\n");
  std::string before = read_text(live);
  EXPECT_EQ(ensure_base_seed_rules_in_live(9, seed, live), 0);
  EXPECT_EQ(read_text(live), before);
}

TEST_F(RuleFiles, MissingOrBrokenFilesReadAsEmpty) {
  for (const char* text : {"", "\n# nothing here\n", "profiles: [unclosed\n", "- a list\n- at the top\n"}) {
    write_text(live, text);
    Json doc = load_live_parameters(1, live);
    EXPECT_EQ(doc["version"], 1) << text;
    EXPECT_TRUE(doc["live_parameters"].empty()) << text;
    EXPECT_FALSE(has_live_partition(1, live)) << text;
  }
  // A byte-order mark left by an editor is no reason to lose the file.
  write_text(live, "\xEF\xBB\xBFprofiles:\n  One:\n    profile_id: 1\n    live_parameters:\n    - id: x\n");
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"x"});
  fs::remove(live);
  EXPECT_TRUE(load_live_parameters(1, live)["live_parameters"].empty());
  Json seed_doc = load_seed_parameters(dir / "absent.yaml");
  EXPECT_TRUE(same_typed(seed_doc, ordered_json(R"({"version": 1, "seed_parameters": []})")));
  // An empty path means no file at all.
  EXPECT_TRUE(load_live_parameters(1, fs::path())["live_parameters"].empty());
  EXPECT_FALSE(save_live_parameters(rules_doc({rule("a")}), 1, fs::path()));
}

TEST_F(RuleFiles, HandEditsAreSeenAtTheNextRead) {
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a")}), 1, live));
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"a"});
  // The same file rewritten in place, as an editor saving a change would:
  // same size and identity, a later modification time.
  std::string text = read_text(live);
  text.replace(text.find("id: a"), 5, "id: b");
  auto stamp = fs::last_write_time(live);
  write_text(live, text);
  fs::last_write_time(live, stamp + std::chrono::seconds(1));
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"b"});
  // Replaced by another program through a rename.
  write_text(dir / "other.yaml", "profiles:\n  One:\n    profile_id: 1\n    live_parameters:\n    - id: c\n");
  fs::rename(dir / "other.yaml", live);
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"c"});
}

TEST_F(RuleFiles, UnreadableLiveFileIsMovedAsideBeforeAWrite) {
  const std::string broken = "profiles:\n  Personal: [unclosed\n  precious: hand-written\n";
  write_text(live, broken);
  corvane::testing::ClockGuard clock(std::chrono::sys_seconds{std::chrono::seconds{1767225600}});  // 2026-01-01
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a")}), 1, live));
  fs::path aside = dir / "budget.forecast-rules.yaml.unreadable-20260101T000000Z";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(read_text(aside), broken);
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"a"});

  // A second broken file in the same second gets its own name.
  write_text(live, broken);
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("b")}), 1, live));
  EXPECT_TRUE(fs::exists(dir / "budget.forecast-rules.yaml.unreadable-20260101T000000Z-2"));
}

// The files beside the live file that hold a copy kept aside.
std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST_F(RuleFiles, AFileThatCannotBeReadBackWholeIsKeptAsideBeforeAWrite) {
  const std::string mine = "  Personal:\n    profile_id: 1\n    live_parameters:\n    - id: mine\n";
  const std::string other = "  Personal:\n    profile_id: 1\n    live_parameters:\n    - id: other\n";
  const struct {
    std::string text;
    const char* what;
  } lossy[] = {
      {"profiles:\n" + mine + other, "a label twice"},
      {"profiles:\n" + mine + "  ' Personal':\n    live_parameters: []\n", "a label twice once trimmed"},
      {"profiles:\n- Personal:\n    profile_id: 1\n    live_parameters:\n    - id: mine\n", "profiles as a list"},
      {"version: 99\nprofiles:\n" + mine, "another version"},
      {"profiles:\n" + mine + "      value: 1\n      value: 2\n", "a key twice inside a rule"},
      {"profiles:\n" + mine + "    - just text\n", "an entry that is no rule"},
      {"profiles:\n  Personal:\n    profile_id: 1\n    live_parameters: mine\n", "rules that are no list"},
      {"notes: keep me\nprofiles:\n" + mine, "a key the file does not have"},
      {"profiles:\n" + mine + "    colour: blue\n", "a key partitions do not have"},
      {"profiles:\n  Personal:\n    profile_id: one\n    live_parameters:\n    - id: mine\n", "an owner that is no id"},
      {"live_parameters: 5\nprofiles:\n" + mine, "a shared list that is no list"},
      {"profiles:\n  '':\n  - id: mine\n", "a blank label"},
  };
  corvane::testing::ClockGuard clock(std::chrono::sys_seconds{std::chrono::seconds{1767225600}});
  for (const auto& c : lossy) {
    for (const auto& f : kept_aside(dir.path())) fs::remove(f);
    write_text(live, c.text);
    ASSERT_TRUE(save_live_parameters(rules_doc({rule("three")}), 3, live)) << c.what;
    const auto aside = kept_aside(dir.path());
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(aside[0].filename(), "budget.forecast-rules.yaml.unreadable-20260101T000000Z") << c.what;
    EXPECT_EQ(read_text(aside[0]), c.text) << c.what;
    EXPECT_EQ(live_ids(3, live), std::vector<std::string>{"three"}) << c.what;
    // The file written reads back whole: the next write keeps nothing aside.
    ASSERT_TRUE(save_live_parameters(rules_doc({rule("four")}), 3, live)) << c.what;
    EXPECT_EQ(kept_aside(dir.path()).size(), 1u) << c.what;
  }
  // Until a write, a readable part of such a file serves its readers.
  write_text(live, "version: 99\nprofiles:\n" + mine);
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"mine"});

  // The forms the reader takes on purpose lose nothing and stay where they are.
  const char* whole[] = {
      "",
      "profiles:\n",
      "version: 1\nprofiles: {}\n",
      "profiles:\n  '7':\n  - id: r7\n  ' Guest ':\n    live_parameters:\n    - id: g1\n  Empty:\n",
      "\xEF\xBB\xBFversion: 0\nlive_parameters:\n- id: s\nprofiles:\n  One:\n    profile_id: '1'\n",
  };
  for (const char* text : whole) {
    for (const auto& f : kept_aside(dir.path())) fs::remove(f);
    write_text(live, text);
    ASSERT_TRUE(save_live_parameters(rules_doc({rule("three")}), 3, live)) << text;
    EXPECT_EQ(kept_aside(dir.path()).size(), 0u) << text;
  }
}

// Documents the reader would refuse (larger than 16 MiB, nested deeper than
// 64 levels; its limit of values is the writer's too) are never written: the
// file stays as it was, so no profile's rules are set aside at the next start.
TEST_F(RuleFiles, AWriteNeverProducesAFileItsReaderRefuses) {
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("mine")}), ProfileRef(1, "Personal"), live));
  const std::string before = read_text(live);
  // A rule's value lies five levels down: root, profiles, partition, its
  // rule list, the rule.
  auto nested = [](int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) v = Json::array({v});
    return Json{{"id", "deep"}, {"value", v}};
  };
  // Past the depth, through every way of writing.
  try {
    store_live_parameters(rules_doc({nested(60)}), 2, live);
    ADD_FAILURE() << "stored";
  } catch (const RuleFileLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
  }
  EXPECT_THROW(check_live_parameters(rules_doc({nested(60)}), 2, live), RuleFileLimitError);
  EXPECT_FALSE(save_live_parameters(rules_doc({nested(60)}), 2, live));
  Json payload = ordered_json(R"({"target": {"metric": "Income", "from": "2030"}, "value": 1.0})");
  payload["value"] = nested(60)["value"];
  EXPECT_THROW(upsert_live_parameter_from_payload(payload, 2, seed, live), RuleFileLimitError);
  EXPECT_EQ(read_text(live), before);
  // One level less is written and read back as it was.
  ASSERT_NO_THROW(check_live_parameters(rules_doc({nested(59)}), 2, live));
  ASSERT_TRUE(save_live_parameters(rules_doc({nested(59)}), 2, live));
  EXPECT_TRUE(same_typed(load_live_parameters(2, live)["live_parameters"][0], nested(59)));
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"mine"});
  EXPECT_EQ(kept_aside(dir.path()).size(), 0u);

  // The file as a whole is measured: every profile's rules count.
  Json half = Json{{"id", "half"}, {"value", std::string(9u << 20, 'h')}};
  ASSERT_TRUE(save_live_parameters(rules_doc({half}), 4, live));
  const std::string with_half = read_text(live);
  payload["value"] = 1.0;
  payload["target"]["category"] = std::string(8u << 20, 'c');
  try {
    upsert_live_parameter_from_payload(payload, 5, seed, live);
    ADD_FAILURE() << "stored";
  } catch (const RuleFileLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 16 MiB"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(read_text(live) == with_half);
}

// Labels of any length are written so that the file reads back; a file an
// earlier build wrote with such a label on one line is read, not set aside;
// and a document whose text would not read back as it is never replaces the
// file.
TEST_F(RuleFiles, LabelsOfAnyLengthReadBackAndWhatWouldNotIsNeverWritten) {
  std::string emoji;  // 110 characters, 1,100 once escaped
  for (int i = 0; i < 110; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string letters(1025, 'n');
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("mine")}), ProfileRef(1, "Personal"), live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("smile")}), ProfileRef(2, emoji), live));
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("long")}), ProfileRef(3, letters), live));
  EXPECT_EQ(live_ids(1, live), std::vector<std::string>{"mine"});
  EXPECT_EQ(live_ids(2, live), std::vector<std::string>{"smile"});
  EXPECT_EQ(live_ids(3, live), std::vector<std::string>{"long"});
  EXPECT_NE(read_text(live).find("  ? " + letters + "\n  :\n    profile_id: 3\n"), std::string::npos);

  // As an earlier build wrote it: the long label before its ":".
  write_text(live,
             "version: 1\nprofiles:\n  Personal:\n    profile_id: 1\n    live_parameters:\n    - id: mine\n  " +
                 letters + ":\n    profile_id: 3\n    live_parameters:\n    - id: long\n");
  EXPECT_EQ(live_ids(3, live), std::vector<std::string>{"long"});
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("mine"), rule("more")}), 1, live));
  EXPECT_EQ(live_ids(3, live), std::vector<std::string>{"long"});
  EXPECT_EQ(kept_aside(dir.path()).size(), 0u);

  // Text that is not UTF-8 would come back as U+FFFD: refused, the file kept.
  const std::string before = read_text(live);
  Json odd = Json{{"id", "odd"}, {"note", "bad \xFF byte"}};
  try {
    store_live_parameters(rules_doc({odd}), 1, live);
    ADD_FAILURE() << "stored";
  } catch (const RuleFileError& e) {
    EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text(live), before);
}

TEST_F(RuleFiles, WriteFailuresAreReported) {
  write_text(dir / "not-a-folder", "x");
  fs::path bad = dir / "not-a-folder" / "live.yaml";
  EXPECT_FALSE(save_live_parameters(rules_doc({rule("a")}), 1, bad));
  EXPECT_FALSE(initialize_live_from_seed(1, seed, bad));

  write_text(seed, "seed_parameters:\n- id: s\n");
  EXPECT_EQ(ensure_base_seed_rules_in_live(1, seed, bad), 0);

  // A live file that reads well but beside which no temporary file can be
  // made (its name would be too long): every operation that found work to do
  // says it failed, and the file stays as it was.
  fs::path long_name = dir / (std::string(240, 'r') + ".yaml");
  write_text(long_name,
             "live_parameters:\n- id: s\nprofiles:\n  One:\n    profile_id: 1\n    live_parameters:\n    - id: a\n");
  const std::string before = read_text(long_name);
  EXPECT_FALSE(save_live_parameters(rules_doc({rule("b")}), 1, long_name));
  EXPECT_FALSE(rename_live_parameters(1, "Uno", long_name));
  EXPECT_FALSE(delete_live_parameters(1, long_name));
  EXPECT_EQ(copy_live_parameters(1, 2, long_name), 0);
  EXPECT_EQ(migrate_legacy_live_parameters({ProfileRef(3)}, {}, long_name), 0);
  EXPECT_FALSE(ignore_live_rule_by_id("a", 1, long_name));
  EXPECT_EQ(ensure_base_seed_rules_in_live(1, seed, long_name), 0);
  Json payload = ordered_json(R"({"target": {"metric": "Income", "from": "2030"}, "value": 1.0})");
  EXPECT_THROW(upsert_live_parameter_from_payload(payload, 1, seed, long_name), RuleFileError);
  EXPECT_EQ(read_text(long_name), before);
  // The report says that nothing was saved, and why.
  try {
    store_live_parameters(rules_doc({rule("b")}), 1, long_name);
    ADD_FAILURE() << "stored";
  } catch (const RuleFileError& e) {
    EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
    EXPECT_EQ(dynamic_cast<const RuleFileLimitError*>(&e), nullptr);
  }
}

TEST(RulePaths, ConfigurePointsAtTheDatabasesLiveFile) {
  TempDir dir;
  auto [seed, live] = configure_forecast_paths(dir / "ledger.2024.db");
  EXPECT_EQ(live, app_paths::live_forecast_path(dir / "ledger.2024.db"));
  EXPECT_EQ(live.filename(), "ledger.2024.forecast-rules.yaml");
  EXPECT_EQ(seed, app_paths::seed_forecast_path());
  EXPECT_EQ(seed_forecast_parameters_path(), seed);
  EXPECT_EQ(live_forecast_parameters_path(), live);

  // Operations without a path use the setting.
  ASSERT_TRUE(save_live_parameters(rules_doc({rule("a")}), 1));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(ids(load_parameters(1)["live_parameters"]), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace corvane::forecast
