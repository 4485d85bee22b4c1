// Files that must never be seen half-written: write a temporary file in the
// same folder, flush it to disk, rename it over the target.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Writes `data` to a fresh temporary file beside `target` (created with
// O_CREAT|O_EXCL and `mode`, so it never holds wider rights than asked),
// fsyncs it and renames it over `target`. On failure the target keeps its old
// contents, the temporary file is removed and std::filesystem::filesystem_error
// is thrown.
void atomic_write_file(const std::filesystem::path& target, std::string_view data, mode_t mode = 0644);

// Whether `name` is one of atomic_write_file's temporary files for `target`
// (".<target's name>.tmp-<pid>-<n>", in the target's folder); sets `pid` to
// the process that wrote it.
bool is_atomic_temp_name(const std::filesystem::path& target, std::string_view name, pid_t& pid);

// The same through a fixed temporary name (truncated when a stray one is left
// from an earlier write that was cut short).
void atomic_write_file_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                           std::string_view data, mode_t mode = 0644);

// Flushes a folder's entries (a rename or new file in it) to disk; errors
// are ignored.
void fsync_dir(const std::filesystem::path& dir);

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// One process-wide mutex per file, keyed by the file's absolute, normalised
// path. Hold it across a whole read-modify-write of that file.
std::mutex& file_mutex(const std::filesystem::path& path);

}  // namespace corvane
