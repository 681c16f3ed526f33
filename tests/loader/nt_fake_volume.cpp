/*
 * Emulates an NT volume in memory, so that loader code written against CreateFileW, NtOpenFile,
 * NtQueryDirectoryFile and the C runtime descriptor calls can be exercised without a real disk.
 * Nodes form a tree keyed by file id; a handle value maps to a shared file object holding the node
 * id, read offset and enumeration position, and a descriptor maps to a handle value. Tests build
 * the tree with the add methods, optionally arm failures or scripted pages, and then drive the
 * code under test. The NT entry points and create_file also log their arguments, so tests can
 * check what was asked as well as what came back.
 */
#include "nt_fake_volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"

namespace quor_skill::loader::detail::nt::testing {
namespace {

// Win32 error codes and statuses the fake answers with.
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_BAD_NETPATH = 53;
constexpr std::uint32_t ERROR_CANT_ACCESS_FILE = 1920;
constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr std::uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;
constexpr std::uint32_t STATUS_INVALID_HANDLE = 0xC0000008;
constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr std::uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr std::uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
constexpr std::uint32_t STATUS_REPARSE_POINT_NOT_RESOLVED = 0xC0000280;
constexpr std::uint32_t STATUS_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
// Reported in IoStatusBlock::Information when nt_open_file succeeds.
constexpr std::uintptr_t FILE_OPENED = 1;

// Empty components are dropped, so leading, trailing and doubled backslashes do not matter:
// "\a\\b\" yields "a" and "b". An empty path yields no parts, which node_at and create_file take
// to mean the root.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Setting start to end + 1 after the last part makes it size + 1, which ends the loop; a start
  // equal to size is harmless because the empty tail is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Takes a length in UTF-16 units, not bytes, and needs no terminator. Callers holding a byte count
// such as UnicodeString::Length must halve it first.
std::string utf8_of(const char16_t* text, std::size_t units) {
  return decode_utf16le(reinterpret_cast<const std::uint8_t*>(text), units * 2);
}

// Writes the low byte first, whatever the host order: 0x01020304 becomes 04 03 02 01. Going byte
// by byte also means the target needs no alignment.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rounds up to the next multiple of 8, the boundary on which directory records start: 106 becomes
// 112, while 112 stays 112.
std::size_t aligned(std::size_t size) { return (size + 7) / 8 * 8; }

}  // namespace

FakeNtVolume::FakeNtVolume(std::string drive, std::uint32_t serial) : drive_(std::move(drive)), serial_(serial) {
  // The root is its own parent, so the ".." entry built by nt_query_directory_file can follow the
  // parent link there without a special case.
  nodes_.emplace(ROOT_FILE_ID, Node{ROOT_FILE_ID, "", Kind::DIRECTORY, "", {}, ROOT_FILE_ID});
}

// Creates one node under a parent that must already exist; intermediate directories are not
// created. An empty path, a missing or non-directory parent and a duplicate name all throw
// std::invalid_argument before anything is changed.
std::uint64_t FakeNtVolume::add_node(std::string_view path, Kind kind, std::string content) {
  std::vector<std::string> parts = split_path(path);
  if (parts.empty()) throw std::invalid_argument("fake volume: empty path");
  const std::string name = parts.back();
  parts.pop_back();
  std::uint64_t parent = ROOT_FILE_ID;
  for (const std::string& part : parts) {
    // Parents are matched with exact case here, unlike in node_at, so a test has to spell an
    // existing directory as it was added.
    const std::optional<std::uint64_t> child = child_named(parent, part, false);
    if (!child || nodes_.at(*child).kind != Kind::DIRECTORY) throw std::invalid_argument("fake volume: no parent");
    parent = *child;
  }
  // The duplicate check ignores case, so siblings never differ by case alone. That keeps a
  // case-insensitive lookup in child_named down to one possible match.
  if (child_named(parent, name, true)) throw std::invalid_argument("fake volume: name exists");
  // Ids increase and are not reused after remove, so an open handle to a removed node cannot start
  // referring to a newer one.
  const std::uint64_t id = next_id_++;
  nodes_.emplace(id, Node{id, name, kind, std::move(content), {}, parent});
  nodes_.at(parent).children.push_back(id);
  return id;
}

std::uint64_t FakeNtVolume::add_directory(std::string_view path) { return add_node(path, Kind::DIRECTORY, ""); }
std::uint64_t FakeNtVolume::add_file(std::string_view path, std::string content) {
  return add_node(path, Kind::FILE, std::move(content));
}
std::uint64_t FakeNtVolume::add_junction(std::string_view path) { return add_node(path, Kind::JUNCTION, ""); }
std::uint64_t FakeNtVolume::add_file_symlink(std::string_view path) { return add_node(path, Kind::FILE_SYMLINK, ""); }
std::uint64_t FakeNtVolume::add_device(std::string_view path) { return add_node(path, Kind::DEVICE, ""); }

// Removes a node and its whole subtree. Handles to removed nodes stay in the handle table and can
// still be closed, but object_of returns null for them, so later use fails as a bad handle.
void FakeNtVolume::remove(std::string_view path) {
  const std::optional<std::uint64_t> id = node_at(path);
  if (!id || *id == ROOT_FILE_ID) throw std::invalid_argument("fake volume: nothing to remove");
  std::vector<std::uint64_t> doomed{*id};
  // The list grows while it is walked, which gathers descendants level by level. Indexing is
  // needed because push_back may reallocate and invalidate iterators. Erasing waits until the end,
  // since the walk still reads each node's children.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    for (std::uint64_t child : nodes_.at(doomed[i]).children) doomed.push_back(child);
  }
  // Unlink from the parent before erasing the nodes, as the parent id is read from the node
  // itself. A leftover child id would make nodes_.at throw in later lookups.
  auto& siblings = nodes_.at(nodes_.at(*id).parent).children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), *id));
  for (std::uint64_t gone : doomed) nodes_.erase(gone);
}

