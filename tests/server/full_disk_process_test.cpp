// The real program on a small file system that fills up: a statement upload
// too large for it fails naming the cause, stores nothing and gives the
// space back; the writes after it answer what became of them, and a profile
// that could not be made is never listed. And a setup whose rule file
// cannot be replaced says so.
//
// The file system is a tmpfs of 60 MB (100 MB for the refresh) mounted in a user and mount namespace
// of the server's own (unshare -rm), seen from this process through
// /proc/<server>/root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_client.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::optional<fs::path> unshare_program() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
    if (::access(p, X_OK) == 0) return fs::path(p);
  return std::nullopt;
}

// The shell line run inside the namespace: mount a tmpfs of `size` on the
// folder given as $0, then become the rest of the command line.
std::string mount_then(const std::string& size) {
  return "mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && exec \"$@\"";
}

// Why no small file system can be made here (no unshare, user namespaces
// turned off); nothing when one can.
std::optional<std::string> no_small_file_system(const fs::path& dir) {
  auto unshare = unshare_program();
  if (!unshare) return "no unshare program";
  ServerProcess probe(*unshare, {"-rm", "sh", "-c", mount_then("1m"), dir.string(), "true"});
  const int status = probe.wait_for_exit(std::chrono::seconds(60));
  if (status == 0) return std::nullopt;
  return fmt::format("unshare -rm with a tmpfs ended with status {}: {}", status, probe.err());
}

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// `rows` checking rows over the days of 2023, each its own purchase.
std::string large_statement(int rows) {
  std::string out = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  out.reserve(static_cast<std::size_t>(rows) * 56);
  double balance = 1000.0;
  for (int i = 0; i < rows; ++i) {
    const double amount = i % 3 == 0 ? 250.0 : -40.0;
    balance += amount;
    out += fmt::format("{},{:02}/{:02}/2023,SHOP {},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT", 1 + i % 12,
                       1 + i % 28, i, amount, balance);
  }
  return out;
}

// Fills the file system at `dir` with one file until no byte more fits.
void fill(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(1 << 16, 'b');
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
  }
  std::fclose(f);
}

// The program serving a database on a tmpfs of `size` in a folder of `dir`,
// in a mount namespace of its own, listening and with the Sample's
// background figures written (before a test fills the disk); `view` is the
// server's view of that folder. Without a small file system to be had,
// `skipped` says why.
struct SmallDisk {
  std::unique_ptr<ServerProcess> server;
  std::optional<int> port;
  fs::path view;
  std::optional<std::string> skipped;
};

SmallDisk serve_on_small_disk(const TempDir& dir, const std::string& size) {
  SmallDisk out;
  const fs::path mnt = dir / "small";
  fs::create_directories(mnt);
  if ((out.skipped = no_small_file_system(mnt))) return out;
  std::vector<std::string> args{"-rm", "sh", "-c", mount_then(size), mnt.string(), corvane_program().string()};
  for (const auto& a : serving_args(mnt / "budget.db")) args.push_back(a);
  out.server = std::make_unique<ServerProcess>(*unshare_program(), args, private_env(dir.path()));
  out.port = out.server->wait_until_listening();
  if (out.port && !out.server->wait_for_stdout("[scenario-background] Sample scenarios ready")) out.port.reset();
  out.view = fs::path("/proc/" + std::to_string(out.server->pid()) + "/root") / mnt.relative_path();
  return out;
}

