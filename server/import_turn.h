// Imports of this server take turns: a statement upload with its refresh, a
// finalize and the profile actuals import each run whole while the ones
// before it wait, in the order they arrived, however long the import ahead
// of them takes. SQLite lets one connection write at a time, and a large
// import holds the write lock longer than any busy time-out; without turns
// the import behind it failed with "database is locked".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/sqlite.h"

namespace corvane::server {

// How long an import waits within its turn for a writer that is no import
// of this server (a route's edit, a warm-up, another program holding the
// database): the minute every write is promised.
inline constexpr std::chrono::milliseconds kImportWriterWait{60000};

class ImportTurn {
 public:
  // Waits for the imports before this one; `on_wait` is called once, before
  // the wait, when there is one to wait for. Within the turn every
  // connection the thread opens waits up to kImportWriterWait for a lock.
  explicit ImportTurn(const std::function<void()>& on_wait = {});
  ~ImportTurn();
  ImportTurn(const ImportTurn&) = delete;
  ImportTurn& operator=(const ImportTurn&) = delete;

  // Waits up to kImportWriterWait until no other connection holds the
  // write lock of `db`: a DbError "database is locked" when one holds it
  // longer. An import calls it before it writes anything, so that a refusal
  // leaves nothing of it behind.
  static void wait_for_writers(const std::filesystem::path& db);

 private:
  std::uint64_t ticket_;
  std::optional<db::BusyTimeoutFloor> floor_;
};

// The refusal of an import that waited longer than kImportWriterWait for a
// writer outside the imports: nothing was stored, and the person may try
// again.
inline constexpr const char* kImportBusyRefusal =
    "The database stayed busy with another writer for over a minute, so nothing was stored. Please try again in a "
    "minute.";

}  // namespace corvane::server
