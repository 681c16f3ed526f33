#include "loader/local/resource_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loader/local/cancel.hpp"
#include "loader/local/confined.hpp"
#include "loader/local/local_constants.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/loader/summaries.hpp"
#include "support/digest.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* SCAN_LIMIT_MESSAGE = "Resource scan exceeds entry limit (";
constexpr const char* SCAN_ERROR_MESSAGE = "Cannot scan resource directory: ";
constexpr const char* INVALID_COMPONENT_MESSAGE = "Resource path contains invalid component: ";
constexpr const char* INSPECT_MESSAGE = "Cannot safely inspect resource ";
constexpr const char* NOT_REGULAR_MESSAGE = "Resource is not a regular file: ";
constexpr const char* COUNT_LIMIT_MESSAGE = "Resource count exceeds limit (";
constexpr const char* TOTAL_LIMIT_MESSAGE = "Total resource bytes exceed limit (";
constexpr const char* RESOURCE_DESCRIPTION = "resource ";
constexpr const char* OVERSIZE_CODE = "oversize";
constexpr const char* RESOLUTION_ERROR_CODE = "resolution_error";
constexpr const char* PATH_TRAVERSAL_CODE = "path_traversal";
constexpr const char* INVALID_FILE_TYPE_CODE = "invalid_file_type";

constexpr const char* PARENT_ENTRY = "..";

// One directory the walk has met.
struct DirectoryNode {
  DirectoryNode* parent = nullptr;  // none for the skill directory
  std::string name;                 // its entry name in the parent
  std::size_t depth = 0;
  std::size_t order = 0;  // when it was met
  UniqueFd fd;            // held, or closed to stay within the bound
  std::size_t waiting_children = 0;  // met subdirectories not listed yet
  // (device, inode), taken when the descriptor was closed while children of
  // its still waited: what a descriptor reached by ".." must match to stand
  // for this directory.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

// The stack of met directories and the descriptors held for them.
//
// Descriptors. A met subdirectory is opened at once and its descriptor
// kept for its listing; a directory stays open after its listing while
// subdirectories of its wait, and the last directory listed stays open (the
// trail) until the next one is entered. At most MAX_HELD_DIRECTORY_DESCRIPTORS
// are held: past that, the shallowest is closed first (the stack lists the
// deepest first, so it is needed last), never the one being listed or read
// from.
//
// Once the bound is reached, a pending directory whose descriptor was
// closed is read through a descriptor opened anew, by its name and without
// following a link, from its parent's descriptor: the parent's own while it
// is held; else one reached by climbing ".." from the trail, which the order
// of the walk puts below the parent, and taken only when its (device, inode)
// are the parent's; else, when the tree changed under the walk (or on the NT
// branch, which has no ".." to open), one opened again from the nearest
// held ancestor down, directory by directory, by name, without following
// links. The climbs of a whole walk cross each directory at most once: once
// the parent is reached, everything below it on the way up is done.
class ResourceWalk {
 public:
  ResourceWalk(const LoadLimits& limits, ResourceScanState& state, int skill_fd, const std::stop_token* cancel,
               const FileSystemBackend& fs, const ListedEntryVisitor& visit)
      : limits_(limits), state_(state), skill_fd_(skill_fd), cancel_(cancel), fs_(fs), visit_(visit) {}

  void run() {
    DirectoryNode& root = nodes_.emplace_back();
    at_ = &root;
    try {
      hold(root, fs_.duplicate(skill_fd_));
    } catch (...) {
      rethrow_as_walk_error();
    }
    pending_.push_back(&root);
    while (!pending_.empty()) {
      DirectoryNode* directory = pending_.back();
      pending_.pop_back();
      list(*directory);
    }
  }

