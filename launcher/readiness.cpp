// Following the server: its output in the technical log, the progress
// phrases that move the light, the status and the activity feed, the
// profile list, the readiness rule, the setup status and the wizard.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "launcher/gui.h"
#include "launcher/launcher_http.h"

namespace corvane::launcher {

namespace {

struct Step {
  const char* phrase;
  const char* status;
  const char* activity;
};
// The warm-up's step lines, "step n/5", in order.
constexpr Step STEPS[] = {
    {"step 1/5", "step 1/5: detecting transfers\u2026", "Reviewing transfers\u2026"},
    {"step 2/5", "step 2/5: rebuilding splits\u2026", "Organizing transaction details\u2026"},
    {"step 3/5", "step 3/5: building rollups\u2026", "Preparing cash-flow summaries\u2026"},
    {"step 4/5", "step 4/5: loading transactions\u2026", "Loading transactions\u2026"},
    {"step 5/5", "step 5/5: loading forecast\u2026", "Loading your forecast\u2026"},
};

struct SwitchStep {
  const char* phrase;
  const char* status;
};
constexpr SwitchStep SWITCH_STEPS[] = {
    {"Transfers refreshed", "switch: rebuilding splits\u2026"},
    {"Shadow transactions refreshed", "switch: building rollups\u2026"},
    {"DataCache ready", "switch: loading forecast\u2026"},
    {"ForecastService ready", "switch: almost ready\u2026"},
};

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

QStringList progress_statuses() {
  QStringList out;
  for (const auto& s : STEPS) out << q(s.status);
  for (const auto& s : SWITCH_STEPS) out << q(s.status);
  return out;
}

void App::_poll_output() {
  // A start under way: the new child's first lines (read from its spawn on)
  // wait until the window has taken the child, so that they are followed.
  if (starting_) {
    _poll_output_id->start(config_.timings.output_pump_ms);
    return;
  }
  while (auto item = output_queue->take()) {
    if (!*item) {
      if (readers_pending_ > 0) --readers_pending_;
      break;
    }
    // Bytes that are not UTF-8 show as U+FFFD.
    _append_output(QString::fromUtf8(**item));
  }
  if (server_process && server_process->has_exited() && readers_pending_ == 0 && !stopping_)
    report_unexpected_exit();
  // Also after the child exited: until its last lines are in the log.
  if (readers_pending_ > 0 || child_runs()) _poll_output_id->start(config_.timings.output_pump_ms);
}

void App::report_unexpected_exit() {
  auto status = server_process->exit_status();
  const QString how = QString::fromStdString(status ? status->text() : std::string("status unknown"));
  _append_output(QStringLiteral("\n--- Server exited (%1) ---\n").arg(how));
  // Nothing runs any more: the window says so, and a later press starts anew.
  show_stopped();
  _append_activity(
      QStringLiteral("Corvane stopped unexpectedly (%1). Open the technical server log in Settings for details.")
          .arg(how));
}

void App::_append_output(const QString& text) {
  append_log(text);
  // A server being stopped is only logged: its last start-up lines neither
  // light the window again nor offer the profile controls.
  if (_cache_ready || !server_process || stopping_) return;

  const std::string t = text.toStdString();
  auto has = [&](const char* phrase) { return t.find(phrase) != std::string::npos; };
  const bool switch_line = has("profile-switch");
  auto busy = [&](const char* status, const char* activity) {
    _set_light(QStringLiteral("#FFA500"));
    w_.status_label->setText(q(status));
    if (activity) _append_activity(q(activity));
  };

  if (has("booting: importing modules")) return busy("importing modules\u2026", "Preparing the application\u2026");
  if (has("imports complete")) return busy("warming caches\u2026", "Preparing your budget data\u2026");
  const bool ready_line = has("All caches ready") || has("Running on");
  if (ready_line && switch_line) {
    _cache_ready = true;
    _set_light(QStringLiteral("green"));
    w_.status_label->setText(QStringLiteral("Ready"));
    _append_activity(QStringLiteral("Profile loaded."));
    _set_settings_action_state(std::nullopt, true);
    _refresh_setup_status(/*open_wizard_if_needed=*/true);
    return;
  }
  if (ready_line) {
    w_.status_label->setText(QStringLiteral("loading profiles\u2026"));
    _append_activity(QStringLiteral("Loading profiles\u2026"));
    _server_started = true;
    _enable_profile_controls();
    _check_startup_complete();
    return;
  }
  for (const auto& s : STEPS)
    if (has(s.phrase)) return busy(s.status, s.activity);
  if (switch_line)
    for (const auto& s : SWITCH_STEPS)
      if (has(s.phrase)) return busy(s.status, nullptr);
}

void App::_enable_profile_controls() {
  w_.profile_combo->setEnabled(true);
  w_.create_profile_btn->setEnabled(true);
  _refresh_profiles();
  _schedule_next_poll();
}

void App::_refresh_profiles() {
  std::thread([port = config_.port, timeout = config_.timings.fetch_timeout, ui = _ui->queue(),
               generation = switch_generation_, this] {
    std::vector<Profile> list;
    std::optional<int> active;
    if (auto a = json_object_of(http_get(port, "/api/active-profile", timeout)); a && json_success(*a)) {
      if (auto it = a->find("profile_id"); it != a->end()) active = json_int(*it);
      if (auto p = json_profiles(*a)) list = *p;
    }
    if (list.empty()) {
      if (auto b = json_object_of(http_get(port, "/api/profiles", timeout)); b && json_success(*b))
        if (auto p = json_profiles(*b)) list = *p;
    }
    ui->call_soon([this, list = std::move(list), active, generation] {
      // Asked for before a switch: it may name the profile switched from.
      // Asked for before a stop: the profiles are gone with the server.
      if (generation != switch_generation_ || stopping_ || !server_process) return;
      _update_profile_ui(list, active);
    });
  }).detach();
}

void App::set_profiles(const std::vector<Profile>& profiles) {
  _profiles = profiles;
  _suppress_combo_event = true;
  w_.profile_combo->clear();
  for (const auto& p : profiles) w_.profile_combo->addItem(QString::fromStdString(p.name));
  w_.profile_combo->setCurrentIndex(-1);
  _suppress_combo_event = false;
}

void App::set_combo_text(const QString& name) {
  _suppress_combo_event = true;
  w_.profile_combo->setCurrentIndex(w_.profile_combo->findText(name, Qt::MatchExactly));
  _suppress_combo_event = false;
}

void App::set_active_profile(std::optional<int> id) {
  _active_profile_id = id;
  shared_->active_profile_id = id.value_or(0);
}

bool App::show_active_name() {
  if (!_active_profile_id) return false;
  for (const auto& p : _profiles)
    if (p.id == *_active_profile_id) {
      const QString name = QString::fromStdString(p.name);
      if (w_.profile_combo->currentText() != name || w_.profile_combo->currentIndex() < 0) set_combo_text(name);
      return true;
    }
  return false;
}

void App::_update_profile_ui(std::vector<Profile> profiles, std::optional<int> active_id) {
  // A fetch that got no answer brings no list: the one shown stays, as the
  // poll keeps it.
  if (!profiles.empty()) set_profiles(profiles);
  bool listed = false;
  if (active_id)
    for (const auto& p : _profiles)
      if (p.id == *active_id) listed = true;
  // A profile list that arrives after the window is ready may be the first
  // to tell of a switch made in the browser (before the poll sees it).
  const bool switched_elsewhere = listed && _cache_ready && active_id != _active_profile_id;
  if (listed) set_active_profile(*active_id);
  // The server's active profile, else the one the launcher already follows
  // (under its name as listed now). Without either nothing is guessed: the
  // server is asked again, and the launcher does not turn ready meanwhile.
  if (!show_active_name() && _server_started) ask_active_profile_again();
  _check_startup_complete();
  if (switched_elsewhere) _follow_switch_made_elsewhere();
}

void App::ask_active_profile_again() {
  if (_cache_ready || !child_runs() || active_retry_->isActive()) return;
  if (active_asks_ >= config_.timings.active_profile_asks) {
    if (!active_unknown_reported_) {
      active_unknown_reported_ = true;
      _append_output(QStringLiteral("The server did not say which profile is active.\n"));
      _append_activity(QStringLiteral("Corvane could not tell which profile is active. Choose a profile to continue."));
    }
    return;
  }
  ++active_asks_;
  active_retry_->start(config_.timings.active_profile_retry_ms);
}

void App::_check_startup_complete() {
  // Never on a guessed profile: the server must have named the active one.
  if (_cache_ready || !_server_started || _profiles.empty() || !_active_profile_id) return;
  _cache_ready = true;
  _set_light(QStringLiteral("green"));
  w_.status_label->setText(QStringLiteral("Ready"));
  _append_activity(QStringLiteral("Corvane is ready."));
  _set_settings_action_state(std::nullopt, true);
  _refresh_setup_status(/*open_wizard_if_needed=*/true);
}

void App::_refresh_setup_status(bool open_wizard_if_needed) {
  // The profile asked about is the one active now, on the window thread.
  const int id = shared_->active_profile_id.load();
  std::thread([port = config_.port, timeout = config_.timings.fetch_timeout, ui = _ui->queue(), open_wizard_if_needed,
               id, this] {
    std::string target = "/api/setup/status";
    if (id != 0) target += fmt::format("?profile_id={}", id);
    auto answer = json_object_of(http_get(port, target, timeout));
    ui->call_soon([this, answer = std::move(answer), open_wizard_if_needed, id] {
      // The status of a profile that is no longer the active one is not its;
      // a server being stopped (or gone) opens nothing.
      if (id != shared_->active_profile_id.load() || stopping_ || !server_process) return;
      _apply_setup_status(answer, open_wizard_if_needed);
    });
  }).detach();
}

void App::_apply_setup_status(const std::optional<nlohmann::json>& answer, bool open_wizard_if_needed) {
  bool complete = false;
  if (answer && answer->is_object())
    if (auto it = answer->find("setup_complete"); it != answer->end() && it->is_boolean()) complete = it->get<bool>();
  _setup_complete = complete;
  if (complete) {
    _set_settings_action_state(true, true);
    w_.setup_action->setText(QStringLiteral("Re-run setup"));
    _maybe_open_application();
    return;
  }
  _set_settings_action_state(false, true);
  w_.setup_action->setText(QStringLiteral("Run setup"));
  if (open_wizard_if_needed && !_wizard_auto_checked) {
    _wizard_auto_checked = true;
    _append_activity(QStringLiteral("Opening guided setup for this profile\u2026"));
    _open_setup_wizard();
  }
}

void App::_open_setup_wizard() {
  if (_wizard_window) {
    // Closed from its frame: hidden until Qt deletes it.
    if (_wizard_window->isVisible()) {
      _wizard_window->raise();
      _wizard_window->activateWindow();
      return;
    }
    _wizard_window = nullptr;
  }
  QPointer<App> self(this);
  WizardContext context;
  context.owner = window();
  context.server_url = config_.url();
  context.profile_id = _active_profile_id.value_or(1);
  context.on_done = [self] {
    if (self) self->_on_wizard_done();
  };
  context.on_skip_to_sample = [self] {
    if (self) self->_use_sample_profile(0);
  };
  try {
    if (!config_.wizard) throw std::runtime_error("no setup wizard");
    QWidget* wizard = config_.wizard(context);
    if (!wizard) throw std::runtime_error("no setup wizard");
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    _wizard_window = wizard;
    wizard->show();
    wizard->raise();
    wizard->activateWindow();
  } catch (const std::exception& e) {
    _append_output(QStringLiteral("Failed to launch setup wizard: %1\n").arg(QString::fromStdString(e.what())));
  }
}

void App::_on_wizard_done() {
  _wizard_window = nullptr;
  _refresh_setup_status(/*open_wizard_if_needed=*/false);
  _refresh_profiles();
}

}  // namespace corvane::launcher
