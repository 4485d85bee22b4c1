#include "server/failure_cause.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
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

}  // namespace

std::string without_machine_paths(std::string_view text) {
  // A word's first character (or the text's start), then two or more
  // segments each led by a slash or backslash, a drive letter allowed.
  static const std::regex path(R"((^|[\s'"(\[=:,;])((?:[A-Za-z]:)?(?:[/\\][^\s/\\:;,'"()\[\]]+){2,}[/\\]?))");
  std::string out;
  const std::string in(text);
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(in.begin(), in.end(), path); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const auto begins = static_cast<std::size_t>(m.position(2));
    out.append(in, at, begins - at);
    std::string p = m.str(2);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    const auto slash = p.find_last_of("/\\");
    out += slash == std::string::npos ? p : p.substr(slash + 1);
    at = begins + static_cast<std::size_t>(m.length(2));
  }
  out.append(in, at);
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
