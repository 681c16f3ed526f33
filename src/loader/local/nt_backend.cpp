#include "loader/local/nt_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "loader/local/source.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail::nt {
namespace {

constexpr const char* ROOT_NOT_ABSOLUTE_MESSAGE = "Windows root path must be absolute";
constexpr const char* UNSUPPORTED_PLATFORM_CODE = "unsupported_platform";
constexpr const char* EMBEDDED_NUL_MESSAGE = "embedded null byte";
constexpr const char* CREATE_FILE_FAILED_MESSAGE = "CreateFileW failed for ";
constexpr const char* NT_OPEN_FILE_FAILED_MESSAGE = "NtOpenFile failed for ";
constexpr const char* REPARSE_POINT_MESSAGE = "Refusing reparse-point path: ";
constexpr const char* NOT_REGULAR_FILE_MESSAGE = "Path is not a regular file: ";

constexpr const char* INVALID_BYTE_COUNT_MESSAGE = "Windows directory enumeration returned an invalid byte count";
constexpr const char* INCOMPLETE_BATCH_MESSAGE = "Windows directory enumeration did not produce a complete batch";
constexpr const char* ENUMERATION_FAILED_MESSAGE = "Windows directory enumeration failed";
constexpr const char* TRUNCATED_RECORD_MESSAGE = "Truncated Windows directory information record";
constexpr const char* EMPTY_NAME_MESSAGE = "Windows directory entry has an empty name";
constexpr const char* TRUNCATED_NAME_MESSAGE = "Truncated Windows directory entry name";
constexpr const char* INVALID_UTF16_MESSAGE = "Windows directory entry has invalid UTF-16";
constexpr const char* TRAILING_BYTES_MESSAGE = "Unexpected bytes after final Windows directory entry";
constexpr const char* UNALIGNED_OFFSET_MESSAGE = "Windows directory entry offset is not 8-byte aligned";
constexpr const char* OVERLAPPING_OFFSET_MESSAGE = "Windows directory entry offset overlaps its name";
constexpr const char* INVALID_OFFSET_MESSAGE = "Invalid Windows directory entry offset";

constexpr const char* UTF16_CODEC_PREFIX = "'utf-16-le' codec can't decode bytes in position ";

// The most bytes a counted name can describe: its 16-bit maximum length
// must still hold the terminator.
constexpr std::size_t MAX_NAME_BYTES = 0xFFFF - 2;

constexpr std::size_t ATTRIBUTES_OFFSET = offsetof(FileIdBothDirInformation, FileAttributes);
constexpr std::size_t NAME_LENGTH_OFFSET = offsetof(FileIdBothDirInformation, FileNameLength);

[[noreturn]] void fail(std::string message) { throw OsError(OsErrorKind::GENERAL, std::nullopt, std::move(message)); }

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

std::string backslashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The drive of `path` by the Windows drive rule: a UNC prefix (also in its
// extended-length \\?\UNC\ form), a drive letter and colon, or nothing.
std::string_view split_drive(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string normalized = backslashed(path);
    std::string prefix = normalized.substr(0, 8);
    for (char& c : prefix) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const std::size_t start = prefix == "\\\\?\\UNC\\" ? 8 : 2;
    const std::size_t server_end = normalized.find('\\', start);
    if (server_end == std::string::npos) return path;
    const std::size_t share_end = normalized.find('\\', server_end + 1);
    if (share_end == std::string::npos) return path;
    return path.substr(0, share_end);
  }
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return {};
}

void append_utf16(std::vector<char16_t>& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// NUL-terminated UTF-16 for CreateFileW; a NUL inside would name another file.
std::vector<char16_t> wide_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw std::invalid_argument(EMBEDDED_NUL_MESSAGE);
  std::vector<char16_t> wide;
  for (char32_t cp : decode_utf8(path)) append_utf16(wide, cp);
  wide.push_back(u'\0');
  return wide;
}

IoStatusBlock zeroed_io_status_block() noexcept {
  IoStatusBlock block;
  std::memset(&block, 0, sizeof block);
  return block;
}

// A native handle not yet owned by a descriptor: released through its own
// close call unless handed on.
template <typename Close>
class HeldHandle {
 public:
  HeldHandle(NtHandle handle, Close close) noexcept : handle_(handle), close_(std::move(close)) {}
  ~HeldHandle() {
    if (handle_ != nullptr) close_(handle_);
  }
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;
  NtHandle get() const noexcept { return handle_; }
  void release() noexcept { handle_ = nullptr; }

