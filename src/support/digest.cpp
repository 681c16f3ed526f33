#include "quor_skill/support/digest.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace quor_skill {
namespace {

// binascii's texts for base64.b64decode(..., validate=True).
constexpr const char* ONLY_BASE64 = "Only base64 data is allowed";
constexpr const char* LEADING_PADDING = "Leading padding not allowed";
constexpr const char* EXCESS_PADDING = "Excess padding not allowed";
constexpr const char* EXCESS_DATA = "Excess data after padding";
constexpr const char* DISCONTINUOUS_PADDING = "Discontinuous padding not allowed";
constexpr const char* INCORRECT_PADDING = "Incorrect padding";

std::string to_hex(const unsigned char* data, unsigned length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0x0F];
  }
  return out;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  return to_hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// The strict mode of binascii.a2b_base64, step for step, so that every
// input fails or decodes as Python's does; a pad after a complete quantum
// ("YWJj=") is refused as current CPython refuses it.
std::string base64_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  unsigned left_char = 0;
  std::size_t data_chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      padding_started = true;
      // A pad where a quantum starts is never valid.
      if (quad_pos == 0) throw std::invalid_argument(i == 0 ? LEADING_PADDING : EXCESS_PADDING);
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (i + 1 < text.size()) throw std::invalid_argument(EXCESS_DATA);
        return out;
      }
      continue;
    }
    const int value = base64_value(c);
    if (value < 0) throw std::invalid_argument(ONLY_BASE64);
    if (padding_started) throw std::invalid_argument(DISCONTINUOUS_PADDING);
    pads = 0;
    ++data_chars;
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left_char = static_cast<unsigned>(value);
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<char>((left_char << 2) | (static_cast<unsigned>(value) >> 4)));
        left_char = static_cast<unsigned>(value) & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<char>((left_char << 4) | (static_cast<unsigned>(value) >> 2)));
        left_char = static_cast<unsigned>(value) & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<char>((left_char << 6) | static_cast<unsigned>(value)));
        left_char = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw std::invalid_argument(INCORRECT_PADDING);
  return out;
}

}  // namespace quor_skill
