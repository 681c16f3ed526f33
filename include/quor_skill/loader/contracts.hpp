// quor_skill/loader/contracts.hpp
//
// The Loader's contracts: its one failure type, the raise sites of its
// stages, its limits and records, the skill document with its wire form, and
// the skill-provider interface. Records are plain values: they validate and
// convert nothing, and JSON fields are held by value, so a caller's later
// change never reaches a record.
//
//   throw LoadError("Skill loading cancelled", {.code = "cancelled"});
//   LoadError e("x", {.code = "oversize", .line = 3, .column = 1});
//   e.what();  // "x"
//   SkillLocatorData locator{.source = "file:///skills", .ref = "pdf-tools"};
//   std::string text = document.to_json();  // contract "1.0", sorted keys
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/numeric.hpp"

namespace quor_skill::loader {

// The version of the skill document contract, written into every document.
inline constexpr std::string_view CONTRACT_VERSION = "1.0";

// Configurable work and size limits enforced during loading. Values are
// stored unchanged (zero and negative included); each enforcing stage
// compares against the value it reads.
struct LoadLimits {
  long long max_skill_md_bytes = 100000;
  long long max_frontmatter_nodes = 10000;
  long long max_frontmatter_depth = 100;
  long long max_resource_bytes = 10000000;
  long long max_total_resources_bytes = 50000000;
  long long max_resource_count = 1000;
  long long max_resource_scan_entries = 10000;
  long long max_skill_root_scan_entries = 10000;

  bool operator==(const LoadLimits&) const = default;
};

// A root-scoped `file://` source and one directory-component ref: the request
// to load one skill. Any text is accepted; loading enforces containment.
struct SkillLocatorData {
  std::string source{};  // `file://` URI of the root directory of skills
  std::string ref{};     // one directory name under that root

  bool operator==(const SkillLocatorData&) const = default;
};

// Normalized source provenance for a loaded Skill.
struct SourceInfo {
  std::string uri{};         // the source URI in the provider's normalised form
  std::string root{};        // path of the source's root directory
  std::string skill_path{};  // path of the skill's own directory

  bool operator==(const SourceInfo&) const = default;
};

// A skill entry that exists on disk but was not loaded.
struct OmittedResource {
  std::string path{};    // relative to the skill directory
  std::string reason{};  // "symlink", the one declared reason

  // {"path", "reason"}, built afresh on every call.
  Json to_dict() const;

  bool operator==(const OmittedResource&) const = default;
};

// Immutable metadata for one file inside the Skill directory. `summary` takes
// no part in equality or hashing.
struct ResourceEntry {
  std::string path{};  // relative path, components joined with "/"
  std::string kind{};  // "script", "asset" or "reference"
  long long size_bytes = 0;
  std::string sha256{};   // 64 lower-case hexadecimal digits
  std::string summary{};  // one-line summary; empty when none was made

  // {"path", "kind", "size_bytes", "sha256"}: never the summary.
  Json to_dict() const;

  bool operator==(const ResourceEntry& other) const noexcept {
    return path == other.path && kind == other.kind && size_bytes == other.size_bytes &&
           sha256 == other.sha256;
  }
};

// Content hash and provider version for reproducibility.
struct ProvenanceInfo {
  std::string provider{};          // the provider's `provider_id`
  std::string provider_version{};  // the provider's `provider_version`
  std::string content_sha256{};    // SHA-256 hex of the raw SKILL.md bytes

  // {"provider", "provider_version", "content_sha256"}.
  Json to_dict() const;

  bool operator==(const ProvenanceInfo&) const = default;
};

// The normalized Skill document produced by the Loader. It is shared, never
// copied, as `std::shared_ptr<const SkillDocumentData>`; it has no hash.
struct SkillDocumentData {
  std::string contract_version{};  // the provider passes CONTRACT_VERSION
  std::string ref{};               // the requested ref
  std::string name{};              // the name published by the frontmatter checks
  std::string instructions{};      // Markdown body after the frontmatter block
  SourceInfo source{};
  Json frontmatter = Json::object();       // the normalised frontmatter mapping
  std::vector<ResourceEntry> resources{};  // sorted by path
  std::optional<ProvenanceInfo> provenance{};
  std::vector<OmittedResource> omitted_resources{};  // sorted by path

  // SHA-256 of the raw SKILL.md content bytes: the provenance's hash as
  // stored; without a provenance, the SHA-256 of the instructions' UTF-8.
  std::string content_sha256() const;

  // The contract "1.0" wire form: contract_version, ref, name, instructions,
  // source {uri, root, skill_path}, frontmatter, resources (without summaries),
  // provenance; no omitted resources. Throws std::invalid_argument
  // "SkillDocumentData provenance is required for wire serialization" when
  // there is no provenance.
  Json to_wire() const;

