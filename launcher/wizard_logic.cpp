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

const std::vector<std::string>& ACCOUNT_TYPES() {
  static const std::vector<std::string> v = {"checking_account", "credit_card", "investment_account",
                                             "investment_account_balance_statement"};
  return v;
}

const std::vector<MappingKeywords>& MAPPING_KEYWORDS() {
  static const std::vector<MappingKeywords> v = [] {
    std::vector<MappingKeywords> out;
    for (const auto& f : ledger::FIELD_KEYWORDS())
      out.push_back({std::string(ledger::field_key_name(f.key)), f.keywords});
    return out;
  }();
  return v;
}

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for bytes that
// cannot lead one: validation refuses them afterwards).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

CsvHead parse_csv_head(std::string_view bytes) {
  CsvHead head;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // The cut falls between characters, never inside one.
  std::size_t end = 0, chars = 0;
  while (end < bytes.size() && chars < HEAD_CHARS) {
    end += sequence_length(static_cast<unsigned char>(bytes[end]));
    ++chars;
  }
  end = std::min(end, bytes.size());
  const std::string_view text = bytes.substr(0, end);
  if (!text::is_valid_utf8(text)) {
    head.error = "Could not read file: the file is not UTF-8 text";
    return head;
  }
  // An unterminated quote is no failure here: the head may end inside a
  // quoted field, and only the first rows are kept.
  const csv::ParseResult parsed = csv::parse(text);
  const std::size_t rows = std::min(parsed.records.size(), HEAD_ROWS);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& fields = parsed.records[i].fields;
    if (i == 0) {
      for (const auto& f : fields) head.header.push_back(text::strip(f));
    } else {
      head.preview.push_back(fields);
    }
  }
  for (const auto& record : parsed.records) {
    if (head.lines.size() == ledger::HEADER_SEARCH_LINES) break;
    if (!csv::is_blank_line(record.fields)) head.lines.push_back(record.fields);
  }
  return head;
}

CsvHead read_csv_head(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CsvHead head;
    head.error = fmt::format("Could not read file: cannot open {}: {}", path.filename().string(), std::strerror(errno));
    return head;
  }
  // Enough bytes for HEAD_CHARS characters of four bytes and a byte-order mark.
  std::string bytes(HEAD_CHARS * 4 + 3, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    CsvHead head;
    head.error = fmt::format("Could not read file: reading {} failed", path.filename().string());
    return head;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parse_csv_head(bytes);
}

namespace {

const json* fields_of(const json& config, const std::string& institution, const std::string& account_type) {
  const json* inst = lookup(config, institution.c_str());
  const json* type = inst ? lookup(*inst, account_type.c_str()) : nullptr;
  const json* fields = type ? lookup(*type, "fields") : nullptr;
  return fields && fields->is_object() ? fields : nullptr;
}

bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u);
}

// Whether the keyword stands in the header as whole words: "action" is in
// "Action Type" but not in "Transaction Date".
bool contains_words(const std::string& haystack, const std::string& needle) {
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if ((at == 0 || !word_byte(haystack[at - 1])) && (end == haystack.size() || !word_byte(haystack[end]))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> detect_institution(const std::vector<std::string>& header,
                                                                      const json& config) {
  auto layout = ledger::detect_layout(header, config);
  if (!layout) return std::nullopt;
  return std::pair{layout->institution, layout->account_type};
}

void place_header(CsvHead& head, const json& config) {
  if (head.lines.empty()) return;
  const ledger::HeaderPlace place = ledger::find_header(head.lines, config);
  const std::size_t first_row = place.headerless ? 0 : place.index + 1;
  head.header.clear();
  head.labels.clear();
  if (place.headerless) {
    for (std::size_t i = 0; i < head.lines.front().size(); ++i) {
      head.header.push_back(ledger::column_by_place(i));
      const std::string first = text::strip(head.lines.front()[i]);
      head.labels.push_back(first.empty() ? head.header.back() : fmt::format("{} \u2014 {}", head.header.back(), first));
    }
  } else {
    for (const auto& f : head.lines[place.index]) head.header.push_back(text::strip(f));
  }
  head.headerless = place.headerless;
  head.preview.assign(head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row, head.lines.size())),
                      head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first_row + HEAD_ROWS - 1, head.lines.size())));
}

