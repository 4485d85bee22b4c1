// The plain parts of the wizard's last steps: reading the head of a chosen
// statement file, guessing its institution and column mapping, the upload's
// multipart body, which question axes can become dimensions, and the texts of
// the live preview, the review and its rule lines. No widget is touched.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/statement_guess.h"

namespace corvane::wizard {

using json = nlohmann::json;

// ---- statement files ----

// At most this many characters (not bytes) of a chosen file are read on the
// window thread.
inline constexpr std::size_t HEAD_CHARS = 262144;
// The rows kept of that head: the header and up to five preview rows.
inline constexpr std::size_t HEAD_ROWS = 6;

// The account types the server accepts, in the order the cards offer them.
const std::vector<std::string>& ACCOUNT_TYPES();
// An account type as the cards name it, the names of the browser's Upload
// page ("Checking", "Credit card", "Investment", "Investment balances"); a
// key outside the four as it stands. The key is what is sent.
std::string account_type_label(std::string_view type);
// The account-type choice of a file before one is chosen, as the Upload
// page words it.
inline constexpr const char* CHOOSE_ACCOUNT_TYPE = "Choose the account type";
// What decided a preselected account type, as a card says it (and the
// Upload page): "Account type: Credit card, as " and the guess's reason
// when it is words that follow "as" (it begins in lower case), else
// "Account type: Checking. " and the reason as a sentence of its own.
std::string account_type_reason_text(std::string_view type, std::string_view reason);
// A configured institution as the cards name it: its key with each
// underscore a blank ("American_Express" reads "American Express"), as the
// Upload page shows it.
std::string institution_label(std::string_view configured_name);

struct CsvHead {
  std::vector<std::string> header;                 // first row, cells trimmed
  std::vector<std::vector<std::string>> preview;   // up to five rows, as read
  std::string error;                               // not empty: unreadable
  // Every non-blank line of the head, as read, for place_header (a last
  // line the head's end may have cut is left out).
  std::vector<std::vector<std::string>> lines;
  // After place_header: every row of the head below the header, which the
  // guess of the file's kind of account reads (the preview shows five).
  std::vector<std::vector<std::string>> rows;
  // After place_header: the file has no header line, its columns go by
  // their places ("Column 1"), and `labels` shows each with its first cell
  // ("Column 1 — 11/02/2025"; "Column 4" for an empty one).
  bool headerless = false;
  std::vector<std::string> labels;
};
// The head of a file: at most HEAD_CHARS characters of UTF-8 text (a leading
// byte-order mark dropped), parsed as CSV until HEAD_ROWS rows are read.
// `error` is "Could not read file: " and why, or why the server would refuse
// the file as a whole (the rows of several accounts, named by the file's
// name).
CsvHead read_csv_head(const std::filesystem::path& path);
// The same for text already read (at most HEAD_CHARS characters are used),
// of the file `file_name` ("This file" when empty); `whole`: the text is the
// whole file (else its last line may be cut).
CsvHead parse_csv_head(std::string_view bytes, std::string_view file_name = {}, bool whole = true);

// The header and preview rows of a head as the server reads the file: the
// header is the line ledger::find_header takes (a title or summary may stand
// above it; the upload then says to remove those lines), and a file whose
// first line is a transaction has its columns by place, every line a row.
void place_header(CsvHead& head, const json& config);
// The (institution, account type) of the configuration whose every column
// the header holds, told apart by a column that is not a generic name
// (ledger::detect_layout); nothing for a header of generic names only.
std::optional<std::pair<std::string, std::string>> detect_institution(const std::vector<std::string>& header,
                                                                      const json& config);
// The card's guess of a file's institution, account type and columns, by the
// one guesser the upload preview also answers with (ledger::guess_statement),
// under the configuration and the layouts of the profile's last uploads
// (`held`, below); `samples` are the rows of the file's head (CsvHead::rows),
// which tell its kind of account as they do to the preview.
using SampleRows = std::vector<std::vector<std::string>>;
ledger::StatementGuess guess_card(const std::vector<std::string>& header, const SampleRows& samples,
                                  const json& config, const json& held, const ledger::GuessChoice& choice);
// The guessed mapping for an institution and account type chosen, without
// remembered layouts: a JSON object of field key to column name.
json default_mapping(const std::string& institution, const std::string& account_type,
                     const std::vector<std::string>& header, const json& config, const SampleRows& samples = {});

// The warning for a mapping (a JSON object of field key to column) that
// reads one side of money written in two columns as the amount
// (ledger::one_side_as_amount); "" for any other.
std::string amount_note(const json& mapping, const std::vector<std::string>& header);

// `held` is the server's list of the institutions the profile holds
// (GET /api/upload-transactions/institutions): objects with `name` and
// `account_types`, each of those with `account_type`, `field_mapping` (null
// when none was kept) and `uploaded_at`.
//
// The names a card offers: the configured institutions, then the held ones
// the configuration lacks.
std::vector<std::string> offered_institutions(const json& config, const json& held);
// The institution a typed name is stored under: a configured or held name
// equal to it but for case or spacing (the configured first, then the one
// uploaded last), else the name trimmed.
std::string resolve_institution(const std::string& typed, const json& config, const json& held);

// A file name for a multipart header: `"` as %22, CR as %0D and LF as %0A,
// as browsers write it, so that the name can neither end the quoted name
// early nor start a new header line.
std::string quote_file_name(std::string_view name);

struct UploadForm {
  std::string institution;
  std::string account_type;
  std::string field_mapping;  // JSON text
  bool postprocess = false;
  long long profile_id = 1;
  std::string file_name;
  std::string file_bytes;
};
// The multipart/form-data body of one statement upload.
std::string multipart_body(const UploadForm& form, const std::string& boundary);
// 32 random hexadecimal digits.
std::string random_boundary();

// ---- scenario dimensions ----

// Whether the answers give the axis any option value.
bool axis_has_values(const std::string& axis_key, const json& answers);

struct PreviewDisplay {
  std::optional<std::string> warning;  // nullopt: the warning line keeps its text
  std::string text;
};
// What the live preview shows for an answer of POST /api/setup/preview (or
// nothing).
PreviewDisplay preview_display(const std::optional<json>& answer);

// ---- review ----

// The review's summary lines, ending with "Forecast line items (preview)"
// and the loading line.
std::vector<std::string> review_summary(const json& answers, const std::vector<std::string>& dimension_keys);
inline constexpr const char* RULES_HEADING = "Forecast line items (preview)";
inline constexpr const char* MARKET_RATE_RULES_HEADING = "Market-rate rules in force after the seed";
// The rule section for an answer of POST /api/setup/preview-rules (or
// nothing): the line items, then the market-rate rules the seed leaves in
// force (under MARKET_RATE_RULES_HEADING) when the answer lists them.
std::vector<std::string> rule_lines(const std::optional<json>& answer);

}  // namespace corvane::wizard
