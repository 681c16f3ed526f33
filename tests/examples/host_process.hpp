// tests/examples/host_process.hpp
//
// Runs an example host as a child process with its own working directory and
// environment, its stdout and stderr on pipes, for tests that check what a
// host prints and how it exits.
//
//   HostProcess host({RUN_SKILL, "--query", "hi", skills, "word-count"}, {.cwd = temp});
//   std::string line = host.read_stdout_line();   // blocks until a whole line
//   host.interrupt();                             // SIGINT
//   HostProcess::Exit exit = host.wait();         // rest of both streams, status
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quor_skill::testing {

class HostProcess {
 public:
  struct Options {
    std::filesystem::path cwd;
    // Added to the test's own environment, which loses OPENAI_API_KEY first.
    std::vector<std::pair<std::string, std::string>> environment{};
  };

  struct Exit {
    int status = -1;  // the exit code, or 128+N after signal N
    std::string out;  // all of stdout, lines already read included
    std::string err;  // all of stderr
  };

  // Throws std::system_error when the program cannot be started.
  HostProcess(std::vector<std::string> argv, Options options);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~HostProcess();

  // The next line of stdout without its line feed; empty at end of file.
  std::string read_stdout_line();

  void interrupt();

  // Reads both streams to their end and reaps the child.
  Exit wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_seen_;     // stdout read so far
  std::size_t out_offset_ = 0;  // how much of it read_stdout_line handed out
};

}  // namespace quor_skill::testing
