// SKILL.md of one opened skill directory: its bounded read through the held
// skill descriptor with strict UTF-8 decoding, and its validation into the
// normalised frontmatter, the instructions, the published name and the
// portability relaxations that were tolerated (returned, never logged here).
//
//   std::string text = load_skill_md(limits, skill_fd, cancel, fs);
//   ValidatedSkillMd md = validate_skill_md(provider, text, ref, limits, cancel,
//                                           /*deferred_ref_warning=*/false);
//   md.frontmatter;  // JSON values within the node and depth limits
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "loader/local/fs_backend.hpp"
#include "loader/local/records.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::loader::detail {

// The Loader's own parsers as metadata parsers: the strict portable profile,
// and the lenient one that re-parses permissively a merely non-portable
// document and reports that as its relaxation.
MetadataParser strict_metadata_parser();
MetadataParser lenient_metadata_parser();

// Reads SKILL.md below `skill_fd` under `max_skill_md_bytes` and returns its
// exact bytes, checked to be strict UTF-8 (a byte-order mark is kept).
// Cancellation is checked before anything is opened. Read failures carry the
// raise site "skill_file" (cancellation none); bytes that are not UTF-8 fail
// with "SKILL.md is not valid UTF-8: <decoding error>", "encoding_error",
// site "skill_file", the decoding error as cause.
std::string load_skill_md(const LoadLimits& limits, int skill_fd, const std::stop_token* cancel = nullptr,
                          const FileSystemBackend& fs = default_backend());

struct ValidatedSkillMd {
  Json frontmatter = Json::object();
  std::string instructions;
  std::string name;
  RelaxationSink relaxations;
};

// The structural guard, the provider's parser (with one retry after quoting
// an unquoted compatibility value, where the provider allows it),
// normalisation, the non-empty-body check ("SKILL.md instructions cannot be
// empty", "invalid_document") and the name: the portable identity check for a
// provider that requires it, else the written name or the ref. Relaxations in
// order: compatibility recovery, parser relaxation, deferred ref warning,
// identity check. Converts nothing and stamps no raise site.
ValidatedSkillMd validate_skill_md(const LocalSkillProvider& provider, std::string_view content, std::string_view ref,
                                   const LoadLimits& limits, const std::stop_token* cancel, bool deferred_ref_warning);

}  // namespace quor_skill::loader::detail