  // The wire form as JSON text with sorted keys and two-space indentation,
  // ASCII only, NaN and the infinities as bare words. Fails like `to_wire`.
  std::string to_json() const;

  // Every field in order; the frontmatter by content (a boolean never
  // equals a number).
  bool operator==(const SkillDocumentData& other) const noexcept;
};

// The stage of a load that raised an error; internal to the Loader, read by
// the public error mapping.
enum class RaiseSite {
  SOURCE_URI,
  SOURCE_ROOT,
  SKILL_ROOT_SCAN,
  REF_SHAPE,
  SKILL_ENTRY,
  SKILL_DIRECTORY,
  SKILL_FILE,
  RESOURCE,
};

// The text of a raise site ("source_uri", ..., "resource").
std::string_view to_text(RaiseSite site) noexcept;

struct LoadErrorFields {
  std::string code;                 // stable snake_case code; required
  std::optional<long long> line = std::nullopt;    // one-based line in SKILL.md
  std::optional<long long> column = std::nullopt;  // one-based column on that line
};

// Raised when a Skill fails to load for any containment/size/encoding reason.
// Its text is exactly the message; nothing is appended. It may carry the
// failure it replaces as its cause.
class LoadError : public std::exception, public Caused {
 public:
  LoadError(std::string message, LoadErrorFields fields);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& code() const noexcept { return code_; }
  const std::optional<long long>& line() const noexcept { return line_; }
  const std::optional<long long>& column() const noexcept { return column_; }

  // Internal to the Loader: the stage that raised the error (see `at_site`).
  const std::optional<RaiseSite>& raise_site() const noexcept { return raise_site_; }
  void set_raise_site(RaiseSite site) noexcept { raise_site_ = site; }

 private:
  std::string message_;
  std::string code_;
  std::optional<long long> line_;
  std::optional<long long> column_;
  std::optional<RaiseSite> raise_site_;
};

// Provider-neutral async Skill loading contract. `load` turns a locator and
// limits (none: `LoadLimits()`) into a document that carries a provenance;
// every load failure is raised as a LoadError, and any other exception,
// cancellation included, is passed on unchanged. `load` is pure, so an
// implementation supplies all of it; the interface's own body (reached as
// `SkillProvider::load`) does nothing and completes with no document.
// Arguments are taken by value, so the coroutine owns what it reads.
class SkillProvider {
 public:
  virtual ~SkillProvider() = default;

  virtual asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(
      SkillLocatorData locator, std::optional<LoadLimits> limits = std::nullopt) = 0;
};

namespace detail {
// A hash over several fields, for the records' std::hash specialisations.
template <typename... Fields>
std::size_t hash_fields(const Fields&... fields) noexcept {
  std::size_t seed = 0;
  ((seed = hash_combine(seed, std::hash<Fields>{}(fields))), ...);
  return seed;
}
}  // namespace detail

}  // namespace quor_skill::loader

// Records hash over the fields they compare, so they can key hashed
// containers; a ResourceEntry's summary is left out as in its equality.
template <>
struct std::hash<quor_skill::loader::ResourceEntry> {
  std::size_t operator()(const quor_skill::loader::ResourceEntry& e) const noexcept {
    return quor_skill::loader::detail::hash_fields(e.path, e.kind, e.size_bytes, e.sha256);
  }
};
template <>
struct std::hash<quor_skill::loader::OmittedResource> {
  std::size_t operator()(const quor_skill::loader::OmittedResource& e) const noexcept {
    return quor_skill::loader::detail::hash_fields(e.path, e.reason);
  }
};
template <>
struct std::hash<quor_skill::loader::ProvenanceInfo> {
  std::size_t operator()(const quor_skill::loader::ProvenanceInfo& p) const noexcept {
    return quor_skill::loader::detail::hash_fields(p.provider, p.provider_version,
                                                   p.content_sha256);
  }
};
template <>
struct std::hash<quor_skill::loader::SkillLocatorData> {
  std::size_t operator()(const quor_skill::loader::SkillLocatorData& l) const noexcept {
    return quor_skill::loader::detail::hash_fields(l.source, l.ref);
  }
};
template <>
struct std::hash<quor_skill::loader::SourceInfo> {
  std::size_t operator()(const quor_skill::loader::SourceInfo& s) const noexcept {
    return quor_skill::loader::detail::hash_fields(s.uri, s.root, s.skill_path);
  }
};
template <>
struct std::hash<quor_skill::loader::LoadLimits> {
  std::size_t operator()(const quor_skill::loader::LoadLimits& l) const noexcept {
    return quor_skill::loader::detail::hash_fields(
        l.max_skill_md_bytes, l.max_frontmatter_nodes, l.max_frontmatter_depth,
        l.max_resource_bytes, l.max_total_resources_bytes, l.max_resource_count,
        l.max_resource_scan_entries, l.max_skill_root_scan_entries);
  }
};
