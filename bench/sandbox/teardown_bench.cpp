// Removing a sandbox tree: 30,000 empty directories side by side, and a
// chain 3,000 directories deep, on /tmp and on the memory file system.
// rm -rf of the same tree shows the file system's own speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/confined_fs.hpp"
#include "sandbox/sandbox_core.hpp"

namespace {

using namespace quor_skill::sandbox;

constexpr int WIDE_DIRECTORIES = 30000;
constexpr int DEEP_LEVELS = 3000;

const std::vector<std::string>& bases() {
  static const std::vector<std::string> all = {"/tmp", "/dev/shm"};
  return all;
}

void make_tree(int root_fd, bool deep) {
  if (!deep) {
    for (int i = 0; i < WIDE_DIRECTORIES; ++i) ::mkdirat(root_fd, std::to_string(i).c_str(), 0755);
    return;
  }
  int dir = ::dup(root_fd);
  for (int i = 0; i < DEEP_LEVELS; ++i) {
    ::mkdirat(dir, "d", 0755);
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ::close(dir);
}

// state.range(0): 0 wide, 1 deep; state.range(1): the base of bases().
void BM_RemoveTree(benchmark::State& state) {
  const bool deep = state.range(0) == 1;
  const std::string& base = bases()[static_cast<std::size_t>(state.range(1))];
  for (auto _ : state) {
    state.PauseTiming();
    detail::SandboxRoot root = detail::create_sandbox_root(base, std::nullopt);
    make_tree(root.root.get(), deep);
    root.root.reset();
    ::sync();
    state.ResumeTiming();
    detail::remove_tree(root.parent.get(), root.name);
  }
  state.counters["directories"] = deep ? DEEP_LEVELS : WIDE_DIRECTORIES;
}

BENCHMARK(BM_RemoveTree)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
