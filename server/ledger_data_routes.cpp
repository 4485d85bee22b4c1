#include "server/ledger_data_routes.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "appstate/scenario_gate.h"
#include "common/sqlite.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "server/change_marks.h"
#include "server/derived_refresh.h"
#include "ledger/derived_pipeline.h"
#include "server/event_server.h"
#include "server/http.h"
#include "server/log.h"
#include "server/profile_rows.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// ---- rollup tables written later ----
//
// A ledger read that computed its rollups while another write (an import
// into another profile) held the database answered without writing them;
// one thread computes and writes them for each such profile once the
// database is free, one profile at a time, each once however often it was
// handed over meanwhile.

struct LaterRollups {
  std::mutex mu;
  std::condition_variable handed_over;
  std::deque<std::pair<std::int64_t, std::string>> queue;
  bool running = false;
};

LaterRollups& later_rollups() {
  static LaterRollups l;
  return l;
}

// Waits until no connection holds the database for writing (true), or the
// database is gone or unusable (false).
bool wait_until_writable(const std::string& db_path) {
  for (;;) {
    try {
      db::Connection conn(fs::path(db_path), db::OpenMode::ReadWrite);  // waits as long as its busy wait allows
      conn.exec("BEGIN IMMEDIATE");
      conn.exec("ROLLBACK");
      return true;
    } catch (const db::DbError& e) {
      const int code = e.code() & 0xFF;
      if (code != SQLITE_BUSY && code != SQLITE_LOCKED) return false;
    }
  }
}

void write_later_rollups() {
  pthread_setname_np(pthread_self(), "rollup-writer");
  LaterRollups& l = later_rollups();
  for (;;) {
    std::pair<std::int64_t, std::string> next;
    {
      std::unique_lock lk(l.mu);
      l.handed_over.wait(lk, [&] { return !l.queue.empty(); });
      next = l.queue.front();
      l.queue.pop_front();
    }
    const auto& [profile_id, db_path] = next;
    try {
      if (!wait_until_writable(db_path)) continue;
      // The profile is not deleted meanwhile; a deleted one gets no rows.
      ProfileWriteHold hold(profile_id);
      {
        db::Connection conn(fs::path(db_path), db::OpenMode::ReadOnly);
        if (!profile_row_exists(conn, profile_id)) continue;
      }
      ledger::DataCache::get(profile_id, db_path)->refresh_rollups();
    } catch (...) {
      print_line(fmt::format("[ledger] The rollups of profile {} could not be written: {}", profile_id,
                             failure_text(std::current_exception())));
    }
  }
}

void hand_rollups_to_later_writer(std::int64_t profile_id, const std::string& db_path) {
  LaterRollups& l = later_rollups();
  std::lock_guard lk(l.mu);
  const std::pair<std::int64_t, std::string> item{profile_id, db_path};
  if (std::find(l.queue.begin(), l.queue.end(), item) == l.queue.end()) l.queue.push_back(item);
  if (!l.running) {
    l.running = true;
    std::thread(write_later_rollups).detach();  // lives as long as the process
  }
  l.handed_over.notify_one();
}

// The texts of an answer taken in order against the byte range a request
// asked for, [offset, end).
struct RangeSlicer {
  std::size_t offset, end;
  std::size_t pos = 0;  // answer offset of the next text
  // Cuts `text` to its part within the range (empty before it); false once
  // the texts lie past it.
  bool within(std::string_view& text) {
    const std::size_t from = pos, to = pos + text.size();
    pos = to;
    if (to <= offset) {
      text = {};
      return true;
    }
    if (from >= end) return false;
    text = text.substr(offset > from ? offset - from : 0);
    if (to > end) text = text.substr(0, text.size() - (to - end));
    return true;
  }
};

// Sends the answer's text straight from the cache's layers: no copy of the
// whole text is made per request (at 50000 rows it is tens of MB, whose fresh
// pages cost more than the serialising). The grid rows come as texts of a
// block of rows each, written as they are; the small pieces between them are
// gathered so that the layer writes few, large pieces.
// `head`, when given, opens the answer's object in place of its own "{" (a
// first member and its comma, `{"as_of_change_mark":"…",`: its key sorts
// before every other, so that the keys stay ascending).
void send_ledger_answer(httplib::Response& res, std::shared_ptr<const ledger::LedgerDataResponse> answer,
                        std::string head = {}) {
  constexpr std::size_t kDirect = 16 * 1024;  // pieces this large are written without a copy
  const std::size_t size = answer->text_size() + (head.empty() ? 0 : head.size() - 1);
  // The status is left to the HTTP layer: 200, or 206 for a range.
  res.set_content_provider(
      size, "application/json",
      [answer, head = std::move(head)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string small;
        small.reserve(kDirect);
        RangeSlicer range{offset, offset + length};
        bool ok = true;
        auto flush = [&] {
          if (!small.empty()) ok = sink.write(small.data(), small.size());
          small.clear();
          return ok;
        };
        bool opened = head.empty();
        answer->for_each_text_piece([&](std::string_view piece) {
          if (!opened) {
            // The answer's own "{" gives way to the head.
            opened = true;
            if (!piece.empty() && piece.front() == '{') piece.remove_prefix(1);
            std::string_view opening = head;
            if (!range.within(opening)) return false;
            small.append(opening);
            if (piece.empty()) return true;
          }
          if (!range.within(piece)) return false;
          if (piece.size() >= kDirect) return flush() && (ok = sink.write(piece.data(), piece.size()));
          if (small.size() + piece.size() > kDirect && !flush()) return false;
          small.append(piece);
          return true;
        });
        return flush();
      });
}

