// Starting and stopping the server child: committing the database file,
// clearing the port of a stale server, the child itself with its output
// reader, the stop with its saves, and the browser.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "launcher/gui.h"
#include "launcher/stale_servers.h"
#include "common/server_file_lock.h"
#include "ledger/app_paths.h"
#include "ledger/schema_compatibility.h"

namespace corvane::launcher {

namespace fs = std::filesystem;

namespace {

// The output reader: reads the pipe to its end, one queue entry per line
// (line end kept); a last line without a line end is queued as it is.
void read_server_output(int fd, OutputQueue& queue) {
  if (fd < 0) return;
  std::string pending;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      queue.put(pending.substr(from, nl + 1 - from));
    pending.erase(0, from);
  }
  if (!pending.empty()) queue.put(std::move(pending));
  ::close(fd);
}

// Reads the child's output on a thread of its own into `queue`, with the
// end marker after the last line; the reader owns `fd`.
std::shared_ptr<ReaderDone> start_reader(int fd, std::shared_ptr<OutputQueue> queue) {
  auto done = std::make_shared<ReaderDone>();
  std::thread([fd, queue = std::move(queue), done] {
    read_server_output(fd, *queue);
    queue->put_end();
    done->set();
  }).detach();
  return done;
}

}  // namespace

bool App::child_runs() const { return server_process && !server_process->has_exited(); }

void App::_toggle_server() {
  // While the port is being cleared nothing is started yet that a press
  // could stop, and a second start would race the first.
  if (starting_) return;
  if (!server_process) _start_server();
  else _stop_server();
}

bool App::_set_database_path(const fs::path& path) {
  if (server_process || starting_) {
    config_.prompts.information(window(), QStringLiteral("Stop the application first"),
                                QStringLiteral("Stop the server before changing databases."));
    return false;
  }
  // A file a server (another launcher's, or one started by hand) holds is
  // being written: read from here, it can look damaged while it is sound.
  // The server started on it checks it under its own lock, and a second
  // server on a held file refuses to start, naming the first.
  schema_compatibility::CompatibilityResult r;
  if (!server_file_lock::held_by_a_server(app_paths::resolve_path(path))) {
    try {
      r = schema_compatibility::inspect_database(path);
    } catch (const std::exception& e) {
      r.state = "incompatible";
      r.detail = e.what();
    }
  }
  if (r.state == "incompatible") {
    config_.prompts.error(window(), QStringLiteral("Incompatible database"),
                          QString::fromStdString(r.detail) +
                              QStringLiteral("\n\nThis file was not changed. Choose another database or create a new one."));
    return false;
  }
  try {
    database_path = app_paths::set_configured_database_path(path);
  } catch (const std::exception& e) {
    report_file_failure(app_paths::config_path(), e,
                        "Corvane could not save its settings to {} ({}). Check that this folder can be written.");
    return false;
  }
  database_var = database_path.string();
  if (database_field_) database_field_->setText(QString::fromStdString(database_var));
  return true;
}

bool App::_port_is_available() { return port_is_available(config_.port); }

bool App::_kill_stale_servers(int port, const fs::path& program, const LauncherTimings& t,
                              const std::function<void(std::string)>& log,
                              const std::function<void()>& stopping) {
  auto candidates = [&](std::chrono::milliseconds timeout) -> std::optional<std::vector<std::unique_ptr<StaleServer>>> {
    auto listed = list_port_listeners(port, timeout);
    if (!listed) return std::nullopt;
    std::vector<std::unique_ptr<StaleServer>> found;
    for (pid_t pid : *listed)
      if (auto s = StaleServer::open(pid, program)) found.push_back(std::move(s));
    return found;
  };

  auto first = candidates(t.listing_timeout);
  if (!first || first->empty()) {
    if (port_is_available(port)) return true;
    log(fmt::format("Port {} is already in use. Close the other Corvane instance and try again.\n", port));
    return false;
  }
  log(fmt::format("Found {} stale server process(es) on port {}; terminating\u2026\n", first->size(), port));
  if (stopping) stopping();
  for (auto& s : *first) s->send_signal(SIGTERM);
  // A listing that could not be had (lsof slow on a busy machine) says
  // nothing about the port: the servers found are then asked directly.
  auto all_gone = [&] {
    for (auto& s : *first)
      if (!s->wait_gone(std::chrono::milliseconds(0))) return false;
    return true;
  };
  for (int i = 0; i < t.reap_listings; ++i) {
    std::this_thread::sleep_for(t.reap_interval);
    auto again = candidates(t.relisting_timeout);
    if (again ? again->empty() : all_gone() && port_is_available(port)) return true;
  }
  for (auto& s : *first) s->send_signal(SIGKILL);
  // A killed process lets go of the port only once it has wholly ended.
  const auto deadline = std::chrono::steady_clock::now() + t.killed_exit_wait;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  for (auto& s : *first) s->wait_gone(left());
  return wait_for_port(port, left());
}

fs::path App::_project_root() const { return config_.working_dir; }

