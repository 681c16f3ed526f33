// A fake NT volume: an in-memory `NtApi` for tests of the Loader's NT branch.
//
// It holds one drive's tree of directories, files and reparse points
// (junctions and file symbolic links) with case-preserved names, file ids and
// a volume serial, and answers the branch's native and C runtime calls the
// way Windows does: case-insensitive lookup under WINDOWS_OBJ_CASE_INSENSITIVE,
// handles above 2^32 owned by C runtime descriptors, real
// FILE_ID_BOTH_DIR_INFORMATION pages ("." and ".." first, 8-byte aligned
// records, WINDOWS_STATUS_BUFFER_OVERFLOW and WINDOWS_STATUS_NO_MORE_FILES). It counts open
// handles and descriptors, records every call's arguments, fails chosen
// calls on request, and can replay scripted directory pages.
//
//   FakeNtVolume volume;
//   volume.add_directory("skills\\my-skill");
//   NtBackend fs(volume);
//   ResolvedSkillDir dir = resolve_skill_dir("C:\\skills", "my-skill", fs);
//   EXPECT_EQ(volume.open_handle_count(), 2u);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loader/local/nt_api.hpp"
#include "loader/local/nt_backend.hpp"

namespace quor_skill::loader::detail::nt::testing {

class FakeNtVolume final : public NtApi {
 public:
  // A volume mounted as `drive` ("C:") with the volume serial `serial`.
  explicit FakeNtVolume(std::string drive = "C:", std::uint32_t serial = 0x5EED1234);

  // Tree building. Paths are below the drive root, separated by "\"; every
  // parent must exist. Each returns the new node's file id.
  std::uint64_t add_directory(std::string_view path);
  std::uint64_t add_file(std::string_view path, std::string content = "");
  // A directory junction: carries the directory and reparse-point attributes.
  std::uint64_t add_junction(std::string_view path);
  // A file symbolic link: carries the reparse-point attribute only.
  std::uint64_t add_file_symlink(std::string_view path);
  // A character device (as NUL or CON): neither a directory nor a regular file.
  std::uint64_t add_device(std::string_view path);
  // Removes the node at `path` and everything below it.
  void remove(std::string_view path);

  std::uint32_t volume_serial() const noexcept { return serial_; }
  std::uint64_t file_id(std::string_view path) const;

  // Live native handles (held by descriptors or not) and live descriptors.
  std::size_t open_handle_count() const noexcept { return handles_.size(); }
  std::size_t open_descriptor_count() const noexcept { return descriptors_.size(); }
  // The native handle value behind descriptor `fd` (0 when there is none).
  std::uintptr_t handle_of(int fd) const;

  // What the calls were given.
  struct CreateFileCall {
    std::u16string path;
    std::uint32_t access, share, disposition, flags;
  };
  struct OpenFileCall {
    std::u16string name;
    Bytes name_buffer;  // the MaximumLength bytes at Buffer
    std::uint16_t length, maximum_length;
    std::uint32_t object_attributes_length, attributes;
    std::uintptr_t root_directory;
    bool security_null;
    std::uint32_t access, share, options;
  };
  struct QueryCall {
    std::uintptr_t handle;
    bool event_null, apc_routine_null, apc_context_null, file_name_null, buffer_aligned;
    std::uint32_t length;
    std::int32_t information_class;
    std::uint8_t return_single_entry, restart_scan;
  };
  std::vector<CreateFileCall> create_file_calls;
  std::vector<OpenFileCall> open_file_calls;
  std::vector<QueryCall> query_calls;
  std::vector<std::uintptr_t> close_handle_calls;
  std::vector<std::uintptr_t> nt_close_calls;
  std::vector<std::pair<std::uintptr_t, int>> open_osfhandle_calls;  // handle, flags
  int load_ntdll_calls = 0;

  // Failure injection. Each failure fires once, on the call after `after`
  // successful calls of the same kind.
  enum class Call { LOAD_NTDLL, OPEN_OSFHANDLE, GET_OSFHANDLE, FSTAT, CLOSE, DUP, READ };
  void fail_call(Call call, int after = 0, int error_number = 5 /* EIO */);
  // The next CreateFileW returns INVALID_HANDLE_VALUE with this last error.
  void fail_create_file(std::uint32_t last_error);
  // The NtOpenFile after `after` others returns `status`; with `with_handle`
  // it also opens the object and hands out its handle, as a success-class
  // status may.
  void fail_open_file(NtStatus status, bool with_handle = false, int after = 0);
  // The next NtQueryDirectoryFile over the tree returns `status`, no bytes.
  void fail_query(NtStatus status);
  // At most this many records per page of a listing over the tree.
  void set_records_per_page(std::size_t count) noexcept { records_per_page_ = count; }

