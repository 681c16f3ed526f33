// Resource summary entry point, suffix dispatch, plain text and the line
// pieces every extractor builds on.
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "loader/summaries/summaries_internal.hpp"
#include "quor_skill/loader/summaries.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader {
namespace detail {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view DECORATIVE_CHARS = " \t#/+-=*~_";

struct DispatchRow {
  std::string_view suffix;
  Extractor extractor;
};

std::string hash_comment_default(std::string_view text) { return hash_comment_summary(text); }

const std::array<DispatchRow, 7>& dispatch_table() {
  static const std::array<DispatchRow, 7> table{{
      {".py", &python_summary},
      {".sh", &hash_comment_default},
      {".bash", &hash_comment_default},
      {".rb", &hash_comment_default},
      {".js", &c_style_comment_summary},
      {".ts", &c_style_comment_summary},
      {".md", &markdown_summary},
  }};
  return table;
}

// Byte length of the line boundary at `pos` of valid UTF-8, 0 when none.
std::size_t boundary_length(std::string_view text, std::size_t pos) noexcept {
  const auto byte = static_cast<unsigned char>(text[pos]);
  switch (byte) {
    case 0x0D:
      return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0xC2:  // U+0085
      return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[pos + 2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Whether `data` can be summarised: no zero byte and strict UTF-8. Whole
// files of ASCII, the common case, take one pass of 32 bytes at a time, each
// word tested at once for a high bit and a zero byte; from the first block
// holding either, the rest is searched for a zero byte and validated (a
// block boundary inside ASCII never splits a character).
bool is_text_to_summarise(std::string_view data) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  constexpr std::size_t WORDS = 4;
  constexpr std::size_t BLOCK = WORDS * sizeof(std::uint64_t);
  std::size_t pos = 0;
  for (; pos + BLOCK <= data.size(); pos += BLOCK) {
    std::uint64_t words[WORDS];
    std::memcpy(words, data.data() + pos, BLOCK);
    std::uint64_t flags = 0;
    // (w - ONES) & ~w has a high bit set exactly when w holds a zero byte.
    for (const std::uint64_t w : words) flags |= w | ((w - ONES) & ~w);
    if ((flags & HIGHS) != 0) break;
  }
  const std::string_view rest = data.substr(pos);
  return std::memchr(rest.data(), '\0', rest.size()) == nullptr && is_valid_utf8(rest);
}

}  // namespace

std::optional<std::string_view> LineCursor::next() noexcept {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  for (std::size_t i = start; i < text_.size(); ++i) {
    if (const std::size_t boundary = boundary_length(text_, i)) {
      pos_ = i + boundary;
      return text_.substr(start, i - start);
    }
  }
  pos_ = text_.size();
  return text_.substr(start);
}

std::string resource_suffix(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  std::string suffix(last.substr(dot));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix;
}

Extractor extractor_for(std::string_view suffix) noexcept {
  for (const DispatchRow& row : dispatch_table()) {
    if (row.suffix == suffix) return row.extractor;
  }
  return &text_summary;
}

std::string run_extractor(Extractor extractor, std::string_view text) {
  try {
    return extractor(text);
  } catch (const std::invalid_argument&) {
    // Malformed content the extractor cannot interpret: no summary.
    return "";
  }
}

std::string text_summary(std::string_view text) {
  LineCursor lines(text);
  while (auto line = lines.next()) {
    const std::string_view stripped = strip_whitespace(*line);
    if (!stripped.empty()) return std::string(stripped);
  }
  return "";
}

bool is_decorative_separator(std::string_view body) {
  const std::string_view stripped = strip_whitespace(body);
  if (stripped.empty()) return false;
  return stripped.find_first_not_of(DECORATIVE_CHARS) == std::string_view::npos;
}

}  // namespace detail

std::string summarize_resource(std::string_view path, std::string_view data) {
  if (data.empty() || !detail::is_text_to_summarise(data)) return "";
  std::string_view text = data;
  if (text.starts_with(detail::BYTE_ORDER_MARK)) text.remove_prefix(detail::BYTE_ORDER_MARK.size());

  const std::string summary =
      detail::run_extractor(detail::extractor_for(detail::resource_suffix(path)), text);
  const std::string_view stripped = strip_whitespace(summary);
  return std::string(stripped.substr(0, byte_offset_of(stripped, SUMMARY_MAX_CHARS)));
}

}  // namespace quor_skill::loader
