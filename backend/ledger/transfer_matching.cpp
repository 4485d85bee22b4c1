// Transfer matching and DataSummarizer::refresh_transfer_transactions.
#include "ledger/transfer_matching.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/clock.h"
#include "ledger/data_summarizer.h"
#include "ledger/frame_writer.h"
#include "ledger/refresh_state.h"

namespace corvane::ledger {

namespace {

// Money that leaves one account and arrives in the other: one amount below
// zero, the other above (after the import's card sign convention, a card
// payment is positive and a purchase negative).
bool opposite_signs(double a, double b) { return (a < 0.0 && b > 0.0) || (a > 0.0 && b < 0.0); }

double power_of_ten(int decimals) {
  if (decimals < -9 || decimals > 9) throw std::invalid_argument("amount_round_decimals must lie in -9..9");
  double p = 1.0;
  for (int i = 0; i < std::abs(decimals); ++i) p *= 10.0;
  return decimals < 0 ? 1.0 / p : p;
}

}  // namespace

std::optional<std::int64_t> transfer_amount_key(double amount, int decimals) {
  double scale = power_of_ten(decimals);
  if (!std::isfinite(amount)) return std::nullopt;
  double scaled = std::nearbyint(std::fabs(amount) * scale);
  if (!(scaled < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(scaled);
}

double transfer_amount_from_key(std::int64_t key, int decimals) {
  double scale = power_of_ten(decimals);
  return static_cast<double>(key) / scale;
}

std::vector<TransferMatch> match_transfer_candidates(const std::vector<TransferCandidate>& a,
                                                     const std::vector<TransferCandidate>& b, int day_window) {
  if (a.empty() || b.empty()) return {};  // a profile of one account kind: nothing to pair
  // The rows of b by amount key, each group by day.
  std::unordered_map<std::int64_t, std::vector<const TransferCandidate*>> by_key;
  by_key.reserve(b.size());
  for (const auto& r : b) by_key[r.amount_key].push_back(&r);
  for (auto& [key, rows] : by_key)
    std::sort(rows.begin(), rows.end(), [](const auto* x, const auto* y) { return x->day < y->day; });

  std::vector<TransferMatch> out;
  const std::chrono::days window{day_window};
  for (const auto& left : a) {
    auto it = by_key.find(left.amount_key);
    if (it == by_key.end()) continue;
    const auto& rows = it->second;
    auto from = std::lower_bound(rows.begin(), rows.end(), left.day - window,
                                 [](const TransferCandidate* r, Day d) { return r->day < d; });
    for (auto r = from; r != rows.end() && (*r)->day <= left.day + window; ++r) {
      const TransferCandidate& right = **r;
      if (right.hash_id == left.hash_id || !opposite_signs(left.amount, right.amount)) continue;
      bool swap = right.hash_id < left.hash_id;
      const TransferCandidate& l = swap ? right : left;
      const TransferCandidate& g = swap ? left : right;
      TransferMatch m;
      m.left_hash_id = l.hash_id;
      m.left_account_type = l.account_type;
      m.right_hash_id = g.hash_id;
      m.right_account_type = g.account_type;
      m.amount_key = left.amount_key;
      m.left_day = l.day;
      m.right_day = g.day;
      m.days_diff = std::abs((left.day - right.day).count());
      out.push_back(std::move(m));
    }
  }
  std::sort(out.begin(), out.end(), [](const TransferMatch& x, const TransferMatch& y) {
    if (x.left_hash_id != y.left_hash_id) return x.left_hash_id < y.left_hash_id;
    return x.right_hash_id < y.right_hash_id;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const TransferMatch& x, const TransferMatch& y) {
                          return x.left_hash_id == y.left_hash_id && x.right_hash_id == y.right_hash_id;
                        }),
            out.end());
  return out;
}

namespace {

std::vector<TransferCandidate> candidates_of(const Snapshot& s, std::string_view account_type, int decimals) {
  std::vector<TransferCandidate> out;
  if (s.empty() || !s.has_hash_id || !s.has_institution_name || !s.has_date || !s.has_amount ||
      !s.has_description)
    return out;
  out.reserve(s.rows.size());
  for (const auto& r : s.rows) {
    if (!r.hash_id || !r.date || !r.amount) continue;
    auto day = read_day(*r.date);
    if (!day) continue;
    auto key = transfer_amount_key(*r.amount, decimals);
    if (!key) continue;
    out.push_back(TransferCandidate{*r.hash_id, account_type, r.institution_name, *day, *r.amount,
                                    r.description.value_or(""), *key});
  }
  return out;
}

// The automatic verdict merged into transfer_transactions. Only the computed
// columns are written, from the row's own manual columns inside the write
// transaction, so a mark or unmark made at any time is never lost.
void merge_transfer_flags(DatabaseManager& m, const std::vector<std::string>& matched) {
  db::Connection& c = m.conn();
  const std::int64_t profile = m.profile_id();
  m.create_transfer_table();
  db::Transaction tx(c);
  // Consolidated rows that are current before the merge stay current when
  // their transfer flags are brought along below (only is_transfer depends
  // on this table); otherwise the caller rebuilds them.
  const bool consolidated_current =
      refresh_state::is_current(c, profile, refresh_state::Scope::Consolidated);
  c.exec("DROP TABLE IF EXISTS temp.transfer_matched_hashes");
  c.exec("CREATE TEMP TABLE transfer_matched_hashes (hash_id TEXT PRIMARY KEY)");
  {
    auto ins = c.prepare("INSERT OR IGNORE INTO temp.transfer_matched_hashes (hash_id) VALUES (?)");
    for (const auto& h : matched) {
      ins.reset();
      ins.bind_all(h);
      ins.run();
    }
  }
  try {
    c.execute(
        "UPDATE transfer_transactions SET auto_transfer_flag = "
        "(hash_id IN (SELECT hash_id FROM temp.transfer_matched_hashes)) WHERE profile_id = ?",
        profile);
  } catch (const std::exception& e) {
    std::cerr << "[ledger] transfer matching: clearing the automatic flags failed: " << e.what() << std::endl;
  }
  c.exec("SAVEPOINT transfer_flag_write");
  try {
    c.execute(
        "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag, manual_transfer, "
        "auto_transfer_flag, manual_transfer_removal) "
        "SELECT ?, hash_id, 1, 0, 1, 0 FROM temp.transfer_matched_hashes WHERE true ORDER BY hash_id "
        "ON CONFLICT (profile_id, hash_id) DO UPDATE SET auto_transfer_flag = 1, "
        "transfer_flag = CASE WHEN COALESCE(manual_transfer_removal, 0) <> 0 THEN 0 ELSE 1 END",
        profile);
    c.exec("RELEASE transfer_flag_write");
  } catch (const std::exception& e) {
    c.exec("ROLLBACK TO transfer_flag_write");
    c.exec("RELEASE transfer_flag_write");
    // An older table without the manual columns or the unique key: the
    // effective flag alone, never over a person's unmark.
    std::cerr << "[ledger] transfer matching: full flag write failed (" << e.what()
              << "); writing the transfer flag alone" << std::endl;
    bool has_removal = c.column_exists("transfer_transactions", "manual_transfer_removal");
    auto upd = c.prepare(std::string("UPDATE transfer_transactions SET transfer_flag = 1 WHERE profile_id = ? AND "
                                     "hash_id = ?") +
                         (has_removal ? " AND COALESCE(manual_transfer_removal, 0) = 0" : ""));
    auto exists = c.prepare("SELECT 1 FROM transfer_transactions WHERE profile_id = ? AND hash_id = ?");
    auto ins = c.prepare("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (?, ?, 1)");
    for (const auto& h : matched) {
      exists.reset();
      exists.bind_all(profile, h);
      bool present = exists.step();
      exists.reset();
      if (present) {
        upd.reset();
        upd.bind_all(profile, h);
        upd.run();
      } else {
        ins.reset();
        ins.bind_all(profile, h);
        ins.run();
      }
    }
  }
  try {
    c.execute(
        "UPDATE transfer_transactions SET auto_transfer_flag = 0, transfer_flag = CASE WHEN "
        "COALESCE(manual_transfer, 0) <> 0 AND COALESCE(manual_transfer_removal, 0) = 0 THEN 1 ELSE 0 END "
        "WHERE profile_id = ? AND (hash_id IS NULL OR hash_id NOT IN (SELECT hash_id FROM "
        "temp.transfer_matched_hashes))",
        profile);
  } catch (const std::exception& e) {
    std::cerr << "[ledger] transfer matching: resetting unmatched flags failed: " << e.what() << std::endl;
  }
  c.exec("DROP TABLE IF EXISTS temp.transfer_matched_hashes");
  if (consolidated_current) {
    try {
      c.exec("SAVEPOINT transfer_consolidated");
      c.execute(
          "UPDATE all_actual_transactions SET is_transfer = COALESCE((SELECT CASE WHEN tr.transfer_flag IS NOT NULL "
          "AND tr.transfer_flag <> 0 THEN 1 ELSE 0 END FROM transfer_transactions tr WHERE tr.profile_id = "
          "all_actual_transactions.profile_id AND tr.hash_id = all_actual_transactions.hash_id), 0) "
          "WHERE profile_id = ?1 AND (is_transfer IS NULL OR is_transfer <> 0 OR hash_id IN (SELECT hash_id FROM "
          "transfer_transactions WHERE profile_id = ?1 AND transfer_flag IS NOT NULL AND transfer_flag <> 0))",
          profile);
      refresh_state::mark_current(c, profile, refresh_state::Scope::Consolidated);
      c.exec("RELEASE transfer_consolidated");
    } catch (const std::exception& e) {
      c.exec("ROLLBACK TO transfer_consolidated");
      c.exec("RELEASE transfer_consolidated");
      std::cerr << "[ledger] transfer matching: updating the consolidated flags failed: " << e.what() << std::endl;
    }
  }
  tx.commit();
}

}  // namespace

TransferRefreshResult DataSummarizer::refresh_transfer_transactions(int day_window, int amount_round_decimals) {
  power_of_ten(amount_round_decimals);  // rejects an unusable precision before anything is written
  auto checking = candidates_of(checking_snapshot(), "checking_account", amount_round_decimals);
  auto card = candidates_of(credit_card_snapshot(), "credit_card", amount_round_decimals);
  auto investment = candidates_of(investment_snapshot(), "investment_account", amount_round_decimals);

  // Card against checking, investment against checking, investment against
  // card; a pair already found in an earlier list is recorded once.
  struct Stamped {
    TransferMatch match;
    std::string refreshed_at;
  };
  std::vector<Stamped> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  const std::pair<const std::vector<TransferCandidate>*, const std::vector<TransferCandidate>*> lists[] = {
      {&card, &checking}, {&investment, &checking}, {&investment, &card}};
  for (const auto& [a, b] : lists) {
    auto found = match_transfer_candidates(*a, *b, day_window);
    const std::string stamp = clock::utc_timestamp();
    for (auto& m : found) {
      if (!seen.emplace(m.left_hash_id, m.right_hash_id).second) continue;
      pairs.push_back({std::move(m), stamp});
    }
  }

  Table matches({{"left_hash_id", ColumnType::Text},
                 {"left_account_type", ColumnType::Text},
                 {"right_hash_id", ColumnType::Text},
                 {"right_account_type", ColumnType::Text},
                 {"amount_abs_round", ColumnType::Real},
                 {"left_date", ColumnType::Text},
                 {"right_date", ColumnType::Text},
                 {"days_diff", ColumnType::Integer},
                 {"refreshed_at", ColumnType::Text}});
  matches.reserve(pairs.size());
  for (const auto& [m, stamp] : pairs)
    matches.add_row({Value(m.left_hash_id), Value(m.left_account_type), Value(m.right_hash_id),
                     Value(m.right_account_type), Value(transfer_amount_from_key(m.amount_key, amount_round_decimals)),
                     Value(day_text(m.left_day)), Value(day_text(m.right_day)), Value(m.days_diff), Value(stamp)});

  // Every transaction of a pair once, from the first candidate row carrying
  // its hash (checking, then card, then investment).
  std::set<std::string> flagged;
  for (const auto& [m, stamp] : pairs) {
    flagged.insert(m.left_hash_id);
    flagged.insert(m.right_hash_id);
  }
  Table detailed({{"hash_id", ColumnType::Text},
                  {"account_type", ColumnType::Text},
                  {"institution_name", ColumnType::Text},
                  {"date", ColumnType::Text},
                  {"amount", ColumnType::Real},
                  {"description", ColumnType::Text},
                  {"refreshed_at", ColumnType::Text}});
  if (!pairs.empty()) {
    const std::string stamp = clock::utc_timestamp();
    std::set<std::string> taken;
    for (const auto* list : {&checking, &card, &investment})
      for (const auto& c : *list)
        if (flagged.count(c.hash_id) && taken.insert(c.hash_id).second)
          detailed.add_row({Value(c.hash_id), Value(c.account_type), Value(c.institution_name), Value(day_text(c.day)),
                            Value(c.amount), Value(c.description), Value(stamp)});
  }

  TransferRefreshResult result;
  result.match_pairs =
      _persist_profile_partition(matches, "transfer_transaction_matches", {"profile_id", "left_hash_id", "right_hash_id"});
  result.flagged_transactions =
      _persist_profile_partition(detailed, "transfer_transactions_detailed", {"profile_id", "hash_id"});

  std::vector<std::string> matched;
  matched.reserve(detailed.row_count());
  for (const auto& r : detailed.rows()) matched.push_back(r[0].as_text());
  DatabaseManager& writer = _get_insert_manager();
  merge_transfer_flags(writer, matched);
  try {
    // A full rebuild unless the merge already brought the rows along.
    writer.refresh_all_transactions_table();
  } catch (const std::exception& e) {
    std::cerr << "[ledger] transfer matching: rebuilding the consolidated rows failed: " << e.what() << std::endl;
  }
  return result;
}

}  // namespace corvane::ledger
