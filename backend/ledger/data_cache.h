// The in-memory ledger answer of one (profile, database file) pair.
//
// The answer is kept in two layers that are recomputed independently when
// marked dirty: the rollup layer (ten chart and summary series with their
// totals) and the transaction layer (the cash-flow categories and up to
// MAX_TRANSACTIONS_LIMIT grid rows). Every figure comes from DataSummarizer.
// Small inline edits mark only the rollup layer dirty; transfer and
// stock-sale marks patch the cached rows in place. Grid rows are kept as their JSON text only.
// Answers handed out never change afterwards.
//
// Thread-safe: the registry has its own mutex; each instance guards its
// layers with one mutex held for a whole read, including any recompute.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/step_timer.h"

namespace corvane::db {
class Connection;
}

namespace corvane::ledger {

class DataSummarizer;
struct TransactionRow;

// Rows of the grid given when the caller names no limit, and the most the
// transaction layer loads (and a caller may ask for).
inline constexpr std::int64_t DEFAULT_TRANSACTIONS_LIMIT = 20000;
inline constexpr std::int64_t MAX_TRANSACTIONS_LIMIT = 50000;

struct RollupLayer;
struct TransactionLayer;
struct RollupHistory;

// The series tables the rollup layer's computation writes for a profile.
inline constexpr std::string_view ROLLUP_TABLES[] = {
    "credit_card_summary_by_day",        "credit_card_balance_by_day",        "checking_account_balance_by_day",
    "checking_account_balance_by_month", "investment_account_balance_by_day", "daily_total_balances",
    "total_income_by_day",               "income_by_day",                     "expenses_by_day"};

// One ledger answer: the rollup entries, and for get_data also
// `cashflow_categories` and `transactions` (newest first, cut to the
// requested limit), and `success` true. Non-finite numbers are null.
class LedgerDataResponse {
 public:
  LedgerDataResponse();
  ~LedgerDataResponse();
  LedgerDataResponse(const LedgerDataResponse&);
  LedgerDataResponse& operator=(const LedgerDataResponse&);

  // The whole answer as one JSON object, the keys of every object in
  // ascending order (the order of every JSON answer of the server).
  nlohmann::ordered_json to_json() const;
  // The same as compact JSON text in the same key order, assembled from
  // parts serialised when the layers were computed.
  std::string dump() const;
  // The same text as consecutive pieces (views into the answer's layers,
  // valid while the answer lives), so that it can be sent without being
  // assembled; `fn` returns false to stop. text_size() is their total size.
  void for_each_text_piece(const std::function<bool(std::string_view)>& fn) const;
  std::size_t text_size() const;
  // Grid rows in this answer (after the cut); 0 for a rollups-only answer.
  std::size_t transaction_count() const;
  // Grid rows of the profile, the answer's and those older than the cached
  // ones (the answer's `transactions.total_rows`); 0 for a rollups-only answer.
  std::size_t transaction_total() const;
  bool has_transactions() const { return transactions_ != nullptr; }

 private:
  friend class DataCache;
  std::shared_ptr<const RollupLayer> rollups_;
  std::shared_ptr<const TransactionLayer> transactions_;
  std::size_t rows_ = 0;
};

// Rows of a profile's grid read straight from the database, in the grid's
// order: rows `offset` onwards, at most `limit` of them (the older rows
// beyond the ones a cache holds), each as the JSON text an answer carries;
// how many grid rows the profile has; and how many rows come before the
// page's first one in the grid's order. The rows' texts are held once, in
// the order they were read: `for_each_row` gives them in the grid's order,
// so that an answer can be sent without being assembled.
struct TransactionPage {
  std::size_t rows = 0;
  std::size_t total_rows = 0;
  std::size_t offset = 0;

  // Each row's text in the grid's order; `fn` returns false to stop.
  template <class Fn>
  void for_each_row(Fn&& fn) const {
    for (const auto& [at, size] : spans)
      if (!fn(std::string_view(texts).substr(at, size))) return;
  }
  // The rows' texts joined by commas, and that text's size.
  std::string rows_text() const;
  std::size_t rows_text_size() const;

