/*
 * Turns a table of colours and a table of fonts into a Qt palette and a style sheet, and gives
 * both to the application. The rules are written with placeholders such as {INK} and {font:body},
 * which are filled in from the tables before the blocks are joined, in order, into one sheet.
 * apply_theme puts all of it in place; set_style and style_text then decide which rules a widget
 * matches by setting a property that the selectors test. Font families are looked up once per
 * process, at the first request for a font, so the GUI application must exist by then for the
 * preferred families to be found.
 */
#include "launcher/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <mutex>

namespace corvane::theme {

namespace {

struct Families {
  std::optional<QString> ui;    // nullopt: the system's general font
  std::optional<QString> mono;  // nullopt: the system's fixed font
};

// The first call decides for the rest of the process. Made before there is a GUI application, it
// leaves both members nullopt, and a later call does not look again. call_once also makes threads
// that arrive together wait for the one lookup.
const Families& chosen_families() {
  static Families families;
  static std::once_flag once;
  std::call_once(once, [] {
    // Stays nullopt when the fonts cannot be asked for, which pick_family answers with nullopt
    // without looking at its wishes.
    std::optional<QStringList> installed;
    // The font database needs a running GUI application.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) installed = QFontDatabase::families();
    // In order of preference: with Arial and Segoe UI both installed, Segoe UI is taken because it
    // is named earlier.
    families.ui = pick_family({"Inter", "Segoe UI", "Helvetica Neue", "Arial"}, installed);
    families.mono = pick_family({"Cascadia Mono", "Consolas", "Menlo", "DejaVu Sans Mono", "Courier New"}, installed);
  });
  return families;
}

// With no application at all, instance() is null and the cast gives null too, so this is false
// rather than a crash.
bool have_gui() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

// Empty without a GUI application. Both font_css and FontSpec::font() take an empty family to mean
// that none is to be named.
QString system_family(QFontDatabase::SystemFont which) {
  if (!have_gui()) return {};
  return QFontDatabase::systemFont(which).family();
}

// The declarations for one named font, each closed by a semicolon so that more can follow in the
// same rule. With Inter chosen, "small_bold" gives: font-family: "Inter"; font-size: 9pt;
// font-weight: bold;
QString font_css(std::string_view key) {
  FontSpec f = named_font(key);
  QString css;
  // Without a family the declaration is left out, so the rule sets only size and weight and does
  // not name an empty family.
  if (!f.family.isEmpty()) css += QStringLiteral("font-family: \"%1\"; ").arg(f.family);
  css += QStringLiteral("font-size: %1pt; font-weight: %2;").arg(f.point_size).arg(f.bold ? "bold" : "normal");
  return css;
}

// Fills "{NAME}" colour placeholders and "{font:key}" font placeholders.
QString fill(QString css) {
  // The closing brace is part of what is searched for, so {INK} does not hit the start of
  // {INK_MUTED} and the order of the table does not matter. The braces of the rules themselves are
  // followed by a space and so are not taken for placeholders. A name missing from the table stays
  // in the text as it is.
  for (const auto& c : palette_table()) css.replace(QStringLiteral("{%1}").arg(c.name), c.value);
  for (const auto& f : fonts()) css.replace(QStringLiteral("{font:%1}").arg(QString::fromStdString(f.key)), font_css(f.key));
  return css;
}

// `bg` and `fg` are names from palette_table() and `font` is a key of fonts(), not values: "{%2}"
// first becomes "{SURFACE_1}", and only then does fill() put the colour there. `extra` goes in
// before fill() as well, so it may hold placeholders of its own; it must be whole declarations,
// each ended by a semicolon.
QString label_block(const char* style, const char* bg, const char* fg, const char* font, const char* extra = "") {
  return fill(QStringLiteral("QLabel[corvaneStyle=\"%1\"] { background-color: {%2}; color: {%3}; {font:%4} %5}")
                  .arg(QLatin1String(style), QLatin1String(bg), QLatin1String(fg), QLatin1String(font),
                       QLatin1String(extra)));
}

// Measured in the option font so that the width grows with it: at an average character width of 7
// pixels it is 46 * 7 = 322. Font metrics need a GUI application; without one the 0 ends up as
// "min-width: 0px", which asks for no width.
int option_card_width() {
  if (!have_gui()) return 0;
  return 46 * QFontMetrics(named_font("option").font()).averageCharWidth();
}

}  // namespace

// The names here are the ones that placeholders in the style blocks must use; a colour that a
// block is to name has to be added here too. Built at the first call and kept, so the reference
// stays good.
const std::vector<NamedColour>& palette_table() {
  static const std::vector<NamedColour> table = {
      {"SURFACE_0", SURFACE_0},         {"SURFACE_1", SURFACE_1},     {"SURFACE_2", SURFACE_2},
      {"SURFACE_INSET", SURFACE_INSET}, {"INK", INK},                 {"INK_MUTED", INK_MUTED},
      {"MUTED", MUTED},                 {"ON_ACCENT", ON_ACCENT},     {"ACCENT", ACCENT},
      {"ACCENT_HOVER", ACCENT_HOVER},   {"ACCENT_BRIGHT", ACCENT_BRIGHT}, {"ACCENT_SUBTLE", ACCENT_SUBTLE},
      {"GOOD", GOOD},                   {"BAD", BAD},                 {"WARN", WARN},
      {"BORDER", BORDER},               {"BORDER_STRONG", BORDER_STRONG}, {"STATUS_IDLE", STATUS_IDLE},
      {"STATUS_BUSY", STATUS_BUSY},     {"STATUS_READY", STATUS_READY},
  };
  return table;
}

// The order of `wanted` decides, not that of `installed`, and a name must match exactly, case
// included. An unknown list and a list without a match both give nullopt, which the callers answer
// with the system's font.
std::optional<QString> pick_family(const std::vector<QString>& wanted, const std::optional<QStringList>& installed) {
  if (!installed) return std::nullopt;
  for (const auto& w : wanted)
    if (installed->contains(w)) return w;
  return std::nullopt;
}

QString font_family() {
  const auto& f = chosen_families();
  return f.ui ? *f.ui : system_family(QFontDatabase::GeneralFont);
}

QString mono_family() {
  const auto& f = chosen_families();
  return f.mono ? *f.mono : system_family(QFontDatabase::FixedFont);
}

// With no family set, the QFont keeps the application's default one. The monospace hint only
// matters when the family cannot be found: Qt then looks for a substitute of fixed width.
QFont FontSpec::font() const {
  QFont f;
  if (!family.isEmpty()) f.setFamily(family);
  if (monospaced) f.setStyleHint(QFont::Monospace);
  f.setPointSize(point_size);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  return f;
}

// Each entry is a key with family, size in points, bold and monospaced. The table is built anew
// and returned by value, so callers may keep what they take from it. The "body" entry has to stay,
// since named_font falls back on it.
std::vector<NamedFont> fonts() {
  const QString ui = font_family();
  const QString mono = mono_family();
  return {
      {"title", {ui, 15, true, false}},     {"question", {ui, 19, true, false}},
      {"option", {ui, 11, false, false}},   {"header", {ui, 13, true, false}},
      {"subheader", {ui, 11, true, false}}, {"body", {ui, 10, false, false}},
      {"body_bold", {ui, 10, true, false}}, {"small", {ui, 9, false, false}},
      {"small_bold", {ui, 9, true, false}}, {"section", {ui, 9, true, false}},
      {"mono", {mono, 9, false, true}},
  };
}

// An unknown key gives the body font rather than an error, so a mistyped key shows up only as text
// in the wrong size or weight.
FontSpec named_font(std::string_view key) {
  auto all = fonts();
  for (auto& f : all)
    if (f.key == key) return f.spec;
  for (auto& f : all)
    if (f.key == "body") return f.spec;
  // Reached only if the table has no "body" entry.
  return {};
}

QPalette palette() {
  QPalette p;
  // Without a colour group, setColor sets the role for the active, inactive and disabled states
  // alike.
  auto set = [&](QPalette::ColorRole role, const char* colour) { p.setColor(role, QColor(colour)); };
  set(QPalette::Window, SURFACE_0);
  set(QPalette::WindowText, INK);
  set(QPalette::Base, SURFACE_INSET);
  set(QPalette::AlternateBase, SURFACE_1);
  set(QPalette::Text, INK);
  set(QPalette::Button, SURFACE_0);
  set(QPalette::ButtonText, INK);
  set(QPalette::BrightText, ON_ACCENT);
  set(QPalette::Highlight, ACCENT_SUBTLE);
  set(QPalette::HighlightedText, INK);
  set(QPalette::ToolTipBase, SURFACE_2);
  set(QPalette::ToolTipText, INK);
  set(QPalette::PlaceholderText, MUTED);
  set(QPalette::Link, ACCENT_BRIGHT);
  set(QPalette::LinkVisited, ACCENT_BRIGHT);
  set(QPalette::Light, BORDER_STRONG);
  set(QPalette::Midlight, BORDER_STRONG);
  set(QPalette::Mid, BORDER);
  set(QPalette::Dark, SURFACE_INSET);
  set(QPalette::Shadow, SURFACE_INSET);
  // These must come after the calls above, which also wrote the disabled state: disabled text is
  // first INK and becomes MUTED here. Done earlier, it would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(MUTED));
  // The same background that the style sheet gives disabled input fields.
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(SURFACE_0));
  return p;
}

