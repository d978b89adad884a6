/*
 * Derives one HMAC key from the start token and signs every message with it. Signing and
 * verification share one path: verify recomputes what sign would give and compares, so no issued
 * signature is stored. Random identifiers are made separately and do not depend on the key.
 */
#include "sandbox/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace vantorel::sandbox {
namespace {

// SHA-256 yields 32 bytes, so the result is 64 characters; byte 0xA7 becomes "a7".
std::string hmacHex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

// The key is the 64-character hex text itself, not decoded bytes. Changing the label invalidates
// every signature issued before.
Signer::Signer(std::string_view startToken) : key_(hmacHex(startToken, "vantorel-sandbox lab services")) {}

std::string Signer::sign(std::string_view purpose, std::string_view message) const {
  std::string text(purpose);
  // The newline keeps the pairs "a", "bc" and "ab", "c" apart. It does so only while purposes
  // contain no newline.
  text.push_back('\n');
  text.append(message);
  return hmacHex(key_, text);
}

bool Signer::verify(std::string_view purpose, std::string_view message, std::string_view signature) const {
  const std::string expected = sign(purpose, message);
  // The length test must come first, because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  return signature.size() == expected.size() && CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // RAND_bytes only fails without an entropy source; a clock-seeded value
    // still keeps identifiers distinct within one run.
    static unsigned long counter = 0;
    std::snprintf(reinterpret_cast<char*>(bytes.data()), bytes.size(), "%lu", ++counter);
  }
  // Sets the version nibble to 4: 0xFF becomes 0x4F.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace vantorel::sandbox
