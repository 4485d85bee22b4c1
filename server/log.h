// The server's progress lines: plain lines on standard output, each flushed
// at once (the launcher follows start-up by reading them).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::server {

// Writes one line (a line end is added) and flushes. Safe from any thread;
// lines of different threads never interleave.
void print_line(std::string_view line);

// Redirects the lines (tests); an empty function restores standard output.
void set_line_sink(std::function<void(std::string_view)> sink);

// What a failure says: its what() text, or "unknown failure" (also for none).
std::string failure_text(std::exception_ptr failure);

// Seconds with one decimal, as in "done (0.4s)".
std::string seconds_text(double seconds);

}  // namespace corvane::server
