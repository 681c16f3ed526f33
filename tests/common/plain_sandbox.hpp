// tests/common/plain_sandbox.hpp
//
// A test-only sandbox without confinement, for machines where bubblewrap
// cannot run: the command runs directly under prlimit's file size bound (as
// the host's own user, without the other bounds), with its working directory
// below the root, the environment PATH plus the
// allowlist, in a process group of its own that the timeout kills. It shares
// the root, the confined writes, the teardown and the process runner with the
// bubblewrap sandbox, so both report the same results (a signal death is
// 128+N in both). Never part of the library.
//
//   auto core = quor_skill::testing::make_plain_core(1 << 20);
//   auto backend = std::make_shared<quor_skill::testing::PlainBackend>();
//   auto counted = std::make_shared<quor_skill::testing::CountingBackend>(backend);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>

#include "quor_skill/support/errors.hpp"
#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"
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
    std::uint64_t max_file_bytes,
    sandbox::detail::CommandDefaults defaults = {}, const std::string& base = "/tmp") {
  auto launcher = [max_file_bytes](const sandbox::detail::SandboxRoot& root,
                                   const sandbox::detail::CommandSpec& spec) {
    return plain_request(root, spec, max_file_bytes);
  };
  return std::make_shared<sandbox::detail::SandboxCore>(sandbox::detail::create_sandbox_root(base, std::nullopt),
                                                        std::move(launcher), defaults);
}

// The plain sandbox as the workspace sees it.
class PlainSandbox : public workspace::PrimitiveSandbox {
 public:
  explicit PlainSandbox(std::shared_ptr<sandbox::detail::SandboxCore> core) : core_(std::move(core)) {}

  const std::string& root_path() const noexcept { return core_->root_path(); }
  const std::shared_ptr<sandbox::detail::SandboxCore>& core() const noexcept { return core_; }

  asio::awaitable<Json> execute_code(std::string code, std::optional<double> timeout) override {
    auto core = core_;
    sandbox::detail::RunOptions options;
    options.timeout = timeout;
    auto op = core->run({"python3", "-c", std::move(code)}, std::move(options));
    co_return co_await std::move(op);
  }

  asio::awaitable<Json> write_workspace_file(workspace::WorkspaceFileWriteRequest request) override {
    auto core = core_;
    const std::uint64_t max_bytes = request.max_bytes < 0 ? 0 : static_cast<std::uint64_t>(request.max_bytes);
    auto op = core->write(std::move(request.relative_path), std::move(request.data), request.overwrite, max_bytes);
    co_return co_await std::move(op);
  }

  asio::awaitable<Json> run_workspace_command(std::vector<std::string> argv,
                                              workspace::CommandOptions options) override {
    auto core = core_;
    sandbox::detail::RunOptions run;
    run.timeout = options.timeout;
    if (options.max_output_bytes) run.max_output_bytes = static_cast<std::size_t>(*options.max_output_bytes);
    if (options.env_allowlist) run.env_allowlist = std::move(*options.env_allowlist);
    if (options.cwd_components) run.cwd_components = std::move(*options.cwd_components);
    auto op = core->run(std::move(argv), std::move(run));
    co_return co_await std::move(op);
  }

  asio::awaitable<void> teardown() override {
    auto core = core_;
    auto op = core->teardown();
    co_await std::move(op);
  }

 private:
  std::shared_ptr<sandbox::detail::SandboxCore> core_;
};

// Creates plain sandboxes under the creating policy's limits.
class PlainBackend : public workspace::contracts::SandboxBackend {
 public:
  asio::awaitable<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> create(
      std::string, workspace::contracts::WorkspacePolicy policy) override {
    sandbox::detail::CommandDefaults defaults;
    defaults.timeout_seconds = policy.command_timeout_seconds().as_double();
    defaults.max_output_bytes = static_cast<std::size_t>(policy.max_command_output_bytes());
    auto core = make_plain_core(static_cast<std::uint64_t>(policy.max_file_bytes()), defaults);
    co_return std::make_shared<PlainSandbox>(std::move(core));
  }

  asio::awaitable<void> terminate(std::shared_ptr<workspace::contracts::WorkspaceSandbox> sandbox) override {
    auto own = std::dynamic_pointer_cast<workspace::PrimitiveSandbox>(sandbox);
    if (!own) throw TypeError("PlainBackend can only terminate primitive sandboxes.");
    auto op = own->teardown();
    co_await std::move(op);
  }

  std::string backend_name() const override { return "plain"; }
};

// Forwards to another backend and counts its calls; remembers every sandbox
// it delivered.
class CountingBackend : public workspace::contracts::SandboxBackend {
 public:
  explicit CountingBackend(std::shared_ptr<workspace::contracts::SandboxBackend> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> create(
      std::string request_id, workspace::contracts::WorkspacePolicy policy) override {
    ++creations;
    auto inner = inner_;
    auto op = inner->create(std::move(request_id), std::move(policy));
    auto sandbox = co_await std::move(op);
    sandboxes.push_back(sandbox);
    co_return sandbox;
  }

  asio::awaitable<void> terminate(std::shared_ptr<workspace::contracts::WorkspaceSandbox> sandbox) override {
    ++terminations;
    auto inner = inner_;
    auto op = inner->terminate(std::move(sandbox));
    co_await std::move(op);
  }

  std::string backend_name() const override { return inner_->backend_name(); }

  int creations = 0;
  int terminations = 0;
  std::vector<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> sandboxes;

 private:
  std::shared_ptr<workspace::contracts::SandboxBackend> inner_;
};

}  // namespace quor_skill::testing
