// The NT branch of confined directory access: the Loader's file-system
// backend for Windows hosts, over an `NtApi`.
//
// Only the drive root is opened by path (CreateFileW, reparse-point mode);
// every name below it is opened by NtOpenFile relative to the handle held for
// its parent, and a reparse point (junction, symbolic link) is refused
// wherever it is met. Directories are listed through the held handle with
// NtQueryDirectoryFile, page by page and record by record, lazily. Every
// step ends in a C runtime descriptor that owns its handle, so the rest of
// the Loader works with descriptors on both branches alike. OS failures are
// OsError with the kinds the confined opening classifies.
//
//   NtBackend fs(api);                                    // api: an NtApi
//   ResolvedSkillDir dir = resolve_skill_dir("C:\\skills", "my-skill", fs);
//   for (const DirectoryEntry& e : fs.list_directory(dir.root_fd.get())) use(e);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/local/fs_backend.hpp"
#include "loader/local/nt_api.hpp"
#include "support/unique_fd.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail::nt {

// Listing constants.
inline constexpr std::size_t WINDOWS_DIRECTORY_INITIAL_BUFFER = 65536;
inline constexpr std::size_t WINDOWS_DIRECTORY_MAX_BUFFER = 8388608;
inline constexpr int WINDOWS_DIRECTORY_MAX_QUERY_ATTEMPTS = 8;
inline constexpr std::size_t WINDOWS_DIRECTORY_RECORD_ALIGNMENT = 8;

using Bytes = std::vector<std::uint8_t>;

class NtBackend;

// Splits an absolute Windows path into its drive root (the drive and one
// backslash: "C:\", or "\\server\share\") and the non-empty names below it;
// "/" counts as "\". Throws LoadError "Windows root path must be absolute",
// code "unsupported_platform", untagged, when the path has no drive.
RootComponents windows_root_components(std::string_view path);

// The byte length of the UTF-8 text `name` in UTF-16LE, and that plus the
// two bytes of a terminator. Throws UnicodeDecodeError for invalid UTF-8
// (which includes encoded surrogates).
std::pair<std::size_t, std::size_t> windows_utf16_name_lengths(std::string_view name);

// A counted UTF-16 name: the code units and one zero unit, exactly
// `maximum_length` bytes.
struct Utf16Name {
  std::vector<char16_t> buffer;
  std::size_t byte_length = 0;
  std::size_t maximum_length = 0;
};

// The name buffer of `name` (see windows_utf16_name_lengths).
Utf16Name windows_utf16_buffer(std::string_view name);

// The C runtime error number of a failing NT status, in its signed or
// unsigned 32-bit reading: ENOENT for a missing name or path, ENOTDIR for a
// non-directory, otherwise the status's magnitude as a signed 32-bit number.
int windows_status_errno(std::int64_t status);

// The kind of a Win32 error code of CreateFileW: WINDOWS_ERROR_FILE_NOT_FOUND and
// WINDOWS_ERROR_PATH_NOT_FOUND are not found, every other code is general.
OsErrorKind win32_error_kind(std::uint32_t error_code) noexcept;

// Opens `path` by path with CreateFileW in reparse-point mode, as a directory
// or a regular file, and returns a descriptor that owns the handle, closed
// through `fs`. Throws OsError: "CreateFileW failed for " + path (number:
// the Win32 code, file name: path), "Refusing reparse-point path: " + path,
// a not-a-directory error whose text is the path, "Path is not a regular
// file: " + path, or the C runtime's own error. Nothing stays open on failure.
UniqueFd open_windows_path(const NtBackend& fs, std::string_view path, bool directory);

