// The marks of what a page draws, so that a page can tell that its figures
// were overtaken: the profile's ledger change mark (a new one at every change
// of its ledger that the forecast follows) and the forecast's mark (a digest
// of everything its figures are built from: rules, custom rows, balance
// rules, saved settings, the year and the ledger's change mark).
//
// A route reads them before it reads what it answers, so that a change
// while it reads leaves the page with an older mark (and one read more),
// never a newer mark over older figures.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::server {

struct ChangeMarks {
  std::string ledger;    // "" before the ledger's first change
  std::string forecast;
};

// The profile's ledger mark in the request's database ("" when unreadable).
std::string ledger_change_mark(std::int64_t profile_id);
// Both marks of the profile in the request's database.
ChangeMarks change_marks(std::int64_t profile_id);

}  // namespace corvane::server
