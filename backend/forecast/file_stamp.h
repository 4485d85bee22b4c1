// What the forecasting caches compare to tell that a file changed: its
// modification time (to the nanosecond), size and identity, from one stat
// call. A file replaced by a rename always gets a new identity; a change of
// its rights alone (a file made readable again) shows in its status time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace corvane::forecast {

struct FileStamp {
  bool exists = false;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp probe_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileStamp{};
  return FileStamp{true,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace corvane::forecast
