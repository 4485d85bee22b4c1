/*
 * Checks the path from the text of a .env file to the credentials the bank link uses.
 * _parse_env_file turns the text into ordered key and value pairs, load_env copies such pairs into
 * the process environment, and credentials_present and plaid_environment read that environment.
 * The parsing tests look at the pairs alone. The loading tests go through std::getenv, so they set
 * up each variable they depend on before the call under test.
 */
#include "banklink/plaid_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace corvane::banklink {
namespace {

using corvane::testing::EnvGuard;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Returns the first match, so finding "second" under DUP shows that the later line replaced the
// value in place and was not appended. An absent key gives nullopt, which stays distinct from an
// empty value.
std::optional<std::string> lookup(const EnvEntries& e, const std::string& key) {
  for (const auto& [k, v] : e)
    if (k == key) return v;
  return std::nullopt;
}

TEST(EnvFile, ParsingRules) {
  TempDir dir;
  // Three line endings are mixed here: \r\n, \n and, after DUP=second, a lone \r. QUOTED_BLANKS is
  // found as a key of its own only if that lone \r also ends a line.
  write_text(dir / ".env",
             "# a comment line\r\n"
             "   # an indented comment=1\n"
             "export PLAID_SECRET=\"two words\"\n"
             "EXPORT UPPER_EXPORT='x'\n"
             "export\tTABBED=1\n"
             "MIXED='abc\"\n"
             "LONE=\"\n"
             "EQUALS=a=b==c\n"
             "EMPTY=\n"
             "HASH=value # stays\n"
             "DUP=first\n"
             "no equals sign here\n"
             "  =no key\n"
             "  SPACED  =   padded value   \n"
             "DUP=second\r"
             "QUOTED_BLANKS=\"  inner  \"\n");
  EnvEntries e = _parse_env_file(dir / ".env");

  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"PLAID_SECRET", "two words"},  // "export " dropped, quotes removed, blank kept
      {"UPPER_EXPORT", "x"},          // "export" in any case
      {"export\tTABBED", "1"},        // only a space after export counts
      {"MIXED", "'abc\""},            // different quote characters stay
      {"LONE", "\""},                 // one quote character alone stays
      {"EQUALS", "a=b==c"},           // the key ends at the first "="
      {"EMPTY", ""},                  // set but empty
      {"HASH", "value # stays"},      // no trailing comments
      {"DUP", "second"},              // a later line wins
      {"SPACED", "padded value"},
      {"QUOTED_BLANKS", "  inner  "},
      {"# a comment line", std::nullopt},
      {"# an indented comment", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(e, c.key), c.value) << c.key;

  // Keys keep the order of their first appearance.
  std::vector<std::string> keys;
  for (const auto& [k, v] : e) keys.push_back(k);
  // Comparing the whole list also shows that the line without "=" yields no entry, and that DUP
  // appears once, ahead of SPACED, although its final value comes after it.
  EXPECT_EQ(keys, (std::vector<std::string>{"PLAID_SECRET", "UPPER_EXPORT", "export\tTABBED", "MIXED", "LONE", "EQUALS",
                                            "EMPTY", "HASH", "DUP", "SPACED", "QUOTED_BLANKS"}));
}

TEST(EnvFile, UnreadableFilesGiveNoEntries) {
  TempDir dir;
  EXPECT_TRUE(_parse_env_file(dir / "missing.env").empty());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. One bad line discards the whole file, so even
  // GOOD=1 is not returned.
  write_text(dir / "bad.env", "GOOD=1\nBAD=\xff\xfe\n");
  EXPECT_TRUE(_parse_env_file(dir / "bad.env").empty());
  // A leading byte-order mark does not become part of the first key.
  write_text(dir / "bom.env", "\xEF\xBB\xBF" "FIRST=1\n");
  // The literal is split after \xBF because a hex escape takes in all hex digits that follow, and
  // the F of FIRST is one.
  EXPECT_EQ(lookup(_parse_env_file(dir / "bom.env"), "FIRST"), "1");
}

TEST(EnvFile, LoadKeepsVariablesAlreadySetUnlessOverriding) {
  TempDir dir;
  EnvGuard env;
  env.set("PLAID_SECRET", "");  // set, but to the empty text
  env.set("PLAID_CLIENT_ID", "from-shell");
  env.set("CORVANE_TEST_NEW_KEY", std::nullopt);
  write_text(dir / ".env", "PLAID_SECRET=file-secret\nPLAID_CLIENT_ID=file-id\nCORVANE_TEST_NEW_KEY=new\n");

  EXPECT_TRUE(load_env(dir / ".env"));
  EXPECT_STREQ(std::getenv("PLAID_SECRET"), "");
  EXPECT_STREQ(std::getenv("PLAID_CLIENT_ID"), "from-shell");
  EXPECT_STREQ(std::getenv("CORVANE_TEST_NEW_KEY"), "new");
  // The client id is set, but the empty PLAID_SECRET left in place by the load is enough to make
  // this false.
  EXPECT_FALSE(credentials_present());

  EXPECT_TRUE(load_env(dir / ".env", /*override=*/true));
  EXPECT_STREQ(std::getenv("PLAID_SECRET"), "file-secret");
  EXPECT_STREQ(std::getenv("PLAID_CLIENT_ID"), "file-id");
  EXPECT_TRUE(credentials_present());
}

TEST(EnvFile, MissingAndUnreadableFiles) {
  TempDir dir;
  EnvGuard env;
  env.set("CORVANE_TEST_KEY", std::nullopt);
  // The result tells whether there was a file to process, not whether any variable was set: false
  // here, true for the undecodable file below.
  EXPECT_FALSE(load_env(dir / "absent.env"));
  write_text(dir / "bad.env", "CORVANE_TEST_KEY=\xff\n");
  EXPECT_TRUE(load_env(dir / "bad.env"));  // processed, as an empty file
  EXPECT_EQ(std::getenv("CORVANE_TEST_KEY"), nullptr);
}

TEST(EnvFile, EmptyCredentialCountsAsAbsent) {
  TempDir dir;
  EnvGuard env;
  env.set("PLAID_CLIENT_ID", std::nullopt);
  env.set("PLAID_SECRET", std::nullopt);
  write_text(dir / ".env", "PLAID_CLIENT_ID=id\nPLAID_SECRET=\n");
  ASSERT_TRUE(load_env(dir / ".env"));
  // The pointer is checked first to show that "PLAID_SECRET=" does create the variable; the
  // credentials are refused because its value is empty.
  ASSERT_NE(std::getenv("PLAID_SECRET"), nullptr);
  EXPECT_FALSE(credentials_present());
}

TEST(EnvFile, EnvironmentName) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The fallback to "production" is chosen on the raw value, before trimming. Unset and "" take
  // it, while "   " passes as set and is then trimmed down to "".
  const Case cases[] = {
      {std::nullopt, "production"}, {"", "production"}, {"  SANDBOX \t", "sandbox"}, {"   ", ""}, {"Development", "development"},
  };
  for (const auto& c : cases) {
    env.set("PLAID_ENVIRONMENT", c.value);
    EXPECT_EQ(plaid_environment(), c.expected) << c.value.value_or("<unset>");
  }
  env.set("PLAID_ENVIRONMENT", std::nullopt);
  // With the variable unset, the name comes from the argument, which is trimmed and lowercased in
  // the same way.
  EXPECT_EQ(plaid_environment(" Sandbox "), "sandbox");
}

}  // namespace
}  // namespace corvane::banklink