// A page of older rows this large gives the memory it took back to the
// system once it is sent.
constexpr std::size_t kLargePage = 8u << 20;

// Sends a page of older rows as its rows' texts stand in the page, each
// written once into the connection (a page of 50000 rows is some 28 MB; a
// whole answer assembled beside it would hold it twice more).
void send_transaction_page(httplib::Response& res, std::shared_ptr<const ledger::TransactionPage> page) {
  const std::string head = "{\"success\":true,\"transactions\":{\"data\":[";
  const std::string tail = "],\"offset\":" + std::to_string(page->offset) +
                           ",\"total_rows\":" + std::to_string(page->total_rows) + "}}";
  const std::size_t size = head.size() + page->rows_text_size() + tail.size();
  if (size > kLargePage) request_control::release_memory_after_answer();
  res.set_content_provider(
      size, "application/json",
      [page, head, tail](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        constexpr std::size_t kPiece = 64 * 1024;  // rows gathered into writes of about this size
        std::string piece;
        piece.reserve(kPiece * 2);
        RangeSlicer range{offset, offset + length};
        bool ok = true;
        auto put = [&](std::string_view text) {
          if (!range.within(text)) return false;
          piece.append(text);
          if (piece.size() >= kPiece) {
            ok = sink.write(piece.data(), piece.size());
            piece.clear();
          }
          return ok;
        };
        bool first = true;
        if (put(head))
          page->for_each_row([&](std::string_view row) {
            if (!first && !put(",")) return false;
            first = false;
            return put(row);
          });
        if (ok && range.pos <= range.end) put(tail);
        if (ok && !piece.empty()) ok = sink.write(piece.data(), piece.size());
        return ok;
      });
}