TEST(FullDisk, AnUploadTooLargeForTheDiskStoresNothingGivesTheSpaceBackAndTheNextWritesAnswerHonestly) {
  TempDir dir;
  SmallDisk disk = serve_on_small_disk(dir, "60m");
  if (disk.skipped) GTEST_SKIP() << "no small file system can be made here: " << *disk.skipped;
  ServerProcess& server = *disk.server;
  ASSERT_TRUE(disk.port) << server.out() << server.err();
  JsonClient client(*disk.port, std::chrono::seconds(300));
  const fs::path& view = disk.view;
  ASSERT_TRUE(fs::exists(view / "budget.db")) << view;
  const std::uint64_t free_before = free_bytes(view);
  ASSERT_GT(free_before, 20u << 20);

  // 200,000 rows (about 11 MB) need far more than the 60 MB in the log.
  const auto began = std::chrono::steady_clock::now();
  Reply upload = client.post_form("/api/upload-transactions?profile_id=1",
                                  {{"file", large_statement(200000), "statement.csv", "text/csv"},
                                   {"institution_name", "Chase", "", ""},
                                   {"account_type", "checking_account", "", ""}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("the upload failed after %.1f s\n", seconds);
  // 507, in words a person can act on.
  EXPECT_EQ(upload.status, 507) << upload.text.substr(0, 500);
  EXPECT_EQ(upload.body.value("success", true), false);
  EXPECT_EQ(upload.body.value("error", ""),
            "The disk that holds the database is full, so nothing more can be saved. Free some space on it and try "
            "again.")
      << upload.text.substr(0, 500);

  // Nothing of the file is stored (the ledger reads the statement rows;
  // SQLite follows /proc/<server>/root out of the server's namespace, so the
  // file is not opened from here).
  Reply page = client.get("/api/data/transactions?profile_id=1");
  EXPECT_EQ(page.status, 200) << page.text.substr(0, 300);
  EXPECT_EQ(page.body["transactions"]["total_rows"], 0) << page.text.substr(0, 300);
  // The log that held the failed import's pages is empty again, its space free.
  EXPECT_EQ(fs::file_size(view / "budget.db-wal"), 0u);
  EXPECT_GE(free_bytes(view) + (2u << 20), free_before) << free_bytes(view) << " bytes free of " << free_before;
  EXPECT_NE(server.out().find("[storage] The database file could not take a write; its write-ahead log was copied "
                              "into it and truncated."),
            std::string::npos)
      << server.out();

  // With the space back a profile is created whole: its rules are written.
  Reply after = client.post("/api/profiles", {{"name", "After"}});
  ASSERT_EQ(after.status, 200) << after.text;
  const std::int64_t after_id = after.body["profile"]["id"];
  EXPECT_NE(read_text(view / "budget.forecast-rules.yaml").find(fmt::format("profile_id: {}\n", after_id)),
            std::string::npos);

  // On a full disk a profile is not created, and the answer says so; the
  // profile routes answer in JSON naming the cause, and no profile is left
  // half-made in either list.
  auto names_cause = [](const std::string& message) {
    return message.find(": the disk that holds the database is full, so nothing more can be saved. Free some space on "
                        "it and try again.") != std::string::npos;
  };
  auto listed = [&](const std::string& path) {
    Reply list = client.get(path);
    EXPECT_EQ(list.status, 200) << path << " " << list.text;
    std::vector<std::string> names;
    for (const auto& p : list.body["profiles"]) names.push_back(p["name"]);
    return names;
  };
  auto holds = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  fill(view / "ballast");
  Reply full = client.post("/api/profiles", {{"name", "Full"}});
  EXPECT_EQ(full.status, 507) << full.text;
  EXPECT_EQ(full.body.value("success", true), false) << full.text;
  const std::string message = full.body.value("message", "");
  EXPECT_EQ(message.rfind("The profile 'Full' was not created: ", 0), 0u) << message;
  EXPECT_TRUE(names_cause(message)) << message;
  for (const char* path : {"/api/profiles", "/api/active-profile"}) {
    const auto names = listed(path);
    EXPECT_FALSE(holds(names, "Full")) << path;
    EXPECT_TRUE(holds(names, "After")) << path;
  }
  const std::pair<std::string, json> writes[] = {
      {"/api/profiles/rename", {{"id", after_id}, {"name", "Renamed"}}},
      {"/api/profiles/delete", {{"id", after_id}}},
  };
  for (const auto& [path, body] : writes) {
    Reply r = client.post(path, body);
    EXPECT_EQ(r.status, 507) << path << " " << r.text;
    EXPECT_EQ(r.body.value("success", true), false) << path << " " << r.text;
    const std::string why = r.body.value("message", "");
    EXPECT_TRUE(why.rfind("The profile was not ", 0) == 0 && names_cause(why)) << path << " " << r.text;
  }
  EXPECT_TRUE(holds(listed("/api/profiles"), "After"));
  EXPECT_FALSE(holds(listed("/api/profiles"), "Renamed"));
  // A setup on the full disk stores nothing: neither the profile's new name
  // nor its answers or birth date, and says so.
  Reply seed = client.post("/api/setup/seed", {{"profile_id", after_id},
                                               {"answers", {{"display_name", "Seeded"}, {"birthday", {{"year", 1990}}}}},
                                               {"dimensions", json::array()}});
  EXPECT_EQ(seed.status, 507) << seed.text;
  EXPECT_EQ(seed.body.value("success", true), false) << seed.text;
  const std::string seed_why = seed.body.value("message", "");
  EXPECT_TRUE(seed_why.rfind("The setup was not saved, and nothing of it was stored", 0) == 0 && names_cause(seed_why))
      << seed.text;
  EXPECT_FALSE(holds(listed("/api/profiles"), "Seeded"));
  EXPECT_EQ(client.get(fmt::format("/api/setup/status?profile_id={}", after_id)).body.value("setup_complete", true),
            false);
  EXPECT_EQ(client.get(fmt::format("/api/forecast/ui-parameters?profile_id={}", after_id))
                .body["parameters"]
                .value("birthdate_ymd", "?"),
            "");

  // Room for the profile's reservation (the failures above emptied the
  // log) but not for its rules: the creation fails after its first write.
  std::error_code ec;
  fs::resize_file(view / "ballast", fs::file_size(view / "ballast") - (12u << 10), ec);
  ASSERT_FALSE(ec) << ec.message();
  Reply half = client.post("/api/profiles", {{"name", "Half"}});
  EXPECT_EQ(half.status, 507) << half.text;
  // What it wrote could not be taken out yet either.
  const std::string half_why = half.body.value("message", "");
  const std::string later = " It is not listed; what its creation wrote is removed once the disk has room again, at "
                            "the latest at the next start.";
  EXPECT_EQ(half_why.rfind("The profile 'Half' was not created: ", 0), 0u) << half.text;
  EXPECT_TRUE(names_cause(half_why)) << half.text;
  EXPECT_TRUE(half_why.size() > later.size() && half_why.compare(half_why.size() - later.size(), later.size(), later) == 0)
      << half.text;
  for (const char* path : {"/api/profiles", "/api/active-profile"}) EXPECT_FALSE(holds(listed(path), "Half")) << path;

  // With room again the names are free: what the failed creations wrote is
  // gone before the next creation.
  fs::remove(view / "ballast");
  EXPECT_FALSE(holds(listed("/api/profiles"), "Full"));
  for (const char* name : {"Full", "Half"}) {
    Reply again = client.post("/api/profiles", {{"name", name}});
    EXPECT_EQ(again.status, 200) << again.text;
    EXPECT_EQ(again.body["profile"]["name"], name) << again.text;
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

// A large checking file on 100 MB: its rows and their copy into the database
// file do not both fit, so nothing is stored and the answer says so; the log
// goes back to the disk and the next profile creation works. Then a file
// that fits, its refresh deferred, and the disk filled before the refresh:
// the rows stay stored, the answer names the step that found the disk full,
// the log goes back, the profile reads out of date until the refresh runs
// again with room.
TEST(FullDisk, AnUploadIsStoredWholeOrNotAndARefreshThatFindsTheDiskFullIsSaidAndRunsAgain) {
  TempDir dir;
  SmallDisk disk = serve_on_small_disk(dir, "100m");
  if (disk.skipped) GTEST_SKIP() << "no small file system can be made here: " << *disk.skipped;
  ServerProcess& server = *disk.server;
  ASSERT_TRUE(disk.port) << server.out() << server.err();
  JsonClient client(*disk.port, std::chrono::seconds(300));
  const fs::path& view = disk.view;
  auto rows_held = [&] {
    return client.get("/api/data/transactions?profile_id=1").body["transactions"]["total_rows"].get<std::int64_t>();
  };
  auto out_of_date = [&] { return client.get("/api/data/status?profile_id=1").body.value("derived_out_of_date", false); };
  auto tail = [&] {
    const std::string out = server.out();
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  };

  Reply whole = client.post_form("/api/upload-transactions?profile_id=1",
                                 {{"file", large_statement(73050), "statement.csv", "text/csv"},
                                  {"institution_name", "Chase", "", ""},
                                  {"account_type", "checking_account", "", ""}});
  EXPECT_EQ(whole.body.value("success", true), false) << whole.text.substr(0, 600);
  EXPECT_NE(whole.status, 200);
  EXPECT_EQ(whole.text.find("Successfully uploaded"), std::string::npos);
  EXPECT_EQ(rows_held(), 0);
  EXPECT_EQ(fs::file_size(view / "budget.db-wal"), 0u) << tail();
  EXPECT_GT(free_bytes(view), 20u << 20);
  Reply after = client.post("/api/profiles", {{"name", "After"}});
  EXPECT_EQ(after.status, 200) << after.text;

  Reply stored = client.post_form("/api/upload-transactions?profile_id=1",
                                  {{"file", large_statement(20000), "statement.csv", "text/csv"},
                                   {"institution_name", "Chase", "", ""},
                                   {"account_type", "checking_account", "", ""},
                                   {"postprocess", "0", "", ""}});
  ASSERT_EQ(stored.status, 200) << stored.text.substr(0, 600);
  EXPECT_EQ(stored.body["count"], 20000);
  EXPECT_TRUE(out_of_date());
  // The disk filled but for a little room.
  fill(view / "ballast");
  std::error_code ec;
  fs::resize_file(view / "ballast", fs::file_size(view / "ballast") - (16u << 10), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::uint64_t room = free_bytes(view);

  Reply full = client.post("/api/upload-transactions/finalize?profile_id=1");
  EXPECT_EQ(full.status, 507) << full.text.substr(0, 800);
  EXPECT_EQ(full.body.value("success", true), false);
  const std::string message = full.body.value("message", "");
  EXPECT_EQ(message.rfind("The rows are stored, but the balances and forecast could not be brought up to date. ", 0), 0u)
      << message;
  EXPECT_NE(message.find(" failed: the disk that holds the database is full"), std::string::npos) << message;
  EXPECT_EQ(full.text.find(dir.path().string()), std::string::npos) << full.text.substr(0, 800);
  std::string failed_step;
  for (const auto& step : full.body["refresh"])
    if (step["ok"] == false && failed_step.empty()) failed_step = step["step"];
  EXPECT_FALSE(failed_step.empty()) << full.body["refresh"];
  // Whichever step found the disk full, the forecast reads what it left:
  // it never says it worked.
  ASSERT_FALSE(full.body["refresh"].empty());
  EXPECT_EQ(full.body["refresh"].back()["step"], "forecast");
  EXPECT_EQ(full.body["refresh"].back()["ok"], false) << full.body["refresh"];
  EXPECT_EQ(full.body["details"].size(), full.body["refresh"].size()) << full.body["details"];
  EXPECT_NE(message.find(" failed: "), std::string::npos);
  // The log is empty again and the room there was before is back.
  EXPECT_EQ(fs::file_size(view / "budget.db-wal"), 0u) << tail();
  EXPECT_GE(free_bytes(view) + (256u << 10), room) << tail();
  EXPECT_TRUE(out_of_date());
  EXPECT_EQ(rows_held(), 20000);

  // With room again the same refresh succeeds.
  fs::remove(view / "ballast");
  Reply again = client.post("/api/upload-transactions/finalize?profile_id=1");
  EXPECT_EQ(again.status, 200) << again.text.substr(0, 600);
  EXPECT_FALSE(out_of_date());
  EXPECT_EQ(client.post("/api/profiles", {{"name", "Later"}}).status, 200);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

// The live rule file made a mount point of itself in the server's mount
// namespace: it reads as before, but no new file can be renamed over it.
// The setup's answers are stored, its rules are not, and the answer says
// so (never success) without the file's folder.
TEST(RuleFileUnwritable, TheSeedAnswersThatItsRulesWereNotStored) {
  TempDir dir;
  if (auto why = no_small_file_system(dir.path())) GTEST_SKIP() << "no mount namespace to be had: " << *why;
  const fs::path db = dir / "budget.db";
  const fs::path rules = dir / "budget.forecast-rules.yaml";
  {
    ServerProcess first(corvane_program(), serving_args(db), private_env(dir.path()));
    ASSERT_TRUE(first.wait_until_listening()) << first.out() << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_for_exit(), 0) << first.err();
  }
  ASSERT_TRUE(fs::exists(rules));
  const std::string before = read_text(rules);
  std::vector<std::string> args{"-rm", "sh", "-c", "mount --bind \"$0\" \"$0\" && exec \"$@\"", rules.string(),
                                corvane_program().string()};
  for (const auto& a : serving_args(db)) args.push_back(a);
  ServerProcess server(*unshare_program(), args, private_env(dir.path()));
  auto port = server.wait_until_listening();
  ASSERT_TRUE(port) << server.out() << server.err();
  JsonClient client(*port, std::chrono::seconds(120));

  // A seed that renames the profile: the partition's new label goes with
  // the rules, in the one write that failed.
  const struct {
    json answers;
    const char* not_stored;
  } seeds[] = {
      {{{"override_inflation_pct", 3.5}}, "The forecast rules were not stored"},
      {{{"override_inflation_pct", 3.5}, {"display_name", "Robin"}},
       "The forecast rules, and the profile's new name in the rule file, were not stored"},
  };
  for (const auto& s : seeds) {
    Reply seed = client.post("/api/setup/seed", {{"profile_id", 1}, {"answers", s.answers}, {"dimensions", json::array()}});
    EXPECT_EQ(seed.status, 500) << seed.text;
    EXPECT_EQ(seed.body.value("success", true), false) << seed.text;
    EXPECT_EQ(seed.body.value("rules_written", -1), 0) << seed.text;
    EXPECT_EQ(seed.body.value("message", ""),
              std::string("The setup answers and scenario dimensions were saved. ") + s.not_stored +
                  ": could not write the rule file budget.forecast-rules.yaml: Device or resource busy.")
        << seed.text;
    EXPECT_EQ(seed.text.find(dir.path().string()), std::string::npos) << seed.text;
    // The answers are stored; the rule file is as it was.
    EXPECT_EQ(client.get("/api/setup/status?profile_id=1").body.value("setup_complete", false), true);
    EXPECT_EQ(read_text(rules), before);
  }
  // The new name is the profile's in the list, as the answer said.
  const Reply profiles = client.get("/api/profiles");
  bool listed = false;
  for (const auto& p : profiles.body["profiles"]) listed = listed || p["name"] == "Robin";
  EXPECT_TRUE(listed) << profiles.text;
  // The log says where.
  EXPECT_NE(server.out().find(rules.string()), std::string::npos) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::testing
