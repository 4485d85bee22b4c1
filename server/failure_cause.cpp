#include "server/failure_cause.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <system_error>
#include <typeinfo>

#include "common/csv.h"
#include "common/sqlite.h"
#include "ledger/database_manager.h"
#include "ledger/statement_parser.h"
#include "ledger/statement_rows.h"
#include "server/http.h"
#include "server/log.h"

namespace corvane::server {

namespace {

constexpr std::string_view kServerFault = "The server could not finish this request.";

bool full_disk_text(std::string_view text) {
  return text.find("database or disk is full") != std::string_view::npos ||
         text.find("No space left on device") != std::string_view::npos;
}

bool full_disk(const std::exception& e) {
  if (const auto* db = dynamic_cast<const db::DbError*>(&e)) return (db->code() & 0xFF) == SQLITE_FULL;
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
    if (sys->code() == std::errc::no_space_on_device) return true;
  // A failure passed on as text (a step's rolled-back import).
  return full_disk_text(e.what());
}

// A statement file the reader refuses: no table, not text, ragged lines,
// missing columns, dates that cannot be read in one order, an institution
// the configuration does not know.
bool file_fault(const std::exception& e) {
  return dynamic_cast<const ledger::StatementFileError*>(&e) || dynamic_cast<const ledger::StatementImportError*>(&e) ||
         dynamic_cast<const csv::TableError*>(&e) || dynamic_cast<const ledger::ConfigEntryError*>(&e);
}

// Whether a text shows something of the program's insides: a type name
// (plain or mangled), a JSON library's failure code, a source file.
bool shows_internals(const std::string& text) {
  static const std::regex internal(R"(std::|corvane::|__cxa|\bN7corvane|\[json\.exception\.|\.(cpp|cc|hpp|h):\d+|/[\w./-]+\.(cpp|cc|hpp|h)\b)");
  return std::regex_search(text, internal);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Characters that end a folder or file name in running text (a blank may
// not: see continues_after_blank).
bool ends_name(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || is_separator(c) ||
         std::string_view("'\"`()[]{}<>,;:").find(c) != std::string_view::npos;
}

// What may stand just before a path: the text's start, a blank, a quote, a
// bracket, "=", ":", "," or ";".
bool may_lead_path(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("'\"`([{<=:,;").find(c) != std::string_view::npos;
}

// The length of a drive ("C:") followed by a separator at `at`, else 0.
std::size_t drive_at(std::string_view text, std::size_t at) {
  if (at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) && text[at + 1] == ':' &&
      is_separator(text[at + 2]))
    return 2;
  return 0;
}

// A file name with an extension ("budget.db", "x.yaml"): a path that has
// reached one has reached its end, whatever words follow.
bool has_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 5) return false;
  for (char c : name.substr(dot + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Only digits and separators, as in a date (03/02/2026) or a fraction (1/2).
bool digits_only(std::string_view word) {
  for (char c : word)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !is_separator(c)) return false;
  return true;
}

// Where a path goes on after the blank at `at` (a blank inside a folder
// name, as in "/home/Jane Doe/..." or "Application Support/"): the
// separator within the next three words that continues it, else npos. Each
// of those words is a name's part (no separator first, nothing that ends a
// name), and the one holding the separator is no date or fraction.
std::size_t continues_after_blank(std::string_view text, std::size_t at) {
  constexpr auto none = std::string_view::npos;
  std::size_t i = at;
  for (int words = 0; words < 3 && i < text.size() && text[i] == ' '; ++words) {
    const std::size_t begin = ++i;
    if (i >= text.size() || is_separator(text[i])) return none;
    while (i < text.size() && !ends_name(text[i])) ++i;
    if (i == begin) return none;
    if (i < text.size() && is_separator(text[i])) {
      std::size_t word_end = i;
      while (word_end < text.size() && !std::isspace(static_cast<unsigned char>(text[word_end]))) ++word_end;
      if (digits_only(text.substr(begin, word_end - begin))) return none;
      return i + 1 < text.size() && !ends_name(text[i + 1]) ? i : none;
    }
  }
  return none;
}

// The path that starts at `at`, if one does: its end, and its last name.
struct FoundPath {
  std::size_t end = 0;
  std::string_view name;
};

std::optional<FoundPath> path_at(std::string_view text, std::size_t at) {
  const std::size_t drive = drive_at(text, at);
  if (!drive && !is_separator(text[at])) return std::nullopt;
  if (!may_lead_path(text, at)) return std::nullopt;
  // Between quotes or in brackets the path runs to the closing one, blanks
  // and all, when that comes on the same line.
  if (at > 0) {
    const char open = text[at - 1];
    const char close = open == '[' ? ']' : open;
    if (open == '\'' || open == '"' || open == '`' || open == '[') {
      const std::size_t stop = text.find_first_of(std::string{close, '\n'}, at);
      if (stop != std::string_view::npos && text[stop] == close) {
        std::string_view inner = text.substr(at, stop - at);
        while (!inner.empty() && is_separator(inner.back())) inner.remove_suffix(1);
        const auto last = inner.find_last_of("/\\");
        if (last != std::string_view::npos && last + 1 < inner.size() && !digits_only(inner))
          return FoundPath{stop, inner.substr(last + 1)};
      }
    }
  }
  std::size_t i = at + drive;
  std::string_view name;
  bool any_letter = false;
  while (i < text.size() && is_separator(text[i])) {
    const std::size_t begin = i + 1;
    std::size_t j = begin;
    while (j < text.size() && !ends_name(text[j])) ++j;
    if (j == begin) break;
    // A blank inside a folder's name: the name goes on to the next separator.
    if (j < text.size() && text[j] == ' ' && !has_extension(text.substr(begin, j - begin)))
      if (const std::size_t next = continues_after_blank(text, j); next != std::string_view::npos) j = next;
    name = text.substr(begin, j - begin);
    for (char c : name) any_letter = any_letter || !std::isdigit(static_cast<unsigned char>(c));
    i = j;
  }
  if (name.empty() || !any_letter) return std::nullopt;
  // A separator after the last name belongs to the path.
  while (i < text.size() && is_separator(text[i])) ++i;
  return FoundPath{i, name};
}

}  // namespace

std::string without_machine_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto found = path_at(text, i)) {
      out.append(found->name);
      i = found->end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

namespace {

ClassifiedFailure classified(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const HttpFailure& e) {
    if (e.status() < 500) return {e.status(), e.what(), false};
    if (e.status() == 507 || full_disk_text(e.what())) return {507, e.what(), true};
    std::string text = e.what();
    return {e.status(), shows_internals(text) ? std::string(kServerFault) : std::move(text), false};
  } catch (const std::exception& e) {
    if (full_disk(e)) return {507, std::string(kDiskFullMessage), true};
    if (file_fault(e)) return {400, e.what(), false};
    std::string text = e.what();
    if (text.empty() || shows_internals(text)) text = kServerFault;
    return {500, std::move(text), false};
  } catch (...) {
  }
  return {500, std::string(kServerFault), false};
}

}  // namespace

ClassifiedFailure classify_failure(std::exception_ptr failure) {
  ClassifiedFailure out = classified(failure);
  out.message = without_machine_paths(out.message);
  return out;
}

std::string cause_after_colon(const ClassifiedFailure& cause) {
  std::string out = cause.message;
  // "The disk ..." reads on after a colon as "the disk ...".
  if (cause.disk_full && !out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string log_server_fault(std::string_view where, std::exception_ptr failure) {
  static std::atomic<std::uint32_t> next{[] {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
  }()};
  const std::string id = fmt::format("{:08x}", next.fetch_add(0x9E3779B1u, std::memory_order_relaxed));
  std::string kind = "unknown exception";
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    kind = demangle(typeid(e).name());
    what = e.what();
  } catch (...) {
  }
  print_line(fmt::format("[failure {}] {}: {}: {}", id, where, kind, what));
  return id;
}

}  // namespace corvane::server
