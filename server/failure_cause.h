// The one reading of why a request failed, shared by every answer that
// reports a failure: a fault in the person's own file is theirs to mend
// (400), a full disk is the machine's and said so in plain words (507), and
// anything else is the server's own fault (500). A message never carries an
// internal type name, a source path or a stack: what a developer needs goes
// to the server's log under an id the answer names.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvane::server {

struct ClassifiedFailure {
  int status = 500;
  // What a person reads: the failure's own text for a fault in their file
  // (which file, which line, why), the cause of a full disk, else the
  // failure's text with anything internal taken out.
  std::string message;
  bool disk_full = false;
};

// The message of a full disk.
inline constexpr std::string_view kDiskFullMessage =
    "The disk that holds the database is full, so nothing more can be saved. Free some space on it and try again.";

// Reads the failure (an HttpFailure keeps its own status and text; a file
// the reader refuses is 400; SQLite's "database or disk is full" and a
// write that found no space left are 507; anything else 500). The message
// never holds a machine path (see without_machine_paths).
ClassifiedFailure classify_failure(std::exception_ptr failure);

// A failure text as an answer may show it: every absolute path in it
// ("/home/Jane Doe/Corvane/backend/reference/statement_parser_config.yaml",
// "C:\Users\Jane Doe\AppData\Local\Corvane\budget.db", "/budget.db")
// becomes the name of its last part ("statement_parser_config.yaml"), so
// that no answer or page tells where the program or the person's files
// lie, and the words after it stay. A path begins a word (after a blank, a
// quote, a bracket, a colon, "=", "," or ";") with a separator or a drive;
// a blank inside a folder's name is the path's when a separator follows
// within three words (not after a name with an extension, and not in a
// date or fraction); between quotes or brackets the path runs to the
// closing one. Dates, fractions and words such as "and/or" stay as they
// are. The server's own log keeps the whole text.
std::string without_machine_paths(std::string_view text);

// The same message to follow a colon in a sentence of the caller's own
// ("The profile was not renamed: the disk that holds ...").
std::string cause_after_colon(const ClassifiedFailure& cause);

// Writes the whole failure to the server's log (where it arose, its type and
// its text) under a new id, and returns the id, which the answer carries so
// that the line can be found.
std::string log_server_fault(std::string_view where, std::exception_ptr failure);

}  // namespace corvane::server
