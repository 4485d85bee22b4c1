#include "launcher/setup_wizard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "launcher/launcher_config.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

namespace {

std::atomic<int> g_workers{0};

struct WorkerCount {
  WorkerCount() { g_workers.fetch_add(1); }
  ~WorkerCount() { g_workers.fetch_sub(1); }
};

std::chrono::milliseconds seconds_of(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace

int wizard_workers_running() { return g_workers.load(); }

bool start_worker(std::function<void()> fn) {
  try {
    auto count = std::make_shared<WorkerCount>();
    std::thread([count, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // what it holds goes before the count drops
      (void)count;
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- layout pieces ----

QLabel* add_label(QVBoxLayout* body, const QString& text, const char* style, int wrap, int above) {
  auto* label = new QLabel(text, body->parentWidget());
  label->setTextFormat(Qt::PlainText);
  if (style) theme::set_style(label, style);
  if (wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
  }
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (above > 0) body->addSpacing(above);
  // A wrapping label takes the row's width (up to its wrap width), so that
  // its height follows the lines it really needs.
  if (wrap > 0) body->addWidget(label);
  else body->addWidget(label, 0, Qt::AlignLeft);
  return label;
}

QHBoxLayout* add_row(QVBoxLayout* body, int above) {
  if (above > 0) body->addSpacing(above);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  body->addLayout(row);
  return row;
}

void add_space(QVBoxLayout* body, int pixels) { body->addSpacing(pixels); }

int char_width(const QWidget* widget, int chars) {
  const QFontMetrics fm(widget->font());
  // The fields' padding (8 pixels each side) and border.
  return fm.horizontalAdvance(QLatin1Char('0')) * chars + 18;
}

QLineEdit* make_entry(QWidget* parent, int chars, const QString& text) {
  auto* e = new QLineEdit(text, parent);
  e->setFixedWidth(char_width(e, chars));
  return e;
}

void on_typing(QLineEdit* entry, std::function<void(const QString&)> write) {
  QObject::connect(entry, &QLineEdit::textEdited, entry, [write](const QString& t) { write(t); });
  // Only after an edit: an entry that merely had the focus writes nothing.
  QObject::connect(entry, &QLineEdit::editingFinished, entry, [entry, write] {
    if (entry->isModified()) write(entry->text());
  });
}

// ---- hooks ----

WizardHooks WizardHooks::standard() {
  WizardHooks h;
  h.warning = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::warning(owner, title, text);
  };
  h.information = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::information(owner, title, text);
  };
  h.error = [](QWidget* owner, const QString& title, const QString& text) {
    QMessageBox::critical(owner, title, text);
  };
  h.open_files = [](QWidget* owner, const QString& title, const QString& filter) {
    // Statements are the person's own files: the chooser starts in the home
    // folder, not in the folder the program was started from.
    return QFileDialog::getOpenFileNames(owner, title, QDir::homePath(), filter);
  };
  // The desktop's opener, started with posix_spawn from the calling thread;
  // a browser that does not open is not reported (the wizard may be gone).
  h.open_browser = [](const std::string& url) { launcher::program_opener({"xdg-open"})(url, {}); };
  return h;
}

// ---- construction ----

SetupWizard::SetupWizard(QWidget* master, const std::string& server_url, int profile_id,
                         std::function<void()> on_done, std::function<void()> on_skip_to_sample, WizardHooks hooks)
    : QWidget(master, Qt::Window),
      server_(server_url),
      profile_id_(profile_id == 0 ? 1 : profile_id),
      _on_done_cb(std::move(on_done)),
      _on_skip_to_sample_cb(std::move(on_skip_to_sample)),
      hooks_(std::move(hooks)) {
  _ui = std::make_unique<MainThreadDispatcher>(this, 30);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q("Corvane Budgeting — Guided Setup"));
  resize(780, 640);
  setMinimumSize(720, 560);
  // The launcher's window takes no input while the wizard is open.
  setWindowModality(Qt::ApplicationModal);

  answers_ = nlohmann::json::object();
  answers_["secondary_income_sources"] = nlohmann::json::array();
  answers_["future_retirement_changes"] = nlohmann::json::array();
  answers_["trajectory_assignments"] = nlohmann::json::object();
  dimension_axis_keys_ = DEFAULT_DIMENSION_AXIS_KEYS();

  theme::apply_theme(this);
  build_chrome();
  fill_steps();
  _step_index = 0;
  _render_step();
}

SetupWizard::~SetupWizard() {
  // The steps' widgets write into the record from their signals (a field
  // that loses the focus as the window goes): they go while it still exists.
  finishing_ = true;
  disconnect(focus_follower_);
  _ui.reset();
  delete chrome_.scroll;
  body_ = nullptr;
}

void SetupWizard::build_chrome() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  auto* header = new QWidget(this);
  auto* hl = new QVBoxLayout(header);
  hl->setContentsMargins(16, 12, 16, 8);
  hl->setSpacing(2);
  chrome_.step_label = new QLabel(header);
  theme::set_style(chrome_.step_label, "WizardStep");
  chrome_.title_label = new QLabel(header);
  theme::set_style(chrome_.title_label, "WizardHeader");
  chrome_.title_label->setWordWrap(true);
  hl->addWidget(chrome_.step_label);
  hl->addWidget(chrome_.title_label);
  grid->addWidget(header, 0, 0);

  auto* bar_row = new QWidget(this);
  auto* bl = new QVBoxLayout(bar_row);
  bl->setContentsMargins(16, 0, 16, 6);
  chrome_.progress = new QProgressBar(bar_row);
  chrome_.progress->setRange(0, 100);
  chrome_.progress->setTextVisible(false);
  chrome_.progress->setFixedHeight(6);
  bl->addWidget(chrome_.progress);
  grid->addWidget(bar_row, 1, 0);

  // The body: a frame inside a scrolling area, so that a tall step (many
  // dependents, many files) scrolls instead of growing the window.
  auto* outer = new QWidget(this);
  auto* ol = new QVBoxLayout(outer);
  ol->setContentsMargins(16, 8, 16, 8);
  chrome_.scroll = new QScrollArea(outer);
  chrome_.scroll->setFrameShape(QFrame::NoFrame);
  chrome_.scroll->setWidgetResizable(true);
  chrome_.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Not a Tab stop of its own (it would show no focus): the keys reach it
  // through the step's controls, and a focused control is scrolled into view.
  chrome_.scroll->setFocusPolicy(Qt::NoFocus);
  body_host_ = new QWidget();
  body_host_layout_ = new QVBoxLayout(body_host_);
  body_host_layout_->setContentsMargins(0, 0, 0, 0);
  chrome_.scroll->setWidget(body_host_);
  ol->addWidget(chrome_.scroll);
  grid->addWidget(outer, 2, 0);
  grid->setRowStretch(2, 1);

  auto* nav = new QWidget(this);
  auto* nl = new QHBoxLayout(nav);
  nl->setContentsMargins(16, 6, 16, 12);
  nl->setSpacing(0);
  chrome_.back = new QPushButton(Q("◀ Back"), nav);
  chrome_.skip = new QPushButton(Q("Skip"), nav);
  theme::set_style(chrome_.skip, "Ghost");
  chrome_.next = new QPushButton(Q("Next ▶"), nav);
  theme::set_style(chrome_.next, "Accent");
  for (auto* b : {chrome_.back, chrome_.skip, chrome_.next}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  nl->addWidget(chrome_.back);
  nl->addStretch(1);
  nl->addWidget(chrome_.skip);
  nl->addSpacing(8);
  nl->addWidget(chrome_.next);
  grid->addWidget(nav, 3, 0);

  // A control that takes the focus (by Tab, a click or a step moving it)
  // is scrolled into view in every scrolling area around it, inner first,
  // so that its focus ring is seen.
  focus_follower_ =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { scroll_into_view(now); });

  connect(chrome_.back, &QPushButton::clicked, this, [this] { _on_back(); });
  connect(chrome_.skip, &QPushButton::clicked, this, [this] { _on_skip(); });
  connect(chrome_.next, &QPushButton::clicked, this, [this] { _on_next(); });
}

void SetupWizard::scroll_into_view(QWidget* widget) {
  if (!widget || widget->window() != this) return;
  for (QWidget* p = widget->parentWidget(); p && p != this; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget() && area->widget()->isAncestorOf(widget))
      area->ensureWidgetVisible(widget, 4, 4);
}

void SetupWizard::fill_steps() {
  using W = SetupWizard;
  steps_ = {
      {Q("Welcome"), &W::_build_step_welcome, &W::_validate_noop},
      {Q("Your data is private"), &W::_build_step_privacy, &W::_validate_noop},
      {Q("Country"), &W::_build_step_country, &W::_validate_country},
      {Q("Currency"), &W::_build_step_currency, &W::_validate_currency},
      {Q("Your name"), &W::_build_step_name, &W::_validate_name},
      {Q("Birthday"), &W::_build_step_birthday, &W::_validate_birthday},
      {Q("Primary income"), &W::_build_step_primary_income, &W::_validate_primary_income},
      {Q("Other income"), &W::_build_step_secondary_income, &W::_validate_noop},
      {Q("Income variability"), &W::_build_step_income_variability, &W::_validate_income_variability},
      {Q("Current housing"), &W::_build_step_current_housing, &W::_validate_current_housing},
      {Q("Current dependents"), &W::_build_step_current_dependents, &W::_validate_current_dependents},
      {Q("Current dependent costs"), &W::_build_step_current_dependent_details,
       &W::_validate_current_dependent_details},
      {Q("Currently saving for retirement"), &W::_build_step_current_retirement, &W::_validate_current_retirement},
      {Q("Future housing"), &W::_build_step_future_housing, &W::_validate_future_housing},
      {Q("Future housing assumptions"), &W::_build_step_future_housing_assumptions,
       &W::_validate_future_housing_assumptions},
      {Q("Future dependents"), &W::_build_step_future_dependents, &W::_validate_future_dependents},
      {Q("Future child assumptions"), &W::_build_step_future_child_assumptions,
       &W::_validate_future_child_assumptions},
      {Q("Future retirement contributions"), &W::_build_step_future_retirement, &W::_validate_noop},
      {Q("Primary financial goal"), &W::_build_step_primary_goal, &W::_validate_primary_goal},
      {Q("Goal target age"), &W::_build_step_goal_year, &W::_validate_noop},
      {Q("Future income trajectory"), &W::_build_step_trajectories, &W::_validate_noop},
      {Q("Risk tolerance"), &W::_build_step_risk, &W::_validate_risk},
      {Q("Market-rate overrides"), &W::_build_step_overrides, &W::_validate_overrides},
      {Q("How forecasts work"), &W::_build_step_forecast_teaching, &W::_validate_noop},
      {Q("Actuals pairing"), &W::_build_step_actuals, &W::_validate_actuals},
      {Q("Upload statements"), &W::_build_step_statement_upload, &W::_validate_statement_upload},
      {Q("Scenario dimensions"), &W::_build_step_axis_assignment, &W::_validate_dimensions},
      {Q("Review & confirm"), &W::_build_step_review, &W::_validate_noop},
      {Q("Done"), &W::_build_step_done, &W::_validate_noop},
  };
}

QString SetupWizard::step_title(int index) const {
  if (index < 0 || index >= static_cast<int>(steps_.size())) return {};
  return steps_[static_cast<std::size_t>(index)].title;
}

// ---- rendering and navigation ----

void SetupWizard::show_step(int index) {
  if (index < 0 || index >= static_cast<int>(steps_.size())) return;
  _step_index = index;
  _render_step();
}

void SetupWizard::_render_step() {
  // The old body goes later, not now: the render may run inside a signal of
  // one of its own widgets (a card's combobox re-rendering), and deleting
  // the sender inside its signal would crash.
  // What the steps keep of their widgets belongs to the body on screen.
  // Where the keyboard is: the navigation button keeps the focus across
  // steps; focus on the old step's controls (or none) goes to Next, so that
  // Enter never lands on Back by chance.
  QWidget* focused = focusWidget();
  const bool on_nav = focused && (focused == chrome_.back || focused == chrome_.skip || focused == chrome_.next);
  upload_ui_ = {};
  number_fields_.clear();
  _axis_chips.clear();
  _dnd_columns.clear();
  chip_row_ = 0;
  _preview_text = nullptr;
  _preview_warning = nullptr;
  review_text_ = nullptr;
  if (body_) {
    body_->hide();
    body_host_layout_->removeWidget(body_);
    body_->deleteLater();
    body_ = nullptr;
  }
  const int total = static_cast<int>(steps_.size());
  const int n = _step_index + 1;
  chrome_.step_label->setText(QStringLiteral("Step %1 of %2").arg(n).arg(total));
  const Step& step = steps_[static_cast<std::size_t>(_step_index)];
  chrome_.title_label->setText(step.title);
  chrome_.progress->setValue(static_cast<int>(std::lround(static_cast<double>(n) / total * 100.0)));

  auto make_body = [this] {
    auto* b = new QWidget(body_host_);
    b->setObjectName(QStringLiteral("wizard_body"));
    auto* layout = new QVBoxLayout(b);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return std::pair{b, layout};
  };
  auto [body, layout] = make_body();
  body_ = body;
  body_host_layout_->addWidget(body);
  try {
    (this->*step.build)(layout);
  } catch (const std::exception& e) {
    body_host_layout_->removeWidget(body);
    body->hide();
    body->deleteLater();
    auto [fallback, fl] = make_body();
    body_ = fallback;
    body_host_layout_->addWidget(fallback);
    layout = fl;
    add_label(fl, Q("Failed to render step: ") + QString::fromUtf8(e.what()), nullptr, WRAP_LONG);
  }
  bool stretches = false;
  for (int i = 0; i < layout->count(); ++i) stretches = stretches || layout->stretch(i) > 0;
  if (!stretches) layout->addStretch(1);
  body_->show();

  chrome_.back->setEnabled(_step_index > 0);
  // A Skip that would do nothing is not offered.
  chrome_.skip->setVisible(skip_offered(_step_index));
  if (_step_index == total - 1) chrome_.next->setText(Q("Close"));
  // "&&": a single "&" would mark a keyboard mnemonic.
  else if (_step_index == total - 2) chrome_.next->setText(Q("Confirm && Seed ▶"));
  else chrome_.next->setText(Q("Next ▶"));
  chrome_.scroll->verticalScrollBar()->setValue(0);
  if (!on_nav || !focused->isVisibleTo(this) || !focused->isEnabled()) chrome_.next->setFocus(Qt::OtherFocusReason);
}

void SetupWizard::_on_next() {
  if (finishing_) return;
  const Step& step = steps_[static_cast<std::size_t>(_step_index)];
  Check message;
  if (const NumberField* f = unreadable_number()) {
    // Text that is no number is never taken for the part of it that is.
    message = QStringLiteral("Please type %1 for \"%2\": \"%3\" cannot be read as one.")
                  .arg(f->kind == NumberKind::Whole ? Q("a whole number") : Q("a number"), f->label,
                       f->entry->text().trimmed());
    f->entry->setFocus();
    f->entry->selectAll();
  } else {
    try {
      message = (this->*step.check)();
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
    }
  }
  if (message) {
    if (hooks_.warning) hooks_.warning(this, Q("Required"), *message);
    return;
  }
  const int total = static_cast<int>(steps_.size());
  if (_step_index == total - 2) {
    if (!_submit_seed()) return;
  }
  if (_step_index == total - 1) {
    _on_close();
    return;
  }
  _step_index += 1;
  _render_step();
}

void SetupWizard::_on_back() {
  if (finishing_ || _step_index <= 0) return;
  _step_index -= 1;
  _render_step();
}

void SetupWizard::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return QWidget::keyPressEvent(event);
  event->accept();
  // Held down, the key presses once: it never runs through the steps.
  if (event->isAutoRepeat() || finishing_) return;
  // Keys the focused control does not take itself come here (a text field,
  // a drop-down, a tick box pass them on).
  auto* button = qobject_cast<QPushButton*>(focusWidget());
  if (!button || !button->isVisible() || !button->isEnabled()) button = chrome_.next;
  if (button->isVisible() && button->isEnabled()) button->click();
}

bool SetupWizard::skip_offered(int index) const {
  if (index < 0 || index + 1 >= static_cast<int>(steps_.size())) return false;
  const QString title = steps_[static_cast<std::size_t>(index)].title;
  return !(title == Q("Welcome") || title == Q("Review & confirm") || title == Q("Done"));
}

void SetupWizard::_on_skip() {
  if (finishing_ || !skip_offered(_step_index)) return;
  _step_index += 1;
  _render_step();
}

void SetupWizard::_on_close() { finish(_on_done_cb); }

void SetupWizard::_skip_to_sample() { finish(_on_skip_to_sample_cb); }

void SetupWizard::finish(std::function<void()> callback) {
  if (finishing_) return;
  finishing_ = true;
  if (callback) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      // Queued once more, so that it runs when the window is wholly gone.
      connect(this, &QObject::destroyed, app, [app, callback] {
        QMetaObject::invokeMethod(
            app,
            [callback] {
              try {
                callback();
              } catch (...) {
              }
            },
            Qt::QueuedConnection);
      });
    }
  }
  // Hiding releases the modal grab; WA_DeleteOnClose deletes the window
  // once control is back in the event loop.
  close();
}

