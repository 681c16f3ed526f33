// Skill source locations: the `file://` source URI of a skill root, the shape
// of a skill ref below it, and the raise sites that tag the Loader's errors.
//
// A source is accepted only as a plain, absolute, local `file://` URI whose
// path is strictly percent-encoded UTF-8; a ref only as one containment-safe
// directory name. Every refusal is a LoadError tagged with its raise site.
//
//   validate_ref("my-skill");                        // ok; "a/b" throws "invalid_ref"
//   SourceRoot src = parse_source_uri("file:///srv/skills/");
//   src.root_str;   // "/srv/skills/"  (decoded, unresolved)
//   src.root_path;  // "/srv/skills", or where the links along it lead
//   throw at_site(LoadError("x", {.code = "oversize"}), RaiseSite::RESOURCE);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "loader/local/fs_backend.hpp"
#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::loader::detail {

// The most code points of a skill ref, as passed and under NFKC.
inline constexpr std::size_t REF_MAX_LENGTH = 128;

// A LoadError with a message and a code only: no line, column or site.
inline LoadError coded_error(std::string message, std::string code) {
  LoadErrorFields fields;
  fields.code = std::move(code);
  return LoadError(std::move(message), std::move(fields));
}

// Tags `error` with `site` unless its code is "cancelled" (cancellation never
// carries a site); a later call replaces an earlier site. Returns the same
// error, so that the caller can throw the result.
LoadError& at_site(LoadError& error, RaiseSite site) noexcept;
LoadError at_site(LoadError&& error, RaiseSite site) noexcept;

// Accepts a ref that is one containment-safe directory component: 1 to 128
// code points as passed and under NFKC, an alphanumeric first character,
// only alphanumerics and ".", "_", "-", not "." or "..", no trailing "." or
// space, and not a reserved Windows device name. Throws LoadError "Invalid
// skill ref: " + quoted ref, code "invalid_ref", site "ref_shape"; a ref that
// is not valid UTF-8 is refused the same way.
void validate_ref(std::string_view ref);

// True when `component` is, ignoring ASCII case, a reserved Windows device
// name (con, prn, aux, nul, com1-9, lpt1-9, also with a superscript digit
// 1-3), optionally followed by "." and any text without "/".
bool is_windows_device_component(std::string_view component);

// The result of a source parse: the decoded path, unresolved, in URI form
// ("/srv/skills/", or "/C:/skills" for the NT branch), and the resolved root
// path that the Loader opens (no trailing separator except for the root).
struct SourceRoot {
  std::string root_str;
  std::string root_path;

  bool operator==(const SourceRoot&) const = default;
};

// Parses a skill source URI into its root. Throws LoadError at site
// "source_uri" with code "invalid_uri", "unsupported_scheme" or
// "path_traversal"; a source that is not valid UTF-8 is "Invalid file URI".
// Examines the file system only to resolve the root's links; the root need
// not exist.
SourceRoot parse_source_uri(std::string_view source, const FileSystemBackend& fs = default_backend());

// The path component's checks and strict decoding (control characters in the
// whole source, percent escapes, an absolute path, no "//", "." or "..").
// Throws the untagged LoadError of the first failed check.
std::string decode_source_path(std::string_view source, std::string_view parsed_path);

// Strict percent-decoding into strict UTF-8. Throws LoadError "Malformed
// percent escape: " + quoted escape, or "URI path is not valid UTF-8" (with
// the decoding failure as cause), code "invalid_uri", untagged.
std::string strict_unquote(std::string_view text);

// The file-system form of a decoded path: unchanged on POSIX; for the NT
// branch the drive form (/C:/srv becomes C:\srv), or LoadError "Absolute
// Windows drive path is required", code "invalid_uri", untagged.
std::string filesystem_source_path(std::string_view raw_path, const FileSystemBackend& fs = default_backend());

}  // namespace quor_skill::loader::detail
