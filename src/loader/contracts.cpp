/*
 * Holds the fixed texts, JSON forms and comparison of the loader's data types. Resource entries
 * and provenance build their own JSON objects, the document gathers them into its wire form, and
 * the text form dumps that. Both document forms need provenance and throw without it, whereas the
 * content hash has a fallback.
 */
#include "quor_skill/loader/contracts.hpp"

#include <utility>

#include "support/digest.hpp"
#include "quor_skill/support/py_json.hpp"

namespace quor_skill::loader {
namespace {

constexpr const char* NO_PROVENANCE_FOR_WIRE =
    "SkillDocumentData provenance is required for wire serialization";

}  // namespace

std::string_view to_text(RaiseSite site) noexcept {
  switch (site) {
    case RaiseSite::SOURCE_URI: return "source_uri";
    case RaiseSite::SOURCE_ROOT: return "source_root";
    case RaiseSite::SKILL_ROOT_SCAN: return "skill_root_scan";
    case RaiseSite::REF_SHAPE: return "ref_shape";
    case RaiseSite::SKILL_ENTRY: return "skill_entry";
    case RaiseSite::SKILL_DIRECTORY: return "skill_directory";
    case RaiseSite::SKILL_FILE: return "skill_file";
    case RaiseSite::RESOURCE: return "resource";
  }
  // Reached only by a value outside the listed enumerators, such as one made by a cast.
  return "";
}

LoadError::LoadError(std::string message, LoadErrorFields fields)
    : message_(std::move(message)),
      code_(std::move(fields.code)),
      line_(fields.line),
      column_(fields.column) {}

Json OmittedResource::to_dict() const {
  Json out = Json::object();
  out["path"] = path;
  out["reason"] = reason;
  return out;
}

Json ResourceEntry::to_dict() const {
  Json out = Json::object();
  out["path"] = path;
  out["kind"] = kind;
  out["size_bytes"] = size_bytes;
  out["sha256"] = sha256;
  return out;
}

Json ProvenanceInfo::to_dict() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["provider_version"] = provider_version;
  out["content_sha256"] = content_sha256;
  return out;
}

std::string SkillDocumentData::content_sha256() const {
  // The stored hash covers the raw file; the fallback only covers the body.
  if (provenance) return provenance->content_sha256;
  // A document that gains provenance can therefore change its hash though its instructions stay
  // the same.
  return sha256_hex(instructions);
}

// Provenance is checked before anything is built, since it is dereferenced at the end. The omitted
// resources are not part of the wire form.
Json SkillDocumentData::to_wire() const {
  if (!provenance) throw std::invalid_argument(NO_PROVENANCE_FOR_WIRE);
  Json out = Json::object();
  out["contract_version"] = contract_version;
  out["ref"] = ref;
  out["name"] = name;
  out["instructions"] = instructions;
  Json src = Json::object();
  src["uri"] = source.uri;
  src["root"] = source.root;
  src["skill_path"] = source.skill_path;
  out["source"] = std::move(src);
  out["frontmatter"] = frontmatter;
  Json list = Json::array();
  for (const ResourceEntry& entry : resources) list.push_back(entry.to_dict());
  out["resources"] = std::move(list);
  out["provenance"] = provenance->to_dict();
  return out;
}

std::string SkillDocumentData::to_json() const {
  DumpOptions options;  // ASCII only, NaN and the infinities as bare words
  // Sorted keys make the text independent of the order in which to_wire inserts them.
  options.sort_keys = true;
  options.indent = 2;
  return py_json_dumps(to_wire(), options);
}

// Both arguments are ignored and the awaited result is a null pointer, so a caller must test it
// before use.
asio::awaitable<std::shared_ptr<const SkillDocumentData>> SkillProvider::load(SkillLocatorData,
                                                                              std::optional<LoadLimits>) {
  co_return nullptr;
}

// The omitted resources count here although to_wire leaves them out, so two documents with the
// same wire JSON can still be unequal.
bool SkillDocumentData::operator==(const SkillDocumentData& other) const noexcept {
  return contract_version == other.contract_version && ref == other.ref && name == other.name &&
         instructions == other.instructions && source == other.source &&
         json_equal_strict(frontmatter, other.frontmatter) && resources == other.resources &&
         provenance == other.provenance && omitted_resources == other.omitted_resources;
}

}  // namespace quor_skill::loader
