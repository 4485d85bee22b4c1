// The launcher window: it starts and stops the local server as a child
// process, follows its progress in a status light, a status text and a
// plain-language activity feed (with the server's own lines in a technical
// log), picks or creates the profile, and reaches the setup wizard, the
// database settings and the browser.
//
// Everything here runs on the window thread. HTTP exchanges, the reading of
// the child's output and the stop run on worker threads, whose results come
// back only through the window's main-thread dispatcher (`_ui`).
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launcher_config.h"
#include "launcher/profile_answers.h"
#include "launcher/ui_thread.h"

class QAction;
class QComboBox;
class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolButton;

namespace corvane::launcher {

// The launcher window's own minimum size; its content may ask for more (the
// shown technical log does).
inline constexpr int WINDOW_MIN_WIDTH = 760;
inline constexpr int WINDOW_MIN_HEIGHT = 300;

// The 13 x 13 round status light.
class StatusLight : public QWidget {
 public:
  explicit StatusLight(QWidget* parent = nullptr);
  void set_colour(const QColor& c);
  QColor colour() const { return colour_; }
  QSize sizeHint() const override { return {13, 13}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
};

// The main button. For a moment after it was told to hold them (when it
// turns into "Stop application") a pointer press clicks nothing at once: it
// is handed to `on_held_press`, which waits for the moment to pass. The
// second press of a double click is no click of its own: a double click
// meant for "Start application" never stops what was just started.
class MainButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // Pointer presses are held for `span` from now.
  void hold_clicks(std::chrono::milliseconds span);
  bool takes_clicks() const;
  // What is left of the hold (0 when presses are taken).
  std::chrono::milliseconds hold_left() const;
  // Called for a pointer press while presses are held, in place of a click.
  void on_held_press(std::function<void()> f) { held_press_ = std::move(f); }
  // Disabled while a start or a stop is under way, then enabled: a button
  // that had the keyboard focus takes it back, unless the person put the
  // focus elsewhere meanwhile.
  void set_available(bool on);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  QElapsedTimer held_since_;
  std::chrono::milliseconds hold_{0};
  std::function<void()> held_press_;
  bool refocus_ = false;
};

// The status texts of the server's start-up and switch steps.
QStringList progress_statuses();

// The light's colour for a name: "red" idle, "#FFA500"/"orange" busy,
// "green" ready; any other text is taken as a colour itself.
QColor light_colour(const QString& name);

// Lines of the child's output on their way from the reader thread to the
// window; an end marker follows the last line of each child.
class OutputQueue {
 public:
  void put(std::string line);
  void put_end();
  // nullopt: nothing queued. An inner nullopt: an end marker.
  std::optional<std::optional<std::string>> take();

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> items_;
};

// Set once by the reader thread when it reached the end of the output.
class ReaderDone {
 public:
  void set();
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Values that worker threads read while the window changes them.
struct LauncherShared {
  std::atomic<int> active_profile_id{0};  // 0: none known
  std::atomic<bool> application_auto_opened{false};
};

// The two shutdown saves (POST /api/forecast/save, then /api/data/save, each
// "{}" with "?profile_id=N" when a profile is known, each up to `timeout`);
// a failure of the first does not stop the second. Blocks its caller.
// True when both were answered with success.
bool save_before_stop(int port, const LauncherShared& shared, std::chrono::milliseconds timeout);

class App : public QWidget {
 public:
  explicit App(LauncherConfig config, QWidget* parent = nullptr);
  ~App() override;

  // The widgets, for the window and for tests.
  struct Widgets {
    QLabel* heading = nullptr;
    QLabel* subheading = nullptr;
    QToolButton* settings_button = nullptr;
    QMenu* settings_menu = nullptr;
    QAction* open_app_action = nullptr;
    QAction* setup_action = nullptr;
    QAction* database_action = nullptr;
    QAction* log_action = nullptr;
    MainButton* main_button = nullptr;
    StatusLight* light = nullptr;
    QLabel* status_label = nullptr;
    QLabel* profile_label = nullptr;
    QComboBox* profile_combo = nullptr;
    QPushButton* create_profile_btn = nullptr;
    QLabel* activity_label = nullptr;
    QPlainTextEdit* activity_text = nullptr;
    QLabel* log_label = nullptr;
    QPlainTextEdit* log_text = nullptr;
  };
  const Widgets& widgets() const { return w_; }
  const LauncherConfig& config() const { return config_; }
  MainThreadDispatcher& ui() { return *_ui; }

