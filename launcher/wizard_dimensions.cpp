// Step 27: the person drags question axes between "Scenario dimensions" and
// "Not used"; a live preview from the server lists the dimensions and the
// combinations they make.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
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

// Calls `fit` whenever a watched widget's layout is asked to be redone (a
// chip moved, the styles took effect, the warning came) or it changes size.
class LayoutWatcher : public QObject {
 public:
  LayoutWatcher(QObject* parent, std::function<void()> fit) : QObject(parent), fit_(std::move(fit)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    const auto t = event->type();
    if (t == QEvent::LayoutRequest || t == QEvent::Resize || t == QEvent::Show) fit_();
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

void SetupWizard::place_chip(AxisChip* chip, QGroupBox* column, int row) {
  if (!chip || !column) return;
  QVBoxLayout* layout = column_layout(column);
  const int at = layout->indexOf(chip);
  if (at >= 0 && (row < 0 || row == at)) return;
  const bool focused = chip->hasFocus();
  if (auto* old = qobject_cast<QGroupBox*>(chip->parentWidget()); old) column_layout(old)->removeWidget(chip);
  if (chip->parentWidget() != column) chip->setParent(column);
  // At `row` among the column's chips, else at its bottom (above the
  // column's closing stretch).
  const int chips = layout->count() - 1;
  layout->insertWidget(row < 0 || row > chips ? chips : row, chip);
  chip->show();
  // A chip moved by its keys keeps the keyboard, and Tab follows the new order.
  if (focused) chip->setFocus(Qt::OtherFocusReason);
  order_chip_tabs();
}

std::string SetupWizard::kind_of(const AxisChip* chip) const {
  for (const auto& [kind, frame] : _dnd_columns)
    if (frame && chip && chip->parentWidget() == frame) return kind;
  return {};
}

std::vector<AxisChip*> SetupWizard::chips_in(const std::string& kind) const {
  std::vector<AxisChip*> out;
  QGroupBox* column = _frame_for_kind(kind);
  if (!column) return out;
  QLayout* layout = column->layout();
  for (int i = 0; i < layout->count(); ++i)
    if (auto* chip = dynamic_cast<AxisChip*>(layout->itemAt(i)->widget())) out.push_back(chip);
  return out;
}

void SetupWizard::order_chip_tabs() {
  // After Next, the chips as they stand, the dimensions first, then the
  // live preview.
  QWidget* previous = chrome_.next;
  for (const char* kind : {KIND_DIMENSION, KIND_UNUSED})
    for (AxisChip* chip : chips_in(kind)) {
      QWidget::setTabOrder(previous, chip);
      previous = chip;
    }
  if (_preview_text) QWidget::setTabOrder(previous, _preview_text);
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
  // step fits the window, the preview keeps its five lines, and the chips
  // take the rest in whole rows.
  chip_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  chip_area_ = chip_area;
  auto* watcher = new LayoutWatcher(chip_host, [this] { fit_chip_area(); });
  chip_host->installEventFilter(watcher);
  chrome_.scroll->viewport()->installEventFilter(watcher);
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
  // The kept dimensions in their order (the order the forecast page and the
  // grid take them in), the others in catalogue order.
  std::vector<const Axis*> shown;
  for (const std::string& key : dimension_axis_keys_)
    for (const Axis* axis : available)
      if (axis->key == key) shown.push_back(axis);
  for (const Axis* axis : available)
    if (std::find(shown.begin(), shown.end(), axis) == shown.end()) shown.push_back(axis);
  for (const Axis* axis : shown) {
    const bool kept =
        std::find(dimension_axis_keys_.begin(), dimension_axis_keys_.end(), axis->key) != dimension_axis_keys_.end();
    QGroupBox* column = _frame_for_kind(kept ? KIND_DIMENSION : KIND_UNUSED);
    auto* chip = new AxisChip(
        column, *axis, [this](AxisChip* c, int x, int y) { _on_chip_drop(c, x, y); },
        [this](AxisChip* c, AxisChip::KeyMove move) { _on_chip_key(c, move); });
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
  preview->installEventFilter(watcher);
  fit_chip_area();
  order_chip_tabs();

  _refresh_preview();
}

void SetupWizard::fit_chip_area() {
  QScrollArea* area = chip_area_;
  QWidget* preview = _preview_text ? _preview_text->parentWidget() : nullptr;
  if (!area || !area->widget() || !preview || !body_) return;
  QWidget* host = area->widget();
  host->ensurePolished();
  // Everything in view: as tall as the columns.
  const int columns = host->sizeHint().height();
  int chip_height = 0, rows = 0, spacing = 8, top = 0;
  for (const auto& [kind, column] : _dnd_columns) {
    if (!column) continue;
    column->ensurePolished();
    const std::vector<AxisChip*> chips = chips_in(kind);
    rows = std::max(rows, static_cast<int>(chips.size()));
    for (AxisChip* chip : chips) chip_height = std::max(chip_height, chip->sizeHint().height());
    spacing = column->layout()->spacing();
    // Above the first chip: the column's title and inner spacing.
    top = std::max(top, column->contentsRect().top());
  }
  if (chip_height == 0 || rows == 0) {
    area->setFixedHeight(columns);
    return;
  }
  // The room of the step's viewport that the introduction above and the
  // live preview below (five lines and its warning) leave.
  const int viewport = chrome_.scroll->viewport()->height();
  const int above = area->geometry().top() > 0 ? area->geometry().top() : 0;
  const int preview_needs = preview->hasHeightForWidth() && preview->width() > 0
                                ? preview->heightForWidth(preview->width())
                                : preview->sizeHint().height();
  const int room = viewport - above - 12 - preview_needs;
  // Whole rows of chips, never a chip cut in half: all of them when they
  // fit, else as many whole rows as the room holds (one at least), and the
  // columns scroll for the rest; the preview takes what is left over.
  const int row = chip_height + spacing;
  int height = columns;
  if (room < columns) {
    const int whole = std::clamp((room - top + spacing) / row, 1, rows);
    height = whole >= rows ? columns : top + whole * row - spacing / 2;
  }
  area->setFixedHeight(height);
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
  move_chip(chip, target, -1);
}

void SetupWizard::move_chip(AxisChip* chip, const std::string& kind, int row) {
  const std::string& key = chip->axis().key;
  const bool kept =
      std::find(dimension_axis_keys_.begin(), dimension_axis_keys_.end(), key) != dimension_axis_keys_.end();
  place_chip(chip, _frame_for_kind(kind), row);
  if (kind == KIND_DIMENSION && !kept && static_cast<int>(dimension_axis_keys_.size()) >= MAX_DIMENSIONS) {
    _send_chip_to_column(chip, KIND_UNUSED);
    if (hooks_.information)
      hooks_.information(this, Q("Dimension limit"),
                         QStringLiteral("You can use at most %1 scenario dimensions. Move one back to 'Not used' "
                                        "first.")
                             .arg(MAX_DIMENSIONS));
    return;
  }
  // The dimensions in the order of their column.
  dimension_axis_keys_.clear();
  for (AxisChip* c : chips_in(KIND_DIMENSION)) dimension_axis_keys_.push_back(c->axis().key);
  _refresh_preview();
}

void SetupWizard::_on_chip_key(AxisChip* chip, AxisChip::KeyMove move) {
  const std::string kind = kind_of(chip);
  if (!chip || kind.empty()) return;
  const std::vector<AxisChip*> column = chips_in(kind);
  const int row = static_cast<int>(std::find(column.begin(), column.end(), chip) - column.begin());
  const bool kept = kind == KIND_DIMENSION;
  using Move = AxisChip::KeyMove;
  switch (move) {
    case Move::Switch: move_chip(chip, kept ? KIND_UNUSED : KIND_DIMENSION, -1); break;
    case Move::TakeOut:
      if (kept) move_chip(chip, KIND_UNUSED, -1);
      break;
    // Across: into the row it left, or the bottom of a shorter column.
    case Move::Left:
      if (!kept) move_chip(chip, KIND_DIMENSION, row);
      break;
    case Move::Right:
      if (kept) move_chip(chip, KIND_UNUSED, row);
      break;
    case Move::Up:
      if (row > 0) move_chip(chip, kind, row - 1);
      break;
    case Move::Down:
      if (row + 1 < static_cast<int>(column.size())) move_chip(chip, kind, row + 1);
      break;
  }
  if (!chip->hasFocus()) chip->setFocus(Qt::OtherFocusReason);
  // Once its column is laid out again, the moved chip is in view.
  QTimer::singleShot(0, chip, [this, chip = QPointer<AxisChip>(chip)] {
    if (chip && chip_area_) chip_area_->ensureWidgetVisible(chip, 4, 4);
  });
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