std::uint64_t FakeNtVolume::file_id(std::string_view path) const {
  const std::optional<std::uint64_t> id = node_at(path);
  if (!id) throw std::invalid_argument("fake volume: no such node");
  return *id;
}

// Returns 0 for an unknown descriptor instead of throwing, so tests can also ask about one that
// has been closed.
std::uintptr_t FakeNtVolume::handle_of(int fd) const {
  const auto it = descriptors_.find(fd);
  return it == descriptors_.end() ? 0 : it->second;
}

std::optional<std::uint64_t> FakeNtVolume::child_named(std::uint64_t parent, std::string_view name,
                                                       bool case_insensitive) const {
  // An exact match counts in both modes; the folded form matters when case_insensitive is set. The
  // result is an id and not a pointer, so it survives changes to the tree.
  const std::string folded = to_lower(name);
  for (std::uint64_t child : nodes_.at(parent).children) {
    const std::string& stored = nodes_.at(child).name;
    if (stored == name || (case_insensitive && to_lower(stored) == folded)) return child;
  }
  return std::nullopt;
}

// Resolves a test's path without regard to case. An empty path gives the root, and junctions are
// not followed: they are looked up as ordinary nodes.
std::optional<std::uint64_t> FakeNtVolume::node_at(std::string_view path) const {
  std::uint64_t current = ROOT_FILE_ID;
  for (const std::string& part : split_path(path)) {
    const std::optional<std::uint64_t> child = child_named(current, part, true);
    if (!child) return std::nullopt;
    current = *child;
  }
  return current;
}

