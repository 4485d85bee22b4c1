// The database settings dialog: open another existing database file, name
// a new one, or go back to the default file. Every choice passes through the
// same commit as a start, and takes effect at the next start.
#include <QDir>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <system_error>

#include "launcher/gui.h"
#include "launcher/theme.h"
#include "ledger/app_paths.h"

namespace corvane::launcher {

namespace fs = std::filesystem;

void App::_open_database_settings() {
  if (_database_window) {
    if (_database_window->isVisible()) {
      _database_window->raise();
      _database_window->activateWindow();
      return;
    }
    _close_database_settings();
  }
  auto* dialog = new QDialog(window());
  dialog->setWindowTitle(QStringLiteral("Database settings"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The launcher window takes no input while the dialog is open; the dialog
  // runs in the window's own event loop (no nested modal loop).
  dialog->setWindowModality(Qt::ApplicationModal);

  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  auto* header = new QLabel(QStringLiteral("Database location"), dialog);
  theme::set_style(header, "Header");
  grid->addWidget(header, 0, 0, 1, 3);
  auto* hint = new QLabel(QStringLiteral("Advanced: change where Corvane stores its local data."), dialog);
  theme::set_style(hint, "Muted");
  hint->setContentsMargins(0, 3, 0, 12);
  grid->addWidget(hint, 1, 0, 1, 3);
  database_field_ = new QLineEdit(QString::fromStdString(database_var), dialog);
  database_field_->setReadOnly(true);
  database_field_->setMinimumWidth(62 * QFontMetrics(database_field_->font()).averageCharWidth());
  grid->addWidget(database_field_, 2, 0, 1, 3);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(0, 12, 0, 0);
  buttons->setSpacing(0);
  auto* open_existing = new QPushButton(QStringLiteral("Open existing\u2026"), dialog);
  auto* create_new = new QPushButton(QStringLiteral("Create new\u2026"), dialog);
  auto* use_default = new QPushButton(QStringLiteral("Use default"), dialog);
  buttons->addWidget(open_existing);
  buttons->addSpacing(8);
  buttons->addWidget(create_new);
  buttons->addStretch(1);
  buttons->addSpacing(8);
  buttons->addWidget(use_default);
  grid->addLayout(buttons, 3, 0, 1, 3);
  // The dialog's own way out, beside its frame's close control; never
  // disabled, also while the server runs.
  auto* close = new QPushButton(QStringLiteral("Close"), dialog);
  close->setObjectName(QStringLiteral("database_close"));
  auto* closing = new QHBoxLayout();
  closing->setContentsMargins(0, 16, 0, 0);
  closing->addStretch(1);
  closing->addWidget(close);
  grid->addLayout(closing, 4, 0, 1, 3);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);

  connect(open_existing, &QPushButton::clicked, this, [this] { _select_existing_database(); });
  connect(create_new, &QPushButton::clicked, this, [this] { _select_new_database(); });
  connect(use_default, &QPushButton::clicked, this, [this] { _use_default_database(); });
  connect(dialog, &QDialog::finished, this, [this] { _close_database_settings(); });

  _database_action_buttons = {open_existing, create_new, use_default};
  set_database_buttons_enabled(!server_process && !starting_);
  _database_window = dialog;
  // Resizable in width only.
  dialog->adjustSize();
  dialog->setFixedHeight(dialog->sizeHint().height());
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void App::_close_database_settings() {
  QPointer<QDialog> dialog = _database_window;
  _database_window = nullptr;
  database_field_ = nullptr;
  _database_action_buttons.clear();
  if (dialog) {
    dialog->hide();
    dialog->deleteLater();
  }
}

QString App::chooser_folder() const {
  // The folder of the database in use, where another one likely lies; the
  // home folder when that folder is gone (or none is known yet).
  std::error_code ec;
  const fs::path folder = database_path.parent_path();
  if (!folder.empty() && fs::is_directory(folder, ec)) return QString::fromStdString(folder.string());
  return QDir::homePath();
}

void App::_select_existing_database() {
  const QString path = config_.prompts.open_file(window(), QStringLiteral("Open an existing Corvane database"),
                                                 chooser_folder(),
                                                 QStringLiteral("SQLite databases (*.db *.sqlite *.sqlite3);;All files (*)"));
  if (path.isEmpty()) return;
  _set_database_path(path.toStdString());
}

namespace {

// A file name the chooser can propose in `folder` that "Create new" takes:
// "corvane_budgeting.db", else "corvane_budgeting 2.db", 3, … (a file of
// that name that holds something would be refused).
QString free_database_name(const QString& folder) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    const QString name = n == 1 ? QStringLiteral("corvane_budgeting.db") : QStringLiteral("corvane_budgeting %1.db").arg(n);
    const fs::path candidate = QDir(folder).filePath(name).toStdString();
    if (!fs::exists(candidate, ec) || (fs::is_regular_file(candidate, ec) && fs::file_size(candidate, ec) == 0))
      return QDir(folder).filePath(name);
  }
}

}  // namespace

void App::_select_new_database() {
  const QString path = config_.prompts.save_file(window(), QStringLiteral("Create a new Corvane database"),
                                                 free_database_name(chooser_folder()),
                                                 QStringLiteral("SQLite database (*.db);;All files (*)"),
                                                 QStringLiteral("db"));
  if (path.isEmpty()) return;
  std::error_code ec;
  const fs::path chosen = path.toStdString();
  // An existing empty file counts as new.
  if (fs::exists(chosen, ec) && fs::file_size(chosen, ec) > 0 && !ec) {
    config_.prompts.warning(window(), QStringLiteral("File already exists"),
                            QStringLiteral("Choose Open existing to use that file, or select a new filename."));
    return;
  }
  // Nothing is created here: the server creates the file at its next start.
  _set_database_path(chosen);
}

void App::_use_default_database() { _set_database_path(app_paths::default_database_path()); }

}  // namespace corvane::launcher
