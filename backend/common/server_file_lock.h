// The lock by which a serving process holds its database file: a write lock
// of one byte of the file, far beyond every byte SQLite locks (around
// 1 GiB), so that it never meets SQLite's own locks. It is a lock of the
// open file description (not of the process), so SQLite's opening and
// closing of the file never drops it, and every path to the file (a hard
// link, a symbolic link) meets the same lock.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace corvane::server_file_lock {

inline constexpr off_t kServerLockByte = static_cast<off_t>(1) << 62;

// Takes the serving lock through `fd` (a descriptor of the file open for
// writing): false, with errno set (EAGAIN or EACCES when another holds it),
// when it cannot. The lock lasts while the descriptor's open file
// description does, or until release_serving_lock.
bool take_serving_lock(int fd);
void release_serving_lock(int fd);

// Whether a serving process holds `db` (the calling process's own lock
// counts too). False when the file does not exist or cannot be opened for
// reading. The descriptor it opens is closed again before it returns, so it
// must not run in a process that has the file open through SQLite (closing
// any descriptor of a file drops the process's POSIX locks of it).
bool held_by_a_server(const std::filesystem::path& db);

}  // namespace corvane::server_file_lock
