// Shows the setup wizard on some of its steps and writes a picture of each
// to a PNG file (for looking at the theme; not a test).
//   wizard_screenshot <folder> [server-url] [step numbers, 1 to 29...] [--answers record.json]
//                     [--size WIDTHxHEIGHT] [--tabs N] [--upload file.csv...]
// Without step numbers it takes steps 1, 5, 12, 21 and 25. With --upload
// the upload step is offered and the files are chosen on it; --size shows
// the window at that size instead of its default; --tabs presses Tab N times
// from Next on each step before its picture (to see where the focus is).
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/setup_wizard.h"
#include "launcher/theme.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [server-url] [steps...]\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const std::string url = argc > 2 ? argv[2] : "http://127.0.0.1:5002";
  std::vector<int> steps;
  QStringList uploads;
  bool files = false;
  std::string answers_file;
  int width = 0, height = 0, tabs = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--answers" && i + 1 < argc) answers_file = argv[++i];
    else if (std::string(argv[i]) == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
    else if (std::string(argv[i]) == "--tabs" && i + 1 < argc) tabs = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--upload") files = true;
    else if (files) uploads << QString::fromLocal8Bit(argv[i]);
    else steps.push_back(std::atoi(argv[i]));
  }
  if (steps.empty()) steps = {1, 5, 12, 21, 25};
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  corvane::theme::apply_theme();
  QDir().mkpath(folder);
  auto hooks = corvane::wizard::WizardHooks::standard();
  hooks.open_browser = [](const std::string&) {};
  hooks.open_files = [uploads](QWidget*, const QString&, const QString&) { return uploads; };
  // The window deletes itself once closed, and quitting the application
  // closes it: held by a pointer that knows when it is gone.
  QPointer<corvane::wizard::SetupWizard> wizard = new corvane::wizard::SetupWizard(nullptr, url, 1, {}, [] {}, hooks);
  wizard->answers()["current_dependents_count"] = 2;
  wizard->answers()["future_dependents_max"] = 2;
  if (!answers_file.empty()) {
    std::ifstream in(answers_file);
    wizard->answers() = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  }
  if (!uploads.isEmpty()) wizard->answers()["actuals_method"] = "upload";
  if (width > 0 && height > 0) wizard->resize(width, height);
  wizard->show();
  int status = 0;
  std::size_t next = 0;
  QTimer timer;
  timer.setInterval(700);
  QObject::connect(&timer, &QTimer::timeout, &app, [&] {
    if (!wizard) {
      status = 1;
      app.quit();
      return;
    }
    if (next > 0) {
      const QString file = QStringLiteral("%1/step%2.png").arg(folder).arg(steps[next - 1], 2, 10, QLatin1Char('0'));
      if (!wizard->grab().save(file, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        status = 1;
      }
    }
    if (next == steps.size()) {
      app.quit();
      return;
    }
    wizard->show_step(steps[next] - 1);
    if (steps[next] == 26 && !uploads.isEmpty()) wizard->_upload_select_files();
    if (tabs > 0) {
      wizard->activateWindow();
      wizard->chrome().next->setFocus(Qt::TabFocusReason);
      for (int t = 0; t < tabs; ++t)
        if (QWidget* f = QApplication::focusWidget()) QTest::keyClick(f, Qt::Key_Tab);
    }
    ++next;
  });
  timer.start();
  QApplication::exec();
  delete wizard.data();
  // Requests still under way (a preview, the review's rules) end before the
  // program does; their answers are dropped with the window.
  for (int i = 0; i < 500 && corvane::wizard::wizard_workers_running() > 0; ++i) QThread::msleep(20);
  return status;
}
