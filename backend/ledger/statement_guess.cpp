#include "ledger/statement_guess.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "common/text.h"
#include "ledger/held_institutions.h"
#include "ledger/statement_layouts.h"
#include "ledger/statement_parser.h"
#include "ledger/statement_rows.h"
#include "ledger/transaction_identity.h"

namespace corvane::ledger {

using json = nlohmann::json;

namespace {

using Columns = std::vector<std::pair<FieldKey, std::string>>;

// The fields each account type reads, in the order they are guessed.
std::vector<FieldKey> reads_of(const std::string& type) {
  using K = FieldKey;
  if (type == "checking_account")
    return {K::Date, K::Amount, K::Debit, K::Credit, K::Description, K::Balance, K::CreditDebit, K::Category, K::Status};
  if (type == "credit_card") return {K::Date, K::Amount, K::Debit, K::Credit, K::Description, K::Category, K::Status};
  if (type == "investment_account")
    return {K::Date, K::Amount, K::Debit, K::Credit, K::Description, K::Action, K::Status};
  if (type == "investment_account_balance_statement") return {K::Date, K::Amount};
  // No account type yet: the fields every kind of transaction statement reads.
  return {K::Date, K::Amount, K::Debit, K::Credit, K::Description, K::Status};
}

std::string type_words(const std::string& type) {
  if (type == "checking_account") return "checking";
  if (type == "credit_card") return "credit card";
  if (type == "investment_account") return "investment";
  if (type == "investment_account_balance_statement") return "investment balance";
  return type;
}

std::string shown_name(std::string name) {
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

bool names_any_word(std::string_view column, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return names_keyword(column, w); });
}

// The date of posting, settling or clearing, taken only when the file has
// no date (or time stamp) of the transaction itself.
bool names_posting(std::string_view column) {
  return names_any_word(column, {"post", "posted", "posting", "settle", "settled", "settlement", "clearing", "cleared",
                                 "completed"});
}
// The value date of a bank's booking (the day interest counts from), taken
// only when the file has no other date.
bool names_value_date(std::string_view column) { return names_keyword(column, "value date"); }
// A column of the gross amount, taken only when no other amount is found.
bool names_gross(std::string_view column) { return names_keyword(column, "gross"); }
// A name or type that is the account's or its holder's ("Account Type",
// "Card Member Name"), not the transaction's.
bool names_holder(std::string_view column) {
  return names_any_word(column, {"account", "card", "cardholder", "member", "holder", "file", "user", "bank"});
}
// A column named by a currency alone: "CAD$", "USD$", "EUR", "(GBP)".
bool names_currency(std::string_view column) {
  static const std::set<std::string> codes = {"usd", "cad", "eur", "gbp", "aud", "nzd", "chf", "jpy",
                                              "sek", "nok", "dkk", "mxn", "inr", "sgd", "hkd", "zar"};
  std::string word;
  for (char c : column) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      word += static_cast<char>(c | 0x20);
    else if (!(c == '$' || c == ' ' || c == '(' || c == ')' || c == '-' || c == '_'))
      return false;
  }
  return codes.count(word) > 0;
}

// A column of days, or of the moments of the transactions ("Timestamp",
// "Transaction Time").
bool is_date_column(std::string_view column) {
  return names_any_word(column, {"date", "timestamp", "time stamp", "datetime", "transaction time"});
}

// A cell holding a date and a time of day ("2026-05-31T23:15:42+10:00",
// "05/31/2026 11:15 PM").
bool is_date_time(const std::string& cell) {
  const auto colon = cell.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < cell.size() &&
         std::isdigit(static_cast<unsigned char>(cell[colon - 1])) &&
         std::isdigit(static_cast<unsigned char>(cell[colon + 1])) &&
         (parse_statement_date(cell, DateOrder::MonthFirst) || parse_statement_date(cell, DateOrder::DayFirst));
}

const json* configured_record(const json& config, const std::string& institution, const std::string& type) {
  if (!config.is_object()) return nullptr;
  auto inst = config.find(institution);
  if (inst == config.end() || !inst->is_object()) return nullptr;
  auto rec = inst->find(type);
  if (rec == inst->end() || !rec->is_object()) return nullptr;
  auto fields = rec->find("fields");
  return fields != rec->end() && fields->is_object() ? &*fields : nullptr;
}

