// Transfer matching and DataSummarizer::refresh_transfer_transactions.
#include "ledger/transfer_matching.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "ledger/data_summarizer.h"
#include "ledger/frame_writer.h"
#include "ledger/ledger_dates.h"
#include "ledger/refresh_state.h"

namespace corvane::ledger {

namespace {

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

namespace {

// One candidate row of a combined table as the pair search holds it: its
// rounded absolute amount, its day, whether money left it (its sign), its
// institution (checking rows only: a number per name) and where it is
// stored. Rows of amount 0 are not held: they have no sign, and a pair needs
// one amount below zero and the other above (after the import's card sign
// convention a card payment is positive and a purchase negative).
struct Key {
  std::int64_t amount_key = 0;
  std::int64_t rowid = 0;
  std::int32_t day = 0;  // days since 1970-01-01
  std::uint32_t institution : 31 = 0;
  std::uint32_t out : 1 = 0;  // amount below zero
};

bool key_before(const Key& a, const Key& b) {
  if (a.amount_key != b.amount_key) return a.amount_key < b.amount_key;
  return a.day < b.day;
}

std::int32_t day_number(Day d) { return static_cast<std::int32_t>(d.time_since_epoch().count()); }

struct Source {
  std::string_view table;         // the combined table
  std::string_view account_type;  // as the match tables name it
};
constexpr Source kSources[] = {{"checking_account_transactions", "checking_account"},
                               {"credit_card_transactions", "credit_card"},
                               {"investment_account_transactions", "investment_account"}};
constexpr std::size_t kCheckingTable = 0, kCardTable = 1, kInvestmentTable = 2;

// The table has every column a candidate row is made of.
bool has_candidate_columns(db::Connection& conn, std::string_view table) {
  if (!conn.table_exists(table)) return false;
  const auto columns = conn.column_names(table);
  for (std::string_view c : {"hash_id", "institution_name", "date", "amount", "description"})
    if (std::find(columns.begin(), columns.end(), c) == columns.end()) return false;
  return true;
}

// A row is a candidate when it has a hash (the query's filter), a date that
// reads as a day and an amount that reads as a number with a key: its day,
// amount and key (the statement's columns `date_col` and `amount_col`).
struct Usable {
  Day day;
  double amount = 0;
  std::int64_t amount_key = 0;
};
std::optional<Usable> usable(db::Statement& st, int date_col, int amount_col, int decimals) {
  if (st.is_null(date_col)) return std::nullopt;
  sqlite3_stmt* raw = st.handle();
  const auto* text = sqlite3_column_text(raw, date_col);
  const auto day = read_day(std::string_view(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(raw, date_col))));
  if (!day) return std::nullopt;
  const auto amount = sqlite3_column_type(raw, amount_col) == SQLITE_FLOAT
                          ? std::optional<double>(sqlite3_column_double(raw, amount_col))
                          : read_number(st.col_value(amount_col));
  if (!amount) return std::nullopt;
  const auto key = transfer_amount_key(*amount, decimals);
  if (!key) return std::nullopt;
  return Usable{*day, *amount, *key};
}

// The keys of the profile's candidate rows of one combined table, in key
// order. The rows are read in storage order and their texts not at all, but
// for the institution when `institutions` is given: each name (and a
// missing one) gets a number of its own, and `institutions` is set to how
// many there are.
std::vector<Key> read_keys(db::Connection& conn, std::string_view table, std::int64_t profile_id, int decimals,
                           std::size_t* institutions = nullptr) {
  std::vector<Key> keys;
  if (institutions) *institutions = 0;
  if (!has_candidate_columns(conn, table)) return keys;
  auto st = conn.prepare(std::string("SELECT rowid, date, amount") + (institutions ? ", institution_name" : "") +
                         " FROM " + db::quote_ident(table) + " NOT INDEXED WHERE profile_id = ? AND hash_id IS NOT NULL");
  st.bind_all(profile_id);
  std::unordered_map<std::string, std::uint32_t> numbers;
  std::string name;
  while (st.step()) {
    const auto u = usable(st, 1, 2, decimals);
    if (!u || u->amount == 0.0) continue;
    Key k{u->amount_key, st.col_int(0), day_number(u->day)};
    k.out = u->amount < 0.0;
    if (institutions) {
      name = st.is_null(3) ? std::string(1, '\0') : st.col_text(3);  // no name: a text no name is
      k.institution = numbers.try_emplace(name, static_cast<std::uint32_t>(numbers.size())).first->second;
    }
    keys.push_back(k);
  }
  if (institutions) *institutions = numbers.size();
  keys.shrink_to_fit();
  std::sort(keys.begin(), keys.end(), key_before);
  return keys;
}

// Whether the table's candidate rows (those with a hash) of the profile name
// two institutions or more (no name counting as one): without that, and
// without card or investment rows, checking rows cannot pair with anything.
// The first candidate's name in ascending order (no name first), then
// whether any candidate's name comes after it: two seeks into the index on
// (profile_id, institution_name), not a pass over every row.
bool names_two_institutions(db::Connection& conn, std::string_view table, std::int64_t profile_id) {
  if (!has_candidate_columns(conn, table)) return false;
  const std::string from = " FROM " + db::quote_ident(table) + " WHERE profile_id = ? AND +hash_id IS NOT NULL";
  auto first = conn.prepare("SELECT institution_name" + from + " ORDER BY institution_name LIMIT 1");
  first.bind_all(profile_id);
  if (!first.step()) return false;
  const Value name = first.col_value(0);
  if (name.is_null()) {
    auto named = conn.prepare("SELECT 1" + from + " AND institution_name IS NOT NULL LIMIT 1");
    named.bind_all(profile_id);
    return named.step();
  }
  auto after = conn.prepare("SELECT 1" + from + " AND institution_name > ? LIMIT 1");
  after.bind_all(profile_id, name);
  return after.step();
}

// A pair the search found, its two rows by table and row id.
struct Found {
  std::size_t table_a, table_b;
  std::int64_t rowid_a, rowid_b;
  std::int64_t amount_key;
  std::int32_t day_a, day_b;
};

// Every row of `a` with every row of `b` of the same key and the other sign,
// at most `window` days apart (inclusive); both lists in key order.
void search(const std::vector<Key>& a, std::size_t table_a, const std::vector<Key>& b, std::size_t table_b,
            int window, std::vector<Found>& out) {
  std::size_t from = 0;  // b's first row that may pair with the current row of a or a later one
  for (const Key& left : a) {
    const Key lowest{left.amount_key, 0, left.day - window};
    while (from < b.size() && key_before(b[from], lowest)) ++from;
    for (std::size_t k = from; k < b.size() && b[k].amount_key == left.amount_key && b[k].day <= left.day + window;
         ++k)
      if (b[k].out != left.out)
        out.push_back(Found{table_a, table_b, left.rowid, b[k].rowid, left.amount_key, left.day, b[k].day});
  }
}

// Money between two checking accounts of the household at two institutions:
// a row out of one and a row of the same key into another, at most `window`
// days apart (inclusive), each row in at most one such pair. Rows of one
// institution never pair (a refund and a purchase of the same size are no
// transfer). Where a row could pair with several, the pairs closest in days
// are taken first, then the earlier ones (by the outgoing row's day, then by
// the rows' order in the table). `keys` in key order.
void search_checking_across_institutions(const std::vector<Key>& keys, std::size_t table, int window,
                                         std::vector<Found>& out) {
  struct Candidate {
    std::int32_t days, out_day;
    std::size_t from, to;  // positions in `keys`: the row out, the row in
  };
  std::vector<Candidate> candidates;
  std::vector<char> taken;
  for (std::size_t begin = 0, end = 0; begin < keys.size(); begin = end) {
    while (end < keys.size() && keys[end].amount_key == keys[begin].amount_key) ++end;
    candidates.clear();
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = i + 1; j < end && keys[j].day <= keys[i].day + window; ++j) {
        if (keys[i].out == keys[j].out || keys[i].institution == keys[j].institution) continue;
        const std::size_t from = keys[i].out ? i : j, to = keys[i].out ? j : i;
        candidates.push_back({keys[j].day - keys[i].day, keys[from].day, from, to});
      }
    if (candidates.empty()) continue;
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.days != b.days) return a.days < b.days;
      if (a.out_day != b.out_day) return a.out_day < b.out_day;
      if (keys[a.from].rowid != keys[b.from].rowid) return keys[a.from].rowid < keys[b.from].rowid;
      return keys[a.to].rowid < keys[b.to].rowid;
    });
    taken.assign(end - begin, 0);
    for (const Candidate& c : candidates) {
      if (taken[c.from - begin] || taken[c.to - begin]) continue;
      taken[c.from - begin] = taken[c.to - begin] = 1;
      const Key &a = keys[c.from], &b = keys[c.to];
      out.push_back(Found{table, table, a.rowid, b.rowid, a.amount_key, a.day, b.day});
    }
  }
}

