/*
 * Runs Python code, file writes and commands in bubblewrap sandboxes by forwarding each call to a
 * shared SandboxCore. The backend's create turns the policy into limits and defaults, builds a
 * core, wraps it in a BubblewrapSandbox and returns it only after python3 has started inside. Each
 * sandbox coroutine first copies the core pointer into its own frame, so work in progress keeps
 * the core alive even if the sandbox object goes away. terminate ends in the sandbox's own
 * teardown.
 */
#include "quor_skill/sandbox/bubblewrap.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>

#include "support/cancellation.hpp"
#include "quor_skill/support/errors.hpp"
#include "sandbox/bubblewrap_command.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::sandbox {
namespace {

constexpr std::string_view BACKEND_NAME = "bubblewrap";
constexpr std::string_view VERIFY_SCRIPT = "import sys";
constexpr std::string_view VERIFY_FAILED = "The bubblewrap sandbox failed its start-up check: ";
constexpr std::string_view FOREIGN_SANDBOX = "BubblewrapBackend can only terminate its own sandboxes.";

// Words the reason for a failed check from the core's result. The timeout is tested first, since
// it explains more than the status does. A null exit code reads "no status"; exit code 1 with "x"
// on stderr gives "python3 exited with 1: x".
std::string describe_check(const Json& result) {
  if (result.value("timed_out", false)) return "python3 did not start in time";
  const Json& code = result["exit_code"];
  std::string text = "python3 exited with " + (code.is_null() ? std::string("no status") : code.dump());
  const std::string err = result.value("stderr", std::string());
  if (!err.empty()) text += ": " + err;
  return text;
}

}  // namespace

BubblewrapSandbox::BubblewrapSandbox(std::shared_ptr<detail::SandboxCore> core) : core_(std::move(core)) {}

BubblewrapSandbox::~BubblewrapSandbox() = default;

const std::string& BubblewrapSandbox::root_path() const noexcept { return core_->root_path(); }

asio::awaitable<Json> BubblewrapSandbox::execute_code(std::string code, std::optional<double> timeout) {
  // From here on the coroutine uses this copy and not the member, so a suspended run does not
  // depend on the sandbox object.
  auto core = core_;
  detail::RunOptions options;
  options.timeout = timeout;
  auto op = core->run({"python3", "-c", std::move(code)}, std::move(options));
  co_return co_await std::move(op);
}

asio::awaitable<Json> BubblewrapSandbox::write_workspace_file(workspace::WorkspaceFileWriteRequest request) {
  auto core = core_;
  // A negative limit becomes 0 before the cast: -1 cast directly would become
  // 18446744073709551615, which is no limit at all.
  const std::uint64_t max_bytes = request.max_bytes < 0 ? 0 : static_cast<std::uint64_t>(request.max_bytes);
  auto op = core->write(std::move(request.relative_path), std::move(request.data), request.overwrite, max_bytes);
  co_return co_await std::move(op);
}

// Options the caller left unset are not copied, so the RunOptions defaults stay in force for them.
asio::awaitable<Json> BubblewrapSandbox::run_workspace_command(std::vector<std::string> argv,
                                                               workspace::CommandOptions options) {
  auto core = core_;
  detail::RunOptions run;
  run.timeout = options.timeout;
  if (options.max_output_bytes) {
    // Clamped for the same reason as the write limit: a negative value must not wrap round to a
    // huge unsigned one.
    run.max_output_bytes = *options.max_output_bytes < 0 ? 0 : static_cast<std::size_t>(*options.max_output_bytes);
  }
  if (options.env_allowlist) run.env_allowlist = std::move(*options.env_allowlist);
  if (options.cwd_components) run.cwd_components = std::move(*options.cwd_components);
  auto op = core->run(std::move(argv), std::move(run));
  co_return co_await std::move(op);
}

asio::awaitable<void> BubblewrapSandbox::teardown() {
  auto core = core_;
  auto op = core->teardown();
  co_await std::move(op);
}

BubblewrapBackend::BubblewrapBackend(BubblewrapOptions options) : options_(std::move(options)) {}

std::string BubblewrapBackend::backend_name() const { return std::string(BACKEND_NAME); }

asio::awaitable<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> BubblewrapBackend::create(
    std::string, workspace::contracts::WorkspacePolicy policy) {
  // The request id never enters a path or a command.
  const BubblewrapOptions options = options_;
  // The policy's timeout serves twice: as the default for later commands and as the bound on the
  // start-up check below.
  detail::CommandDefaults defaults;
  defaults.timeout_seconds = policy.command_timeout_seconds().as_double();
  defaults.max_output_bytes = static_cast<std::size_t>(policy.max_command_output_bytes());
  const detail::SandboxLimits limits =
      detail::sandbox_limits(options, static_cast<std::uint64_t>(policy.max_file_bytes()),
                             static_cast<std::uint64_t>(policy.max_total_bytes()));
  // Fetched before the check because a teardown that runs on detached needs an executor to run on.
  auto ex = co_await asio::this_coro::executor;
  auto core = detail::make_bubblewrap_core(options, limits, defaults);
  auto sandbox = std::shared_ptr<BubblewrapSandbox>(new BubblewrapSandbox(core));

  // Verify: python3 must start in the sandbox. Whatever the outcome, a
  // sandbox that failed is removed before the failure leaves.
  auto state = co_await asio::this_coro::cancellation_state;
  // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the removal has to be awaited.
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    detail::RunOptions check;
    check.timeout = defaults.timeout_seconds;
    auto op = core->run({"python3", "-c", std::string(VERIFY_SCRIPT)}, std::move(check));
    Json result = co_await std::move(op);
    // A check that ended without a status has a null exit code, which differs from 0 and so fails
    // here too.
    if (result["exit_code"] != 0 || result["error"] != "") {
      throw std::runtime_error(std::string(VERIFY_FAILED) + describe_check(result));
    }
  } catch (const std::exception& error) {
    cancelled = is_cancellation(error, state.cancelled());
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled check has started the teardown already and it runs on
    // detached; any other failure waits until the root is gone.
    if (cancelled) {
      core->start_teardown(ex);
    } else {
      auto removal = core->teardown();
      co_await std::move(removal);
    }
    std::rethrow_exception(failure);
  }
  co_return sandbox;
}

asio::awaitable<void> BubblewrapBackend::terminate(std::shared_ptr<workspace::contracts::WorkspaceSandbox> sandbox) {
  // The cast yields null for a sandbox of another type and for a null pointer, so both end in the
  // TypeError. On success the local pointer keeps the sandbox alive until its teardown is done.
  auto own = std::dynamic_pointer_cast<BubblewrapSandbox>(sandbox);
  if (!own) throw TypeError(std::string(FOREIGN_SANDBOX));
  auto op = own->teardown();
  co_await std::move(op);
}

}  // namespace quor_skill::sandbox
