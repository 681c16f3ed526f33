// The real NT calls of the Loader's NT branch, on Windows hosts.
#ifdef _WIN32

// Our own declarations come first: the platform headers define macros of
// their own for many of the platform's names.
#include "loader/local/nt_backend.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The C runtime's descriptor calls, after the platform header.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail::nt {
namespace {

constexpr const char* NTDLL_MESSAGE = "Cannot load ntdll";
constexpr const wchar_t* NTDLL_NAME = L"ntdll.dll";

static_assert(CRT_O_RDONLY == _O_RDONLY && CRT_O_BINARY == _O_BINARY && CRT_O_NOINHERIT == _O_NOINHERIT);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

using NtOpenFileFn = NtStatus(NTAPI*)(NtHandle*, std::uint32_t, ObjectAttributes*, IoStatusBlock*, std::uint32_t,
                                      std::uint32_t);
using NtCloseFn = NtStatus(NTAPI*)(NtHandle);
using NtQueryDirectoryFileFn = NtStatus(NTAPI*)(NtHandle, NtHandle, void*, void*, IoStatusBlock*, void*, std::uint32_t,
                                                std::int32_t, std::uint8_t, UnicodeString*, std::uint8_t);

// A function of `module` by name, through the generic function type so the
// cast to the native prototype is explicit.
template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

class Win32NtApi final : public NtApi {
 public:
  CreateFileResult create_file(const char16_t* path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t disposition, std::uint32_t flags) override {
    HANDLE handle = ::CreateFileW(reinterpret_cast<LPCWSTR>(path), access, share, nullptr, disposition, flags, nullptr);
    // Read before any other call can change the thread's last error.
    const DWORD last_error = ::GetLastError();
    return CreateFileResult{handle, static_cast<std::uint32_t>(last_error)};
  }

  bool close_handle(NtHandle handle) override { return ::CloseHandle(handle) != FALSE; }

  void load_ntdll() override {
    std::call_once(loaded_, [this] {
      HMODULE ntdll = ::GetModuleHandleW(NTDLL_NAME);
      if (ntdll == nullptr) ntdll = ::LoadLibraryW(NTDLL_NAME);
      if (ntdll == nullptr) fail_load();
      open_file_ = resolve<NtOpenFileFn>(ntdll, "NtOpenFile");
      close_ = resolve<NtCloseFn>(ntdll, "NtClose");
      query_ = resolve<NtQueryDirectoryFileFn>(ntdll, "NtQueryDirectoryFile");
      if (open_file_ == nullptr || close_ == nullptr || query_ == nullptr) fail_load();
    });
  }

  NtStatus nt_open_file(NtHandle* handle, std::uint32_t access, ObjectAttributes* attributes, IoStatusBlock* io_status,
                        std::uint32_t share, std::uint32_t options) override {
    load_ntdll();
    return open_file_(handle, access, attributes, io_status, share, options);
  }

  NtStatus nt_close(NtHandle handle) override {
    load_ntdll();
    return close_(handle);
  }

  NtStatus nt_query_directory_file(NtHandle file, NtHandle event, void* apc_routine, void* apc_context,
                                   IoStatusBlock* io_status, void* information, std::uint32_t length,
                                   std::int32_t information_class, std::uint8_t return_single_entry,
                                   UnicodeString* file_name, std::uint8_t restart_scan) override {
    load_ntdll();
    return query_(file, event, apc_routine, apc_context, io_status, information, length, information_class,
                  return_single_entry, file_name, restart_scan);
  }

  int open_osfhandle(std::intptr_t handle, int flags) override {
    const int fd = ::_open_osfhandle(handle, flags);
    if (fd < 0) throw OsError::from_errno(errno);
    return fd;
  }

  std::intptr_t get_osfhandle(int fd) override {
    const std::intptr_t handle = ::_get_osfhandle(fd);
    if (handle == -1 || handle == -2) throw OsError::from_errno(EBADF);
    return handle;
  }

  void close(int fd) override {
    if (::_close(fd) != 0) throw OsError::from_errno(errno);
  }

  // _dup would make an inheritable handle; the duplicate stays private to
  // this process like every descriptor of the Loader.
  int dup(int fd) override {
    const HANDLE source = windows_handle_arg(get_osfhandle(fd));
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      throw OsError(OsErrorKind::GENERAL, static_cast<int>(::GetLastError()), "DuplicateHandle failed");
    }
    const int duplicate =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (duplicate < 0) {
      const int error_number = errno;
      ::CloseHandle(copy);
      throw OsError::from_errno(error_number);
    }
    return duplicate;
  }

  std::size_t read(int fd, char* buffer, std::size_t size) override {
    const unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
    for (;;) {
      const int n = ::_read(fd, buffer, chunk);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw OsError::from_errno(errno);
    }
  }

  // The status as Python's os.fstat gives it on Windows: the type from the
  // file type and attributes, the volume serial as device, the file index as
  // inode, and the attribute word.
  FileStatus fstat(int fd) override {
    const HANDLE handle = windows_handle_arg(get_osfhandle(fd));
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_CHAR) return FileStatus{.mode = 0020000u};
    if (type == FILE_TYPE_PIPE) return FileStatus{.mode = 0010000u};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
      throw OsError(OsErrorKind::GENERAL, static_cast<int>(::GetLastError()), "GetFileInformationByHandle failed");
    }
    std::uint32_t mode = (info.dwFileAttributes & WINDOWS_FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0040000u | 0111u : 0100000u;
    mode |= (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
    return FileStatus{
        .mode = mode,
        .device = info.dwVolumeSerialNumber,
        .inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
        .size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
        .attributes = static_cast<std::uint32_t>(info.dwFileAttributes),
    };
  }

 private:
  [[noreturn]] static void fail_load() {
    throw OsError(OsErrorKind::GENERAL, static_cast<int>(::GetLastError()), NTDLL_MESSAGE);
  }

  std::once_flag loaded_;
  NtOpenFileFn open_file_ = nullptr;
  NtCloseFn close_ = nullptr;
  NtQueryDirectoryFileFn query_ = nullptr;
};

// The host's non-strict resolution of a drive path: links along it are
// followed where they exist, a missing tail stays as it is.
class Win32NtBackend final : public NtBackend {
 public:
  using NtBackend::NtBackend;

  std::string resolve_path(std::string_view path) const override {
    const std::string lexical = NtBackend::resolve_path(path);
    std::error_code error;
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::path(std::u8string(lexical.begin(), lexical.end())), error);
    if (error) return lexical;
    const std::u8string text = resolved.u8string();
    return NtBackend::resolve_path(std::string(text.begin(), text.end()));
  }
};

}  // namespace

const FileSystemBackend& win32_nt_backend() {
  static Win32NtApi api;
  static const Win32NtBackend backend(api);
  return backend;
}

}  // namespace quor_skill::loader::detail::nt

#endif  // _WIN32
