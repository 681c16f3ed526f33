/*
 * Reads SKILL.md under a byte limit and turns its text into normalized frontmatter, instructions
 * and a name. load_skill_md yields text already checked as UTF-8, and validate_skill_md takes such
 * text through a structure check, the provider's parser, normalization and the naming rules. The
 * two parser factories adapt the built-in frontmatter parsers to the one result shape that
 * validation consumes. Departures that are tolerated do not fail the load: they gather in the
 * result's relaxations in the order they are met.
 */
#include "loader/local/skill_md.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "loader/local/bounded_read.hpp"
#include "loader/local/cancel.hpp"
#include "loader/local/frontmatter_common.hpp"
#include "loader/local/frontmatter_parse.hpp"
#include "loader/local/local_constants.hpp"
#include "loader/local/portable_identity.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* NOT_UTF8_MESSAGE = "SKILL.md is not valid UTF-8: ";
constexpr const char* ENCODING_ERROR_CODE = "encoding_error";
constexpr const char* EMPTY_INSTRUCTIONS_MESSAGE = "SKILL.md instructions cannot be empty";
constexpr const char* RECOVERY_CODE = "nonportable_frontmatter";
constexpr const char* RECOVERY_DETAIL = "compatibility scalar required quoting";
constexpr const char* PARSER_RELAXATION_DETAIL = "frontmatter is outside the portable profile";
constexpr const char* DEFERRED_REF_CODE = "nonportable_identity";
constexpr const char* DEFERRED_REF_DETAIL = "ref is not a portable skill name";
constexpr const char* NOT_A_MAPPING_MESSAGE = "metadata parser must return a frontmatter mapping";

MetadataParseResult as_metadata_result(FrontmatterParseResult parsed) {
  MetadataParseResult result;
  result.frontmatter = parsed.frontmatter.mapping_value();
  result.instructions = std::move(parsed.instructions);
  FrontmatterFieldLocations locations;
  // Each position becomes a (line, column) pair, the order as_field_locations relies on when it
  // turns first and second back into a FieldLocation.
  for (const auto& [key, at] : parsed.frontmatter.field_locations) locations.emplace(key, std::pair{at.line, at.column});
  result.field_locations = std::move(locations);
  if (const auto& relaxation = parsed.frontmatter.relaxation) {
    result.relaxation = MetadataRelaxation{relaxation->code, relaxation->line, relaxation->column};
  }
  return result;
}

FieldLocations as_field_locations(const FrontmatterFieldLocations& locations) {
  FieldLocations converted;
  for (const auto& [key, at] : locations) converted.emplace(key, FieldLocation{at.first, at.second});
  return converted;
}

// A parsed tree may hold a cycle (an alias inside its own collection); it
// is broken once the tree is no longer needed, on every path.
struct ParsedTreeRelease {
  const yaml::Value& root;
  ~ParsedTreeRelease() { yaml::release_graph(root); }
};

}  // namespace

MetadataParser strict_metadata_parser() {
  // Parsing happens when the returned function is called, so a parse failure surfaces in
  // validate_skill_md, where recovery can catch it.
  return [](std::string_view content) { return as_metadata_result(default_parse_frontmatter(content)); };
}

MetadataParser lenient_metadata_parser() {
  return [](std::string_view content) { return as_metadata_result(lenient_parse_frontmatter(content)); };
}

std::string load_skill_md(const LoadLimits& limits, int skill_fd, const std::stop_token* cancel,
                          const FileSystemBackend& fs) {
  check_cancelled(cancel);
  std::string data;
  try {
    // The view is copied into `data` within this statement, before the temporary buffer it points
    // into is destroyed.
    data = read_bounded(skill_fd, {std::string(SKILL_MD_NAME)}, limits.max_skill_md_bytes, SKILL_MD_NAME, cancel, fs)
               .view();
  } catch (LoadError& error) {
    at_site(error, RaiseSite::SKILL_FILE);
    throw;
  }
  try {
    // Bytes that are not UTF-8 become a LoadError that keeps the decoding error as its cause, so
    // callers see one error type for a bad document.
    validate_utf8(data);
  } catch (const UnicodeDecodeError& error) {
    LoadError converted = coded_error(NOT_UTF8_MESSAGE + std::string(error.what()), ENCODING_ERROR_CODE);
    converted.set_cause(std::current_exception());
    throw at_site(std::move(converted), RaiseSite::SKILL_FILE);
  }
  return data;
}