 private:
  void list(DirectoryNode& directory) {
    DirectoryListing names;
    try {
      check_cancelled(cancel_);
      enter(directory);
      // Only the skill directory's descriptor is shared (a duplicate of the
      // caller's): every other one was opened by the walk for this listing.
      names = directory.parent == nullptr ? fs_.list_directory(directory.fd.get())
                                          : fs_.list_new_directory(directory.fd.get());
    } catch (...) {
      rethrow_as_walk_error();
    }
    move_path_to(directory);
    listing_ = &directory;
    for (;;) {
      std::optional<DirectoryEntry> entry;
      try {
        entry = names.next();
        if (!entry) break;
        check_cancelled(cancel_);
        state_.scanned_entries += 1;
        if (state_.scanned_entries > limits_.max_resource_scan_entries) {
          throw coded_error(SCAN_LIMIT_MESSAGE + std::to_string(limits_.max_resource_scan_entries) + ")",
                            OVERSIZE_CODE);
        }
      } catch (...) {
        rethrow_as_walk_error();
      }
      if (entry->is_directory && is_excluded_resource_name(entry->name)) continue;
      if (entry->is_directory && fs_.is_windows()) {
        meet_directory(directory, entry->name);
        continue;
      }
      path_.push_back(entry->name);
      visit_(path_, ListedEntry{.directory_fd = directory.fd.get(), .type = entry->type});
      path_.pop_back();
      if (entry->is_directory) meet_directory(directory, entry->name);
    }
    listing_ = nullptr;
    names.close();
    finish(directory);
  }

  // A met subdirectory is opened at once, so that a failure to enter it is
  // reported where it was met. Its descriptor is kept for its listing while
  // fewer than MAX_HELD_DIRECTORY_DESCRIPTORS are held; otherwise it is
  // closed and opened again from its parent when it is listed.
  void meet_directory(DirectoryNode& parent, const std::string& name) {
    UniqueFd opened;
    try {
      opened = open_child_directory(parent.fd.get(), name, fs_);
    } catch (...) {
      rethrow_as_walk_error();
    }
    DirectoryNode& child = nodes_.emplace_back();
    child.parent = &parent;
    child.name = name;
    child.depth = parent.depth + 1;
    child.order = nodes_.size();
    parent.waiting_children += 1;
    pending_.push_back(&child);
    if (held_.size() < MAX_HELD_DIRECTORY_DESCRIPTORS) {
      hold(child, std::move(opened));
    } else {
      try {
        opened.close();
      } catch (...) {
        rethrow_as_walk_error();
      }
    }
  }

  // Makes sure `directory` is open for its listing; it no longer waits, so
  // its parent stays open only for the subdirectories still waiting, and the
  // trail has served.
  void enter(DirectoryNode& directory) {
    if (!directory.fd) reopen(directory);
    if (directory.parent != nullptr) {
      directory.parent->waiting_children -= 1;
      release_if_done(*directory.parent);
    }
    drop_trail();
  }

  // After its listing: a directory with subdirectories waiting stays held
  // for them; one without becomes the trail.
  void finish(DirectoryNode& directory) {
    if (directory.waiting_children != 0) return;
    drop_trail();
    trail_ = &directory;
  }

  void reopen(DirectoryNode& directory) {
    if (directory.parent == nullptr) {
      hold(directory, fs_.duplicate(skill_fd_));
      return;
    }
    DirectoryNode& parent = *directory.parent;
    if (!parent.fd) reach(parent);
    hold(directory, open_child_directory(parent.fd.get(), directory.name, fs_), &parent);
  }

  // Opens the closed directory `node`, whose subdirectories wait: by ".."
  // from the trail when that leads to it, else from its nearest held
  // ancestor down, by name.
  void reach(DirectoryNode& node) {
    if (node.parent == nullptr) {
      hold(node, fs_.duplicate(skill_fd_));
      return;
    }
    if (climb_to(node)) return;
    std::vector<DirectoryNode*> chain;
    for (DirectoryNode* up = &node; up != nullptr && !up->fd; up = up->parent) chain.push_back(up);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      DirectoryNode& step = **it;
      if (step.parent == nullptr) {
        hold(step, fs_.duplicate(skill_fd_));
        continue;
      }
      DirectoryNode& parent = *step.parent;
      hold(step, open_child_directory(parent.fd.get(), step.name, fs_), &parent);
      release_if_done(parent);
    }
  }

  // Climbs ".." from the trail to `node`, one directory at a time (".." is
  // never a link), and holds what it reached if its (device, inode) are
  // `node`'s. False, with nothing held, when the trail is not below `node`,
  // `node`'s identity is unknown, a step fails or the identity differs.
  bool climb_to(DirectoryNode& node) {
    if (fs_.is_windows() || !node.identity || trail_ == nullptr) return false;
    std::size_t steps = 0;
    const DirectoryNode* up = trail_;
    for (; up != nullptr && up != &node; up = up->parent) ++steps;
    if (up == nullptr) return false;
    UniqueFd reached;
    try {
      int from = trail_->fd.get();
      for (std::size_t i = 0; i < steps; ++i) {
        reached = fs_.open_child(from, PARENT_ENTRY, ChildKind::DIRECTORY);
        from = reached.get();
      }
      const FileStatus status = fs_.fstat(reached.get());
      if (std::pair(status.device, status.inode) != *node.identity) return false;
    } catch (const OsError&) {
      return false;
    }
    hold(node, std::move(reached));
    return true;
  }

