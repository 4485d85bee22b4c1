#include "server/upload_routes.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "common/allocator.h"
#include "common/text.h"
#include "common/yaml_plain.h"
#include "ledger/accounting_engine.h"
#include "ledger/account_types.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/derived_stamp.h"
#include "ledger/database_manager.h"
#include "ledger/field_mapping.h"
#include "ledger/held_institutions.h"
#include "server/db_pool.h"
#include "server/derived_refresh.h"
#include "server/forecast_settings.h"
#include "server/http.h"
#include "server/import_turn.h"
#include "server/ledger_data_routes.h"
#include "server/profile_rows.h"
#include "server/request_body.h"
#include "server/request_values.h"
#include "server/scenario_selection.h"
#include "server/switch_warmup.h"
#include "server/upload_progress.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidAccountType =
    "Invalid account type. Must be one of: checking_account, credit_card, investment_account, "
    "investment_account_balance_statement";

// Removes the upload's temporary file when the request's work ends, on every
// way out (the request removes it again at its end; a second removal of a
// missing file is harmless).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// The form's mapping, in the order the form gives it (the order in which a
// message names its missing columns): entries whose value is neither null
// nor blank, as texts; none when nothing is left. An unknown field key is
// bad input.
std::optional<ledger::FieldMapping> mapping_of(const nlohmann::ordered_json& object) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) continue;
    std::string column = it->is_string() ? it->get<std::string>() : value_text(json(*it));
    if (text::strip(column).empty()) continue;
    pairs.emplace_back(it.key(), std::move(column));
  }
  if (pairs.empty()) return std::nullopt;
  try {
    return ledger::FieldMapping::from_pairs(pairs);
  } catch (const ledger::UnknownFieldKey& e) {
    throw HttpFailure(400, e.what());
  }
}

// The uploaded file's own name as messages show it: its last path component
// as the client sent it, at most 120 characters.
std::string shown_file_name(const std::string& sent) {
  const auto slash = sent.find_last_of("/\\");
  const std::string name = leading_chars(text::strip(slash == std::string::npos ? sent : sent.substr(slash + 1)), 120);
  return name.empty() ? "the uploaded file" : name;
}

// The failure text of an import with the temporary file's path (should any
// message still carry it) replaced by the file's own name: no answer shows
// where the server keeps its copy.
[[noreturn]] void rethrow_without_path(std::exception_ptr failure, const fs::path& temp, const std::string& name) {
  const std::string text = failure_text(failure);
  if (text.find(temp.string()) == std::string::npos) std::rethrow_exception(failure);
  std::string shown = text;
  for (auto at = shown.find(temp.string()); at != std::string::npos; at = shown.find(temp.string(), at + name.size()))
    shown.replace(at, temp.string().size(), name);
  throw std::runtime_error(shown);
}

// The upload's turn among the server's imports, its progress saying that
// it waits while an earlier import runs.
ImportTurn import_turn_of(UploadProgress* progress) {
  return ImportTurn([progress] {
    if (progress) progress->begin("Waiting for an earlier import to finish");
  });
}