// The configured columns of an institution and type, in field order.
Columns configured_columns(const json& config, const std::string& institution, const std::string& type) {
  Columns out;
  const json* fields = configured_record(config, institution, type);
  if (!fields) return out;
  for (const auto& f : FIELD_KEYWORDS()) {
    auto it = fields->find(std::string(field_key_name(f.key)));
    if (it != fields->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.emplace_back(f.key, it->get<std::string>());
  }
  return out;
}

Columns columns_of(const FieldMapping& mapping) {
  Columns out;
  for (const auto& f : FIELD_KEYWORDS())
    if (auto c = mapping.get(f.key); c && !c->empty()) out.emplace_back(f.key, std::string(*c));
  return out;
}

// The header's own spelling of a column: equal, else equal ignoring case.
std::optional<std::string> header_column(const std::vector<std::string>& header, const std::string& want) {
  if (std::find(header.begin(), header.end(), want) != header.end()) return want;
  const std::string lower = text::lower(want);
  for (const auto& h : header)
    if (text::lower(h) == lower) return h;
  return std::nullopt;
}

struct KnownLayout {
  Columns columns;
  bool remembered = false;
};

// The layouts known for an institution and type: the profile's last upload
// of it, then the configuration's.
std::vector<KnownLayout> known_layouts(const json& config, const std::vector<RememberedLayout>& remembered,
                                       const std::string& institution, const std::string& type) {
  std::vector<KnownLayout> out;
  for (const auto& r : remembered)
    if (r.institution == institution && r.account_type == type) {
      Columns c = columns_of(r.mapping);
      if (!c.empty()) out.push_back({std::move(c), true});
      break;
    }
  Columns c = configured_columns(config, institution, type);
  if (!c.empty()) out.push_back({std::move(c), false});
  return out;
}

// A layout whose every column the file has, in the file's spelling.
std::optional<FieldMapping> take_layout(const Columns& columns, const std::vector<std::string>& header) {
  FieldMapping m;
  for (const auto& [key, want] : columns) {
    auto column = header_column(header, want);
    if (!column) return std::nullopt;
    m.set(key, *column);
  }
  if (m.empty()) return std::nullopt;
  return m;
}

// The rows a column's cells are read from to tell what the column is.
constexpr std::size_t kColumnGuessRows = 100;

// The columns of each field the account type reads: the given columns
// (configured) where the file has them, the rest by the columns' names.
FieldMapping map_columns(const GuessedFile& file, const std::string& type, const Columns& given) {
  const auto& header = file.header;
  const std::vector<FieldKey> reads = reads_of(type);
  auto read = [&](FieldKey k) { return std::find(reads.begin(), reads.end(), k) != reads.end(); };
  FieldMapping mapping;
  std::set<std::string> taken;
  auto take = [&](FieldKey key, const std::string& column) {
    mapping.set(key, column);
    taken.insert(column);
  };
  for (const auto& [key, want] : given)
    if (auto column = header_column(header, want); column && !taken.count(*column)) take(key, *column);

  // The cells of a column in the file's first rows, trimmed, empty ones left out.
  const std::size_t first_rows = std::min(file.samples.size(), kColumnGuessRows);
  auto cells = [&](const std::string& name) {
    std::vector<std::string> out;
    const auto at = static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    for (std::size_t r = 0; r < first_rows; ++r)
      if (const auto& row = file.samples[r]; at < row.size())
        if (std::string cell = text::strip(row[at]); !cell.empty()) out.push_back(std::move(cell));
    return out;
  };
  // One value on every first row ("CASH" in an "Account Type" column).
  auto constant = [&](const std::string& name) {
    const auto c = cells(name);
    return c.size() >= 2 && std::all_of(c.begin(), c.end(), [&](const std::string& x) { return x == c.front(); });
  };
  // Every first row 0 ("0.00"): no amount to take.
  auto all_zero = [&](const std::string& name) {
    const auto c = cells(name);
    return !c.empty() && std::all_of(c.begin(), c.end(), [](const std::string& x) {
      bool digit = false;
      for (char ch : x) {
        if (ch >= '1' && ch <= '9') return false;
        digit = digit || ch == '0';
      }
      return digit;
    });
  };
  auto money = [](const std::string& n) { return names_money_out(n) || names_money_in(n); };
  auto free = [&](FieldKey key) {
    std::vector<std::string> out;
    for (const auto& name : header) {
      if (taken.count(name)) continue;
      if (key != FieldKey::Date && is_date_column(name)) continue;
      if (key == FieldKey::Amount && (money(name) || all_zero(name))) continue;
      if (key == FieldKey::Action && constant(name)) continue;
      out.push_back(name);
    }
    return out;
  };
  if (read(FieldKey::Debit) && !mapping.has(FieldKey::Amount) && !mapping.has(FieldKey::Debit) &&
      !mapping.has(FieldKey::Credit)) {
    const auto outs = free(FieldKey::Debit), ins = free(FieldKey::Credit);
    auto out = std::find_if(outs.begin(), outs.end(), [](const std::string& n) { return names_money_out(n); });
    if (out != outs.end()) {
      auto in = std::find_if(ins.begin(), ins.end(), [&](const std::string& n) { return n != *out && names_money_in(n); });
      if (in != ins.end()) {
        const std::string o = *out, i = *in;
        take(FieldKey::Debit, o);
        take(FieldKey::Credit, i);
      }
    }
  }
  // The first candidate the keywords name, each keyword tried as the whole
  // name, then as words within a name.
  auto by_keywords = [&](const FieldKeywords& f, const std::vector<std::string>& candidates) -> std::optional<std::string> {
    const bool whole_only = f.key == FieldKey::Status;
    for (const auto& kw : f.keywords) {
      for (const auto& c : candidates)
        if (text::lower(c) == kw) return c;
      if (whole_only) continue;
      for (const auto& c : candidates)
        if (names_keyword(c, kw) && !((kw == "name" || kw == "type") && names_holder(c))) return c;
    }
    return std::nullopt;
  };
  for (const auto& f : FIELD_KEYWORDS()) {
    if (mapping.has(f.key) || !read(f.key) || f.key == FieldKey::Debit || f.key == FieldKey::Credit) continue;
    if (f.key == FieldKey::Amount && mapping.has(FieldKey::Debit) && mapping.has(FieldKey::Credit)) continue;
    const std::vector<std::string> candidates = free(f.key);
    std::optional<std::string> column;
    if (f.key == FieldKey::Date || f.key == FieldKey::Amount) {
      // The transaction's date before its posting, and the posting before
      // the value date; the net amount (or one named by a currency) before
      // the gross.
      std::vector<std::string> first, second;
      for (const auto& c : candidates) {
        if (f.key == FieldKey::Date ? !names_posting(c) && !names_value_date(c) : !names_gross(c)) first.push_back(c);
        if (f.key == FieldKey::Date && !names_value_date(c)) second.push_back(c);
      }
      column = by_keywords(f, first);
      if (!column && f.key == FieldKey::Date) {
        // The moment of each transaction, whatever its name ("Time"),
        // before the day it settled.
        auto moment = std::find_if(first.begin(), first.end(), [&](const std::string& c) {
          const auto v = cells(c);
          return !v.empty() && std::all_of(v.begin(), v.end(), is_date_time);
        });
        if (moment != first.end()) column = *moment;
      }
      if (!column && f.key == FieldKey::Amount) {
        auto cur = std::find_if(first.begin(), first.end(), [](const std::string& c) { return names_currency(c); });
        if (cur != first.end()) column = *cur;
      }
      if (!column && f.key == FieldKey::Date) column = by_keywords(f, second);
      if (!column) column = by_keywords(f, candidates);
    } else {
      column = by_keywords(f, candidates);
    }
    if (column) {
      take(f.key, *column);
    } else if (f.key == FieldKey::CreditDebit) {
      // Without a column named so, one whose first rows each say money out
      // or in ("DR", "CR"), both ways among them (a status column of "C",
      // cleared, says no way).
      for (const auto& c : candidates) {
        bool out = false, in = false, every = true;
        for (const auto& x : cells(c)) {
          const auto way = credit_debit_marker(x);
          every = every && way;
          (way == MoneyWay::Out ? out : in) = true;
        }
        if (every && out && in) {
          take(f.key, c);
          break;
        }
      }
    } else if (f.key == FieldKey::Action) {
      // Without a column named so, a column whose rows hold trades ("Buy",
      // "YOU SOLD ...").
      for (const auto& c : candidates) {
        const auto v = cells(c);
        if (std::any_of(v.begin(), v.end(), [](const std::string& x) { return is_trade_action(x); })) {
          take(f.key, c);
          break;
        }
      }
    }
  }
  return mapping;
}

// ---- what a file shows of its kind of account ----

using Kind = AccountKind;

std::string kind_words(Kind k) {
  switch (k) {
    case Kind::Bank: return "a bank account";
    case Kind::Card: return "a card";
    case Kind::Brokerage: return "a brokerage account";
  }
  return "";
}

// One thing a file shows of its kind of account, in words that follow
// "as" ("the file has a balance column (Balance)"). Of two kinds shown,
// the one shown by the stronger sign decides; signs of equal strength of
// two kinds decide nothing.
struct Sign {
  Kind kind;
  int strength;    // 1 a hint, 2 what the kind's statements alone write, 3 beyond doubt
  const char* from;  // "columns" (their names), "rows" (their cells) or "institution" (the one named)
  std::string words;
};

// The cells of one column in the file's rows, trimmed, empty ones left out.
std::vector<std::string> column_cells(const GuessedFile& file, std::string_view column) {
  std::vector<std::string> out;
  const auto it = std::find(file.header.begin(), file.header.end(), column);
  if (it == file.header.end()) return out;
  const auto at = static_cast<std::size_t>(it - file.header.begin());
  for (const auto& row : file.samples)
    if (at < row.size())
      if (std::string cell = text::strip(row[at]); !cell.empty()) out.push_back(std::move(cell));
  return out;
}

// A buy or a sell: the first word, or the word after "you" ("YOU BOUGHT
// APPLE INC"), is buy, bought, sell or sold.
bool names_trade(std::string_view cell) {
  std::vector<std::string> words;
  std::string word;
  for (char c : cell) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += static_cast<char>(c | 0x20);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    if (words.size() == 2) break;
  }
  if (!word.empty() && words.size() < 2) words.push_back(word);
  auto trade = [](const std::string& w) { return w == "buy" || w == "bought" || w == "sell" || w == "sold"; };
  if (words.empty()) return false;
  return trade(words[0]) || (words[0] == "you" && words.size() > 1 && trade(words[1]));
}