// The order of the blocks counts: between selectors of equal weight the later rule wins, and an
// attribute such as [corvaneStyle="Ghost"] weighs as much as a state such as :hover. General rules
// therefore come before those for one style, and within a block :disabled follows :focus and
// :hover. The first argument of add() only labels the block; widgets are matched by the selector
// in the text.
std::vector<StyleBlock> style_sheet_blocks() {
  std::vector<StyleBlock> b;
  auto add = [&](const char* style, const QString& css) { b.push_back({style, css}); };

  // The leading dot limits the rule to QFrame itself. Without it, classes derived from QFrame,
  // QLabel among them, could match as well.
  add("TFrame", fill("QDialog, .QFrame[corvaneStyle=\"TFrame\"] { background-color: {SURFACE_0}; }"));
  // The property value is "Card"; "Card.TFrame" is just the block's label.
  add("Card.TFrame", fill(".QFrame[corvaneStyle=\"Card\"] { background-color: {SURFACE_1}; border: 1px solid {BORDER}; }"));
  // The look of a label that carries no style; the label blocks below outweigh it through their
  // attribute selector.
  add("TLabel", fill("QLabel { background-color: {SURFACE_0}; color: {INK}; {font:body} }"));
  add("Title.TLabel", label_block("Title", "SURFACE_1", "INK", "title"));
  add("TitleSub.TLabel", label_block("TitleSub", "SURFACE_1", "MUTED", "small"));
  add("Header.TLabel", label_block("Header", "SURFACE_0", "INK", "header"));
  add("Section.TLabel", label_block("Section", "SURFACE_0", "MUTED", "section"));
  add("Muted.TLabel", label_block("Muted", "SURFACE_0", "MUTED", "small"));
  add("Good.TLabel", label_block("Good", "SURFACE_0", "GOOD", "small_bold"));
  add("Bad.TLabel", label_block("Bad", "SURFACE_0", "BAD", "small"));
  add("TButton", fill(
      "QPushButton { background-color: {SURFACE_0}; color: {INK}; {font:small_bold} "
      "border: 1px solid {BORDER_STRONG}; padding: 7px 14px; text-align: center; outline: none; }\n"
      "QPushButton:hover, QPushButton:pressed { background-color: {SURFACE_2}; border-color: {BORDER_STRONG}; }\n"
      // The focus ring: a border twice as thick in the focus colour (the
      // padding gives the pixel back, so the text stays in its place).
      "QPushButton:focus { border: 2px solid {ACCENT_BRIGHT}; padding: 6px 13px; }\n"
      "QPushButton:disabled { background-color: {SURFACE_0}; color: {MUTED}; border-color: {BORDER}; }"));
  // States its own hover, focus and disabled rules, because the plain QPushButton ones would
  // otherwise supply whatever this block leaves open, such as the border and padding of the focus
  // ring.
  add("Accent.TButton", fill(
      "QPushButton[corvaneStyle=\"Accent\"] { background-color: {ACCENT}; color: {ON_ACCENT}; {font:small_bold} "
      "border: 1px solid {ACCENT}; padding: 7px 16px; text-align: center; }\n"
      "QPushButton[corvaneStyle=\"Accent\"]:hover, QPushButton[corvaneStyle=\"Accent\"]:pressed "
      "{ background-color: {ACCENT_HOVER}; border-color: {ACCENT_HOVER}; }\n"
      "QPushButton[corvaneStyle=\"Accent\"]:focus { border: 2px solid {ACCENT_BRIGHT}; padding: 6px 15px; }\n"
      "QPushButton[corvaneStyle=\"Accent\"]:disabled { background-color: {SURFACE_2}; color: {MUTED}; "
      "border-color: {SURFACE_2}; }"));
  // Only the launcher's own menu button: the tool buttons of other windows
  // (a file chooser's icon row) keep the style's own look and room.
  add("TMenubutton", fill(
      "QToolButton[corvaneStyle=\"Menu\"] { background-color: {SURFACE_0}; color: {INK}; {font:small_bold} "
      "border: 1px solid {BORDER_STRONG}; padding: 6px 12px; }\n"
      "QToolButton[corvaneStyle=\"Menu\"]:hover, QToolButton[corvaneStyle=\"Menu\"]:pressed "
      "{ background-color: {SURFACE_2}; }\n"
      "QToolButton[corvaneStyle=\"Menu\"]:focus { border: 2px solid {ACCENT_BRIGHT}; padding: 5px 11px; }\n"
      "QToolButton[corvaneStyle=\"Menu\"]:disabled { color: {MUTED}; }\n"
      // The menu button's text carries its own triangle.
      "QToolButton[corvaneStyle=\"Menu\"]::menu-indicator { image: none; width: 0px; }"));
  // Has to stay after the TButton block. The plain QPushButton:hover and :disabled rules set a
  // border colour with the same weight as the first rule here, and the border stays unseen only
  // because this one comes later.
  add("Ghost.TButton", fill(
      // No border to be seen but the focus ring.
      "QPushButton[corvaneStyle=\"Ghost\"] { background-color: {SURFACE_0}; color: {INK_MUTED}; {font:small_bold} "
      "border: 1px solid {SURFACE_0}; padding: 7px 10px; }\n"
      "QPushButton[corvaneStyle=\"Ghost\"]:hover { background-color: {SURFACE_0}; color: {INK}; }\n"
      "QPushButton[corvaneStyle=\"Ghost\"]:focus "
      "{ border: 2px solid {ACCENT_BRIGHT}; padding: 6px 9px; color: {INK}; }\n"
      "QPushButton[corvaneStyle=\"Ghost\"]:disabled { color: {MUTED}; }"));
  // Focus changes only the border's colour, not its thickness, so the padding needs no correction
  // here.
  add("TCombobox/TEntry/TSpinbox", fill(
      "QComboBox, QLineEdit, QAbstractSpinBox { background-color: {SURFACE_INSET}; color: {INK}; "
      "border: 1px solid {BORDER_STRONG}; padding: 5px 8px; "
      "selection-background-color: {ACCENT_SUBTLE}; selection-color: {INK}; }\n"
      "QComboBox:focus, QLineEdit:focus, QAbstractSpinBox:focus { border-color: {ACCENT_BRIGHT}; }\n"
      "QLineEdit:read-only { background-color: {SURFACE_INSET}; color: {INK}; }\n"
      "QComboBox:disabled, QLineEdit:disabled, QAbstractSpinBox:disabled "
      "{ background-color: {SURFACE_0}; color: {MUTED}; }"));
  // A line of text that takes the focus (a batch's result): its ring.
  add("focus line", fill(
      "QLabel[corvaneFocus=\"true\"] { border: 1px solid transparent; padding: 2px 4px; }\n"
      "QLabel[corvaneFocus=\"true\"]:focus { border-color: {ACCENT_BRIGHT}; }"));
  add("combobox list", fill(
      "QComboBox QAbstractItemView { background-color: {SURFACE_2}; color: {INK}; border: 0px; "
      "selection-background-color: {ACCENT_SUBTLE}; selection-color: {INK}; {font:body} }\n"
      // The list of a box that takes typing, drawn as the others are.
      "QComboBox QAbstractItemView[corvaneList=\"true\"] { padding: 2px 0px; outline: none; }\n"
      "QComboBox QAbstractItemView[corvaneList=\"true\"]::item { padding: 3px 8px; min-height: 17px; border: none; }\n"
      "QComboBox QAbstractItemView[corvaneList=\"true\"]::item:selected, "
      "QComboBox QAbstractItemView[corvaneList=\"true\"]::item:hover "
      "{ background-color: {ACCENT_SUBTLE}; color: {INK}; }"));
  const int card_width = option_card_width();
  // The width is put in before fill() runs. The ring keeps the card's size: 1 + 12 pixels above
  // the text normally, 3 + 10 with focus. :focus follows :checked so that its thicker border wins
  // on a chosen card. A radio indicator is 14 + 2 * 1 = 16 pixels across, so a radius of 8 makes
  // it round, while a check box stays square.
  add("TRadiobutton/TCheckbutton", fill(QStringLiteral(
      "QRadioButton, QCheckBox { background-color: {SURFACE_1}; color: {INK}; {font:option} "
      "border: 1px solid {BORDER}; border-top-color: {BORDER_STRONG}; border-bottom-color: {BORDER_STRONG}; "
      "padding: 12px 14px; spacing: 10px; min-width: %1px; outline: none; }\n"
      "QRadioButton:hover, QCheckBox:hover { background-color: {SURFACE_2}; }\n"
      "QRadioButton:checked, QCheckBox:checked { background-color: {ACCENT_SUBTLE}; border-color: {ACCENT_BRIGHT}; }\n"
      // The focus ring is three times as thick as a chosen card's border (so
      // that a chosen card shows it too); the padding gives the pixels back.
      "QRadioButton:focus, QCheckBox:focus { border: 3px solid {ACCENT_BRIGHT}; padding: 10px 12px; }\n"
      "QRadioButton:disabled, QCheckBox:disabled { color: {MUTED}; }\n"
      "QRadioButton::indicator, QCheckBox::indicator { width: 14px; height: 14px; "
      "background-color: {SURFACE_INSET}; border: 1px solid {BORDER_STRONG}; }\n"
      "QRadioButton::indicator { border-radius: 8px; }\n"
      "QRadioButton::indicator:checked, QCheckBox::indicator:checked, "
      "QRadioButton::indicator:pressed, QCheckBox::indicator:pressed "
      "{ background-color: {ACCENT}; border-color: {ON_ACCENT}; }").arg(card_width)));
  add("Horizontal.TProgressbar", fill(
      "QProgressBar { background-color: {SURFACE_2}; border: none; color: {INK}; text-align: center; }\n"
      "QProgressBar::chunk { background-color: {ACCENT_BRIGHT}; }"));
  // The border is there all the time in the background's colour, so focus recolours it without
  // moving anything. The handle reaches 4 pixels beyond the 4 pixel groove on both sides, which
  // makes it 12 high and 12 wide, and the radius of 6 turns that into a circle.
  add("Horizontal.TScale", fill(
      // The focus ring around the whole slider.
      "QSlider { border: 1px solid {SURFACE_0}; padding: 2px 4px; }\n"
      "QSlider:focus { border-color: {ACCENT_BRIGHT}; }\n"
      "QSlider::groove:horizontal { background-color: {SURFACE_2}; height: 4px; }\n"
      "QSlider::sub-page:horizontal { background-color: {ACCENT_BRIGHT}; }\n"
      "QSlider::handle:horizontal { background-color: {ACCENT_BRIGHT}; width: 12px; margin: -4px 0px; "
      "border-radius: 6px; }"));
  // The top margin makes the room in which the title stands; the title is placed relative to the
  // margin, not to the frame.
  add("TLabelframe", fill(
      "QGroupBox { background-color: {SURFACE_0}; border: 1px solid {BORDER}; margin-top: 14px; "
      "color: {MUTED}; {font:section} }\n"
      "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0px 4px; color: {MUTED}; }"));
  // Adds padding only; the rest comes from the QGroupBox rules just above.
  add("Column.TLabelframe", fill("QGroupBox[corvaneStyle=\"Column\"] { padding: 10px; }"));
  add("TSeparator", fill(
      ".QFrame[corvaneStyle=\"Separator\"] { background-color: {BORDER}; border: none; "
      "min-height: 1px; max-height: 1px; }"));
  // The arrow buttons are removed by giving them no size. The least handle length keeps the handle
  // large enough to grab when the content is very long.
  add("TScrollbar", fill(
      "QScrollBar { background-color: {SURFACE_0}; border: none; }\n"
      "QScrollBar:vertical { width: 12px; }\n"
      "QScrollBar:horizontal { height: 12px; }\n"
      "QScrollBar::handle { background-color: {SURFACE_2}; border: none; }\n"
      "QScrollBar::handle:vertical { min-height: 24px; }\n"
      "QScrollBar::handle:horizontal { min-width: 24px; }\n"
      "QScrollBar::handle:hover { background-color: {BORDER_STRONG}; }\n"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }\n"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
  add("Treeview", fill(
      "QTreeView, QTableView { background-color: {SURFACE_1}; color: {INK}; {font:small} "
      "border: 1px solid {BORDER}; selection-background-color: {ACCENT_SUBTLE}; selection-color: {INK}; }\n"
      "QTreeView::item { height: 26px; }\n"
      "QTreeView::item:selected, QTableView::item:selected { background-color: {ACCENT_SUBTLE}; color: {INK}; }"));
  // Lines only on the right and below, so that neighbouring sections do not draw a double line
  // between them.
  add("Treeview.Heading", fill(
      "QHeaderView::section { background-color: {SURFACE_INSET}; color: {MUTED}; {font:section} "
      "border: none; border-right: 1px solid {BORDER}; border-bottom: 1px solid {BORDER}; padding: 6px 8px; }\n"
      "QHeaderView::section:hover { background-color: {SURFACE_2}; }"));
  add("WizardHeader.TLabel", label_block("WizardHeader", "SURFACE_0", "INK", "question"));
  add("WizardSubheader.TLabel", label_block("WizardSubheader", "SURFACE_0", "MUTED", "small"));
  add("WizardStep.TLabel", label_block("WizardStep", "SURFACE_0", "ACCENT_BRIGHT", "section"));
  add("Warn.TLabel", label_block("Warn", "SURFACE_0", "WARN", "small_bold"));
  add("Chip.TFrame", fill(".QFrame[corvaneStyle=\"Chip\"] { background-color: {SURFACE_1}; border: 1px solid {BORDER}; }"));
  add("Chip.TLabel", label_block("Chip", "SURFACE_1", "INK", "body_bold"));
  add("ChipDesc.TLabel", label_block("ChipDesc", "SURFACE_1", "MUTED", "small"));
  // The last argument brings a placeholder of its own, which label_block fills along with the
  // rest.
  add("DragChip.TLabel", label_block("DragChip", "ACCENT_SUBTLE", "ACCENT_BRIGHT", "body_bold",
                                      "border: 1px solid {ACCENT_BRIGHT}; padding: 4px 8px; "));
  add("menu", fill(
      "QMenu { background-color: {SURFACE_2}; color: {INK}; border: 1px solid {BORDER_STRONG}; {font:body} }\n"
      "QMenu::item { padding: 6px 18px 6px 24px; }\n"
      "QMenu::item:selected { background-color: {ACCENT_SUBTLE}; color: {INK}; }\n"
      "QMenu::item:disabled { color: {MUTED}; }\n"
      "QMenu::separator { height: 1px; background-color: {BORDER}; margin: 4px 0px; }"));
  // Makes Panel, PanelMuted, PanelMono and PanelMutedMono, in this order. style_text builds the
  // same names, so a change to the pattern has to be made in both places.
  for (bool mono : {false, true}) {
    for (bool muted : {false, true}) {
      QString name = QStringLiteral("Panel%1%2").arg(QLatin1String(muted ? "Muted" : ""), QLatin1String(mono ? "Mono" : ""));
      // Each "%1" takes the name, and "{%2}" and "{font:%3}" become placeholders for fill():
      // PanelMutedMono ends up with {INK_MUTED} and {font:mono}.
      QString css = QStringLiteral(
                        "QPlainTextEdit[corvaneStyle=\"%1\"], QTextEdit[corvaneStyle=\"%1\"] "
                        "{ background-color: {SURFACE_1}; color: {%2}; {font:%3} border: 1px solid {BORDER}; "
                        "padding: 8px 10px; selection-background-color: {ACCENT_SUBTLE}; selection-color: {INK}; }\n"
                        "QPlainTextEdit[corvaneStyle=\"%1\"]:focus, QTextEdit[corvaneStyle=\"%1\"]:focus "
                        "{ border-color: {ACCENT_BRIGHT}; }")
                        .arg(name, QLatin1String(muted ? "INK_MUTED" : "INK"), QLatin1String(mono ? "mono" : "body"));
      b.push_back({name.toStdString(), fill(css)});
    }
  }
  return b;
}

QString style_sheet() {
  QString sheet;
  for (const auto& block : style_sheet_blocks()) {
    sheet += QStringLiteral("/* %1 */\n").arg(QString::fromStdString(block.style));
    sheet += block.css;
    sheet += QStringLiteral("\n\n");
  }
  return sheet;
}

// Needs a QApplication: with none, or with an application that has no widgets, nothing is changed
// and the result is null. `window` may be null; then only the application-wide settings are made.
QStyle* apply_theme(QWidget* window) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return nullptr;
  if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
    // create() gives null when there is no such style, and the current one then stays. setStyle
    // takes ownership of the new style.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  }
  // Comes after the style, because switching styles can bring back a palette of Qt's own.
  QApplication::setPalette(palette());
  FontSpec body = named_font("body");
  QApplication::setFont(body.font());
  const QString sheet = style_sheet();
  // A new sheet makes Qt restyle the existing widgets, so an unchanged one is not set again.
  if (app->styleSheet() != sheet) app->setStyleSheet(sheet);
  if (window) {
    window->setPalette(palette());
    // Makes the window paint its own background from the palette just set, even where no rule of
    // the sheet matches it.
    window->setAutoFillBackground(true);
  }
  return QApplication::style();
}

