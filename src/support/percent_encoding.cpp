/*
 * Percent-encodes raw bytes and builds file URIs from paths. The encoder works byte by byte, so a
 * multi-byte UTF-8 character becomes one escape per byte.
 */
#include "quor_skill/support/percent_encoding.hpp"

namespace quor_skill {
namespace {

constexpr std::string_view FILE_SCHEME = "file://";

constexpr bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Unsigned, because a negative char would give a bad index into HEX below; byte 0xE9 splits
    // into 14 and 9 and becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || safe.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string file_uri(std::string_view absolute_path) {
  std::string uri(FILE_SCHEME);
  uri += percent_encode(absolute_path);
  return uri;
}

}  // namespace quor_skill
