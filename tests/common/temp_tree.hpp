// tests/common/temp_tree.hpp
//
// Real files for file-system tests: a fresh temporary directory removed with
// everything in it, and the small writers the tests build trees with.
//
//   quor_skill::testing::TempDir tmp("quor-walk");
//   quor_skill::testing::write_file(tmp.path("a/b.txt"), "x");  // makes a/
//   const int before = quor_skill::testing::open_descriptor_count();
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace quor_skill::testing {

// Open descriptors of this process, as /proc/self/fd lists them.
inline int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Writes `bytes` to `path` as they are, making its parent directories first.
inline void write_file(const std::string& path, std::string_view bytes) {
  make_dirs(std::filesystem::path(path).parent_path().string());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A new directory under the system's temporary directory, named
// `prefix-XXXXXX`, with every link in its path resolved so that a linked
// /tmp does not show in expectations. Removed with its contents on
// destruction; directories a test locked are opened for their owner first.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    char* resolved = ::realpath(pattern.c_str(), nullptr);
    if (resolved == nullptr) throw std::runtime_error("realpath failed for " + pattern);
    path_ = resolved;
    ::free(resolved);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, walk), end;
         !walk && it != end; it.increment(walk)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(std::string_view tail) const { return path_ + "/" + std::string(tail); }

 private:
  std::string path_;
};

}  // namespace quor_skill::testing
