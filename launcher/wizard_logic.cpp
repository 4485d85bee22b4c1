/*
 * Turns statement files and server answers into plain strings, JSON and small structs, so the
 * wizard's steps can display or send them without any parsing of their own. A chosen file goes
 * through read_csv_head and parse_csv_head, which fill a CsvHead, then place_header, which finds
 * the real header; the resulting header and rows feed guess_card or default_mapping. The
 * institution names come from the configuration merged with what the profile holds, and
 * multipart_body packs the final choices for the upload. The later functions decide which answers
 * can form a dimension and lay out the live preview. JSON is mostly checked for its type before
 * use, so a missing or odd value tends to become an empty or default one.
 */
#include "launcher/wizard_logic.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/csv.h"
#include "common/text.h"
#include "ledger/held_institutions.h"
#include "ledger/statement_layouts.h"
#include "ledger/statement_rows.h"
#include "ledger/transaction_identity.h"
#include "launcher/wizard_values.h"

namespace corvane::wizard {

// ---- statement files ----

const std::vector<std::string>& ACCOUNT_TYPES() { return ledger::GUESS_ACCOUNT_TYPES(); }

std::string account_type_label(std::string_view type) {
  // The table of the Upload page's names (frontend/static/js/format.js).
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {"checking_account", "Checking"},
      {"credit_card", "Credit card"},
      {"investment_account", "Investment"},
      {"investment_account_balance_statement", "Investment balances"},
  };
  for (const auto& [key, label] : labels)
    if (key == type) return std::string(label);
  return std::string(type);
}

// The second test in `clause` is for characters without case: a digit or a quote equals both its
// lower and its upper form, so such a reason is treated as a sentence. Only the sentence form adds
// a full stop after the reason's text on its own account; the clause form puts one after "as ...",
// so a reason should come without its own.
std::string account_type_reason_text(std::string_view type, std::string_view reason) {
  // Words that follow "as" ("the file has a balance column (Balance)"), or
  // a sentence of their own ("Chase statements are checking statements").
  const std::string first(text::first_chars(reason, 1));
  const bool clause = !first.empty() && text::lower(first) == first && text::upper(first) != first;
  if (clause) return fmt::format("Account type: {}, as {}.", account_type_label(type), reason);
  return fmt::format("Account type: {}. {}.", account_type_label(type), reason);
}

