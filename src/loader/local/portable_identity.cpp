#include "loader/local/portable_identity.hpp"

#include <algorithm>
#include <vector>

#include <spdlog/logger.h>

#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/logging.hpp"
#include "support/text.hpp"
#include "support/unicode_data.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr std::string_view LOGGER_NAME = "quor_skill.loader.local";

constexpr char RELAXED_WITH_LOCATION_FORMAT[] =
    "Skill {} loaded with relaxed portability ({}: {}) at line {}, column {}";
constexpr char RELAXED_FORMAT[] = "Skill {} loaded with relaxed portability ({}: {})";

constexpr std::string_view NONPORTABLE_IDENTITY = "nonportable_identity";
constexpr std::string_view NONPORTABLE_FRONTMATTER = "nonportable_frontmatter";

constexpr std::string_view UNEXPECTED_FIELDS_MESSAGE =
    "Nonportable Skill frontmatter: unexpected top-level fields ";
constexpr std::string_view UNEXPECTED_FIELDS_ADVICE =
    "; move vendor-specific string values under metadata";
constexpr std::string_view UNEXPECTED_FIELDS_DETAIL = "unexpected top-level fields";

constexpr std::string_view NAME_FIELD = "name";
constexpr std::string_view NAME_REQUIRED_MESSAGE = "Skill frontmatter name is required";
constexpr std::string_view NAME_REQUIRED_DETAIL = "name is missing or empty";
constexpr std::string_view NAME_NOT_PORTABLE_MESSAGE =
    "Skill frontmatter name must be a 1-64 character lowercase Unicode alphanumeric/hyphen "
    "identifier";
constexpr std::string_view NAME_NOT_PORTABLE_DETAIL = "name is not a portable identifier";
constexpr std::string_view NAME_MISMATCH_MESSAGE =
    "Skill frontmatter name must match directory name ";
constexpr std::string_view NAME_MISMATCH_DETAIL = "name does not match the directory name";
constexpr std::string_view NAME_UNPUBLISHABLE_MESSAGE =
    "Skill frontmatter name is unbounded, control-carrying or path-shaped";
constexpr std::string_view NAME_UNPUBLISHABLE_DETAIL =
    "name is unbounded, control-carrying or path-shaped";

constexpr std::string_view DESCRIPTION_FIELD = "description";
constexpr std::string_view DESCRIPTION_REQUIRED_MESSAGE =
    "Skill frontmatter description is required";
constexpr std::string_view DESCRIPTION_REQUIRED_DETAIL = "description is missing or empty";
constexpr std::string_view DESCRIPTION_TOO_LONG_DETAIL =
    "description exceeds the portable length limit";

constexpr std::string_view COMPATIBILITY_FIELD = "compatibility";
constexpr std::string_view COMPATIBILITY_NOT_TEXT_MESSAGE =
    "Skill frontmatter compatibility must be a string";
constexpr std::string_view COMPATIBILITY_NOT_TEXT_DETAIL = "compatibility is not a string";
constexpr std::string_view COMPATIBILITY_TOO_LONG_DETAIL =
    "compatibility exceeds the portable length limit";

std::string at_most_message(std::string_view field, std::size_t limit) {
  return "Skill frontmatter " + std::string(field) + " must be at most " + std::to_string(limit) +
         " characters";
}

const std::shared_ptr<spdlog::logger>& local_logger() {
  static const auto logger = module_logger(LOGGER_NAME);
  return logger;
}

