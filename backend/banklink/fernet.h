// Fernet tokens: authenticated symmetric encryption of short secrets in the
// published format, so tokens written by other implementations read here and
// the other way round.
//
//   token = base64url( 0x80 | timestamp (8 bytes, big-endian seconds)
//                      | IV (16 bytes) | AES-128-CBC ciphertext (PKCS7)
//                      | HMAC-SHA256 over everything before it )
//
// The key is the URL-safe base64 form, with "=" padding, of 32 bytes: the
// first 16 sign, the last 16 encrypt. Decryption checks no time-to-live.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::banklink {

// The key text is not a Fernet key.
class FernetKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The token is malformed, was made with another key, or was changed.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("Invalid Fernet token") {}
};

class Fernet {
 public:
  // Throws FernetKeyError unless `key` is the URL-safe base64 text (with
  // padding) of exactly 32 bytes.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // Encrypts with the program clock's time and a fresh random IV.
  std::string encrypt(std::string_view plaintext) const;
  // Encrypts with a given time stamp and IV (for reproducible tokens).
  std::string encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                         const std::array<unsigned char, 16>& iv) const;

  // The plaintext bytes; throws InvalidToken.
  std::string decrypt(std::string_view token) const;
  // The plaintext, or nullopt when the token does not verify.
  std::optional<std::string> try_decrypt(std::string_view token) const;

  // The time stamp the token carries; throws InvalidToken for a malformed
  // token (the signature is checked first).
  std::uint64_t extract_timestamp(std::string_view token) const;

  // A new random key.
  static std::string generate_key();

 private:
  std::string verified_payload(std::string_view token) const;

  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

// URL-safe base64 with "=" padding.
std::string base64url_encode(std::string_view bytes);
// Strict decoding: URL-safe alphabet, length a multiple of four, padding only
// at the end. nullopt for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvane::banklink