// The kinds of row a card's Type column writes.
const std::set<std::string>& card_row_kinds() {
  static const std::set<std::string> kinds = {"sale", "sales", "purchase", "purchases", "payment", "payments",
                                              "return", "returns", "refund", "credit", "fee", "fees",
                                              "adjustment", "interest", "cash advance", "balance transfer"};
  return kinds;
}

// A text's words (words_of_text), and whether they hold any of the keywords.
using Words = std::vector<std::string>;
bool holds_any(const Words& words, std::initializer_list<const char*> keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](const char* k) { return words_hold(words, k); });
}

// Pay, salary or a direct deposit ("PAYROLL NORTHWIND LTD", "DIR DEP"), not
// what is taken from it ("PAYROLL DEDUCTION").
bool names_pay(const Words& text) {
  return holds_any(text, {"payroll", "salary", "salaries", "paycheck", "direct deposit", "direct dep", "dir dep"}) &&
         !holds_any(text, {"deduction", "deductions", "deduct"});
}

// A row as its kind of account is told from: its amount as the file means
// it (its way read from a DR/CR column or from money out and in written
// apart; none when it cannot be read), its text (every cell but the
// amounts and dates, joined) and its description as shown.
struct ReadRow {
  std::optional<double> amount;
  Words text;  // its words
  std::string shown;
  bool typed_payment = false;  // a cell of its own says "Payment"
};

