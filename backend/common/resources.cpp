/*
 * Finds the root folder of the program's resources and reads files whole, putting failures into
 * plain words. locate() searches upward from the executable on its first call and keeps the
 * result. unreadable_because and read_resource_file share open_as_file, which either returns a
 * descriptor that its caller must close or fills in the reason and returns -1.
 */
#include "common/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#ifndef CORVANE_SOURCE_ROOT
#define CORVANE_SOURCE_ROOT ""
#endif

namespace corvane::resources {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path makes find() skip the upward search and use the built-in source root.
  if (ec) return {};
  return p;
}

namespace {

bool holds_reference(const fs::path& dir) {
  std::error_code ec;
  // With the error_code overload, a folder that cannot be examined counts as not holding the
  // reference data instead of throwing.
  return fs::is_directory(dir / "backend" / "reference", ec);
}

Location find() {
  fs::path exe = executable_path();
  if (!exe.empty()) {
    // For /opt/x/bin/app the folders tried are /opt/x/bin, /opt/x, /opt and /, each followed by
    // its own share folder.
    for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
      if (holds_reference(dir)) return {fs::weakly_canonical(dir), false};
      fs::path shared = dir / "share" / "corvane-budgeting";
      if (holds_reference(shared)) return {fs::weakly_canonical(shared), true};
      // The file-system root is its own parent, which ends the walk.
      if (dir == dir.parent_path()) break;
    }
  }
  std::error_code ec;
  fs::path src = fs::weakly_canonical(fs::path(CORVANE_SOURCE_ROOT), ec);
  return {ec ? fs::path(CORVANE_SOURCE_ROOT) : src, false};
}

}  // namespace

const Location& locate() {
  static const Location loc = find();
  return loc;
}

namespace {

std::string cause_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return "it is missing";
    case EISDIR:
      return "it is a folder, not a file";
    case EACCES:
    case EPERM:
      return "the program is not allowed to read it (permission denied)";
    default: {
      std::string text = std::generic_category().message(err);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

// The file opened for reading, or the reason it cannot be; a FIFO or device
// is never waited on.
int open_as_file(const fs::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = cause_of(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = cause_of(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // Opening a folder read-only succeeds, so it is recognised only here, by its mode.
    why = cause_of(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

ResourceFileError::ResourceFileError(std::string_view described, const fs::path& path, std::string_view cause)
    : std::runtime_error(std::string(described) + " " + path.string() + " could not be read: " + std::string(cause)) {}

std::optional<std::string> unreadable_because(const fs::path& path) {
  std::string why;
  const int fd = open_as_file(path, why);
  if (fd < 0) return why;
  ::close(fd);
  return std::nullopt;
}

std::string read_resource_file(const fs::path& path, std::string_view described) {
  std::string why;
  const int fd = open_as_file(path, why);
  if (fd < 0) throw ResourceFileError(described, path, why);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // A read may return less than the buffer holds, so the loop runs until 0 marks the end; an
    // interrupted read is simply tried again.
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      throw ResourceFileError(described, path, cause_of(err));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace corvane::resources
