// tests/loader/posix_forwarding_backend.hpp
//
// A file-system backend that hands every operation to the host's POSIX
// backend. Test backends derive from it and override only the operations
// they watch or script.
//
//   class CountingOpens final : public PosixForwardingBackend {
//    public:
//     mutable int opens = 0;
//     UniqueFd open_child(int parent, std::string_view name, ChildKind kind) const override {
//       ++opens;
//       return PosixForwardingBackend::open_child(parent, name, kind);
//     }
//   };
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "loader/local/fs_backend.hpp"

namespace quor_skill::loader::detail {

class PosixForwardingBackend : public FileSystemBackend {
 public:
  bool is_windows() const noexcept override { return false; }
  std::string resolve_path(std::string_view path) const override { return posix().resolve_path(path); }
  RootComponents root_components(std::string_view path) const override { return posix().root_components(path); }
  UniqueFd open_root(std::string_view root) const override { return posix().open_root(root); }
  UniqueFd open_child(int parent_fd, std::string_view name, ChildKind kind) const override {
    return posix().open_child(parent_fd, name, kind);
  }
  DirectoryListing list_directory(int fd) const override { return posix().list_directory(fd); }
  DirectoryListing list_new_directory(int fd) const override { return posix().list_new_directory(fd); }
  UniqueFd duplicate(int fd) const override { return posix().duplicate(fd); }
  FileStatus fstat(int fd) const override { return posix().fstat(fd); }
  std::size_t read(int fd, char* buffer, std::size_t size) const override { return posix().read(fd, buffer, size); }
  void close(int fd) const override { posix().close(fd); }

 protected:
  static const FileSystemBackend& posix() { return posix_backend(); }
};

}  // namespace quor_skill::loader::detail
