// quor_skill/sandbox/probe.hpp
//
// The options of the bubblewrap backend, and the probe that says whether
// bubblewrap can start a sandbox on this machine (tests skip with its reason).
//
//   if (auto probe = quor_skill::sandbox::bubblewrap_usable(); !probe.usable)
//     GTEST_SKIP() << probe.reason;
#pragma once

#include <cstdint>
#include <string>

namespace quor_skill::sandbox {

struct BubblewrapOptions {
  // Holds "quor-skill-sandboxes-<host uid>", the parent of every sandbox
  // root. When the host runs as root, the sandbox user must be able to pass
  // through it (as through /tmp).
  std::string base_directory = "/tmp";
  std::string bwrap_program = "/usr/bin/bwrap";

  // When the host runs as root, bwrap starts as this host user and group,
  // with no supplementary groups and no capabilities, and the sandbox's files
  // belong to them; the host's own user otherwise.
  std::uint32_t sandbox_uid = 65534;
  std::uint32_t sandbox_gid = 65534;

  // Bounds of every command (see bubblewrap.hpp): processes and threads of
  // one command, address space of each of its processes, and the size of
  // each of its /tmp and /dev/shm (never more than the policy's
  // `max_total_bytes`).
  std::uint64_t max_processes = 512;
  std::uint64_t max_address_space_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_tmp_bytes = std::uint64_t{64} << 20;
};

// Whether bubblewrap can start a sandbox here, and why not.
struct BubblewrapProbe {
  bool usable = false;
  std::string reason;  // empty when usable
};

// Runs the sandboxes' exact command line with /usr/bin/true, once per process
// for each program, base directory and sandbox user (later calls return the
// first answer). The reason names what failed: the program missing, no
// unprivileged user namespace for the sandbox user, ...
BubblewrapProbe bubblewrap_usable(const BubblewrapOptions& options = {});

}  // namespace quor_skill::sandbox
