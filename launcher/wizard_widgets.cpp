#include "launcher/wizard_widgets.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QPainter>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QWheelEvent>

#include <algorithm>

#include "launcher/theme.h"
#include "launcher/wizard_values.h"

namespace corvane::wizard {

FreeSpinBox::FreeSpinBox(int low, int high, QWidget* parent) : QAbstractSpinBox(parent), low_(low), high_(high) {
  // The field follows the application's style sheet; its inner text field
  // draws no frame of its own, and the arrow buttons take the theme's
  // colours (their triangles are painted in paintEvent).
  setStyleSheet(QStringLiteral(
                    "QLineEdit { border: none; padding: 0px; background: transparent; }\n"
                    "QAbstractSpinBox { padding-right: 20px; }\n"
                    "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; "
                    "width: 18px; background-color: %1; border: none; border-left: 1px solid %2; }\n"
                    "QAbstractSpinBox::up-button { subcontrol-position: top right; border-bottom: 1px solid %2; }\n"
                    "QAbstractSpinBox::down-button { subcontrol-position: bottom right; }\n"
                    "QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover "
                    "{ background-color: %2; }\n"
                    "QAbstractSpinBox::up-arrow, QAbstractSpinBox::down-arrow "
                    "{ image: none; width: 0px; height: 0px; border: none; }")
                    .arg(QLatin1String(theme::SURFACE_2), QLatin1String(theme::BORDER_STRONG)));
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  setKeyboardTracking(true);
  setAccelerated(false);
  connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& t) { emit textChanged(t); });
}

void FreeSpinBox::setText(const QString& text) { lineEdit()->setText(text); }

QValidator::State FreeSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void FreeSpinBox::fixup(QString&) const {}

int FreeSpinBox::current() const {
  auto v = read_truncated(text().toStdString());
  if (!v) return low_;
  return static_cast<int>(std::clamp<long long>(*v, low_, high_));
}

void FreeSpinBox::stepBy(int steps) {
  const long long next = std::clamp<long long>(static_cast<long long>(current()) + steps, low_, high_);
  lineEdit()->setText(QString::number(next));
  lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled FreeSpinBox::stepEnabled() const {
  StepEnabled e = StepNone;
  auto v = read_truncated(text().toStdString());
  const long long now = v ? *v : low_;
  if (now < high_) e |= StepUpEnabled;
  if (now > low_) e |= StepDownEnabled;
  return e;
}

void FreeSpinBox::paintEvent(QPaintEvent* event) {
  QAbstractSpinBox::paintEvent(event);
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const StepEnabled enabled = isEnabled() ? stepEnabled() : StepNone;
  auto triangle = [&](QStyle::SubControl which, bool up, bool on) {
    const QRectF r = style()->subControlRect(QStyle::CC_SpinBox, &opt, which, this);
    if (r.isEmpty()) return;
    const QPointF c = r.center();
    const double w = 4.0, h = 3.0;
    QPolygonF tri;
    if (up) tri << QPointF(c.x() - w, c.y() + h / 2) << QPointF(c.x() + w, c.y() + h / 2) << QPointF(c.x(), c.y() - h);
    else tri << QPointF(c.x() - w, c.y() - h / 2) << QPointF(c.x() + w, c.y() - h / 2) << QPointF(c.x(), c.y() + h);
    p.setBrush(QColor(on ? theme::INK_MUTED : theme::BORDER_STRONG));
    p.drawPolygon(tri);
  };
  triangle(QStyle::SC_SpinBoxUp, true, enabled & StepUpEnabled);
  triangle(QStyle::SC_SpinBoxDown, false, enabled & StepDownEnabled);
}

QSize FreeSpinBox::sizeHint() const {
  ensurePolished();
  const QFontMetrics fm(font());
  QSize text(fm.horizontalAdvance(QLatin1Char('0')) * chars_ + 4, fm.height());
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

QSize FreeSpinBox::minimumSizeHint() const { return sizeHint(); }

ChoiceBox::ChoiceBox(QWidget* parent) : QComboBox(parent) {
  // Not Qt::WheelFocus: a wheel turn must not take the focus either.
  setFocusPolicy(Qt::StrongFocus);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

void ChoiceBox::setCharacters(int chars) { setMinimumContentsLength(chars); }

void ChoiceBox::wheelEvent(QWheelEvent* event) {
  if (!hasFocus()) {
    event->ignore();
    return;
  }
  QComboBox::wheelEvent(event);
}

namespace {

// The chip's description: it takes the pointer's presses itself, so that
// they never reach the chip and start no drag.
class ChipDescription : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
};

}  // namespace

AxisChip::AxisChip(QWidget* column, Axis axis, DropCallback on_drop)
    : QFrame(column), axis_(std::move(axis)), _on_drop(std::move(on_drop)) {
  theme::set_style(this, "Chip");
  setCursor(Qt::OpenHandCursor);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(2);
  label_ = new QLabel(QString::fromStdString(axis_.label), this);
  theme::set_style(label_, "Chip");
  layout->addWidget(label_);
  if (!axis_.description.empty()) {
    desc_ = new ChipDescription(QString::fromStdString(axis_.description), this);
    theme::set_style(desc_, "ChipDesc");
    desc_->setWordWrap(true);
    // Wrapped at 240 pixels, with the height its lines need.
    desc_->setFixedWidth(240);
    desc_->setMinimumHeight(desc_->heightForWidth(240));
    desc_->setCursor(Qt::ArrowCursor);
    layout->addWidget(desc_);
  }
}

AxisChip::~AxisChip() {
  if (_drag_window) delete _drag_window.data();
}

void AxisChip::_on_press(const QPoint& global) {
  if (_drag_window) delete _drag_window.data();
  // A borderless window above all others, partly transparent, that follows
  // the pointer; owned by the chip's window, so it never outlives it.
  auto* w = new QLabel(QString::fromStdString(axis_.label), window(),
                       Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFocusPolicy(Qt::NoFocus);
  theme::set_style(w, "DragChip");
  w->setWindowOpacity(0.85);
  w->adjustSize();
  _drag_window = w;
  _move_drag(global);
  w->show();
}

void AxisChip::_move_drag(const QPoint& global) {
  if (_drag_window) _drag_window->move(global + QPoint(10, 10));
}

void AxisChip::_on_motion(const QPoint& global) { _move_drag(global); }

void AxisChip::_on_release(const QPoint& global) {
  QPointer<QLabel> w = _drag_window;
  _drag_window = nullptr;
  if (w) delete w.data();
  if (!_on_drop) return;
  try {
    _on_drop(this, global.x(), global.y());
  } catch (...) {
  }
}

void AxisChip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  _on_press(event->globalPosition().toPoint());
  event->accept();
}

void AxisChip::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !_drag_window) return QFrame::mouseMoveEvent(event);
  _on_motion(event->globalPosition().toPoint());
  event->accept();
}

void AxisChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_drag_window) return QFrame::mouseReleaseEvent(event);
  event->accept();
  _on_release(event->globalPosition().toPoint());
}

QString shown_choice(const QComboBox* box) {
  if (!box) return {};
  if (box->currentIndex() >= 0) return box->currentText();
  return box->placeholderText();
}

void show_choice(QComboBox* box, const QString& text) {
  if (!box) return;
  const int i = text.isEmpty() ? -1 : box->findText(text, Qt::MatchExactly);
  box->setCurrentIndex(i);
  box->setPlaceholderText(i >= 0 ? QString() : text);
}

}  // namespace corvane::wizard
