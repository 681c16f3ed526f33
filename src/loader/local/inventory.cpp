/*
 * Finds the skills available under a source root. A scan opens the root once, lists its
 * directories for eligible names, keeps one spelling per NFKC form, and then reads each kept
 * candidate's frontmatter through the caller's rules. The held root descriptor is shared by both
 * passes, so they work on the same directory. Trouble with the root or its listing ends the scan
 * with a `LoadError` tagged with its site, while a faulty candidate is just left out. Cancellation
 * is the exception: it passes through the handlers that otherwise drop a candidate.
 */
#include "loader/local/inventory.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "loader/local/bounded_read.hpp"
#include "loader/local/cancel.hpp"
#include "loader/local/confined.hpp"
#include "loader/local/local_constants.hpp"
#include "loader/local/portable_identity.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* SCAN_LIMIT_MESSAGE = "Skill root scan exceeds entry limit (";
constexpr const char* SCAN_LIMIT_CODE = "oversize";
constexpr const char* ENUMERATE_MESSAGE = "Cannot enumerate Skill root: ";
constexpr const char* ENUMERATE_CODE = "resolution_error";
constexpr const char* DESCRIPTION_KEY = "description";

// Cancellation arrives as an ordinary `LoadError` told apart by its code, so a handler that
// swallows load errors has to ask this first.
bool is_cancellation(const LoadError& error) { return error.code() == CANCELLED_CODE; }

// The NFKC form, or "" for text that is not valid UTF-8 (which no eligible
// name can equal).
std::string nfkc_or_empty(std::string_view text) { return is_valid_utf8(text) ? nfkc(text) : std::string(); }

// A missing or non-string description gives an empty text; it does not disqualify the candidate.
std::string candidate_description(const Json& frontmatter) {
  if (!frontmatter.is_object()) return {};
  const auto it = frontmatter.find(DESCRIPTION_KEY);
  if (it == frontmatter.end() || !it->is_string()) return {};
  return std::string(strip_whitespace(it->get_ref<const std::string&>()));
}

