#include "sandbox/bubblewrap_command.hpp"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "quor_skill/support/os_error.hpp"

namespace quor_skill::sandbox::detail {

ProcessRequest bubblewrap_request(const std::string& bwrap_program, const SandboxRoot& root,
                                  const CommandSpec& spec, std::uint64_t max_file_bytes) {
  // bwrap runs under prlimit, which would report a missing bwrap as an exit
  // status; a spawn failure is an error, never a command's result.
  if (::access(bwrap_program.c_str(), X_OK) != 0) throw OsError::from_errno(errno, bwrap_program);
  std::string cwd = "/workspace";
  for (const auto& component : spec.cwd_components) cwd += "/" + component;

  ProcessRequest request;
  request.argv = {"/usr/bin/prlimit", "--fsize=" + std::to_string(max_file_bytes), "--", bwrap_program,
                  "--unshare-all", "--unshare-user", "--uid", "65534", "--gid", "65534", "--cap-drop", "ALL",
                  "--disable-userns", "--die-with-parent", "--new-session",
                  "--ro-bind", "/usr", "/usr",
                  "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                  "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                  "--bind", root.path, "/workspace", "--chdir", cwd,
                  "--clearenv", "--setenv", "PATH", "/usr/bin:/bin"};
  for (const auto& [name, value] : spec.environment) {
    request.argv.insert(request.argv.end(), {"--setenv", name, value});
  }
  request.argv.emplace_back("--");
  request.argv.insert(request.argv.end(), spec.argv.begin(), spec.argv.end());
  // prlimit finds nothing through PATH (bwrap is named by path); bwrap clears it.
  request.environment = {"PATH=/usr/bin:/bin"};
  // bwrap's first child sets its parent-death signal only after it starts;
  // killed earlier, the parent would leave it waiting forever. In bwrap's
  // own process group a kill reaches it during that window too.
  request.own_process_group = true;
  request.timeout_seconds = spec.timeout_seconds;
  request.max_output_bytes = spec.max_output_bytes;
  return request;
}

std::shared_ptr<SandboxCore> make_bubblewrap_core(asio::any_io_executor executor, const BubblewrapOptions& options,
                                                  std::uint64_t max_file_bytes, CommandDefaults defaults) {
  auto launcher = [program = options.bwrap_program, max_file_bytes](const SandboxRoot& root, const CommandSpec& spec) {
    return bubblewrap_request(program, root, spec, max_file_bytes);
  };
  return std::make_shared<SandboxCore>(std::move(executor), create_sandbox_root(options.base_directory),
                                       std::move(launcher), defaults);
}

}  // namespace quor_skill::sandbox::detail