void upload_transactions(const Request& req, httplib::Response& res) {
  const std::int64_t pid = written_profile_id(req);

  // The form, checked in order before anything is stored.
  const UploadedFile* file = req.is_multipart() ? req.form_file("file") : nullptr;
  if (!file) throw HttpFailure(400, "No file provided");
  RemoveOnExit remove_upload(file->path);
  if (file->filename.empty()) throw HttpFailure(400, "No file selected");
  const std::string typed_institution = text::strip(req.form_text("institution_name").value_or(""));
  if (typed_institution.empty()) throw HttpFailure(400, "Institution name is required");
  const std::string account_type_text = req.form_text("account_type").value_or("");
  if (account_type_text.empty()) throw HttpFailure(400, "Account type is required");
  const std::optional<ledger::AccountType> account_type = ledger::parse_account_type(account_type_text);
  if (!account_type) throw HttpFailure(400, kInvalidAccountType);
  std::optional<ledger::FieldMapping> mapping;
  if (auto raw = req.form_text("field_mapping"); raw && !raw->empty()) {
    bool too_deep = false;
    std::optional<json> parsed = parse_request_json(*raw, &too_deep);
    if (too_deep) throw HttpFailure(400, "field_mapping is nested too deeply");
    if (!parsed) throw HttpFailure(400, "field_mapping must be valid JSON");
    if (!parsed->is_object()) throw HttpFailure(400, "field_mapping must be a JSON object of field -> CSV column");
    mapping = mapping_of(nlohmann::ordered_json::parse(*raw));
  }
  const bool refresh_now = req.form_text("postprocess").value_or("1") != "0";
  const bool balance_steps = *account_type == ledger::AccountType::InvestmentAccountBalanceStatement ||
                             req.form_text("force_balance_refresh").value_or("") == "1";
  const std::string name = shown_file_name(file->filename);

  // The profile is not deleted while its rows are written and refreshed.
  ProfileWriteHold hold(pid);
  if (!profile_exists(pid)) throw HttpFailure(404, "Profile not found");
  // Whatever the import stored, also when it then failed, the profile's
  // ledger answer is read again (also when the refresh was deferred).
  // After a refresh that rebuilt the rollups from every stored row, only the
  // transaction rows are read again.
  struct InvalidateOnExit {
    std::int64_t pid;
    bool rollups_current = false;
    ~InvalidateOnExit() {
      try {
        if (rollups_current)
          request_ledger_cache(pid)->invalidate_transactions();
        else
          request_ledger_cache(pid)->invalidate();
      } catch (...) {
      }
    }
  } invalidate{pid};

  UploadProgressScope progress(track_upload(req.query("upload_id")));
  ImportTurn turn = import_turn_of(progress.get());
  if (progress.get()) progress.get()->begin("Opening the ledger");
  std::int64_t count = 0;
  ledger::ImportReport report;
  try {
    ImportTurn::wait_for_writers(request_db_path());
    ledger::DatabaseInsertManager manager(request_db_path(), {}, Value(pid));
    if (progress.get()) manager.set_import_progress(&progress.get()->import);
    try {
      // A name that differs from a configured or held one only in case or
      // spacing is that institution: its rows join the ones held.
      const std::string institution =
          ledger::stored_institution_name(manager.conn(), pid, typed_institution, manager.config());
      count = manager.import_statement(*account_type, institution, file->path, mapping, name);
      report = manager.last_import_report();
    } catch (...) {
      manager.close();
      throw;
    }
    manager.close();
  } catch (const std::exception& e) {
    // Another program's write outlasted the minute: the import's
    // transaction never began, so nothing of the file is stored.
    if (db::is_busy_failure(e)) {
      res.set_header("Retry-After", "60");
      throw HttpFailure(503, kImportBusyRefusal);
    }
    rethrow_without_path(std::current_exception(), file->path, name);
  } catch (...) {
    rethrow_without_path(std::current_exception(), file->path, name);
  }
  forecast_follows_ledger(pid);
  std::vector<std::string> details;
  if (refresh_now) details = _run_post_upload_refresh(pid, balance_steps, progress.get(), &invalidate.rollups_current);
  settle_large_log();
  std::int64_t unreadable_cells = 0;
  for (const auto& cells : report.unreadable) unreadable_cells += cells.count;
  json also_held = json::array();
  for (const auto& also : report.also_held)
    also_held.push_back({{"institution", also.institution}, {"rows", also.rows}});
  progress.done();
  // Besides the count: the lines left out (no date or amount to read), the
  // file's rows that other institutions already hold, whether its dates
  // were read day first, and all of that as notes a person reads.
  send_json(res, {{"success", true},
                  {"message", fmt::format("Successfully uploaded {} new record(s)", count)},
                  {"count", count},
                  {"details", details},
                  {"rows", report.rows},
                  {"skipped_rows", report.left_out_count},
                  {"left_out", report.left_out},
                  {"unreadable_cells", unreadable_cells},
                  {"also_held", also_held},
                  {"day_first", report.day_first},
                  {"warnings", ledger::import_notes(name, report)}});
}

