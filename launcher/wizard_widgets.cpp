/*
 * Draws and drives the setup wizard's own controls on top of Qt's. The spin box and choice boxes
 * keep their state in Qt's text, index and placeholder, and the helper functions at the end read
 * and set a box through the last two. Widgets that shorten text compare the shown string with the
 * whole one, and that comparison decides both who paints and whether a tool tip appears. The axis
 * chip turns pointer and key events into two callbacks, with a floating label that exists only
 * between press and release.
 */
#include "launcher/wizard_widgets.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QPainter>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QHelpEvent>
#include <QStyleOptionSpinBox>
#include <QWheelEvent>

#include <algorithm>
#include <optional>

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
  // This mode has no occasion to act, because validate() accepts any text and nothing is ever put
  // back to a previous value.
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  setKeyboardTracking(true);
  setAccelerated(false);
  // stepBy() and setText() write through the same line edit as typing, so this one connection
  // reports all three. Setting the text it already has emits nothing.
  connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& t) { emit textChanged(t); });
}

// The text goes in without clamping: 25 in a 0–20 box stays 25 until a step is taken.
void FreeSpinBox::setText(const QString& text) { lineEdit()->setText(text); }

// Accepting everything stops Qt from blocking keystrokes. Whoever reads the text must therefore do
// its own parsing and range check.
QValidator::State FreeSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void FreeSpinBox::fixup(QString&) const {}

// The number the steps start from: the text's value clamped to the range, or low_ when no number
// can be read. In a 0–20 box, 25 counts as 20. The clamp needs low_ <= high_.
int FreeSpinBox::current() const {
  auto v = read_truncated(text().toStdString());
  if (!v) return low_;
  return static_cast<int>(std::clamp<long long>(*v, low_, high_));
}

// Steps from the clamped value, so 25 in a 0–20 box goes to 19 on one step down, and letters go to
// 1 on one step up. The sum is made in long long so that a large step cannot overflow int before
// the clamp.
void FreeSpinBox::stepBy(int steps) {
  const long long next = std::clamp<long long>(static_cast<long long>(current()) + steps, low_, high_);
  lineEdit()->setText(QString::number(next));
  lineEdit()->selectAll();
}

// Compares the number before clamping, unlike current(). With 25 in a 0–20 box the up arrow is off
// and the down arrow on; a text without a number counts as low_, so only up is on.
QAbstractSpinBox::StepEnabled FreeSpinBox::stepEnabled() const {
  StepEnabled e = StepNone;
  auto v = read_truncated(text().toStdString());
  const long long now = v ? *v : low_;
  if (now < high_) e |= StepUpEnabled;
  if (now > low_) e |= StepDownEnabled;
  return e;
}