// Junctions carry the directory bit along with the reparse bit, while file symlinks carry the
// archive bit. Code that checks the directory bit alone therefore accepts a junction, so a caller
// must test the reparse bit to tell them apart.
std::uint32_t FakeNtVolume::attributes_of(const Node& node) const noexcept {
  switch (node.kind) {
    case Kind::DIRECTORY:
      return WINDOWS_FILE_ATTRIBUTE_DIRECTORY;
    case Kind::FILE:
      return FILE_ATTRIBUTE_ARCHIVE;
    case Kind::JUNCTION:
      return WINDOWS_FILE_ATTRIBUTE_DIRECTORY | WINDOWS_FILE_ATTRIBUTE_REPARSE_POINT;
    case Kind::FILE_SYMLINK:
      return FILE_ATTRIBUTE_ARCHIVE | WINDOWS_FILE_ATTRIBUTE_REPARSE_POINT;
    case Kind::DEVICE:
      return 0;
  }
  return 0;
}

bool FakeNtVolume::has_directory_attribute(const Node& node) const noexcept {
  return (attributes_of(node) & WINDOWS_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Starts a fresh file object with its own read offset and enumeration position, as a separate open
// does. Use share_handle when the positions must be shared.
NtHandle FakeNtVolume::new_handle(std::uint64_t node) {
  return share_handle(std::make_shared<FileObject>(FileObject{node}));
}

// Gives an existing file object one more handle value. Values advance in steps of four, like real
// NT handles, and are not reused, so a stale handle cannot match a later one.
NtHandle FakeNtVolume::share_handle(const std::shared_ptr<FileObject>& object) {
  const std::uintptr_t value = next_handle_;
  next_handle_ += 4;
  handles_.emplace(value, object);
  return reinterpret_cast<NtHandle>(value);
}

// Returns null both for a handle that is not open and for one whose node was removed. The pointer
// is borrowed: it stays valid while some handle still holds the file object, so do not keep it
// across a close.
FakeNtVolume::FileObject* FakeNtVolume::object_of(NtHandle handle) {
  const auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles_.end() || !nodes_.contains(it->second->node)) return nullptr;
  return it->second.get();
}

// Descriptor to node in two steps, with EBADF if the descriptor is unknown, its handle was closed
// directly through close_handle or nt_close, or the node is gone.
const FakeNtVolume::Node& FakeNtVolume::node_of_fd(int fd) {
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) throw OsError::from_errno(EBADF);
  FileObject* object = object_of(reinterpret_cast<NtHandle>(it->second));
  if (object == nullptr) throw OsError::from_errno(EBADF);
  return nodes_.at(object->node);
}

// Arms one failure for a kind of call, replacing any earlier one for that kind. With after = 2,
// two calls pass and the third fails, after which the calls work normally again.
void FakeNtVolume::fail_call(Call call, int after, int error_number) {
  injections_[call] = Injection{after, error_number};
}
void FakeNtVolume::fail_create_file(std::uint32_t last_error) { create_file_failure_ = last_error; }
void FakeNtVolume::fail_open_file(NtStatus status, bool with_handle, int after) {
  open_file_failure_ = OpenFileFailure{status, with_handle, after};
}
void FakeNtVolume::fail_query(NtStatus status) { query_failure_ = status; }
// Scripted pages take over nt_query_directory_file completely. Once they run out, further queries
// answer STATUS_UNSUCCESSFUL and do not fall back to the real tree.
void FakeNtVolume::script_pages(std::vector<ScriptedPage> pages) {
  script_ = std::move(pages);
  script_position_ = 0;
}

// Each check that does not fire uses up one of the allowed calls, so it must run exactly once per
// emulated call. When it fires, the injection is erased and the caller turns the error number into
// an exception.
bool FakeNtVolume::injected(Call call, int* error_number) {
  const auto it = injections_.find(call);
  if (it == injections_.end()) return false;
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  if (error_number != nullptr) *error_number = it->second.error_number;
  injections_.erase(it);
  return true;
}

