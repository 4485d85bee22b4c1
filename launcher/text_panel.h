// A read-only multi-line text panel (the launcher's activity feed and
// technical log, the wizard's live preview): it asks for a number of lines
// and characters, gets room for a least number of whole lines however small
// its window, and may follow its end.
#pragma once

#include <QPlainTextEdit>

namespace corvane::launcher {

class TextPanel : public QPlainTextEdit {
 public:
  struct Size {
    int lines = 8;        // the height it asks for
    int chars = 54;       // the width it asks for
    int least_lines = 2;  // whole lines it keeps in view at least
  };
  // A panel that follows its end stays at the end while the person has it
  // there: as text is added and when its height changes (a shorter window
  // moves the end without any scrolling). Scrolled back, it keeps its place
  // until it is back at the end, or until it is emptied.
  TextPanel(Size size, bool follows_end, QWidget* parent = nullptr);

  // After text was added: at the end again when it follows the end.
  void follow();
  QSize sizeHint() const override;
  int line_height() const;
  // The panel's height that shows exactly `lines` whole lines, and nothing
  // of the line after them.
  int height_for_lines(int lines) const;
  QSize minimumSizeHint() const override;

 private:
  // What the border, the padding and the document's margins take of the
  // panel's height.
  int frame_height() const;

  Size size_;
  bool follows_end_;
  bool at_end_ = true;
};

}  // namespace corvane::launcher
