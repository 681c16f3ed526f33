/*
 * Turns a locator, a source URI plus a ref, into an immutable skill document read from a local
 * directory. The constructors settle strictness, the frontmatter parser and the platform matcher
 * once, and a const load then reads them. A load checks the ref, resolves the root and skill
 * directories, reads and validates SKILL.md, walks the resources and checks the directories again.
 * Its only return comes after all of that, so a caller gets a whole document or an exception.
 * Tolerated violations wait in a buffer until the last check has passed.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "loader/local/bounded_read.hpp"
#include "loader/local/cancel.hpp"
#include "loader/local/confined.hpp"
#include "loader/local/fs_backend.hpp"
#include "loader/local/portable_identity.hpp"
#include "loader/local/resource_walk.hpp"
#include "loader/local/skill_md.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/loader/local.hpp"
#include "support/digest.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "support/text.hpp"

namespace quor_skill::loader {
namespace {

constexpr const char* STRICT_OPT_OUT_MESSAGE =
    " does not support strict_portability=True; it opts out of the portable identity profile";
constexpr const char* NONPORTABLE_REF_MESSAGE = "Invalid portable skill ref: ";
constexpr const char* INVALID_REF_CODE = "invalid_ref";
constexpr const char* PLATFORM_MISMATCH_PREFIX = "Skill ";
constexpr const char* PLATFORM_MISMATCH_SUFFIX = " is not compatible with this platform";
constexpr const char* PLATFORM_MISMATCH_CODE = "platform_mismatch";

constexpr ProviderClassInfo LOCAL_PROVIDER_CLASS{
    .provider_id = LocalSkillProvider::PROVIDER_ID,
    .provider_version = LocalSkillProvider::PROVIDER_VERSION,
    .requires_portable_identity = true,
    .class_name = LocalSkillProvider::CLASS_NAME,
};

// The `file://` URI of an absolute root path: "file:///srv/skills", or for
// a drive path of the NT branch "file:///C:/srv/skills".
std::string file_uri(std::string_view root_path, const detail::FileSystemBackend& fs) {
  // The root is absolute and brings its own leading slash, which makes the third one in the
  // result.
  if (!fs.is_windows()) return "file://" + percent_encode(root_path);
  std::string posix(root_path);
  for (char& c : posix) {
    if (c == '\\') c = '/';
  }
  if (posix.size() >= 2 && posix[1] == ':') return "file:///" + posix.substr(0, 2) + percent_encode(posix.substr(2));
  return "file:" + percent_encode(posix);
}

}  // namespace

LocalSkillProvider::LocalSkillProvider(LocalSkillProviderOptions options)
    : LocalSkillProvider(LOCAL_PROVIDER_CLASS, std::move(options)) {}

LocalSkillProvider::LocalSkillProvider(ProviderClassInfo class_info, LocalSkillProviderOptions options)
    : class_info_(class_info), backend_(&detail::default_backend()) {
  const bool requested = options.strict_portability.value_or(false);
  // Only an explicit request for strictness conflicts with a class that opts out; an unset option
  // counts as false and passes.
  if (requested && !class_info_.requires_portable_identity) {
    throw std::invalid_argument(std::string(class_info_.class_name) + STRICT_OPT_OUT_MESSAGE);
  }
  strict_portability_ = requested;
  const bool own_parser = !options.metadata_parser;
  // A parser given by the caller is used as it is in both modes; strictness picks only between the
  // two built-in ones.
  metadata_parser_ = own_parser ? (requested ? detail::strict_metadata_parser() : detail::lenient_metadata_parser())
                                : std::move(options.metadata_parser);
  // True only for the built-in lenient parser, so neither a caller's parser nor strict mode gets
  // the recovery.
  recovers_compatibility_scalar_ = own_parser && !requested;
  platform_matcher_ = std::move(options.platform_matcher);
}

std::shared_ptr<const SkillDocumentData> LocalSkillProvider::load_sync(const SkillLocatorData& locator,
                                                                       std::optional<LoadLimits> limits,
                                                                       const std::stop_token* cancel) const {
  const detail::FileSystemBackend& fs = *backend_;
  const LoadLimits effective_limits = limits.value_or(LoadLimits{});
  const std::string& ref = locator.ref;
  bool deferred_ref_warning = false;

  detail::check_cancelled(cancel);
  detail::validate_ref(ref);
  if (requires_portable_identity() && !detail::is_portable_skill_name(ref)) {
    if (strict_portability_) {
      throw detail::at_site(detail::coded_error(NONPORTABLE_REF_MESSAGE + quoted(ref), INVALID_REF_CODE),
                            RaiseSite::REF_SHAPE);
    }
    // Relaxed mode goes on with a nonportable ref and hands this flag to validate_skill_md, so
    // nothing is logged for a load that may still fail.
    deferred_ref_warning = true;
  }
  const detail::SourceRoot source = detail::parse_source_uri(locator.source, fs);
  // From here the load holds both descriptors; they close, the skill's
  // first, on every way out.
  const detail::ResolvedSkillDir dir = detail::resolve_skill_dir(source.root_path, ref, fs);
  // Both numbers are borrowed from `dir`, which has to stay in scope until the last check below
  // has used them.
  const int root_fd = dir.root_fd.get();
  const int skill_fd = dir.skill_fd.get();

  detail::require_exact_directory_identity(root_fd, ref, effective_limits, cancel, fs);
  // The same string is validated here and hashed for the provenance below, so the digest describes
  // exactly the content that was checked, with no second read.
  const std::string raw_content = detail::load_skill_md(effective_limits, skill_fd, cancel, fs);
  detail::ValidatedSkillMd md =
      detail::validate_skill_md(*this, raw_content, ref, effective_limits, cancel, deferred_ref_warning);
  detail::ScanResult scanned = detail::scan_resources(effective_limits, skill_fd, cancel, fs);
  detail::check_cancelled(cancel);

  // The matcher needs the frontmatter intact, so it runs before the move into the document. An
  // empty matcher accepts every skill.
  if (platform_matcher_ && !platform_matcher_(md.frontmatter)) {
    throw detail::coded_error(PLATFORM_MISMATCH_PREFIX + quoted(ref) + PLATFORM_MISMATCH_SUFFIX,
                              PLATFORM_MISMATCH_CODE);
  }
  SourceInfo source_info{
      .uri = file_uri(source.root_path, fs),
      .root = source.root_path,
      .skill_path = dir.skill_path,
  };
  ProvenanceInfo provenance{
      .provider = std::string(provider_id()),
      .provider_version = std::string(provider_version()),
      .content_sha256 = sha256_hex(raw_content),
  };

  // Repeats the check made before the read, because the directory may have been renamed or
  // replaced while SKILL.md and the resources were being read. The descriptors are still open, so
  // the paths can be compared with what was actually read.
  detail::require_exact_directory_identity(root_fd, ref, effective_limits, cancel, fs);
  detail::verify_skill_identity(source.root_path, root_fd, dir.skill_path, skill_fd, fs);
  detail::emit_relaxations(md.relaxations);

  return std::make_shared<const SkillDocumentData>(SkillDocumentData{
      .contract_version = std::string(CONTRACT_VERSION),
      .ref = ref,
      .name = std::move(md.name),
      .instructions = std::move(md.instructions),
      .source = std::move(source_info),
      .frontmatter = std::move(md.frontmatter),
      .resources = std::move(scanned.resources),
      .provenance = std::move(provenance),
      .omitted_resources = std::move(scanned.omitted),
  });
}

}  // namespace quor_skill::loader
