// The one guess of what a statement file is, before it is uploaded: its
// institution, its account type and the column of each field, each with
// what decided it. The upload preview answers it to the Upload page, and the
// setup wizard's upload step calls it in-process, so that a file is guessed
// alike wherever it is chosen.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/field_mapping.h"

namespace corvane::ledger {

// The columns of a profile's last upload of an institution and account type.
struct RememberedLayout {
  std::string institution;
  std::string account_type;  // "checking_account", ...
  FieldMapping mapping;
  std::string uploaded_at;   // "YYYY-MM-DD HH:MM:SS", "" unknown
};
// The remembered layouts of the list GET /api/upload-transactions/institutions
// answers (objects with `name` and `account_types`, each of those with
// `account_type`, `field_mapping`, null when none was kept, and
// `uploaded_at`); entries of another shape are passed over.
std::vector<RememberedLayout> remembered_layouts_of(const nlohmann::json& held);

// The account types in the order the upload forms offer them.
const std::vector<std::string>& GUESS_ACCOUNT_TYPES();

// A file as the guess sees it: its header (or its columns by place) and its
// rows as read (those of the file's start that a form has at hand).
struct GuessedFile {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> samples;
};

// What the person chose on the file's card: the institution (once one is
// chosen), and the account type (once one is chosen, or the one shown when
// an institution was just chosen: `type_chosen` false; none or "" when the
// card shows none).
struct GuessChoice {
  std::optional<std::string> institution;
  std::optional<std::string> account_type;
  bool type_chosen = false;
};

struct LayoutGap {
  std::vector<std::string> columns;  // of the institution's known layout
  std::vector<std::string> missing;  // of those, the ones the file lacks
};

struct StatementGuess {
  std::string institution;   // "" when nothing tells one
  std::string account_type;  // "" when nothing tells one: the person is asked
  FieldMapping mapping;
  // What decided each: institution "columns", "chosen" or "none"; account
  // type "columns" (the names of the file's columns), "rows" (what its rows
  // hold), "institution" (the one chosen), "last_upload" (the profile's
  // earlier statements), "chosen" or "none"; mapping "last_upload",
  // "configured" or "keywords".
  std::string institution_from, account_type_from, mapping_from;
  // The same in a person's words ("" when there is nothing to say). The
  // account type's says what decided it whenever one is preselected, and,
  // when none is, that nothing tells (kNoAccountTypeReason) or which two
  // kinds the file shows alike.
  std::string institution_reason, account_type_reason, mapping_reason;
  // The institution has known layouts of the account type (its last
  // upload's, the configured one) and the file has the columns of none.
  std::optional<LayoutGap> layout_gap;
};

// The guess for a file under the statement-parser configuration (as the
// server serves it) and the profile's remembered layouts.
//
// The account type is preselected only from what the file or the person
// shows. An account type chosen stays. Nothing chosen: the institution and
// account type of the configured layout the file's columns set apart when
// nothing in the file contradicts it (detect_layout; when something does,
// the reasons say which layout the columns resemble and why it is not
// taken); else the kind of the profile's earlier uploads with these
// columns; else what the file shows:
// - a bank account: a balance column; amounts written unsigned beside a
//   column of each row's way ("DR"/"CR"); pay or a direct deposit coming in;
// - a card: a card number column; the day of each transaction beside the
//   day it posted, or money out and in apart beside a posted date, with no
//   balance; a Type column of purchases and payments; payments against the
//   sign of nearly all other rows (refunds, statement credits, cashback
//   aside); a card issuer named as the institution;
// - a brokerage account: columns of the securities traded (symbol,
//   quantity, shares, price), or a column of buys and sells;
// - any of the three: a column naming the account every row is of
//   ("Chequing", "Visa", "Individual TFSA").
// The kind shown by the strongest sign decides; two kinds shown alike decide
// nothing. An institution chosen (a name typed for a configured or held one
// is that one: "Amex" is American_Express): its one configured account
// type, or the one kind of the profile's statements of it, or when it has
// several, the one whose layout (remembered or configured) the file's
// columns fit, else the one shown or what the file shows.
// When nothing tells, the type is "" (account_type_from "none").
//
// The mapping: the institution's last upload of that type when the file has
// every column it names; else the configured columns the file has, then for
// each field the account type reads a column by its name: the transaction's
// date before the posting or clearing date, the net amount before the gross,
// a column named by a currency ("CAD$") as the amount, the name, payee or
// counter-party before a memo; a booking's value date only when there is
// no other date; and, without a column named as the credit/debit marker,
// one whose first rows say money out and in ("DR", "CR"). A column serves
// one field, a date column no field but the date, money written in two
// columns maps both and neither is the amount, and a column whose first
// rows are all 0 is never the amount.
StatementGuess guess_statement(const GuessedFile& file, const nlohmann::json& config,
                               const std::vector<RememberedLayout>& remembered, const GuessChoice& choice);

// A row as read for the preview: its signed amount and description.
struct ReadAmount {
  double amount = 0;
  std::string description;
};
// Why no account type is preselected when nothing tells one.
inline constexpr const char* kNoAccountTypeReason =
    "Nothing in this file says whether it is a bank account, a card or a brokerage account: choose its account type";

// The note for a file read as a checking account's whose rows look like a
// card's: payments (names_card_payment) all of one sign, nearly every other
// row (nine in ten at least) of the other, and no balance column. "" when
// it does not.
std::string card_file_note(const std::string& file_name, const std::vector<ReadAmount>& rows, bool balance_column);

// The remembered layouts of a profile's held institutions.
struct HeldInstitution;
std::vector<RememberedLayout> remembered_layouts(const std::vector<HeldInstitution>& held);

// The mapping as a JSON object of field key to column, in its order.
nlohmann::ordered_json mapping_json(const FieldMapping& mapping);
// A guess as the upload preview answers it: `institution`, `account_type`
// (null when nothing tells one), `field_mapping`, what decided each (`institution_from`,
// `account_type_from`, `field_mapping_from`), `reasons` (the same in a
// person's words) and `layout_gap` (null, or `columns` and `missing`).
nlohmann::ordered_json guess_json(const StatementGuess& guess);
// What each choice on a file's card guesses, so that a form looks a choice
// up without asking again: `account_types`, for each offered institution
// (the configured ones, then the held ones) and each account type shown
// when it is chosen (no type shown: ""), the guess's `account_type` (null
// when nothing tells one), `account_type_from` and `reason`; `mappings`,
// for no institution ("") and each offered one, and each account type
// chosen (none: ""), the guess's `field_mapping`,
// `field_mapping_from`, `reason` and `layout_gap`; `reads`, for each account
// type, the field keys it reads (the ones a card offers).
nlohmann::ordered_json guess_choices_json(const GuessedFile& file, const nlohmann::json& config,
                                          const std::vector<RememberedLayout>& remembered);
// The guess for `choice` (guess_statement), with what each choice guesses
// (guess_choices_json) put into `choices`: the file's layout and signs read
// once for both, as the upload preview answers both.
StatementGuess guess_with_choices(const GuessedFile& file, const nlohmann::json& config,
                                  const std::vector<RememberedLayout>& remembered, const GuessChoice& choice,
                                  nlohmann::ordered_json& choices);

}  // namespace corvane::ledger
