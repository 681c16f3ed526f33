#include "quor_skill/metadata/skill_metadata.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "metadata/safe_loader.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "metadata/skill_metadata_internal.hpp"

namespace quor_skill::metadata::skill_metadata {

namespace {

using yaml::Value;
using yaml::ValueKind;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view OPENING = "---";
constexpr std::string_view CLOSING_HYPHENS = "\n---";
constexpr std::string_view TERMUX_PREFIX_PART = "com.termux/files/usr";
constexpr const char* NOT_A_MAPPING = "frontmatter must be a mapping";

struct PlatformName {
  std::string_view name;
  std::string_view prefix;
};
constexpr PlatformName PLATFORM_MAP[] = {{"macos", "darwin"}, {"linux", "linux"}, {"windows", "win32"}};

// Where the body begins: after the closing line found at `close` (the line
// feed before its hyphens), past the greedy white-space run that follows the
// hyphens, right after the last line feed of that run.
std::size_t body_start(std::string_view text, std::size_t close) {
  std::size_t pos = close + CLOSING_HYPHENS.size();
  std::size_t after_last_lf = pos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = next_code_point(text, next);
    if (!is_whitespace(cp)) break;
    if (cp == U'\n') after_last_lf = next;
    pos = next;
  }
  return after_last_lf;
}

// The text with every byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view sequence = text.substr(pos, length);
    if (sequence.size() == length && is_valid_utf8(sequence)) {
      out.append(sequence);
      pos += length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += 1;
    }
  }
  return out;
}

// The reading used when YAML fails: "key: value" lines, split at the first
// colon, both sides stripped; a later key replaces an earlier one. Text that
// is not UTF-8 (which YAML refuses) is read with U+FFFD for its bad bytes.
Value read_key_value_lines(std::string_view region) {
  const std::string repaired = is_valid_utf8(region) ? std::string() : replace_invalid_utf8(region);
  const std::string_view yaml_text = repaired.empty() ? region : std::string_view(repaired);
  Value mapping = Value::new_mapping();
  std::string_view rest = strip_whitespace(yaml_text);
  while (true) {
    const std::size_t lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      mapping.mapping().insert_or_assign(Value::str(std::string(strip_whitespace(piece.substr(0, colon)))),
                                         Value::str(std::string(strip_whitespace(piece.substr(colon + 1)))));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return mapping;
}

// One `platforms` entry against the running platform.
bool entry_admits(const std::string& text, bool termux) {
  const std::string lowered = to_lower(text);
  const std::string_view name = strip_whitespace(lowered);
  const std::string_view mapped = detail::map_platform_name(name);
  if (detail::RUNNING_PLATFORM.starts_with(mapped)) return true;
  return termux && (mapped == "linux" || mapped == "termux" || mapped == "android");
}

// The platform decision over the entries' texts; an entry that is not text
// is none: its Python text form ("None", "True", digits, brackets, ...) is
// neither a beginning of a platform identifier nor a Termux name, so it
// never matches.
bool entries_admit(const std::vector<std::optional<std::string>>& entries) {
  const bool termux = detail::is_termux();
  for (const auto& entry : entries) {
    if (entry && entry_admits(*entry, termux)) return true;
  }
  return false;
}

bool is_false(const Value& v) {
  switch (v.kind()) {
    case ValueKind::NONE: return true;
    case ValueKind::BOOLEAN: return !v.as_bool();
    case ValueKind::INTEGER: return v.as_int() == 0;
    case ValueKind::FLOATING: return v.as_float() == 0.0;
    case ValueKind::STR: return v.as_str().empty();
    case ValueKind::BYTES: return v.as_bytes().empty();
    case ValueKind::LIST: return v.list().empty();
    case ValueKind::MAPPING: return v.mapping().empty();
    case ValueKind::SET: return v.set().empty();
    case ValueKind::TUPLE: return v.tuple().empty();
    default: return false;  // a big int is never zero; dates are true
  }
}

bool is_false(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return v.get_binary().empty();
    default: return v.empty();  // arrays and objects
  }
}

