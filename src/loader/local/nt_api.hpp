// The Windows NT calls of the Loader's NT branch, as a small interface of our
// own: fixed-width copies of the native records and constants the branch
// uses, and `NtApi`, exactly the kernel32, ntdll and C runtime calls it makes.
//
// The records keep the platform's field names, order and widths, so the real
// implementation (`Win32NtApi`, Windows hosts only) hands them to the native
// calls unchanged; on other hosts a stand-in volume implements `NtApi`, so
// the NT branch builds and is tested everywhere. Handles are pointer-width
// values and never pass through a 32-bit integer.
//
//   NtHandle handle = nullptr;
//   IoStatusBlock io{};
//   NtStatus status = api.nt_open_file(&handle, WINDOWS_FILE_ACCESS, &attributes, &io,
//                                      WINDOWS_SHARE_ALL, options);
//   if (status == 0) int fd = api.open_osfhandle(handle_value(handle), CRT_O_RDONLY | CRT_O_BINARY);
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/local/fs_backend.hpp"

namespace quor_skill::loader::detail::nt {

// A native handle: an opaque pointer-width value (HANDLE).
using NtHandle = void*;
// A native status (NTSTATUS): negative for errors and warnings.
using NtStatus = std::int32_t;

// The native handle `value`, as the C runtime's _get_osfhandle gives it, as a
// handle argument of full pointer width.
inline NtHandle windows_handle_arg(std::intptr_t value) noexcept { return reinterpret_cast<NtHandle>(value); }
// The integer value of `handle`, as _open_osfhandle takes it.
inline std::intptr_t handle_value(NtHandle handle) noexcept { return reinterpret_cast<std::intptr_t>(handle); }
// INVALID_HANDLE_VALUE: every bit set.
inline NtHandle invalid_handle_value() noexcept { return windows_handle_arg(-1); }

// UNICODE_STRING: a counted UTF-16 text; the lengths count bytes.
struct UnicodeString {
  std::uint16_t Length;
  std::uint16_t MaximumLength;
  char16_t* Buffer;
};

// OBJECT_ATTRIBUTES: the object name of an open, relative to RootDirectory.
struct ObjectAttributes {
  std::uint32_t Length;
  NtHandle RootDirectory;
  UnicodeString* ObjectName;
  std::uint32_t Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

// IO_STATUS_BLOCK: the outcome of an I/O call; Information counts bytes.
struct IoStatusBlock {
  union {
    NtStatus Status;
    void* Pointer;
  };
  std::uintptr_t Information;
};

// FILE_ID_BOTH_DIR_INFORMATION: one record of a directory listing page.
// FileName (FileNameLength bytes, no terminator) runs past the struct.
struct FileIdBothDirInformation {
  std::uint32_t NextEntryOffset;
  std::uint32_t FileIndex;
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  std::int64_t EndOfFile;
  std::int64_t AllocationSize;
  std::uint32_t FileAttributes;
  std::uint32_t FileNameLength;
  std::uint32_t EaSize;
  std::int8_t ShortNameLength;
  char16_t ShortName[12];
  std::int64_t FileId;
  char16_t FileName[1];
};

// The fixed part of a directory record in front of its name: also the least
// number of bytes one record occupies.
inline constexpr std::size_t WINDOWS_DIRECTORY_NAME_OFFSET = 104;

static_assert(offsetof(FileIdBothDirInformation, FileAttributes) == 56);
static_assert(offsetof(FileIdBothDirInformation, FileNameLength) == 60);
static_assert(offsetof(FileIdBothDirInformation, ShortName) == 70);
static_assert(offsetof(FileIdBothDirInformation, FileId) == 96);
static_assert(offsetof(FileIdBothDirInformation, FileName) == WINDOWS_DIRECTORY_NAME_OFFSET);
static_assert(sizeof(char16_t) == 2);

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The x64 layouts of the native records.
static_assert(sizeof(NtHandle) == 8);
static_assert(sizeof(UnicodeString) == 16 && offsetof(UnicodeString, MaximumLength) == 2 &&
              offsetof(UnicodeString, Buffer) == 8);
static_assert(sizeof(ObjectAttributes) == 48 && offsetof(ObjectAttributes, RootDirectory) == 8 &&
              offsetof(ObjectAttributes, ObjectName) == 16 && offsetof(ObjectAttributes, Attributes) == 24 &&
              offsetof(ObjectAttributes, SecurityDescriptor) == 32 &&
              offsetof(ObjectAttributes, SecurityQualityOfService) == 40);
static_assert(sizeof(IoStatusBlock) == 16 && offsetof(IoStatusBlock, Information) == 8);
#endif

// Access rights, sharing and CreateFileW disposition and flags.
inline constexpr std::uint32_t WINDOWS_FILE_LIST_DIRECTORY = 0x00000001;
inline constexpr std::uint32_t WINDOWS_FILE_READ_DATA = 0x00000001;
inline constexpr std::uint32_t WINDOWS_FILE_TRAVERSE = 0x00000020;
inline constexpr std::uint32_t WINDOWS_FILE_READ_ATTRIBUTES = 0x00000080;
inline constexpr std::uint32_t WINDOWS_SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t WINDOWS_DIRECTORY_ACCESS =
    WINDOWS_FILE_LIST_DIRECTORY | WINDOWS_FILE_TRAVERSE | WINDOWS_FILE_READ_ATTRIBUTES | WINDOWS_SYNCHRONIZE;
inline constexpr std::uint32_t WINDOWS_FILE_ACCESS =
    WINDOWS_FILE_READ_DATA | WINDOWS_FILE_READ_ATTRIBUTES | WINDOWS_SYNCHRONIZE;
static_assert(WINDOWS_DIRECTORY_ACCESS == 0x001000A1 && WINDOWS_FILE_ACCESS == 0x00100081);
inline constexpr std::uint32_t WINDOWS_SHARE_ALL = 7;  // read, write and delete
inline constexpr std::uint32_t WINDOWS_OPEN_EXISTING = 3;
inline constexpr std::uint32_t WINDOWS_BACKUP_SEMANTICS = 0x02000000;
inline constexpr std::uint32_t WINDOWS_OPEN_REPARSE_POINT = 0x00200000;  // also FILE_OPEN_REPARSE_POINT

// NtOpenFile object attributes and open options.
inline constexpr std::uint32_t WINDOWS_OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr std::uint32_t WINDOWS_FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t WINDOWS_FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr std::uint32_t WINDOWS_FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr std::uint32_t WINDOWS_DIRECTORY_OPEN_OPTIONS =
    WINDOWS_FILE_DIRECTORY_FILE | WINDOWS_FILE_SYNCHRONOUS_IO_NONALERT | WINDOWS_OPEN_REPARSE_POINT;
inline constexpr std::uint32_t WINDOWS_FILE_OPEN_OPTIONS =
    WINDOWS_FILE_NON_DIRECTORY_FILE | WINDOWS_FILE_SYNCHRONOUS_IO_NONALERT | WINDOWS_OPEN_REPARSE_POINT;
static_assert(WINDOWS_DIRECTORY_OPEN_OPTIONS == 0x00200021 && WINDOWS_FILE_OPEN_OPTIONS == 0x00200060);

// File attributes.
inline constexpr std::uint32_t WINDOWS_FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr std::uint32_t WINDOWS_FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

// Statuses, compared through their unsigned 32-bit pattern.
inline constexpr std::uint32_t WINDOWS_STATUS_SUCCESS = 0x00000000;
inline constexpr std::uint32_t WINDOWS_STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr std::uint32_t WINDOWS_STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr std::uint32_t WINDOWS_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr std::uint32_t WINDOWS_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr std::uint32_t WINDOWS_STATUS_NOT_A_DIRECTORY = 0xC0000103;
// The signed form of the 32-bit status pattern `code`.
constexpr NtStatus status_of(std::uint32_t code) noexcept { return static_cast<NtStatus>(code); }

// Win32 error codes.
inline constexpr std::uint32_t WINDOWS_ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t WINDOWS_ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t WINDOWS_ERROR_NO_MORE_FILES = 18;

// NtQueryDirectoryFile's information class FileIdBothDirectoryInformation.
inline constexpr std::int32_t WINDOWS_FILE_ID_BOTH_DIRECTORY_INFORMATION = 37;

// The C runtime's open flags for _open_osfhandle (the Microsoft C runtime's
// values; a flag the runtime does not define counts as 0).
inline constexpr int CRT_O_RDONLY = 0x0000;
inline constexpr int CRT_O_NOINHERIT = 0x0080;
inline constexpr int CRT_O_BINARY = 0x8000;

// What CreateFileW returned, and the thread's last-error value read right
// after the call.
struct CreateFileResult {
  NtHandle handle;
  std::uint32_t last_error;
};

// The native and C runtime calls of the NT branch. Native calls return what
// the platform returns; the C runtime calls throw OsError where the runtime
// reports a failure (errno), as Python's os module does.
class NtApi {
 public:
  virtual ~NtApi() = default;

