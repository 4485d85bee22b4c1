// Shows the launcher window in its initial state and writes a picture of it
// to a PNG file (for looking at the theme; not a test).
//   launcher_screenshot <file.png> [width height]
#include <QAction>
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "launcher/gui.h"
#include "launcher/theme.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.png> [width height]\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const int width = argc > 3 ? std::atoi(argv[2]) : 0;
  const int height = argc > 3 ? std::atoi(argv[3]) : 0;
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  corvane::theme::apply_theme();
  auto config = corvane::launcher::LauncherConfig::production();
  corvane::launcher::LauncherWindow window(std::move(config));
  if (width > 0 && height > 0) window.resize(width, height);
  window.app().widgets().log_action->setChecked(true);
  window.show();
  int status = 0;
  QTimer::singleShot(300, &app, [&] {
    if (!window.grab().save(out, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      status = 1;
    }
    app.quit();
  });
  QApplication::exec();
  return status;
}
