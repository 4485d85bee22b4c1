#include "server/upload_routes.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/allocator.h"
#include "common/text.h"
#include "ledger/account_types.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/field_mapping.h"
#include "ledger/held_institutions.h"
#include "ledger/statement_guess.h"
#include "ledger/statement_layouts.h"
#include "ledger/statement_rows.h"
#include "server/db_pool.h"
#include "server/derived_refresh.h"
#include "server/failure_cause.h"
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

std::optional<nlohmann::ordered_json> load_config(const fs::path& path);
void say_missing_config(json& answer, const fs::path& path);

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
// nor blank; none when nothing is left. A column name that is no text and
// an unknown field key are bad input, named "field_mapping.<key>".
std::optional<ledger::FieldMapping> mapping_of(const nlohmann::ordered_json& object) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) continue;
    const std::string field = "field_mapping." + it.key();
    if (!it->is_string()) throw BodyShapeError(field, "text", json(*it));
    std::string column = it->get<std::string>();
    if (text::strip(column).empty()) continue;
    if (!ledger::parse_field_key(it.key()))
      throw BodyShapeError::refused_value(field, ledger::UnknownFieldKey(it.key()).what());
    pairs.emplace_back(it.key(), std::move(column));
  }
  if (pairs.empty()) return std::nullopt;
  return ledger::FieldMapping::from_pairs(pairs);
}

