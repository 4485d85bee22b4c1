#include "server/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "common/atomic_file.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadPrefix = "corvane-upload-";
constexpr std::string_view kUploadSuffix = ".csv";
constexpr std::size_t kRandomChars = 6;  // mkstemps's X's
// A file of an earlier release, which names no process, is left while it may
// still belong to an upload that runs.
constexpr std::time_t kUnnamedAge = 24 * 60 * 60;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// mkstemps fills its X's with letters and digits.
bool random_part(std::string_view s) {
  return s.size() == kRandomChars && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A regular file (not a link) of this user, and its last change.
bool own_regular_file(const fs::path& p, std::time_t& modified) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  modified = st.st_mtime;
  return true;
}

}  // namespace

fs::path upload_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

std::string upload_file_template(const fs::path& dir) {
  return (dir / (std::string(kUploadPrefix) + std::to_string(::getpid()) + "-XXXXXX" + std::string(kUploadSuffix)))
      .string();
}

bool is_upload_file_name(std::string_view name, pid_t& pid) {
  if (name.size() <= kUploadPrefix.size() + kUploadSuffix.size() || name.substr(0, kUploadPrefix.size()) != kUploadPrefix ||
      name.substr(name.size() - kUploadSuffix.size()) != kUploadSuffix)
    return false;
  std::string_view middle = name.substr(kUploadPrefix.size(), name.size() - kUploadPrefix.size() - kUploadSuffix.size());
  if (random_part(middle)) {
    pid = 0;
    return true;
  }
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos || dash > 9 || !all_digits(middle.substr(0, dash)) ||
      !random_part(middle.substr(dash + 1)))
    return false;
  pid = static_cast<pid_t>(std::stol(std::string(middle.substr(0, dash))));
  return pid > 0;
}

namespace {

// Removes, from `temp_dir`, the upload files of the processes `gone` names
// (a file of an earlier release, which names none, only when `unnamed_too`
// and it is a day old), and beside each of `written_files` the temporary
// files of its atomic writes whose process `gone` names.
template <typename Gone>
std::vector<fs::path> remove_files_of(const fs::path& temp_dir, const std::vector<fs::path>& written_files,
                                      bool unnamed_too, Gone gone) {
  std::vector<fs::path> removed;
  const std::time_t now = std::time(nullptr);
  auto remove = [&](const fs::path& p) {
    if (::unlink(p.c_str()) == 0) removed.push_back(p);
  };
  auto each_entry = [](const fs::path& dir, auto&& fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) fn(it->path());
  };

  each_entry(temp_dir, [&](const fs::path& p) {
    pid_t pid = 0;
    std::time_t modified = 0;
    if (!is_upload_file_name(p.filename().string(), pid) || !own_regular_file(p, modified)) return;
    if (pid == 0 ? unnamed_too && now - modified > kUnnamedAge : gone(pid)) remove(p);
  });
  for (const auto& target : written_files) {
    if (target.empty()) continue;
    each_entry(target.parent_path(), [&](const fs::path& p) {
      pid_t pid = 0;
      std::time_t modified = 0;
      if (!is_atomic_temp_name(target, p.filename().string(), pid) || !own_regular_file(p, modified)) return;
      if (pid > 0 && gone(pid)) remove(p);
    });
  }
  return removed;
}

}  // namespace

std::vector<fs::path> remove_leftovers(const fs::path& temp_dir, const std::vector<fs::path>& written_files) {
  const pid_t self = ::getpid();
  return remove_files_of(temp_dir, written_files, /*unnamed_too=*/true,
                         [self](pid_t pid) { return pid != self && !process_runs(pid); });
}

std::vector<fs::path> remove_own_temporary_files(const fs::path& temp_dir, const std::vector<fs::path>& written_files) {
  const pid_t self = ::getpid();
  return remove_files_of(temp_dir, written_files, /*unnamed_too=*/false, [self](pid_t pid) { return pid == self; });
}

}  // namespace corvane::server
