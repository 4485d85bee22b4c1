// A launcher window whose server child is the fake server child program
// (support/fake_server_child.cpp), with a fresh HOME and configuration
// folder, a free port and recording prompts and wizard.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "launcher/gui.h"
#include "support/launcher_test_support.h"

namespace corvane::testing {

std::filesystem::path fake_server_child_program();

class FakeChildTest : public ::testing::Test {
 public:
  // The default script: a whole start-up, profiles Personal (1, set up);
  // `extra` replaces or adds keys.
  static nlohmann::json startup_script(nlohmann::json extra = nlohmann::json::object());

 protected:
  FakeChildTest();
  ~FakeChildTest() override;

  // The script of every fake child started from now on.
  void write_script(const nlohmann::json& script);

  launcher::LauncherConfig config();
  // Builds the window (shown) with `config()` after `adjust`.
  launcher::LauncherWindow& window(const std::function<void(launcher::LauncherConfig&)>& adjust = {});
  launcher::App& app() { return window_->app(); }
  const launcher::App::Widgets& w() { return window_->app().widgets(); }

  // Everything the fake children recorded, in order.
  std::vector<nlohmann::json> records(const std::string& kind = "");
  // Those of the fake child with process id `pid`.
  std::vector<nlohmann::json> records_of(pid_t pid, const std::string& kind = "");
  // "GET /api/active-profile" and the like, with "?query" when there is one.
  std::vector<std::string> requests(std::optional<int> pid = std::nullopt);
  std::vector<std::string> feed();
  std::string log() { return panel_text(w().log_text); }
  std::string status() { return w().status_label->text().toStdString(); }

  // Starts and waits until the feed says "Corvane is ready." and the log
  // holds the "Running on" line.
  void start_until_ready();
  // The same wait without the press.
  void wait_until_ready();
  // Presses Stop and waits for the stopped state.
  void stop_until_stopped();

  LauncherEnv env_;
  TempDir work_;  // script, record, the child's working folder
  EnvGuard fake_env_;
  int port_ = free_port();
  std::shared_ptr<PromptLog> prompts_ = std::make_shared<PromptLog>();
  std::shared_ptr<WizardLog> wizard_ = std::make_shared<WizardLog>();
  std::unique_ptr<launcher::LauncherWindow> window_;
};

// Whether a process with this id still exists (and is no zombie).
bool process_alive(pid_t pid);

}  // namespace corvane::testing
