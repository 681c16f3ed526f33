// src/sandbox/bubblewrap_command.hpp
//
// The one command line through which every bubblewrap sandbox runs a
// command, and the probe built on it.
//
//   auto root = create_sandbox_root(options.base_directory, sandbox_owner(options));
//   ProcessRequest request = bubblewrap_request(options, root, spec, sandbox_limits(options, 1000000, 10000000));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quor_skill/sandbox/probe.hpp"

#include "sandbox/confined_fs.hpp"
#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::sandbox::detail {

// The per-sandbox bounds, from the creating policy.
struct SandboxLimits {
  std::uint64_t max_file_bytes = 0;  // RLIMIT_FSIZE
  std::uint64_t tmp_bytes = 0;       // the size of /tmp and of /dev/shm
};

// The limits of a sandbox made under a policy with these two bounds: /tmp is
// never larger than the workspace may be.
SandboxLimits sandbox_limits(const BubblewrapOptions& options, std::uint64_t max_file_bytes,
                             std::uint64_t max_total_bytes);

// The host user that owns a sandbox's tree and runs its bwrap: the options'
// sandbox user when the host runs as root, none (the host's own) otherwise.
std::optional<HostUser> sandbox_owner(const BubblewrapOptions& options);

// `<bwrap> --unshare-all --unshare-user --uid 65534 --gid 65534 --cap-drop
// ALL --disable-userns --die-with-parent --new-session --ro-bind /usr /usr
// --symlink usr/bin /bin --symlink usr/lib /lib --symlink usr/lib64 /lib64
// --proc /proc --ro-bind /proc/sys /proc/sys --dev /dev --remount-ro /dev
// --size T --tmpfs /dev/shm --size T --tmpfs /tmp --bind <root> /workspace
// --remount-ro / --chdir /workspace[/<components>] --clearenv --setenv PATH
// /usr/bin:/bin [--setenv NAME VALUE ...] -- /usr/bin/prlimit --nproc=P
// --as=A --fsize=F -- <argv>`, run as the root's owner when it has one.
//
// The owner is there when the host runs as root: bwrap started by root maps
// the sandbox's uid onto host root, so every check the kernel makes against
// the host uid (sysctls, file ownership, setuid bits) would pass. Started as
// the unprivileged owner (the child becomes it before the exec, which costs
// no extra program), it maps onto that user. The user-namespace, uid and
// capability options make the command's effective capabilities zero in any
// case, so it cannot remount a read-only bind and write through it. Only
// /tmp, /dev/shm and /workspace are writable. prlimit sets the bounds after
// bwrap has made the user namespace, so RLIMIT_NPROC counts the tasks of
// that namespace: of this one command, never of other sandboxes or of the
// host user. A bwrap that cannot be executed fails the spawn with OsError.
ProcessRequest bubblewrap_request(const BubblewrapOptions& options, const SandboxRoot& root, const CommandSpec& spec,
                                  const SandboxLimits& limits);

// A new sandbox root whose commands run through `bubblewrap_request`.
std::shared_ptr<SandboxCore> make_bubblewrap_core(const BubblewrapOptions& options, SandboxLimits limits, CommandDefaults defaults);

}  // namespace quor_skill::sandbox::detail