  // Holds `fd` for `node`, first closing the shallowest other held
  // descriptor when the bound is reached (never `keep` or the directory
  // being listed).
  void hold(DirectoryNode& node, UniqueFd fd, const DirectoryNode* keep = nullptr) {
    if (held_.size() >= MAX_HELD_DIRECTORY_DESCRIPTORS) {
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        DirectoryNode* candidate = it->second;
        if (candidate == keep || candidate == listing_) continue;
        if (candidate->waiting_children != 0 && !candidate->identity) {
          try {
            const FileStatus status = fs_.fstat(candidate->fd.get());
            candidate->identity = std::pair(status.device, status.inode);
          } catch (const OsError&) {
            // Unknown: it is opened again from an ancestor, by name.
          }
        }
        if (candidate == trail_) trail_ = nullptr;
        candidate->fd.reset();
        held_.erase(it);
        break;
      }
    }
    node.fd = std::move(fd);
    held_.emplace(std::pair(node.depth, node.order), &node);
  }

  void release_if_done(DirectoryNode& node) {
    if (node.waiting_children != 0 || &node == listing_ || !node.fd) return;
    if (&node == trail_) trail_ = nullptr;
    node.fd.reset();
    held_.erase(std::pair(node.depth, node.order));
  }

  void drop_trail() {
    if (trail_ == nullptr) return;
    DirectoryNode& trail = *std::exchange(trail_, nullptr);
    release_if_done(trail);
  }

  // Turns `path_` from the parts of the directory listed before into those
  // of `target`: up to their common ancestor, then down. Over a whole walk
  // this crosses each directory a bounded number of times.
  void move_path_to(const DirectoryNode& target) {
    std::vector<const DirectoryNode*> down;
    const DirectoryNode* from = at_;
    const DirectoryNode* to = &target;
    for (; to->depth > from->depth; to = to->parent) down.push_back(to);
    for (; from->depth > to->depth; from = from->parent) path_.pop_back();
    for (; from != to; from = from->parent, to = to->parent) {
      path_.pop_back();
      down.push_back(to);
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) path_.push_back((*it)->name);
    at_ = &target;
  }

  // Inside a handler: a LoadError of the walk is stamped "resource"; an OS
  // error becomes the walk's resolution error; anything else passes.
  [[noreturn]] static void rethrow_as_walk_error() {
    try {
      throw;
    } catch (LoadError& error) {
      at_site(error, RaiseSite::RESOURCE);
      throw;
    } catch (const OsError& error) {
      LoadError converted = coded_error(SCAN_ERROR_MESSAGE + std::string(error.what()), RESOLUTION_ERROR_CODE);
      converted.set_cause(std::current_exception());
      throw at_site(std::move(converted), RaiseSite::RESOURCE);
    }
  }

  const LoadLimits& limits_;
  ResourceScanState& state_;
  int skill_fd_;
  const std::stop_token* cancel_;
  const FileSystemBackend& fs_;
  const ListedEntryVisitor& visit_;

  // Declared before the nodes' owners go away: nodes own their descriptors.
  std::deque<DirectoryNode> nodes_;
  std::vector<DirectoryNode*> pending_;
  std::map<std::pair<std::size_t, std::size_t>, DirectoryNode*> held_;  // by (depth, order): shallowest first
  DirectoryNode* listing_ = nullptr;
  DirectoryNode* trail_ = nullptr;
  // The parts of the directory `at_` (the one listed last), and one entry's
  // name while it is visited.
  RelativeParts path_;
  const DirectoryNode* at_ = nullptr;
};

LoadError with_cause(LoadError error) {
  error.set_cause(std::current_exception());
  return error;
}

bool is_valid_component(std::string_view component) {
  if (component == "." || component == "..") return false;
  if (!is_valid_utf8(component)) return false;
  if (component.find('\\') != std::string_view::npos) return false;
  for (char c : component) {
    if (is_forbidden_resource_character(static_cast<unsigned char>(c))) return false;
  }
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) return false;
  if (is_windows_device_component(component)) return false;
  std::size_t pos = 0;
  while (pos < component.size()) {
    if (is_control_code_point(next_code_point(component, pos))) return false;
  }
  return true;
}

}  // namespace