// Builds one unpadded record: the fixed fields up to the name offset, then the UTF-16 name without
// a terminator. The name length is in bytes, so "ab" gives 4.
Bytes FakeNtVolume::directory_record(std::string_view name, std::uint32_t attributes, std::uint32_t next_offset,
                                     std::uint64_t file_id) {
  const Utf16Name counted = windows_utf16_buffer(name);
  Bytes record(WINDOWS_DIRECTORY_NAME_OFFSET + counted.byte_length, 0);
  FileIdBothDirInformation fixed;
  // Zeroing the whole structure, padding included, keeps unset fields and gaps predictable in the
  // copied bytes.
  std::memset(&fixed, 0, sizeof fixed);
  fixed.NextEntryOffset = next_offset;
  fixed.FileAttributes = attributes;
  fixed.FileNameLength = static_cast<std::uint32_t>(counted.byte_length);
  fixed.FileId = static_cast<std::int64_t>(file_id);
  fixed.CreationTime = fixed.LastAccessTime = fixed.LastWriteTime = fixed.ChangeTime = 133'000'000'000'000'000;
  std::memcpy(record.data(), &fixed, WINDOWS_DIRECTORY_NAME_OFFSET);
  std::memcpy(record.data() + WINDOWS_DIRECTORY_NAME_OFFSET, counted.buffer.data(), counted.byte_length);
  return record;
}

// Chains records into one page. Every record but the last is padded to 8 bytes and its leading
// next offset set to that padded size; the last keeps offset 0, which marks the end of the chain.
Bytes FakeNtVolume::directory_page(const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  Bytes page;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Bytes record = directory_record(entries[i].first, entries[i].second, 0);
    if (i + 1 < entries.size()) {
      put_u32(record.data(), static_cast<std::uint32_t>(aligned(record.size())));
      record.resize(aligned(record.size()), 0);
    }
    page.insert(page.end(), record.begin(), record.end());
  }
  return page;
}

// Opens an absolute path on the drive. The call is logged before any check, so failed attempts are
// recorded too, and an armed failure is used up whatever path was given.
CreateFileResult FakeNtVolume::create_file(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                           std::uint32_t disposition, std::uint32_t flags) {
  std::size_t units = 0;
  while (path[units] != u'\0') ++units;
  create_file_calls.push_back(CreateFileCall{std::u16string(path, units), access, share, disposition, flags});
  const auto failed = [](std::uint32_t error) { return CreateFileResult{invalid_handle_value(), error}; };
  if (create_file_failure_) {
    const std::uint32_t error = *create_file_failure_;
    create_file_failure_.reset();
    return failed(error);
  }
  const std::string text = utf8_of(path, units);
  // Anything beginning with two backslashes is refused, which covers extended "\\?\" paths as well
  // as network shares.
  if (text.starts_with("\\\\")) return failed(ERROR_BAD_NETPATH);
  if (text.size() < 2 || to_lower(text.substr(0, 2)) != to_lower(drive_)) return failed(WINDOWS_ERROR_PATH_NOT_FOUND);
  const std::vector<std::string> parts = split_path(text.substr(2));
  std::uint64_t current = ROOT_FILE_ID;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> child = child_named(current, parts[i], true);
    const bool last = i + 1 == parts.size();
    // As on Windows, the error tells which part is missing: for "C:\a\b", a missing "a" gives path
    // not found and a missing "b" gives file not found.
    if (!child) return failed(last ? WINDOWS_ERROR_FILE_NOT_FOUND : WINDOWS_ERROR_PATH_NOT_FOUND);
    if (!last && nodes_.at(*child).kind != Kind::DIRECTORY) return failed(WINDOWS_ERROR_PATH_NOT_FOUND);
    current = *child;
  }
  const Node& node = nodes_.at(current);
  if (node.kind == Kind::JUNCTION || node.kind == Kind::FILE_SYMLINK) {
    if ((flags & WINDOWS_OPEN_REPARSE_POINT) == 0) return failed(ERROR_CANT_ACCESS_FILE);
  }
  // A junction has the directory bit too, so opening one takes both the open-reparse-point and the
  // backup-semantics flags.
  if (has_directory_attribute(node) && (flags & WINDOWS_BACKUP_SEMANTICS) == 0) return failed(ERROR_ACCESS_DENIED);
  return CreateFileResult{new_handle(current), 0};
}

