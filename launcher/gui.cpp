#include "launcher/gui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/resources.h"
#include "launcher/launcher_http.h"
#include "launcher/setup_wizard.h"
#include "launcher/stop_signals.h"
#include "launcher/text_panel.h"
#include "launcher/theme.h"
#include "ledger/app_paths.h"

namespace corvane::launcher {

namespace {

void follow_end(QPlainTextEdit* panel) {
  if (auto* p = dynamic_cast<TextPanel*>(panel)) p->follow();
}

QLabel* styled_label(const QString& text, const char* style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  theme::set_style(l, style);
  return l;
}

// One row of the content: a container with its own margins, so that hiding
// it also removes its spacing.
QWidget* row(QWidget* parent, int above, int below, QBoxLayout*& layout, bool horizontal = false) {
  auto* w = new QWidget(parent);
  if (horizontal) layout = new QHBoxLayout(w);
  else layout = new QVBoxLayout(w);
  layout->setContentsMargins(20, above, 20, below);
  layout->setSpacing(0);
  return w;
}

// The status beside the light: at the window's default width each of its
// texts fits on one line; a narrower window wraps it onto a second.
class StatusText : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override {
    QSize size = QLabel::sizeHint();
    QStringList texts = progress_statuses();
    texts << QStringLiteral("using Sample profile\u2026") << QStringLiteral("saving & stopping\u2026")
          << QStringLiteral("Stopping once started\u2026");
    int widest = 0;
    for (const QString& t : texts) widest = std::max(widest, fontMetrics().horizontalAdvance(t));
    const QMargins m = contentsMargins();
    size.setWidth(std::max(size.width(), widest + m.left() + m.right() + 2 * margin() + 2));
    return size;
  }
};

// The guided setup with its standard dialogs; its bank-link hand-off opens
// the browser through the application object, which outlives the wizard.
QWidget* guided_setup(const WizardContext& ctx) {
  return new wizard::SetupWizard(ctx.owner, ctx.server_url, ctx.profile_id, ctx.on_done, ctx.on_skip_to_sample,
                                 wizard::WizardHooks::standard());
}

}  // namespace

std::string server_url(int port) { return fmt::format("http://127.0.0.1:{}", port); }

LauncherPrompts LauncherPrompts::standard() {
  LauncherPrompts p;
  p.information = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::information(owner, title, text);
  };
  p.warning = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::warning(owner, title, text);
  };
  p.error = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::critical(owner, title, text);
  };
  p.open_file = [](QWidget* owner, const QString& title, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(owner, title, folder, filter);
  };
  p.save_file = [](QWidget* owner, const QString& title, const QString& initial_path, const QString& filter,
                   const QString& default_suffix) {
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // An existing file is answered by the launcher itself ("File already
    // exists"), not by a replace question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters(filter.split(QStringLiteral(";;")));
    dialog.setDefaultSuffix(default_suffix);
    const QFileInfo initial(initial_path);
    dialog.setDirectory(initial.absolutePath());
    dialog.selectFile(initial.fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().front();
  };
  p.open_browser = program_opener({"xdg-open"});
  return p;
}

BrowserOpener program_opener(std::vector<std::string> program) {
  return [program = std::move(program)](const std::string& url, BrowserFailed failed) {
    if (program.empty()) {
      if (failed) failed("no program opens the browser");
      return;
    }
    std::vector<std::string> argv = program;
    argv.push_back(url);
    std::shared_ptr<ServerChild> child;
    try {
      child = spawn_program(argv);
    } catch (const std::exception& e) {
      if (failed) failed(e.what());
      return;
    }
    // The opener may run as long as the browser it started: waited for on
    // a thread of its own.
    std::thread([child, failed = std::move(failed), name = program.front()] {
      while (!child->wait_for_exit(std::chrono::hours(1))) {
      }
      const auto status = child->exit_status();
      if (status && (status->signalled || status->code != 0) && failed)
        failed(fmt::format("{} ended with {}", name, status->text()));
    }).detach();
  };
}

LauncherConfig LauncherConfig::production() {
  LauncherConfig c;
  c.port = SERVER_PORT;
  c.program = resources::executable_path();
  c.working_dir = app_paths::resource_root();
  c.prompts = LauncherPrompts::standard();
  c.wizard = guided_setup;
  c.start_child = spawn_server_child;
  return c;
}

