/*
 * Runs the imports of this process one at a time: the constructor draws a ticket and blocks until
 * it is served, and the destructor serves the next one.
 */
#include "server/import_turn.h"

#include <condition_variable>
#include <mutex>

namespace corvane::server {

namespace {

// A ticket line: each import takes the next number and runs when the number
// served reaches it.
struct Line {
  std::mutex mu;
  std::condition_variable turn;
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
};

Line& line() {
  static Line l;
  return l;
}

}  // namespace

ImportTurn::ImportTurn(const std::function<void()>& on_wait) {
  Line& l = line();
  std::unique_lock<std::mutex> lk(l.mu);
  ticket_ = l.next++;
  if (l.serving != ticket_) {
    if (on_wait) {
      // Unlocked so that a slow callback holds up no other import; the wait below checks the
      // ticket again, so a turn that came meanwhile is not missed.
      lk.unlock();
      on_wait();
      lk.lock();
    }
    l.turn.wait(lk, [&] { return l.serving == ticket_; });
  }
  lk.unlock();
  floor_.emplace(kImportWriterWait);
}

ImportTurn::~ImportTurn() {
  floor_.reset();
  Line& l = line();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    ++l.serving;
  }
  // Wakes every waiter, since just one ticket matches and notify_one might pick another.
  l.turn.notify_all();
}

void ImportTurn::wait_for_writers(const std::filesystem::path& db) {
  db::Connection conn(db, db::OpenMode::ReadWriteCreate, kImportWriterWait);
  db::Transaction probe(conn);
  probe.rollback();
}

}  // namespace corvane::server
