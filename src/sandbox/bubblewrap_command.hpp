// src/sandbox/bubblewrap_command.hpp
//
// The one command line through which every bubblewrap sandbox runs a
// command, and the probe built on it.
//
//   ProcessRequest request = bubblewrap_request("/usr/bin/bwrap", root, spec, 1000000);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quor_skill/sandbox/probe.hpp"

#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::sandbox::detail {

// `/usr/bin/prlimit --fsize=<max_file_bytes> -- <bwrap> --unshare-all
// --unshare-user --uid 65534 --gid 65534 --cap-drop ALL --disable-userns
// --die-with-parent --new-session --ro-bind /usr /usr --symlink usr/bin /bin
// --symlink usr/lib /lib --symlink usr/lib64 /lib64 --proc /proc --dev /dev
// --tmpfs /tmp --bind <root> /workspace --chdir /workspace[/<components>]
// --clearenv --setenv PATH /usr/bin:/bin [--setenv NAME VALUE ...] -- <argv>`.
//
// bwrap keeps every capability when started by uid 0; the user-namespace,
// uid and capability options make the command's effective capabilities zero
// even then, so it cannot remount a read-only bind and write through it. Its
// uid maps to the caller's, which is why nothing else of the host is bound.
// prlimit sets RLIMIT_FSIZE, which posix_spawn cannot, and bwrap hands it on.
// Throws OsError when `bwrap_program` cannot be executed.
ProcessRequest bubblewrap_request(const std::string& bwrap_program, const SandboxRoot& root,
                                  const CommandSpec& spec, std::uint64_t max_file_bytes);

// A new sandbox root whose commands run through `bubblewrap_request`.
std::shared_ptr<SandboxCore> make_bubblewrap_core(asio::any_io_executor executor, const BubblewrapOptions& options,
                                                  std::uint64_t max_file_bytes, CommandDefaults defaults);

}  // namespace quor_skill::sandbox::detail