// ---- main button ----

void MainButton::hold_clicks(std::chrono::milliseconds span) {
  hold_ = span;
  held_since_.start();
}

bool MainButton::takes_clicks() const {
  return !held_since_.isValid() || held_since_.hasExpired(hold_.count());
}

std::chrono::milliseconds MainButton::hold_left() const {
  if (takes_clicks()) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(0), hold_ - std::chrono::milliseconds(held_since_.elapsed()));
}

void MainButton::set_available(bool on) {
  if (!on) {
    if (!isEnabled()) return;
    // Qt would hand the focus on to the next widget (and on again when that
    // one is disabled too): the window keeps no focus meanwhile instead.
    if (window()->focusWidget() == this) {
      refocus_ = true;
      clearFocus();
    }
    setEnabled(false);
    return;
  }
  setEnabled(true);
  if (std::exchange(refocus_, false) && !window()->focusWidget()) setFocus(Qt::OtherFocusReason);
}

void MainButton::mousePressEvent(QMouseEvent* e) {
  // Taken whole: without its press, the release clicks nothing either.
  if (!takes_clicks()) {
    e->accept();
    if (e->button() == Qt::LeftButton && isEnabled() && held_press_) held_press_();
    return;
  }
  QPushButton::mousePressEvent(e);
}

// A person who double-clicks "Start application" starts the server once.
void MainButton::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }

// ---- status light ----

QColor light_colour(const QString& name) {
  if (name == QLatin1String("red")) return QColor(theme::STATUS_IDLE);
  if (name == QLatin1String("#FFA500") || name == QLatin1String("orange")) return QColor(theme::STATUS_BUSY);
  if (name == QLatin1String("green")) return QColor(theme::STATUS_READY);
  return QColor(name);
}

StatusLight::StatusLight(QWidget* parent) : QWidget(parent), colour_(theme::STATUS_IDLE) {
  setFixedSize(13, 13);
  setFocusPolicy(Qt::NoFocus);
}

void StatusLight::set_colour(const QColor& c) {
  colour_ = c;
  update();
}

void StatusLight::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(theme::SURFACE_0));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(theme::BORDER_STRONG), 1));
  p.setBrush(colour_);
  p.drawEllipse(QRectF(1.5, 1.5, 10, 10));
}

// ---- output queue ----

void OutputQueue::put(std::string line) {
  std::lock_guard lk(mu_);
  items_.emplace_back(std::move(line));
}

void OutputQueue::put_end() {
  std::lock_guard lk(mu_);
  items_.emplace_back(std::nullopt);
}

std::optional<std::optional<std::string>> OutputQueue::take() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void ReaderDone::set() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ReaderDone::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return done_; });
}

// ---- saves before a stop ----

bool save_before_stop(int port, const LauncherShared& shared, std::chrono::milliseconds timeout) {
  bool saved = true;
  for (const char* path : {"/api/forecast/save", "/api/data/save"}) {
    std::string target = path;
    // Each request uses the profile known when it starts.
    const int id = shared.active_profile_id.load();
    if (id != 0) target += fmt::format("?profile_id={}", id);
    saved = http_post_json(port, target, "{}", timeout).ok() && saved;
  }
  return saved;
}

// ---- App ----