 private:
  NtHandle handle_;
  Close close_;
};

// Makes the descriptor that owns `handle` (closing the handle when that
// fails), then applies the type checks shared by path and child opens; on
// any failure the descriptor, and with it the handle, is closed.
template <typename Close>
UniqueFd descriptor_for(const NtBackend& fs, NtHandle handle, Close close, int crt_flags, std::string_view shown,
                        bool directory) {
  HeldHandle<Close> held(handle, std::move(close));
  const int fd = fs.api().open_osfhandle(handle_value(held.get()), crt_flags);
  held.release();
  UniqueFd descriptor(fd, &fs);
  const FileStatus status = fs.api().fstat(fd);
  // Reparse points first: a junction or link is refused as such, never
  // reported as "not a directory".
  if ((status.attributes & WINDOWS_FILE_ATTRIBUTE_REPARSE_POINT) != 0) fail(REPARSE_POINT_MESSAGE + std::string(shown));
  if (directory && !status.is_directory()) {
    throw OsError(OsErrorKind::NOT_A_DIRECTORY, std::nullopt, std::string(shown));
  }
  if (!directory && !status.is_regular()) fail(NOT_REGULAR_FILE_MESSAGE + std::string(shown));
  return descriptor;
}

std::uint32_t read_u32(const std::uint8_t* data) noexcept {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::string utf16_failure(std::size_t start, std::size_t end, const char* reason) {
  return UTF16_CODEC_PREFIX + std::to_string(start) + "-" + std::to_string(end - 1) + ": " + reason;
}

// The parser of one page. Every check of a record, its next offset
// included, passes before the record's entry is delivered.
class BatchCursor final : public DirectoryCursor {
 public:
  explicit BatchCursor(Bytes payload) : payload_(std::move(payload)) {}

  std::optional<DirectoryEntry> next() override {
    try {
      while (!done_ && offset_ < payload_.size()) {
        DirectoryEntry entry = next_record();
        if (entry.name != "." && entry.name != "..") return entry;
      }
    } catch (...) {
      close();
      throw;
    }
    close();
    return std::nullopt;
  }

  void close() noexcept override {
    done_ = true;
    payload_ = Bytes();
  }

 private:
  DirectoryEntry next_record() {
    const std::size_t size = payload_.size();
    const std::uint8_t* record = payload_.data() + offset_;
    if (size - offset_ < WINDOWS_DIRECTORY_NAME_OFFSET) fail(TRUNCATED_RECORD_MESSAGE);
    const std::uint32_t next_offset = read_u32(record);
    const std::uint32_t attributes = read_u32(record + ATTRIBUTES_OFFSET);
    const std::uint32_t name_length = read_u32(record + NAME_LENGTH_OFFSET);
    const std::uint64_t name_end = std::uint64_t{offset_} + WINDOWS_DIRECTORY_NAME_OFFSET + name_length;
    if (name_length == 0) fail(EMPTY_NAME_MESSAGE);
    if (name_end > size || name_length % 2 != 0) fail(TRUNCATED_NAME_MESSAGE);
    std::string name;
    try {
      name = decode_utf16le(record + WINDOWS_DIRECTORY_NAME_OFFSET, name_length);
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(OsError(OsErrorKind::GENERAL, std::nullopt, INVALID_UTF16_MESSAGE));
    }
    DirectoryEntry entry{std::move(name), (attributes & WINDOWS_FILE_ATTRIBUTE_DIRECTORY) != 0};
    if (next_offset == 0) {
      const bool padded = std::all_of(payload_.begin() + static_cast<std::ptrdiff_t>(name_end), payload_.end(),
                                      [](std::uint8_t b) { return b == 0; });
      if (!padded) fail(TRAILING_BYTES_MESSAGE);
      done_ = true;
      return entry;
    }
    if (next_offset % WINDOWS_DIRECTORY_RECORD_ALIGNMENT != 0) fail(UNALIGNED_OFFSET_MESSAGE);
    if (next_offset < name_end - offset_) fail(OVERLAPPING_OFFSET_MESSAGE);
    if (std::uint64_t{offset_} + next_offset >= size) fail(INVALID_OFFSET_MESSAGE);
    offset_ += next_offset;
    return entry;
  }

  Bytes payload_;
  std::size_t offset_ = 0;
  bool done_ = false;
};

// The pager: decides for each page's status whether the listing ends,
// retries, fails or delivers the page's entries.
class PagerCursor final : public DirectoryCursor {
 public:
  explicit PagerCursor(PageFetch query) : query_(std::move(query)) {}

  std::optional<DirectoryEntry> next() override {
    if (done_) return std::nullopt;
    try {
      for (;;) {
        if (batch_) {
          if (std::optional<DirectoryEntry> entry = batch_->next()) return entry;
          batch_.reset();
          restart_scan_ = false;
          retry_count_ = 0;
        }
        DirectoryPage page = query_(restart_scan_);
        const std::uint32_t code = static_cast<std::uint32_t>(page.status);
        if (code == WINDOWS_STATUS_NO_MORE_FILES || code == WINDOWS_ERROR_NO_MORE_FILES) {
          close();
          return std::nullopt;
        }
        if (code == WINDOWS_STATUS_BUFFER_OVERFLOW || (code == WINDOWS_STATUS_SUCCESS && page.payload.empty())) {
          if (++retry_count_ > WINDOWS_DIRECTORY_MAX_QUERY_ATTEMPTS) fail(INCOMPLETE_BATCH_MESSAGE);
          continue;
        }
        if (code != WINDOWS_STATUS_SUCCESS)
          throw OsError(OsErrorKind::GENERAL, page.status, ENUMERATION_FAILED_MESSAGE);
        batch_ = std::make_unique<BatchCursor>(std::move(page.payload));
      }
    } catch (...) {
      close();
      throw;
    }
  }

  void close() noexcept override {
    done_ = true;
    batch_.reset();
  }

 private:
  PageFetch query_;
  std::unique_ptr<BatchCursor> batch_;
  bool restart_scan_ = true;
  int retry_count_ = 0;
  bool done_ = false;
};

// The listing of a held descriptor: nothing is asked of the system before
// the first entry is requested.
class NtDirectoryCursor final : public DirectoryCursor {
 public:
  NtDirectoryCursor(NtApi& api, int directory_fd) : api_(api), directory_fd_(directory_fd) {}

  std::optional<DirectoryEntry> next() override {
    if (done_) return std::nullopt;
    if (!pager_) {
      try {
        api_.load_ntdll();
        handle_ = windows_handle_arg(api_.get_osfhandle(directory_fd_));
      } catch (...) {
        close();
        throw;
      }
      pager_ = std::make_unique<PagerCursor>(
          [this](bool restart_scan) { return query_windows_directory(api_, handle_, buffer_size_, restart_scan); });
    }
    std::optional<DirectoryEntry> entry;
    try {
      entry = pager_->next();
    } catch (...) {
      close();
      throw;
    }
    if (!entry) close();
    return entry;
  }

  void close() noexcept override {
    done_ = true;
    pager_.reset();
  }

 private:
  NtApi& api_;
  int directory_fd_;
  NtHandle handle_ = nullptr;
  std::size_t buffer_size_ = WINDOWS_DIRECTORY_INITIAL_BUFFER;
  std::unique_ptr<PagerCursor> pager_;
  bool done_ = false;
};

std::vector<DirectoryEntry> drain(DirectoryListing listing) {
  std::vector<DirectoryEntry> entries;
  while (std::optional<DirectoryEntry> entry = listing.next()) entries.push_back(std::move(*entry));
  return entries;
}

}  // namespace

RootComponents windows_root_components(std::string_view path) {
  const std::string_view drive = split_drive(path);
  if (drive.empty()) throw coded_error(ROOT_NOT_ABSOLUTE_MESSAGE, UNSUPPORTED_PLATFORM_CODE);
  RootComponents split{backslashed(drive) + "\\", {}};
  const std::string rest = backslashed(path.substr(drive.size()));
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t separator = rest.find('\\', start);
    if (separator == std::string::npos) separator = rest.size();
    if (separator > start) split.components.push_back(rest.substr(start, separator - start));
    start = separator + 1;
  }
  return split;
}

