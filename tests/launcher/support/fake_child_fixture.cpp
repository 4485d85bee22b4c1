/*
 * Runs a real launcher window against a scripted child process and lets tests see both sides. Test
 * and child share two files in the work folder, named to the child through environment variables:
 * the script, which the child reads once as it starts, and the record, to which it appends one
 * JSON object per line. The test presses the main button, then polls the window's feed, log and
 * status, and reads the record to learn what reached the child.
 */
#include "support/fake_child_fixture.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace corvane::testing {

using nlohmann::json;

std::filesystem::path fake_server_child_program() { return FAKE_SERVER_CHILD; }

FakeChildTest::FakeChildTest() {
  std::filesystem::create_directories(work_.path() / "cwd");
  fake_env_.set("CORVANE_FAKE_SCRIPT", (work_.path() / "script.json").string());
  fake_env_.set("CORVANE_FAKE_RECORD", (work_.path() / "record.jsonl").string());
  write_script(startup_script());
}

// The body runs before the members are destroyed, so the record file and the environment are still
// there while the children are ended.
FakeChildTest::~FakeChildTest() {
  if (window_) window_->close();  // ends a child that still runs
  window_.reset();
  // Fake children started by a test itself end with it.
  for (const auto& r : records("start")) {
    pid_t pid = r["pid"].get<pid_t>();
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

void FakeChildTest::write_script(const json& script) { write_text(work_.path() / "script.json", script.dump()); }

json FakeChildTest::startup_script(json extra) {
  json s = {
      {"lines",
       {{{"text", "[startup] booting: importing modules\u2026"}},
        {{"text", "[startup]   cpp-httplib 0.11.4 imported in 0.0s"}},
        {{"text", "[startup] imports complete (0.1s)"}},
        {{"text", "[startup] step 1/5: detecting transfers (with unrealized gains)"}},
        {{"text", "[startup]   done (0.0s)"}},
        {{"text", "[startup] step 2/5: rebuilding shadow transactions"}},
        {{"text", "[startup] step 3/5: building rollups"}},
        {{"text", "[startup] step 4/5: loading transactions"}},
        {{"text", "[startup] step 5/5: loading forecast"}},
        {{"text", "[startup] All caches ready. (0.2s)"}}}},
      {"profiles", {{{"id", 1}, {"name", "Personal"}}}},
      {"active", 1},
      {"setup_complete", {"1"}},
  };
  // Replaces whole top-level keys, with no deep merge: an extra "lines" drops the ten default
  // lines, while {"ignore_sigterm": true} is simply added.
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

launcher::LauncherConfig FakeChildTest::config() {
  auto c = test_config(port_, prompts_, wizard_);
  c.program = fake_server_child_program();
  c.working_dir = work_.path() / "cwd";
  // Polls far apart unless a test asks otherwise.
  c.timings.profile_poll_ms = 60000;
  // lsof and the stand-in's answers can be slow on a loaded machine or in a
  // sanitizer build; the tests are about what comes, not how soon. (A setup
  // status that timed out, for one, opens the wizard instead of the browser.)
  c.timings.listing_timeout = c.timings.relisting_timeout = std::chrono::seconds(60);
  c.timings.fetch_timeout = c.timings.switch_timeout = c.timings.create_timeout = c.timings.poll_timeout =
      c.timings.save_timeout = c.timings.child_exit_wait = std::chrono::seconds(60);
  return c;
}

launcher::LauncherWindow& FakeChildTest::window(const std::function<void(launcher::LauncherConfig&)>& adjust) {
  auto c = config();
  if (adjust) adjust(c);
  // The new window is built before the old one is destroyed, and references to the old one are
  // then invalid.
  window_ = std::make_unique<launcher::LauncherWindow>(std::move(c));
  window_->show();
  return *window_;
}

std::vector<json> FakeChildTest::records(const std::string& kind) {
  std::vector<json> out;
  std::ifstream in(work_.path() / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a line caught half written is skipped, and a later poll finds it
    // whole. A missing file gives an empty list.
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && (kind.empty() || j.value("kind", "") == kind)) out.push_back(j);
  }
  return out;
}

std::vector<json> FakeChildTest::records_of(pid_t pid, const std::string& kind) {
  std::vector<json> out;
  for (auto& r : records(kind))
    if (r.value("pid", 0) == pid) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> FakeChildTest::requests(std::optional<int> pid) {
  std::vector<std::string> out;
  for (const auto& r : records("request")) {
    if (pid && r["pid"].get<int>() != *pid) continue;
    std::string s = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    if (!r["query"].get<std::string>().empty()) s += "?" + r["query"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> FakeChildTest::feed() {
  // The bullet takes three bytes in UTF-8 and the space one, hence the four cut from each bulleted
  // line.
  std::vector<std::string> lines;
  std::istringstream in(panel_text(w().activity_text));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.rfind("\u2022 ", 0) == 0 ? line.substr(4) : line);
  return lines;
}

void FakeChildTest::start_until_ready() {
  // A second start keeps the existing window, and with it any adjusted configuration.
  if (!window_) window();
  w().main_button->click();
  wait_until_ready();
}

void FakeChildTest::wait_until_ready() {
  // Ready, and both ready lines taken (the profile list may come before the
  // "Running on" line reaches the window).
  ASSERT_TRUE(wait_until([&] {
    auto f = feed();
    return std::find(f.begin(), f.end(), "Corvane is ready.") != f.end() && log().find("Running on") != std::string::npos;
  })) << log();
}

// Needs a running server: the same button starts one when stopped.
void FakeChildTest::stop_until_stopped() {
  w().main_button->click();
  ASSERT_TRUE(wait_until([&] { return status() == "Stopped"; })) << log();
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name in parentheses may itself hold spaces or ")", so the last ")" counts. In "42 (a) b) S
  // 1" it is at index 8, and the state "S" at 10.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace corvane::testing
