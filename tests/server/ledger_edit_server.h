// The real program serving the small ledger of ledger_edit_fixture.h, one
// server per test, with helpers to post JSON and read the database back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ledger_edit_fixture.h"
#include "served_program.h"

namespace corvane::testing {

class LedgerEditServer : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    prepare_ledger_edit_database(db());
    served_ = std::make_unique<ServedProgram>(db(), dir.path(), std::map<std::string, std::string>{},
                                              std::chrono::seconds(30));
  }

  std::filesystem::path db() const { return dir / "budget.db"; }

  // POSTs `body`; with `profile`, as the query value profile_id.
  Reply post(const std::string& path, const json& body, std::optional<int> profile = std::nullopt) {
    return served_->client().post(profile ? path + "?profile_id=" + std::to_string(*profile) : path, body);
  }
  // POSTs and expects status 200 with success true.
  json ok(const std::string& path, const json& body, std::optional<int> profile = std::nullopt) {
    Reply a = post(path, body, profile);
    EXPECT_EQ(a.status, 200) << path << " " << body.dump() << " -> " << a.body.dump();
    EXPECT_EQ(a.body.value("success", false), true) << a.body.dump();
    return a.body;
  }

  // Waits until the Sample's background seeding, which stores the Sample's
  // own marks, rules and grid a moment after the start, has ended: a test
  // that counts whole tables before and after its requests counts after it.
  void wait_for_the_samples_seeding() {
    ASSERT_TRUE(served_->process().wait_for_stdout("[scenario-background] Sample scenario")) << served_->process().out();
  }

  std::string hash(const std::string& description, std::int64_t profile = 1) {
    return hash_of(db(), description, profile);
  }

  // The first column of the first row, or null.
  template <class... A>
  Value cell(const std::string& sql, A&&... params) {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    auto v = c.scalar(sql, std::forward<A>(params)...);
    return v ? *v : Value();
  }
  template <class... A>
  std::int64_t count(const std::string& sql, A&&... params) {
    return cell(sql, std::forward<A>(params)...).as_int();
  }

  TempDir dir;
  std::unique_ptr<ServedProgram> served_;
};

}  // namespace corvane::testing
