// Step timing of one slow operation, handed from a request down to the
// routines it calls, which add marks of their own. The server prints a
// "[timing …]" line per mark when it runs with --debug; everywhere else the
// null timer does nothing.
#pragma once

#include <string_view>

namespace corvane {

class StepTimer {
 public:
  virtual ~StepTimer() = default;
  virtual void mark(std::string_view label) = 0;
  // The closing mark; "DONE" when no label is given.
  virtual void done(std::string_view label = "DONE") = 0;
};

class NullTimer final : public StepTimer {
 public:
  void mark(std::string_view) override {}
  void done(std::string_view = "DONE") override {}
};

// A mark of `t` (none when `t` is null) whose failure is ignored, for
// routines whose work must not fail over a timing line.
inline void mark_quietly(StepTimer* t, std::string_view label) {
  if (!t) return;
  try {
    t->mark(label);
  } catch (...) {
  }
}

// A timer for callers that have none to hand on.
inline StepTimer& null_timer() {
  static NullTimer t;
  return t;
}

}  // namespace corvane
