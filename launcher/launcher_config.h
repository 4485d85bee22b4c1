// What the launcher window is built with: the server's address, the program
// it starts as the server child, its timings, and the hooks through which it
// asks the person something or opens another window (file choosers, message
// boxes, the web browser, the setup wizard). Production values come from
// `LauncherConfig::production()`; tests replace the hooks so that nothing
// sits in a modal loop.
#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/server_child.h"

class QWidget;

namespace corvane::launcher {

// The server's TCP port (the server's own default too).
inline constexpr int SERVER_PORT = 5002;
// "http://127.0.0.1:<port>", no trailing "/".
std::string server_url(int port = SERVER_PORT);

// What the setup wizard is created with. The wizard is a QWidget with
// Qt::Window, parented to `owner`; the launcher shows it, deletes it when it
// is closed (WA_DeleteOnClose) and raises it when asked to open it again.
struct WizardContext {
  QWidget* owner = nullptr;
  std::string server_url;  // SERVER_URL; the wizard appends its paths
  int profile_id = 1;
  // After a successful seed, when the person closes the wizard.
  std::function<void()> on_done;
  // "Use the Sample profile instead": the launcher closes the wizard itself.
  std::function<void()> on_skip_to_sample;
};
// Creates the wizard window; throws (std::exception) when it cannot.
using WizardFactory = std::function<QWidget*(const WizardContext&)>;

// Told, on any thread, that the browser did not open, and why.
using BrowserFailed = std::function<void(const std::string& why)>;
using BrowserOpener = std::function<void(const std::string& url, BrowserFailed failed)>;

// Opens an address by running `program` (its arguments, then the address)
// with posix_spawn, and returns at once: a program that cannot be started
// calls `failed` at once, and one that ends with a status other than 0 (or
// by a signal) calls it from a thread of its own.
BrowserOpener program_opener(std::vector<std::string> program);

// The modal questions and the browser. An empty QString from a file chooser
// means the person cancelled.
struct LauncherPrompts {
  std::function<void(QWidget* owner, const QString& title, const QString& text)> information;
  std::function<void(QWidget* owner, const QString& title, const QString& text)> warning;
  std::function<void(QWidget* owner, const QString& title, const QString& text)> error;
  // filter as for QFileDialog, e.g. "SQLite databases (*.db);;All files (*)";
  // the chooser opens in `folder`, the saving one with `initial_path` (a
  // folder and a file name) chosen.
  std::function<QString(QWidget* owner, const QString& title, const QString& folder, const QString& filter)>
      open_file;
  std::function<QString(QWidget* owner, const QString& title, const QString& initial_path, const QString& filter,
                        const QString& default_suffix)>
      save_file;
  BrowserOpener open_browser;

  // Qt's message boxes and file dialogs, the desktop's default browser
  // (through its opener, xdg-open).
  static LauncherPrompts standard();
};

struct LauncherTimings {
  int drain_ms = 30;                                        // main-thread dispatcher
  int output_pump_ms = 100;                                 // child output to the log
  int profile_poll_ms = 2000;                               // active-profile poll
  int sample_look_ms = 500;                                 // Sample hand-off retries
  // A profile list that came without the server's active profile: asked
  // again this long after, at most this many times per run.
  int active_profile_retry_ms = 1000;
  int active_profile_asks = 10;
  std::chrono::milliseconds save_timeout{5000};             // each shutdown save
  std::chrono::milliseconds child_exit_wait{5000};          // SIGTERM to SIGKILL
  std::chrono::milliseconds fetch_timeout{3000};            // profiles, setup status
  std::chrono::milliseconds switch_timeout{3000};           // POST active profile
  std::chrono::milliseconds create_timeout{5000};           // POST profiles
  std::chrono::milliseconds poll_timeout{2000};             // GET active profile (poll)
  std::chrono::milliseconds listing_timeout{3000};          // first listing of port holders
  std::chrono::milliseconds relisting_timeout{2000};        // later listings
  std::chrono::milliseconds reap_interval{100};             // between listings
  int reap_listings = 20;
  // After SIGKILL, for the stale servers to end and the port to be free.
  std::chrono::milliseconds killed_exit_wait{5000};
  // "Stop application" takes no pointer click for this long after it is
  // shown: a click meant for Start never stops the new server.
  std::chrono::milliseconds stop_click_hold{500};
};

struct LauncherConfig {
  int port = SERVER_PORT;
  // The program started as the server child (with --server ...): the
  // launcher's own executable.
  std::filesystem::path program;
  // The child's working folder: the resource root.
  std::filesystem::path working_dir;
  LauncherTimings timings;
  LauncherPrompts prompts;
  WizardFactory wizard;
  // Starts the server child; the default spawns `program` (server_child.h).
  ChildStarter start_child;

  std::string url() const { return server_url(port); }

  static LauncherConfig production();
};

}  // namespace corvane::launcher