std::pair<std::size_t, std::size_t> windows_utf16_name_lengths(std::string_view name) {
  std::size_t byte_length = 0;
  for (char32_t cp : decode_utf8(name)) byte_length += cp < 0x10000 ? 2 : 4;
  return {byte_length, byte_length + 2};
}

Utf16Name windows_utf16_buffer(std::string_view name) {
  Utf16Name result;
  for (char32_t cp : decode_utf8(name)) append_utf16(result.buffer, cp);
  result.byte_length = result.buffer.size() * sizeof(char16_t);
  result.buffer.push_back(u'\0');
  result.maximum_length = result.byte_length + 2;
  return result;
}

int windows_status_errno(std::int64_t status) {
  const std::uint32_t code = static_cast<std::uint32_t>(status & 0xFFFFFFFF);
  if (code == WINDOWS_STATUS_OBJECT_NAME_NOT_FOUND || code == WINDOWS_STATUS_OBJECT_PATH_NOT_FOUND) return ENOENT;
  if (code == WINDOWS_STATUS_NOT_A_DIRECTORY) return ENOTDIR;
  if ((code & 0x80000000u) != 0) return static_cast<int>((std::int64_t{1} << 32) - static_cast<std::int64_t>(code));
  return static_cast<int>(code);
}

OsErrorKind win32_error_kind(std::uint32_t error_code) noexcept {
  return error_code == WINDOWS_ERROR_FILE_NOT_FOUND || error_code == WINDOWS_ERROR_PATH_NOT_FOUND
             ? OsErrorKind::NOT_FOUND
             : OsErrorKind::GENERAL;
}