// A row of a combined table that takes part in a pair, as the match tables
// record it.
struct Flagged {
  std::size_t table = 0;
  std::int64_t rowid = 0;
  std::string hash_id;
  std::optional<std::string> institution_name;
  std::string date_text;  // as stored: the detailed list's order
  Day day;
  double amount = 0;
  std::string description;
  bool candidate = false;  // read as a candidate row
};

// The row of `st` (rowid, hash_id, institution_name, date, amount,
// description) into `r`; false when it is no candidate row.
bool read_flagged(db::Statement& st, int decimals, Flagged& r) {
  if (st.is_null(1)) return false;
  const auto u = usable(st, 3, 4, decimals);
  if (!u) return false;
  r.hash_id = st.col_text(1);
  r.institution_name.reset();
  if (!st.is_null(2)) r.institution_name = st.col_text(2);
  r.date_text = st.col_text(3);
  r.day = u->day;
  r.amount = u->amount;
  r.description = st.is_null(5) ? std::string() : st.col_text(5);
  r.candidate = true;
  return true;
}

// One matched pair in canonical order: the smaller hash (byte-wise) is left.
struct TransferMatch {
  const Flagged* left = nullptr;
  const Flagged* right = nullptr;
  std::int64_t amount_key = 0;
  std::int64_t days_diff = 0;
};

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
        "UPDATE transfer_transactions SET auto_transfer_flag = (hash_id IN (SELECT hash_id FROM "
        "temp.transfer_matched_hashes)) WHERE profile_id = ? AND auto_transfer_flag IS NOT (hash_id IN (SELECT "
        "hash_id FROM temp.transfer_matched_hashes))",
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
      // Only the rows whose flag changes are written: the flagged rows that
      // are not marked yet (found through the flags' hashes), and the marked
      // rows that are flagged no more (found through the index on the flag).
      c.execute(
          "UPDATE all_actual_transactions SET is_transfer = 1 WHERE profile_id = ?1 AND is_transfer IS NOT 1 AND "
          "hash_id IN (SELECT hash_id FROM transfer_transactions WHERE profile_id = ?1 AND transfer_flag IS NOT NULL "
          "AND transfer_flag <> 0)",
          profile);
      c.execute(
          "UPDATE all_actual_transactions SET is_transfer = 0 WHERE +profile_id = ?1 AND (is_transfer IS NULL OR "
          "is_transfer > 0 OR is_transfer < 0) AND NOT EXISTS (SELECT 1 FROM transfer_transactions tr WHERE "
          "tr.profile_id = ?1 AND tr.hash_id = all_actual_transactions.hash_id AND tr.transfer_flag IS NOT NULL AND "
          "tr.transfer_flag <> 0)",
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
  const int decimals = amount_round_decimals;

  // Card against checking, investment against checking, investment against
  // card, then checking against checking across institutions.
  std::vector<Key> keys[3];
  keys[kCardTable] = read_keys(conn_, kSources[kCardTable].table, profile_id(), decimals);
  keys[kInvestmentTable] = read_keys(conn_, kSources[kInvestmentTable].table, profile_id(), decimals);
  std::size_t checking_institutions = 0;
  if (!keys[kCardTable].empty() || !keys[kInvestmentTable].empty() ||
      names_two_institutions(conn_, kSources[kCheckingTable].table, profile_id()))
    keys[kCheckingTable] =
        read_keys(conn_, kSources[kCheckingTable].table, profile_id(), decimals, &checking_institutions);
  constexpr std::pair<std::size_t, std::size_t> kLists[] = {
      {kCardTable, kCheckingTable}, {kInvestmentTable, kCheckingTable}, {kInvestmentTable, kCardTable}};
  std::vector<Found> found[4];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [a, b] = kLists[i];
    if (!keys[a].empty() && !keys[b].empty()) search(keys[a], a, keys[b], b, day_window, found[i]);
  }
  if (checking_institutions > 1)
    search_checking_across_institutions(keys[kCheckingTable], kCheckingTable, day_window, found[3]);
  for (auto& k : keys) k = {};

  // The rows that were found, each read once (in storage order, by row id).
  std::vector<Flagged> rows;
  {
    std::vector<std::pair<std::size_t, std::int64_t>> where;
    for (const auto& list : found)
      for (const Found& f : list) {
        where.emplace_back(f.table_a, f.rowid_a);
        where.emplace_back(f.table_b, f.rowid_b);
      }
    std::sort(where.begin(), where.end());
    where.erase(std::unique(where.begin(), where.end()), where.end());
    std::optional<db::Statement> by_rowid[3];
    rows.reserve(where.size());
    for (const auto& [t, rowid] : where) {
      auto& st = by_rowid[t];
      if (!st)
        st = conn_.prepare("SELECT rowid, hash_id, institution_name, date, amount, description FROM " +
                           db::quote_ident(kSources[t].table) + " WHERE rowid = ?");
      st->reset();
      st->bind_int(1, rowid);
      Flagged r;
      r.table = t;
      r.rowid = rowid;
      if (st->step()) read_flagged(*st, decimals, r);
      rows.push_back(std::move(r));
    }
  }
  auto row_of = [&](std::size_t t, std::int64_t rowid) -> const Flagged& {
    return *std::lower_bound(rows.begin(), rows.end(), std::make_pair(t, rowid), [](const Flagged& r, const auto& k) {
      return std::make_pair(r.table, r.rowid) < k;
    });
  };

  // Each list in canonical order, a pair of hashes once; a pair already
  // found in an earlier list is recorded once, from the first.
  struct Stamped {
    TransferMatch match;
    std::string refreshed_at;
  };
  std::vector<Stamped> pairs;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (auto& list : found) {
    std::vector<TransferMatch> matches;
    matches.reserve(list.size());
    for (const Found& f : list) {
      const Flagged& ra = row_of(f.table_a, f.rowid_a);
      const Flagged& rb = row_of(f.table_b, f.rowid_b);
      if (!ra.candidate || !rb.candidate || ra.hash_id == rb.hash_id) continue;
      const bool swap = rb.hash_id < ra.hash_id;
      const Flagged& l = swap ? rb : ra;
      const Flagged& g = swap ? ra : rb;
      TransferMatch m;
      m.left = &l;
      m.right = &g;
      m.amount_key = f.amount_key;
      m.days_diff = std::abs(static_cast<std::int64_t>(f.day_a) - f.day_b);
      matches.push_back(m);
    }
    list = {};
    std::sort(matches.begin(), matches.end(), [](const TransferMatch& x, const TransferMatch& y) {
      if (x.left->hash_id != y.left->hash_id) return x.left->hash_id < y.left->hash_id;
      return x.right->hash_id < y.right->hash_id;
    });
    const std::string stamp = clock::utc_timestamp();
    for (const auto& m : matches)
      if (seen.emplace(m.left->hash_id, m.right->hash_id).second) pairs.push_back({m, stamp});
  }
  seen.clear();

  const Value profile(profile_id());
  Table matches({{"profile_id", ColumnType::Integer},
                 {"left_hash_id", ColumnType::Text},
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
    matches.add_row({profile, Value(m.left->hash_id), Value(kSources[m.left->table].account_type), Value(m.right->hash_id),
                     Value(kSources[m.right->table].account_type),
                     Value(transfer_amount_from_key(m.amount_key, amount_round_decimals)), Value(day_text(m.left->day)),
                     Value(day_text(m.right->day)), Value(m.days_diff), Value(stamp)});

  // Every transaction of a pair once, from the first candidate row carrying
  // its hash (checking, then card, then investment): the row found in the
  // earliest of those tables, unless a table before it holds a candidate row
  // of the same hash. Each table's rows in the order the ledger lists them
  // (newest date first, then as stored).
  std::map<std::string_view, const Flagged*> flagged;
  for (const auto& [m, stamp] : pairs)
    for (const Flagged* r : {m.left, m.right}) {
      auto [it, added] = flagged.emplace(r->hash_id, r);
      if (!added && r->table < it->second->table) it->second = r;
    }
  Table detailed({{"profile_id", ColumnType::Integer},
                  {"hash_id", ColumnType::Text},
                  {"account_type", ColumnType::Text},
                  {"institution_name", ColumnType::Text},
                  {"date", ColumnType::Text},
                  {"amount", ColumnType::Real},
                  {"description", ColumnType::Text},
                  {"refreshed_at", ColumnType::Text}});
  if (!flagged.empty()) {
    std::vector<Flagged> earlier;  // candidate rows of an earlier table than any row found of their hash
    std::optional<db::Statement> by_hash[3];
    bool readable[3];
    for (std::size_t t = 0; t < 3; ++t) readable[t] = has_candidate_columns(conn_, kSources[t].table);
    for (auto& [hash, r] : flagged)
      for (std::size_t t = 0; t < r->table; ++t) {
        if (!readable[t]) continue;
        auto& st = by_hash[t];
        if (!st)
          st = conn_.prepare("SELECT rowid, hash_id, institution_name, date, amount, description FROM " +
                             db::quote_ident(kSources[t].table) + " WHERE profile_id = ? AND hash_id = ?");
        st->reset();
        st->bind_all(profile_id(), std::string(hash));
        Flagged other;
        other.table = t;
        bool taken = false;
        while (!taken && st->step()) {
          other.rowid = st->col_int(0);
          taken = read_flagged(*st, decimals, other);
        }
        if (!taken) continue;
        earlier.push_back(std::move(other));
        break;
      }
    std::vector<const Flagged*> listed;
    std::set<std::string_view> replaced;
    for (const Flagged& r : earlier) replaced.insert(r.hash_id);
    for (const Flagged& r : earlier) listed.push_back(&r);
    for (const auto& [hash, r] : flagged)
      if (!replaced.count(hash)) listed.push_back(r);
    std::sort(listed.begin(), listed.end(), [](const Flagged* x, const Flagged* y) {
      if (x->table != y->table) return x->table < y->table;
      if (x->date_text != y->date_text) return x->date_text > y->date_text;
      return x->rowid < y->rowid;
    });
    const std::string stamp = clock::utc_timestamp();
    detailed.reserve(listed.size());
    for (const Flagged* r : listed)
      detailed.add_row({profile, Value(r->hash_id), Value(kSources[r->table].account_type),
                        r->institution_name ? Value(*r->institution_name) : Value(), Value(day_text(r->day)),
                        Value(r->amount), Value(r->description), Value(stamp)});
  }
  pairs = {};
  flagged = {};
  rows = {};

  std::vector<std::string> matched;
  matched.reserve(static_cast<std::size_t>(detailed.row_count()));
  for (const auto& r : detailed.rows()) matched.push_back(r[1].as_text());
  TransferRefreshResult result;
  result.match_pairs = _persist_profile_partition(std::move(matches), "transfer_transaction_matches",
                                                  {"profile_id", "left_hash_id", "right_hash_id"});
  matches = Table();
  result.flagged_transactions =
      _persist_profile_partition(std::move(detailed), "transfer_transactions_detailed", {"profile_id", "hash_id"});
  detailed = Table();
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