App::App(LauncherConfig config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  _ui = std::make_unique<MainThreadDispatcher>(this, config_.timings.drain_ms);
  database_path = app_paths::configured_database_path();
  database_var = database_path.string();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QBoxLayout* l = nullptr;

  // 0: heading and the settings menu.
  {
    QWidget* r = row(this, 20, 18, l, /*horizontal=*/true);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    w_.heading = styled_label(QStringLiteral("Launch your budget workspace"), "Header", r);
    w_.subheading =
        styled_label(QStringLiteral("Start the local app, then choose the profile you want to use."), "Muted", r);
    texts->addWidget(w_.heading);
    texts->addSpacing(3);
    texts->addWidget(w_.subheading);
    l->addLayout(texts);
    l->addStretch(1);
    w_.settings_button = new QToolButton(r);
    w_.settings_button->setText(QStringLiteral("Settings  \u25BE"));
    theme::set_style(w_.settings_button, "Menu");
    w_.settings_button->setPopupMode(QToolButton::InstantPopup);
    w_.settings_menu = new QMenu(w_.settings_button);
    w_.settings_menu->setTearOffEnabled(false);
    w_.open_app_action = w_.settings_menu->addAction(QStringLiteral("Open application"));
    w_.setup_action = w_.settings_menu->addAction(QStringLiteral("Run setup"));
    w_.settings_menu->addSeparator();
    w_.database_action = w_.settings_menu->addAction(QStringLiteral("Database settings\u2026"));
    w_.log_action = w_.settings_menu->addAction(QStringLiteral("Show technical server log"));
    w_.log_action->setCheckable(true);
    w_.open_app_action->setEnabled(false);
    w_.setup_action->setEnabled(false);
    w_.settings_button->setMenu(w_.settings_menu);
    l->addWidget(w_.settings_button, 0, Qt::AlignVCenter);
    outer->addWidget(r);
  }
  // 1: the controls.
  {
    QWidget* r = row(this, 0, 0, l, /*horizontal=*/true);
    w_.main_button = new MainButton(QStringLiteral("Stop application"), r);
    theme::set_style(w_.main_button, "Accent");
    // As wide as its wider text, so that the status beside it keeps its place.
    w_.main_button->ensurePolished();
    int main_width = w_.main_button->sizeHint().width();
    w_.main_button->setText(QStringLiteral("Start application"));
    w_.main_button->setMinimumWidth(std::max(main_width, w_.main_button->sizeHint().width()));
    l->addWidget(w_.main_button);
    l->addSpacing(12);
    w_.light = new StatusLight(r);
    l->addWidget(w_.light, 0, Qt::AlignVCenter);
    l->addSpacing(7);
    w_.status_label = new StatusText(QStringLiteral("Stopped"), r);
    theme::set_style(w_.status_label, "Muted");
    // The status takes the room between the light and the profile controls
    // and wraps a long text onto a second line there, so that the profile
    // controls keep their place and width whatever the status says.
    w_.status_label->setWordWrap(true);
    w_.status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    l->addWidget(w_.status_label, 1);
    l->addSpacing(18);
    w_.profile_label = styled_label(QStringLiteral("PROFILE"), "Section", r);
    l->addWidget(w_.profile_label);
    l->addSpacing(7);
    w_.profile_combo = new QComboBox(r);
    w_.profile_combo->setEditable(false);
    w_.profile_combo->setMinimumContentsLength(18);
    w_.profile_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    w_.profile_combo->setEnabled(false);
    l->addWidget(w_.profile_combo);
    l->addSpacing(8);
    w_.create_profile_btn = new QPushButton(QStringLiteral("New profile"), r);
    w_.create_profile_btn->setEnabled(false);
    l->addWidget(w_.create_profile_btn);
    outer->addWidget(r);
  }
  // 2: separator.
  {
    QWidget* r = row(this, 20, 0, l);
    auto* sep = new QFrame(r);
    sep->setFixedHeight(1);
    theme::set_style(sep, "Separator");
    l->addWidget(sep);
    outer->addWidget(r);
  }
  // 3 and 4: the activity feed.
  {
    QWidget* r = row(this, 16, 6, l);
    w_.activity_label = styled_label(QStringLiteral("ACTIVITY"), "Section", r);
    l->addWidget(w_.activity_label);
    outer->addWidget(r);
    QWidget* f = row(this, 0, 12, l);
    // At the window's least height it still shows its last two lines.
    auto* panel = new TextPanel({7, 54, 2}, /*follows_end=*/true, f);
    theme::style_text(panel, /*monospaced=*/false, /*muted=*/true);
    w_.activity_text = panel;
    l->addWidget(panel);
    outer->addWidget(f, 1);
  }
  // 5 and 6: the technical log, hidden until shown.
  {
    QWidget* r = row(this, 4, 6, l);
    w_.log_label = styled_label(QStringLiteral("TECHNICAL SERVER LOG"), "Section", r);
    l->addWidget(w_.log_label);
    outer->addWidget(r);
    r->hide();
    QWidget* f = row(this, 0, 20, l);
    // Shown, it keeps room for its last three lines.
    auto* panel = new TextPanel({8, 54, 3}, /*follows_end=*/true, f);
    theme::style_text(panel, /*monospaced=*/true, /*muted=*/true);
    w_.log_text = panel;
    l->addWidget(panel);
    outer->addWidget(f, 1);
    f->hide();
  }

  _poll_output_id = new QTimer(this);
  _poll_output_id->setSingleShot(true);
  connect(_poll_output_id, &QTimer::timeout, this, [this] { _poll_output(); });
  _poll_profile_id = new QTimer(this);
  _poll_profile_id->setSingleShot(true);
  connect(_poll_profile_id, &QTimer::timeout, this, [this] { _poll_active_profile(); });
  active_retry_ = new QTimer(this);
  active_retry_->setSingleShot(true);
  connect(active_retry_, &QTimer::timeout, this, [this] {
    if (child_runs() && !_cache_ready) _refresh_profiles();
  });

  connect(w_.main_button, &QPushButton::clicked, this, [this] { _toggle_server(); });
  w_.main_button->on_held_press([this] { stop_once_started(); });
  connect(w_.profile_combo, &QComboBox::activated, this, [this](int) { _on_profile_selected(); });
  connect(w_.create_profile_btn, &QPushButton::clicked, this, [this] { _create_profile(); });
  connect(w_.open_app_action, &QAction::triggered, this, [this] { _open_application(); });
  connect(w_.setup_action, &QAction::triggered, this, [this] { _open_setup_wizard(); });
  connect(w_.database_action, &QAction::triggered, this, [this] { _open_database_settings(); });
  connect(w_.log_action, &QAction::toggled, this, [this](bool) { _toggle_technical_log(); });

  _append_activity(QStringLiteral("Ready when you are. Select Start application to begin."));
}