void finalize_upload_transactions(const Request& req, httplib::Response& res) {
  // Missing, undeclared or malformed bodies and falsy JSON values count as
  // an empty object; any other value that is not an object is refused.
  const json& payload = object_body(req, FalsyBody::Empty);
  auto it = payload.find("include_balance_steps");
  const bool balance_steps = it != payload.end() && json_truthy(*it);
  const std::int64_t pid = written_profile_id(req);
  ProfileWriteHold hold(pid);
  if (!profile_exists(pid)) throw HttpFailure(404, "Profile not found");
  UploadProgressScope progress(track_upload(req.query("upload_id")));
  ImportTurn turn = import_turn_of(progress.get());
  bool rollups_current = false;
  std::vector<std::string> details = _run_post_upload_refresh(pid, balance_steps, progress.get(), &rollups_current);
  settle_large_log();
  if (rollups_current)
    request_ledger_cache(pid)->invalidate_transactions();
  else
    request_ledger_cache(pid)->invalidate();
  progress.done();
  send_json(res, {{"success", true}, {"details", details}});
}

// The configuration, and the largest statement upload the server takes, so
// that a form can refuse a larger file before it sends it.
void get_statement_config(const Request&, httplib::Response& res) {
  send_json(res, {{"success", true},
                  {"config", statement_config(app_paths::statement_parser_config_path())},
                  {"upload_limit_bytes", kUploadBodyLimit}});
}

// The institutions the request profile's statements are held under, each
// account type with the column mapping of its last upload (null when none
// was kept), for the upload forms to offer.
void get_held_institutions(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  json institutions = json::array();
  if (pid > 0) {
    auto lease = lease_connection();
    const json config = statement_config(app_paths::statement_parser_config_path());
    for (const auto& held : ledger::held_institutions(*lease, pid)) {
      json accounts = json::array();
      for (const auto& a : held.accounts) {
        json mapping = nullptr;
        if (a.mapping) {
          mapping = json::object();
          for (const auto& [key, column] : a.mapping->entries()) mapping[std::string(ledger::field_key_name(key))] = column;
        }
        accounts.push_back({{"account_type", ledger::account_type_name(a.account_type)},
                            {"field_mapping", std::move(mapping)},
                            {"uploaded_at", a.uploaded_at.empty() ? json(nullptr) : json(a.uploaded_at)}});
      }
      institutions.push_back({{"name", held.name},
                              {"configured", config.is_object() && config.contains(held.name)},
                              {"account_types", std::move(accounts)}});
    }
  }
  send_json(res, {{"success", true}, {"institutions", std::move(institutions)}});
}

void get_institutions(const Request&, httplib::Response& res) {
  send_json(res,
            {{"success", true}, {"institutions", get_available_institutions(app_paths::statement_parser_config_path())}});
}

std::optional<nlohmann::ordered_json> load_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return yaml_plain::load_file(path);
}

}  // namespace