bool FakeNtVolume::close_handle(NtHandle handle) {
  close_handle_calls.push_back(reinterpret_cast<std::uintptr_t>(handle));
  return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
}

void FakeNtVolume::load_ntdll() {
  ++load_ntdll_calls;
  int error_number = 0;
  if (injected(Call::LOAD_NTDLL, &error_number)) {
    throw OsError(OsErrorKind::GENERAL, error_number, "Cannot load ntdll");
  }
}

// Opens a single name relative to the directory handle in RootDirectory. Null pointers are
// rejected before logging; other bad requests are logged first, so tests can inspect them.
NtStatus FakeNtVolume::nt_open_file(NtHandle* handle, std::uint32_t access, ObjectAttributes* attributes,
                                    IoStatusBlock* io_status, std::uint32_t share, std::uint32_t options) {
  if (attributes == nullptr || attributes->ObjectName == nullptr || io_status == nullptr || handle == nullptr) {
    return status_of(STATUS_INVALID_PARAMETER);
  }
  const UnicodeString& name = *attributes->ObjectName;
  OpenFileCall call{};
  call.length = name.Length;
  call.maximum_length = name.MaximumLength;
  if (name.Buffer != nullptr) {
    call.name = std::u16string(name.Buffer, name.Length / 2);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.Buffer);
    // Copies MaximumLength bytes and not just Length, so a test can also see what lies behind the
    // name, such as a terminator.
    call.name_buffer.assign(bytes, bytes + name.MaximumLength);
  }
  call.object_attributes_length = attributes->Length;
  call.attributes = attributes->Attributes;
  call.root_directory = reinterpret_cast<std::uintptr_t>(attributes->RootDirectory);
  call.security_null = attributes->SecurityDescriptor == nullptr && attributes->SecurityQualityOfService == nullptr;
  call.access = access;
  call.share = share;
  call.options = options;
  open_file_calls.push_back(call);

  if (attributes->Length != sizeof(ObjectAttributes) || name.Buffer == nullptr || name.Length % 2 != 0 ||
      name.Length > name.MaximumLength) {
    return status_of(STATUS_INVALID_PARAMETER);
  }
  FileObject* parent = object_of(attributes->RootDirectory);
  if (parent == nullptr || !has_directory_attribute(nodes_.at(parent->node))) return status_of(STATUS_INVALID_HANDLE);
  const std::string text = utf8_of(name.Buffer, name.Length / 2);
  if (text.empty() || text.find('\\') != std::string::npos) return status_of(STATUS_OBJECT_NAME_INVALID);
  const std::optional<std::uint64_t> child =
      child_named(parent->node, text, (attributes->Attributes & WINDOWS_OBJ_CASE_INSENSITIVE) != 0);

  // The countdown advances just for requests that passed the checks above: with after = 1, the
  // first such request goes through and the second fails. This runs before the missing-child
  // check, so the injected status wins over name not found.
  if (open_file_failure_ && open_file_failure_->after-- == 0) {
    const OpenFileFailure failure = *open_file_failure_;
    open_file_failure_.reset();
    // Can hand out a live handle together with the injected status, which lets a test check that
    // the caller closes it. If the child does not exist, the output handle is left untouched.
    if (failure.with_handle && child) *handle = new_handle(*child);
    return failure.status;
  }
  if (!child) return status_of(WINDOWS_STATUS_OBJECT_NAME_NOT_FOUND);
  const Node& node = nodes_.at(*child);
  if ((node.kind == Kind::JUNCTION || node.kind == Kind::FILE_SYMLINK) && (options & WINDOWS_OPEN_REPARSE_POINT) == 0) {
    return status_of(STATUS_REPARSE_POINT_NOT_RESOLVED);
  }
  if ((options & WINDOWS_FILE_DIRECTORY_FILE) != 0 && !has_directory_attribute(node))
    return status_of(WINDOWS_STATUS_NOT_A_DIRECTORY);
  if ((options & WINDOWS_FILE_NON_DIRECTORY_FILE) != 0 && has_directory_attribute(node)) {
    return status_of(STATUS_FILE_IS_A_DIRECTORY);
  }
  *handle = new_handle(*child);
  io_status->Status = 0;
  io_status->Information = FILE_OPENED;
  return 0;
}

