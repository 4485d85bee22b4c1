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

// Files the program creates hold a person's data: readable by the owner only.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// Writes `data` to a fresh temporary file beside `target` (created with
// O_CREAT|O_EXCL and `mode`, so it never holds wider rights than asked),
// fsyncs it and renames it over `target`. On failure the target keeps its old
// contents, the temporary file is removed and std::filesystem::filesystem_error
// is thrown.
void atomic_write_file(const std::filesystem::path& target, std::string_view data,
                       mode_t mode = PRIVATE_FILE_MODE);

// Whether `name` is one of atomic_write_file's temporary files for `target`
// (".<target's name>.tmp-<pid>-<n>", in the target's folder); sets `pid` to
// the process that wrote it.
bool is_atomic_temp_name(const std::filesystem::path& target, std::string_view name, pid_t& pid);

// The same through a fixed temporary name (truncated when a stray one is left
// from an earlier write that was cut short).
void atomic_write_file_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                           std::string_view data, mode_t mode = PRIVATE_FILE_MODE);

// The permission bits of the file at `path`, or `new_file_mode` when there is
// none: a rewrite keeps the rights the person gave an existing file.
mode_t mode_for_rewrite(const std::filesystem::path& path, mode_t new_file_mode = PRIVATE_FILE_MODE);

// Creates `dir` and each missing folder above it with mode 0700 (from the
// start, never widened or narrowed afterwards); folders that exist keep
// their rights. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename or new file in it) to disk; errors
// are ignored.
void fsync_dir(const std::filesystem::path& dir);

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// One process-wide mutex per file, keyed by the file's absolute, normalised
// path. Hold it across a whole read-modify-write of that file.
std::mutex& file_mutex(const std::filesystem::path& path);

}  // namespace corvane
