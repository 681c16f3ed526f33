// Loader throughput against a C floor: one skill of 900 resource files
// (about 7.5 MB) at depths 1 to 4 in 84 directories, loaded in-process, and
// beside it, in the same iterations and alternating which goes first, what
// a plain C program must at least do for the same files: nftw over the
// tree without following links, open, read in 64 KiB chunks and OpenSSL
// SHA-256 of every regular file. Both are reported as files per second, and
// `ratio` is the Loader's median time over the floor's.
//
// The system calls of one load can be counted on the example host:
//   strace -c -f build/release/examples/load_skill DIR throughput-skill
// over a tree made as `make_tree` below makes it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "bench_tree.hpp"
#include "quor_skill/loader/local.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int FILES_AT_DEPTH[] = {76, 50, 19, 5};  // per directory, depths 1..4
constexpr int FAN_OUT = 4;                         // subdirectories per directory
constexpr const char* SUFFIXES[] = {".md", ".py", ".txt", ".json", ".sh"};

// A file's text: a heading or comment line, then filler, `size` bytes in all.
std::string file_text(int index, std::size_t size) {
  std::string text = "# Resource " + std::to_string(index) + "\n\n";
  while (text.size() < size) text += "Line of ordinary resource text, number " + std::to_string(text.size()) + ".\n";
  text.resize(size);
  return text;
}

void fill(const std::string& dir, int depth, int& counter) {
  for (int i = 0; i < FILES_AT_DEPTH[depth - 1]; ++i, ++counter) {
    const std::string path = dir + "/f" + std::to_string(counter) + SUFFIXES[counter % 5];
    std::ofstream(path, std::ios::binary) << file_text(counter, 2000 + (counter * 2654435761u) % 12700);
  }
  if (depth == 4) return;
  for (int i = 0; i < FAN_OUT; ++i) {
    const std::string sub = dir + "/d" + std::to_string(depth) + "_" + std::to_string(i);
    fs::create_directory(sub);
    fill(sub, depth + 1, counter);
  }
}

struct Tree {
  std::string root;
  int resources = 0;
};

const Tree& tree() {
  static Tree made;
  static const quor_skill::bench::BenchTree dir("quor-throughput-bench", [](const std::string& r) {
    const std::string skill = r + "/throughput-skill";
    fs::create_directories(skill);
    std::ofstream(skill + "/SKILL.md") << "---\nname: throughput-skill\ndescription: A benchmark skill.\n---\nBody.\n";
    fill(skill, 1, made.resources);
    made.root = r;
  });
  return made;
}

// The C floor's state: nftw's callback takes no argument of the caller's.
struct FloorState {
  EVP_MD_CTX* hash = nullptr;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
  int files = 0;
  bool failed = false;
};
FloorState* floor_state = nullptr;

int hash_file(const char* path, const struct stat*, int type, struct FTW*) {
  if (type != FTW_F) return 0;
  FloorState& s = *floor_state;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || EVP_DigestInit_ex(s.hash, EVP_sha256(), nullptr) != 1) {
    s.failed = true;
    return 1;
  }
  for (ssize_t n; (n = ::read(fd, s.buffer.data(), s.buffer.size())) > 0;) EVP_DigestUpdate(s.hash, s.buffer.data(), n);
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(s.hash, digest, &length);
  static constexpr char HEX[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned i = 0; i < length; ++i) {
    hex[2 * i] = HEX[digest[i] >> 4];
    hex[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  benchmark::DoNotOptimize(hex);
  ++s.files;
  return 0;
}

void BM_LoaderAgainstCFloor_900Files(benchmark::State& state) {
  const Tree& t = tree();
  const std::string skill_dir = t.root + "/throughput-skill";
  const quor_skill::loader::LocalSkillProvider provider;
  const quor_skill::loader::SkillLocatorData locator{.source = "file://" + t.root, .ref = "throughput-skill"};
  FloorState floor;
  floor.hash = EVP_MD_CTX_new();
  floor_state = &floor;
  const int files = t.resources + 1;  // and SKILL.md

  auto load = [&] {
    auto doc = provider.load_sync(locator);
    if (static_cast<int>(doc->resources.size()) != t.resources) state.SkipWithError("unexpected resource count");
    benchmark::DoNotOptimize(doc);
  };
  auto c_floor = [&] {
    floor.files = 0;
    if (::nftw(skill_dir.c_str(), hash_file, 64, FTW_PHYS) != 0 || floor.failed || floor.files != files) {
      state.SkipWithError("the floor did not hash every file");
    }
  };
  quor_skill::bench::run_pair(state, load, c_floor, files, "loader", "c_floor");
  EVP_MD_CTX_free(floor.hash);
  floor_state = nullptr;
}
BENCHMARK(BM_LoaderAgainstCFloor_900Files)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