  // Scripted listing: NtQueryDirectoryFile replays these replies in order,
  // whatever handle it is given (copying at most Length bytes; Information is
  // `information` when set, else the payload's size), then fails with
  // STATUS_UNSUCCESSFUL.
  struct ScriptedPage {
    ScriptedPage(NtStatus status_, Bytes payload_ = {}, std::optional<std::uintptr_t> information_ = std::nullopt)
        : status(status_), payload(std::move(payload_)), information(information_) {}
    NtStatus status;
    Bytes payload;
    std::optional<std::uintptr_t> information;
  };
  void script_pages(std::vector<ScriptedPage> pages);

  // One FILE_ID_BOTH_DIR_INFORMATION record of `name` (UTF-8), unpadded.
  static Bytes directory_record(std::string_view name, std::uint32_t attributes, std::uint32_t next_offset,
                                std::uint64_t file_id = 0);
  // A page of records for (name, attributes) pairs: 8-byte aligned, the last
  // one with NextEntryOffset 0.
  static Bytes directory_page(const std::vector<std::pair<std::string, std::uint32_t>>& entries);

  // NtApi.
  CreateFileResult create_file(const char16_t* path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t disposition, std::uint32_t flags) override;
  bool close_handle(NtHandle handle) override;
  void load_ntdll() override;
  NtStatus nt_open_file(NtHandle* handle, std::uint32_t access, ObjectAttributes* attributes, IoStatusBlock* io_status,
                        std::uint32_t share, std::uint32_t options) override;
  NtStatus nt_close(NtHandle handle) override;
  NtStatus nt_query_directory_file(NtHandle file, NtHandle event, void* apc_routine, void* apc_context,
                                   IoStatusBlock* io_status, void* information, std::uint32_t length,
                                   std::int32_t information_class, std::uint8_t return_single_entry,
                                   UnicodeString* file_name, std::uint8_t restart_scan) override;
  int open_osfhandle(std::intptr_t handle, int flags) override;
  std::intptr_t get_osfhandle(int fd) override;
  void close(int fd) override;
  int dup(int fd) override;
  std::size_t read(int fd, char* buffer, std::size_t size) override;
  FileStatus fstat(int fd) override;

 private:
  enum class Kind { DIRECTORY, FILE, JUNCTION, FILE_SYMLINK, DEVICE };
  struct Node {
    std::uint64_t id;
    std::string name;
    Kind kind;
    std::string content;
    std::vector<std::uint64_t> children;  // in creation order
    std::uint64_t parent;
  };
  // An open file object; duplicated handles share it.
  struct FileObject {
    std::uint64_t node;
    std::size_t enumeration = 0;  // next listing entry
    std::size_t offset = 0;       // read position
  };
  struct Injection {
    int after;
    int error_number;
  };

  std::uint64_t add_node(std::string_view path, Kind kind, std::string content);
  std::optional<std::uint64_t> child_named(std::uint64_t parent, std::string_view name, bool case_insensitive) const;
  std::optional<std::uint64_t> node_at(std::string_view path) const;
  std::uint32_t attributes_of(const Node& node) const noexcept;
  bool has_directory_attribute(const Node& node) const noexcept;
  NtHandle new_handle(std::uint64_t node);
  NtHandle share_handle(const std::shared_ptr<FileObject>& object);
  FileObject* object_of(NtHandle handle);
  const Node& node_of_fd(int fd);
  bool injected(Call call, int* error_number = nullptr);

  std::string drive_;
  std::uint32_t serial_;
  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t next_id_ = 0x1000;
  std::map<std::uintptr_t, std::shared_ptr<FileObject>> handles_;
  std::uintptr_t next_handle_ = 0x1'2345'0000;
  std::map<int, std::uintptr_t> descriptors_;
  int next_fd_ = 1000;  // far from the test process's own descriptors
  std::map<Call, Injection> injections_;
  std::optional<std::uint32_t> create_file_failure_;
  struct OpenFileFailure {
    NtStatus status;
    bool with_handle;
    int after;
  };
  std::optional<OpenFileFailure> open_file_failure_;
  std::optional<NtStatus> query_failure_;
  std::size_t records_per_page_ = SIZE_MAX;
  std::optional<std::vector<ScriptedPage>> script_;
  std::size_t script_position_ = 0;
};

// The root's file id on NTFS.
inline constexpr std::uint64_t ROOT_FILE_ID = 5;

}  // namespace quor_skill::loader::detail::nt::testing
