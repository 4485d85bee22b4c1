#include "common/resources.h"

#include <system_error>

#ifndef CORVANE_SOURCE_ROOT
#define CORVANE_SOURCE_ROOT ""
#endif

namespace corvane::resources {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

namespace {

bool holds_reference(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "backend" / "reference", ec);
}

Location find() {
  fs::path exe = executable_path();
  if (!exe.empty()) {
    for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
      if (holds_reference(dir)) return {fs::weakly_canonical(dir), false};
      fs::path shared = dir / "share" / "corvane-budgeting";
      if (holds_reference(shared)) return {fs::weakly_canonical(shared), true};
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

}  // namespace corvane::resources
