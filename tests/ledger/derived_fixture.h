// A ledger database for the tests of the derived data: rows are written
// straight into the statement and mark tables, and the managers under test
// are constructed over the file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "ledger/data_summarizer.h"
#include "support/test_support.h"

namespace corvane::ledger::testing {

class DerivedFixture : public ::testing::Test {
 protected:
  DerivedFixture();

  std::filesystem::path db() const { return dir_ / "ledger.db"; }
  db::Connection& c() { return conn_; }

  // Statement rows; the combined tables are rebuilt from them whenever a
  // manager is constructed. Descriptions default to "tx <hash>" so that no
  // two fixture rows are one transaction by content.
  void checking(const std::string& hash, const Value& date, const Value& amount, const Value& balance = Value(),
                int profile = 1, const std::string& description = {}, const std::string& institution = "Bank");
  void card(const std::string& hash, const Value& date, const Value& amount, int profile = 1,
            const std::string& description = {});
  void investment(const std::string& hash, const Value& date, const Value& amount, const Value& action = Value(),
                  int profile = 1, const std::string& institution = "Broker");
  void balance_statement(const Value& date, const Value& amount, int profile = 1,
                         const std::string& institution = "Broker");

  std::unique_ptr<DataSummarizer> summarizer(int profile = 1);

  // Rows as "a|b|c" (see rows_of).
  std::vector<std::string> rows(const std::string& sql);

  corvane::testing::TempDir dir_;
  db::Connection conn_;
};

using V = std::vector<std::string>;

// Day series as "day=value" texts.
V days_of(const DaySeries& s);
V months_of(const MonthSeries& s);

}  // namespace corvane::ledger::testing
