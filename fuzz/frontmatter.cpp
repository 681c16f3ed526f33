// The frontmatter stages of a load, as the pipeline runs them on a SKILL.md
// text: the structural guard first, and only on a guarded text the strict
// and the lenient parse with normalisation, the compatibility-scalar
// recovery, and the Lantern parser (which runs on any text).
#include <exception>

#include "fuzz_common.hpp"
#include "loader/local/frontmatter_common.hpp"
#include "loader/local/frontmatter_parse.hpp"
#include "quor_skill/metadata/skill_metadata.hpp"

namespace loader = quor_skill::loader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quor_skill::fuzz::as_text(data, size);
  const loader::LoadLimits limits;
  quor_skill::metadata::skill_metadata::parse_frontmatter(text);
  try {
    loader::detail::reject_unbounded_frontmatter_structure(text, limits);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    const loader::detail::FrontmatterParseResult strict = loader::detail::default_parse_frontmatter(text);
    loader::detail::normalize_frontmatter(strict.frontmatter, limits);
  } catch (const loader::LoadError& error) {
    loader::detail::recover_compatibility_scalar(text, error);
  } catch (const std::exception&) {
  }
  try {
    const loader::detail::FrontmatterParseResult lenient = loader::detail::lenient_parse_frontmatter(text);
    loader::detail::normalize_frontmatter(lenient.frontmatter, limits);
    loader::detail::has_duplicate_frontmatter(lenient.instructions, limits);
  } catch (const std::exception&) {
  }
  return 0;
}
