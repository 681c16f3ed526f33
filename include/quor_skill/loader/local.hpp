// quor_skill/loader/local.hpp
//
// Secure local Skill resolution and normalization. `LocalSkillProvider`
// loads one skill directory below a root-scoped `file://` source into a
// `SkillDocumentData`: it opens the root and the skill directory as held
// descriptors (never following a link), reads and validates `SKILL.md`,
// walks the resources under the count, byte and entry limits, proves that the
// published paths still name the held directories, and fails with exactly
// one `LoadError` otherwise. Portability relaxations are logged on
// "quor_skill.loader.local" only once a load has succeeded.
//
//   LocalSkillProvider provider;                        // lenient portable profile
//   LocalSkillProvider strict({.strict_portability = true});
//   auto doc = provider.load_sync({.source = "file:///srv/skills", .ref = "pdf-tools"});
//   doc->provenance->provider;                          // "quor-skill-local"
//
// A provider holds nothing open between loads and is never changed after
// construction, so one instance may serve several loads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/loader/result.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::loader {

namespace detail {
class FileSystemBackend;
struct ProviderAccess;
}  // namespace detail

// Zero-based (line, column) in SKILL.md of each top-level frontmatter key.
using FrontmatterFieldLocations = std::map<std::string, std::pair<long long, long long>, std::less<>>;

// Why a parser accepted a frontmatter only leniently: the stable code of the
// strict refusal and its one-based position, each part possibly unknown.
struct MetadataRelaxation {
  std::string code;
  std::optional<long long> line;
  std::optional<long long> column;

  bool operator==(const MetadataRelaxation&) const = default;
};

// What a frontmatter parser yields for one SKILL.md text: the parsed
// frontmatter mapping as the YAML layer's value tree, the instructions body,
// and, where the parser knows them, the key positions and its relaxation.
struct MetadataParseResult {
  yaml::Value frontmatter = yaml::Value::new_mapping();
  std::string instructions;
  std::optional<FrontmatterFieldLocations> field_locations;  // none: no positions known
  std::optional<MetadataRelaxation> relaxation;
};

// A frontmatter parser: takes the whole decoded SKILL.md text. It reports a
// document it refuses as LoadError; any other exception ends the load as it is.
using MetadataParser = std::function<MetadataParseResult(std::string_view content)>;

// A platform matcher: takes the normalised frontmatter mapping and answers
// whether the skill may be used on the running platform.
using PlatformMatcher = std::function<bool(const Json& frontmatter)>;

struct LocalSkillProviderOptions {
  // The strict portable profile; none means off.
  std::optional<bool> strict_portability = std::nullopt;
  // Empty: the provider's own parser (strict or lenient by the profile).
  MetadataParser metadata_parser = {};
  // Empty: no platform check.
  PlatformMatcher platform_matcher = {};
};

// The class-level attributes of a provider: what its documents name in their
// provenance, whether it follows the portable identity profile, and the
// class name its messages use.
struct ProviderClassInfo {
  std::string_view provider_id;
  std::string_view provider_version;
  bool requires_portable_identity = true;
  std::string_view class_name;
};

class LocalSkillProvider : public SkillProvider, public std::enable_shared_from_this<LocalSkillProvider> {
 public:
  static constexpr std::string_view PROVIDER_ID = "quor-skill-local";
  static constexpr std::string_view PROVIDER_VERSION = "1.0";
  static constexpr std::string_view CLASS_NAME = "LocalSkillProvider";

  // A provider with the given options (all optional).
  explicit LocalSkillProvider(LocalSkillProviderOptions options = {});
  ~LocalSkillProvider() override = default;

  // Loads one skill, blocking on the file system. `limits` none means
  // `LoadLimits()`; `cancel` (may be null) stops the load at its next check
  // with LoadError "Skill loading cancelled", code "cancelled". Every
  // anticipated failure is a LoadError carrying its stage's raise site;
  // exceptions of an injected parser or matcher propagate unchanged. Both
  // descriptors of the load are closed on every path. Virtual, so that `load`
  // runs a subclass's own pipeline.
  virtual std::shared_ptr<const SkillDocumentData> load_sync(const SkillLocatorData& locator,
                                                             std::optional<LoadLimits> limits = std::nullopt,
                                                             const std::stop_token* cancel = nullptr) const;

  // Loads a Skill asynchronously without blocking the event loop: `load_sync`
  // runs on a worker thread. Cancelling the awaiting coroutine stops the load
  // at its next check, waits for the worker (descriptors closed) and ends
  // with one asio::system_error(operation_aborted); otherwise the document or
  // the LoadError comes back unchanged. A provider owned by a std::shared_ptr
  // is kept alive by the worker, so its owner may drop it while a cancelled
  // or abandoned load still runs; any other provider must outlive the worker.
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(
      SkillLocatorData locator, std::optional<LoadLimits> limits = std::nullopt) override;

  // The same load under a second name, for executor integration; dispatches
  // through `load`, so an override of `load` is honoured.
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load_async(
      SkillLocatorData locator, std::optional<LoadLimits> limits = std::nullopt);

  // The host-facing entry: `load_skill_result` over this provider.
  asio::awaitable<SkillLoadResult> load_result(SkillLocatorData locator, LoadSkillResultOptions options = {});

  // Configuration, fixed at construction.
  std::string_view provider_id() const noexcept { return class_info_.provider_id; }
  std::string_view provider_version() const noexcept { return class_info_.provider_version; }
  std::string_view class_name() const noexcept { return class_info_.class_name; }
  bool requires_portable_identity() const noexcept { return class_info_.requires_portable_identity; }
  bool strict_portability() const noexcept { return strict_portability_; }
  bool recovers_compatibility_scalar() const noexcept { return recovers_compatibility_scalar_; }
  const MetadataParser& metadata_parser() const noexcept { return metadata_parser_; }
  const PlatformMatcher& platform_matcher() const noexcept { return platform_matcher_; }

 protected:
  // For providers with class attributes of their own. Throws
  // std::invalid_argument "<class name> does not support
  // strict_portability=True; it opts out of the portable identity profile"
  // when strict portability is asked of a class that does not require the
  // portable identity.
  LocalSkillProvider(ProviderClassInfo class_info, LocalSkillProviderOptions options);

 private:
  friend struct detail::ProviderAccess;

  ProviderClassInfo class_info_;
  bool strict_portability_ = false;
  MetadataParser metadata_parser_;
  bool recovers_compatibility_scalar_ = false;
  PlatformMatcher platform_matcher_;
  const detail::FileSystemBackend* backend_;  // the host's file system
};

}  // namespace quor_skill::loader
