// How far a statement upload has come, for the Upload page to show while
// the request runs: the client names its request with the query value
// `upload_id` on POST /api/upload-transactions or .../finalize and reads
// GET /api/upload-transactions/progress?upload_id=... meanwhile. A request
// that names no id answers exactly as before and is not tracked.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/database_manager.h"

namespace corvane::server {

// One upload's stages: the import's phases (their counts read from
// `import` while they run), then the refresh's steps.
class UploadProgress {
 public:
  UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // Handed to the importer (DatabaseInsertManager::set_import_progress).
  ledger::ImportProgress import;

  // A stage begins and the one before it ends; `step` of `steps` numbers
  // the refresh's steps (0 of 0 for the import's phases).
  void begin(std::string label, int step = 0, int steps = 0);
  // The request's work has ended.
  void finish(bool ok);

  // {"done": [{"label", "seconds", and "rows" (read) or "rows_written" for
  // the import's stages}...], "finished", "ok" (null
  // while running), "stage": null or {"label", "step", "steps", "seconds",
  // while a statement is read "rows_read", "bytes_read", "bytes_total", and
  // while its combined rows are rebuilt "rows_written", "rows_total"}}.
  nlohmann::json to_json() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Stage {
    std::string label;
    int step = 0, steps = 0;
    Clock::time_point began;
    bool reading = false;  // the import's reading of the rows
    bool writing = false;  // the import's rebuild of the combined and consolidated rows
    double seconds = 0;
    std::int64_t rows = 0;
  };
  void close_stage_locked(Clock::time_point now);
  void open_stage(const std::string& label, int step, int steps, bool reading, bool writing);

  mutable std::mutex mu_;
  std::vector<Stage> done_;
  std::optional<Stage> current_;
  std::optional<bool> ok_;
};

// The record of a request whose query names `upload_id` (1 to 64 letters,
// digits, '-' or '_'), replacing an earlier one of that id, its first stage
// `first_stage` when given; null for a request that names none or an id of
// another form. At most the 64 latest records are kept.
std::shared_ptr<UploadProgress> track_upload(const std::optional<std::string>& upload_id,
                                             const char* first_stage = nullptr);

// Marks the record finished when the request's work ends: ok when done()
// was called, failed on any other way out.
class UploadProgressScope {
 public:
  explicit UploadProgressScope(std::shared_ptr<UploadProgress> p) : p_(std::move(p)) {}
  ~UploadProgressScope() {
    if (p_) p_->finish(ok_);
  }
  UploadProgressScope(const UploadProgressScope&) = delete;
  UploadProgressScope& operator=(const UploadProgressScope&) = delete;
  UploadProgress* get() const { return p_.get(); }
  void done() { ok_ = true; }

 private:
  std::shared_ptr<UploadProgress> p_;
  bool ok_ = false;
};

// GET /api/upload-transactions/progress.
void register_upload_progress_route();

}  // namespace corvane::server
