// Step 27: the person drags question axes between "Scenario dimensions" and
// "Not used"; a live preview from the server lists the dimensions and the
// combinations they make.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "launcher/setup_wizard.h"
#include "launcher/text_panel.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_logic.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

using nlohmann::json;

namespace {

const char* const KIND_DIMENSION = "dimension";
const char* const KIND_UNUSED = "unused";
constexpr int PREVIEW_LEAST_LINES = 5;

QVBoxLayout* column_layout(QGroupBox* column) { return static_cast<QVBoxLayout*>(column->layout()); }

// Calls `fit` whenever the watched widget's layout is asked to be redone (a
// chip moved, the styles took effect).
class LayoutWatcher : public QObject {
 public:
  LayoutWatcher(QObject* parent, std::function<void()> fit) : QObject(parent), fit_(std::move(fit)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) fit_();
    return false;
  }

 private:
  std::function<void()> fit_;
};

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

  // The columns scroll by themselves when their chips take more room than
  // the step has, so that the live preview below them stays in view.
  auto* chip_area = new QScrollArea(parent);
  chip_area->setObjectName(QStringLiteral("chip_area"));
  chip_area->setFrameShape(QFrame::NoFrame);
  chip_area->setWidgetResizable(true);
  chip_area->setFocusPolicy(Qt::NoFocus);
  chip_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* chip_host = new QWidget();
  auto* columns = new QHBoxLayout(chip_host);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  chip_area->setWidget(chip_host);
  // Its height comes from fit_chip_area, not from what it holds: the whole
  // step fits the window, and the chips take the room first.
  chip_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  chip_area_ = chip_area;
  chip_host->installEventFilter(new LayoutWatcher(chip_host, [this] { fit_chip_area(); }));
  body->addSpacing(8);
  body->addWidget(chip_area, 100);
  const std::pair<const char*, QString> kinds[] = {
      {KIND_DIMENSION, QStringLiteral("Scenario dimensions (max %1)").arg(MAX_DIMENSIONS)},
      {KIND_UNUSED, Q("Not used")}};
  for (const auto& [kind, title] : kinds) {
    auto* column = new QGroupBox(title, chip_host);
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
  // Five lines in view at least, also in the smallest window; the height
  // the chips leave over goes to it.
  _preview_text = new launcher::TextPanel({PREVIEW_LEAST_LINES, 54, PREVIEW_LEAST_LINES}, /*follows_end=*/false,
                                          preview);
  _preview_text->setObjectName(QStringLiteral("preview_text"));
  _preview_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  theme::style_text(_preview_text, /*monospaced=*/true);
  _preview_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  pl->addWidget(_preview_text, 1);
  body->addWidget(preview, 1);
  fit_chip_area();

  _refresh_preview();
}

void SetupWizard::fit_chip_area() {
  QScrollArea* area = chip_area_;
  if (!area || !area->widget()) return;
  QWidget* host = area->widget();
  host->ensurePolished();
  // As tall as the columns at most (the preview takes the rest), and two
  // chips tall at least (less when the columns need less).
  const int columns = host->sizeHint().height();
  int least = columns;
  int chip_height = 0, empty_column = columns;
  for (const auto& [key, chip] : _axis_chips)
    if (chip) chip_height = std::max(chip_height, chip->sizeHint().height());
  for (const auto& [kind, column] : _dnd_columns) {
    if (!column) continue;
    int chips = 0;
    QLayout* layout = column->layout();
    for (int i = 0; i < layout->count(); ++i)
      if (auto* w = layout->itemAt(i)->widget()) chips += w->sizeHint().height() + layout->spacing();
    empty_column = std::min(empty_column, column->sizeHint().height() - chips);
  }
  if (chip_height > 0) least = std::min(columns, empty_column + 2 * chip_height + 8);
  area->setMinimumHeight(least);
  area->setMaximumHeight(columns);
}

void SetupWizard::_send_chip_to_column(AxisChip* chip, const std::string& kind) {
  place_chip(chip, _frame_for_kind(kind));
}

void SetupWizard::_on_chip_drop(AxisChip* chip, int x, int y) {
  if (!chip) return;
  std::string target;
  for (const auto& [kind, frame] : _dnd_columns) {
    if (!frame || !frame->isVisible()) continue;
    // The part of the column in view (the columns scroll).
    const QRect shown = frame->visibleRegion().boundingRect();
    if (shown.isEmpty()) continue;
    const QPoint origin = frame->mapToGlobal(shown.topLeft());
    const int left = origin.x(), top = origin.y();
    if (left <= x && x <= left + shown.width() && top <= y && y <= top + shown.height()) {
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