NtStatus FakeNtVolume::nt_close(NtHandle handle) {
  nt_close_calls.push_back(reinterpret_cast<std::uintptr_t>(handle));
  return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1 ? 0 : status_of(STATUS_INVALID_HANDLE);
}

// Fills one page of directory records and remembers the position in the file object. A script
// bypasses the handle, class and alignment checks, though the call is still logged.
NtStatus FakeNtVolume::nt_query_directory_file(NtHandle file, NtHandle event, void* apc_routine, void* apc_context,
                                               IoStatusBlock* io_status, void* information, std::uint32_t length,
                                               std::int32_t information_class, std::uint8_t return_single_entry,
                                               UnicodeString* file_name, std::uint8_t restart_scan) {
  query_calls.push_back(QueryCall{reinterpret_cast<std::uintptr_t>(file), event == nullptr, apc_routine == nullptr,
                                  apc_context == nullptr, file_name == nullptr,
                                  reinterpret_cast<std::uintptr_t>(information) % 8 == 0, length, information_class,
                                  return_single_entry, restart_scan});
  auto* buffer = static_cast<std::uint8_t*>(information);
  if (script_) {
    if (script_position_ >= script_->size()) return status_of(STATUS_UNSUCCESSFUL);
    const ScriptedPage& page = (*script_)[script_position_++];
    if (!page.payload.empty()) {
      std::memcpy(buffer, page.payload.data(), std::min<std::size_t>(page.payload.size(), length));
    }
    // The reported byte count can be set apart from the payload size, so a script can claim more
    // or fewer bytes than it wrote.
    io_status->Information = page.information.value_or(page.payload.size());
    return page.status;
  }
  FileObject* object = object_of(file);
  if (object == nullptr || !has_directory_attribute(nodes_.at(object->node))) return status_of(STATUS_INVALID_HANDLE);
  if (information_class != WINDOWS_FILE_ID_BOTH_DIRECTORY_INFORMATION) return status_of(STATUS_INVALID_INFO_CLASS);
  if (reinterpret_cast<std::uintptr_t>(information) % 8 != 0) return status_of(STATUS_DATATYPE_MISALIGNMENT);
  if (query_failure_) {
    const NtStatus status = *query_failure_;
    query_failure_.reset();
    return status;
  }
  if (restart_scan != 0) object->enumeration = 0;

  const Node& directory = nodes_.at(object->node);
  // The listing is rebuilt on each call and indexed by the saved position, so a child added
  // between two pages is appended and still turns up later.
  std::vector<std::pair<std::string, const Node*>> listing{{".", &directory}, {"..", &nodes_.at(directory.parent)}};
  for (std::uint64_t child : directory.children) listing.emplace_back(nodes_.at(child).name, &nodes_.at(child));

  if (object->enumeration >= listing.size()) return status_of(WINDOWS_STATUS_NO_MORE_FILES);
  std::size_t used = 0;
  std::size_t last_start = 0;
  std::size_t written = 0;
  // Records are placed until the listing ends, the page limit is reached or the buffer is full. If
  // the first record takes 106 bytes, the second starts at 112 and the first record's next offset
  // is set to 112.
  while (object->enumeration < listing.size() && written < records_per_page_) {
    const auto& [name, node] = listing[object->enumeration];
    const Bytes record = directory_record(name, attributes_of(*node), 0, node->id);
    const std::size_t start = aligned(used);
    // Stops before advancing the position, so a record that does not fit is returned by the next
    // call instead of being skipped.
    if (start + record.size() > length) break;
    if (written > 0) put_u32(buffer + last_start, static_cast<std::uint32_t>(start - last_start));
    std::memcpy(buffer + start, record.data(), record.size());
    last_start = start;
    used = start + record.size();
    ++written;
    ++object->enumeration;
  }
  if (written == 0) return status_of(WINDOWS_STATUS_BUFFER_OVERFLOW);
  io_status->Status = 0;
  io_status->Information = used;
  return 0;
}