json default_mapping(const std::string& institution, const std::string& account_type,
                     const std::vector<std::string>& header, const json& config, const SampleRows& samples) {
  json mapping = json::object();
  // The cells of a column in the file's first rows, trimmed, empty ones left out.
  auto cells = [&](std::size_t column) {
    std::vector<std::string> out;
    for (const auto& row : samples)
      if (column < row.size())
        if (std::string cell = text::strip(row[column]); !cell.empty()) out.push_back(std::move(cell));
    return out;
  };
  // A column whose first rows all hold one value ("CASH" on every row of an
  // "Account Type" column) is never the action.
  auto constant = [&](std::size_t column) {
    const auto c = cells(column);
    return c.size() >= 2 && std::all_of(c.begin(), c.end(), [&](const std::string& x) { return x == c.front(); });
  };
  auto index_of = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const json* configured = fields_of(config, institution, account_type);
  std::map<std::string, std::string> by_lower;  // a later duplicate wins
  std::vector<std::string> lowered;
  for (const auto& h : header) {
    lowered.push_back(text::lower(h));
    by_lower[lowered.back()] = h;
  }
  // Money in two columns: the first column of money out and the first of
  // money in. Neither is ever guessed as the amount.
  std::optional<std::string> money_out, money_in;
  for (const auto& h : header) {
    if (!money_out && ledger::names_money_out(h))
      money_out = h;
    else if (!money_in && ledger::names_money_in(h))
      money_in = h;
  }
  const bool pair = money_out && money_in;
  auto money_column = [](const std::string& h) { return ledger::names_money_out(h) || ledger::names_money_in(h); };
  // The column the date is read from is never guessed as another field.
  std::optional<std::string> date_column;
  for (const auto& field : MAPPING_KEYWORDS()) {
    if (field.key != "date_field" && mapping.contains("date_field"))
      date_column = mapping["date_field"].get<std::string>();
    if (configured) {
      const json* column = lookup(*configured, field.key.c_str());
      if (column && column->is_string() && !column->get<std::string>().empty()) {
        const std::string& name = column->get_ref<const std::string&>();
        if (std::find(header.begin(), header.end(), name) != header.end()) {
          mapping[field.key] = name;
          continue;
        }
        if (auto it = by_lower.find(text::lower(name)); it != by_lower.end()) {
          mapping[field.key] = it->second;
          continue;
        }
      }
    }
    if (field.key == "debit_field" || field.key == "credit_field") {
      if (pair && !mapping.contains("amount_field")) mapping[field.key] = field.key == "debit_field" ? *money_out : *money_in;
      continue;
    }
    if (field.key == "amount_field" && pair) continue;
    // A status column is one named so.
    const bool whole_name_only = field.key == "status_field";
    const bool action = field.key == "action_field";
    for (const auto& keyword : field.keywords) {
      if (auto it = by_lower.find(keyword); it != by_lower.end() && it->second != date_column &&
                                            !(field.key == "amount_field" && money_column(it->second)) &&
                                            !(action && constant(index_of(it->second)))) {
        mapping[field.key] = it->second;
        break;
      }
      if (whole_name_only) continue;
      bool found = false;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] != date_column && contains_words(lowered[i], keyword) &&
            !(field.key == "amount_field" && money_column(header[i])) && !(action && constant(i))) {
          mapping[field.key] = header[i];
          found = true;
          break;
        }
      }
      if (found) break;
    }
    // Without a column named so, the action is a column (of no other field)
    // whose first rows hold trades ("Buy", "YOU SOLD ...").
    if (action && !mapping.contains(field.key)) {
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == date_column || constant(i)) continue;
        const bool taken = std::any_of(mapping.begin(), mapping.end(), [&](const json& v) { return v == header[i]; });
        const auto c = cells(i);
        if (!taken && std::any_of(c.begin(), c.end(), [](const std::string& x) { return ledger::is_trade_action(x); })) {
          mapping[field.key] = header[i];
          break;
        }
      }
    }
  }
  return mapping;
}

