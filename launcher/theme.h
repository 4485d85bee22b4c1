// The launcher's and the setup wizard's shared dark look: a palette of named
// colours, two font families with a table of named fonts, named widget
// styles, and the styling of plain multi-line text panels.
//
// A widget asks for a named style through its `corvaneStyle` property
// (`set_style(button, "Accent")`); the application style sheet that
// `apply_theme` installs holds one block per style. The base styles follow
// the widget's class: QLabel, QPushButton, QComboBox/QLineEdit/QSpinBox,
// QRadioButton/QCheckBox (full-width option cards), QProgressBar, QSlider,
// QGroupBox, QScrollBar, QTreeView/QTableView with QHeaderView, QMenu. Named
// styles:
//   QFrame:      "Card", "Chip", "Separator" (a 1-pixel line)
//   QLabel:      "Title", "TitleSub", "Header", "Section", "Muted", "Good",
//                "Bad", "Warn", "WizardHeader", "WizardSubheader",
//                "WizardStep", "Chip", "ChipDesc", "DragChip"
//   QPushButton: "Accent" (primary), "Ghost" (borderless)
//   QToolButton: "Menu" (a button that opens a menu)
//   QGroupBox:   "Column"
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPlainTextEdit;
class QStyle;
class QWidget;

namespace corvane::theme {

// ---- palette ----
inline constexpr const char* SURFACE_0 = "#141921";
inline constexpr const char* SURFACE_1 = "#1a1f27";
inline constexpr const char* SURFACE_2 = "#212730";
inline constexpr const char* SURFACE_INSET = "#10151c";
inline constexpr const char* INK = "#e6e9ef";
inline constexpr const char* INK_MUTED = "#aab3c0";
inline constexpr const char* MUTED = "#7d8796";
inline constexpr const char* ON_ACCENT = "#ffffff";
inline constexpr const char* ACCENT = "#0a5fae";
inline constexpr const char* ACCENT_HOVER = "#1170c7";
inline constexpr const char* ACCENT_BRIGHT = "#69b2ee";
inline constexpr const char* ACCENT_SUBTLE = "#24313f";
inline constexpr const char* GOOD = "#4cc38a";
inline constexpr const char* BAD = "#f07a6a";
inline constexpr const char* WARN = "#f0bf6a";
inline constexpr const char* BORDER = "#292f38";
inline constexpr const char* BORDER_STRONG = "#353c47";
inline constexpr const char* STATUS_IDLE = "#c9483a";
inline constexpr const char* STATUS_BUSY = "#d99000";
inline constexpr const char* STATUS_READY = "#1f8f5a";

struct NamedColour {
  const char* name;
  const char* value;
};
// Every colour above, in the order listed.
const std::vector<NamedColour>& palette_table();

// ---- fonts ----
// The user-interface family: the first of Inter, Segoe UI, Helvetica Neue,
// Arial that is installed, else the system's general font. The monospaced
// family: the first of Cascadia Mono, Consolas, Menlo, DejaVu Sans Mono,
// Courier New, else the system's fixed font. Both are chosen once per
// process, when first asked for; asked before a QGuiApplication exists, the
// installed families cannot be listed and the fallbacks are kept for good
// (the fallback family is then empty: Qt's default font).
QString font_family();
QString mono_family();

// The first wanted family that is installed; nullopt when none is, or when
// the installed families are unknown.
std::optional<QString> pick_family(const std::vector<QString>& wanted,
                                   const std::optional<QStringList>& installed);

struct FontSpec {
  QString family;
  int point_size = 10;
  bool bold = false;
  bool monospaced = false;
  QFont font() const;
};
struct NamedFont {
  std::string key;
  FontSpec spec;
};
// The named fonts, built afresh from the chosen families, in this order:
// title, question, option, header, subheader, body, body_bold, small,
// small_bold, section, mono.
std::vector<NamedFont> fonts();
// One named font; the body font for an unknown key.
FontSpec named_font(std::string_view key);

// ---- styles ----
inline constexpr const char* STYLE_PROPERTY = "corvaneStyle";

struct StyleBlock {
  std::string style;  // the style's name, e.g. "TButton", "Accent.TButton"
  QString css;        // one self-contained block of the style sheet
};
// The style sheet, one block per style, each of which parses on its own.
std::vector<StyleBlock> style_sheet_blocks();
QString style_sheet();
QPalette palette();

// Applies the whole theme to the application running `window` (the Fusion
// style, the palette, the default font at body size, the style sheet). Safe
// to call more than once: a later call installs identical values. Never
// fails; without a QApplication it does nothing. Returns the style in use.
QStyle* apply_theme(QWidget* window = nullptr);

// Asks for a named style and re-polishes the widget.
void set_style(QWidget* widget, const char* style);

// The panel look for a plain text panel (activity feed, logs, previews).
void style_text(QPlainTextEdit* panel, bool monospaced = false, bool muted = false);

}  // namespace corvane::theme