// Ties the handle to a new descriptor, and close then releases both. If this throws, the handle
// stays open and the caller still has to close it.
int FakeNtVolume::open_osfhandle(std::intptr_t handle, int flags) {
  open_osfhandle_calls.emplace_back(static_cast<std::uintptr_t>(handle), flags);
  int error_number = 0;
  if (injected(Call::OPEN_OSFHANDLE, &error_number)) throw OsError::from_errno(error_number);
  if (!handles_.contains(static_cast<std::uintptr_t>(handle))) throw OsError::from_errno(EBADF);
  const int fd = next_fd_++;
  descriptors_.emplace(fd, static_cast<std::uintptr_t>(handle));
  return fd;
}

std::intptr_t FakeNtVolume::get_osfhandle(int fd) {
  int error_number = 0;
  if (injected(Call::GET_OSFHANDLE, &error_number)) throw OsError::from_errno(error_number);
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) throw OsError::from_errno(EBADF);
  return static_cast<std::intptr_t>(it->second);
}

void FakeNtVolume::close(int fd) {
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) throw OsError::from_errno(EBADF);
  // Both the handle and the descriptor are released before the injected error is thrown. A failed
  // close therefore must not be retried: a second attempt gives EBADF.
  handles_.erase(it->second);
  descriptors_.erase(it);
  int error_number = 0;
  if (injected(Call::CLOSE, &error_number)) throw OsError::from_errno(error_number);
}

int FakeNtVolume::dup(int fd) {
  int error_number = 0;
  if (injected(Call::DUP, &error_number)) throw OsError::from_errno(error_number);
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end() || !handles_.contains(it->second)) throw OsError::from_errno(EBADF);
  // The copy gets its own handle value but the same file object, so reads and directory scans
  // through either descriptor move one shared position, while closing one leaves the other open.
  const NtHandle copy = share_handle(handles_.at(it->second));
  const int duplicate = next_fd_++;
  descriptors_.emplace(duplicate, reinterpret_cast<std::uintptr_t>(copy));
  return duplicate;
}

std::size_t FakeNtVolume::read(int fd, char* buffer, std::size_t size) {
  int error_number = 0;
  if (injected(Call::READ, &error_number)) throw OsError::from_errno(error_number);
  const Node& node = node_of_fd(fd);
  if (node.kind != Kind::FILE) throw OsError::from_errno(EISDIR);
  FileObject* object = object_of(reinterpret_cast<NtHandle>(descriptors_.at(fd)));
  // Limits the count to what is left: with 10 bytes of content at offset 8, a request for 4
  // returns 2, and the next returns 0 for end of file. The inner min keeps the unsigned
  // subtraction from wrapping.
  const std::size_t n = std::min(size, node.content.size() - std::min(object->offset, node.content.size()));
  std::memcpy(buffer, node.content.data() + object->offset, n);
  object->offset += n;
  return n;
}

FileStatus FakeNtVolume::fstat(int fd) {
  int error_number = 0;
  if (injected(Call::FSTAT, &error_number)) throw OsError::from_errno(error_number);
  const Node& node = node_of_fd(fd);
  // The mode has character device, directory or regular file type bits. A junction looks like a
  // directory and a file symlink like a regular file here, so callers need the attributes field to
  // spot a reparse point.
  return FileStatus{
      .mode = node.kind == Kind::DEVICE       ? 0020666u
              : has_directory_attribute(node) ? 0040777u
                                              : 0100666u,
      .device = serial_,
      .inode = node.id,
      .size = static_cast<std::int64_t>(node.content.size()),
      .attributes = attributes_of(node),
  };
}

}  // namespace quor_skill::loader::detail::nt::testing