void App::_start_server() {
  if (server_process || starting_) return;
  // The configuration file is written at every start.
  if (!_set_database_path(database_var)) return;
  _clear_activity();
  _append_activity(QStringLiteral("Starting Corvane\u2026"));
  try {
    app_paths::ensure_database_parent(database_path);
  } catch (const std::exception& e) {
    report_file_failure(database_path.parent_path(), e,
                        "Corvane could not start because it cannot create the folder {} for its database ({}).");
    return;
  }

  // Busy at once: clearing the port of a stale server takes seconds (it is
  // given time to end on SIGTERM), and the spawn may take a moment too; both
  // run on a worker, so that the window keeps answering. The main button
  // stays disabled until the child runs, so a press meanwhile neither starts
  // a second child nor stops the first.
  starting_ = true;
  _set_light(QStringLiteral("#FFA500"));
  w_.status_label->setText(QStringLiteral("starting\u2026"));
  w_.main_button->set_available(false);
  set_database_buttons_enabled(false);

  ChildCommand command;
  command.argv = {config_.program.string(), "--server", "--port", std::to_string(config_.port),
                  "--no-framework-debug", "--db-path", database_path.string()};
  command.working_dir = _project_root();
  auto pending = std::make_shared<PendingStart>();
  pending_start_ = pending;
  std::thread([port = config_.port, program = config_.program, timings = config_.timings, ui = _ui->queue(),
               starter = config_.start_child, command = std::move(command),
               cached = std::vector<fs::path>{config_.program, _project_root() / "backend" / "reference"}, pending,
               queue = output_queue, this] {
    StartOutcome outcome;
    outcome.port_free = _kill_stale_servers(
        port, program, timings,
        [&ui, this](std::string line) {
          ui->call_soon([this, line = std::move(line)] { _append_output(QString::fromStdString(line)); });
        },
        [&ui, this] {
          ui->call_soon([this] {
            _append_activity(QStringLiteral("Stopping an earlier Corvane server that was left running\u2026"));
          });
        });
    // A window closed meanwhile starts nothing.
    if (outcome.port_free && pending->begin_spawn()) {
      // The file-cache primer: the program and its reference data, read
      // ahead while the child starts. Nothing waits for it.
      std::thread([cached] { warm_file_cache(cached); }).detach();
      StartedChild started;
      try {
        if (!starter) throw std::runtime_error("no way to start the server");
        started = starter(command);
        if (!started.child) throw std::runtime_error("no child was started");
        // Read from now on: a child whose output nobody reads stalls once the
        // pipe is full, and the window thread may be busy for a while.
        outcome.reader = start_reader(started.output_fd, queue);
        started.output_fd = -1;
      } catch (const std::exception& e) {
        outcome.error = e.what();
        if (outcome.error.empty()) outcome.error = "unknown failure";
      }
      if (!pending->finish_spawn(started)) end_child(started, timings.child_exit_wait);
    }
    ui->call_soon([this, pending, outcome] { _launch_child(pending, outcome); });
  }).detach();
}

void App::_launch_child(const std::shared_ptr<PendingStart>& pending, const StartOutcome& outcome) {
  // A start given up (the window closed) took its child with it.
  if (pending != pending_start_) return;
  pending_start_.reset();
  starting_ = false;
  if (!outcome.port_free) {
    show_stopped();
    _append_activity(QStringLiteral("Corvane could not start because its local port is already in use."));
    return;
  }
  StartedChild started = pending->take();
  if (!started.child) {
    show_stopped();
    _append_output(QStringLiteral("Error starting server: %1\n").arg(QString::fromStdString(outcome.error)));
    _append_activity(QStringLiteral("Corvane could not start. Open the technical server log in Settings for details."));
    return;
  }

  server_process = started.child;
  stopping_ = false;
  active_asks_ = 0;
  active_unknown_reported_ = false;
  _set_light(QStringLiteral("#FFA500"));
  w_.status_label->setText(QStringLiteral("starting\u2026"));
  w_.main_button->setText(QStringLiteral("Stop application"));
  // Presses that were meant for Start (queued while it was carried out, or
  // a repeated click) land here in the first moment: they stop nothing.
  w_.main_button->hold_clicks(config_.timings.stop_click_hold);
  w_.main_button->set_available(true);
  _cache_ready = false;
  shared_->application_auto_opened = false;
  _output_reader_done = outcome.reader;
  if (outcome.reader) ++readers_pending_;
  _poll_output();
}

void App::abandon_start() {
  starting_ = false;
  if (!pending_start_) return;
  StartedChild left = pending_start_->abandon(config_.timings.child_exit_wait);
  pending_start_.reset();
  end_child(left, config_.timings.child_exit_wait);
}

void App::stop_once_started() {
  if (!server_process || stopping_ || starting_) return;
  stopping_ = true;
  _set_light(QStringLiteral("#FFA500"));
  w_.status_label->setText(QStringLiteral("Stopping once started\u2026"));
  w_.main_button->set_available(false);
  QTimer::singleShot(w_.main_button->hold_left(), Qt::PreciseTimer, this, [this] {
    if (stopping_ && server_process) _stop_server();
  });
}

