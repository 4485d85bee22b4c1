/*
 * Lets launcher tests drive a Qt window and observe what it does. The recorders share one pattern:
 * the test keeps a log through a shared pointer, and the callbacks built here capture the same
 * pointer, append to the log and take scripted answers from it. RecordingServer and StandInChild
 * guard their records with a mutex and hand out copies, so a test can read while another thread
 * adds. The focus helpers build on each other: walk_tab_cycle() presses Tab, measures each stop
 * and leaves the verdict to shows_focus().
 */
#include "support/launcher_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTest>
#include <QWidget>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace corvane::testing {

// The condition is tested once more after the limit, so an event handled in the last round still
// counts. With a limit of zero no events are run at all.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents() returns at once when nothing is pending, so this sleep keeps the loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Always takes the whole span, which suits a test that something does not happen; a zero span runs
// no events.
void process_events_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A port below the kernel's ephemeral range (32768 and up), that nothing
// uses now. A port the kernel hands out for bind(0) is also the local end of
// other processes' outgoing connections, and one of those could take it in
// the moment between a test's server ending and the next one listening.
//
// The tests run many at once, and a port is picked a while before its
// server listens (a slowed spawn, a sanitizer build's start-up): two tests
// could pick one free port and the second server could not listen. So a
// port is taken only with the lock of a file named by it, which this
// process holds until it ends; every launcher test picks its ports here.
int free_port() {
  // Static, so later calls continue one sequence; the process id makes the seeds differ between
  // processes even if the random device repeats itself.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> range(20000, 32000);
  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "corvane-test-ports";
  std::error_code ec;
  // An error is not checked here: without the folder, the open() below fails and throws.
  std::filesystem::create_directories(locks, ec);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = range(pick);
    const std::string lock_path = (locks / std::to_string(port)).string();
    // A flock() lock belongs to the open file description, so a child program that inherited the
    // descriptor would keep the port locked after this process ended. O_CLOEXEC prevents that.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) throw std::runtime_error("cannot open " + lock_path);
    // Does not block: a port locked elsewhere is skipped. Each open() makes its own file
    // description, so a port this process already holds is refused too and is not returned twice.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR is not set, so a port with old connections in TIME_WAIT counts as used as well.
    const bool unused = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    // The lock stays held (its descriptor open) for the rest of the process.
    if (unused) return port;
    ::close(lock);
  }
  throw std::runtime_error("no unused port between 20000 and 32000");
}

// env_ is declared after the two folders, so it is built after them and destroyed before them.
LauncherEnv::LauncherEnv() {
  env_.set("HOME", home_.path().string());
  env_.set("FENNICK_CONFIG_DIR", config_.path().string());
  env_.set("FENNICK_DB_PATH", std::nullopt);
  env_.set("XDG_CONFIG_HOME", std::nullopt);
}

// Each chooser records its question first, then takes the front answer. With open_answers {"a",
// "b"}, three calls give "a", "b" and a null string, which is also what a cancelled Qt file dialog
// returns.
launcher::LauncherPrompts recording_prompts(const std::shared_ptr<PromptLog>& log) {
  launcher::LauncherPrompts p;
  auto message = [log](const char* kind) {
    return [log, kind](QWidget*, const QString& title, const QString& text) {
      log->messages.push_back({kind, title, text});
    };
  };
  p.information = message("information");
  p.warning = message("warning");
  p.error = message("error");
  p.open_file = [log](QWidget*, const QString& title, const QString& folder, const QString&) {
    log->chooser_titles.push_back(title);
    log->chooser_places.push_back(folder);
    if (log->open_answers.empty()) return QString();
    QString a = log->open_answers.front();
    log->open_answers.erase(log->open_answers.begin());
    return a;
  };
  p.save_file = [log](QWidget*, const QString& title, const QString& initial_path, const QString&, const QString&) {
    log->chooser_titles.push_back(title);
    log->chooser_places.push_back(initial_path);
    if (log->save_answers.empty()) return QString();
    QString a = log->save_answers.front();
    log->save_answers.erase(log->save_answers.begin());
    return a;
  };
  // The failure callback is not called, so a test sees the address only in the log.
  p.open_browser = [log](const std::string& url, const launcher::BrowserFailed&) { log->browser_urls.push_back(url); };
  return p;
}

