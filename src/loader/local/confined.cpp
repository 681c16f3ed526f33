/*
 * Opens a source root and one skill directory below it by walking descriptors, then confirms by
 * listing the root that the skill's stored name matches the ref. resolve_skill_dir does the
 * opening and hands back both descriptors; require_exact_directory_identity is then given the root
 * descriptor to scan. The low-level openers let OsError through, and resolve_skill_dir and the
 * scan turn it into a LoadError tagged with the step that failed. File system calls go through the
 * backend passed in, except for the POSIX listing, which names its backend directly.
 */
#include "loader/local/confined.hpp"

#include <exception>
#include <string>
#include <utility>

#include "loader/local/cancel.hpp"
#include "loader/local/source.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* MISSING_MESSAGE = "Skill directory not found: ";
constexpr const char* MISSING_CODE = "missing_file";
constexpr const char* NOT_A_DIRECTORY_MESSAGE = "Skill path is not a directory: ";
// Used when the open succeeded but fstat reports something else, while the message above belongs
// to an open that failed; both carry the same code.
constexpr const char* NOT_REGULAR_DIRECTORY_MESSAGE = "Skill path is not a regular directory: ";
constexpr const char* NOT_A_DIRECTORY_CODE = "not_a_directory";
constexpr const char* UNSAFE_OPEN_MESSAGE = "Cannot safely open Skill directory: ";
// Serves as the fallback code, so it covers any open failure classified as GENERAL and not just
// links.
constexpr const char* UNSAFE_OPEN_CODE = "symlink_escape";

constexpr const char* SCAN_LIMIT_MESSAGE = "Skill root scan exceeds entry limit (";
constexpr const char* SCAN_LIMIT_CODE = "oversize";
constexpr const char* ENUMERATE_MESSAGE = "Cannot enumerate Skill root: ";
constexpr const char* ENUMERATE_CODE = "resolution_error";
constexpr const char* ENTRY_MISMATCH_MESSAGE = "Skill directory entry must match (NFKC) ";
constexpr const char* ENTRY_MISMATCH_CODE = "invalid_ref";

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be -61 there and would pass for
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `wanted` is already in NFKC. A name that is not valid UTF-8 cannot equal a
// valid text under NFKC; an ASCII name is its own NFKC form.
bool nfkc_equals(std::string_view name, std::string_view wanted) {
  if (is_ascii(name)) return name == wanted;
  if (!is_valid_utf8(name)) return false;
  return nfkc(name) == wanted;
}

// Ends a listing on every exit of its consumer.
struct ListingCloser {
  DirectoryListing& listing;
  ~ListingCloser() { listing.close(); }
};

}  // namespace

// Walks down holding one directory at a time. For "/srv/skills" it opens "/", then "srv" relative
// to it, then "skills" relative to "srv"; a path without components returns the root's own
// descriptor.
UniqueFd open_directory_path(std::string_view path, const FileSystemBackend& fs) {
  const RootComponents split = fs.root_components(path);
  UniqueFd current = fs.open_root(split.root);
  for (const std::string& component : split.components) {
    // The child has to be opened before the parent is closed, because the open is relative to the
    // parent's descriptor.
    UniqueFd child = fs.open_child(current.get(), component, ChildKind::DIRECTORY);
    // A failed close still counts as a close; `child` is then closed by its
    // destructor and the failure propagates.
    current.close();
    current = std::move(child);
  }
  return current;
}

UniqueFd open_child_directory(int parent_fd, std::string_view name, const FileSystemBackend& fs) {
  return fs.open_child(parent_fd, name, ChildKind::DIRECTORY);
}

std::string join_path(std::string_view root, std::string_view name, const FileSystemBackend& fs) {
  const bool windows = fs.is_windows();
  std::string joined(root);
  // A backslash ends the root only on Windows; on POSIX it is an ordinary name character, so a
  // separator is still added after it. An empty root gives the bare name, without a leading
  // separator.
  const bool ends_with_separator = !root.empty() && (root.back() == '/' || (windows && root.back() == '\\'));
  if (!root.empty() && !ends_with_separator) joined.push_back(windows ? '\\' : '/');
  joined.append(name);
  return joined;
}

// The first two kinds name the path, while the fallback shows the system's text instead. Leaving
// out a default label lets the compiler warn when a new kind is not handled.
LoadError directory_open_error(std::string_view path, const OsError& error) {
  switch (error.kind()) {
    case OsErrorKind::NOT_FOUND:
      return coded_error(MISSING_MESSAGE + std::string(path), MISSING_CODE);
    case OsErrorKind::NOT_A_DIRECTORY:
      return coded_error(NOT_A_DIRECTORY_MESSAGE + std::string(path), NOT_A_DIRECTORY_CODE);
    case OsErrorKind::GENERAL:
      break;
  }
  return coded_error(UNSAFE_OPEN_MESSAGE + std::string(error.what()), UNSAFE_OPEN_CODE);
}

