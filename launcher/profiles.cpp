// The profile controls: the person's choice of a profile, a new profile,
// the poll that follows a switch made in the browser, and the hand-off to
// the Sample profile from the guided setup.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "launcher/gui.h"
#include "launcher/launcher_http.h"

namespace corvane::launcher {

namespace {

std::string switch_body(int id) { return nlohmann::json{{"profile_id", id}}.dump(); }

}  // namespace

void App::switch_steps(const Profile& profile) {
  ++switch_generation_;
  set_active_profile(profile.id);
  _cache_ready = false;
  _set_light(QStringLiteral("#FFA500"));
  _set_settings_action_state(false, false);
  w_.status_label->setText(QStringLiteral("loading profile\u2026"));
  _append_activity(QStringLiteral("Switching to the %1 profile\u2026").arg(QString::fromStdString(profile.name)));
  _wizard_auto_checked = false;
  _refresh_setup_status(/*open_wizard_if_needed=*/false);
}

void App::_on_profile_selected() {
  if (_suppress_combo_event) return;
  const std::string name = w_.profile_combo->currentText().toStdString();
  auto it = std::find_if(_profiles.begin(), _profiles.end(), [&](const Profile& p) { return p.name == name; });
  if (it == _profiles.end() || (_active_profile_id && it->id == *_active_profile_id)) return;
  const Profile chosen = *it;
  switch_steps(chosen);
  std::thread([port = config_.port, t = config_.timings, id = chosen.id, ui = _ui->queue(), this] {
    // A profile that the server already has active (switched in the
    // browser since the last poll) prints no switch lines: the profile list
    // then ends the busy state through the readiness rule.
    bool already_active = false;
    if (auto a = json_object_of(http_get(port, "/api/active-profile", t.fetch_timeout)); a && json_success(*a))
      if (auto it = a->find("profile_id"); it != a->end()) already_active = json_int(*it) == id;
    (void)http_post_json(port, "/api/active-profile", switch_body(id), t.switch_timeout);
    if (already_active) ui->call_soon([this] { _refresh_profiles(); });
  }).detach();
}

void App::_create_profile() {
  std::thread([port = config_.port, timeout = config_.timings.create_timeout, ui = _ui->queue(), this] {
    auto answer = json_object_of(http_post_json(port, "/api/profiles", "{}", timeout));
    if (!answer || !json_success(*answer)) return;
    auto p = answer->find("profile");
    if (p == answer->end() || !p->is_object() || !p->contains("id")) return;
    auto id = json_int((*p)["id"]);
    if (!id) return;
    std::string name;
    if (auto n = p->find("name"); n != p->end() && n->is_string()) name = n->get<std::string>();
    ui->call_soon([this, id = *id, name] { _on_profile_created(id, name); });
  }).detach();
}

void App::_on_profile_created(int id, const std::string& name) {
  switch_steps({id, name});
  std::thread([port = config_.port, timeout = config_.timings.switch_timeout, ui = _ui->queue(), id, this] {
    (void)http_post_json(port, "/api/active-profile", switch_body(id), timeout);
    ui->call_soon([this] { _refresh_profiles(); });
  }).detach();
}

void App::_schedule_next_poll() {
  if (!child_runs()) return;
  // One pending poll at most: a restart replaces it.
  _poll_profile_id->start(config_.timings.profile_poll_ms);
}

void App::_poll_active_profile() {
  if (!child_runs()) return;
  std::thread([port = config_.port, timeout = config_.timings.poll_timeout, ui = _ui->queue(),
               generation = switch_generation_, this] {
    auto answer = json_object_of(http_get(port, "/api/active-profile", timeout));
    if (answer && json_success(*answer)) {
      std::optional<int> active;
      if (auto it = answer->find("profile_id"); it != answer->end()) active = json_int(*it);
      auto list = json_profiles(*answer).value_or(std::vector<Profile>{});
      ui->call_soon([this, active, list = std::move(list), generation] {
        if (generation == switch_generation_) _sync_from_server(active, list);
      });
    }
    ui->call_soon([this] { _schedule_next_poll(); });
  }).detach();
}

void App::_sync_from_server(std::optional<int> active_id, const std::vector<Profile>& profiles) {
  auto pairs = [](const std::vector<Profile>& v) {
    std::set<std::pair<int, std::string>> s;
    for (const auto& p : v) s.insert({p.id, p.name});
    return s;
  };
  const QString shown = w_.profile_combo->currentText();
  if (!profiles.empty() && pairs(profiles) != pairs(_profiles)) set_profiles(profiles);
  const bool switched = active_id && *active_id != 0 && active_id != _active_profile_id;
  if (switched) set_active_profile(*active_id);
  // The active profile under the name the server gives it now (renamed in
  // the browser, say); a profile the list lacks leaves the name shown.
  if (!show_active_name() && !shown.isEmpty()) set_combo_text(shown);
  if (switched && _cache_ready) _follow_switch_made_elsewhere();
}

void App::_follow_switch_made_elsewhere() {
  // Switched in the browser: the menu follows the profile now shown ("Re-run
  // setup" and "Open application" for one whose setup is complete). The
  // person has the application open already, so nothing opens by itself,
  // neither the browser nor the wizard.
  shared_->application_auto_opened = true;
  _refresh_setup_status(/*open_wizard_if_needed=*/false);
}

void App::_disable_profile_controls() {
  _poll_profile_id->stop();
  w_.profile_combo->setEnabled(false);
  w_.create_profile_btn->setEnabled(false);
  set_profiles({});
  set_active_profile(std::nullopt);
}

void App::_use_sample_profile(int attempt) {
  auto it = std::find_if(_profiles.begin(), _profiles.end(), [](const Profile& p) {
    return QString::fromStdString(p.name).trimmed().toLower() == QLatin1String("sample");
  });
  if (it == _profiles.end()) {
    if (attempt >= 6) {
      _append_output(QStringLiteral("Could not find the Sample profile.\n"));
      return;
    }
    _refresh_profiles();
    QTimer::singleShot(config_.timings.sample_look_ms, this, [this, attempt] { _use_sample_profile(attempt + 1); });
    return;
  }
  const Profile sample = *it;
  ++switch_generation_;
  if (_wizard_window) {
    // Asked for by the wizard itself: it goes once its own handler returns.
    QWidget* wizard = _wizard_window.data();
    _wizard_window = nullptr;
    wizard->hide();
    wizard->deleteLater();
  }
  set_active_profile(sample.id);
  set_combo_text(QString::fromStdString(sample.name));
  _setup_complete = true;
  _wizard_auto_checked = true;
  _set_settings_action_state(true, true);
  w_.setup_action->setText(QStringLiteral("Re-run setup"));
  w_.status_label->setText(QStringLiteral("using Sample profile\u2026"));
  std::thread([port = config_.port, timeout = config_.timings.switch_timeout, shared = shared_, ui = _ui->queue(),
               id = sample.id, this] {
    (void)http_post_json(port, "/api/active-profile", switch_body(id), timeout);
    // The browser opens now, also when it was opened earlier in this run.
    shared->application_auto_opened = true;
    ui->call_soon([this] { _open_application(); });
  }).detach();
}

}  // namespace corvane::launcher