void walk_resource_entries(const LoadLimits& limits, ResourceScanState& state, int skill_fd,
                           const std::stop_token* cancel, const FileSystemBackend& fs,
                           const ListedEntryVisitor& visit) {
  ResourceWalk(limits, state, skill_fd, cancel, fs, visit).run();
}

void walk_resource_paths(const LoadLimits& limits, ResourceScanState& state, int skill_fd,
                         const std::stop_token* cancel, const FileSystemBackend& fs, const ResourceVisitor& visit) {
  const ListedEntryVisitor by_path = [&visit](const RelativeParts& parts, const ListedEntry&) { visit(parts); };
  ResourceWalk(limits, state, skill_fd, cancel, fs, by_path).run();
}

std::string posix_relative_path(const RelativeParts& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return joined;
}

std::string native_relative_path(const RelativeParts& parts, const FileSystemBackend& fs) {
  if (!fs.is_windows()) return posix_relative_path(parts);
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined.push_back('\\');
    joined.append(part);
  }
  return joined;
}

bool is_valid_relative_path(const RelativeParts& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) { return is_valid_component(part); });
}

std::string_view classify_resource(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return classify_suffix({});
  return classify_suffix(to_lower(name.substr(dot)));
}

namespace {

// Size, SHA-256, kind and summary of the one byte vector read.
ResourceEntry entry_of(const RelativeParts& relative_parts, std::string_view data) {
  std::string path = posix_relative_path(relative_parts);
  std::string summary = summarize_resource(path, data);
  return ResourceEntry{
      .path = std::move(path),
      .kind = std::string(classify_resource(relative_parts.back())),
      .size_bytes = static_cast<long long>(data.size()),
      .sha256 = sha256_hex(data),
      .summary = std::move(summary),
  };
}

}  // namespace

ResourceEntry build_entry(const ResourceEntryContext& context) {
  const long long limit = std::min(context.limits.max_resource_bytes, context.remaining_bytes);
  const std::string description = RESOURCE_DESCRIPTION + native_relative_path(context.relative_parts, context.fs);
  const RelativeParts last_only{context.relative_parts.back()};
  const FileBytes data = read_bounded(context.skill_fd, context.from_parent ? last_only : context.relative_parts,
                                      limit, description, context.cancel, context.fs);
  return entry_of(context.relative_parts, data.view());
}

namespace {

LoadError total_limit_error(const LoadLimits& limits) {
  return coded_error(TOTAL_LIMIT_MESSAGE + group_thousands(limits.max_total_resources_bytes) + ")", OVERSIZE_CODE);
}

// The entry as its listing found it, reached through the listed directory's
// descriptor: a file the listing calls regular is opened there at once and
// its descriptor's status decides; a listed directory needs no status. The
// entry when this settles it, nullopt (in `settled`, false) when the entry
// must be inspected as usual: the open failed, or the opened entry is no
// regular file any more.
std::optional<ResourceEntry> listed_fast_path(const RelativeParts& relative_parts, const ListedEntry& listed,
                                              ResourceScanContext& context, bool& settled) {
  settled = false;
  const LoadLimits& limits = context.limits;
  ResourceScanState& state = context.state;
  if (listed.type == EntryType::DIRECTORY) {
    settled = true;
    return std::nullopt;
  }
  // A file over the count budget takes the usual way to its failure.
  if (listed.type != EntryType::REGULAR || state.count >= limits.max_resource_count) return std::nullopt;
  UniqueFd file;
  FileStatus status;
  try {
    file = context.fs.open_child(listed.directory_fd, relative_parts.back(), ChildKind::FILE);
    status = context.fs.fstat(file.get());
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!status.is_regular()) return std::nullopt;
  settled = true;
  if (status.size > limits.max_total_resources_bytes - state.total_bytes) throw total_limit_error(limits);
  const long long remaining = limits.max_total_resources_bytes - state.total_bytes;
  const long long limit = std::min(limits.max_resource_bytes, remaining);
  const std::string description = RESOURCE_DESCRIPTION + native_relative_path(relative_parts, context.fs);
  const FileBytes data =
      read_open_file(std::move(file), limit, description, status.size, context.cancel, context.fs);
  return entry_of(relative_parts, data.view());
}

}  // namespace