launcher::WizardFactory recording_wizard(const std::shared_ptr<WizardLog>& log) {
  return [log](const launcher::WizardContext& context) -> QWidget* {
    // Read at every call, so a test can change it between two openings. A failing call throws
    // before anything is recorded.
    if (log->fail) throw std::runtime_error("no wizard today");
    log->opened.push_back(context);
    // Qt::Window makes it a window of its own although it has a parent; the owner, when there is
    // one, still deletes it.
    auto* w = new QWidget(context.owner, Qt::Window);
    w->setWindowTitle(QStringLiteral("Guided setup"));
    return w;
  };
}

// Only the port, prompts and wizard are replaced. The child starter and timings stay those of
// production() until the caller sets them, as launcher_process.cpp does.
launcher::LauncherConfig test_config(int port, const std::shared_ptr<PromptLog>& prompts,
                                     const std::shared_ptr<WizardLog>& wizard) {
  auto c = launcher::LauncherConfig::production();
  c.port = port;
  c.prompts = recording_prompts(prompts);
  c.wizard = recording_wizard(wizard);
  return c;
}

RecordingServer::RecordingServer(int port) : server_(std::make_unique<httplib::Server>()) {
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    std::string query;
    // Built from the parsed parameters, so escapes are already decoded: "a=x%20y" is recorded as
    // "a=x y".
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    {
      // Handlers run on the server's own threads. The request is stored before the answer is set,
      // so a client that has its answer can rely on requests() containing it.
      std::lock_guard lk(mu_);
      requests_.push_back({req.method, req.path, query, req.body, req.get_header_value("Content-Type")});
    }
    res.set_content(R"({"success": true})", "application/json");
  };
  server_->Post(".*", record);
  server_->Get(".*", record);
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Binding before the thread starts lets a taken port throw from the constructor while there is
  // no thread to join.
  if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind the recording server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind() return. The join must come before the members go, since the
// thread uses them and destroying a joinable std::thread terminates the program.
RecordingServer::~RecordingServer() {
  server_->stop();
  thread_.join();
}

std::vector<RecordingServer::Request> RecordingServer::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> launcher_process_args(int port, const std::filesystem::path& program,
                                               const std::filesystem::path& working_dir,
                                               std::chrono::milliseconds exit_wait) {
  // The launcher process reads its arguments in pairs, so each flag needs its value right after
  // it. A wait of 60 s becomes "60000".
  return {"--port", std::to_string(port), "--program", program.string(), "--working-dir", working_dir.string(),
          "--exit-wait-ms", std::to_string(exit_wait.count())};
}

pid_t launcher_process_child(const std::string& output) {
  const std::string key = "launcher: child ";
  const auto at = output.find(key);
  // atoi() stops at the line's end: "launcher: child 4321\n" gives 4321. The first such line
  // counts, even if more follow.
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(output.c_str() + at + key.size()));
}

std::string panel_text(const QPlainTextEdit* panel) { return panel->toPlainText().toStdString(); }

// Checks the widget against each ancestor in that ancestor's coordinates, up to its window. A
// button 20 high at y 190 in a viewport 200 high ends at 210, so it is not wholly in view.
bool wholly_in_view(const QWidget* widget) {
  if (!widget || !widget->isVisible()) return false;
  for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
    const QRect in_p(widget->mapTo(p, QPoint(0, 0)), widget->size());
    if (!p->rect().contains(in_p)) return false;
    if (p->isWindow()) break;
  }
  return true;
}

// Counts text blocks, so text ending in a newline has an empty last block, and its last written
// line is number 1. Asking for more blocks than exist gives false.
bool line_in_view(const QPlainTextEdit* panel, int from_end) {
  QTextBlock block = panel->document()->lastBlock();
  for (int i = 0; i < from_end && block.isValid(); ++i) block = block.previous();
  if (!block.isValid()) return false;
  const QRect at = panel->cursorRect(QTextCursor(block));
  return panel->viewport()->rect().contains(at);
}

namespace {

std::string describe(const QWidget* w) {
  std::string d = w->metaObject()->className();
  if (!w->objectName().isEmpty()) d += " " + w->objectName().toStdString();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) d += " \"" + b->text().toStdString() + "\"";
  return d;
}