  // ---- feed, log, light, menu ----
  void _append_activity(const QString& message);
  void _clear_activity();
  void _toggle_technical_log();  // follows the menu's check entry
  void _set_settings_action_state(std::optional<bool> open_application, std::optional<bool> setup);
  void _set_light(const QString& name);
  // The window's close handler: saves and ends a running child, blocking
  // the window thread while it does. False when the child had to be killed
  // (it had not ended 5 s after SIGTERM).
  bool _on_close();

  // ---- server child ----
  void _toggle_server();
  bool _set_database_path(const std::filesystem::path& path);
  bool _port_is_available();
  // Ends a server child of `program` that an earlier run left listening on
  // `port` (SIGTERM, then SIGKILL after the listings); true when the port is
  // free for the new child. It waits for seconds, so it runs on a worker;
  // `log` receives the technical log's lines on that worker, and `stopping`
  // is called once when a stale server was found and is being ended.
  static bool _kill_stale_servers(int port, const std::filesystem::path& program, const LauncherTimings& timings,
                                  const std::function<void(std::string)>& log,
                                  const std::function<void()>& stopping = {});
  // The commit and the busy state on the window thread; the port is then
  // cleared and the child spawned on a worker, and `_launch_child` takes the
  // child on the window thread.
  void _start_server();
  struct StartOutcome {
    bool port_free = false;
    std::string error;  // why the child could not be started
    // The child's output reader, started by the worker as soon as the child
    // was spawned: the pipe is drained however long the window thread takes
    // to take the child.
    std::shared_ptr<ReaderDone> reader;
  };
  void _launch_child(const std::shared_ptr<PendingStart>& pending, const StartOutcome& outcome);
  void _stop_server();
  // "Stop application" pressed while the start still settles (its first
  // moment): the window says that it stops once started, and the stop runs
  // as that moment ends.
  void stop_once_started();
  // How a stop went: the saves were answered or the child ended cleanly on
  // SIGTERM (`saved`), or it had already ended before the stop.
  struct StopOutcome {
    bool saved = false;
    bool already_ended = false;
  };
  void _finish_stop(StopOutcome outcome);
  void _open_application();
  void _maybe_open_application();
  std::filesystem::path _project_root() const;

  // ---- output and readiness ----
  void _poll_output();
  void _append_output(const QString& text);
  void _enable_profile_controls();
  void _refresh_profiles();
  void _update_profile_ui(std::vector<Profile> profiles, std::optional<int> active_id);
  void _check_startup_complete();
  void _refresh_setup_status(bool open_wizard_if_needed = false);
  void _apply_setup_status(const std::optional<nlohmann::json>& answer, bool open_wizard_if_needed);
  void _open_setup_wizard();
  void _on_wizard_done();

  // ---- profiles ----
  void _on_profile_selected();
  void _create_profile();
  void _on_profile_created(int id, const std::string& name);
  void _poll_active_profile();
  void _schedule_next_poll();
  void _sync_from_server(std::optional<int> active_id, const std::vector<Profile>& profiles);
  // The active profile changed on the server (a switch in the browser) while
  // the window is ready: the menu follows the profile now shown.
  void _follow_switch_made_elsewhere();
  void _disable_profile_controls();
  void _use_sample_profile(int attempt = 0);

  // ---- database settings ----
  void _open_database_settings();
  void _close_database_settings();
  void _select_existing_database();
  void _select_new_database();
  void _use_default_database();

 private:
  // Where the database choosers open: the current database's folder, else
  // the home folder (never the program's own folder).
  QString chooser_folder() const;