std::optional<ResourceEntry> process_single_item(const RelativeParts& relative_parts, ResourceScanContext& context,
                                                 const ListedEntry* listed) {
  const LoadLimits& limits = context.limits;
  ResourceScanState& state = context.state;
  check_cancelled(context.cancel);
  if (relative_parts.size() == 1 && relative_parts.front() == SKILL_MD_NAME) return std::nullopt;
  const bool listed_here = listed != nullptr && listed->directory_fd >= 0 && !context.fs.is_windows();
  // Listed by the walk on a POSIX host, each directory above the entry was
  // an entry of the same walk that passed this test: only the last name is
  // new, so a deep tree costs no more per entry than a flat one.
  if (!(listed_here ? is_valid_component(relative_parts.back()) : is_valid_relative_path(relative_parts))) {
    // A name that is not UTF-8 is shown as the escapes of its bytes, so the
    // message stays text.
    throw coded_error(INVALID_COMPONENT_MESSAGE + text_or_bytes_repr(native_relative_path(relative_parts, context.fs)),
                      PATH_TRAVERSAL_CODE);
  }
  if (listed_here) {
    bool settled = false;
    std::optional<ResourceEntry> entry = listed_fast_path(relative_parts, *listed, context, settled);
    if (settled) return entry;
  }
  const std::string rel = native_relative_path(relative_parts, context.fs);

  FileStatus status;
  try {
    // The listed directory is the entry's parent, held open: its status is
    // taken there, not by walking down from the skill directory again.
    status = listed_here ? stat_relative_nofollow(listed->directory_fd, {relative_parts.back()}, context.fs)
                         : stat_relative_nofollow(context.skill_fd, relative_parts, context.fs);
  } catch (const OsError& error) {
    throw with_cause(coded_error(INSPECT_MESSAGE + rel + ": " + error.what(), RESOLUTION_ERROR_CODE));
  }

  if (is_link_status(status)) {
    if (!is_excluded_resource_name(relative_parts.back())) {
      state.omitted.push_back(
          OmittedResource{.path = posix_relative_path(relative_parts), .reason = std::string(OMITTED_REASON_SYMLINK)});
    }
    return std::nullopt;
  }
  if (status.is_directory()) return std::nullopt;
  if (!status.is_regular()) throw coded_error(NOT_REGULAR_MESSAGE + rel, INVALID_FILE_TYPE_CODE);
  if (state.count >= limits.max_resource_count) {
    throw coded_error(COUNT_LIMIT_MESSAGE + std::to_string(limits.max_resource_count) + ")", OVERSIZE_CODE);
  }
  // total + size > max, written so that neither side can overflow.
  if (status.size > limits.max_total_resources_bytes - state.total_bytes) throw total_limit_error(limits);
  return build_entry(ResourceEntryContext{
      .limits = limits,
      .skill_fd = listed_here ? listed->directory_fd : context.skill_fd,
      .relative_parts = relative_parts,
      .remaining_bytes = limits.max_total_resources_bytes - state.total_bytes,
      .cancel = context.cancel,
      .fs = context.fs,
      .from_parent = listed_here,
  });
}

ScanResult scan_resources(const LoadLimits& limits, int skill_fd, const std::stop_token* cancel,
                          const FileSystemBackend& fs) {
  ResourceScanState state;
  ResourceScanContext context{.limits = limits, .skill_fd = skill_fd, .state = state, .cancel = cancel, .fs = fs};
  std::vector<ResourceEntry> entries;
  walk_resource_entries(limits, state, skill_fd, cancel, fs, [&](const RelativeParts& parts, const ListedEntry& listed) {
    std::optional<ResourceEntry> entry;
    try {
      entry = process_single_item(parts, context, &listed);
    } catch (LoadError& error) {
      at_site(error, RaiseSite::RESOURCE);
      throw;
    }
    if (!entry) return;
    state.count += 1;
    state.total_bytes += entry->size_bytes;
    entries.push_back(std::move(*entry));
  });
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::stable_sort(entries.begin(), entries.end(), by_path);
  std::stable_sort(state.omitted.begin(), state.omitted.end(), by_path);
  return ScanResult{.resources = std::move(entries), .omitted = std::move(state.omitted)};
}

}  // namespace quor_skill::loader::detail
