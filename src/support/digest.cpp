/*
 * Computes SHA-256 through an OpenSSL digest context and returns it as lower-case hex. The
 * constructor allocates and starts the context, each update feeds it more bytes, and hex_digest
 * finishes it. The one-shot function runs the same three steps on a local object.
 */
#include "support/digest.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace quor_skill {
namespace {

std::string to_hex(const unsigned char* data, unsigned length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (unsigned i = 0; i < length; ++i) {
    // The high four bits come first, so the byte 0xBA becomes "ba".
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0x0F];
  }
  return out;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context is released here;
    // freeing null does nothing.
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

}  // namespace quor_skill