std::string institution_label(std::string_view configured_name) {
  std::string out(configured_name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for bytes that
// cannot lead one: validation refuses them afterwards).
std::size_t sequence_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so 2 bytes; 0xE2 & 0xF0
  // is 0xE0, so 3. A stray continuation byte such as 0x82 falls through to 1, which keeps the
  // caller's loop moving forward.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// The checks run from the most specific to the most general, and the first one that fails returns
// with only `error` set. The separator and encoding check must see the raw bytes: UTF-16 text
// would otherwise be reported merely as not UTF-8.
CsvHead parse_csv_head(std::string_view bytes, std::string_view file_name, bool whole) {
  CsvHead head;
  // UTF-16 text and columns between semicolons, said as what they are.
  if (auto why = ledger::text_not_comma_separated(bytes)) {
    head.error = "Could not read file: " + *why;
    return head;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // The cut falls between characters, never inside one.
  std::size_t end = 0, chars = 0;
  // A sequence that the text breaks off can push `end` past the last byte, which the clamp after
  // the loop corrects; the partial character then fails the UTF-8 check.
  while (end < bytes.size() && chars < HEAD_CHARS) {
    end += sequence_length(static_cast<unsigned char>(bytes[end]));
    ++chars;
  }
  end = std::min(end, bytes.size());
  // Whether the head ends before the file does, maybe inside a line.
  const bool cut = !(whole && end == bytes.size());
  const std::string_view text = bytes.substr(0, end);
  if (!text::is_valid_utf8(text)) {
    head.error = "Could not read file: the file is not UTF-8 text";
    return head;
  }
  // The rows of several accounts, which the server refuses as a whole.
  head.error = ledger::several_accounts(text, whole && end == bytes.size(),
                                        file_name.empty() ? std::string_view("This file") : file_name);
  if (!head.error.empty()) return head;
  // An unterminated quote is no failure here: the head may end inside a
  // quoted field, and only the first rows are kept.
  const csv::ParseResult parsed = csv::parse(text);
  // This header and preview are provisional: they take the first records as they stand, blank ones
  // included. place_header replaces both from `lines` when there are any.
  const std::size_t rows = std::min(parsed.records.size(), HEAD_ROWS);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& fields = parsed.records[i].fields;
    if (i == 0) {
      for (const auto& f : fields) head.header.push_back(text::strip(f));
    } else {
      head.preview.push_back(fields);
    }
  }
  // When the head was cut, the last record may be half a line, so it is left out: 40 records give
  // 39. The test for an empty result keeps the unsigned subtraction from wrapping around.
  const std::size_t read_whole = parsed.records.size() - (cut && !parsed.records.empty() ? 1 : 0);
  for (std::size_t i = 0; i < read_whole; ++i)
    if (!csv::is_blank_line(parsed.records[i].fields)) head.lines.push_back(parsed.records[i].fields);
  return head;
}

// A read shorter than the buffer sets the stream's fail and end flags, so only bad() is taken as
// an error. A full buffer means the file may go on. It holds 262144 * 4 + 4 = 1048580 bytes; less
// a 3-byte mark, 1048577 remain, one more than the 1048576 that HEAD_CHARS characters can fill. A
// character split at the buffer's end is therefore never reached by the parser.
CsvHead read_csv_head(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CsvHead head;
    head.error = fmt::format("Could not read file: cannot open {}: {}", path.filename().string(), std::strerror(errno));
    return head;
  }
  // Enough bytes for HEAD_CHARS characters of four bytes and a byte-order
  // mark, and one more, which tells that the file goes on.
  std::string bytes(HEAD_CHARS * 4 + 4, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    CsvHead head;
    head.error = fmt::format("Could not read file: reading {} failed", path.filename().string());
    return head;
  }
  const bool whole = static_cast<std::size_t>(in.gcount()) < bytes.size();
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parse_csv_head(bytes, path.filename().string(), whole);
}

std::optional<std::pair<std::string, std::string>> detect_institution(const std::vector<std::string>& header,
                                                                      const json& config) {
  auto layout = ledger::detect_layout(header, config);
  if (!layout) return std::nullopt;
  return std::pair{layout->institution, layout->account_type};
}

// Works from `lines`, which it leaves unchanged, so it can run again on the same head with another
// configuration. With no lines, the header and preview from parse_csv_head stay.
void place_header(CsvHead& head, const json& config) {
  if (head.lines.empty()) return;
  const ledger::HeaderPlace place = ledger::find_header(head.lines, config);
  const std::size_t first_row = place.headerless ? place.index : place.index + 1;
  head.header.clear();
  head.labels.clear();
  if (place.headerless) {
    // The found line only sets the number of columns and the sample in each label; its cells never
    // become column names.
    for (std::size_t i = 0; i < head.lines[place.index].size(); ++i) {
      head.header.push_back(ledger::column_by_place(i));
      const std::string first = text::strip(head.lines[place.index][i]);
      head.labels.push_back(first.empty() ? head.header.back() : fmt::format("{} \u2014 {}", head.header.back(), first));
    }
  } else {
    for (const auto& f : head.lines[place.index]) head.header.push_back(text::strip(f));
  }
  head.headerless = place.headerless;
  // Both ends are clamped to the number of lines: a header on the last line gives two empty ranges
  // instead of iterators past the end.
  head.preview.assign(head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row, head.lines.size())),
                      head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row + HEAD_ROWS - 1, head.lines.size())));
  head.rows.assign(head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row, head.lines.size())),
                   head.lines.end());
}

ledger::StatementGuess guess_card(const std::vector<std::string>& header, const SampleRows& samples,
                                  const json& config, const json& held, const ledger::GuessChoice& choice) {
  return ledger::guess_statement({header, samples}, config, ledger::remembered_layouts_of(held), choice);
}

// Rebuilds a typed mapping from the JSON. Entries with an unknown field key or a value that is not
// a string, such as null for an unassigned column, are skipped, and a mapping that is not an
// object counts as empty.
std::string amount_note(const json& mapping, const std::vector<std::string>& header) {
  ledger::FieldMapping m;
  if (mapping.is_object())
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
      if (auto key = ledger::parse_field_key(it.key()); key && it->is_string()) m.set(*key, it->get<std::string>());
  return ledger::one_side_as_amount(m, header);
}

// Passes an empty set of remembered layouts, so earlier uploads cannot influence the result,
// unlike guess_card. The mapping goes through its text form to become a value of this module's
// json type.
json default_mapping(const std::string& institution, const std::string& account_type,
                     const std::vector<std::string>& header, const json& config, const SampleRows& samples) {
  const auto guess = ledger::guess_statement({header, samples}, config, {}, {institution, account_type, true});
  return json::parse(ledger::mapping_json(guess.mapping).dump());
}

