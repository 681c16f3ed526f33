// The portable identity profile of a local load: the top-level keys, the
// name, the description and the compatibility text of a normalised
// frontmatter, and the relaxation warnings of a load that tolerates
// violations.
//
// Under strict portability the first violation raises `LoadError`; otherwise
// every violation becomes a `Relaxation` (ref, code, fixed label, one-based
// position) and the published name falls back to the ref where the written
// name cannot be published. No message, record or log line carries
// frontmatter text.
//
//   RelaxationSink sink;
//   std::string name = validate_portable_identity(fm, "my-skill", &locations,
//                                                 {.strict = false, .sink = &sink});
//   ...  // every later check of the load passed
//   emit_relaxations(sink);  // one warning per record, in order
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "loader/local/records.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::loader::detail {

// Most code points of a name after NFKC, of a description and of a
// compatibility text as written.
inline constexpr std::size_t PORTABLE_NAME_MAX_LENGTH = 64;
inline constexpr std::size_t PORTABLE_DESCRIPTION_MAX_LENGTH = 1024;
inline constexpr std::size_t PORTABLE_COMPATIBILITY_MAX_LENGTH = 500;

// A letter and a colon.
inline constexpr std::size_t WINDOWS_DRIVE_PREFIX_LENGTH = 2;

// The top-level frontmatter keys the portable profile permits.
inline constexpr std::array<std::string_view, 6> PORTABLE_FRONTMATTER_FIELDS = {
    "name", "description", "license", "compatibility", "metadata", "allowed-tools"};

// The code of the load error a rejection raises when it is given none.
inline constexpr std::string_view DEFAULT_REJECTION_CODE = "invalid_document";


// A one-based position in SKILL.md; either part may be unknown.
struct RelaxationLocation {
  std::optional<long long> line;
  std::optional<long long> column;
};

// One portable-profile violation as a check reports it. `detail` is a fixed
// label and the only text that may reach the log; `message` and `code` serve
// only the strict error.
struct PortabilityViolation {
  std::string_view message;
  std::string_view code = DEFAULT_REJECTION_CODE;
  std::string_view detail;
  std::string_view field = {};
};

// Rejects (throws LoadError) or records one violation, by strictness mode.
using PortabilityRejector = std::function<void(const PortabilityViolation&)>;

struct PortableIdentityOptions {
  bool strict = true;
  RelaxationSink* sink = nullptr;  // none: relaxations are logged at once
};

// Checks the portable identity of a normalised frontmatter object for `ref`
// and returns the name the skill document publishes (never empty).
// `field_locations` may be null. Unknown top-level keys come first: strict,
// they raise LoadError "Nonportable Skill frontmatter: unexpected top-level
// fields <sorted keys>; move vendor-specific string values under metadata",
// code "nonportable_frontmatter", at the one-based position of the first
// sorted key (with the " at line L, column C" suffix when it has one);
// relaxed, they become one relaxation. Then the name, description and
// compatibility checks run in that order through one rejector; strict, their
// first violation raises LoadError with its fixed message, code
// "invalid_document" and no position.
std::string validate_portable_identity(const Json& frontmatter, std::string_view ref,
                                       const FieldLocations* field_locations = nullptr,
                                       PortableIdentityOptions options = {});

// The rejector of one validation: strict, it throws LoadError(message, code)
// without a position; relaxed, it records code "nonportable_identity" with the
// violation's detail at the one-based position of its field (none when the
// field has no location) through `warn_nonportable`, and returns.
PortabilityRejector make_portability_rejector(const FieldLocations& marks, std::string_view ref,
                                              RelaxationSink* sink, bool strict);

// Reports an absent, non-text or blank name, a name that is not portable after
// NFKC, a portable one that differs from the ref after NFKC, and a name that
// is over 64 code points after NFKC, control-carrying or path-shaped. Returns
// the whitespace-stripped name as written, or `ref` when the name is missing
// or cannot be published.
std::string check_portable_name(const Json& frontmatter, std::string_view ref,
                                const PortabilityRejector& reject);

// Reports an absent, non-text or blank description, or one over 1024 code
// points as written.
void check_portable_description(const Json& frontmatter, const PortabilityRejector& reject);

// Reports a compatibility value that is present, not null and not text, or
// text over 500 code points as written.
void check_portable_compatibility(const Json& frontmatter, const PortabilityRejector& reject);

// True when NFKC(name) has 1 to 64 code points, is lowercase, neither starts
// nor ends with "-", holds no "--", and has only alphanumeric code points and
// "-". Raw text may be passed; text that is not valid UTF-8 is never portable.
bool is_portable_skill_name(std::string_view name);

// True when the (NFKC) text holds a C0 control, DEL or a C1 control, U+2028,
// U+2029 or a format character (category Cf).
bool has_unsafe_name_characters(std::string_view normalized);

// True when the (NFKC) text holds "/" or a backslash, is "." or "..", or
// starts with a letter followed by ":".
bool is_path_shaped(std::string_view normalized);

// Records one relaxation: appended to `sink` when one is given, otherwise
// logged at once at warning level on "quor_skill.loader.local" with the ref
// (quoted), the code, the detail and, when both are known, line and column.
void warn_nonportable(std::string_view ref, std::string_view code, std::string_view detail,
                      RelaxationLocation location = {}, RelaxationSink* sink = nullptr);

// Logs every buffered relaxation, in order, once the skill has been admitted.
// The list is left as it is.
void emit_relaxations(const RelaxationSink& relaxations);

}  // namespace quor_skill::loader::detail
