// Small widgets of the setup wizard.
#pragma once

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

#include <functional>

#include "launcher/wizard_values.h"

namespace corvane::wizard {

// A spin box that takes any text: its arrows step within [low, high], but
// typing is free (25 in a 0–20 box, "2.7", "-3", letters), because the steps
// read the box's text themselves.
class FreeSpinBox : public QAbstractSpinBox {
  Q_OBJECT
 public:
  FreeSpinBox(int low, int high, QWidget* parent = nullptr);
  void setText(const QString& text);
  QLineEdit* textField() const { return lineEdit(); }
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  void stepBy(int steps) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Width in characters of the text field.
  void setCharacters(int chars) { chars_ = chars; updateGeometry(); }

 signals:
  // Every change of the text, typed or stepped.
  void textChanged(const QString& text);

 protected:
  StepEnabled stepEnabled() const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int current() const;
  int low_, high_;
  int chars_ = 6;
};

// A tick box or radio button drawn as a full-width option card: a press
// anywhere on the card chooses it, as the card's hover look promises (Qt
// would take only the box and its text).
template <typename Button>
class OptionCard : public Button {
 public:
  using Button::Button;

 protected:
  bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }
};
using RadioCard = OptionCard<QRadioButton>;

// A tick card whose ticked box shows a tick mark, not only its fill.
class TickCard : public OptionCard<QCheckBox> {
 public:
  using OptionCard<QCheckBox>::OptionCard;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A read-only combobox that leaves the wheel to the scrolling area around it
// unless it has the keyboard focus (Qt would otherwise change the choice of
// a combobox that merely lies under the pointer while the list scrolls). A
// choice longer than the box shows its start and end with "…" between, and
// whole as the box's tool tip.
class ChoiceBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ChoiceBox(QWidget* parent = nullptr);
  // `chars` wide, in the widget's font.
  void setCharacters(int chars);
  // Takes typed text as well as a choice, in `field` (which it owns): no
  // choice is added or completed from what is typed. Its list looks like
  // the list of a box that takes no typing.
  void allowTyping(QLineEdit* field);
  // The text as the box shows it (shortened when it does not fit).
  QString shownText() const;

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};

// A text field that, while it has no keyboard focus, shows a text longer
// than itself by its start and end with "…" between (Qt would show only the
// part around the cursor: the end of a long typed name); focused, it is a
// plain field. Also the text field of an editable combobox.
class ElidingLineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect text_rect() const;
};

// A titled frame whose title is shortened in the middle when the frame is
// narrower than it (the whole title as the tool tip and accessible name), so
// that a long title never makes the frame wider than its room.
class TitledFrame : public QGroupBox {
 public:
  TitledFrame(const QString& title, QWidget* parent = nullptr);
  const QString& fullTitle() const { return full_title_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit_title();
  QString full_title_;
};

// A question axis as a chip that the person drags between the dimension
// step's columns. The pointer's first button on the chip's frame or its
// label drags it; a press on the description does not. Each chip is a Tab
// stop named by its axis, and the keys move the focused chip too: Space or
// Enter to the other column, the arrow keys within and across the columns,
// Delete out of the dimensions.
class AxisChip : public QFrame {
 public:
  using DropCallback = std::function<void(AxisChip* chip, int x, int y)>;
  // What a key asks of the focused chip.
  enum class KeyMove { Switch, Up, Down, Left, Right, TakeOut };
  using KeyCallback = std::function<void(AxisChip* chip, KeyMove move)>;
  AxisChip(QWidget* column, Axis axis, DropCallback on_drop, KeyCallback on_key = {});
  ~AxisChip() override;

  const Axis& axis() const { return axis_; }
  QLabel* label() const { return label_; }
  QLabel* desc() const { return desc_; }
  // The floating copy while a drag is under way, else nullptr.
  QWidget* drag_window() const { return _drag_window; }
  // Compact: the description on one line, shortened with "…" to the chip's
  // width, the whole of it as the tool tip (for a step short of room);
  // otherwise wrapped at 240 pixels.
  void set_compact(bool compact);
  bool compact() const { return compact_; }
  // The chip's height in either form (measured once, again after a change
  // of font or style).
  int height_for(bool compact);

  // Screen coordinates.
  void _on_press(const QPoint& global);
  void _on_motion(const QPoint& global);
  void _on_release(const QPoint& global);
  void _move_drag(const QPoint& global);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // The focus ring, drawn over the chip's border so that nothing in it moves.
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void show_description();
  Axis axis_;
  bool compact_ = false;
  int full_height_ = 0, compact_height_ = 0;
  DropCallback _on_drop;
  KeyCallback on_key_;
  QLabel* label_ = nullptr;
  QLabel* desc_ = nullptr;
  QPointer<QLabel> _drag_window;
};

// The text a choice box shows: its chosen entry, else the text it shows in
// place of one (a stored value that is not among the entries), else "".
QString shown_choice(const QComboBox* box);
// Shows `text`: the entry equal to it when there is one, else the text
// itself in place of an entry; "" shows nothing chosen.
void show_choice(QComboBox* box, const QString& text);

}  // namespace corvane::wizard