  std::string texts;                                // every row's text, as read
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // where each row's text is, in the grid's order
};
TransactionPage read_transaction_page(const std::string& db_path, std::int64_t profile_id, std::size_t offset,
                                      std::size_t limit);

// A place in the grid that stays where it is when rows are added elsewhere:
// a row by its `row_id` and its grid day (none for a row without a day).
struct GridPlace {
  std::optional<std::string> day;  // YYYY-MM-DD
  std::string row_id;
};
// The rows that follow `after` in the grid's order, at most `limit` of them.
// Rows added or removed before it do not move the page; when `after` is no
// longer among the rows (or names several), the page starts at the first row
// of its day, whose rows a caller may already hold.
TransactionPage read_transaction_page(const std::string& db_path, std::int64_t profile_id, const GridPlace& after,
                                      std::size_t limit);

class DataCache {
 public:
  // The one instance of (profile id, database path), created on first use
  // and kept for the life of the process. Two texts naming one file are two
  // pairs.
  static std::shared_ptr<DataCache> get(std::int64_t profile_id, const std::string& db_path);

  // Drops the instance of the pair from the registry (a deleted profile);
  // holders keep theirs, and the next `get` creates a new one.
  static void remove(std::int64_t profile_id, const std::string& db_path);

  std::int64_t profile_id() const { return profile_id_; }
  const std::string& db_path() const { return db_path_; }

  bool has_unsaved_changes() const { return unsaved_count_.load() > 0; }
  std::int64_t unsaved_count() const { return unsaved_count_.load(); }

  // The full answer, dirty layers recomputed first (rollups, then
  // transactions). `transactions_limit` above 0 keeps that many newest rows
  // (at most MAX_TRANSACTIONS_LIMIT); 0 or below keeps every cached row.
  // A failing recompute throws; its layer stays dirty with its previous
  // content, and after a rollup failure the transaction layer is not tried.
  LedgerDataResponse get_data(std::int64_t transactions_limit = DEFAULT_TRANSACTIONS_LIMIT,
                              StepTimer* timer = nullptr);
  // The rollup entries and `success` only; the transaction layer is neither
  // read nor loaded.
  LedgerDataResponse get_rollups(StepTimer* timer = nullptr);

  void invalidate();
  void invalidate_rollups();
  // Marks the transaction layer dirty and leaves the rollup layer as it is
  // (for a change whose rollups were just computed anew by refresh_rollups).
  void invalidate_transactions();
  // One inline edit: counts it and marks the rollup layer dirty.
  void mark_mutation();
  // One inline edit whose every effect on the answer the caller patches into
  // the cached layers itself (a category change: no rollup reads a
  // category): counted, nothing marked dirty.
  void count_patched_edit() { unsaved_count_.fetch_add(1); }
  void acknowledge_save() { unsaved_count_.store(0); }

  // Set transfer_flag (as a boolean) and is_transfer (1 or 0), or
  // stock_sale_marker (1 or 0), on every cached actual row whose trimmed
  // hash_id is one of `hash_ids` and every cached derived row whose trimmed
  // child_hash_id is one of `child_hash_ids` (ids compared exactly as given):
  // a derived row carries its own marks, not its parent's, as the rows and
  // the series read them. Nothing is recomputed; without a cached
  // transaction layer nothing happens.
  void patch_transfer_flags(const std::vector<std::string>& hash_ids, const std::vector<std::string>& child_hash_ids,
                            bool is_transfer);
  void patch_stock_sale_markers(const std::vector<std::string>& hash_ids,
                                const std::vector<std::string>& child_hash_ids, bool is_stock_sale);

  // After a cash-flow category change has committed: reads the profile's
  // category list again and the cashflow_category of every cached grid row
  // that `affected` selects (together with the other rows of the same
  // transactions) from `conn`, a connection to this cache's database, and
  // patches the rows whose category changed. `affected` is shown each row's
  // hash_id, child_hash_id, is_shadow and cashflow_category (its other
  // fields left empty: the layer keeps rows as their JSON text). Nothing is
  // recomputed; without a cached transaction layer nothing is read.
  void patch_cashflow_categories(db::Connection& conn, const std::function<bool(const TransactionRow&)>& affected);

  // Recompute one layer when it is dirty (the start-up warm-up calls these
  // before the server serves requests). They take the instance lock. The
  // rollups are read back from the database instead when what the last
  // computation stored there is still current.
  void _ensure_rollups(StepTimer* timer = nullptr);
  void _ensure_transactions(StepTimer* timer = nullptr);

