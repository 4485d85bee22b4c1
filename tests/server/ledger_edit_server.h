// The real program serving the small ledger of ledger_edit_fixture.h, one
// server per test, with helpers to post JSON and read the database back.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ledger_edit_fixture.h"
#include "server_process.h"

namespace corvane::testing {

class LedgerEditServer : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  struct Answer {
    int status = 0;
    json body;
  };

  void SetUp() override {
    prepare_ledger_edit_database(db());
    server_ = std::make_unique<ServerProcess>(
        corvane_program(),
        std::vector<std::string>{"--server", "--no-framework-debug", "--port", "0", "--db-path", db().string()},
        std::map<std::string, std::string>{{"FENNICK_CONFIG_DIR", (dir / "config").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"FENNICK_DB_PATH", ""}});
    auto port = server_->wait_until_listening();
    ASSERT_TRUE(port) << server_->out() << server_->err();
    http_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    http_->set_read_timeout(30, 0);
  }

  std::filesystem::path db() const { return dir / "budget.db"; }

  // POSTs `body`; with `profile`, as the query value profile_id.
  Answer post(const std::string& path, const json& body, std::optional<int> profile = std::nullopt) {
    std::string target = profile ? path + "?profile_id=" + std::to_string(*profile) : path;
    auto r = http_->Post(target, body.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << "no answer from " << path;
      return {};
    }
    Answer a{r->status, json::parse(r->body, nullptr, false)};
    return a;
  }
  // POSTs and expects status 200 with success true.
  json ok(const std::string& path, const json& body, std::optional<int> profile = std::nullopt) {
    Answer a = post(path, body, profile);
    EXPECT_EQ(a.status, 200) << path << " " << body.dump() << " -> " << a.body.dump();
    EXPECT_EQ(a.body.value("success", false), true) << a.body.dump();
    return a.body;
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
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace corvane::testing