int changed_pixels(const QImage& a, const QImage& b) {
  // Pictures of different sizes cannot be compared by position, so every pixel of the first counts
  // as changed.
  if (a.size() != b.size()) return a.width() * a.height();
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
  return n;
}

}  // namespace

std::vector<FocusStop> walk_tab_cycle(QWidget* start, int limit) {
  std::vector<FocusStop> stops;
  // The Tab reason matters, as widgets and styles may show focus differently after a mouse click.
  start->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  for (int i = 0; i < limit; ++i) {
    QWidget* from = QApplication::focusWidget();
    if (!from) break;
    QTest::keyClick(from, Qt::Key_Tab);
    QCoreApplication::processEvents();
    QWidget* now = QApplication::focusWidget();
    // The control a person sees: the text field of a drop-down or a spin
    // box has the focus for it, and the control draws the ring.
    QWidget* shown = now;
    while (shown && shown->parentWidget() && shown->parentWidget()->focusProxy() == shown)
      shown = shown->parentWidget();
    FocusStop stop;
    stop.widget = shown;
    if (shown) {
      stop.name = describe(shown);
      stop.in_view = wholly_in_view(shown);
      const QImage with = shown->grab().toImage();
      // The focus is taken from the widget that really holds it, not from the control shown, and
      // is given back below because the next Tab starts from the focus widget.
      now->clearFocus();
      QCoreApplication::processEvents();
      const QImage without = shown->grab().toImage();
      now->setFocus(Qt::TabFocusReason);
      QCoreApplication::processEvents();
      stop.changed_pixels = changed_pixels(with, without);
    }
    stops.push_back(stop);
    // Compares the outer control, so `start` must be the spin box or drop-down itself, not its
    // inner text field, for the cycle to close.
    if (!shown || shown == start) break;
  }
  return stops;
}

bool shows_focus(const FocusStop& stop) {
  // The outline has about 2 * (width + height) pixels, so half is width + height: a 100 by 30
  // button needs 130 changed pixels.
  return stop.widget && stop.changed_pixels >= stop.widget->width() + stop.widget->height();
}

void save_screenshot(QWidget* widget, const std::string& name) {
  const std::filesystem::path dir = CORVANE_SCREENSHOT_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  QCoreApplication::processEvents();
  widget->grab().save(QString::fromStdString((dir / (name + ".png")).string()), "PNG");
}

}  // namespace corvane::testing

namespace corvane::testing {

// Records the signal even after the exit, when it returns false. Without exits_on_term_, SIGTERM
// returns true but changes nothing, so only SIGKILL ends the child.
bool StandInChild::send_signal(int sig) {
  std::lock_guard lk(mu_);
  calls_.push_back("signal " + std::to_string(sig));
  if (exited_) return false;
  if (sig == SIGKILL || (sig == SIGTERM && exits_on_term_)) {
    exited_ = true;
    // A server that takes SIGTERM saves and ends with status 0.
    how_ = sig == SIGTERM ? launcher::ChildExit{false, 0} : launcher::ChildExit{true, SIGKILL};
  }
  return true;
}

// Answers at once without sleeping, so a test of a long exit wait takes no real time; the limit is
// only recorded, for example as "wait 5000".
bool StandInChild::wait_for_exit(std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  calls_.push_back("wait " + std::to_string(limit.count()));
  return exited_;
}

bool StandInChild::has_exited() {
  std::lock_guard lk(mu_);
  return exited_;
}

std::optional<launcher::ChildExit> StandInChild::exit_status() {
  std::lock_guard lk(mu_);
  if (!exited_) return std::nullopt;
  return how_;
}

std::vector<std::string> StandInChild::calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

// Every start hands out the same child, so once it has exited, a later start gets one that has
// already ended. The -1 is no valid descriptor, as there is no process output to read.
launcher::ChildStarter stand_in_starter(std::shared_ptr<StandInChild> child,
                                        std::shared_ptr<std::vector<launcher::ChildCommand>> commands) {
  return [child, commands](const launcher::ChildCommand& command) {
    commands->push_back(command);
    return launcher::StartedChild{child, -1};
  };
}

}  // namespace corvane::testing
