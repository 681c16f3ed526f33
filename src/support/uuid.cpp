/*
 * Draws 16 bytes from OpenSSL's generator, stamps the UUID version and variant bits over them and
 * returns 32 lowercase hex digits without dashes; a generator failure throws.
 */
#include "quor_skill/support/uuid.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace quor_skill {
namespace {

constexpr const char* NO_RANDOM_BYTES = "the random generator could not supply a UUID";

}  // namespace

std::string uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error(NO_RANDOM_BYTES);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0x4A fills its two places with "4a".
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace quor_skill
