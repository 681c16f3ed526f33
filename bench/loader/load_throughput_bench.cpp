// Loader throughput against its floor: one skill of 900 resource files
// (about 7.5 MB) at depths 1 to 4 in 84 directories, loaded in-process, and
// beside it a plain loop that opens, reads and hashes the same files by path
// (what any loader must at least do). Both report files per second.
//
// The system calls of one load can be counted on the example host:
//   strace -c -f build/rel/examples/load_skill DIR throughput-skill
// over a tree made as `make_tree` below makes it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_tree.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/support/digest.hpp"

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

void fill(const std::string& dir, int depth, int& counter, std::vector<std::string>& files) {
  for (int i = 0; i < FILES_AT_DEPTH[depth - 1]; ++i, ++counter) {
    const std::string path = dir + "/f" + std::to_string(counter) + SUFFIXES[counter % 5];
    std::ofstream(path, std::ios::binary) << file_text(counter, 2000 + (counter * 2654435761u) % 12700);
    files.push_back(path);
  }
  if (depth == 4) return;
  for (int i = 0; i < FAN_OUT; ++i) {
    const std::string sub = dir + "/d" + std::to_string(depth) + "_" + std::to_string(i);
    fs::create_directory(sub);
    fill(sub, depth + 1, counter, files);
  }
}

struct Tree {
  std::vector<std::string> files;
  std::string root;
};

const Tree& tree() {
  static Tree made;
  static const quor_skill::bench::BenchTree dir("quor-throughput-bench", [](const std::string& r) {
    const std::string skill = r + "/throughput-skill";
    fs::create_directories(skill);
    std::ofstream(skill + "/SKILL.md") << "---\nname: throughput-skill\ndescription: A benchmark skill.\n---\nBody.\n";
    int counter = 0;
    fill(skill, 1, counter, made.files);
    made.root = r;
  });
  return made;
}

void BM_LoadSkill_900Files(benchmark::State& state) {
  const Tree& t = tree();
  const quor_skill::loader::LocalSkillProvider provider;
  const quor_skill::loader::SkillLocatorData locator{.source = "file://" + t.root, .ref = "throughput-skill"};
  for (auto _ : state) {
    auto doc = provider.load_sync(locator);
    if (doc->resources.size() != t.files.size()) state.SkipWithError("unexpected resource count");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.files.size()));
}
BENCHMARK(BM_LoadSkill_900Files)->Unit(benchmark::kMillisecond);

// The floor: open, read to the end and hash each file, nothing else.
void BM_ReadAndHashFloor_900Files(benchmark::State& state) {
  const Tree& t = tree();
  std::string data;
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    for (const std::string& path : t.files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.SkipWithError("open failed");
        break;
      }
      data.clear();
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) data.append(buffer.data(), n);
      ::close(fd);
      benchmark::DoNotOptimize(quor_skill::sha256_hex(data));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.files.size()));
}
BENCHMARK(BM_ReadAndHashFloor_900Files)->Unit(benchmark::kMillisecond);

}  // namespace
