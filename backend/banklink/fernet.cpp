/*
 * Builds and opens Fernet tokens with OpenSSL, along with the URL-safe base64 they are written in.
 * Encrypting lays out header, ciphertext and MAC in one buffer and encodes it. Both readers, of
 * the plaintext and of the time stamp, go through one check that decodes the token and compares
 * its MAC before anything in it is used. The object holds just the two key halves and its token
 * methods are const, so one instance serves many calls.
 */
#include "banklink/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "common/clock.h"

namespace corvane::banklink {

namespace {

constexpr unsigned char kVersion = 0x80;
// 25 bytes; the ciphertext starts at this offset.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMac = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<unsigned char, kMac> hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, kMac> out{};
  unsigned int len = 0;
  // HMAC returns null on failure. The length is checked too, so a short digest never passes as a
  // full one.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) ||
      len != kMac)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes: 32 bytes make 4 * (34 / 3) = 44
  // characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string std_form(text);
  std::size_t padding = 0;
  for (std::size_t i = 0; i < std_form.size(); ++i) {
    char& c = std_form[i];
    if (c == '=') {
      // Padding: at most two characters, only at the very end.
      if (i + 2 < std_form.size()) return std::nullopt;
      ++padding;
      continue;
    }
    // Once a '=' has been seen nothing but another may follow, so "ab=c" is refused.
    if (padding) return std::nullopt;
    // The standard characters '+' and '/' match no branch here and are refused, so just the
    // URL-safe alphabet gets through.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  if (padding > 2) return std::nullopt;
  std::string out(3 * (std_form.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_form.data()), static_cast<int>(std_form.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: a 44-character key
  // with one '=' decodes to 33 bytes and leaves 32.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Fernet::Fernet(std::string_view key) {
  auto raw = base64url_decode(key);
  if (!raw || raw->size() != 32) throw FernetKeyError("Fernet key must be 32 url-safe base64-encoded bytes.");
  std::copy(raw->begin(), raw->begin() + 16, signing_key_.begin());
  std::copy(raw->begin() + 16, raw->end(), encryption_key_.begin());
  // The decoded copy is wiped once both halves are stored. OPENSSL_cleanse is used because a plain
  // memset before release may be optimised away.
  OPENSSL_cleanse(raw->data(), raw->size());
}

// Copies of a Fernet hold their own key arrays, and each wipes its own.
Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes available");
  std::string key = base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("no random bytes available");
  auto now = clock::now_utc().time_since_epoch().count();
  // A clock set before the epoch gives time stamp 0; cast directly, a negative count would wrap to
  // a huge unsigned number.
  return encrypt_at(plaintext, static_cast<std::uint64_t>(now < 0 ? 0 : now), iv);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                               const std::array<unsigned char, 16>& iv) const {
  // Keeps the lengths within the int that the OpenSSL calls take, for the ciphertext as well as
  // the base64 text, which is a third longer.
  if (plaintext.size() > (std::size_t{1} << 30)) throw std::length_error("plaintext too long for one token");
  std::string data;
  data.reserve(kHeader + plaintext.size() + 16 + kMac);
  data.push_back(static_cast<char>(kVersion));
  // Most significant byte first: time stamp 258 ends in the bytes 0x01 0x02.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv.data()) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  // PKCS7 padding adds 1 to 16 bytes, so 5 bytes of plaintext become 16 and 16 become 32. One
  // extra block is therefore always enough room.
  std::vector<unsigned char> ct(plaintext.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), ct.data(), &len1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct.data() + len1, &len2) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  data.append(reinterpret_cast<const char*>(ct.data()), static_cast<std::size_t>(len1 + len2));

  // Has to come after the ciphertext is appended, since the MAC covers version, time stamp, IV and
  // ciphertext.
  auto mac = hmac_sha256(signing_key_, data);
  data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_encode(data);
}

std::string Fernet::verified_payload(std::string_view token) const {
  if (token.size() > (std::size_t{1} << 31)) throw InvalidToken();
  auto data = base64url_decode(token);
  // The shortest valid token holds one cipher block: 25 + 16 + 32 = 73 bytes. The size test stands
  // first because the later ones read the first byte and subtract from the size.
  if (!data || data->size() < kHeader + 16 + kMac || static_cast<unsigned char>((*data)[0]) != kVersion ||
      (data->size() - kHeader - kMac) % 16 != 0)
    throw InvalidToken();
  // A view into `data`, not a copy, so `data` must not be resized until the comparison below is
  // done.
  std::string_view signed_part(data->data(), data->size() - kMac);
  auto expected = hmac_sha256(signing_key_, signed_part);
  // Compares in constant time, so the duration does not tell how many leading MAC bytes were
  // right.
  if (CRYPTO_memcmp(expected.data(), data->data() + signed_part.size(), kMac) != 0) throw InvalidToken();
  // Drops the MAC; callers get header and ciphertext only.
  data->resize(signed_part.size());
  return std::move(*data);
}

std::uint64_t Fernet::extract_timestamp(std::string_view token) const {
  std::string data = verified_payload(token);
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  return ts;
}

std::string Fernet::decrypt(std::string_view token) const {
  std::string data = verified_payload(token);
  // The IV follows the version byte and the eight time stamp bytes.
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
  const auto* ct = reinterpret_cast<const unsigned char*>(data.data() + kHeader);
  int ct_len = static_cast<int>(data.size() - kHeader);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  std::string out(static_cast<std::size_t>(ct_len) + 16, '\0');
  int len1 = 0, len2 = 0;
  // The padding can still be wrong after the MAC matched, for instance when the encryption half of
  // the key differs. Callers see the same InvalidToken, and the partly written plaintext is wiped
  // first.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1, ct, ct_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw InvalidToken();
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

std::optional<std::string> Fernet::try_decrypt(std::string_view token) const {
  try {
    // Just InvalidToken becomes nullopt; a failing cipher set-up still reaches the caller as an
    // exception.
    return decrypt(token);
  } catch (const InvalidToken&) {
    return std::nullopt;
  }
}

}  // namespace corvane::banklink