// The style sheet gives the arrows no image and no size, so the triangles are painted here, after
// the base class has drawn the buttons they sit on.
void FreeSpinBox::paintEvent(QPaintEvent* event) {
  QAbstractSpinBox::paintEvent(event);
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const StepEnabled enabled = isEnabled() ? stepEnabled() : StepNone;
  // Draws one triangle about the centre of its button: 8 pixels wide, the tip 3 from the centre
  // and the base 1.5 on the other side. A style that reports no such button gets none.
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
  // The style sheet's font has to be applied before the text is measured.
  ensurePolished();
  const QFontMetrics fm(font());
  // Room for chars_ zeros plus 4 pixels: 6 characters of 8 pixels ask for 52. The style then adds
  // its padding and frame.
  QSize text(fm.horizontalAdvance(QLatin1Char('0')) * chars_ + 4, fm.height());
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

// The same as the size hint, so that a tight layout does not squeeze the field below its set
// number of characters.
QSize FreeSpinBox::minimumSizeHint() const { return sizeHint(); }

void TickCard::paintEvent(QPaintEvent* event) {
  OptionCard<QCheckBox>::paintEvent(event);
  if (checkState() != Qt::Checked) return;
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
  // In an indicator this small the tick would be a blot, so the fill alone shows the state.
  if (box.width() < 6 || box.height() < 6) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the box but stays at least 1.5 wide: a 14 pixel box gets 2, a 7 pixel
  // box 1.5 instead of 1.
  QPen pen(QColor(theme::ON_ACCENT), std::max(1.5, box.width() / 7.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  const double x = box.left(), y = box.top(), w = box.width(), h = box.height();
  // The corners are fractions of the box, so the mark scales with it. In a 20 pixel box at the
  // origin they are (4.8, 10.4), (8.6, 14.2) and (15.4, 6.2).
  const QPointF tick[] = {{x + 0.24 * w, y + 0.52 * h}, {x + 0.43 * w, y + 0.71 * h}, {x + 0.77 * w, y + 0.31 * h}};
  p.drawPolyline(tick, 3);
}

ChoiceBox::ChoiceBox(QWidget* parent) : QComboBox(parent) {
  // Not Qt::WheelFocus: a wheel turn must not take the focus either.
  setFocusPolicy(Qt::StrongFocus);
  // The width hint follows the minimum contents length, not the longest entry; longer entries are
  // shortened when painted.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

void ChoiceBox::setCharacters(int chars) { setMinimumContentsLength(chars); }

namespace {

// The entries of a typing box's list drawn as styled items (the theme's
// list look), its separators as a hairline; Qt would draw them in the plain
// look of a box that takes typing.
class ChoiceListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Qt's insertSeparator() marks its rows with this text in this role.
  static bool separator(const QModelIndex& index) {
    return index.data(Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!separator(index)) return QStyledItemDelegate::paint(painter, option, index);
    const int y = option.rect.center().y();
    painter->fillRect(QRect(option.rect.left(), y, option.rect.width(), 1), QColor(theme::BORDER));
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Nine pixels put the one-pixel line of paint() in the middle, with four above and four below.
    if (separator(index)) return {option.rect.width(), 9};
    return QStyledItemDelegate::sizeHint(option, index);
  }
};

}  // namespace

// Order matters: the box is made editable, then given the field, and the completer is removed
// last, because Qt supplies one to an editable box's field.
void ChoiceBox::allowTyping(QLineEdit* field) {
  setEditable(true);
  setLineEdit(field);
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  // Style sheet rules that select on a property are not evaluated again when it changes, hence the
  // unpolish and polish after it.
  view()->setProperty("corvaneList", true);
  view()->style()->unpolish(view());
  view()->style()->polish(view());
  setItemDelegate(new ChoiceListDelegate(this));
}

void ChoiceBox::wheelEvent(QWheelEvent* event) {
  if (!hasFocus()) {
    // An ignored event goes on to the parent widget, which can then scroll.
    event->ignore();
    return;
  }
  QComboBox::wheelEvent(event);
}

namespace {

// The text as a field `width` pixels wide shows it.
QString fitted(const QFontMetrics& fm, const QString& text, int width) {
  // Callers subtract margins from the width, so a very narrow widget could pass a negative one; it
  // counts as 0.
  return fm.elidedText(text, Qt::ElideMiddle, std::max(0, width));
}

// The whole text as a tool tip where the widget shows it shortened.
bool show_whole_text(QEvent* event, QWidget* widget, const QString& whole, const QString& shown) {
  // False means not handled, and the caller passes the event to its base class. A tool tip set on
  // the widget itself thus takes precedence over the whole text.
  if (event->type() != QEvent::ToolTip || !widget->toolTip().isEmpty() || shown == whole) return false;
  QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), whole, widget);
  return true;
}

}  // namespace

QString ChoiceBox::shownText() const {
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  // An editable box leaves shortening to its field, so its text is reported whole.
  if (isEditable()) return opt.currentText;
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  // The field rectangle and the 2 pixels taken off must match those in paintEvent(), or the tool
  // tip would disagree with what is drawn.
  return fitted(fontMetrics(), opt.currentText, field.width() - 2);
}

void ChoiceBox::paintEvent(QPaintEvent*) {
  // QComboBox's own painting, with the text shortened to the field.
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  // With no entry chosen, the placeholder takes the text's place in the placeholder colour.
  // show_choice() uses this to display a value that is not among the entries.
  if (currentIndex() < 0 && !placeholderText().isEmpty()) {
    opt.palette.setBrush(QPalette::ButtonText, opt.palette.placeholderText());
    opt.currentText = placeholderText();
  }
  // The text of an editable box is painted by its line edit, a child widget.
  if (!isEditable()) {
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    opt.currentText = fitted(fontMetrics(), opt.currentText, field.width() - 2);
  }
  painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

bool ChoiceBox::event(QEvent* event) {
  QStyleOptionComboBox opt;
  if (event->type() == QEvent::ToolTip) {
    initStyleOption(&opt);
    if (show_whole_text(event, this, opt.currentText, shownText())) return true;
  }
  return QComboBox::event(event);
}

// The area the text may fill: the style's contents rectangle less the text margins and 2 pixels at
// each side. Contents 100 pixels wide without margins leave 96.
QRect ElidingLineEdit::text_rect() const {
  QStyleOptionFrame opt;
  initStyleOption(&opt);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this);
  const QMargins m = textMargins();
  // Qt's own inner margin of a line edit's text.
  return r.marginsRemoved(m).adjusted(2, 0, -2, 0);
}

QString ElidingLineEdit::shownText() const {
  // Returning the text unchanged has two effects: paintEvent() hands over to Qt, which does the
  // masking in a masked echo mode, and no tool tip is offered, so a masked text is not revealed
  // there.
  if (hasFocus() || echoMode() != QLineEdit::Normal) return text();
  return fitted(fontMetrics(), text(), text_rect().width());
}

void ElidingLineEdit::paintEvent(QPaintEvent* event) {
  const QString shown = shownText();
  if (shown == text() || text().isEmpty()) return QLineEdit::paintEvent(event);
  QPainter p(this);
  QStyleOptionFrame opt;
  initStyleOption(&opt);
  // The base class is bypassed on this path, so the field's panel has to be drawn here before the
  // text.
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &opt, &p, this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  p.drawText(text_rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

bool ElidingLineEdit::event(QEvent* event) {
  if (show_whole_text(event, this, text(), shownText())) return true;
  return QLineEdit::event(event);
}

// The group box's own title may be replaced by a shortened one, so the whole title is kept apart
// and given as the accessible name.
TitledFrame::TitledFrame(const QString& title, QWidget* parent) : QGroupBox(title, parent), full_title_(title) {
  setAccessibleName(title);
}

QSize TitledFrame::minimumSizeHint() const {
  // What the frame holds, without the title's width.
  QSize s = QGroupBox::minimumSizeHint();
  // QWidget's hint comes from the layout alone, while QGroupBox widens its hint to fit the title.
  s.setWidth(QWidget::minimumSizeHint().width());
  return s;
}

void TitledFrame::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  fit_title();
}

// Starts from the whole title each time, so the title grows back when the frame widens. A frame
// 200 pixels wide leaves it 168.
void TitledFrame::fit_title() {
  // The title's own room: the frame's width less its indent and padding.
  const QString shown = fitted(fontMetrics(), full_title_, width() - 32);
  // setTitle() asks for a new layout, so it is called only when the shown text differs.
  if (shown != title()) setTitle(shown);
  setToolTip(shown == full_title_ ? QString() : full_title_);
}

namespace {

// The chip's description: it takes the pointer's presses itself, so that
// they never reach the chip and start no drag.
class ChipDescription : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // Qt passes an ignored mouse event on to the parent, here the chip; accepting it ends it at the
  // label.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
};

}  // namespace

// The axis is moved into axis_ first, so the body must read the member and not the parameter. The
// title label leaves presses unhandled, and they reach the chip and start a drag.
AxisChip::AxisChip(QWidget* column, Axis axis, DropCallback on_drop, KeyCallback on_key)
    : QFrame(column), axis_(std::move(axis)), _on_drop(std::move(on_drop)), on_key_(std::move(on_key)) {
  theme::set_style(this, "Chip");
  setCursor(Qt::OpenHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QString::fromStdString(axis_.label));
  setAccessibleDescription(QString::fromStdString(axis_.description));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(2);
  label_ = new QLabel(QString::fromStdString(axis_.label), this);
  theme::set_style(label_, "Chip");
  layout->addWidget(label_);
  if (!axis_.description.empty()) {
    desc_ = new ChipDescription(QString::fromStdString(axis_.description), this);
    theme::set_style(desc_, "ChipDesc");
    // A child inherits its parent's cursor, and the open hand would promise a drag that the
    // description does not start.
    desc_->setCursor(Qt::ArrowCursor);
    layout->addWidget(desc_);
    show_description();
  }
  // Made as tall as a longer chip beside it, the text stays at the top.
  layout->addStretch(1);
}

void AxisChip::set_compact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  show_description();
}

