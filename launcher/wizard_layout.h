// Layout pieces shared by the wizard's steps (internal to the wizard).
#pragma once

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <functional>
#include <string>

namespace corvane::wizard {

// UTF-8 text of the source as a QString.
inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
inline QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
inline std::string S(const QString& text) { return text.toStdString(); }

// Long texts wrap at this width, shorter prompts where a step says so.
inline constexpr int WRAP_LONG = 720;
inline constexpr int WRAP_SHORT = 640;

// A label appended to `body`, `above` pixels below what precedes it; a
// `wrap` above 0 wraps the text at that many pixels; `style` names a theme
// style (nullptr: the plain label).
QLabel* add_label(QVBoxLayout* body, const QString& text, const char* style = nullptr, int wrap = 0, int above = 0);
// A horizontal row appended to `body`, `above` pixels lower; the caller adds
// its widgets and then a stretch.
QHBoxLayout* add_row(QVBoxLayout* body, int above = 0);
void add_space(QVBoxLayout* body, int pixels);
// A text entry `chars` characters wide.
QLineEdit* make_entry(QWidget* parent, int chars, const QString& text = QString());
// A width of `chars` characters in `widget`'s font (with its padding).
int char_width(const QWidget* widget, int chars);
// Calls `write` with the entry's text on each edit by the person and when it
// loses the focus after one ("on typing").
void on_typing(QLineEdit* entry, std::function<void(const QString&)> write);

// Runs `fn` on a thread of its own, counted by wizard_workers_running();
// false when the thread could not be started.
bool start_worker(std::function<void()> fn);

}  // namespace corvane::wizard