std::vector<std::string> _run_post_upload_refresh(std::int64_t profile_id, bool include_balance_steps,
                                                  UploadProgress* progress, bool* rollups_current) {
  const fs::path db = request_db_path();
  std::vector<std::string> out;
  bool rollups_kept = false;
  auto failed = [](std::string_view what) {
    return fmt::format("{}: {}", what, failure_text(std::current_exception()));
  };
  const int steps = include_balance_steps ? 6 : 4;
  // Each step begins with the memory the steps before it freed given back,
  // so that the largest step, not their sum, decides what the upload holds.
  auto step = [&](int n, const char* label) {
    release_freed_memory();
    if (progress) progress->begin(label, n, steps);
  };

  // 1. Combined tables of every account type, then the consolidated rows.
  step(1, "Rebuilding the combined tables");
  try {
    ledger::DatabaseInsertManager manager(db, {}, Value(profile_id));
    manager.refresh_all_combined_transactions();
    manager.close();
  } catch (...) {
    out.push_back(failed("Post-upload combined transactions refresh failed"));
  }

  // 2. Transfers, then the rollups. Both store their stamps, so that the
  // next start neither matches again nor recomputes the rollups while
  // nothing they read has changed.
  step(2, "Detecting transfers");
  try {
    // The profile's ledger opened and set up first, as for a summariser: a
    // file that cannot be opened fails both as one step.
    ledger::DatabaseManager(db, {}, Value(profile_id)).close();
    try {
      ledger::derived_stamp::refresh_transfers_unless_current(db, profile_id);
      out.emplace_back("Post-upload refresh completed (transfers)");
    } catch (...) {
      out.push_back(failed("Post-upload transfer detection failed"));
    }
    step(3, "Building balance & cashflow rollups");
    // Every ledger row is written by now (the gains and shadow rows below
    // clear the mark again): what the cache and the forecast read from here
    // on is watched, so that a switch back keeps what they hold while it is
    // current. The cache's transaction rows are read again in any case.
    auto cache = ledger::DataCache::get(profile_id, db.string());
    cache->invalidate();
    note_ledger_read(profile_id, db);
    // The ledger cache's own computation: the same series tables, and its
    // layer stored for the next start.
    cache->refresh_rollups();
    rollups_kept = !include_balance_steps;
    out.emplace_back("Post-upload refresh completed (rollups)");
  } catch (...) {
    out.push_back(failed("Post-upload refresh failed (transfers/rollups)"));
  }

  // 3. The forecast, rebuilt at once from the saved settings, and held as a
  // warm-up holds it.
  step(4, "Rebuilding the forecast");
  try {
    warm_forecast(profile_id, db, false);
    out.emplace_back("Post-upload forecast refresh completed");
  } catch (...) {
    out.push_back(failed("Post-upload forecast refresh failed"));
  }

  // 4. Gains, then shadow rows (which copy the gains).
  if (include_balance_steps) {
    step(5, "Refreshing unrealized gains");
    try {
      const std::int64_t days = ledger::UnrealizedGainsDetector(db, Value(profile_id)).refresh_unrealized_gains();
      out.push_back(fmt::format("Unrealized gains refreshed ({} day(s))", days));
    } catch (...) {
      out.push_back(failed("Unrealized gains refresh failed"));
    }
    step(6, "Rebuilding split/amortized transactions");
    try {
      const std::int64_t rows = ledger::TransactionSplitter(db, Value(profile_id)).refresh_shadow_transactions();
      out.push_back(fmt::format("Shadow transactions refreshed ({} shadow row(s))", rows));
    } catch (...) {
      out.push_back(failed("Shadow transactions refresh failed"));
    }
  }
  if (rollups_current) *rollups_current = rollups_kept;
  return out;
}

std::vector<std::string> get_available_institutions(const fs::path& config_path) {
  std::vector<std::string> out;
  auto config = load_config(config_path);
  if (!config || !config->is_object()) return out;
  for (auto it = config->begin(); it != config->end(); ++it) out.push_back(it.key());
  return out;
}

json statement_config(const fs::path& config_path) {
  auto config = load_config(config_path);
  if (!config || config->is_null()) return json::object();
  // The answer's keys ascend (json sorts them); the file's order is kept only
  // by the institutions list.
  return json::parse(config->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void register_upload_routes() {
  bind_handler("upload_transactions", upload_transactions);
  bind_handler("finalize_upload_transactions", finalize_upload_transactions);
  bind_handler("get_statement_config", get_statement_config);
  bind_handler("get_institutions", get_institutions);
  bind_handler("get_held_institutions", get_held_institutions);
  register_upload_progress_route();
}

}  // namespace corvane::server
