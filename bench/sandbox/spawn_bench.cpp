// One command spawned plainly and through bubblewrap: /usr/bin/true,
// `python3 -c pass` and the workspace's hash script, from spawn to reap with
// both pipes read. The difference is what a sandbox start costs per command.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/sandbox/probe.hpp"
#include "sandbox/bubblewrap_command.hpp"
#include "sandbox/confined_fs.hpp"
#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace {

using namespace quor_skill::sandbox;

// Times three commands by two routes that end in the same run_process call. run_commands takes the
// command by its index in range(0) and builds one ProcessRequest before the loop, either through
// bubblewrap_request or by hand. Both routes use a new sandbox root holding data.bin, and the tree
// is removed after the loop.
const std::vector<std::vector<std::string>>& commands() {
  static const std::vector<std::vector<std::string>> all = {
      {"/usr/bin/true"},
      {"python3", "-c", "pass"},
      {"python3", "-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())",
       "data.bin"},
  };
  return all;
}

void run_commands(benchmark::State& state, bool bubblewrap) {
  // The plain variant skips the probe, so it also runs on a host where bubblewrap does not work.
  if (bubblewrap) {
    if (auto probe = bubblewrap_usable(); !probe.usable) {
      state.SkipWithError(probe.reason.c_str());
      return;
    }
  }
  const BubblewrapOptions options;
  detail::SandboxRoot root = detail::create_sandbox_root(options.base_directory, detail::sandbox_owner(options));
  // The hash script opens data.bin by its bare name, so it must lie in the command's working
  // directory. The temporary stream closes at the end of this statement, which flushes the file
  // before a command reads it.
  std::ofstream(root.path + "/data.bin", std::ios::binary) << std::string(10000, 'd');
  detail::CommandSpec spec;
  spec.argv = commands()[static_cast<std::size_t>(state.range(0))];
  spec.timeout_seconds = 30;
  spec.max_output_bytes = 100000;
  detail::ProcessRequest request;
  if (bubblewrap) {
    request = detail::bubblewrap_request(options, root, spec, {.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20});
  } else {
    // Gives the plain route the same file size limit: 1 << 20 is 1,048,576. The "--" ends
    // prlimit's own options, so in `prlimit --fsize=1048576 -- python3 -c pass` the -c goes to
    // python3. The plain time therefore includes prlimit's start.
    request.argv = {"/usr/bin/prlimit", "--fsize=1048576", "--"};
    request.argv.insert(request.argv.end(), spec.argv.begin(), spec.argv.end());
    // python3 is given without a directory and is looked up along this PATH.
    request.environment = {"PATH=/usr/bin:/bin"};
    request.working_directory = root.path;
    request.own_process_group = true;
    request.timeout_seconds = spec.timeout_seconds;
    request.max_output_bytes = spec.max_output_bytes;
  }
  asio::io_context io;
  for (auto _ : state) {
    auto future = asio::co_spawn(io, detail::run_process(request), asio::use_future);
    io.restart();
    io.run();
    auto outcome = future.get();
    if (outcome.exit_code != 0) state.SkipWithError("command failed");
  }
  // Still reached after a failed command, since SkipWithError does not return from the function.
  detail::remove_tree(root.parent.get(), root.name);
}

void BM_SpawnPlain(benchmark::State& state) { run_commands(state, false); }
void BM_SpawnBubblewrap(benchmark::State& state) { run_commands(state, true); }

// 0: /usr/bin/true, 1: python3 -c pass, 2: the hash script
BENCHMARK(BM_SpawnPlain)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// The range must match the indexes of commands(), which are used unchecked; a fourth command needs
// 3 as the upper end here and above.
BENCHMARK(BM_SpawnBubblewrap)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