ValidatedSkillMd validate_skill_md(const LocalSkillProvider& provider, std::string_view content, std::string_view ref,
                                   const LoadLimits& limits, const std::stop_token* cancel,
                                   bool deferred_ref_warning) {
  // Runs before the parser, so a document whose structure exceeds the limits is rejected without
  // being parsed.
  reject_unbounded_frontmatter_structure(content, limits, cancel);
  ValidatedSkillMd validated;
  const MetadataParser& parse = provider.metadata_parser();

  MetadataParseResult parsed;
  try {
    parsed = parse(content);
  } catch (const LoadError& first) {
    // A second attempt needs both the provider's consent and a rewritten text; without either, the
    // first error goes on unchanged.
    if (!provider.recovers_compatibility_scalar()) throw;
    std::optional<std::string> recovered = recover_compatibility_scalar(content, first);
    if (!recovered) throw;
    // The rewritten text is a new parser input, so it must pass the same limits; a failure here is
    // reported itself, not replaced by `first`.
    reject_unbounded_frontmatter_structure(*recovered, limits, cancel);
    try {
      parsed = parse(*recovered);
    } catch (const LoadError&) {
      // The document is reported as the first parse saw it.
      throw first;
    }
    // Recorded only once the second parse succeeds, with the position where the first one failed.
    validated.relaxations.push_back(Relaxation{std::string(ref), RECOVERY_CODE, RECOVERY_DETAIL, first.line(),
                                               first.column()});
  }
  // Declared after `parsed`, so it is destroyed first and the reference is still valid when the
  // graph is released, including when a later check throws.
  const ParsedTreeRelease release{parsed.frontmatter};

  if (parsed.relaxation) {
    validated.relaxations.push_back(Relaxation{std::string(ref), parsed.relaxation->code, PARSER_RELAXATION_DETAIL,
                                               parsed.relaxation->line, parsed.relaxation->column});
  }
  validated.frontmatter = normalize_frontmatter(parsed.frontmatter, limits, cancel);
  if (!validated.frontmatter.is_object()) throw TypeError(NOT_A_MAPPING_MESSAGE);
  // Stripping serves only this test: instructions of blanks and newlines fail, while accepted ones
  // are stored below with their outer whitespace intact.
  if (strip_whitespace(parsed.instructions).empty()) throw coded_error(EMPTY_INSTRUCTIONS_MESSAGE, INVALID_DOCUMENT_CODE);

  if (provider.requires_portable_identity()) {
    if (deferred_ref_warning) {
      warn_nonportable(ref, DEFERRED_REF_CODE, DEFERRED_REF_DETAIL, {}, &validated.relaxations);
    }
    // Stays empty when the parser gave no locations, and the identity check then gets a null
    // pointer; declared outside the call so that the pointer outlives it.
    std::optional<FieldLocations> locations;
    if (parsed.field_locations) locations = as_field_locations(*parsed.field_locations);
    validated.name = validate_portable_identity(validated.frontmatter, ref, locations ? &*locations : nullptr,
                                                {.strict = provider.strict_portability(), .sink = &validated.relaxations});
  } else {
    // Without the portable rules, a missing, non-string or blank name falls back to `ref`. A
    // usable one is kept as written: " demo " passes the test and keeps both spaces.
    const auto written = validated.frontmatter.find("name");
    if (written != validated.frontmatter.end() && written->is_string() &&
        !strip_whitespace(written->get_ref<const std::string&>()).empty()) {
      validated.name = written->get<std::string>();
    } else {
      validated.name = std::string(ref);
    }
  }
  validated.instructions = std::move(parsed.instructions);
  return validated;
}

}  // namespace quor_skill::loader::detail