// A ledger read under the scenario pause (no new scenario cell starts while
// it runs), answered with the cache's own text.
template <class Read>
void ledger_read(const Request& req, httplib::Response& res, std::string_view op, Read&& read) {
  auto timer = make_timer(op, &req);
  timer->mark("request received");
  try {
    std::shared_ptr<const ledger::LedgerDataResponse> answer;
    // The mark before the figures (see server/change_marks.h).
    const std::string head =
        "{\"as_of_change_mark\":" + dump_json(json(ledger_change_mark(profile_id_from_request(req)))) + ",";
    {
      appstate::ForegroundSection pause(appstate::scenario_gate());
      // A profile an earlier process left out of date (killed after rows
      // were stored) is brought up to date before its first read.
      catch_up_derived_data(profile_id_from_request(req), request_db_path());
      auto cache = request_ledger_cache(profile_id_from_request(req));
      answer = std::make_shared<const ledger::LedgerDataResponse>(read(*cache, timer.get()));
    }
    timer->done("response jsonify");
    send_ledger_answer(res, std::move(answer), head);
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

void get_data(const Request& req, httplib::Response& res) {
  const std::int64_t limit = transactions_limit_from_query(req.query("transactions_limit"));
  ledger_read(req, res, "api.data",
              [&](ledger::DataCache& cache, StepTimer* t) { return cache.get_data(limit, t); });
}

// A grid day as the rows carry it: YYYY-MM-DD.
bool is_grid_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// GET /api/data/transactions: grid rows older than those the cache holds (or
// any rows), read from the database in the grid's order, at most `limit` (at
// most 50000, the default). Where the page starts: after the row named by
// `after_row` (its `row_id`) and `after_date` (its date; absent or empty for
// a row without one), so that rows added meanwhile before it neither repeat
// nor hide rows after it; else after `offset` rows (default 0). The answer:
// `transactions` with `data`, `offset` (the rows before the page's first one
// now) and the profile's `total_rows`.
void get_data_transactions(const Request& req, httplib::Response& res) {
  auto read_count = [&](const char* key, std::int64_t fallback) {
    const auto text = req.query(key);
    const auto n = text ? integer_text(*text) : std::nullopt;
    return n ? *n : fallback;
  };
  const auto offset = static_cast<std::size_t>(std::clamp<std::int64_t>(read_count("offset", 0), 0, INT32_MAX));
  const auto limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(read_count("limit", ledger::MAX_TRANSACTIONS_LIMIT), 1, ledger::MAX_TRANSACTIONS_LIMIT));
  std::optional<ledger::GridPlace> after;
  if (auto row = req.query("after_row")) {
    after = ledger::GridPlace{std::nullopt, *row};
    if (auto day = req.query("after_date"); day && !day->empty()) {
      if (!is_grid_day(*day)) throw HttpFailure(400, "after_date must be the row's date, written YYYY-MM-DD");
      after->day = *day;
    }
  }
  auto timer = make_timer("api.data.transactions", &req);
  timer->mark("request received");
  ledger::TransactionPage page;
  try {
    appstate::ForegroundSection pause(appstate::scenario_gate());
    const std::string db = request_db_path().string();
    const std::int64_t pid = profile_id_from_request(req);
    page = after ? ledger::read_transaction_page(db, pid, *after, limit)
                 : ledger::read_transaction_page(db, pid, offset, limit);
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
  timer->done("response jsonify");
  send_transaction_page(res, std::make_shared<const ledger::TransactionPage>(std::move(page)));
}

void get_data_rollups(const Request& req, httplib::Response& res) {
  ledger_read(req, res, "api.data.rollups", [](ledger::DataCache& cache, StepTimer* t) { return cache.get_rollups(t); });
}

void save_data(const Request& req, httplib::Response& res) {
  // Every edit route has written its change already: only the badge's
  // counter goes back to 0.
  request_ledger_cache(profile_id_from_request(req))->acknowledge_save();
  send_json(res, {{"success", true}, {"unsaved_count", 0}});
}

// The ledger's edit counter, whether the profile's forecast service holds a
// forecast the database does not (what Save would write), and the marks
// the pages compare with those of the figures they drew.
void data_status(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  auto cache = request_ledger_cache(pid);
  const std::int64_t n = cache->unsaved_count();
  const bool forecast = forecast::ForecastService::unsaved_forecast(pid, request_db_path());
  const ChangeMarks marks = change_marks(pid);
  // Until a refresh of every derived step succeeds after a failed one (or
  // after an upload whose refresh is still to come), the balances and the
  // forecast do not include every stored row.
  const bool stale = ledger::pipeline::out_of_date(request_db_path(), pid);
  send_json(res, {{"success", true},
                  {"unsaved_count", n},
                  {"has_unsaved_changes", n > 0},
                  {"forecast_unsaved", forecast},
                  {"change_mark", marks.ledger},
                  {"forecast_mark", marks.forecast},
                  {"derived_out_of_date", stale}});
}

void refresh(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.refresh", &req);
  timer->mark("request received");
  const std::int64_t pid = profile_id_from_request(req);
  ledger::pipeline::RunResult refreshed;
  try {
    appstate::ScenarioGate& gate = appstate::scenario_gate();
    gate.drain();
    timer->mark("scenario queue drained");
    // After the cell in flight, if any; none starts until the pause ends.
    appstate::ForegroundSection pause(gate, /*wait_for_idle=*/true);
    DerivedRun run;
    run.timer = timer.get();
    refreshed = refresh_derived_data(pid, request_db_path(), run);
    // The next ledger read recomputes both layers.
    request_ledger_cache(pid)->invalidate();
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
  timer->done("response jsonify");
  const auto failure = refresh_failure(refreshed, "The stored rows are unchanged");
  json answer = {{"success", !failure},
                 {"message", failure ? failure->message : std::string("Data refreshed successfully")},
                 {"details", details_of(refreshed, DetailWords::AfterRefresh)},
                 {"refresh", refresh_json(refreshed)}};
  if (failure) answer["error"] = failure->message;
  send_json(res, answer, failure ? failure->status : 200);
}

}  // namespace

std::shared_ptr<ledger::DataCache> request_ledger_cache(std::int64_t profile_id) {
  return ledger::DataCache::get(profile_id, request_db_path().string());
}

std::int64_t transactions_limit_from_query(const std::optional<std::string>& value) {
  std::int64_t limit = ledger::DEFAULT_TRANSACTIONS_LIMIT;
  if (value) {
    if (auto n = integer_text(*value)) limit = *n;
  }
  return std::clamp<std::int64_t>(limit, 0, ledger::MAX_TRANSACTIONS_LIMIT);
}

void register_ledger_data_routes() {
  ledger::DataCache::set_later_rollup_writer(hand_rollups_to_later_writer);
  bind_handler("get_data", get_data);
  bind_handler("get_data_rollups", get_data_rollups);
  bind_handler("get_data_transactions", get_data_transactions);
  bind_handler("save_data", save_data);
  bind_handler("data_status", data_status);
  bind_handler("refresh", refresh);
}

}  // namespace corvane::server
