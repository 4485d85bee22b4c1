#include "server/upload_progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "server/http.h"

namespace corvane::server {

namespace {

using Phase = ledger::ImportProgress::Phase;

const char* phase_label(Phase p) {
  switch (p) {
    case Phase::CheckingSigns: return "Checking the amounts' signs";
    case Phase::ReadingRows: return "Reading rows";
    case Phase::RebuildingCombined: return "Rebuilding the combined rows";
    case Phase::NotStarted: break;
  }
  return "Starting";
}

bool well_formed(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

constexpr std::size_t kKept = 64;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UploadProgress>> by_id;
  std::deque<std::string> order;  // oldest first
};

Registry& registry() {
  static Registry r;
  return r;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Test hook: CORVANE_TEST_HOLD_STAGE names a file. A stage whose label
// starts with the file's first line, once the progress shows it, waits while
// the file holds that line, so that a test sees the stage it means however
// fast the machine (it rewrites the line to hold a later stage, or removes
// the file to let every stage run).
void hold_stage_for_tests(const std::string& label) {
  const char* gate = std::getenv("CORVANE_TEST_HOLD_STAGE");
  if (!gate || !*gate) return;
  for (;;) {
    std::ifstream in(gate);
    std::string held;
    if (!in || !std::getline(in, held) || held.empty() || label.rfind(held, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

UploadProgress::UploadProgress() {
  import.on_phase = [this](Phase p) {
    const std::string label = phase_label(p);
    open_stage(label, 0, 0, p == Phase::CheckingSigns || p == Phase::ReadingRows, p == Phase::RebuildingCombined);
    hold_stage_for_tests(label);
  };
}

void UploadProgress::close_stage_locked(Clock::time_point now) {
  if (!current_) return;
  current_->seconds = seconds_between(current_->began, now);
  if (current_->reading) current_->rows = import.rows_read.load();
  if (current_->writing) current_->rows = import.new_rows.load();
  done_.push_back(std::move(*current_));
  current_.reset();
}

void UploadProgress::open_stage(const std::string& label, int step, int steps, bool reading, bool writing) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = Clock::now();
  close_stage_locked(now);
  current_ = Stage{label, step, steps, now};
  current_->reading = reading;
  current_->writing = writing;
}

void UploadProgress::begin(std::string label, int step, int steps) {
  open_stage(label, step, steps, false, false);
  hold_stage_for_tests(label);
}

void UploadProgress::finish(bool ok) {
  std::lock_guard<std::mutex> lk(mu_);
  close_stage_locked(Clock::now());
  ok_ = ok;
}

nlohmann::json UploadProgress::to_json() const {
  std::lock_guard<std::mutex> lk(mu_);
  nlohmann::json done = nlohmann::json::array();
  for (const auto& s : done_) {
    nlohmann::json e = {{"label", s.label}, {"seconds", s.seconds}};
    if (s.reading) e["rows"] = s.rows;
    if (s.writing) e["rows_written"] = s.rows;
    done.push_back(std::move(e));
  }
  nlohmann::json stage = nullptr;
  if (current_) {
    stage = {{"label", current_->label},
             {"step", current_->step},
             {"steps", current_->steps},
             {"seconds", seconds_between(current_->began, Clock::now())}};
    if (current_->reading) {
      stage["rows_read"] = import.rows_read.load();
      stage["bytes_read"] = import.bytes_read.load();
      stage["bytes_total"] = import.bytes_total.load();
    }
    if (current_->writing) {
      // Each new row counts once, as its share of the writes is done (it is
      // written to the combined and to the consolidated rows).
      const std::int64_t rows = import.new_rows.load(), writes = import.rows_written.load(),
                         expected = import.rows_total.load();
      stage["rows_written"] = expected > 0 ? std::min(rows, rows * writes / expected) : rows;
      stage["rows_total"] = rows;
    }
  }
  return {{"done", std::move(done)},
          {"finished", ok_.has_value()},
          {"ok", ok_ ? nlohmann::json(*ok_) : nlohmann::json(nullptr)},
          {"stage", std::move(stage)}};
}

std::shared_ptr<UploadProgress> track_upload(const std::optional<std::string>& upload_id, const char* first_stage) {
  if (!upload_id || !well_formed(*upload_id)) return nullptr;
  auto p = std::make_shared<UploadProgress>();
  if (first_stage) p->begin(first_stage);
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.by_id.count(*upload_id) == 0) r.order.push_back(*upload_id);
  r.by_id[*upload_id] = p;
  while (r.order.size() > kKept) {
    r.by_id.erase(r.order.front());
    r.order.pop_front();
  }
  return p;
}

namespace {

// Answers 200 with `found` false for an id not (or no longer) known, so
// that a client may ask before its upload's request has begun.
void get_upload_progress(const Request& req, httplib::Response& res) {
  const std::string id = req.query("upload_id").value_or("");
  if (!well_formed(id)) throw HttpFailure(400, "upload_id must be 1 to 64 letters, digits, '-' or '_'");
  std::shared_ptr<UploadProgress> p;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.by_id.find(id);
    if (it != r.by_id.end()) p = it->second;
  }
  json answer = p ? json(p->to_json()) : json::object();
  answer["success"] = true;
  answer["upload_id"] = id;
  answer["found"] = p != nullptr;
  send_json(res, answer);
}

}  // namespace

void register_upload_progress_route() { bind_handler("get_upload_progress", get_upload_progress); }

}  // namespace corvane::server
