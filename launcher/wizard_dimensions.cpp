// Step 27: the person drags question axes between "Scenario dimensions" and
// "Not used"; a live preview from the server lists the dimensions and the
// combinations they make.
#include <QApplication>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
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

// Each column is a box whose title stays in view, holding a scrolling area
// of its chips.
QScrollArea* area_of(const QGroupBox* column) {
  return column ? column->findChild<QScrollArea*>(QStringLiteral("chip_area"), Qt::FindDirectChildrenOnly) : nullptr;
}
QWidget* holder_of(const QGroupBox* column) {
  QScrollArea* area = area_of(column);
  return area ? area->widget() : nullptr;
}
QVBoxLayout* column_layout(const QGroupBox* column) {
  QWidget* holder = holder_of(column);
  return holder ? static_cast<QVBoxLayout*>(holder->layout()) : nullptr;
}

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

// Calls `took` when a chip takes the focus by Tab or Backtab.
class ChipFocusWatcher : public QObject {
 public:
  ChipFocusWatcher(QObject* parent, std::function<void(AxisChip*)> took) : QObject(parent), took_(std::move(took)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
        if (auto* chip = dynamic_cast<AxisChip*>(watched)) took_(chip);
    }
    return false;
  }

 private:
  std::function<void(AxisChip*)> took_;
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
  QVBoxLayout* layout = column_layout(column);
  if (!chip || !layout) return;
  const int at = layout->indexOf(chip);
  if (at >= 0 && (row < 0 || row == at)) return;
  const bool focused = chip->hasFocus();
  for (const auto& [kind, frame] : _dnd_columns)
    if (frame && holder_of(frame) == chip->parentWidget()) column_layout(frame)->removeWidget(chip);
  if (QWidget* holder = layout->parentWidget(); chip->parentWidget() != holder) chip->setParent(holder);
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
    if (frame && chip && chip->parentWidget() == holder_of(frame)) return kind;
  return {};
}