  // CreateFileW(path, access, share, no security attributes, disposition,
  // flags, no template); `path` is NUL-terminated UTF-16.
  virtual CreateFileResult create_file(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t flags) = 0;
  // CloseHandle.
  virtual bool close_handle(NtHandle handle) = 0;

  // Makes ntdll's calls available; throws OsError when it cannot be loaded
  // or a call cannot be resolved.
  virtual void load_ntdll() = 0;
  // NtOpenFile.
  virtual NtStatus nt_open_file(NtHandle* handle, std::uint32_t access, ObjectAttributes* attributes,
                                IoStatusBlock* io_status, std::uint32_t share, std::uint32_t options) = 0;
  // NtClose.
  virtual NtStatus nt_close(NtHandle handle) = 0;
  // NtQueryDirectoryFile, with its eleven native parameters.
  virtual NtStatus nt_query_directory_file(NtHandle file, NtHandle event, void* apc_routine, void* apc_context,
                                           IoStatusBlock* io_status, void* information, std::uint32_t length,
                                           std::int32_t information_class, std::uint8_t return_single_entry,
                                           UnicodeString* file_name, std::uint8_t restart_scan) = 0;

  // _open_osfhandle: a descriptor that owns `handle` from now on. On failure
  // the handle stays the caller's.
  virtual int open_osfhandle(std::intptr_t handle, int flags) = 0;
  // _get_osfhandle: the native handle behind `fd`, still owned by `fd`.
  virtual std::intptr_t get_osfhandle(int fd) = 0;
  // close: releases `fd` and its handle, even when it reports a failure.
  virtual void close(int fd) = 0;
  // A new non-inheritable descriptor for the object behind `fd`.
  virtual int dup(int fd) = 0;
  // read at the descriptor's offset; 0 at the end.
  virtual std::size_t read(int fd, char* buffer, std::size_t size) = 0;
  // fstat with the Windows file attributes of the object behind `fd`.
  virtual FileStatus fstat(int fd) = 0;
};

}  // namespace quor_skill::loader::detail::nt
