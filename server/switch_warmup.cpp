#include "server/switch_warmup.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/allocator.h"
#include "server/profile_routes.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

using WarmFn = std::function<bool(std::int64_t, const fs::path&, const SupersededBy&)>;

struct Switches {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t latest = 0;       // the profile the latest switch chose
  fs::path latest_db;
  WarmFn warm;
  std::uint64_t requested = 0;   // switches so far
  std::uint64_t served = 0;      // switches whose profile has been warmed since
  bool running = false;
};

Switches& switches() {
  static Switches s;
  return s;
}

// Warms the latest switch's profile until no switch is left unserved, then
// hands the memory of the warm-ups back to the system.
void run_warmups() {
  Switches& s = switches();
  for (;;) {
    std::int64_t target = 0;
    fs::path db;
    WarmFn warm;
    {
      std::lock_guard lk(s.mu);
      if (s.served == s.requested) {
        s.warm = nullptr;  // what the last switch's warm-up holds (its readiness count) ends with it
        s.running = false;
        s.idle.notify_all();
        break;
      }
      target = s.latest;
      db = s.latest_db;
      warm = s.warm;
    }
    const SupersededBy superseded = [&s, target]() -> std::optional<std::int64_t> {
      std::lock_guard lk(s.mu);
      return s.latest != target ? std::optional<std::int64_t>(s.latest) : std::nullopt;
    };
    bool finished = false;
    try {
      finished = warm(target, db, superseded);
    } catch (...) {
      finished = true;  // a warm-up reports its own failures; a throwing one is not repeated
    }
    std::lock_guard lk(s.mu);
    // Switches back to the same profile while it was warmed are served too.
    if (finished && s.latest == target) s.served = s.requested;
  }
  release_freed_memory();
}

}  // namespace

void start_switch_warmup(std::int64_t profile_id, const fs::path& db_path, const WarmFn& warm) {
  Switches& s = switches();
  {
    std::lock_guard lk(s.mu);
    s.latest = profile_id;
    s.latest_db = db_path;
    s.warm = warm;
    ++s.requested;
    if (s.running) return;
    s.running = true;
  }
  try {
    std::thread(run_warmups).detach();
  } catch (...) {
    std::lock_guard lk(s.mu);
    s.running = false;  // no thread to be had: the next switch tries again
    s.idle.notify_all();
  }
}

void start_switch_warmup(std::int64_t profile_id, const fs::path& db_path) {
  start_switch_warmup(profile_id, db_path, [](std::int64_t pid, const fs::path& db, const SupersededBy& superseded) {
    return _warm_caches_for_profile(pid, db, superseded);
  });
}

bool wait_for_switch_warmups(std::chrono::milliseconds limit) {
  Switches& s = switches();
  std::unique_lock lk(s.mu);
  return s.idle.wait_for(lk, limit, [&] { return !s.running; });
}

}  // namespace corvane::server