std::vector<AxisChip*> SetupWizard::chips_in(const std::string& kind) const {
  std::vector<AxisChip*> out;
  QLayout* layout = column_layout(_frame_for_kind(kind));
  if (!layout) return out;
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
                           "scenario analysis table shows every combination of them. You can keep up to %1. ")
                    .arg(MAX_DIMENSIONS) +
                Q("Drag a chip between the columns, or use its keys: Space or Enter moves it across, the arrows "
                  "move it, Delete takes it out."),
            nullptr, WRAP_LONG);
  QWidget* parent = body->parentWidget();
  _axis_chips.clear();
  _dnd_columns.clear();

  // Each column keeps its title in view and scrolls its chips by itself,
  // in whole rows, when they take more room than the step has, so that the
  // live preview below them stays in view.
  auto* columns_row = new QWidget(parent);
  columns_row->setObjectName(QStringLiteral("chip_columns"));
  auto* columns = new QHBoxLayout(columns_row);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  chip_row_ = 0;
  auto* watcher = new LayoutWatcher(columns_row, [this] { fit_chip_area(); });
  columns_row->installEventFilter(watcher);
  chrome_.scroll->viewport()->installEventFilter(watcher);
  auto* focus_watcher = new ChipFocusWatcher(columns_row, [this](AxisChip* chip) {
    // After the scrolling area's own move to the focused widget.
    QTimer::singleShot(0, chip, [this, chip] { snap_chip_columns(chip); });
  });
  body->addSpacing(8);
  body->addWidget(columns_row);
  const std::pair<const char*, QString> kinds[] = {
      {KIND_DIMENSION, QStringLiteral("Scenario dimensions (max %1)").arg(MAX_DIMENSIONS)},
      {KIND_UNUSED, Q("Not used")}};
  for (const auto& [kind, title] : kinds) {
    auto* column = new QGroupBox(title, columns_row);
    column->setObjectName(QStringLiteral("column_%1").arg(QLatin1String(kind)));
    theme::set_style(column, "Column");
    auto* frame_layout = new QVBoxLayout(column);
    // The column's own style gives the inner spacing.
    frame_layout->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea(column);
    area->setObjectName(QStringLiteral("chip_area"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Its height comes from fit_chip_area, not from what it holds: the whole
    // step fits the window, the preview keeps its five lines, and the chips
    // take the rest in whole rows.
    area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    auto* holder = new QWidget();
    holder->setObjectName(QStringLiteral("chip_holder"));
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    area->setWidget(holder);
    holder->installEventFilter(watcher);
    frame_layout->addWidget(area);
    // Scrolled by the wheel or the bar, the column still shows whole chips.
    QScrollBar* bar = area->verticalScrollBar();
    auto snap = [this, bar] {
      if (chip_row_ <= 0 || bar->isSliderDown()) return;
      const int first = std::min((bar->value() + chip_row_ / 2) / chip_row_, bar->maximum() / chip_row_);
      if (first * chip_row_ != bar->value()) bar->setValue(first * chip_row_);
    };
    connect(bar, &QScrollBar::valueChanged, area, snap);
    connect(bar, &QScrollBar::sliderReleased, area, snap);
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
        holder_of(column), *axis, [this](AxisChip* c, int x, int y) { _on_chip_drop(c, x, y); },
        [this](AxisChip* c, AxisChip::KeyMove move) { _on_chip_key(c, move); });
    chip->setObjectName(QStringLiteral("chip_%1").arg(Q(axis->key)));
    chip->installEventFilter(focus_watcher);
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
  auto* text = dynamic_cast<launcher::TextPanel*>(_preview_text.data());
  QWidget* preview = text ? text->parentWidget() : nullptr;
  if (_dnd_columns.empty() || !preview || !body_ || fitting_chips_) return;
  // Its own changes (chips made compact, heights set) ask for this again.
  fitting_chips_ = true;
  int rows = 0, spacing = 8, frame = 0;
  std::vector<AxisChip*> all;
  for (const auto& [kind, column] : _dnd_columns) {
    if (!column || !column_layout(column)) {
      fitting_chips_ = false;
      return;
    }
    column->ensurePolished();
    const std::vector<AxisChip*> chips = chips_in(kind);
    rows = std::max(rows, static_cast<int>(chips.size()));
    all.insert(all.end(), chips.begin(), chips.end());
    spacing = column_layout(column)->spacing();
    // Around the chips: the column's title and inner spacing.
    const QMargins m = column->contentsMargins();
    frame = std::max(frame, m.top() + m.bottom());
  }
  // Every chip as tall as the tallest, so that the columns scroll by whole
  // rows.
  auto tallest = [&all](bool compact) {
    int h = 0;
    for (AxisChip* chip : all) h = std::max(h, chip->height_for(compact));
    return h;
  };
  // The room of the step's viewport that the introduction above and the
  // live preview below leave: the preview with its warning shows a line
  // for each dimension under its heading, five lines at least.
  QWidget* columns_row = _dnd_columns.front().second->parentWidget();
  const int viewport = chrome_.scroll->viewport()->height();
  const int above = std::max(columns_row->geometry().top(), 0);
  const int preview_all = preview->hasHeightForWidth() && preview->width() > 0 ? preview->heightForWidth(preview->width())
                                                                                : preview->sizeHint().height();
  // What the preview holds besides its text (the text's height as the
  // layout takes it: its fixed height once one was set).
  const int preview_frame =
      preview_all - std::clamp(text->sizeHint().height(), text->minimumHeight(), text->maximumHeight());
  const int lines = std::max(PREVIEW_LEAST_LINES, 1 + static_cast<int>(dimension_axis_keys_.size()));
  const int room = viewport - above - 12 - frame - preview_frame - text->height_for_lines(lines);
  auto rows_in = [&](int chip_height) { return (room + spacing) / (chip_height + spacing); };
  // Whole chips, never one cut in half: all of them when they fit, else
  // all of them with their descriptions on one line when that makes them
  // fit, else as many whole rows as the room holds (one at least), and the
  // columns scroll for the rest.
  const bool compact = rows > 0 && rows_in(tallest(false)) < rows && rows_in(tallest(true)) >= rows;
  const int chip_height = tallest(compact);
  for (AxisChip* chip : all) chip->set_compact(compact);
  for (AxisChip* chip : all)
    if (chip->minimumHeight() != chip_height) chip->setMinimumHeight(chip_height);
  chip_row_ = chip_height + spacing;
  const int whole = rows == 0 ? 0 : std::clamp(rows_in(chip_height), 1, rows);
  const int height = whole == 0 ? 0 : whole * chip_height + (whole - 1) * spacing;
  for (const auto& [kind, column] : _dnd_columns) {
    QScrollArea* area = area_of(column);
    if (area->height() != height || area->minimumHeight() != height) area->setFixedHeight(height);
    area->verticalScrollBar()->setSingleStep(chip_row_);
  }
  // The preview takes the rest in whole lines: none shown cut in half.
  const int left = viewport - above - 12 - frame - height - preview_frame;
  int shown = lines;
  while (text->height_for_lines(shown + 1) <= left) ++shown;
  if (text->minimumHeight() != text->height_for_lines(shown)) text->setFixedHeight(text->height_for_lines(shown));
  AxisChip* focused = dynamic_cast<AxisChip*>(QApplication::focusWidget());
  snap_chip_columns(focused && kind_of(focused).empty() ? nullptr : focused);
  fitting_chips_ = false;
}

void SetupWizard::snap_chip_columns(AxisChip* focus) {
  if (chip_row_ <= 0) return;
  for (const auto& [kind, column] : _dnd_columns) {
    QScrollArea* area = area_of(column);
    QVBoxLayout* layout = column_layout(column);
    if (!area || !layout) continue;
    // The range as the chips stand now (a chip just moved), not once the
    // area hears of it.
    layout->activate();
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(area, &relayout);
    QScrollBar* bar = area->verticalScrollBar();
    const std::vector<AxisChip*> chips = chips_in(kind);
    const int shown = std::max((area->viewport()->height() + layout->spacing()) / chip_row_, 1);
    int first = (bar->value() + chip_row_ / 2) / chip_row_;
    const auto at = std::find(chips.begin(), chips.end(), focus);
    if (at != chips.end()) {
      const int row = static_cast<int>(at - chips.begin());
      if (row < first) first = row;
      if (row >= first + shown) first = row - shown + 1;
    }
    first = std::clamp(first, 0, bar->maximum() / chip_row_);
    bar->setValue(first * chip_row_);
  }
}

void SetupWizard::_send_chip_to_column(AxisChip* chip, const std::string& kind) {
  place_chip(chip, _frame_for_kind(kind));
}

void SetupWizard::_on_chip_drop(AxisChip* chip, int x, int y) {
  if (!chip) return;
  std::string target;
  for (const auto& [kind, frame] : _dnd_columns) {
    if (!frame || !frame->isVisible()) continue;
    // The part of the column in view (its title too, which never scrolls).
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
  // Once its column is laid out again, the moved chip is wholly in view,
  // and every other chip wholly in view or out of it.
  QTimer::singleShot(0, chip, [this, chip = QPointer<AxisChip>(chip)] {
    if (chip) snap_chip_columns(chip);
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