namespace {

// The result refers either into `entry` or to the static empty array, so `entry` must outlive its
// use. Returning an array in every case lets callers loop without a check.
const json& held_types(const json& entry) {
  static const json kNone = json::array();
  const json* types = lookup(entry, "account_types");
  return types && types->is_array() ? *types : kNone;
}

// The stamps are compared as text, which gives the latest one only while they share a format that
// sorts by time, year first. An institution without any stamp yields "", which sorts before all
// others.
std::string last_upload(const json& entry) {
  std::string last;
  for (const auto& t : held_types(entry))
    if (const json* at = lookup(t, "uploaded_at"); at && at->is_string()) last = std::max(last, at->get<std::string>());
  return last;
}

}  // namespace

std::vector<std::string> offered_institutions(const json& config, const json& held) {
  std::vector<std::string> out;
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it) out.push_back(it.key());
  // Held names are compared, by exact spelling, with the configured part of the list only. The end
  // of that part is kept as a count because push_back may move the vector's storage and invalidate
  // an iterator.
  const std::size_t configured = out.size();
  if (held.is_array())
    for (const auto& h : held) {
      const std::string name = h.is_object() ? h.value("name", std::string()) : std::string();
      if (!name.empty() && std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(configured), name) ==
                               out.begin() + static_cast<std::ptrdiff_t>(configured))
        out.push_back(name);
    }
  return out;
}

// Gathers the candidates and leaves the matching to pick_institution_name. Each held name carries
// its latest upload stamp, which decides between held names that differ only in case or spacing.
std::string resolve_institution(const std::string& typed, const json& config, const json& held) {
  std::vector<std::string> configured;
  if (config.is_object())
    for (auto it = config.begin(); it != config.end(); ++it) configured.push_back(it.key());
  std::vector<ledger::HeldName> names;
  if (held.is_array())
    for (const auto& h : held)
      if (h.is_object() && h.contains("name") && h["name"].is_string()) names.push_back({h["name"].get<std::string>(), last_upload(h)});
  return ledger::pick_institution_name(typed, configured, names);
}

// A name like a"b.csv becomes a%22b.csv. Other bytes, UTF-8 and a literal percent sign included,
// pass through unchanged.
std::string quote_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

// `boundary` must not occur in any value or in the file, since nothing here searches for it, and
// the request's Content-Type header has to name the same one. The extra 1024 bytes reserved are
// for the part headers and short fields; a longer body simply grows.
std::string multipart_body(const UploadForm& form, const std::string& boundary) {
  const std::string line = "--" + boundary + "\r\n";
  std::string body;
  body.reserve(form.file_bytes.size() + 1024);
  // The blank line ends the part's headers. The line break after the value belongs to the next
  // delimiter, not to the value; the same holds for the file's bytes below, which arrive exactly
  // as read.
  auto field = [&](const char* name, const std::string& value) {
    body += line;
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  field("institution_name", form.institution);
  field("account_type", form.account_type);
  field("field_mapping", form.field_mapping);
  field("postprocess", form.postprocess ? "1" : "0");
  field("profile_id", std::to_string(form.profile_id));
  body += line;
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quote_file_name(form.file_name) + "\"\r\n";
  body += "Content-Type: text/csv\r\n\r\n";
  body += form.file_bytes;
  body += "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

// Each of the four 32-bit draws gives eight digits, highest four bits first: 0x1A2B3C4D is written
// as 1a2b3c4d. The 128 random bits make it practically impossible for a file to contain the
// boundary by chance.
std::string random_boundary() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = rd();
    for (int s = 28; s >= 0; s -= 4) out.push_back(hex[(v >> s) & 0xF]);
  }
  return out;
}

// ---- scenario dimensions ----

namespace {

// Absent, null, "", false, 0 and empty containers count as no answer. The text "0" is not empty
// and so counts as one.
bool truthy(const json* v) {
  if (!v) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_array() || v->is_object()) return !v->empty();
  return false;
}

}  // namespace