// Sets the description for the current form. Each branch must undo what the other set (wrapping,
// widths, minimum height, size policy), because a chip can switch back and forth. A chip without a
// description has nothing to adapt.
void AxisChip::show_description() {
  if (!desc_) return;
  const QString whole = QString::fromStdString(axis_.description);
  layout()->setContentsMargins(8, compact_ ? 4 : 6, 8, compact_ ? 4 : 6);
  if (!compact_) {
    // Wrapped at 240 pixels, with the height its lines need.
    desc_->setWordWrap(true);
    desc_->setText(whole);
    desc_->setToolTip(QString());
    desc_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    desc_->setFixedWidth(240);
    desc_->setMinimumHeight(desc_->heightForWidth(240));
    return;
  }
  // As wide as the chip, whatever the text would ask for.
  const QMargins m = layout()->contentsMargins();
  // A chip whose contents are 200 pixels wide leaves 184 for the text. The floor of 40 serves a
  // chip that has no useful size yet.
  const int width = std::max(40, contentsRect().width() - m.left() - m.right());
  desc_->setWordWrap(false);
  desc_->setMinimumHeight(0);
  // Lifts the fixed width of 240 that the wrapped form set as both minimum and maximum.
  desc_->setMinimumWidth(0);
  desc_->setMaximumWidth(QWIDGETSIZE_MAX);
  desc_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  desc_->setText(desc_->fontMetrics().elidedText(whole, Qt::ElideRight, width));
  desc_->setToolTip(desc_->text() == whole ? QString() : whole);
}