// A payment to a card, as its issuer writes it ("INTERNET PAYMENT - THANK
// YOU", "AUTOPAY PYMT"); never money someone paid the account's holder
// ("VENMO PAYMENT FROM ..."), a deposit or a fee.
bool names_payment_to_card(const Words& text) {
  return holds_any(text, {"payment", "thank you", "autopay", "auto pmt", "pymt"}) &&
         !holds_any(text, {"from", "deposit", "fee", "refund"});
}
// A credit on a card that is no payment: a refund, a return, a statement
// credit, cashback or a reward.
bool names_card_credit(const Words& text) {
  return holds_any(text, {"refund", "return", "returned", "credit", "crdt", "cashback", "cash back", "reward",
                          "rewards", "rebate", "adjustment", "reversal"});
}

// A row's signed amount and what it says, for payments_against_rows.
struct PaymentRow {
  double amount;
  Words text;
  std::string shown;
  bool typed_payment;
};
// When a file's payments go against the sign of nearly all its other rows
// (three in four at least, two at least; refunds, statement credits and
// cashback left aside), as a card's do, the first payment's description;
// else none. A checking account pays a card out of its money, with the sign
// of its other spending.
std::optional<std::string> payments_against_rows(const std::vector<PaymentRow>& rows) {
  std::size_t pay_in = 0, pay_out = 0, in = 0, out = 0;
  std::string example;
  for (const auto& r : rows) {
    if (r.amount == 0) continue;
    if (r.typed_payment || names_payment_to_card(r.text)) {
      (r.amount > 0 ? pay_in : pay_out) += 1;
      if (example.empty()) example = r.shown;
    } else if (!names_card_credit(r.text)) {
      (r.amount > 0 ? in : out) += 1;
    }
  }
  const bool payments_in = pay_in > 0 && pay_out == 0 && out >= 2 && out >= 3 * in;
  const bool payments_out = pay_out > 0 && pay_in == 0 && in >= 2 && in >= 3 * out;
  if (!payments_in && !payments_out) return std::nullopt;
  return example;
}

