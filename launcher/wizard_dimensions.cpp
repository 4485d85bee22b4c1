// Step 27: the person drags question axes between "Scenario dimensions" and
// "Not used"; a live preview from the server lists the dimensions and the
// combinations they make.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_logic.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

using nlohmann::json;

namespace {

const char* const KIND_DIMENSION = "dimension";
const char* const KIND_UNUSED = "unused";

QVBoxLayout* column_layout(QGroupBox* column) { return static_cast<QVBoxLayout*>(column->layout()); }

}  // namespace

QPlainTextEdit* SetupWizard::preview_text() const { return _preview_text; }
QLabel* SetupWizard::preview_warning() const { return _preview_warning; }

bool SetupWizard::_axis_has_values(const std::string& key) const { return axis_has_values(key, answers_); }

AxisChip* SetupWizard::axis_chip(const std::string& key) const {
  auto it = _axis_chips.find(key);
  return it == _axis_chips.end() ? nullptr : it->second.data();
}

QGroupBox* SetupWizard::_frame_for_kind(const std::string& kind) const {
  for (const auto& [k, frame] : _dnd_columns)
    if (k == kind) return frame;
  return _dnd_columns.empty() ? nullptr : _dnd_columns.front().second.data();
}

void SetupWizard::place_chip(AxisChip* chip, QGroupBox* column) {
  if (!chip || !column) return;
  if (column_layout(column)->indexOf(chip) >= 0) return;
  if (auto* old = qobject_cast<QGroupBox*>(chip->parentWidget()); old && old != column)
    column_layout(old)->removeWidget(chip);
  if (chip->parentWidget() != column) chip->setParent(column);
  // At the bottom of the column, above its closing stretch.
  QVBoxLayout* layout = column_layout(column);
  layout->insertWidget(layout->count() - 1, chip);
  chip->show();
}

void SetupWizard::_build_step_axis_assignment(QVBoxLayout* body) {
  add_label(body,
            QStringLiteral("Each dimension you keep becomes its own dropdown at the top of the forecast page, and the "
                           "scenario analysis table shows every combination of them. You can keep up to %1.\n")
                    .arg(MAX_DIMENSIONS) +
                Q("Drag a chip between the columns to add or remove a dimension."),
            nullptr, WRAP_LONG);
  QWidget* parent = body->parentWidget();
  _axis_chips.clear();
  _dnd_columns.clear();

  auto* columns = new QHBoxLayout();
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  body->addSpacing(8);
  body->addLayout(columns, 1);
  const std::pair<const char*, QString> kinds[] = {
      {KIND_DIMENSION, QStringLiteral("Scenario dimensions (max %1)").arg(MAX_DIMENSIONS)},
      {KIND_UNUSED, Q("Not used")}};
  for (const auto& [kind, title] : kinds) {
    auto* column = new QGroupBox(title, parent);
    column->setObjectName(QStringLiteral("column_%1").arg(QLatin1String(kind)));
    theme::set_style(column, "Column");
    auto* layout = new QVBoxLayout(column);
    // The column's own style gives the inner spacing.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    columns->addWidget(column, 1);
    _dnd_columns.emplace_back(kind, column);
  }

  std::vector<const Axis*> available;
  for (const auto& axis : AXIS_CATALOG())
    if (_axis_has_values(axis.key)) available.push_back(&axis);
  // Keys whose axis the answers no longer give values drop out for good.
  std::erase_if(dimension_axis_keys_, [&](const std::string& key) {
    return std::none_of(available.begin(), available.end(), [&](const Axis* a) { return a->key == key; });
  });
  for (const Axis* axis : available) {
    const bool kept =
        std::find(dimension_axis_keys_.begin(), dimension_axis_keys_.end(), axis->key) != dimension_axis_keys_.end();
    QGroupBox* column = _frame_for_kind(kept ? KIND_DIMENSION : KIND_UNUSED);
    auto* chip = new AxisChip(column, *axis, [this](AxisChip* c, int x, int y) { _on_chip_drop(c, x, y); });
    chip->setObjectName(QStringLiteral("chip_%1").arg(Q(axis->key)));
    place_chip(chip, column);
    _axis_chips[axis->key] = chip;
  }

  body->addSpacing(12);
  auto* preview = new QGroupBox(Q("Live preview"), parent);
  auto* pl = new QVBoxLayout(preview);
  pl->setContentsMargins(8, 4, 8, 8);
  pl->setSpacing(4);
  _preview_warning = new QLabel(preview);
  _preview_warning->setObjectName(QStringLiteral("preview_warning"));
  theme::set_style(_preview_warning, "Warn");
  _preview_warning->setWordWrap(true);
  _preview_warning->setMaximumWidth(WRAP_LONG);
  _preview_warning->hide();
  pl->addWidget(_preview_warning);
  _preview_text = new QPlainTextEdit(preview);
  _preview_text->setObjectName(QStringLiteral("preview_text"));
  _preview_text->setReadOnly(true);
  _preview_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _preview_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  theme::style_text(_preview_text, /*monospaced=*/true);
  // Ten lines at least, and the height left over; when the chips take more
  // room, the step's body scrolls down to it instead of squeezing it.
  _preview_text->ensurePolished();
  const int chrome = _preview_text->height() - _preview_text->viewport()->height();
  const int margins = static_cast<int>(2 * _preview_text->document()->documentMargin());
  _preview_text->setMinimumHeight(10 * _preview_text->fontMetrics().lineSpacing() + margins + chrome);
  _preview_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  pl->addWidget(_preview_text, 1);
  body->addWidget(preview, 2);

  _refresh_preview();
}

