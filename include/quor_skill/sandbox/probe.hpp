// quor_skill/sandbox/probe.hpp
//
// The options of the bubblewrap backend, and the probe that says whether
// bubblewrap can start a sandbox on this machine (tests skip with its reason).
//
//   if (auto probe = quor_skill::sandbox::bubblewrap_usable(); !probe.usable)
//     GTEST_SKIP() << probe.reason;
#pragma once

#include <string>

namespace quor_skill::sandbox {

struct BubblewrapOptions {
  std::string base_directory = "/tmp";         // where sandbox roots are made
  std::string bwrap_program = "/usr/bin/bwrap";
};

// Whether bubblewrap can start a sandbox here, and why not.
struct BubblewrapProbe {
  bool usable = false;
  std::string reason;  // empty when usable
};

// Runs the sandboxes' exact command line with /usr/bin/true, once per process
// for each bwrap program (later calls return the first answer). The reason
// names what failed: the program missing, user namespaces refused, ...
BubblewrapProbe bubblewrap_usable(const BubblewrapOptions& options = {});

}  // namespace quor_skill::sandbox