std::optional<std::string> text_of(const Value& v) {
  if (v.is_str()) return v.as_str();
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

Value yaml_load(std::string_view content) { return metadata::detail::safe_load(content); }

ParsedFrontmatter parse_frontmatter(std::string_view content) {
  std::string_view text = content;
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  ParsedFrontmatter result;
  // The framing is the loader's, so the region parsed here is exactly the one
  // its structural guard has bounded.
  const std::optional<std::string_view> region = detail::frontmatter_region(text);
  if (!text.starts_with(OPENING) || !region) {
    result.body = std::string(text);
    return result;
  }
  const std::size_t close = static_cast<std::size_t>(region->data() - text.data()) + region->size();
  result.body = std::string(text.substr(body_start(text, close)));
  try {
    Value loaded = yaml_load(*region);
    if (loaded.kind() == ValueKind::MAPPING) {
      result.frontmatter = std::move(loaded);
    } else {
      yaml::release_graph(loaded);
    }
  } catch (const std::exception&) {
    result.frontmatter = read_key_value_lines(*region);
  }
  return result;
}

bool skill_matches_platform_list(const Value& platforms) {
  if (is_false(platforms)) return true;
  std::vector<std::optional<std::string>> entries;
  if (platforms.kind() == ValueKind::LIST) {
    for (const Value& entry : platforms.list()) entries.push_back(text_of(entry));
  } else {
    entries.push_back(text_of(platforms));
  }
  return entries_admit(entries);
}

bool skill_matches_platform_list(const Json& platforms) {
  if (is_false(platforms)) return true;
  std::vector<std::optional<std::string>> entries;
  if (platforms.is_array()) {
    for (const Json& entry : platforms) entries.push_back(text_of(entry));
  } else {
    entries.push_back(text_of(platforms));
  }
  return entries_admit(entries);
}

bool skill_matches_platform(const Value& frontmatter) {
  if (frontmatter.kind() != ValueKind::MAPPING) throw TypeError(NOT_A_MAPPING);
  const Value* platforms = frontmatter.mapping().find(std::string_view("platforms"));
  return skill_matches_platform_list(platforms != nullptr ? *platforms : Value::none());
}

bool skill_matches_platform(const Json& frontmatter) {
  if (!frontmatter.is_object()) throw TypeError(NOT_A_MAPPING);
  auto it = frontmatter.find("platforms");
  return skill_matches_platform_list(it != frontmatter.end() ? *it : Json());
}

namespace detail {

std::string_view map_platform_name(std::string_view name) noexcept {
  for (const auto& entry : PLATFORM_MAP) {
    if (entry.name == name) return entry.prefix;
  }
  return name;
}

std::optional<std::string_view> frontmatter_region(std::string_view content) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  constexpr std::string_view DELIMITER = "---";
  if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
  if (!content.starts_with(DELIMITER)) return std::nullopt;
  const std::size_t start = DELIMITER.size();
  for (std::size_t lf = content.find('\n', start); lf != std::string_view::npos; lf = content.find('\n', lf + 1)) {
    if (content.substr(lf + 1, DELIMITER.size()) != DELIMITER) continue;
    // Closes when the run of white space after the hyphens holds an LF.
    std::size_t pos = lf + 1 + DELIMITER.size();
    while (pos < content.size()) {
      std::size_t next = pos;
      const char32_t cp = next_code_point(content, next);
      if (!is_whitespace(cp)) break;
      if (cp == U'\n') return content.substr(start, lf - start);
      pos = next;
    }
  }
  return std::nullopt;
}

bool is_termux() {
  const char* prefix = std::getenv("PREFIX");
  const std::string_view prefix_text = prefix != nullptr ? prefix : "";
  const char* version = std::getenv("TERMUX_VERSION");
  if (version != nullptr && *version != '\0') return true;
  return prefix_text.find(TERMUX_PREFIX_PART) != std::string_view::npos;
}

}  // namespace detail

}  // namespace quor_skill::metadata::skill_metadata