// The form's `field_mapping`: the JSON text of an object of field key and
// column name, each entry read as mapping_of reads it; none when the form
// has none or it is empty.
std::optional<ledger::FieldMapping> form_mapping(const Request& req) {
  auto raw = req.form_text("field_mapping");
  if (!raw || raw->empty()) return std::nullopt;
  bool too_deep = false;
  std::optional<json> parsed = parse_request_json(*raw, &too_deep);
  if (too_deep) throw BodyShapeError::refused_value("field_mapping", "field_mapping is nested too deeply");
  if (!parsed) throw BodyShapeError::refused_value("field_mapping", "field_mapping must be valid JSON");
  if (!parsed->is_object())
    throw BodyShapeError::refused_value("field_mapping", "field_mapping must be a JSON object of field -> CSV column");
  return mapping_of(nlohmann::ordered_json::parse(*raw));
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
// where the server keeps its copy. A fault of the file stays the person's
// (400).
[[noreturn]] void rethrow_without_path(std::exception_ptr failure, const fs::path& temp, const std::string& name) {
  const std::string text = failure_text(failure);
  if (text.find(temp.string()) == std::string::npos) std::rethrow_exception(failure);
  std::string shown = text;
  for (auto at = shown.find(temp.string()); at != std::string::npos; at = shown.find(temp.string(), at + name.size()))
    shown.replace(at, temp.string().size(), name);
  if (classify_failure(failure).status == 400) throw HttpFailure(400, shown);
  throw std::runtime_error(shown);
}

// Test hook: CORVANE_TEST_KILL_AFTER_UPLOAD_COMMIT=1 ends the process with
// SIGKILL once an upload's rows are committed and before their derived data
// is built (a power cut or kill -9 there). Read once.
void after_upload_commit() {
  static const bool kill_here = [] {
    const char* v = std::getenv("CORVANE_TEST_KILL_AFTER_UPLOAD_COMMIT");
    return v && std::string_view(v) == "1";
  }();
  if (!kill_here) return;
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
}

// The order a file's slash dates were read in ("day_first", "month_first";
// null for a file without them), and what decided it ("cells", "file",
// "chosen", "remembered", "unknown"; null likewise).
json date_order_json(const ledger::DateReading& dates) {
  if (dates.from == ledger::DateOrderFrom::None) return nullptr;
  return ledger::date_order_name(dates.order);
}
json date_order_from_json(const ledger::DateReading& dates) {
  if (dates.from == ledger::DateOrderFrom::None) return nullptr;
  return ledger::date_order_from_name(dates.from);
}

// The convention of a card file's signs chosen for it: "auto" (or nothing)
// leaves it to the file (and the institution's last choice).
std::optional<ledger::SignConvention> sign_choice(std::string_view text) {
  const std::string choice = text::strip(text);
  if (choice.empty() || choice == "auto") return std::nullopt;
  if (auto c = ledger::parse_sign_convention(choice)) return c;
  throw HttpFailure(400, "sign_convention must be auto, charges_negative or charges_positive");
}

// The convention a card file's signs were read by ("charges_negative",
// "charges_positive") and why, in a person's words; null for the other
// kinds and for money in two columns.
void put_signs(json& answer, const std::optional<ledger::SignReading>& signs) {
  answer["sign_convention"] = signs ? json(ledger::sign_convention_name(signs->convention)) : json(nullptr);
  answer["sign_convention_from"] = signs ? json(signs->reason) : json(nullptr);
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
  const std::optional<ledger::FieldMapping> mapping = form_mapping(req);
  // The order of the file's slash dates when the person chose it.
  std::optional<ledger::DateOrder> date_order;
  if (auto order = req.form_text("date_order"); order && !text::strip(*order).empty()) {
    date_order = ledger::parse_date_order(text::strip(*order));
    if (!date_order) throw HttpFailure(400, "date_order must be day_first or month_first");
  }
  const std::optional<ledger::SignConvention> signs = sign_choice(req.form_text("sign_convention").value_or(""));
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
      count = manager.import_statement(*account_type, institution, file->path, mapping, name, date_order, signs);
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
  after_upload_commit();
  // Stored with the rows, and said to this process: out of date until their
  // refresh (now, or the batch's finalize) succeeds.
  ledger::pipeline::mark_out_of_date(request_db_path(), pid);
  forecast_follows_ledger(pid);
  ledger::pipeline::RunResult refreshed;
  if (refresh_now) refreshed = refresh_after_upload(pid, balance_steps, progress.get(), &invalidate.rollups_current);
  settle_large_log();
  std::int64_t unreadable_cells = 0;
  for (const auto& cells : report.unreadable) unreadable_cells += cells.count;
  json also_held = json::array();
  for (const auto& also : report.also_held)
    also_held.push_back({{"institution", also.institution}, {"rows", also.rows}});
  progress.done();
  // Besides the count: the lines left out (no date or amount to read), the
  // file's rows that other institutions already hold, whether its dates
  // were read day first, and all of that as notes a person reads; and each
  // refresh step's outcome. The rows stay stored when a step failed, and
  // the answer says that the derived data is not up to date.
  const auto failure =
      refresh_failure(refreshed, fmt::format("{} new record(s) from {} are stored", count, name));
  json answer = {{"success", !failure},
                 {"message", failure ? failure->message : fmt::format("Successfully uploaded {} new record(s)", count)},
                 {"count", count},
                 {"details", details_of(refreshed, DetailWords::AfterUpload)},
                 {"refresh", refresh_json(refreshed)},
                 {"rows", report.rows},
                 {"skipped_rows", report.left_out_count},
                 {"left_out", report.left_out},
                 {"unreadable_cells", unreadable_cells},
                 {"also_held", also_held},
                 {"day_first", report.day_first()},
                 {"date_order", date_order_json(report.dates)},
                 {"date_order_from", date_order_from_json(report.dates)},
                 {"warnings", ledger::import_notes(name, report)}};
  if (failure) answer["error"] = failure->message;
  // A card file of one amount column: the convention its signs were read by, and why.
  if (report.signs) put_signs(answer, report.signs);
  send_json(res, answer, failure ? failure->status : 200);
}

void finalize_upload_transactions(const Request& req, httplib::Response& res) {
  // Missing, undeclared or malformed bodies and falsy JSON values count as
  // an empty object; any other value that is not an object is refused.
  const json& payload = object_body(req, FalsyBody::Empty);
  const bool balance_steps = yes_no_member(payload, "include_balance_steps", false);
  const std::int64_t pid = written_profile_id(req);
  ProfileWriteHold hold(pid);
  if (!profile_exists(pid)) throw HttpFailure(404, "Profile not found");
  UploadProgressScope progress(track_upload(req.query("upload_id")));
  ImportTurn turn = import_turn_of(progress.get());
  bool rollups_current = false;
  const ledger::pipeline::RunResult refreshed =
      refresh_after_upload(pid, balance_steps, progress.get(), &rollups_current);
  settle_large_log();
  if (rollups_current)
    request_ledger_cache(pid)->invalidate_transactions();
  else
    request_ledger_cache(pid)->invalidate();
  progress.done();
  const auto failure = refresh_failure(refreshed, "The rows are stored");
  json answer = {{"success", !failure},
                 {"details", details_of(refreshed, DetailWords::AfterUpload)},
                 {"refresh", refresh_json(refreshed)}};
  if (failure) {
    answer["error"] = failure->message;
    answer["message"] = failure->message;
  }
  send_json(res, answer, failure ? failure->status : 200);
}

// The configuration, and the largest statement upload the server takes, so
// that a form can refuse a larger file before it sends it; without the file,
// an empty one and `problem`, why.
void get_statement_config(const Request&, httplib::Response& res) {
  const fs::path path = app_paths::statement_parser_config_path();
  json answer = {{"success", true}, {"config", statement_config(path)}, {"upload_limit_bytes", kUploadBodyLimit}};
  say_missing_config(answer, path);
  send_json(res, answer);
}

// The institutions the request profile's statements are held under, each
// account type with the column mapping of its last upload (null when none
// was kept), for the upload forms to offer.
void get_held_institutions(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  json institutions = json::array();
  if (pid > 0) {
    auto lease = lease_connection();
    // The held institutions are listed whatever the configuration: one that
    // cannot be read configures none of them (its own routes say why).
    json config = json::object();
    try {
      config = statement_config(app_paths::statement_parser_config_path());
    } catch (const resources::ResourceFileError&) {
    }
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
                            {"uploaded_at", a.uploaded_at.empty() ? json(nullptr) : json(a.uploaded_at)},
                            {"date_order", a.date_order ? json(ledger::date_order_name(*a.date_order)) : json(nullptr)},
                            {"sign_convention",
                             a.sign_convention ? json(ledger::sign_convention_name(*a.sign_convention)) : json(nullptr)}});
      }
      institutions.push_back({{"name", held.name},
                              {"configured", config.is_object() && config.contains(held.name)},
                              {"account_types", std::move(accounts)}});
    }
  }
  send_json(res, {{"success", true}, {"institutions", std::move(institutions)}});
}

