/*
 * Replaces files whole and keeps the helpers such a rewrite needs. Both writers open a temporary
 * file their own way, then share one path: write all bytes, fsync, close, rename, and last flush
 * the folder so that the rename itself reaches the disk. Failures surface as filesystem_error
 * carrying the errno, while reading reports them as nullopt. The writers take no lock themselves;
 * a caller that reads, changes and rewrites a file holds its file_mutex throughout.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view data, const fs::path& p) {
  const char* b = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than offered, so the loop moves on by what was accepted and
    // offers the rest; a call interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, b, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", p, errno);
    }
    b += n;
    left -= static_cast<std::size_t>(n);
  }
}

// On failure the temporary file is removed.
void write_and_rename(int fd, const fs::path& temp, const fs::path& target, std::string_view data) {
  try {
    write_all(fd, data, temp);
    // The data must be on disk before the rename: otherwise a crash could leave the target's name
    // on a file whose contents never arrived.
    if (::fsync(fd) != 0) throw_errno("fsync", temp, errno);
    if (::close(fd) != 0) {
      // The descriptor is given up even when close fails, so the handler below must not close it
      // again.
      fd = -1;
      throw_errno("close", temp, errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("rename", temp, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Outside the try block because the target is already replaced by now and there is no temporary
  // file left to remove.
  fsync_dir(target.parent_path());
}

std::atomic<unsigned long> g_counter{0};

}  // namespace

namespace {

std::string temp_prefix(const fs::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

}  // namespace

void atomic_write_file(const fs::path& target, std::string_view data, mode_t mode) {
  fs::path dir = target.parent_path();
  for (int attempt = 0;; ++attempt) {
    std::string name = temp_prefix(target);
    name += std::to_string(::getpid());
    name += '-';
    // Process id and counter together keep threads and processes apart. A name can still exist,
    // left by an earlier process with the same id; O_EXCL then fails with EEXIST and the next
    // counter value is tried, up to 100 times.
    name += std::to_string(g_counter.fetch_add(1));
    fs::path temp = dir / name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_errno("open", temp, errno);
    }
    write_and_rename(fd, temp, target, data);
    return;
  }
}

bool is_atomic_temp_name(const fs::path& target, std::string_view name, pid_t& pid) {
  const std::string prefix = temp_prefix(target);
  if (name.substr(0, std::min(name.size(), prefix.size())) != prefix) return false;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // Both numbers must be present, and at most nine digits are taken for the process id, so stol
  // and pid_t cannot overflow. For target "a.txt", ".a.txt.tmp-412-7" leaves "412-7", with the
  // dash at 3 and pid 412. `pid` is untouched when the result is false.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size() || dash > 9) return false;
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return false;
  pid = static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
  return true;
}

void atomic_write_file_via(const fs::path& target, const fs::path& temp, std::string_view data, mode_t mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("open", temp, errno);
  write_and_rename(fd, temp, target, data);
}

mode_t mode_for_rewrite(const fs::path& path, mode_t new_file_mode) {
  struct stat st {};
  // The mask drops the file type bits: 0100640 for a regular file becomes 0640.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return new_file_mode;
}

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path parent = dir.parent_path();
  // Parents come first, since mkdir makes one level only; the recursion ends at a folder that
  // exists, an empty path or the root.
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    if (fs::is_directory(dir, ec)) return;  // made meanwhile by another writer
    err = ENOTDIR;                          // a file stands where the folder must be
  }
  throw_errno("cannot create folder", dir, err);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on `ss`, yet correctly reads
  // as an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::mutex& file_mutex(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lk(registry_mu);
  // Entries are never erased, so the returned reference stays valid after the registry lock is
  // released.
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace corvane