// Opens the single name `name` relative to the directory `parent_fd` with
// NtOpenFile in reparse-point mode (case-insensitive lookup), as a directory
// or a regular file; `parent_fd` is borrowed, never closed or duplicated.
// Throws OsError: "NtOpenFile failed for " + name (not found or not a
// directory with ENOENT/ENOTDIR and the name as file name; otherwise general
// with the status's magnitude), the reparse-point and type errors of
// open_windows_path with the name, or the C runtime's own error; a name that
// is not valid UTF-8 throws UnicodeDecodeError before any native call.
UniqueFd open_windows_child(const NtBackend& fs, int parent_fd, std::string_view name, bool directory);

// One page of a directory listing: the status of NtQueryDirectoryFile and a
// copy of the bytes it wrote.
struct DirectoryPage {
  NtStatus status = 0;
  Bytes payload;
};

// Fetches one page; the argument asks the kernel to restart the enumeration.
using PageFetch = std::function<DirectoryPage(bool restart_scan)>;

// One page fetch through `handle`: asks for FILE_ID_BOTH_DIR_INFORMATION
// records into a buffer of `buffer_size` bytes, doubling it (up to 8 MiB, at
// most 8 growth steps) while the kernel reports an overflow or writes nothing;
// the grown size stays in `buffer_size`. Throws OsError "Windows directory
// enumeration returned an invalid byte count".
DirectoryPage query_windows_directory(NtApi& api, NtHandle handle, std::size_t& buffer_size, bool restart_scan);

// The lazy listing of the directory `directory_fd`: setup (ntdll, the handle)
// at the first request, then the pages of query_windows_directory through the
// pager. The descriptor and its handle stay the caller's.
DirectoryListing windows_listdir_iter(NtApi& api, int directory_fd);

// The pager: fetches pages until the kernel reports the end, restarting the
// enumeration on the first call only, and delivers the entries of each page
// lazily. Throws OsError "Windows directory enumeration did not produce a
// complete batch" (ninth unproductive page in a row) or "Windows directory
// enumeration failed" with the signed status as its number.
DirectoryListing iter_windows_listdir_batches(PageFetch query);

// The lazy parser of one page: checks each record before delivering its
// entry (name as stored, directory attribute), skips "." and "..". Throws
// OsError with the message of the malformed record; invalid UTF-16 carries
// the decoding failure as a nested exception.
DirectoryListing iter_windows_directory_batch(Bytes payload);

// Eager forms of the three listings: every entry, or the first failure.
std::vector<DirectoryEntry> windows_listdir(NtApi& api, int directory_fd);
std::vector<DirectoryEntry> windows_listdir_batches(PageFetch query);
std::vector<DirectoryEntry> parse_windows_directory_batch(Bytes payload);

// Strict UTF-16LE decoding into UTF-8: every surrogate must belong to a
// well-formed pair; a byte-order mark is kept. Throws std::invalid_argument
// with Python's 'utf-16-le' decoding text.
std::string decode_utf16le(const std::uint8_t* data, std::size_t size);

// The NT branch as the Loader's backend. Descriptors it returns close through
// it (the api's close). Paths are resolved lexically: the drive form with
// "/" as "\", and no empty or "." names.
class NtBackend : public FileSystemBackend {
 public:
  explicit NtBackend(NtApi& api) noexcept : api_(api) {}

  bool is_windows() const noexcept override { return true; }
  std::string resolve_path(std::string_view path) const override;
  RootComponents root_components(std::string_view path) const override;
  UniqueFd open_root(std::string_view root) const override;
  UniqueFd open_child(int parent_fd, std::string_view name, ChildKind kind) const override;
  DirectoryListing list_directory(int directory_fd) const override;
  UniqueFd duplicate(int fd) const override;
  FileStatus fstat(int fd) const override;
  std::size_t read(int fd, char* buffer, std::size_t size) const override;
  void close(int fd) const override;

  NtApi& api() const noexcept { return api_; }

 private:
  NtApi& api_;
};

#ifdef _WIN32
// The NT backend of this Windows host, over the real Win32 calls.
const FileSystemBackend& win32_nt_backend();
#endif

}  // namespace quor_skill::loader::detail::nt