UniqueFd open_windows_path(const NtBackend& fs, std::string_view path, bool directory) {
  NtApi& api = fs.api();
  const std::vector<char16_t> wide = wide_path(path);
  const std::uint32_t access = directory ? WINDOWS_DIRECTORY_ACCESS : WINDOWS_FILE_ACCESS;
  const std::uint32_t flags =
      directory ? WINDOWS_OPEN_REPARSE_POINT | WINDOWS_BACKUP_SEMANTICS : WINDOWS_OPEN_REPARSE_POINT;
  const CreateFileResult opened = api.create_file(wide.data(), access, WINDOWS_SHARE_ALL, WINDOWS_OPEN_EXISTING, flags);
  if (opened.handle == invalid_handle_value()) {
    const std::string text(path);
    throw OsError(win32_error_kind(opened.last_error), static_cast<int>(opened.last_error),
                  CREATE_FILE_FAILED_MESSAGE + text, text);
  }
  return descriptor_for(
      fs, opened.handle, [&api](NtHandle handle) { api.close_handle(handle); },
      CRT_O_RDONLY | CRT_O_BINARY | CRT_O_NOINHERIT, path, directory);
}

UniqueFd open_windows_child(const NtBackend& fs, int parent_fd, std::string_view name, bool directory) {
  NtApi& api = fs.api();
  Utf16Name counted = windows_utf16_buffer(name);
  if (counted.byte_length > MAX_NAME_BYTES) throw OsError::from_errno(ENAMETOOLONG, std::string(name));
  api.load_ntdll();
  const NtHandle parent = windows_handle_arg(api.get_osfhandle(parent_fd));

  UnicodeString object_name{static_cast<std::uint16_t>(counted.byte_length),
                            static_cast<std::uint16_t>(counted.maximum_length), counted.buffer.data()};
  ObjectAttributes attributes{sizeof(ObjectAttributes),     parent,  &object_name,
                              WINDOWS_OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IoStatusBlock io_status = zeroed_io_status_block();
  NtHandle handle = nullptr;
  const std::uint32_t access = directory ? WINDOWS_DIRECTORY_ACCESS : WINDOWS_FILE_ACCESS;
  const std::uint32_t options = directory ? WINDOWS_DIRECTORY_OPEN_OPTIONS : WINDOWS_FILE_OPEN_OPTIONS;
  const NtStatus status = api.nt_open_file(&handle, access, &attributes, &io_status, WINDOWS_SHARE_ALL, options);
  if (status != 0) {
    // Only a plain success is an open; a success-class status other than 0
    // may still come with a handle, which must not leak.
    if (status > 0 && handle != nullptr) api.nt_close(handle);
    const std::uint32_t code = static_cast<std::uint32_t>(status);
    const std::string text(name);
    const int error_number = windows_status_errno(status);
    if (code == WINDOWS_STATUS_OBJECT_NAME_NOT_FOUND || code == WINDOWS_STATUS_OBJECT_PATH_NOT_FOUND) {
      throw OsError(OsErrorKind::NOT_FOUND, error_number, NT_OPEN_FILE_FAILED_MESSAGE + text, text);
    }
    if (code == WINDOWS_STATUS_NOT_A_DIRECTORY) {
      throw OsError(OsErrorKind::NOT_A_DIRECTORY, error_number, NT_OPEN_FILE_FAILED_MESSAGE + text, text);
    }
    throw OsError(OsErrorKind::GENERAL, error_number, NT_OPEN_FILE_FAILED_MESSAGE + text);
  }
  return descriptor_for(
      fs, handle, [&api](NtHandle held) { api.nt_close(held); }, CRT_O_RDONLY | CRT_O_BINARY, name, directory);
}

DirectoryPage query_windows_directory(NtApi& api, NtHandle handle, std::size_t& buffer_size, bool restart_scan) {
  int attempt = 0;
  for (;;) {
    // 8-byte units: the records are 8-byte aligned.
    std::vector<std::uint64_t> buffer((buffer_size + 7) / 8, 0);
    IoStatusBlock io_status = zeroed_io_status_block();
    const NtStatus status = api.nt_query_directory_file(
        handle, nullptr, nullptr, nullptr, &io_status, buffer.data(), static_cast<std::uint32_t>(buffer_size),
        WINDOWS_FILE_ID_BOTH_DIRECTORY_INFORMATION, 0, nullptr, restart_scan ? 1 : 0);
    const std::uintptr_t used = io_status.Information;
    if (used > buffer_size) fail(INVALID_BYTE_COUNT_MESSAGE);
    const std::uint32_t code = static_cast<std::uint32_t>(status);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    if (code == WINDOWS_STATUS_BUFFER_OVERFLOW || (code == WINDOWS_STATUS_SUCCESS && used == 0)) {
      ++attempt;
      if (buffer_size < WINDOWS_DIRECTORY_MAX_BUFFER && attempt <= WINDOWS_DIRECTORY_MAX_QUERY_ATTEMPTS) {
        buffer_size = std::min(buffer_size * 2, WINDOWS_DIRECTORY_MAX_BUFFER);
        continue;
      }
    }
    return DirectoryPage{status, Bytes(bytes, bytes + used)};
  }
}

DirectoryListing windows_listdir_iter(NtApi& api, int directory_fd) {
  return DirectoryListing(std::make_unique<NtDirectoryCursor>(api, directory_fd));
}

DirectoryListing iter_windows_listdir_batches(PageFetch query) {
  return DirectoryListing(std::make_unique<PagerCursor>(std::move(query)));
}

DirectoryListing iter_windows_directory_batch(Bytes payload) {
  return DirectoryListing(std::make_unique<BatchCursor>(std::move(payload)));
}

std::vector<DirectoryEntry> windows_listdir(NtApi& api, int directory_fd) {
  return drain(windows_listdir_iter(api, directory_fd));
}

std::vector<DirectoryEntry> windows_listdir_batches(PageFetch query) {
  return drain(iter_windows_listdir_batches(std::move(query)));
}

std::vector<DirectoryEntry> parse_windows_directory_batch(Bytes payload) {
  return drain(iter_windows_directory_batch(std::move(payload)));
}

std::string decode_utf16le(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  while (pos + 1 < size) {
    const char16_t unit = static_cast<char16_t>(data[pos] | data[pos + 1] << 8);
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
      pos += 2;
      continue;
    }
    if (unit >= 0xDC00) throw std::invalid_argument(utf16_failure(pos, pos + 2, "illegal encoding"));
    if (pos + 3 >= size) throw std::invalid_argument(utf16_failure(pos, size, "unexpected end of data"));
    const char16_t low = static_cast<char16_t>(data[pos + 2] | data[pos + 3] << 8);
    if (low < 0xDC00 || low > 0xDFFF)
      throw std::invalid_argument(utf16_failure(pos, pos + 2, "illegal UTF-16 surrogate"));
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
    pos += 4;
  }
  if (pos < size) throw std::invalid_argument(utf16_failure(pos, size, "truncated data"));
  return out;
}

