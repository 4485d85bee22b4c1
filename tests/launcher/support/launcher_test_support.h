// Helpers for the launcher's window tests.
#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/gui.h"
#include "launcher/launcher_config.h"
#include "support/test_support.h"

class QPlainTextEdit;
class QWidget;

namespace httplib {
class Server;
}

namespace corvane::testing {

// Runs the Qt event loop until `pred` holds or `limit` passed; the result of
// the last test of `pred`. The default limit is meant for a loaded machine
// and the sanitizer builds; it costs nothing when the event comes early.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(90));
// Runs the event loop for `span`.
void process_events_for(std::chrono::milliseconds span);

// A TCP port on 127.0.0.1 that was free a moment ago, and that no other
// test process picks while this one runs.
int free_port();

// A fresh HOME and configuration folder for one test.
class LauncherEnv {
 public:
  LauncherEnv();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& config_dir() const { return config_.path(); }
  std::filesystem::path config_file() const { return config_.path() / "config.json"; }

 private:
  TempDir home_, config_;
  EnvGuard env_;
};

// Everything a test's prompts were asked, answered from queues.
struct PromptLog {
  struct Message {
    std::string kind;  // "information", "warning", "error"
    QString title, text;
  };
  std::vector<Message> messages;
  std::vector<QString> chooser_titles;
  // Where each chooser opened: its folder, or the file it offered.
  std::vector<QString> chooser_places;
  std::vector<QString> open_answers, save_answers;  // taken from the front
  std::vector<std::string> browser_urls;
};
launcher::LauncherPrompts recording_prompts(const std::shared_ptr<PromptLog>& log);

// A wizard stand-in: a plain Qt::Window widget; records what it was given.
struct WizardLog {
  std::vector<launcher::WizardContext> opened;
  bool fail = false;  // throw instead
};
launcher::WizardFactory recording_wizard(const std::shared_ptr<WizardLog>& log);

// A configuration for tests on `port`: recording prompts and wizard, and the
// given child starter.
launcher::LauncherConfig test_config(int port, const std::shared_ptr<PromptLog>& prompts,
                                     const std::shared_ptr<WizardLog>& wizard);

// An in-process HTTP server on 127.0.0.1 that answers every POST with
// `{"success": true}` and records each request.
class RecordingServer {
 public:
  explicit RecordingServer(int port);
  ~RecordingServer();
  struct Request {
    std::string method, path, query, body, content_type;
  };
  std::vector<Request> requests();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The arguments of support/launcher_process.cpp, a launcher in a process of
// its own that starts `program` as its server child on `port` at once.
std::vector<std::string> launcher_process_args(int port, const std::filesystem::path& program,
                                               const std::filesystem::path& working_dir,
                                               std::chrono::milliseconds exit_wait = std::chrono::seconds(60));
// The server child's process id from that launcher's output (its line
// "launcher: child <pid>"), or 0 before it.
pid_t launcher_process_child(const std::string& output);

// The text of a plain text panel.
std::string panel_text(const QPlainTextEdit* panel);
// Whether a person sees the panel's `from_end`-th line from its end (0: the
// last) wholly.
bool line_in_view(const QPlainTextEdit* panel, int from_end = 0);

// Writes a picture of `widget` to <build>/screenshots/<name>.png, for a
// person to look at; not a check.
void save_screenshot(QWidget* widget, const std::string& name);

// Whether all of `widget` is in view: shown, and inside its window and every
// widget around it (a scrolling area's viewport included).
bool wholly_in_view(const QWidget* widget);

// One stop of a Tab cycle: the widget that took the focus, whether all of it
// is in view, and how many of its pixels differ between its picture with the
// focus and without.
struct FocusStop {
  QWidget* widget = nullptr;
  std::string name;  // class, object name and text, for messages
  bool in_view = false;
  int changed_pixels = 0;
};
// Presses Tab, as a person does, from `start` (given the focus first) until
// the focus is back on it, at most `limit` times; the stops in order, the
// last one `start` again when the cycle closed.
std::vector<FocusStop> walk_tab_cycle(QWidget* start, int limit = 80);
// Whether the stop shows its focus: a ring around it changes at least half
// its outline's pixels.
bool shows_focus(const FocusStop& stop);

}  // namespace corvane::testing

namespace corvane::testing {

// A server child that is no process: it records the signals and waits it is
// given, and ends on SIGKILL (signal 9), or on SIGTERM when `exits_on_term`
// (status 0).
class StandInChild : public launcher::ServerChild {
 public:
  explicit StandInChild(bool exits_on_term) : exits_on_term_(exits_on_term) {}
  bool send_signal(int sig) override;
  bool wait_for_exit(std::chrono::milliseconds limit) override;
  bool has_exited() override;
  std::optional<launcher::ChildExit> exit_status() override;
  pid_t pid() const override { return 0; }
  std::vector<std::string> calls();

 private:
  std::mutex mu_;
  bool exits_on_term_;
  bool exited_ = false;
  launcher::ChildExit how_;
  std::vector<std::string> calls_;
};

// Starts `child` for every start and records each command.
launcher::ChildStarter stand_in_starter(std::shared_ptr<StandInChild> child,
                                        std::shared_ptr<std::vector<launcher::ChildCommand>> commands);

}  // namespace corvane::testing
