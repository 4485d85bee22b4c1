// An in-process HTTP application on a free port, over a temporary database,
// with the process's hooks restored afterwards.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "server/app.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/state.h"
#include "support/test_support.h"

namespace corvane::testing {

// Puts the process's hooks back when destroyed.
class HooksGuard {
 public:
  HooksGuard() : saved_(server::hooks()) {}
  ~HooksGuard() { server::hooks() = saved_; }

 private:
  server::Hooks saved_;
};

class LiveApp {
 public:
  explicit LiveApp(server::AppConfig config = {}) : app_(std::move(config)) {
    if (!app_.bind(0)) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { app_.serve(); });
    while (!app_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LiveApp() {
    app_.stop();
    thread_.join();
  }
  int port() const { return app_.bound_port(); }
  server::HttpApp& app() { return app_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port()); }

 private:
  server::HttpApp app_;
  std::thread thread_;
};

// A temporary database as the server's database file.
class TempDatabase {
 public:
  TempDatabase() : saved_(server::db_path()) { server::set_db_path(dir_ / "budget.db"); }
  ~TempDatabase() { server::set_db_path(saved_); }
  std::filesystem::path path() const { return dir_ / "budget.db"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path saved_;
};

}  // namespace corvane::testing
