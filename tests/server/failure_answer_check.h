// What a failure answer may show: its message (and, for a server fault, the
// id of its line in the server's log), never the program's insides. The
// route tests' clients run every answer they collect through this check.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace corvane::testing {

// A failure answer (status 400 or above, JSON) with a `traceback` member, a
// C++ type name (plain, mangled or as "SomeError: ..."), a JSON library's
// failure code or a source path fails the test that got it.
inline void expect_plain_failure_answer(int status, const nlohmann::json& body, const std::string& where) {
  if (status < 400 || !body.is_object()) return;
  EXPECT_FALSE(body.contains("traceback")) << where << ": " << body.dump().substr(0, 500);
  static const std::regex internal(
      R"(std::|corvane::|__cxa|N7corvane|\[json\.exception\.|\b[A-Z][A-Za-z]*(Error|Exception)\b:|\.(cpp|cc|hpp)\b|/[\w./-]+\.h\b)");
  const std::string text = body.dump();
  std::smatch m;
  EXPECT_FALSE(std::regex_search(text, m, internal))
      << where << ": the failure answer shows '" << m.str() << "': " << text.substr(0, 500);
}

}  // namespace corvane::testing
