// The rows a run of imports stores are those the earlier importer (which
// read each file whole before writing) stored for the same files:
// expected_rows.txt was written by that importer from the same run (with
// the amount written "1,234.56", which it stored as NULL, now read; and
// with the second of the two identical coffee lines of checking.csv, which
// it dropped, now stored as a purchase of its own; and without the rows
// whose date or amount cannot be read, which it stored with NULL there and
// are now left out: every other row is as it was, ids closing up behind the
// rows left out). The card file of the issuer that writes charges negative
// writes its payment positive, as that issuer does (a payment written
// negative would tell that the file writes charges positive); the earlier
// importer stored it as 500.00 either way.
#include <gtest/gtest.h>

#include "import_identity_scenario.h"
#include "support/test_support.h"

namespace corvane::ledger {
namespace {

TEST(ImportIdentity, TheStoredRowsAreThoseOfTheEarlierImporter) {
  corvane::testing::TempDir dir;
  const auto data = corvane::testing::test_data("import_identity");
  EXPECT_EQ(testing::import_identity_rows(data, dir / "l.db"), corvane::testing::read_text(data / "expected_rows.txt"));
}

}  // namespace
}  // namespace corvane::ledger