// One name per NFKC form (the smallest spelling), in name order.
std::vector<std::string> representatives(const std::vector<std::string>& names) {
  std::map<std::string, std::string> smallest_by_form;
  for (const std::string& name : names) {
    auto [it, inserted] = smallest_by_form.try_emplace(nfkc(name), name);
    // Keeping the smaller spelling by byte order makes the choice independent of listing order. Of
    // a precomposed "Å" (first byte C3) and "A" plus a combining ring (first byte 41), the second
    // is kept.
    if (!inserted && name < it->second) it->second = name;
  }
  std::vector<std::string> chosen;
  chosen.reserve(smallest_by_form.size());
  for (auto& entry : smallest_by_form) chosen.push_back(std::move(entry.second));
  // The map is ordered by normalised form, which can differ from the order of the spellings
  // chosen, so they are sorted again.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace

// `norm_exclude_ref` must already be in NFKC form, since only `name` is normalised here. That way
// another spelling of the excluded name is rejected too.
bool is_candidate_name_eligible(std::string_view name, std::string_view norm_exclude_ref) {
  if (name.empty() || name.front() == '.') return false;
  try {
    validate_ref(name);
  } catch (const LoadError&) {
    return false;
  }
  if (!is_portable_skill_name(name)) return false;
  return nfkc(name) != norm_exclude_ref;
}

// Answers whether the child directory holds a regular skill file, by opening it and asking its
// status without reading any content. Failures mean "no", so one unreadable child does not stop
// the enumeration.
bool probe_regular_skill_md(int root_fd, std::string_view name, const FileSystemBackend& fs) {
  try {
    UniqueFd candidate = open_child_directory(root_fd, name, fs);
    if (!fs.fstat(candidate.get()).is_directory()) return false;
    // The confined file open: no link followed, and a device node is refused
    // before it is opened.
    UniqueFd file = open_relative_file(candidate.get(), {std::string(SKILL_MD_NAME)}, SKILL_MD_NAME, fs);
    const bool regular = fs.fstat(file.get()).is_regular();
    file.close();  // a failed close makes the answer false
    return regular;
  } catch (const LoadError& error) {
    if (is_cancellation(error)) throw;
    return false;
  } catch (const OsError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::vector<std::string> enumerate_eligible_names(int root_fd, const LoadLimits& limits,
                                                  std::string_view exclude_ref, const std::stop_token* cancel,
                                                  const FileSystemBackend& fs) {
  const std::string norm_exclude_ref = nfkc_or_empty(exclude_ref);
  std::vector<std::string> eligible_names;
  long long scanned_entries = 0;
  try {
    check_cancelled(cancel);
    DirectoryListing listing = directory_entries(root_fd, fs);
    while (std::optional<DirectoryEntry> entry = listing.next()) {
      check_cancelled(cancel);
      // Counted before any filtering, so plain files and ineligible names use up the limit as
      // well. With a limit of 3, three entries pass and the fourth throws.
      ++scanned_entries;
      if (scanned_entries > limits.max_skill_root_scan_entries) {
        throw coded_error(SCAN_LIMIT_MESSAGE + std::to_string(limits.max_skill_root_scan_entries) + ")",
                          SCAN_LIMIT_CODE);
      }
      if (!entry->is_directory) continue;
      // The name tests come before the probe, which costs several system calls per entry.
      if (!is_candidate_name_eligible(entry->name, norm_exclude_ref)) continue;
      if (probe_regular_skill_md(root_fd, entry->name, fs)) eligible_names.push_back(std::move(entry->name));
    }
  } catch (LoadError& error) {
    throw at_site(error, RaiseSite::SKILL_ROOT_SCAN);
  } catch (const OsError& error) {
    LoadError converted = coded_error(ENUMERATE_MESSAGE + std::string(error.what()), ENUMERATE_CODE);
    // Has to be taken inside the handler, while the original exception is still current; it is
    // kept as the cause of the converted error.
    converted.set_cause(std::current_exception());
    throw at_site(std::move(converted), RaiseSite::SKILL_ROOT_SCAN);
  }
  return eligible_names;
}

// Gives each failure to open the root the `SOURCE_ROOT` site, so callers can tell it from a
// failure during the scan.
UniqueFd open_source_root(std::string_view root_path, const FileSystemBackend& fs) {
  try {
    return open_directory_path(root_path, fs);
  } catch (LoadError& error) {
    throw at_site(error, RaiseSite::SOURCE_ROOT);
  } catch (const OsError& error) {
    LoadError converted = directory_open_error(root_path, error);
    converted.set_cause(std::current_exception());
    throw at_site(std::move(converted), RaiseSite::SOURCE_ROOT);
  }
}

std::optional<SkillCandidate> read_candidate_if_valid(int root_fd, std::string_view root_path, std::string_view name,
                                                      const LoadLimits& limits, const std::stop_token* cancel,
                                                      const CandidateRules& rules, const FileSystemBackend& fs) {
  try {
    // Opened again by name: the entry may have changed since the probe, so the earlier answer is
    // not relied on and the directory check is repeated.
    UniqueFd candidate = open_child_directory(root_fd, name, fs);
    if (!fs.fstat(candidate.get()).is_directory()) return std::nullopt;
    const std::string skill_path = join_path(root_path, name, fs);
    const Json frontmatter = rules.read_frontmatter(candidate.get(), skill_path, std::string(name), limits, cancel);
    // A cancellation that came in during the read ends the scan here, before the result is judged.
    check_cancelled(cancel);
    // Without a matcher, candidates of any platform are accepted.
    if (rules.platform_matcher && !rules.platform_matcher(frontmatter)) return std::nullopt;
    return SkillCandidate{
        .name = std::string(name),
        .description = candidate_description(frontmatter),
        .skill_path = skill_path,
    };
  } catch (const LoadError& error) {
    if (is_cancellation(error)) throw;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<SkillCandidate> scan_available_skills(std::string_view source, std::string_view exclude_ref,
                                                  const std::optional<LoadLimits>& limits,
                                                  const std::stop_token* cancel, const CandidateRules& rules,
                                                  const FileSystemBackend& fs) {
  const LoadLimits effective = limits.value_or(LoadLimits{});
  // Tested before the source is parsed or the root opened, so a scan already cancelled touches no
  // files.
  check_cancelled(cancel);
  const std::string root_path = parse_source_uri(source, fs).root_path;
  const UniqueFd root = open_source_root(root_path, fs);

  const std::vector<std::string> names = enumerate_eligible_names(root.get(), effective, exclude_ref, cancel, fs);
  std::vector<SkillCandidate> accepted;
  std::size_t reads = 0;
  // Duplicates are folded before reading, so two spellings of one name cost a single read.
  for (const std::string& name : representatives(names)) {
    check_cancelled(cancel);
    // The cap counts attempts, not accepted skills: rejected candidates use it up too. Names past
    // the cap, which are the last in name order, are left out without an error.
    if (reads >= MAX_AVAILABLE_SKILLS_READS) break;
    ++reads;
    if (auto candidate = read_candidate_if_valid(root.get(), root_path, name, effective, cancel, rules, fs)) {
      accepted.push_back(std::move(*candidate));
    }
  }
  return accepted;
}

}  // namespace quor_skill::loader::detail