App::~App() {
  // A child spawned for a start the window never took is ended.
  abandon_start();
  // Worker results that arrive from now on are dropped.
  _ui.reset();
}

void App::_append_activity(const QString& message) {
  if (message.isEmpty() || (_last_activity_message && *_last_activity_message == message)) return;
  _last_activity_message = message;
  auto* t = w_.activity_text;
  QTextCursor c(t->document());
  c.movePosition(QTextCursor::End);
  if (!t->document()->isEmpty()) c.insertBlock();
  c.insertText(QStringLiteral("\u2022 ") + message);
  follow_end(t);
}

void App::_clear_activity() {
  w_.activity_text->clear();
  _last_activity_message.reset();
}

void App::append_log(const QString& text) {
  auto* t = w_.log_text;
  QTextDocument* doc = t->document();
  const bool one_line = text.endsWith(QLatin1Char('\n')) && text.indexOf(QLatin1Char('\n')) == text.size() - 1;
  QTextCursor c(doc);
  c.movePosition(QTextCursor::End);
  if (one_line && text == log_last_line_) {
    // A line equal to the one before (the server's request line for each
    // profile poll, say) is folded into it with a count.
    ++log_repeats_;
    c.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    c.insertText(text.chopped(1) + QStringLiteral(" (\u00D7%1)").arg(log_repeats_));
  } else {
    // The line end of the newest line is held back until more text comes,
    // so that the panel's last line is that line and not an empty one.
    // (A panel emptied meanwhile holds nothing back.)
    const bool pending = log_break_pending_ && !doc->isEmpty();
    const bool at_line_start = pending || doc->isEmpty();
    QString added = text;
    if (pending) added.prepend(QLatin1Char('\n'));
    log_break_pending_ = added.endsWith(QLatin1Char('\n')) && !(doc->isEmpty() && added.size() == 1);
    if (log_break_pending_) added.chop(1);
    c.insertText(added);
    log_last_line_ = one_line && at_line_start ? text : QString();
    log_repeats_ = 1;
  }
  follow_end(t);
}

void App::_toggle_technical_log() {
  const bool show = w_.log_action->isChecked();
  w_.log_label->parentWidget()->setVisible(show);
  w_.log_text->parentWidget()->setVisible(show);
  // The shown log gets room of its own: the window grows to the height both
  // panels ask for (as far as the screen allows) and gives it back when the
  // log is hidden again.
  QWidget* win = window();
  const int height_before = win->height();  // a raised minimum may grow the window at once
  // The window's own minimum holds everything but the log; the shown log's
  // two rows need their own least height on top, or the window could be
  // shrunk until the heading rows overlap.
  int log_rows = 0;
  if (show)
    log_rows = w_.log_label->parentWidget()->minimumSizeHint().height() +
               w_.log_text->parentWidget()->minimumSizeHint().height();
  win->setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT + log_rows);
  if (show) {
    if (win->layout()) win->layout()->activate();
    int wanted = win->sizeHint().height();
    if (QScreen* screen = win->screen()) wanted = std::min(wanted, screen->availableGeometry().height());
    log_grew_window_by_ = std::max(0, wanted - height_before);
    if (wanted > win->height()) win->resize(win->width(), wanted);
  } else if (log_grew_window_by_ > 0) {
    win->resize(win->width(), std::max(win->minimumHeight(), win->height() - log_grew_window_by_));
    log_grew_window_by_ = 0;
  }
}