void SetupWizard::_send_chip_to_column(AxisChip* chip, const std::string& kind) {
  place_chip(chip, _frame_for_kind(kind));
}

void SetupWizard::_on_chip_drop(AxisChip* chip, int x, int y) {
  if (!chip) return;
  std::string target;
  for (const auto& [kind, frame] : _dnd_columns) {
    if (!frame || !frame->isVisible()) continue;
    const QPoint origin = frame->mapToGlobal(QPoint(0, 0));
    const int left = origin.x(), top = origin.y();
    if (left <= x && x <= left + frame->width() && top <= y && y <= top + frame->height()) {
      target = kind;
      break;
    }
  }
  if (target.empty()) return;
  place_chip(chip, _frame_for_kind(target));
  const std::string& key = chip->axis().key;
  auto it = std::find(dimension_axis_keys_.begin(), dimension_axis_keys_.end(), key);
  if (target == KIND_DIMENSION && it == dimension_axis_keys_.end()) {
    if (static_cast<int>(dimension_axis_keys_.size()) >= MAX_DIMENSIONS) {
      _send_chip_to_column(chip, KIND_UNUSED);
      if (hooks_.information)
        hooks_.information(this, Q("Dimension limit"),
                           QStringLiteral("You can use at most %1 scenario dimensions. Move one back to 'Not used' "
                                          "first.")
                               .arg(MAX_DIMENSIONS));
      return;
    }
    dimension_axis_keys_.push_back(key);
  } else if (target == KIND_UNUSED && it != dimension_axis_keys_.end()) {
    dimension_axis_keys_.erase(it);
  }
  _refresh_preview();
}

void SetupWizard::_refresh_preview() {
  if (!_preview_text) return;
  const json body = {{"answers", answers_}, {"dimensions", dimension_axis_keys_}};
  const int number = ++preview_requests_;
  auto queue = _ui->queue();
  // Each request is numbered: an answer older than the one on screen is
  // dropped, so a late answer to an earlier set of chips never replaces
  // a newer one.
  start_worker([this, queue, server = server_, body, number] {
    auto answer = server.post_json("/api/setup/preview", body, std::chrono::seconds(4));
    queue->call_soon([this, number, answer] { show_preview(number, answer); });
  });
}

void SetupWizard::show_preview(int number, const std::optional<json>& answer) {
  if (!_preview_text || number < preview_on_screen_) return;
  preview_on_screen_ = number;
  const PreviewDisplay d = preview_display(answer);
  if (d.warning && _preview_warning) {
    _preview_warning->setText(Q(*d.warning));
    _preview_warning->setVisible(!d.warning->empty());
  }
  _set_preview_text(Q(d.text));
}

void SetupWizard::_set_preview_text(const QString& text) {
  if (_preview_text) _preview_text->setPlainText(text);
}

SetupWizard::Check SetupWizard::_validate_dimensions() const {
  const auto count = dimension_axis_keys_.size();
  if (count > static_cast<std::size_t>(MAX_DIMENSIONS))
    return QStringLiteral("You can use at most %1 scenario dimensions (%2 selected). Move some back to 'Not used'.")
        .arg(MAX_DIMENSIONS)
        .arg(count);
  return std::nullopt;
}

}  // namespace corvane::wizard
