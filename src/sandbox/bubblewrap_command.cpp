/*
 * Turns sandbox options, per-sandbox limits and one command into the process request that starts
 * bwrap. make_bubblewrap_core fixes the options and limits once in a launcher, which builds a
 * fresh request for every command. The owner picked by sandbox_owner travels inside the root, and
 * bubblewrap_request takes the user to run as from there, so the tree and its processes agree on
 * it.
 */
#include "sandbox/bubblewrap_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>


namespace quor_skill::sandbox::detail {
namespace {

// Inside the sandbox: the host's /usr is bound there.
constexpr const char* PRLIMIT = "/usr/bin/prlimit";

}  // namespace

// The smaller bound wins: max_tmp_bytes of 50000000 under a max_total_bytes of 10000000 gives
// 10000000. The size applies to /tmp and /dev/shm separately, so together they may hold twice
// that.
SandboxLimits sandbox_limits(const BubblewrapOptions& options, std::uint64_t max_file_bytes,
                             std::uint64_t max_total_bytes) {
  return SandboxLimits{.max_file_bytes = max_file_bytes, .tmp_bytes = std::min(options.max_tmp_bytes, max_total_bytes)};
}

// Decided by the effective uid, since switching to another user takes root. For any other host
// user the configured sandbox_uid and sandbox_gid have no effect.
std::optional<HostUser> sandbox_owner(const BubblewrapOptions& options) {
  if (::geteuid() != 0) return std::nullopt;
  return HostUser{static_cast<uid_t>(options.sandbox_uid), static_cast<gid_t>(options.sandbox_gid)};
}

ProcessRequest bubblewrap_request(const BubblewrapOptions& options, const SandboxRoot& root, const CommandSpec& spec,
                                  const SandboxLimits& limits) {
  const std::string& bwrap = options.bwrap_program;
  std::string cwd = "/workspace";
  // Components "src" and "lib" give "/workspace/src/lib"; with none the command starts in
  // /workspace.
  for (const auto& component : spec.cwd_components) cwd += "/" + component;
  const std::string tmp_size = std::to_string(limits.tmp_bytes);

  ProcessRequest request;
  request.run_as = root.owner;
  // bwrap applies the mount options in the order given. /proc/sys must follow /proc to cover it,
  // the /dev/shm tmpfs must follow the /dev it sits in, and "/" turns read-only only after the
  // mount points below it exist. --size holds for the next --tmpfs alone, hence the repetition.
  request.argv.insert(request.argv.end(),
                      {bwrap, "--unshare-all", "--unshare-user", "--uid", "65534", "--gid", "65534",
                       "--cap-drop", "ALL", "--disable-userns", "--die-with-parent", "--new-session",
                       "--ro-bind", "/usr", "/usr",
                       "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib",
                       "--symlink", "usr/lib64", "/lib64",
                       "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
                       "--dev", "/dev", "--remount-ro", "/dev",
                       "--size", tmp_size, "--tmpfs", "/dev/shm", "--size", tmp_size, "--tmpfs", "/tmp",
                       "--bind", root.path, "/workspace", "--remount-ro", "/", "--chdir", cwd,
                       "--clearenv", "--setenv", "PATH", "/usr/bin:/bin"});
  // These come after --clearenv, which would otherwise wipe them. A PATH in the command's
  // environment replaces the one set above, because the later --setenv wins.
  for (const auto& [name, value] : spec.environment) {
    request.argv.insert(request.argv.end(), {"--setenv", name, value});
  }
  // The first "--" ends bwrap's options and the second ends prlimit's, so a command argument that
  // begins with a hyphen is not taken for an option of either.
  request.argv.insert(request.argv.end(),
                      {"--", PRLIMIT, "--nproc=" + std::to_string(options.max_processes),
                       "--as=" + std::to_string(options.max_address_space_bytes),
                       "--fsize=" + std::to_string(limits.max_file_bytes), "--"});
  request.argv.insert(request.argv.end(), spec.argv.begin(), spec.argv.end());
  // Nothing is found through PATH (bwrap is named by path); bwrap clears it.
  request.environment = {"PATH=/usr/bin:/bin"};
  // bwrap's first child sets its parent-death signal only after it starts;
  // killed earlier, the parent would leave it waiting forever. In bwrap's
  // own process group a kill reaches it during that window too.
  request.own_process_group = true;
  request.timeout_seconds = spec.timeout_seconds;
  request.max_output_bytes = spec.max_output_bytes;
  return request;
}

std::shared_ptr<SandboxCore> make_bubblewrap_core(const BubblewrapOptions& options, SandboxLimits limits, CommandDefaults defaults) {
  // Captured by value: the launcher lives in the core and is called long after this function's
  // reference parameter has gone.
  auto launcher = [options, limits](const SandboxRoot& root, const CommandSpec& spec) {
    return bubblewrap_request(options, root, spec, limits);
  };
  return std::make_shared<SandboxCore>(create_sandbox_root(options.base_directory, sandbox_owner(options)),
                                       std::move(launcher), defaults);
}

}  // namespace quor_skill::sandbox::detail
