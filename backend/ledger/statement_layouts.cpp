/*
 * Works out which line of a statement file is its header, which configured layout the file follows
 * and which kind of account it shows. Names are compared as lists of lower-case words, so the
 * keyword table, the sign rules and the layout match share one way of splitting text. Control runs
 * from first_lines, which gives cells, to find_header, which tries match_layout line by line and
 * then has detect_layout recheck the winner against the rows below. layout_contradiction draws on
 * kind_columns and the cells to reject a layout whose columns fit but whose content does not. The
 * functions keep no state between calls apart from constant tables built on first use.
 */
#include "ledger/statement_layouts.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/csv.h"
#include "common/text.h"
#include "ledger/statement_parser.h"

namespace corvane::ledger {

// The order of the fields matters as well as the words: find_header counts a cell for the first
// field here that it matches. "Type" is a keyword of both CreditDebit and Action, so such a cell
// counts as CreditDebit. Moving a field changes which line wins as header. The table is built on
// the first call and lives for the rest of the program, so references into it stay valid.
const std::vector<FieldKeywords>& FIELD_KEYWORDS() {
  static const std::vector<FieldKeywords> v = {
      // The day of the transaction (its own time stamp) before the day it
      // was posted, settled or cleared.
      {FieldKey::Date,
       {"transaction date", "trans date", "timestamp", "time stamp", "transaction time", "datetime", "date time",
        "date", "started date", "posting date", "post date", "posted date", "clearing date", "completed date"}},
      {FieldKey::Amount, {"net amount", "amount", "value", "total"}},
      // A register's Outflow and Inflow too.
      {FieldKey::Debit,
       {"debit", "debits", "paid out", "money out", "withdrawal", "withdrawals", "outflow", "outflows"}},
      {FieldKey::Credit, {"credit", "credits", "paid in", "money in", "deposit", "deposits", "inflow", "inflows"}},
      {FieldKey::Description, {"description", "name", "payee", "counterparty", "counter party", "narrative", "memo"}},
      // "Running Bal.", "Available Balance".
      {FieldKey::Balance, {"balance", "bal"}},
      {FieldKey::CreditDebit,
       {"details", "credit/debit", "debit/credit", "dr/cr", "cr/dr", "transaction type", "type"}},
      {FieldKey::Category, {"category"}},
      {FieldKey::Action, {"action", "type"}},
      {FieldKey::Status, {"transaction status", "status", "state"}},
  };
  return v;
}

namespace {

// The lower-case words of a name: runs of ASCII letters and digits, and of
// any other characters of UTF-8 text but punctuation and blanks; a capital
// after a small letter begins a word ("RunningBal", "TransactionDate").
std::vector<std::string> words_of(std::string_view name) {
  // Bytes of 0x80 and above are kept as they are, so a UTF-8 letter is neither split nor
  // lower-cased. "DR/CR" gives {dr, cr}, "Account #" gives {account}, and a name of punctuation
  // alone gives an empty list.
  std::vector<std::string> out;
  std::string word;
  char last = 0;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // `last` holds the previous byte in its original case, which is why it is updated after this
    // test and not taken from `word`, where letters are already lower case. A run of capitals such
    // as "ID" stays one word, since no small letter comes before its second capital.
    if (c >= 'A' && c <= 'Z' && last >= 'a' && last <= 'z' && !word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    }
    last = c;
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// A field missing from the table gets an empty static list, which makes names_field false for it.
// Both returns refer to static storage, so callers may keep the reference.
const std::vector<std::string>& keywords_of(FieldKey key) {
  for (const auto& f : FIELD_KEYWORDS())
    if (f.key == key) return f.keywords;
  static const std::vector<std::string> none;
  return none;
}

// A column naming both debit and credit is the marker of each row's kind.
bool names_both_kinds(std::string_view column) {
  const auto w = words_of(column);
  return has_word(w, "debit") && has_word(w, "credit");
}

// The pointer points into `record` and is valid just as long as that JSON value is unchanged. Null
// means there is no object under "fields", and callers treat such an entry as no layout.
const nlohmann::json* fields_of(const nlohmann::json& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("fields");
  return it != record.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::vector<std::string> words_of_text(std::string_view text) { return words_of(text); }

// Slides the keyword's words along the name's words and compares them as a run, so order and
// adjacency count: "post date" is not found in {post, transaction, date}. An empty keyword is
// refused first, as an empty run would otherwise match everywhere. The loop adds to `i` instead of
// subtracting sizes, which keeps the unsigned arithmetic from wrapping.
bool words_hold(const std::vector<std::string>& n, std::string_view keyword) {
  const auto k = words_of(keyword);
  if (k.empty() || k.size() > n.size()) return false;
  for (std::size_t i = 0; i + k.size() <= n.size(); ++i)
    if (std::equal(k.begin(), k.end(), n.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

bool names_keyword(std::string_view column, std::string_view keyword) { return words_hold(words_of(column), keyword); }

bool names_field(std::string_view column, FieldKey key) {
  for (const auto& k : keywords_of(key))
    if (names_keyword(column, k)) return true;
  return false;
}

std::string line_text(const std::vector<std::string>& cells) {
  std::string out;
  for (const auto& cell : cells)
    if (const std::string c = text::strip(cell); !c.empty()) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// Compares the whole name, not its words: "Transaction Date" is not generic and so can set a
// layout apart in match_layout.
bool is_generic_column(std::string_view name) {
  const std::string lower = text::ascii_lower(text::trim_ascii(name));
  return lower == "date" || lower == "description" || lower == "amount";
}

// The marker test comes first because "Credit/Debit" holds the word "debit" too and would
// otherwise pass as a column of money out, and in names_money_in as one of money in.
bool names_money_out(std::string_view column) {
  return !names_both_kinds(column) && names_field(column, FieldKey::Debit);
}
bool names_money_in(std::string_view column) {
  return !names_both_kinds(column) && names_field(column, FieldKey::Credit);
}

bool names_row_account(std::string_view column) {
  static const std::set<std::string, std::less<>> kOf = {"name", "number", "no",       "num",
                                                         "nbr",  "id",     "nickname", "mask"};
  // Exactly one word must be "account" or "acct", and the rest must come from the short list.
  // "Account Number" passes; "Payee Account" fails on "payee", and a name without words fails on
  // the count of 0. The "#" of "Account #" is already dropped by words_of.
  const auto w = words_of(column);
  const auto account = [](const std::string& x) { return x == "account" || x == "acct"; };
  return std::count_if(w.begin(), w.end(), account) == 1 &&
         std::all_of(w.begin(), w.end(), [&](const std::string& x) { return account(x) || kOf.count(x) > 0; });
}

// Needs three things: no pair of money columns mapped yet, an amount column whose name tells one
// side, and a different header column naming the other side. With "Outflow" as the amount and
// "Inflow" in the header, `out` is true, `other` is "Inflow", and the text advises Outflow as
// Money out and Inflow as Money in. With the two swapped, the advice is the same but the stated
// loss is the money out.
std::string one_side_as_amount(const FieldMapping& mapping, const std::vector<std::string>& header) {
  if (mapping.two_money_columns()) return {};
  const auto amount = mapping.get(FieldKey::Amount);
  if (!amount) return {};
  const std::string taken(*amount);
  const bool out = names_money_out(taken);
  if (!out && !names_money_in(taken)) return {};
  const auto other = std::find_if(header.begin(), header.end(), [&](const std::string& h) {
    return h != taken && (out ? names_money_in(h) : names_money_out(h));
  });
  if (other == header.end()) return {};
  const std::string& money_out = out ? taken : *other;
  const std::string& money_in = out ? *other : taken;
  return fmt::format(
      "{} holds only the money {}, and {} the money {}: read as the amount, {} stores {}. Choose {} as Money out and "
      "{} as Money in",
      taken, out ? "out" : "in", *other, out ? "in" : "out", taken,
      out ? "the money out as money in and none of the money in" : "none of the money out", money_out, money_in);
}

std::string_view account_kind_type(AccountKind kind) {
  switch (kind) {
    case AccountKind::Bank: return "checking_account";
    case AccountKind::Card: return "credit_card";
    case AccountKind::Brokerage: return "investment_account";
  }
  // Reached just for a value outside the three enumerators; the switch has no default.
  return "";
}

// Any type not named here, the empty one included, counts as a bank account. Two types map to
// Brokerage, so going through account_kind_type and back does not always return the type one
// started from.
AccountKind kind_of_account_type(std::string_view account_type) {
  if (account_type == "credit_card") return AccountKind::Card;
  if (account_type == "investment_account" || account_type == "investment_account_balance_statement")
    return AccountKind::Brokerage;
  return AccountKind::Bank;
}

namespace {

// Matches whole words, so "post" does not cover "posted" or "posting"; each form has to be listed.
bool names_any(std::string_view column, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return names_keyword(column, w); });
}

}  // namespace

// One pass notes the first column found for each role, then the signs are built from which roles
// are filled or empty. "Transaction Date, Post Date, Description, Amount" gives one Card hint of
// strength 1; adding "Balance" suppresses it and gives a Bank sign of strength 2. The signs come
// out in the order bank, card, brokerage, and layout_contradiction quotes the first that is strong
// enough, so the order also decides the message.
std::vector<KindSign> kind_columns(const std::vector<std::string>& header) {
  std::vector<KindSign> signs;
  std::string balance, number, posted, out, in, dated, cleared;
  std::vector<std::string> holdings;
  for (const auto& h : header) {
    if (balance.empty() && names_field(h, FieldKey::Balance)) balance = h;
    if (has_word(words_of(h), "date")) {
      // A posting word is tested before a transaction word, so a name holding both counts as the
      // posting day. `cleared` takes either wording, while `posted` leaves out the clearing ones:
      // a "Clearing Date" can support the hint of two dates but not the one of money out and in
      // apart.
      if (names_any(h, {"post", "posted", "posting", "clearing", "cleared"})) {
        if (cleared.empty()) cleared = h;
        if (posted.empty() && names_any(h, {"post", "posted", "posting"})) posted = h;
      } else if (dated.empty() && names_any(h, {"transaction", "trans", "purchase"})) {
        dated = h;
      }
    }
    // The "#" is looked for in the raw name because words_of drops punctuation: "Card #" would
    // otherwise be just {card}.
    if (number.empty() && names_keyword(h, "card") &&
        (names_any(h, {"no", "number", "num", "nbr"}) || h.find('#') != std::string::npos))
      number = h;
    if (out.empty() && names_money_out(h)) out = h;
    if (in.empty() && names_money_in(h)) in = h;
    if (names_any(h, {"symbol", "ticker", "cusip", "instrument", "quantity", "qty", "shares", "price"})) holdings.push_back(h);
  }
  using K = AccountKind;
  // A bank account's: its balance after each row.
  if (!balance.empty()) signs.push_back({K::Bank, 2, "the file has a balance column (" + balance + ")"});
  // A card's: its number on each row; the day of each purchase beside the
  // day it posted, or money out and in apart beside the day each posted.
  if (!number.empty())
    signs.push_back({K::Card, 2,
                     "the file has a card number column (" + number + ")" + (balance.empty() ? " and no balance" : "")});
  if (balance.empty() && !posted.empty() && !out.empty() && !in.empty())
    signs.push_back({K::Card, 1,
                     "the file writes money out and in apart (" + out + ", " + in + ") beside the day each posted (" +
                         posted + "), with no balance, as card statements do"});
  if (balance.empty() && !dated.empty() && !cleared.empty())
    signs.push_back({K::Card, 1,
                     "the file has the day of each transaction (" + dated + ") beside the day it posted (" + cleared +
                         "), with no balance, as card statements do"});
  // A brokerage's: what was traded, how many and at what price.
  if (!holdings.empty()) {
    std::string names;
    for (const auto& h : holdings) names += (names.empty() ? "" : ", ") + h;
    // Two or more such columns, say Symbol and Quantity, give strength 3; a lone "Price" gives 2,
    // which is still enough for layout_contradiction.
    signs.push_back({K::Brokerage, holdings.size() >= 2 ? 3 : 2,
                     std::string("the file has ") +
                         (holdings.size() >= 2 ? "columns of the securities traded" : "a column of securities") +
                         " (" + names + "), as brokerage histories do"});
  }
  return signs;
}

namespace {

// Whether amount cells are all written unsigned, one at least read.
bool written_unsigned(const std::vector<std::string>& amount_cells) {
  // Counts the cells that parse as amounts. Cells that do not are passed over, and a column with
  // none that parse gives false, so an empty or textual column is never taken for unsigned
  // amounts. Zero counts as unsigned.
  std::size_t read = 0;
  for (const auto& cell : amount_cells)
    if (auto v = parse_statement_amount(cell)) {
      if (*v < 0) return false;
      ++read;
    }
  return read > 0;
}

// Whether every cell says which way its row's money went, out on one at least.
bool says_each_way(const std::vector<std::string>& way_cells) {
  // A single cell without a marker disqualifies the whole column, which keeps ordinary text
  // columns out. Markers that all say money in also give false, since unsigned amounts are then
  // right as they stand.
  if (way_cells.empty()) return false;
  bool out = false;
  for (const auto& cell : way_cells) {
    const auto way = credit_debit_marker(cell);
    if (!way) return false;
    out = out || *way == MoneyWay::Out;
  }
  return out;
}

}  // namespace

bool unsigned_beside_way(const std::vector<std::string>& amount_cells, const std::vector<std::string>& way_cells) {
  return written_unsigned(amount_cells) && says_each_way(way_cells);
}

std::optional<DetectedLayout> match_layout(const std::vector<std::string>& header, const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  std::set<std::string> names;
  // Lower-cased and stripped, and held as a set, so the order of the columns and repeated names in
  // the header do not affect the match.
  for (const auto& h : header) names.insert(text::lower(text::strip(h)));
  std::optional<DetectedLayout> best;
  for (auto inst = config.begin(); inst != config.end(); ++inst) {
    if (!inst->is_object()) continue;
    for (auto type = inst->begin(); type != inst->end(); ++type) {
      const nlohmann::json* fields = fields_of(*type);
      if (!fields) continue;
      // The distinct columns this layout configures. Two fields pointing at the same column count
      // once in `columns`, the number by which layouts are ranked. Fields that are empty or not
      // strings are ignored, and a layout with none left is skipped below.
      std::set<std::string> own;
      bool every = true, apart = false, description = false, balance = false;
      for (auto f = fields->begin(); f != fields->end(); ++f) {
        if (!f->is_string() || f->get_ref<const std::string&>().empty()) continue;
        const std::string column = text::lower(f->get<std::string>());
        own.insert(column);
        every = every && names.count(column) > 0;
        apart = apart || !is_generic_column(column);
        description = description || f.key() == "description_field";
        balance = balance || f.key() == "balance_field";
      }
      if (own.empty() || !every || !apart) continue;
      // Strictly more columns are needed to replace the best so far, so on a tie the first one in
      // key order stays.
      if (best && own.size() <= best->columns) continue;
      // A description or balance column of the file that the layout leaves out.
      const bool outside = std::any_of(header.begin(), header.end(), [&](const std::string& h) {
        // Columns the layout reads are no objection, nor are names with the word "date": "Balance
        // Date" holds "balance" but is a day, not a balance. Once a layout has a description
        // field, further description-like columns do not count against it, and the same holds for
        // a balance field.
        if (own.count(text::lower(text::strip(h))) || has_word(words_of(h), "date")) return false;
        return (!description && names_field(h, FieldKey::Description)) ||
               (!balance && names_field(h, FieldKey::Balance));
      });
      if (outside) continue;
      best = DetectedLayout{inst.key(), type.key(), own.size()};
    }
  }
  return best;
}

namespace {

// The cells of a header's column in the rows, trimmed, empty ones left out.
std::vector<std::string> cells_of(std::size_t at, const std::vector<std::vector<std::string>>& rows) {
  // Rows too short to reach the column are skipped like blank cells, so the result is not aligned
  // with `rows`: its third cell need not come from the third row. It suits tests on a column as a
  // whole, not pairing one column with another.
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (at < row.size())
      if (std::string cell = text::strip(row[at]); !cell.empty()) out.push_back(std::move(cell));
  return out;
}

// Looks up the layout's "fields" object by its two keys, giving null when a step is absent or not
// an object. The pointer points into `config`, which has to outlive its use.
const nlohmann::json* layout_fields(const DetectedLayout& layout, const nlohmann::json& config) {
  if (!config.is_object()) return nullptr;
  auto inst = config.find(layout.institution);
  if (inst == config.end() || !inst->is_object()) return nullptr;
  auto type = inst->find(layout.account_type);
  return type == inst->end() ? nullptr : fields_of(*type);
}

// The layouts a header matches, best first (match_layout's order).
std::vector<DetectedLayout> matching_layouts(const std::vector<std::string>& header, const nlohmann::json& config) {
  std::vector<DetectedLayout> out;
  if (!config.is_object()) return out;
  for (auto inst = config.begin(); inst != config.end(); ++inst) {
    if (!inst->is_object()) continue;
    for (auto type = inst->begin(); type != inst->end(); ++type) {
      // match_layout returns just one winner, so each layout is put alone in a configuration of
      // its own and tested there. This keeps the rules in one place while collecting all the
      // layouts that fit.
      nlohmann::json one = nlohmann::json::object();
      one[inst.key()][type.key()] = *type;
      if (auto m = match_layout(header, one)) out.push_back(*m);
    }
  }
  // The sort must be stable: layouts with equal column counts keep their key order, so the first
  // entry is the one match_layout would pick from the whole configuration.
  std::stable_sort(out.begin(), out.end(), [](const DetectedLayout& a, const DetectedLayout& b) { return a.columns > b.columns; });
  return out;
}

}  // namespace

std::string layout_contradiction(const DetectedLayout& layout, const std::vector<std::string>& header,
                                 const std::vector<std::vector<std::string>>& rows, const nlohmann::json& config) {
  // A layout that is not in the configuration yields "", the same answer as one with no
  // contradiction.
  const nlohmann::json* fields = layout_fields(layout, config);
  if (!fields) return "";
  auto configured = [&](const char* key) -> std::string {
    auto it = fields->find(key);
    return it != fields->end() && it->is_string() ? text::lower(it->get<std::string>()) : std::string();
  };
  const AccountKind kind = kind_of_account_type(layout.account_type);
  // Each sign is judged alone and hints are not added up: two Card signs of strength 1 do not
  // contradict a bank layout, while one card number column of strength 2 does.
  for (const auto& sign : kind_columns(header))
    if (sign.kind != kind && sign.strength >= 2) return sign.words;
  // A column of each row's way that the layout does not read, beside its
  // amounts written unsigned.
  const std::string amount = configured("amount_field"), way = configured("credit_debit_field");
  std::optional<std::size_t> amount_at;
  for (std::size_t i = 0; i < header.size(); ++i)
    if (text::lower(text::strip(header[i])) == amount) amount_at = i;
  if (!amount_at) return "";
  // Amounts written with their signs tell their own way, whatever the other
  // columns hold.
  if (!written_unsigned(cells_of(*amount_at, rows))) return "";
  // The amount column and the way column the layout already reads are left out, since neither
  // tells anything the layout would miss. With no rows given the function has returned before this
  // point, so a call on the header alone rests on kind_columns.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = text::lower(text::strip(header[i]));
    if (i == *amount_at || name == way) continue;
    if (says_each_way(cells_of(i, rows)))
      return "its " + text::strip(header[i]) + " column, which that layout does not read, says which way each " +
             "amount went";
  }
  return "";
}

std::optional<DetectedLayout> detect_layout(const std::vector<std::string>& header, const nlohmann::json& config,
                                            const std::vector<std::vector<std::string>>& rows) {
  // Tries the candidates from most columns to fewest, so when the best is contradicted a layout
  // naming fewer columns can still be chosen. Nothing is returned when each candidate is
  // contradicted.
  for (const auto& layout : matching_layouts(header, config))
    if (layout_contradiction(layout, header, rows, config).empty()) return layout;
  return std::nullopt;
}

HeaderPlace find_header(const std::vector<std::vector<std::string>>& lines, const nlohmann::json& config) {
  HeaderPlace place;
  if (lines.empty()) return place;
  // Compared with ">", so a line must name two different fields to count at all, and of two lines
  // naming equally many the upper one wins.
  std::size_t best_fields = 1;  // two at least
  std::optional<std::size_t> by_keywords;
  const std::size_t n = std::min(lines.size(), HEADER_SEARCH_LINES);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& cells = lines[i];
    // Data lines are passed over before any matching, since a payee such as "Deposit" holds a
    // keyword and could make a transaction look like a header.
    if (reads_as_data(cells)) continue;
    if (auto layout = match_layout(cells, config); layout && (!place.layout || layout->columns > place.layout->columns)) {
      place.layout = layout;
      place.index = i;
    }
    // Once some line matches a layout, keywords no longer matter, but later lines are still tried
    // above, as one matching more columns replaces it.
    if (place.layout) continue;
    // The fields the line's cells name, each cell counting for the first
    // field whose keyword it holds.
    std::set<FieldKey> named;
    // The score is the number of different fields, not of cells: "Date, Payee, Memo, Amount" has
    // four filled cells but names three fields, as Payee and Memo are both descriptions.
    std::size_t filled = 0;
    for (const auto& cell : cells) {
      if (text::trim_ascii(cell).empty()) continue;
      ++filled;
      for (const auto& f : FIELD_KEYWORDS())
        if (names_field(cell, f.key)) {
          named.insert(f.key);
          break;
        }
    }
    if (filled >= 2 && named.size() > best_fields) {
      best_fields = named.size();
      by_keywords = i;
    }
  }
  // The layout the file is taken for, told by its header and the rows below.
  if (place.layout) {
    // Takes all the lines after the header, also those beyond the search limit, so the cell tests
    // see the rows given. The recheck may change the layout or drop it, but the index stays: the
    // line is still the header when no layout survives.
    const std::vector<std::vector<std::string>> below(lines.begin() + static_cast<std::ptrdiff_t>(place.index) + 1, lines.end());
    place.layout = detect_layout(lines[place.index], config, below);
    return place;
  }
  // Without a match the index stays 0, and the first line is then either a transaction, tested
  // next, or the header by default.
  if (by_keywords) place.index = *by_keywords;
  // No header further down, and a first line that is a transaction: the
  // file has none.
  if (place.index == 0 && reads_as_data(lines.front())) place.headerless = true;
  if (place.layout || by_keywords || place.headerless) return place;
  // No header at all, and title lines above the first transaction: lines
  // of fewer cells than it, or of one.
  auto filled = [](const std::vector<std::string>& cells) {
    return static_cast<std::size_t>(std::count_if(cells.begin(), cells.end(), [](const std::string& c) {
      return !text::trim_ascii(c).empty();
    }));
  };
  for (std::size_t i = 1; i < n; ++i) {
    if (!reads_as_data(lines[i])) continue;
    const std::size_t cells = filled(lines[i]);
    const bool titles = std::all_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i), [&](const auto& l) {
      const std::size_t k = filled(l);
      return k <= 1 || k < cells;
    });
    if (titles) {
      place.index = i;
      place.headerless = true;
    }
    break;
  }
  return place;
}

FirstLines first_lines(std::string_view text, std::size_t most) {
  csv::ReadOptions options;
  options.skip_initial_space = true;
  const csv::ParseResult parsed = csv::parse(text, options);
  FirstLines out;
  for (const auto& rec : parsed.records) {
    // Tested before a line is added, so `most` of 0 gives empty lists. Blank lines are skipped
    // without using up the count.
    if (out.cells.size() == most) break;
    if (csv::is_blank_line(rec.fields)) continue;
    out.cells.push_back(rec.fields);
    out.numbers.push_back(rec.line);
  }
  return out;
}

}  // namespace corvane::ledger