  // For a warm-up of a profile whose answer this process may already hold:
  // with `held_current` (nothing the answer was read from has changed since
  // it was read), clean layers are kept as they are and only a dirty one is
  // filled again; otherwise both are filled again, the rollups as the
  // start-up warm-up fills them (from what the last computation stored while
  // that is still current) and the transaction layer read anew. Returns
  // whether both held layers were kept.
  bool rewarm(bool held_current, StepTimer* timer = nullptr);

  // Computes the rollup layer now, as a read that finds it dirty does (the
  // series tables rewritten, the layer stored for the next start to read
  // back while its inputs stay as they are), and keeps it as this cache's
  // layer. For refreshes that rebuild the rollups after changing the rows
  // (and that then read the tables): it waits for another writer as long as
  // the connections' busy wait allows. When the only change since this
  // cache last computed the layer is checking or consolidated rows added
  // (an import's append), only the days from the first of the month of the
  // earliest added row's day on are computed and written again, giving what
  // a computation in full gives.
  void refresh_rollups(StepTimer* timer = nullptr);

  // Reads never wait for another connection's write transaction (an import
  // into another profile): a read that computes its rollups while the
  // database is held for writing answers from what it read and hands the
  // pair to the later writer, which is to call refresh_rollups() of that
  // pair once the database is free. Called with the cache's lock held: it
  // must only note the pair. None set (the default): reads wait as the
  // refreshes do.
  using LaterWriter = std::function<void(std::int64_t profile_id, const std::string& db_path)>;
  static void set_later_rollup_writer(LaterWriter writer);

  DataCache(const DataCache&) = delete;
  DataCache& operator=(const DataCache&) = delete;
  ~DataCache();

 private:
  DataCache(std::int64_t profile_id, std::string db_path);
  // `may_use_stored`: a layer stored by an earlier computation may stand in
  // for this one when it is current (at start-up; a request that finds the
  // layer dirty was told that something changed, and computes it).
  std::shared_ptr<const RollupLayer> ensure_rollups_locked(StepTimer* timer, bool may_use_stored = false);
  std::shared_ptr<const TransactionLayer> ensure_transactions_locked(StepTimer* timer);
  // `read`: for a read (see set_later_rollup_writer).
  std::shared_ptr<const RollupLayer> recompute_rollups(StepTimer* timer, bool may_use_stored, bool read);
  // The layer stored by the last computation when nothing it read or wrote
  // has changed since, else null. With the layer, what it was computed from
  // is taken up as history_ when it was stored beside it and no row has been
  // added since.
  std::shared_ptr<const RollupLayer> stored_rollups();
  // Before a computation reads: the stored layer is dropped and the inputs
  // watched from here on; false when that could not be written (`briefly`:
  // within a read's short wait for another writer).
  // `history`, when given, is filled with what the rows were as the
  // computation begins (see RollupHistory).
  bool expect_rollups(bool briefly, RollupHistory* history);
  // After it: the series tables the summariser kept are written, and the
  // layer is stored when the inputs were watched (`marked`) and did not
  // change meanwhile, in one transaction; false when another writer held the
  // database beyond the short wait (`briefly`), and nothing is written.
  // `history` (when given) is completed when the layer was stored and no row
  // changed since expect_rollups, and reset otherwise.
  bool write_rollups(DataSummarizer& s, const RollupLayer& layer, bool marked, bool briefly,
                     std::unique_ptr<RollupHistory>& history);
  // The layer computed from history_ and the rows added since, written as a
  // computation writes it; null (nothing written) when anything else changed.
  std::shared_ptr<const RollupLayer> extend_rollups(StepTimer* timer);
  std::shared_ptr<const TransactionLayer> recompute_transactions(StepTimer* timer);

  const std::int64_t profile_id_;
  const std::string db_path_;
  std::mutex lock_;
  bool rollups_dirty_ = true;
  // A change was reported since the last computation (the stored layer is
  // then not looked at by a read).
  bool rollups_changed_ = false;
  bool transactions_dirty_ = true;
  std::shared_ptr<const RollupLayer> cached_rollups_;
  std::shared_ptr<const TransactionLayer> cached_transactions_;
  // What the last computation of the rollups by this cache read, to add
  // rows appended since; none when it cannot serve.
  std::unique_ptr<RollupHistory> history_;
  std::atomic<std::int64_t> unsaved_count_{0};
};

}  // namespace corvane::ledger