// The value of a top-level key; null when the key is absent.
const Json* field_value(const Json& frontmatter, std::string_view key) {
  if (!frontmatter.is_object()) return nullptr;
  auto it = frontmatter.find(key);
  if (it == frontmatter.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text field that is present and not blank, or null.
const std::string* nonblank_text(const Json& frontmatter, std::string_view key) {
  const Json* value = field_value(frontmatter, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  if (is_blank(text)) return nullptr;
  return &text;
}

// Zero-based file position of a key -> display position.
RelaxationLocation one_based_location(const FieldLocations& marks, std::string_view key) {
  auto it = marks.find(key);
  if (it == marks.end()) return {};
  return {it->second.line + 1, it->second.column + 1};
}

bool is_letter(char32_t cp) {
  return general_category(cp).front() == 'L';
}

void check_unknown_fields(const Json& frontmatter, std::string_view ref, const FieldLocations& marks,
                          const PortableIdentityOptions& options) {
  if (!frontmatter.is_object()) return;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : frontmatter.items()) {
    if (std::find(PORTABLE_FRONTMATTER_FIELDS.begin(), PORTABLE_FRONTMATTER_FIELDS.end(), key) ==
        PORTABLE_FRONTMATTER_FIELDS.end()) {
      unknown.push_back(key);
    }
  }
  if (unknown.empty()) return;
  // Byte order of UTF-8 is code-point order.
  std::sort(unknown.begin(), unknown.end());
  RelaxationLocation location = one_based_location(marks, unknown.front());
  if (!options.strict) {
    warn_nonportable(ref, NONPORTABLE_FRONTMATTER, UNEXPECTED_FIELDS_DETAIL, location, options.sink);
    return;
  }
  std::string message(UNEXPECTED_FIELDS_MESSAGE);
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    if (i > 0) message += ", ";
    message += unknown[i];
  }
  message += UNEXPECTED_FIELDS_ADVICE;
  if (location.line && location.column) {
    message += " at line " + std::to_string(*location.line) + ", column " +
               std::to_string(*location.column);
  }
  throw LoadError(std::move(message), {.code = std::string(NONPORTABLE_FRONTMATTER),
                                       .line = location.line,
                                       .column = location.column});
}

}  // namespace

std::string validate_portable_identity(const Json& frontmatter, std::string_view ref,
                                       const FieldLocations* field_locations,
                                       PortableIdentityOptions options) {
  static const FieldLocations no_locations;
  const FieldLocations& marks = field_locations != nullptr ? *field_locations : no_locations;
  PortabilityRejector reject = make_portability_rejector(marks, ref, options.sink, options.strict);
  check_unknown_fields(frontmatter, ref, marks, options);
  std::string name = check_portable_name(frontmatter, ref, reject);
  check_portable_description(frontmatter, reject);
  check_portable_compatibility(frontmatter, reject);
  return name;
}

PortabilityRejector make_portability_rejector(const FieldLocations& marks, std::string_view ref,
                                              RelaxationSink* sink, bool strict) {
  if (strict) {
    return [](const PortabilityViolation& violation) {
      throw LoadError(std::string(violation.message), {.code = std::string(violation.code),
                                                       .line = std::nullopt,
                                                       .column = std::nullopt});
    };
  }
  // A rejector may outlive its arguments: it keeps its own copies.
  return [marks, ref = std::string(ref), sink](const PortabilityViolation& violation) {
    // The message and code serve the strict error only; a relaxation of a
    // field check is always "nonportable_identity".
    warn_nonportable(ref, NONPORTABLE_IDENTITY, violation.detail,
                     one_based_location(marks, violation.field), sink);
  };
}

std::string check_portable_name(const Json& frontmatter, std::string_view ref,
                                const PortabilityRejector& reject) {
  const std::string* name = nonblank_text(frontmatter, NAME_FIELD);
  if (name == nullptr) {
    reject({.message = NAME_REQUIRED_MESSAGE, .detail = NAME_REQUIRED_DETAIL, .field = NAME_FIELD});
    return std::string(ref);
  }
  const std::string_view stripped = strip_whitespace(*name);
  const std::string normalized = nfkc(stripped);
  if (!is_portable_skill_name(normalized)) {
    reject({.message = NAME_NOT_PORTABLE_MESSAGE,
            .detail = NAME_NOT_PORTABLE_DETAIL,
            .field = NAME_FIELD});
  } else if (normalized != nfkc(ref)) {
    const std::string message = std::string(NAME_MISMATCH_MESSAGE) + quoted(ref);
    reject({.message = message, .detail = NAME_MISMATCH_DETAIL, .field = NAME_FIELD});
  }
  if (code_point_length(normalized) > PORTABLE_NAME_MAX_LENGTH ||
      has_unsafe_name_characters(normalized) || is_path_shaped(normalized)) {
    reject({.message = NAME_UNPUBLISHABLE_MESSAGE,
            .detail = NAME_UNPUBLISHABLE_DETAIL,
            .field = NAME_FIELD});
    return std::string(ref);
  }
  return std::string(stripped);
}