// Qt does not evaluate property selectors again when a property changes, so the widget is
// unpolished and polished by hand; without that it would keep its old look. A null widget is
// ignored, and so is a style it already has, which spares the work.
void set_style(QWidget* widget, const char* style) {
  if (!widget) return;
  if (widget->property(STYLE_PROPERTY).toString() == QLatin1String(style)) return;
  widget->setProperty(STYLE_PROPERTY, QString::fromLatin1(style));
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

// The palette and font are set on every call, even when set_style finds the name unchanged and
// returns early.
void style_text(QPlainTextEdit* panel, bool monospaced, bool muted) {
  if (!panel) return;
  QString name = QStringLiteral("Panel%1%2").arg(QLatin1String(muted ? "Muted" : ""), QLatin1String(monospaced ? "Mono" : ""));
  // The temporary byte array lives until the call returns, and set_style copies the text into the
  // property, so the pointer is not needed afterwards.
  set_style(panel, name.toLatin1().constData());
  // The text cursor takes the text colour.
  QPalette p = panel->palette();
  // The same text and background colours that the Panel blocks give, so palette and sheet agree.
  p.setColor(QPalette::Text, QColor(muted ? INK_MUTED : INK));
  p.setColor(QPalette::Base, QColor(SURFACE_1));
  panel->setPalette(p);
  panel->setFont(named_font(monospaced ? "mono" : "body").font());
}

}  // namespace corvane::theme
