// Server child control. This step holds only what the window and its close
// handler need: a start through the configured child starter.
#include <QComboBox>
#include <QPushButton>
#include <QLabel>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "launcher/gui.h"

namespace corvane::launcher {

StartedChild spawn_server_child(const ChildCommand&) {
  throw std::runtime_error("starting the server child is not available yet");
}

bool App::child_runs() const { return server_process && !server_process->has_exited(); }

void App::_toggle_server() {
  if (server_process) return;
  try {
    ChildCommand cmd{{config_.program.string(), "--server", "--port", std::to_string(config_.port),
                      "--no-framework-debug", "--db-path", database_path.string()},
                     config_.working_dir};
    auto started = config_.start_child(cmd);
    server_process = started.child;
    _set_light(QStringLiteral("#FFA500"));
    w_.status_label->setText(QStringLiteral("starting\u2026"));
    w_.main_button->setText(QStringLiteral("Stop application"));
  } catch (const std::exception&) {
  }
}

bool App::_set_database_path(const std::filesystem::path&) { return false; }
bool App::_port_is_available() { return true; }
bool App::_kill_stale_servers() { return true; }
void App::_start_server() {}
void App::_stop_server() {}
void App::_finish_stop() {}
void App::_open_application() {}
void App::_maybe_open_application() {}
std::filesystem::path App::_project_root() const { return config_.working_dir; }
void App::_poll_output() {}
void App::_append_output(const QString& text) { append_log(text); }
void App::_enable_profile_controls() {}
void App::_refresh_profiles() {}
void App::_update_profile_ui(std::vector<Profile>, std::optional<int>) {}
void App::_check_startup_complete() {}
void App::_refresh_setup_status(bool) {}
void App::_apply_setup_status(const std::optional<nlohmann::json>&, bool) {}
void App::_open_setup_wizard() {}
void App::_on_wizard_done() {}
void App::_on_profile_selected() {}
void App::_create_profile() {}
void App::_on_profile_created(int, const std::string&) {}
void App::_poll_active_profile() {}
void App::_schedule_next_poll() {}
void App::_sync_from_server(std::optional<int>, const std::vector<Profile>&) {}
void App::_disable_profile_controls() {}
void App::_use_sample_profile(int) {}
void App::_open_database_settings() {}
void App::_close_database_settings() {}
void App::_select_existing_database() {}
void App::_select_new_database() {}
void App::_use_default_database() {}

}  // namespace corvane::launcher