void App::_stop_server() {
  if (!server_process) return;
  _set_light(QStringLiteral("#FFA500"));
  w_.status_label->setText(QStringLiteral("saving & stopping\u2026"));
  w_.main_button->set_available(false);
  // Nothing that needs the server is offered while it saves and ends.
  w_.profile_combo->setEnabled(false);
  w_.create_profile_btn->setEnabled(false);
  _set_settings_action_state(false, false);
  stopping_ = true;
  // The worker holds what it needs, never the window.
  std::thread([child = server_process, reader = _output_reader_done, shared = shared_, port = config_.port,
               timings = config_.timings, ui = _ui->queue(), this] {
    StopOutcome outcome;
    outcome.already_ended = child->has_exited();
    const bool answered = !outcome.already_ended && save_before_stop(port, *shared, timings.save_timeout);
    child->send_signal(SIGTERM);
    bool clean = false;
    if (child->wait_for_exit(timings.child_exit_wait)) {
      // The server saves what it holds on SIGTERM and then ends with status 0.
      auto status = child->exit_status();
      clean = status && !status->signalled && status->code == 0;
    } else {
      child->send_signal(SIGKILL);
      child->wait_for_exit(std::chrono::seconds(2));
    }
    outcome.saved = !outcome.already_ended && (answered || clean);
    // The child's last lines (why it ended) reach the log before the
    // stopped line; a descendant that keeps the pipe open is not awaited.
    if (reader) reader->wait(std::chrono::seconds(2));
    ui->call_soon([this, outcome] { _finish_stop(outcome); });
  }).detach();
}

void App::_finish_stop(StopOutcome outcome) {
  // What the reader queued up to the child's end marker.
  while (auto item = output_queue->take()) {
    if (!*item) {
      --readers_pending_;
      break;
    }
    _append_output(QString::fromUtf8(**item));
  }
  show_stopped();
  // Data is said to be saved only when the server said so.
  if (outcome.saved) {
    _append_output(QStringLiteral("\n--- Server stopped (data saved) ---\n"));
    _append_activity(QStringLiteral("Application stopped. Your data was saved."));
  } else if (outcome.already_ended) {
    _append_output(QStringLiteral("\n--- Server stopped (it had already ended; nothing was saved) ---\n"));
    _append_activity(QStringLiteral("Application stopped. The server had already ended, so nothing could be saved."));
  } else {
    _append_output(QStringLiteral("\n--- Server stopped (the save was not confirmed) ---\n"));
    _append_activity(QStringLiteral("Application stopped. The server did not confirm that your data was saved."));
  }
  if (readers_pending_ > 0 && !_poll_output_id->isActive()) _poll_output_id->start(config_.timings.output_pump_ms);
}

void App::show_stopped() {
  server_process.reset();
  stopping_ = false;
  starting_ = false;
  _cache_ready = false;
  _server_started = false;
  _wizard_auto_checked = false;
  shared_->application_auto_opened = false;
  active_retry_->stop();
  _set_light(QStringLiteral("red"));
  w_.status_label->setText(QStringLiteral("Stopped"));
  w_.main_button->setText(QStringLiteral("Start application"));
  w_.main_button->hold_clicks(std::chrono::milliseconds(0));  // the hold was for Stop only
  w_.main_button->set_available(true);
  _set_settings_action_state(false, false);
  w_.setup_action->setText(QStringLiteral("Run setup"));
  set_database_buttons_enabled(true);
  _disable_profile_controls();
}

void App::report_file_failure(const fs::path& path, const std::exception& e, const char* feed_text) {
  std::string reason = e.what();
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) reason = fe->code().message();
  _append_output(QString::fromStdString(fmt::format("Cannot write {}: {}\n", path.string(), e.what())));
  _append_activity(QString::fromStdString(fmt::format(fmt::runtime(feed_text), path.string(), reason)));
}

void App::_open_application() {
  const std::string url = config_.url();
  if (!config_.prompts.open_browser) return;
  config_.prompts.open_browser(url, [ui = _ui->queue(), this, url](const std::string& why) {
    ui->call_soon([this, url, why] {
      // Said with the address to open by hand.
      _append_output(QString::fromStdString(fmt::format("The browser did not open: {}\n", why)));
      _append_activity(QString::fromStdString(
          fmt::format("Your browser did not open. Open {} in your browser to use Corvane.", url)));
    });
  });
}

void App::_maybe_open_application() {
  if (!_cache_ready || !_setup_complete || shared_->application_auto_opened) return;
  shared_->application_auto_opened = true;
  // Said only when it happens: a later status check in the same run (a
  // profile switch, the end of the wizard) opens nothing.
  _append_activity(QStringLiteral("Opening the application in your browser\u2026"));
  _open_application();
}

void App::set_database_buttons_enabled(bool enabled) {
  for (auto& b : _database_action_buttons)
    if (b) b->setEnabled(enabled);
}

}  // namespace corvane::launcher
