#include "launcher/text_panel.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextDocument>

namespace corvane::launcher {

TextPanel::TextPanel(Size size, bool follows_end, QWidget* parent)
    : QPlainTextEdit(parent), size_(size), follows_end_(follows_end) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WordWrap);
  setUndoRedoEnabled(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  if (!follows_end_) return;
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { at_end_ = value >= bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (at_end_) bar->setValue(maximum);
  });
  // An emptied panel follows its end again, wherever it was scrolled to
  // before (the scroll position of the old text says nothing of the new).
  connect(document(), &QTextDocument::contentsChanged, this, [this] {
    if (document()->isEmpty()) at_end_ = true;
  });
}

void TextPanel::follow() {
  if (follows_end_ && at_end_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QSize TextPanel::sizeHint() const {
  QFontMetrics fm(font());
  const auto m = contentsMargins();
  return {size_.chars * fm.averageCharWidth() + m.left() + m.right() + 20,
          size_.lines * fm.lineSpacing() + m.top() + m.bottom() + 16};
}

QSize TextPanel::minimumSizeHint() const {
  QFontMetrics fm(font());
  // A line with a glyph from a fallback font (the feed's bullet) may be a
  // pixel taller than the font's own line spacing.
  return {10 * fm.averageCharWidth(), size_.least_lines * (fm.lineSpacing() + 1) + frame_height()};
}

int TextPanel::line_height() const { return QFontMetrics(font()).lineSpacing(); }

int TextPanel::height_for_lines(int lines) const {
  // The first line starts below the document's margin; nothing of a line
  // after the last is in view.
  ensurePolished();
  const int around = viewport()->height() > 0 ? height() - viewport()->height() : contentsMargins().top() + contentsMargins().bottom();
  return around + static_cast<int>(document()->documentMargin()) + lines * line_height();
}

int TextPanel::frame_height() const {
  ensurePolished();
  const QMargins m = contentsMargins();
  // The document's margin above the first line and below the last, and the
  // pixel Qt keeps free under the last line when it scrolls to the end.
  return m.top() + m.bottom() + 2 * static_cast<int>(document()->documentMargin()) + 1;
}

}  // namespace corvane::launcher
