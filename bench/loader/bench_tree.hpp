// bench/loader/bench_tree.hpp
//
// The temporary trees the loader benchmarks read: made once, filled by the
// benchmark, removed when the program ends.
//
//   const std::string& root() {
//     static const quor_skill::bench::BenchTree tree("quor-x-bench", [](const std::string& path) { ... });
//     return tree.path();
//   }
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quor_skill::bench {

// A new directory `prefix-XXXXXX` under the system's temporary directory,
// handed to `fill` and removed with its contents on destruction. Aborts when
// the directory cannot be made: no benchmark can run without it.
class BenchTree {
 public:
  BenchTree(std::string_view prefix, const std::function<void(const std::string&)>& fill) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    fill(path_);
  }
  ~BenchTree() { std::filesystem::remove_all(path_); }
  BenchTree(const BenchTree&) = delete;
  BenchTree& operator=(const BenchTree&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quor_skill::bench