// The most of a file's start a preview reads: a few hundred rows, enough for
// the order of its dates and the sign of its amounts.
constexpr std::size_t kPreviewHeadBytes = 128 * 1024;
constexpr std::size_t kPreviewRows = 5;

// The start of a file as the Upload page shows it before sending it (a JSON
// body: `head`, the file's first characters, `complete` when they are the
// whole file, `file_name`): which line is its header (a title or summary
// may stand above it; a file whose first line is a transaction has none, and
// its columns go by place; so has one whose first transaction stands below
// title lines, answered as `title_lines`), the columns and first rows, and
// the configured layout its columns set apart, if any. Given `account_type` and a
// `field_mapping` (with `institution_name` and `date_order` when chosen),
// also the first rows as the import would store them (date as read, signed
// amount, description), the lines it would leave out, the order of its
// dates and what decided it, and a note when the layout turns the signs of
// a file whose amounts look signed already; or, as `problem`, what the
// import would refuse the file for. A card file's answer says the
// convention its signs are read by (`sign_convention`, chosen as
// `sign_convention` in the body, else remembered or read from the rows) and
// why (`sign_convention_from`), and `amount_note` when the amount mapped is
// one side of money written in two columns. A file that is no
// comma-separated text, or that holds the rows of several accounts, is
// answered only with `file_problem`, what it is.
void preview_upload(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  // The file's lines as they are (not trimmed); the preview needs them.
  std::optional<std::string> given_head = text_as_sent(body, "head");
  if (!given_head) throw BodyShapeError("head", "text", nullptr);
  std::string head = std::move(*given_head);
  bool complete = yes_no_member(body, "complete", false);
  if (head.size() > kPreviewHeadBytes) {
    head.resize(kPreviewHeadBytes);
    complete = false;
  }
  if (!complete) {
    const std::size_t end = head.find_last_of('\n');
    head.resize(end == std::string::npos ? 0 : end + 1);
  }
  const std::string name = shown_file_name(strict_text(body, "file_name"));
  // Every member is read before the first answer.
  std::string type_text = strict_text(body, "account_type");
  const json* mapping_value = object_member(body, "field_mapping");
  // Its entries too, whether or not the rows are read by it.
  if (mapping_value) (void)mapping_of(nlohmann::ordered_json::parse(mapping_value->dump()));
  std::string institution = strict_text(body, "institution_name");
  const std::string order = strict_text(body, "date_order");
  const std::string sign = strict_text(body, "sign_convention");
  // The file's columns and rows are shown whatever the configuration; one
  // that is missing or cannot be read guesses nothing, and the answer says
  // why (`config_problem`).
  const fs::path config_path = app_paths::statement_parser_config_path();
  nlohmann::ordered_json ordered_config = nlohmann::ordered_json::object();
  std::optional<std::string> config_problem;
  try {
    if (auto read = load_config(config_path); read && read->is_object())
      ordered_config = std::move(*read);
    else if (!read)
      config_problem = ledger::ConfigNotFoundError(config_path).what();
  } catch (const resources::ResourceFileError& e) {
    config_problem = e.what();
  }
  const json config =
      json::parse(ordered_config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  // Text that is not comma-separated (UTF-16, columns between semicolons)
  // is said as what it is: the import refuses it so.
  if (auto why = ledger::text_not_comma_separated(head)) {
    send_json(res, {{"success", true}, {"header_line", nullptr}, {"columns", json::array()}, {"file_problem", *why}});
    return;
  }

  // The lines as the importer reads them (blanks after a comma skipped):
  // the first ones for the header and the rows shown, every one for the
  // guess, which reads the rows' cells.
  const ledger::FirstLines first = ledger::first_lines(head, std::numeric_limits<std::size_t>::max());
  const std::vector<std::vector<std::string>>& lines = first.cells;
  const std::vector<std::size_t>& line_numbers = first.numbers;
  json answer = {{"success", true}};
  if (config_problem) answer["config_problem"] = without_machine_paths(*config_problem);
  if (lines.empty()) {
    answer["header_line"] = nullptr;
    answer["columns"] = json::array();
    send_json(res, answer);
    return;
  }
  const ledger::HeaderPlace place = ledger::find_header(lines, config);
  // A file of several accounts' rows is refused as a whole, as the import
  // refuses it.
  if (place.index == 0 && !place.headerless)
    if (std::string several = ledger::several_accounts(head, true, "This file"); !several.empty()) {
      send_json(res,
                {{"success", true}, {"header_line", nullptr}, {"columns", json::array()}, {"file_problem", several}});
      return;
    }
  json columns = json::array(), first_cells = json::array(), samples = json::array();
  if (place.headerless) {
    for (std::size_t i = 0; i < lines[place.index].size(); ++i) {
      columns.push_back(ledger::column_by_place(i));
      first_cells.push_back(lines[place.index][i]);
    }
  } else if (place.index == 0) {
    // The names the importer reads, repeated ones told apart as it does.
    ledger::read_statement_text(head, [&](const std::vector<std::string>& names) {
      for (const auto& n : names) columns.push_back(n);
      return ledger::HeaderUse::Refused;
    }, [](std::vector<std::string>&, std::size_t) {});
  } else {
    for (const auto& cell : lines[place.index]) columns.push_back(text::strip(cell));
  }
  const std::size_t first_row = place.headerless ? place.index : place.index + 1;
  for (std::size_t i = first_row; i < lines.size() && samples.size() < kPreviewRows; ++i) samples.push_back(lines[i]);
  // Title lines above a file's transactions (which have no header line),
  // each as its cells.
  json titles = json::array();
  if (place.headerless)
    for (std::size_t i = 0; i < place.index; ++i) titles.push_back(ledger::line_text(lines[i]));
  answer["title_lines"] = std::move(titles);
  answer["header_line"] = line_numbers[place.index];
  answer["first_line"] = line_numbers.front();
  answer["headerless"] = place.headerless;
  answer["columns"] = std::move(columns);
  answer["first_cells"] = std::move(first_cells);
  answer["samples"] = std::move(samples);
  answer["detected"] = place.layout ? json{{"institution", place.layout->institution},
                                           {"account_type", place.layout->account_type}}
                                    : json(nullptr);

  // The guess of the file's institution, account type and columns (for what
  // the request chose), and of each choice the form offers.
  if (!type_text.empty() && !ledger::parse_account_type(type_text)) throw HttpFailure(400, kInvalidAccountType);
  const std::int64_t pid = profile_id_from_request(req);
  nlohmann::ordered_json mapping_object =
      mapping_value ? nlohmann::ordered_json::parse(mapping_value->dump()) : nlohmann::ordered_json(nullptr);
  if (!mapping_value) {
    ledger::GuessedFile file;
    for (const auto& c : answer["columns"]) file.header.push_back(c.get<std::string>());
    file.samples.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row, lines.size())), lines.end());
    std::vector<ledger::RememberedLayout> remembered;
    if (pid > 0) {
      auto lease = lease_connection();
      remembered = ledger::remembered_layouts(ledger::held_institutions(*lease, pid));
    }
    ledger::GuessChoice choice;
    if (!institution.empty()) choice.institution = institution;
    if (!type_text.empty()) {
      choice.account_type = type_text;
      choice.type_chosen = true;
    }
    nlohmann::ordered_json choices;
    const ledger::StatementGuess guess = ledger::guess_with_choices(file, config, remembered, choice, choices);
    answer["guess"] = json::parse(ledger::guess_json(guess).dump());
    answer["guesses"] = json::parse(choices.dump());
    // The rows read as guessed.
    institution = guess.institution;
    type_text = guess.account_type;
    mapping_object = ledger::mapping_json(guess.mapping);
  }
  // The rows as the import would store them, for the account type and mapping.
  if (type_text.empty()) {
    send_json(res, answer);
    return;
  }
  const auto account_type = ledger::parse_account_type(type_text);
  if (!account_type) throw HttpFailure(400, kInvalidAccountType);
  const auto mapping = mapping_of(mapping_object);
  if (!mapping) {
    send_json(res, answer);
    return;
  }
  std::optional<ledger::DateOrder> chosen;
  if (!order.empty()) {
    chosen = ledger::parse_date_order(order);
    if (!chosen) throw HttpFailure(400, "date_order must be day_first or month_first");
  }
  ledger::SignStart sign_start;
  sign_start.chosen = sign_choice(sign);
  ledger::DateReading dates;
  if (chosen) {
    dates.order = *chosen;
    dates.from = ledger::DateOrderFrom::Chosen;
  }
  if (!institution.empty() && pid > 0) {
    auto lease = lease_connection();
    institution = ledger::stored_institution_name(*lease, pid, institution, ordered_config);
    if (!chosen)
      if (auto remembered = ledger::remembered_date_order(*lease, pid, institution, *account_type)) {
        dates.order = *remembered;
        dates.from = ledger::DateOrderFrom::Remembered;
      }
    if (!sign_start.chosen && *account_type == ledger::AccountType::CreditCard)
      sign_start.remembered = ledger::remembered_sign_convention(*lease, pid, institution, *account_type);
  }
  sign_start.institution = institution;
  sign_start.configured_positive = ledger::configured_to_invert(ordered_config, institution, "credit_card");
  const bool investment_kind = *account_type == ledger::AccountType::InvestmentAccount ||
                               *account_type == ledger::AccountType::InvestmentAccountBalanceStatement;
  std::optional<std::string> cut_column;
  std::string cut_error;
  if (investment_kind) {
    if (auto d = mapping->get(ledger::FieldKey::Date))
      cut_column = std::string(*d);
    else
      cut_error = "Missing field key 'date_field' in the column mapping for " + institution + " " + type_text;
  }
  json rows = json::array(), left_out = json::array();
  std::vector<ledger::ReadAmount> read_amounts;
  std::int64_t left_out_count = 0;
  bool inverted = false;
  std::optional<ledger::SignReading> signs;
  std::size_t negative = 0, positive = 0;
  double largest_in = 0, largest_out = 0;
  try {
    for (int reading = 0;; ++reading) {
      try {
        rows = json::array();
        read_amounts.clear();
        left_out = json::array();
        left_out_count = 0;
        negative = positive = 0;
        largest_in = largest_out = 0;
        auto reader_of = [&] {
          return ledger::StatementRowReader(*account_type, *mapping, dates, name, cut_column, cut_error);
        };
        ledger::StatementRow row;
        std::string why;
        // A card file's sign, decided as the import decides it (from the
        // rows read here).
        signs = ledger::read_card_signs(head, true, *account_type, *mapping, dates, sign_start, name);
        inverted = signs && signs->turned();
        ledger::StatementRowReader reader = reader_of();
        reader.invert_card_amounts(inverted);
        ledger::read_statement_text(
            head, [&](const std::vector<std::string>& names) { return reader.take_header(names); },
            [&](std::vector<std::string>& fields, std::size_t line) {
              if (!reader.read(fields, line, row, why)) {
                if (left_out.size() < kPreviewRows) left_out.push_back(fmt::format("line {}: {}", line, why));
                ++left_out_count;
                return;
              }
              read_amounts.push_back({row.amount, row.description ? *row.description : std::string()});
              if (row.written < 0) {
                ++negative;
                largest_out = std::max(largest_out, -row.written);
              } else if (row.written > 0) {
                ++positive;
                largest_in = std::max(largest_in, row.written);
              }
              if (rows.size() < kPreviewRows)
                rows.push_back({{"line", line},
                                {"date", row.date},
                                {"amount", row.amount},
                                {"description", row.description ? json(*row.description) : json(nullptr)}});
            });
        reader.throw_refusal();
        dates = reader.finish();
        break;
      } catch (const ledger::ReadDatesAgain& again) {
        if (reading == 2) throw;
        dates = again.reading;
      }
    }
  } catch (const ledger::ReadDatesAgain&) {
    answer["problem"] = name + ": the order of its dates cannot be decided";
    send_json(res, answer);
    return;
  } catch (const std::exception& e) {
    // What the import would answer (missing columns, a mapping it cannot
    // read by, dates of both orders): the file as mapped would be refused.
    answer["problem"] = without_machine_paths(e.what());
    send_json(res, answer);
    return;
  }
  const std::string date_column(mapping->get(ledger::FieldKey::Date).value_or(""));
  answer["institution"] = institution;
  answer["rows"] = std::move(rows);
  answer["left_out"] = std::move(left_out);
  answer["left_out_count"] = left_out_count;
  answer["date_order"] = date_order_json(dates);
  answer["date_order_from"] = date_order_from_json(dates);
  answer["date_note"] = ledger::describe_date_order(name, date_column, dates);
  answer["date_reason"] = ledger::date_order_reason(dates);
  answer["inverted"] = inverted;
  put_signs(answer, signs);
  // Turned signs for a file that looks like a checking account's: most of
  // its amounts negative, and one positive as large as any of them (a
  // salary among purchases).
  std::string sign_note;
  if (inverted && negative >= 2 && negative >= 2 * positive && positive >= 1 && largest_in >= largest_out) {
    std::string shown = institution;
    std::replace(shown.begin(), shown.end(), '_', ' ');
    sign_note = fmt::format(
        "{} credit card statements are read with every sign turned, as their charges are written positive; but {} "
        "of the first {} amounts of {} are negative and {:.2f} is positive, as in a checking account. Stored so, the "
        "{:.2f} would be spending and every purchase a credit: if the file writes money in and out with their signs, "
        "choose the institution it comes from (or \u201cAnother institution\u2026\u201d).",
        shown.empty() ? std::string("These") : shown, negative, negative + positive, name, largest_in, largest_in);
  }
  answer["sign_note"] = sign_note;
  // One side of money written in two columns taken as the amount.
  std::vector<std::string> header_names;
  for (const auto& c : answer["columns"]) header_names.push_back(c.get<std::string>());
  answer["amount_note"] = ledger::one_side_as_amount(*mapping, header_names);
  // A card's rows read as checking: said before upload.
  answer["card_note"] = *account_type == ledger::AccountType::CheckingAccount
                            ? ledger::card_file_note(name, read_amounts, mapping->has(ledger::FieldKey::Balance))
                            : std::string();
  send_json(res, answer);
}