namespace {

const json* held_entry(const json& held, const std::string& institution) {
  if (!held.is_array()) return nullptr;
  for (const auto& h : held)
    if (h.is_object() && h.value("name", std::string()) == institution) return &h;
  return nullptr;
}

const json& held_types(const json& entry) {
  static const json kNone = json::array();
  const json* types = lookup(entry, "account_types");
  return types && types->is_array() ? *types : kNone;
}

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

std::string held_account_type(const json& config, const json& held, const std::string& institution,
                              const std::string& current) {
  const json* entry = held_entry(held, institution);
  if (!entry || (config.is_object() && config.contains(institution))) return current;
  std::string best, best_at;
  for (const auto& t : held_types(*entry)) {
    const std::string type = t.value("account_type", std::string());
    if (type == current) return current;
    const json* at = lookup(t, "uploaded_at");
    const std::string when = at && at->is_string() ? at->get<std::string>() : std::string();
    if (best.empty() || when > best_at) {
      best = type;
      best_at = when;
    }
  }
  return best.empty() ? current : best;
}

json mapping_for(const std::string& institution, const std::string& account_type,
                 const std::vector<std::string>& header, const json& config, const json& held, const SampleRows& samples) {
  if (const json* entry = held_entry(held, institution)) {
    for (const auto& t : held_types(*entry)) {
      const json* fields = lookup(t, "field_mapping");
      if (t.value("account_type", std::string()) != account_type || !fields || !fields->is_object() || fields->empty())
        continue;
      json mapping = json::object();
      for (auto it = fields->begin(); it != fields->end(); ++it) {
        if (!it->is_string()) continue;
        const std::string want = text::lower(it->get<std::string>());
        auto column = std::find_if(header.begin(), header.end(), [&](const std::string& h) { return h == it->get<std::string>(); });
        if (column == header.end())
          column = std::find_if(header.begin(), header.end(), [&](const std::string& h) { return text::lower(h) == want; });
        if (column == header.end()) {
          mapping = nullptr;
          break;
        }
        mapping[it.key()] = *column;
      }
      if (mapping.is_object() && !mapping.empty()) return mapping;
    }
  }
  return default_mapping(institution, account_type, header, config, samples);
}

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

std::string multipart_body(const UploadForm& form, const std::string& boundary) {
  const std::string line = "--" + boundary + "\r\n";
  std::string body;
  body.reserve(form.file_bytes.size() + 1024);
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

bool truthy(const json* v) {
  if (!v) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_array() || v->is_object()) return !v->empty();
  return false;
}

}  // namespace

bool axis_has_values(const std::string& key, const json& answers) {
  if (key == "future_children") {
    auto read = [&](const char* k) -> std::optional<long long> {
      const json* v = lookup(answers, k);
      if (!v) return 0;
      return json_whole(*v);
    };
    auto lo = read("future_dependents_min"), hi = read("future_dependents_max");
    if (!lo || !hi) return false;
    return std::max(*lo, *hi) > 0;
  }
  if (key == "current_children") {
    const json* v = lookup(answers, "current_dependents_count");
    auto n = v ? json_whole(*v) : std::nullopt;
    return n && *n > 0;
  }
  if (key == "current_housing") {
    const json* v = lookup(answers, "currently_owns_home");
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
  if (key == "income_variability" || key == "primary_income_source" || key == "risk_tolerance")
    return truthy(lookup(answers, key.c_str()));
  return false;
}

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
  long long total = 0;
  if (const json* t = lookup(*answer, "total_combinations")) total = json_whole(*t).value_or(0);
  if (total == 0) total = static_cast<long long>(combos.size());

  auto options_of = [](const json& dim) {
    const json* o = lookup(dim, "options");
    return o && o->is_array() ? *o : json::array();
  };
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
    const std::size_t shown = std::min<std::size_t>(opts.size(), 12);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) values += ", ";
      const json* label = lookup(opts[i], "label");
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