// ---- JSON exchanges ----

std::optional<nlohmann::json> SetupWizard::_post_json(const std::string& path, const nlohmann::json& body,
                                                      double timeout) const {
  return server_.post_json(path, body, seconds_of(timeout));
}

std::optional<nlohmann::json> SetupWizard::_get_json(const std::string& path, double timeout) const {
  return server_.get_json(path, seconds_of(timeout));
}

// ---- shared checks ----

void SetupWizard::number_field(QLineEdit* entry, const QString& label, NumberKind kind) {
  number_fields_.push_back({entry, label, kind});
}

const SetupWizard::NumberField* SetupWizard::unreadable_number() const {
  for (const auto& f : number_fields_) {
    if (!f.entry) continue;
    const std::string t = S(f.entry->text().trimmed());
    if (t.empty()) continue;
    const bool reads = f.kind == NumberKind::Whole     ? read_whole(t).has_value()
                       : f.kind == NumberKind::Decimal ? read_decimal(t).has_value()
                                                       : read_truncated(t).has_value();
    if (!reads) return &f;
  }
  return nullptr;
}

SetupWizard::Check SetupWizard::_validate_required_var(const char* key, const char* label) const {
  std::string value;
  auto it = answers_.find(key);
  if (it != answers_.end() && !it->is_null()) value = it->is_string() ? it->get<std::string>() : it->dump();
  bool blank = true;
  for (char c : value)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) blank = false;
  if (blank) return Q("Please choose ") + Q(label) + Q(" before continuing.");
  return std::nullopt;
}

}  // namespace corvane::wizard