void App::_set_settings_action_state(std::optional<bool> open_application, std::optional<bool> setup) {
  if (open_application) w_.open_app_action->setEnabled(*open_application);
  if (setup) w_.setup_action->setEnabled(*setup);
}

void App::_set_light(const QString& name) { w_.light->set_colour(light_colour(name)); }

bool App::_on_close() {
  // A start still under way starts no child once the window is gone, and a
  // child it already spawned is ended.
  abandon_start();
  bool clean = true;
  if (server_process) {
    save_before_stop(config_.port, *shared_, config_.timings.save_timeout);
    server_process->send_signal(SIGTERM);
    if (!server_process->wait_for_exit(config_.timings.child_exit_wait)) {
      server_process->send_signal(SIGKILL);
      clean = false;
    }
    // Ended: a later close has nothing left to stop.
    server_process.reset();
  }
  // Open dialogs and the wizard close with the window.
  if (_database_window) _database_window->deleteLater();
  if (_wizard_window) _wizard_window->deleteLater();
  return clean;
}

// ---- window ----

LauncherWindow::LauncherWindow(LauncherConfig config) {
  theme::apply_theme(this);
  setWindowTitle(QStringLiteral("Corvane Budgeting"));
  setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  QPalette hp = header->palette();
  hp.setColor(QPalette::Window, QColor(theme::SURFACE_1));
  header->setPalette(hp);
  header->setAutoFillBackground(true);
  auto* hl = new QVBoxLayout(header);
  hl->setContentsMargins(20, 14, 20, 12);
  hl->setSpacing(0);
  auto* title = styled_label(QStringLiteral("CORVANE BUDGETING"), "Title", header);
  auto* sub = styled_label(QStringLiteral("Local budgeting & forecasting corvane"), "TitleSub", header);
  hl->addWidget(title);
  hl->addSpacing(2);
  hl->addWidget(sub);
  outer->addWidget(header);

  auto* line = new QFrame(this);
  line->setFixedHeight(1);
  theme::set_style(line, "Separator");
  outer->addWidget(line);

  app_ = new App(std::move(config), this);
  outer->addWidget(app_, 1);
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    stopped_cleanly_ = app_->_on_close();
  }
  event->accept();
}

int run_launcher(LauncherConfig config, const std::function<void(LauncherWindow&)>& shown) {
  // Taken before the window can start a server, and kept until the window
  // is gone. A signal closes the window as the person does; a second one
  // while that close saves and ends the server changes nothing (the close
  // under way ends it), and so does one after the close.
  LauncherWindow* open_window = nullptr;
  StopSignals stop_signals([&open_window](int) {
    if (!open_window || open_window->closed()) return;
    open_window->close();
    // The loop ends with the window (a dialog's own loop too); said here as
    // well, so that nothing left open keeps the program.
    QCoreApplication::exit(open_window->stopped_cleanly() ? 0 : 1);
  });
  int status = 0;
  {
    LauncherWindow window(std::move(config));
    open_window = &window;
    window.show();
    if (shown) shown(window);
    status = QApplication::exec();
    if (status == 0 && !window.stopped_cleanly()) status = 1;
    open_window = nullptr;
  }
  return status;
}

int launcher_main(const char* program_name) {
  // Qt acts on arguments such as -platform, -style or -reverse; the launcher
  // takes none, so the application sees only the program name.
  static int argc = 1;
  static char name[4096];
  std::snprintf(name, sizeof name, "%s", program_name ? program_name : "corvane");
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane Budgeting"));
  theme::apply_theme();
  return run_launcher(LauncherConfig::production());
}

}  // namespace corvane::launcher