// Measures by switching to the asked form, reading the size hint and switching back, so form and
// minimum height end as they were. The reference picks the cache for that form, where 0 means not
// measured.
int AxisChip::height_for(bool compact) {
  int& height = compact ? compact_height_ : full_height_;
  if (height > 0) return height;
  const bool was = compact_;
  const int least = minimumHeight();
  setMinimumHeight(0);
  set_compact(compact);
  // Polishing can bring a font or style change, which clears the caches in changeEvent(); it must
  // therefore come before the height is stored.
  ensurePolished();
  height = sizeHint().height();
  set_compact(was);
  setMinimumHeight(least);
  return height;
}

void AxisChip::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) full_height_ = compact_height_ = 0;
  QFrame::changeEvent(event);
}

void AxisChip::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Only the one-line form depends on the chip's width and needs shortening again; the wrapped
  // form keeps its 240 pixels.
  if (compact_) show_description();
}

AxisChip::~AxisChip() {
  // The floating label is a child of the window, not of the chip, so a chip that goes away during
  // a drag must delete it. The QPointer is null if the window has already done so.
  if (_drag_window) delete _drag_window.data();
}

void AxisChip::_on_press(const QPoint& global) {
  // A press without a release before it may have left a label behind; two must not float at once.
  if (_drag_window) delete _drag_window.data();
  // A borderless window above all others, partly transparent, that follows
  // the pointer; owned by the chip's window, so it never outlives it.
  auto* w = new QLabel(QString::fromStdString(axis_.label), window(),
                       Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  // The label floats near the pointer and must not take the mouse events that belong to the drag.
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFocusPolicy(Qt::NoFocus);
  theme::set_style(w, "DragChip");
  w->setWindowOpacity(0.85);
  w->adjustSize();
  _drag_window = w;
  // Placed before it is shown, so that it does not appear elsewhere first and jump.
  _move_drag(global);
  w->show();
}

void AxisChip::_move_drag(const QPoint& global) {
  // Kept 10 pixels right of and below the pointer: at (300, 200) the label's corner is at (310,
  // 210).
  if (_drag_window) _drag_window->move(global + QPoint(10, 10));
}

void AxisChip::_on_motion(const QPoint& global) { _move_drag(global); }

// Ends the drag before reporting it: the label is deleted and drag_window() is null by the time
// the callback runs with the screen position.
void AxisChip::_on_release(const QPoint& global) {
  QPointer<QLabel> w = _drag_window;
  _drag_window = nullptr;
  if (w) delete w.data();
  if (!_on_drop) return;
  try {
    // An exception must not travel through Qt's event handling, so it stops here; the drag has
    // ended either way.
    _on_drop(this, global.x(), global.y());
  } catch (...) {
  }
}

// The drag starts on the press itself, with no minimum distance, so a plain click also ends in a
// call of the drop callback.
void AxisChip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
  _on_press(event->globalPosition().toPoint());
  event->accept();
}