void get_institutions(const Request&, httplib::Response& res) {
  const fs::path path = app_paths::statement_parser_config_path();
  json answer = {{"success", true}, {"institutions", get_available_institutions(path)}};
  say_missing_config(answer, path);
  send_json(res, answer);
}

std::optional<nlohmann::ordered_json> load_config(const fs::path& path) {
  if (ledger::statement_config_missing(path)) return std::nullopt;
  return *ledger::load_statement_config(path);
}

// Why the configuration routes answer no institution although they
// succeed: the file is not there ("Config file not found: <its name>").
// Nothing when it is.
void say_missing_config(json& answer, const fs::path& path) {
  if (ledger::statement_config_missing(path))
    answer["problem"] = without_machine_paths(ledger::ConfigNotFoundError(path).what());
}

}  // namespace

ledger::pipeline::RunResult refresh_after_upload(std::int64_t profile_id, bool include_balance_steps,
                                                 UploadProgress* progress, bool* rollups_current) {
  using ledger::pipeline::Step;
  DerivedRun run;
  run.progress = progress;
  // Gains and the split and amortised rows follow a balance statement (or
  // when asked); a file of transactions changes neither.
  if (!include_balance_steps) run.steps = {Step::Combined, Step::Transfers, Step::Rollups, Step::Forecast};
  ledger::pipeline::RunResult result = refresh_derived_data(profile_id, request_db_path(), run);
  if (rollups_current) {
    const auto* rollups = result.find(Step::Rollups);
    *rollups_current = rollups && rollups->ok;
  }
  return result;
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
  bind_handler("preview_upload", preview_upload);
  register_upload_progress_route();
}

}  // namespace corvane::server
