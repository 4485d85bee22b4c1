/*
 * Sends progress lines to a replaceable sink or standard output under one shared lock, and words
 * failures and durations as text.
 */
#include "server/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace corvane::server {

namespace {

std::mutex& line_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void print_line(std::string_view line) {
  // Held while the sink runs, so a sink must not call print_line or set_line_sink itself.
  std::lock_guard lk(line_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void set_line_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(line_mutex());
  sink() = std::move(s);
}

std::string failure_text(std::exception_ptr failure) {
  try {
    // Rethrowing lets the handlers below sort the failure by type; a null pointer must not be
    // rethrown.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

std::string seconds_text(double seconds) { return fmt::format("{:.1f}", seconds); }

}  // namespace corvane::server