std::vector<ReadRow> read_rows(const GuessedFile& file, const FieldMapping& columns) {
  auto index = [&](FieldKey key) -> std::optional<std::size_t> {
    auto c = columns.get(key);
    if (!c) return std::nullopt;
    auto it = std::find(file.header.begin(), file.header.end(), *c);
    if (it == file.header.end()) return std::nullopt;
    return static_cast<std::size_t>(it - file.header.begin());
  };
  auto amount = index(FieldKey::Amount);
  const auto debit = index(FieldKey::Debit), credit = index(FieldKey::Credit), way = index(FieldKey::CreditDebit),
             description = index(FieldKey::Description);
  // No amount named (a file without a header line): the first column whose
  // every cell is money, one at least written with cents.
  if (!amount && !(debit && credit))
    for (std::size_t c = 0; c < file.header.size() && !amount; ++c) {
      bool every = true, cents = false, any = false;
      for (const auto& row : file.samples) {
        const std::string cell = c < row.size() ? text::strip(row[c]) : std::string();
        if (cell.empty()) continue;
        any = true;
        every = every && parse_statement_amount(cell).has_value();
        cents = cents || cell.find('.') != std::string::npos;
      }
      if (any && every && cents) amount = c;
    }
  // The columns of dates, told once by their names for every row.
  std::vector<bool> dated(file.header.size());
  for (std::size_t c = 0; c < file.header.size(); ++c) dated[c] = is_date_column(file.header[c]);
  std::vector<ReadRow> out;
  out.reserve(file.samples.size());
  for (const auto& row : file.samples) {
    auto at = [&](std::optional<std::size_t> i) -> std::string {
      return i && *i < row.size() ? text::strip(row[*i]) : std::string();
    };
    ReadRow r;
    std::string text;
    if (amount) {
      r.amount = parse_statement_amount(at(amount), true);
      if (r.amount && way)
        if (const auto w = credit_debit_marker(at(way)))
          r.amount = checking_signed_amount(*r.amount, *w == MoneyWay::Out ? "debit" : "credit");
    } else if (debit && credit) {
      const auto out_cell = at(debit), in_cell = at(credit);
      const auto o = out_cell.empty() ? std::optional<double>(0) : parse_statement_amount(out_cell);
      const auto i = in_cell.empty() ? std::optional<double>(0) : parse_statement_amount(in_cell);
      if (o && i && !(out_cell.empty() && in_cell.empty())) r.amount = std::abs(*i) - std::abs(*o);
    }
    for (std::size_t c = 0; c < row.size() && c < file.header.size(); ++c) {
      if (c == amount || c == debit || c == credit || dated[c]) continue;
      const std::string cell = text::strip(row[c]);
      if (cell.empty()) continue;
      text += (text.empty() ? "" : " ") + cell;
      if (c != description) {
        const std::string lower = text::ascii_lower(cell);
        r.typed_payment = r.typed_payment || lower == "payment" || lower == "payments";
      }
    }
    r.text = words_of_text(text);
    // Without a description column (no header line), the longest cell
    // that is no amount.
    if (description) {
      r.shown = at(description);
    } else {
      for (std::size_t c = 0; c < row.size(); ++c)
        if (c != amount && c != debit && c != credit && text::strip(row[c]).size() > r.shown.size())
          r.shown = text::strip(row[c]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Sign> file_signs(const GuessedFile& file) {
  std::vector<Sign> signs;
  const auto& header = file.header;
  bool balance = false;
  for (auto& c : kind_columns(header)) {
    balance = balance || (c.kind == Kind::Bank && c.strength == 2);
    signs.push_back({c.kind, c.strength, "columns", std::move(c.words)});
  }
  const FieldMapping columns = map_columns(file, "checking_account", {});
  const auto description = columns.get(FieldKey::Description);
  // Buys and sells ("Buy", "YOU SOLD ..."), in a column of their own.
  for (const auto& h : header) {
    if ((description && h == *description) || is_date_column(h)) continue;
    const auto cells = column_cells(file, h);
    const auto trade = std::find_if(cells.begin(), cells.end(), [](const std::string& c) { return names_trade(c); });
    if (trade != cells.end()) {
      signs.push_back({Kind::Brokerage, 2, "rows",
                       fmt::format("its {} column holds trades (\u201c{}\u201d), as brokerage histories do", h, *trade)});
      break;
    }
  }
  // A column of each row's kind that holds purchases and payments ("Sale",
  // "Payment"), as a card's Type column does.
  for (const auto& h : header) {
    if (description && h == *description) continue;
    const auto cells = column_cells(file, h);
    bool purchase = false, every = !cells.empty();
    for (const auto& c : cells) {
      const std::string lower = text::ascii_lower(c);
      purchase = purchase || lower == "sale" || lower == "sales" || lower == "purchase" || lower == "purchases";
      every = every && card_row_kinds().count(lower) > 0;
    }
    if (purchase && every) {
      signs.push_back({Kind::Card, 1, "rows",
                       fmt::format("its {} column names purchases and payments, as card statements do", h)});
      break;
    }
  }
  // A column naming the account each row is of, all of one kind
  // ("Chequing", "Visa", "Individual TFSA").
  for (const auto& h : header) {
    if (!names_keyword(h, "account") || names_any_word(h, {"number", "no", "num", "id"}) ||
        h.find('#') != std::string::npos)
      continue;
    std::optional<Kind> named;
    bool one = true;
    const auto cells = column_cells(file, h);
    for (const auto& c : cells) {
      const Words w = words_of_text(c);
      std::optional<Kind> k;
      if (holds_any(w, {"checking", "chequing", "savings", "current account", "current"})) k = Kind::Bank;
      if (holds_any(w, {"credit card", "card", "visa", "mastercard", "amex"})) k = k ? std::nullopt : std::optional(Kind::Card);
      if (holds_any(w, {"brokerage", "tfsa", "rrsp", "ira", "roth", "401k", "margin"}))
        k = k ? std::nullopt : std::optional(Kind::Brokerage);
      if (!k || (named && *named != *k)) {
        one = false;
        break;
      }
      named = k;
    }
    if (one && named) {
      signs.push_back({*named, 2, "rows", fmt::format("its {} column names the account ({})", h, cells.front())});
      break;
    }
  }
  // Payments against the sign of the other rows: a card's.
  const std::vector<ReadRow> rows = read_rows(file, columns);
  {
    std::vector<PaymentRow> amounts;
    for (const auto& r : rows)
      if (r.amount) amounts.push_back({*r.amount, r.text, r.shown, r.typed_payment});
    if (!balance)
      if (auto payment = payments_against_rows(amounts))
        signs.push_back({Kind::Card, 1, "rows",
                         fmt::format("its payments (\u201c{}\u201d) go against the sign of nearly all its other rows, "
                                     "as card statements do",
                                     *payment)});
  }
  // Pay coming in: a bank account's.
  for (const auto& r : rows)
    if (r.amount && *r.amount > 0 && names_pay(r.text)) {
      signs.push_back({Kind::Bank, 1, "rows", fmt::format("its rows hold pay coming in (\u201c{}\u201d)", r.shown)});
      break;
    }
  // Amounts written unsigned beside a column that says each row's way
  // ("DR", "CR"): a bank account's export.
  if (auto amount = columns.get(FieldKey::Amount), way = columns.get(FieldKey::CreditDebit);
      amount && way && unsigned_beside_way(column_cells(file, *amount), column_cells(file, *way)))
    signs.push_back({Kind::Bank, 2, "rows",
                     fmt::format("its amounts are written unsigned beside a column saying which way each went ({})",
                                 std::string(*way))});
  return signs;
}

struct TypeGuess {
  std::string type, from, reason;
};

// The account type the file's signs decide, or none (no sign, or signs of
// two kinds of equal strength).
TypeGuess type_from_signs(const std::vector<Sign>& signs) {
  int strongest[3] = {0, 0, 0};
  for (const auto& s : signs) strongest[static_cast<int>(s.kind)] = std::max(strongest[static_cast<int>(s.kind)], s.strength);
  const int top = *std::max_element(std::begin(strongest), std::end(strongest));
  if (top == 0) return {"", "none", kNoAccountTypeReason};
  std::vector<Kind> tied;
  for (int k = 0; k < 3; ++k)
    if (strongest[k] == top) tied.push_back(static_cast<Kind>(k));
  // A kind's strongest sign (the first of them) says why.
  auto strongest_of = [&](Kind k) {
    const Sign* best = nullptr;
    for (const auto& s : signs)
      if (s.kind == k && (!best || s.strength > best->strength)) best = &s;
    return best;
  };
  if (tied.size() > 1) {
    return {"", "none",
            fmt::format("This file shows both {} ({}) and {} ({}): choose its account type", kind_words(tied[0]),
                        strongest_of(tied[0])->words, kind_words(tied[1]), strongest_of(tied[1])->words)};
  }
  const Sign* sign = strongest_of(tied.front());
  return {std::string(account_kind_type(tied.front())), sign->from, sign->words};
}

struct MappingGuess {
  FieldMapping mapping;
  std::string from, reason;
  std::optional<LayoutGap> gap;
};

MappingGuess guess_mapping(const GuessedFile& file, const json& config, const std::vector<RememberedLayout>& remembered,
                           const std::string& institution, const std::string& type) {
  const auto layouts = known_layouts(config, remembered, institution, type);
  const std::string whose = fmt::format("{} {}", shown_name(institution), type_words(type));
  for (const auto& l : layouts) {
    if (!take_layout(l.columns, file.header)) continue;
    if (l.remembered)
      return {*take_layout(l.columns, file.header), "last_upload",
              fmt::format("The columns of the last {} statement uploaded", whose), std::nullopt};
    return {map_columns(file, type, l.columns), "configured",
            fmt::format("The columns of {} statements", whose), std::nullopt};
  }
  MappingGuess g{map_columns(file, type, layouts.empty() ? Columns{} : layouts.front().columns), "keywords",
                 "Guessed from the names of the file's columns", std::nullopt};
  if (!layouts.empty()) {
    // The configured layout is the one named, else the remembered one.
    const auto shown = std::find_if(layouts.begin(), layouts.end(), [](const KnownLayout& l) { return !l.remembered; });
    const KnownLayout& l = shown != layouts.end() ? *shown : layouts.front();
    LayoutGap gap;
    for (const auto& [key, column] : l.columns) {
      gap.columns.push_back(column);
      if (!header_column(file.header, column)) gap.missing.push_back(column);
    }
    g.gap = std::move(gap);
  }
  return g;
}

// The account type when the institution does not set it: the one shown on
// the file's card, or the one the file's signs decide.
TypeGuess shown_or_signs(const std::optional<std::string>& shown, const TypeGuess& signs) {
  if (!shown || shown->empty() || *shown == signs.type) return signs;
  return {*shown, "chosen", ""};
}

// The account type an institution chosen for the file sets.
TypeGuess type_for_institution(const GuessedFile& file, const json& config,
                               const std::vector<RememberedLayout>& remembered, const std::string& institution,
                               const std::optional<std::string>& shown, const TypeGuess& signs) {
  std::vector<std::string> configured, candidates;
  for (const auto& t : GUESS_ACCOUNT_TYPES())
    if (!configured_columns(config, institution, t).empty()) configured.push_back(t);
  for (const auto& t : GUESS_ACCOUNT_TYPES()) {
    const bool held = std::any_of(remembered.begin(), remembered.end(), [&](const RememberedLayout& r) {
      return r.institution == institution && r.account_type == t;
    });
    if (held || std::find(configured.begin(), configured.end(), t) != configured.end()) candidates.push_back(t);
  }
  const std::string name = shown_name(institution);
  if (candidates.empty()) return shown_or_signs(shown, signs);
  // One: the institution's configured kind, else the kind of its uploads.
  if (candidates.size() == 1) {
    if (configured.empty())
      return {candidates.front(), "last_upload",
              fmt::format("The {} statements uploaded before were {} statements", name, type_words(candidates.front()))};
    return {candidates.front(), "institution",
            fmt::format("{} statements are {} statements", name, type_words(candidates.front()))};
  }
  // Several: the one whose layout the file's columns fit (the most columns).
  std::string best;
  std::size_t best_columns = 0;
  for (const auto& t : candidates)
    for (const auto& l : known_layouts(config, remembered, institution, t))
      if (take_layout(l.columns, file.header) && l.columns.size() > best_columns) {
        best = t;
        best_columns = l.columns.size();
      }
  if (!best.empty())
    return {best, "columns", fmt::format("Its columns are those of {} {} statements", name, type_words(best))};
  return shown_or_signs(shown, signs);
}

// A card issuer people name for their card statements, or a name that says
// it is a card's ("Apple Card", "Store Visa").
bool names_card_issuer(std::string_view institution) {
  return !institution.empty() &&
         names_any_word(institution, {"amex", "american express", "discover", "synchrony", "barclaycard", "barclays",
                                      "capital one", "citi", "citibank", "comenity", "credit one", "card", "cards",
                                      "visa", "mastercard"});
}

// The kind of account of the profile's earlier uploads whose columns the
// file has, every one (one of them a name that sets it apart), when they
// were all of one kind.
std::optional<TypeGuess> remembered_kind(const GuessedFile& file, const std::vector<RememberedLayout>& remembered) {
  const RememberedLayout* found = nullptr;
  for (const auto& r : remembered) {
    const Columns columns = columns_of(r.mapping);
    const bool apart = std::any_of(columns.begin(), columns.end(), [](const auto& c) { return !is_generic_column(c.second); });
    if (!apart || !take_layout(columns, file.header)) continue;
    if (found && found->account_type != r.account_type) return std::nullopt;
    if (!found || r.uploaded_at > found->uploaded_at) found = &r;
  }
  if (!found) return std::nullopt;
  return TypeGuess{found->account_type, "last_upload",
                   fmt::format("The last statement uploaded with these columns ({}) was a {} statement",
                               shown_name(found->institution), type_words(found->account_type))};
}

}  // namespace

const std::vector<std::string>& GUESS_ACCOUNT_TYPES() {
  static const std::vector<std::string> v = {"checking_account", "credit_card", "investment_account",
                                             "investment_account_balance_statement"};
  return v;
}

std::vector<RememberedLayout> remembered_layouts_of(const json& held) {
  std::vector<RememberedLayout> out;
  if (!held.is_array()) return out;
  for (const auto& h : held) {
    if (!h.is_object() || !h.contains("name") || !h["name"].is_string()) continue;
    auto types = h.find("account_types");
    if (types == h.end() || !types->is_array()) continue;
    for (const auto& t : *types) {
      if (!t.is_object()) continue;
      RememberedLayout r;
      r.institution = h["name"].get<std::string>();
      r.account_type = t.value("account_type", std::string());
      if (auto at = t.find("uploaded_at"); at != t.end() && at->is_string()) r.uploaded_at = at->get<std::string>();
      if (auto m = t.find("field_mapping"); m != t.end() && m->is_object())
        for (auto it = m->begin(); it != m->end(); ++it)
          if (auto key = parse_field_key(it.key()); key && it->is_string()) r.mapping.set(*key, it->get<std::string>());
      out.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

// What a file shows whatever is chosen on its card, read once for every
// guess of it: the layout it is taken for or resembles, its signs, and the
// mapping of each institution and account type guessed.
class FileFacts {
 public:
  FileFacts(const GuessedFile& file, const json& config, const std::vector<RememberedLayout>& remembered)
      : file_(file), config_(config), remembered_(remembered) {}
  const GuessedFile& file() const { return file_; }
  const json& config() const { return config_; }
  const std::vector<RememberedLayout>& remembered() const { return remembered_; }
  const std::optional<DetectedLayout>& layout() {
    if (!layout_) layout_ = detect_layout(file_.header, config_, file_.samples);
    return *layout_;
  }
  // The layout the columns match though the file contradicts it, and why.
  const std::optional<std::pair<DetectedLayout, std::string>>& resembled() {
    if (!resembled_) {
      resembled_.emplace();
      if (!layout())
        if (auto like = match_layout(file_.header, config_))
          resembled_->emplace(*like, layout_contradiction(*like, file_.header, file_.samples, config_));
    }
    return *resembled_;
  }
  const std::vector<Sign>& signs() {
    if (!signs_) signs_ = file_signs(file_);
    return *signs_;
  }
  const MappingGuess& mapping(const std::string& institution, const std::string& type) {
    auto key = std::make_pair(institution, type);
    auto it = mappings_.find(key);
    if (it == mappings_.end())
      it = mappings_.emplace(std::move(key), guess_mapping(file_, config_, remembered_, institution, type)).first;
    return it->second;
  }

 private:
  const GuessedFile& file_;
  const json& config_;
  const std::vector<RememberedLayout>& remembered_;
  std::optional<std::optional<DetectedLayout>> layout_;
  std::optional<std::optional<std::pair<DetectedLayout, std::string>>> resembled_;
  std::optional<std::vector<Sign>> signs_;
  std::map<std::pair<std::string, std::string>, MappingGuess> mappings_;
};

StatementGuess guess_with(FileFacts& facts, const GuessChoice& choice) {
  const GuessedFile& file = facts.file();
  const json& config = facts.config();
  const std::vector<RememberedLayout>& remembered = facts.remembered();
  StatementGuess g;
  std::optional<DetectedLayout> layout;
  std::string resembles;  // the layout the file's columns resemble and why it is not taken
  if (choice.institution) {
    // A name typed for a configured or held institution (but for case or
    // spacing, or a short name of a configured one: "Amex") is that one.
    std::vector<std::string> configured;
    if (config.is_object())
      for (auto it = config.begin(); it != config.end(); ++it) configured.push_back(it.key());
    std::vector<HeldName> held;
    for (const auto& r : remembered) held.push_back({r.institution, r.uploaded_at});
    g.institution = pick_institution_name(*choice.institution, configured, held);
    g.institution_from = g.institution.empty() ? "none" : "chosen";
  } else if ((layout = facts.layout())) {
    g.institution = layout->institution;
    g.institution_from = "columns";
    g.institution_reason = fmt::format("Its columns are those of {} {} statements", shown_name(layout->institution),
                                       type_words(layout->account_type));
  } else if (const auto& like = facts.resembled()) {
    // Its columns are a layout's, but the file says otherwise.
    g.institution_from = "none";
    resembles = fmt::format("its columns resemble those of {} {} statements, but {}", shown_name(like->first.institution),
                            type_words(like->first.account_type), like->second);
    g.institution_reason = fmt::format("{}{}", static_cast<char>(std::toupper(resembles.front())), resembles.substr(1));
  } else {
    g.institution_from = "none";
    if (config.is_object() && !config.empty())
      g.institution_reason = "Its columns (Date, Description, Amount and the like) tell no institution apart";
  }
  TypeGuess type;
  if (choice.type_chosen && choice.account_type && !choice.account_type->empty()) {
    type = {*choice.account_type, "chosen", ""};
  } else if (layout) {
    type = {layout->account_type, "columns", g.institution_reason};
  } else if (auto before = g.institution.empty() ? remembered_kind(file, remembered) : std::nullopt) {
    type = std::move(*before);
  } else {
    std::vector<Sign> signs = facts.signs();
    if (names_card_issuer(g.institution))
      signs.push_back({Kind::Card, 2, "institution", fmt::format("{} issues cards", shown_name(g.institution))});
    const TypeGuess told = type_from_signs(signs);
    type = g.institution.empty()
               ? shown_or_signs(choice.account_type, told)
               : type_for_institution(file, config, remembered, g.institution, choice.account_type, told);
  }
  // The layout the columns resemble, said with the type's evidence.
  if (!resembles.empty() && type.from != "chosen")
    type.reason = type.type.empty() ? fmt::format("{} ({})", type.reason, resembles)
                                    : fmt::format("{}; {}", type.reason, resembles);
  g.account_type = std::move(type.type);
  g.account_type_from = std::move(type.from);
  g.account_type_reason = std::move(type.reason);
  const MappingGuess& m = facts.mapping(g.institution, g.account_type);
  g.mapping = m.mapping;
  g.mapping_from = m.from;
  g.mapping_reason = m.reason;
  g.layout_gap = m.gap;
  return g;
}

}  // namespace

StatementGuess guess_statement(const GuessedFile& file, const json& config,
                               const std::vector<RememberedLayout>& remembered, const GuessChoice& choice) {
  FileFacts facts(file, config, remembered);
  return guess_with(facts, choice);
}

std::string card_file_note(const std::string& file_name, const std::vector<ReadAmount>& rows, bool balance_column) {
  if (balance_column) return "";
  std::vector<PaymentRow> amounts;
  amounts.reserve(rows.size());
  for (const auto& r : rows) amounts.push_back({r.amount, words_of_text(r.description), r.description, false});
  const auto example = payments_against_rows(amounts);
  if (!example) return "";
  return fmt::format(
      "{} looks like a credit card statement: its payments (\u201c{}\u201d) go against the sign of nearly every other "
      "row, and it has no balance column. If it is a card's, choose Credit card as its account type: as checking, its "
      "charges and payments are stored as spending and income.",
      file_name, *example);
}

std::vector<RememberedLayout> remembered_layouts(const std::vector<HeldInstitution>& held) {
  std::vector<RememberedLayout> out;
  for (const auto& h : held)
    for (const auto& a : h.accounts)
      if (a.mapping) out.push_back({h.name, std::string(account_type_name(a.account_type)), *a.mapping, a.uploaded_at});
  return out;
}

namespace {

nlohmann::ordered_json gap_json(const std::optional<LayoutGap>& gap) {
  if (!gap) return nullptr;
  return {{"columns", gap->columns}, {"missing", gap->missing}};
}

}  // namespace

nlohmann::ordered_json guess_json(const StatementGuess& g) {
  return {{"institution", g.institution},
          {"account_type", g.account_type.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(g.account_type)},
          {"field_mapping", mapping_json(g.mapping)},
          {"institution_from", g.institution_from},
          {"account_type_from", g.account_type_from},
          {"field_mapping_from", g.mapping_from},
          {"reasons",
           {{"institution", g.institution_reason},
            {"account_type", g.account_type_reason},
            {"field_mapping", g.mapping_reason}}},
          {"layout_gap", gap_json(g.layout_gap)}};
}

namespace {

nlohmann::ordered_json choices_with(FileFacts& facts) {
  const json& config = facts.config();
  const std::vector<RememberedLayout>& remembered = facts.remembered();
  std::vector<std::string> offered;
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it) offered.push_back(it.key());
  for (const auto& r : remembered)
    if (std::find(offered.begin(), offered.end(), r.institution) == offered.end()) offered.push_back(r.institution);
  nlohmann::ordered_json types = nlohmann::ordered_json::object(), mappings = nlohmann::ordered_json::object();
  // No type shown yet (""), then each.
  std::vector<std::string> shown_types = GUESS_ACCOUNT_TYPES();
  shown_types.insert(shown_types.begin(), std::string());
  for (const auto& inst : offered)
    for (const auto& shown : shown_types) {
      GuessChoice choice{inst, std::nullopt, false};
      if (!shown.empty()) choice.account_type = shown;
      const StatementGuess g = guess_with(facts, choice);
      types[inst][shown] = {{"account_type", g.account_type.empty() ? nlohmann::ordered_json(nullptr)
                                                                      : nlohmann::ordered_json(g.account_type)},
                            {"account_type_from", g.account_type_from},
                            {"reason", g.account_type_reason}};
    }
  offered.insert(offered.begin(), std::string());
  for (const auto& inst : offered)
    for (const auto& type : shown_types) {
      GuessChoice choice{inst, std::nullopt, !type.empty()};
      if (!type.empty()) choice.account_type = type;
      const StatementGuess g = guess_with(facts, choice);
      mappings[inst][type] = {{"field_mapping", mapping_json(g.mapping)},
                              {"field_mapping_from", g.mapping_from},
                              {"reason", g.mapping_reason},
                              {"layout_gap", gap_json(g.layout_gap)}};
    }
  // The fields each account type reads, which a card offers.
  nlohmann::ordered_json reads = nlohmann::ordered_json::object();
  for (const auto& type : GUESS_ACCOUNT_TYPES()) {
    reads[type] = nlohmann::ordered_json::array();
    for (FieldKey k : reads_of(type)) reads[type].push_back(std::string(field_key_name(k)));
  }
  return {{"account_types", std::move(types)}, {"mappings", std::move(mappings)}, {"reads", std::move(reads)}};
}

}  // namespace

nlohmann::ordered_json guess_choices_json(const GuessedFile& file, const json& config,
                                          const std::vector<RememberedLayout>& remembered) {
  FileFacts facts(file, config, remembered);
  return choices_with(facts);
}

StatementGuess guess_with_choices(const GuessedFile& file, const json& config,
                                  const std::vector<RememberedLayout>& remembered, const GuessChoice& choice,
                                  nlohmann::ordered_json& choices) {
  FileFacts facts(file, config, remembered);
  StatementGuess guess = guess_with(facts, choice);
  choices = choices_with(facts);
  return guess;
}

nlohmann::ordered_json mapping_json(const FieldMapping& mapping) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, column] : mapping.entries()) out[std::string(field_key_name(key))] = column;
  return out;
}

}  // namespace corvane::ledger
