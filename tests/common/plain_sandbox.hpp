// tests/common/plain_sandbox.hpp
//
// A test-only sandbox without confinement, for machines where bubblewrap
// cannot run: the command runs directly under the same prlimit, with its
// working directory below the root, the environment PATH plus the
// allowlist, in a process group of its own that the timeout kills. It shares
// the root, the confined writes, the teardown and the process runner with the
// bubblewrap sandbox, so both report the same results (a signal death is
// 128+N in both). Never part of the library.
//
//   auto core = quor_skill::testing::make_plain_core(io.get_executor(), 1 << 20);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::testing {

inline sandbox::detail::ProcessRequest plain_request(const sandbox::detail::SandboxRoot& root,
                                                     const sandbox::detail::CommandSpec& spec,
                                                     std::uint64_t max_file_bytes) {
  sandbox::detail::ProcessRequest request;
  request.argv = {"/usr/bin/prlimit", "--fsize=" + std::to_string(max_file_bytes), "--"};
  request.argv.insert(request.argv.end(), spec.argv.begin(), spec.argv.end());
  request.environment = {"PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : spec.environment) request.environment.push_back(name + "=" + value);
  request.working_directory = root.path;
  for (const auto& component : spec.cwd_components) request.working_directory += "/" + component;
  request.own_process_group = true;
  request.timeout_seconds = spec.timeout_seconds;
  request.max_output_bytes = spec.max_output_bytes;
  return request;
}

inline std::shared_ptr<sandbox::detail::SandboxCore> make_plain_core(
    asio::any_io_executor executor, std::uint64_t max_file_bytes,
    sandbox::detail::CommandDefaults defaults = {}, const std::string& base = "/tmp") {
  auto launcher = [max_file_bytes](const sandbox::detail::SandboxRoot& root,
                                   const sandbox::detail::CommandSpec& spec) {
    return plain_request(root, spec, max_file_bytes);
  };
  return std::make_shared<sandbox::detail::SandboxCore>(std::move(executor), sandbox::detail::create_sandbox_root(base),
                                                        std::move(launcher), defaults);
}

}  // namespace quor_skill::testing
