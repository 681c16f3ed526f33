// Links the whole library (quor_skill::quor_skill) and checks, first thing in
// main, that nothing started a thread or opened a socket before it: no static
// initialiser of the library does either. Exits 0 when both hold.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <asio/io_context.hpp>

#include "quor_skill/quor_skill.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"

namespace {

int count_entries(const char* dir) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

int count_sockets() {
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// Uses the client, the executor, the workspace and the model adapter so that
// their objects are linked in; run only when asked.
void use_the_library() {
  asio::io_context io;
  auto stream = quor_skill::QuorSkill::run("skills/demo", "Hi");
  const quor_skill::QuorSkillClient client(
      {.backend = std::make_shared<quor_skill::sandbox::BubblewrapBackend>()});
  (void)client;
  (void)stream;
}

}  // namespace

int main(int argc, char**) {
  const int threads = count_entries("/proc/self/task");
  const int sockets = count_sockets();
  std::printf("threads %d sockets %d\n", threads, sockets);
  if (argc > 1) use_the_library();
  return threads == 1 && sockets == 0 ? 0 : 1;
}