void check_portable_description(const Json& frontmatter, const PortabilityRejector& reject) {
  const std::string* description = nonblank_text(frontmatter, DESCRIPTION_FIELD);
  if (description == nullptr) {
    reject({.message = DESCRIPTION_REQUIRED_MESSAGE,
            .detail = DESCRIPTION_REQUIRED_DETAIL,
            .field = DESCRIPTION_FIELD});
    return;
  }
  if (code_point_length(*description) > PORTABLE_DESCRIPTION_MAX_LENGTH) {
    const std::string message = at_most_message(DESCRIPTION_FIELD, PORTABLE_DESCRIPTION_MAX_LENGTH);
    reject({.message = message, .detail = DESCRIPTION_TOO_LONG_DETAIL, .field = DESCRIPTION_FIELD});
  }
}

void check_portable_compatibility(const Json& frontmatter, const PortabilityRejector& reject) {
  const Json* compatibility = field_value(frontmatter, COMPATIBILITY_FIELD);
  if (compatibility == nullptr) return;
  if (!compatibility->is_string()) {
    reject({.message = COMPATIBILITY_NOT_TEXT_MESSAGE,
            .detail = COMPATIBILITY_NOT_TEXT_DETAIL,
            .field = COMPATIBILITY_FIELD});
    return;
  }
  if (code_point_length(compatibility->get_ref<const std::string&>()) >
      PORTABLE_COMPATIBILITY_MAX_LENGTH) {
    const std::string message =
        at_most_message(COMPATIBILITY_FIELD, PORTABLE_COMPATIBILITY_MAX_LENGTH);
    reject({.message = message,
            .detail = COMPATIBILITY_TOO_LONG_DETAIL,
            .field = COMPATIBILITY_FIELD});
  }
}

bool is_portable_skill_name(std::string_view name) {
  // Undecodable names (directory entries, say) hold no alphanumeric there.
  if (!is_valid_utf8(name)) return false;
  const std::string n = nfkc(name);
  const std::size_t length = code_point_length(n);
  if (length < 1 || length > PORTABLE_NAME_MAX_LENGTH) return false;
  if (to_lower(n) != n) return false;
  if (n.front() == '-' || n.back() == '-') return false;
  if (n.find("--") != std::string::npos) return false;
  std::size_t pos = 0;
  while (pos < n.size()) {
    const char32_t cp = next_code_point(n, pos);
    if (cp != U'-' && !is_alnum(cp)) return false;
  }
  return true;
}

bool has_unsafe_name_characters(std::string_view normalized) {
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    const char32_t cp = next_code_point(normalized, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
        general_category(cp) == "Cf") {
      return true;
    }
  }
  return false;
}

bool is_path_shaped(std::string_view normalized) {
  if (normalized.find('/') != std::string_view::npos) return true;
  if (normalized.find('\\') != std::string_view::npos) return true;
  if (normalized == "." || normalized == "..") return true;
  if (code_point_length(normalized) < WINDOWS_DRIVE_PREFIX_LENGTH) return false;
  std::size_t pos = 0;
  const char32_t first = next_code_point(normalized, pos);
  const char32_t second = next_code_point(normalized, pos);
  return second == U':' && is_letter(first);
}

void warn_nonportable(std::string_view ref, std::string_view code, std::string_view detail,
                      RelaxationLocation location, RelaxationSink* sink) {
  if (sink != nullptr) {
    sink->push_back(Relaxation{.ref = std::string(ref),
                               .code = std::string(code),
                               .detail = std::string(detail),
                               .line = location.line,
                               .column = location.column});
    return;
  }
  const auto& logger = local_logger();
  // The quoted ref is built only for a record that will be emitted.
  if (!logger->should_log(spdlog::level::warn)) return;
  if (location.line && location.column) {
    logger->warn(RELAXED_WITH_LOCATION_FORMAT, quoted(ref), code, detail, *location.line,
                 *location.column);
  } else {
    logger->warn(RELAXED_FORMAT, quoted(ref), code, detail);
  }
}

void emit_relaxations(const RelaxationSink& relaxations) {
  for (const Relaxation& relaxation : relaxations) {
    warn_nonportable(relaxation.ref, relaxation.code, relaxation.detail,
                     {relaxation.line, relaxation.column});
  }
}

}  // namespace quor_skill::loader::detail
