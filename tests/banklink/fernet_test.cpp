#include "banklink/fernet.h"

#include <gtest/gtest.h>

namespace corvane::banklink {
namespace {

// The published Fernet test vector ("generate" and "verify").
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

std::array<unsigned char, 16> vector_iv() {
  std::array<unsigned char, 16> iv{};
  for (unsigned i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  return iv;
}

TEST(Fernet, PublishedVector) {
  Fernet f(kVectorKey);
  // Our encryption reproduces the published token byte for byte...
  EXPECT_EQ(f.encrypt_at("hello", kVectorTime, vector_iv()), kVectorToken);
  // ...and the published token decrypts here, decades after its time stamp
  // (no time-to-live is checked).
  EXPECT_EQ(f.decrypt(kVectorToken), "hello");
  EXPECT_EQ(f.extract_timestamp(kVectorToken), kVectorTime);
  // A token from our own random IV and the clock also reads back.
  EXPECT_EQ(Fernet(kVectorKey).decrypt(f.encrypt("hello")), "hello");
}

TEST(Fernet, RoundTripsAnyPlaintext) {
  Fernet f(Fernet::generate_key());
  for (std::string plain : {std::string(), std::string("0123456789abcdef"), std::string("access-production-\xc3\xa9"),
                            std::string(1000, 'x'), std::string("\0\x01\xff", 3)}) {
    std::string token = f.encrypt(plain);
    EXPECT_EQ(f.decrypt(token), plain);
    EXPECT_EQ(token.find_first_of("+/"), std::string::npos) << "URL-safe alphabet only";
  }
  EXPECT_NE(f.encrypt("same"), f.encrypt("same")) << "a fresh IV per token";
}

TEST(Fernet, TamperedOrForeignTokensAreRefused) {
  Fernet f(kVectorKey);
  std::string token = kVectorToken;
  auto with_char = [&](std::size_t pos, char c) {
    std::string t = token;
    t[pos] = c;
    return t;
  };
  const std::string cases[] = {
      with_char(40, token[40] == 'A' ? 'B' : 'A'),  // ciphertext changed
      with_char(token.size() - 5, token[token.size() - 5] == 'A' ? 'B' : 'A'),  // tag changed
      with_char(0, 'h'),                                   // version byte changed
      with_char(9, token[9] == 'A' ? 'B' : 'A'),           // time stamp changed
      token.substr(0, token.size() - 4),                   // truncated
      token + "AAAA",                                      // extended
      with_char(20, '+'),                                  // not the URL-safe alphabet
      with_char(20, '='),                                  // padding inside
      "",
      "gAAAAA==",
  };
  for (const auto& t : cases) {
    EXPECT_THROW(f.decrypt(t), InvalidToken) << t;
    EXPECT_FALSE(f.try_decrypt(t)) << t;
  }
  // The right token under another key.
  EXPECT_THROW(Fernet(Fernet::generate_key()).decrypt(token), InvalidToken);
}

TEST(Fernet, KeysMustBe32UrlSafeBytes) {
  const std::string bad_keys[] = {
      "",
      "short",
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",      // padding missing
      "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",     // standard alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 36 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",          // 30 bytes
  };
  for (const auto& k : bad_keys) EXPECT_THROW(Fernet{k}, FernetKeyError) << k;
  EXPECT_EQ(Fernet::generate_key().size(), 44u);
}

TEST(Fernet, Base64UrlCodec) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9*", "+/8="}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace corvane::banklink
