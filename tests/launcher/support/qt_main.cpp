// Test main for the launcher's Qt suites: one QApplication for the whole
// program, created with the program name as its only argument. Listing the
// tests (CTest's discovery) needs no application.
#include <QApplication>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// cpp-httplib is a shared library built without ThreadSanitizer: the
// unsynchronised-looking fast paths of its own function-local statics
// (whose guards it reads without the sanitizer seeing it) are reported as
// races inside it. They are not this program's to judge.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  return RUN_ALL_TESTS();
}