LoadError skill_directory_open_error(std::string_view root, std::string_view ref, const OsError& error,
                                     const FileSystemBackend& fs) {
  return directory_open_error(join_path(root, ref, fs), error);
}

ResolvedSkillDir resolve_skill_dir(std::string_view root, std::string_view ref, const FileSystemBackend& fs) {
  ResolvedSkillDir result{join_path(root, ref, fs), UniqueFd(), UniqueFd()};
  // The root descriptor doubles as the progress marker: while it is empty the failure belongs to
  // the root, afterwards to the skill directory.
  const auto site = [&result] {
    return result.root_fd ? RaiseSite::SKILL_DIRECTORY : RaiseSite::SOURCE_ROOT;
  };
  // Closes the skill descriptor first, then the root's.
  const auto release = [&result] {
    result.skill_fd.reset();
    result.root_fd.reset();
  };
  try {
    result.root_fd = open_directory_path(root, fs);
    result.skill_fd = open_child_directory(result.root_fd.get(), ref, fs);
    // Asks the open descriptor and not the path, so the answer concerns the very object that later
    // reads use.
    if (!fs.fstat(result.skill_fd.get()).is_directory()) {
      throw coded_error(NOT_REGULAR_DIRECTORY_MESSAGE + result.skill_path, NOT_A_DIRECTORY_CODE);
    }
  } catch (LoadError& error) {
    // The site must be read before release(), which empties root_fd and would make every failure
    // look like one of the source root.
    const RaiseSite failed_at = site();
    // The error is caught by reference and tagged in place, so the bare rethrow below carries the
    // tag.
    at_site(error, failed_at);
    release();
    throw;
  } catch (const OsError& error) {
    const RaiseSite failed_at = site();
    release();
    LoadError converted = skill_directory_open_error(root, ref, error, fs);
    // Has to run inside the handler, where current_exception still refers to the OsError.
    converted.set_cause(std::current_exception());
    throw at_site(std::move(converted), failed_at);
  }
  return result;
}

DirectoryListing directory_entries(int directory_fd, const FileSystemBackend& fs) {
  return fs.list_directory(directory_fd);
}

DirectoryListing iter_posix_directory_entries(int directory_fd) {
  return posix_backend().list_directory(directory_fd);
}

void require_exact_directory_entry(DirectoryListing& entries, std::string_view ref, const std::stop_token* cancel,
                                   long long max_entries) {
  const ListingCloser closer{entries};
  // A ref that is not valid UTF-8 leaves this empty, which matches no entry: the scan still runs
  // under its limit and ends in the mismatch error.
  const std::string wanted = is_valid_utf8(ref) ? nfkc(ref) : std::string();
  long long visited = 0;
  bool found = false;
  check_cancelled(cancel);
  try {
    while (std::optional<DirectoryEntry> entry = entries.next()) {
      check_cancelled(cancel);
      ++visited;
      // With a limit of 2 the third entry throws, even if the first one already matched. Files
      // count too, since the limit bounds the work and not the number of skills.
      if (visited > max_entries) {
        throw at_site(coded_error(SCAN_LIMIT_MESSAGE + std::to_string(max_entries) + ")", SCAN_LIMIT_CODE),
                      RaiseSite::SKILL_ROOT_SCAN);
      }
      // Once a match is found, later names are no longer normalised, just counted.
      if (!found && entry->is_directory && !wanted.empty() && nfkc_equals(entry->name, wanted)) found = true;
    }
  } catch (const OsError& error) {
    // Only OsError is converted here; the cancellation and limit errors thrown in the loop pass by
    // with their own code and site.
    entries.close();
    LoadError converted = coded_error(ENUMERATE_MESSAGE + std::string(error.what()), ENUMERATE_CODE);
    converted.set_cause(std::current_exception());
    throw at_site(std::move(converted), RaiseSite::SKILL_ROOT_SCAN);
  }
  if (!found) {
    throw at_site(coded_error(ENTRY_MISMATCH_MESSAGE + quoted(ref), ENTRY_MISMATCH_CODE),
                  RaiseSite::SKILL_ENTRY);
  }
}

void require_exact_directory_identity(int root_fd, std::string_view ref, const LoadLimits& limits,
                                      const std::stop_token* cancel, const FileSystemBackend& fs) {
  // The listing is local to this call, so a repeated check starts again from the first entry.
  DirectoryListing listing = directory_entries(root_fd, fs);
  require_exact_directory_entry(listing, ref, cancel, limits.max_skill_root_scan_entries);
}

}  // namespace quor_skill::loader::detail