std::string NtBackend::resolve_path(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) throw std::invalid_argument(EMBEDDED_NUL_MESSAGE);
  const std::string_view drive = split_drive(path);
  if (drive.empty()) throw std::invalid_argument(ROOT_NOT_ABSOLUTE_MESSAGE);
  RootComponents split = windows_root_components(path);
  std::string resolved = split.root;
  bool first = true;
  for (const std::string& component : split.components) {
    if (component == ".") continue;
    if (!first) resolved.push_back('\\');
    resolved += component;
    first = false;
  }
  return resolved;
}

RootComponents NtBackend::root_components(std::string_view path) const { return windows_root_components(path); }

UniqueFd NtBackend::open_root(std::string_view root) const { return open_windows_path(*this, root, true); }

UniqueFd NtBackend::open_child(int parent_fd, std::string_view name, ChildKind kind) const {
  return open_windows_child(*this, parent_fd, name, kind == ChildKind::DIRECTORY);
}

DirectoryListing NtBackend::list_directory(int directory_fd) const { return windows_listdir_iter(api_, directory_fd); }

UniqueFd NtBackend::duplicate(int fd) const { return UniqueFd(api_.dup(fd), this); }

FileStatus NtBackend::fstat(int fd) const { return api_.fstat(fd); }

std::size_t NtBackend::read(int fd, char* buffer, std::size_t size) const { return api_.read(fd, buffer, size); }

void NtBackend::close(int fd) const { api_.close(fd); }

}  // namespace quor_skill::loader::detail::nt