// Each axis key has its own rule for what counts as an answer; an unknown key has no values.
bool axis_has_values(const std::string& key, const json& answers) {
  if (key == "future_children") {
    // A missing bound counts as 0, but one that is present and not a whole number rules the axis
    // out.
    auto read = [&](const char* k) -> std::optional<long long> {
      const json* v = lookup(answers, k);
      if (!v) return 0;
      return json_whole(*v);
    };
    auto lo = read("future_dependents_min"), hi = read("future_dependents_max");
    if (!lo || !hi) return false;
    // Taking the larger bound accepts a range entered in either order: 0 and 2 or 2 and 0 both
    // pass, 0 and 0 does not.
    return std::max(*lo, *hi) > 0;
  }
  if (key == "current_children") {
    const json* v = lookup(answers, "current_dependents_count");
    auto n = v ? json_whole(*v) : std::nullopt;
    return n && *n > 0;
  }
  if (key == "current_housing") {
    const json* v = lookup(answers, "currently_owns_home");
    // Only the type matters: an explicit false is an answer too.
    return v && v->is_boolean();
  }
  if (key == "future_housing") {
    const json* v = lookup(answers, "future_housing_plan");
    if (!v || !v->is_string()) return false;
    const std::string plan = text::lower(text::strip(v->get<std::string>()));
    return plan == "rent" || plan == "own" || plan == "either";
  }
  if (key == "retirement_change") {
    const json* v = lookup(answers, "future_retirement_changes");
    return v && v->is_array() && !v->empty();
  }
  // For these three the axis key is also the key of the answer.
  if (key == "income_variability" || key == "primary_income_source" || key == "risk_tolerance")
    return truthy(lookup(answers, key.c_str()));
  return false;
}

// On failure `warning` stays unset, so the line on screen keeps its text; on success it is set in
// both branches, and "" clears an earlier warning.
PreviewDisplay preview_display(const std::optional<json>& answer) {
  PreviewDisplay d;
  if (!json_success(answer)) {
    d.text = "(preview failed)\n";
    return d;
  }
  const json* dims_v = lookup(*answer, "dimensions");
  const json* combos_v = lookup(*answer, "combinations");
  const json dims = dims_v && dims_v->is_array() ? *dims_v : json::array();
  const json combos = combos_v && combos_v->is_array() ? *combos_v : json::array();
  // A total that is missing, not whole or 0 falls back to the number of combinations in the
  // answer.
  long long total = 0;
  if (const json* t = lookup(*answer, "total_combinations")) total = json_whole(*t).value_or(0);
  if (total == 0) total = static_cast<long long>(combos.size());

  auto options_of = [](const json& dim) {
    const json* o = lookup(dim, "options");
    return o && o->is_array() ? *o : json::array();
  };
  // The factors are the option counts of each dimension, so 3, 2 and 4 options read "3 × 2 × 4"
  // beside the server's total.
  if (total > COMBO_WARNING_THRESHOLD) {
    std::string factors;
    for (const auto& dim : dims) {
      if (!factors.empty()) factors += " \u00d7 ";
      factors += std::to_string(options_of(dim).size());
    }
    if (factors.empty()) factors = "0";
    d.warning = fmt::format(
        "\u26a0  This will create {} scenario combinations ({}). Consider removing a dimension to keep things "
        "manageable.",
        total, factors);
  } else {
    d.warning = "";
  }

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Dimensions ({}):", dims.size()));
  if (dims.empty()) lines.emplace_back("  (none \u2014 the forecast will use a single baseline scenario)");
  for (const auto& dim : dims) {
    const json opts = options_of(dim);
    std::string values;
    // At most 12 options are written out: with 15, the line ends in "+3 more". The count in
    // brackets remains the full one.
    const std::size_t shown = std::min<std::size_t>(opts.size(), 12);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) values += ", ";
      const json* label = lookup(opts[i], "label");
      // An option without a label, or with an empty one, is shown by its value.
      std::string text = label ? plain_text(*label) : "";
      if (text.empty())
        if (const json* value = lookup(opts[i], "value")) text = plain_text(*value);
      values += text;
    }
    if (opts.size() > 12) values += fmt::format(", \u2026+{} more", opts.size() - 12);
    const json* label = lookup(dim, "label");
    lines.push_back(fmt::format("  \u2022 {} ({}): {}", label ? plain_text(*label) : "", opts.size(), values));
  }
  lines.emplace_back("");
  lines.push_back(fmt::format("Combinations ({}):", total));
  // The list stops at 40, and the last line counts from the total: 96 gives "and 56 more".
  for (std::size_t i = 0; i < std::min<std::size_t>(combos.size(), 40); ++i) {
    const json* label = lookup(combos[i], "label");
    lines.push_back("  \u2022 " + (label ? plain_text(*label) : std::string()));
  }
  if (total > 40) lines.push_back(fmt::format("  \u2026and {} more", total - 40));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) d.text += "\n";
    d.text += lines[i];
  }
  return d;
}

}  // namespace corvane::wizard