void AxisChip::mouseMoveEvent(QMouseEvent* event) {
  // A move event has no button of its own, so the held buttons are tested here, where press and
  // release test the one that changed.
  if (!(event->buttons() & Qt::LeftButton) || !_drag_window) return QFrame::mouseMoveEvent(event);
  _on_motion(event->globalPosition().toPoint());
  event->accept();
}

void AxisChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_drag_window) return QFrame::mouseReleaseEvent(event);
  event->accept();
  _on_release(event->globalPosition().toPoint());
}

void AxisChip::keyPressEvent(QKeyEvent* event) {
  // Stays empty for a key that means nothing to the chip.
  std::optional<KeyMove> move;
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter: move = KeyMove::Switch; break;
    case Qt::Key_Up: move = KeyMove::Up; break;
    case Qt::Key_Down: move = KeyMove::Down; break;
    case Qt::Key_Left: move = KeyMove::Left; break;
    case Qt::Key_Right: move = KeyMove::Right; break;
    case Qt::Key_Delete:
    case Qt::Key_Backspace: move = KeyMove::TakeOut; break;
    default: break;
  }
  // Combinations with Control, Alt or Meta are left to others, such as shortcuts; Shift does not
  // prevent a move. Without a key callback the base class gets the event.
  if (!move || event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier) || !on_key_)
    return QFrame::keyPressEvent(event);
  // Accepted before the repeat check, so that the repeats of a held key do not reach the parent
  // either, where an arrow could scroll.
  event->accept();
  // Held down, a key moves the chip once.
  if (event->isAutoRepeat()) return;
  try {
    on_key_(this, *move);
  } catch (...) {
  }
}

void AxisChip::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!hasFocus()) return;
  QPainter p(this);
  p.setPen(QPen(QColor(theme::ACCENT_BRIGHT), 2));
  p.setBrush(Qt::NoBrush);
  // The 2 pixel pen is centred on the rectangle's edge, so an inset of 1 keeps the whole ring
  // inside the chip.
  p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

// The counterpart of show_choice(): what that function set is read back here, as an entry or as a
// placeholder.
QString shown_choice(const QComboBox* box) {
  if (!box) return {};
  if (box->currentIndex() >= 0) return box->currentText();
  return box->placeholderText();
}

void show_choice(QComboBox* box, const QString& text) {
  if (!box) return;
  // An empty text skips the search, so it cannot select an entry that is itself empty. Of equal
  // entries the first is taken.
  const int i = text.isEmpty() ? -1 : box->findText(text, Qt::MatchExactly);
  box->setCurrentIndex(i);
  // The placeholder is cleared when an entry matches, so no old value returns later. With entries
  // A and B, the text C gives index -1 and placeholder C, which shown_choice() returns.
  box->setPlaceholderText(i >= 0 ? QString() : text);
}

}  // namespace corvane::wizard