  bool child_runs() const;          // server_process set and not exited
  void append_log(const QString& text);  // the technical log, scrolled to its end
  void switch_steps(const Profile& profile);
  void set_combo_text(const QString& name);  // with _suppress_combo_event
  void set_profiles(const std::vector<Profile>& profiles);  // the list and the combobox's choices
  void set_active_profile(std::optional<int> id);           // also for the workers
  void report_unexpected_exit();
  // A start still under way is given up (the window goes): its child, when
  // one was spawned, is ended.
  void abandon_start();
  // The stopped state, after a stop or when the child ended by itself.
  void show_stopped();
  // The technical log's and the feed's lines for a file that could not be
  // written; `feed_text` takes the path and the reason.
  void report_file_failure(const std::filesystem::path& path, const std::exception& e, const char* feed_text);
  void set_database_buttons_enabled(bool enabled);
  // Shows the active profile's name as listed; false when it is not listed.
  bool show_active_name();
  // Asks the server again, a moment later, which profile is active (a
  // bounded number of times per run).
  void ask_active_profile_again();

  LauncherConfig config_;
  Widgets w_;
  QGridLayout* grid_ = nullptr;
  int log_grew_window_by_ = 0;  // pixels the shown technical log added to the window
  // The technical log's last line, when it is one whole line, and how many
  // times in a row it came.
  QString log_last_line_;
  int log_repeats_ = 0;
  // The last text written ended with a line end not yet in the panel.
  bool log_break_pending_ = false;

  std::unique_ptr<MainThreadDispatcher> _ui;
  std::shared_ptr<LauncherShared> shared_ = std::make_shared<LauncherShared>();

  std::shared_ptr<ServerChild> server_process;
  std::shared_ptr<ReaderDone> _output_reader_done;
  std::shared_ptr<OutputQueue> output_queue = std::make_shared<OutputQueue>();
  QTimer* _poll_output_id = nullptr;
  QTimer* _poll_profile_id = nullptr;
  QTimer* active_retry_ = nullptr;
  int active_asks_ = 0;
  bool active_unknown_reported_ = false;
  int readers_pending_ = 0;       // readers whose end marker the pump has not taken
  bool stopping_ = false;         // a stop worker runs, or waits to run once the start settled
  bool starting_ = false;         // a start clears the port and spawns; no child yet
  std::shared_ptr<PendingStart> pending_start_;  // that start's child on its way

  std::vector<Profile> _profiles;
  std::optional<int> _active_profile_id;
  bool _suppress_combo_event = false;
  // Raised by every switch the launcher makes: a profile list or poll answer
  // asked for before it is stale and dropped.
  int switch_generation_ = 0;

  bool _cache_ready = false;
  bool _server_started = false;
  bool _setup_complete = false;
  bool _wizard_auto_checked = false;

  QPointer<QWidget> _wizard_window;
  QPointer<QDialog> _database_window;
  QLineEdit* database_field_ = nullptr;
  std::vector<QPointer<QPushButton>> _database_action_buttons;

  std::optional<QString> _last_activity_message;
  std::filesystem::path database_path;
  std::string database_var;
};

// The top-level window: header band, then the App.
class LauncherWindow : public QWidget {
 public:
  explicit LauncherWindow(LauncherConfig config);
  App& app() { return *app_; }
  // The window was closed (its server, when one ran, saved and ended).
  bool closed() const { return closed_; }
  // Whether that close ended the server cleanly: no server ran, or it ended
  // on SIGTERM without being killed.
  bool stopped_cleanly() const { return stopped_cleanly_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  App* app_ = nullptr;
  bool closed_ = false;
  bool stopped_cleanly_ = true;
};

// Runs the launcher window with `config` until it is closed, by the person
// or by SIGTERM, SIGINT or SIGHUP, which close it the same way: a running
// server saves and ends first. `shown` is called once the window shows.
// Needs the QApplication. The status: 0 for a clean stop, 1 when the server
// had to be killed.
int run_launcher(LauncherConfig config, const std::function<void(LauncherWindow&)>& shown = {});

// The launcher's main program: builds the window, runs the event loop and
// returns its status when the window is closed (run_launcher).
// `program_name` becomes the application's only argument.
int launcher_main(const char* program_name);

}  // namespace corvane::launcher
