// Links the whole library, with the client, the facade, the sandbox backend,
// the OpenAI invoker and the Loader referenced so that their objects are in
// the program, then checks, first thing in main, that the process has one
// thread and no socket: no static initialiser starts a thread or opens a
// connection.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "quor_skill/api/client.hpp"
#include "quor_skill/api/facade.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"

namespace {

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

int socket_count() {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char**) {
  const int threads = thread_count();
  const int sockets = socket_count();
  std::printf("threads %d, sockets %d\n", threads, sockets);
  if (argc > 1) {
    // Never taken when the test runs it; the references keep the objects linked.
    quor_skill::api::QuorSkillClient client(
        {.backend = std::make_shared<quor_skill::sandbox::BubblewrapBackend>()});
    quor_skill::inference::OpenAILMInvoker invoker("m", {});
    quor_skill::LocalSkillProvider provider;
    auto stream = quor_skill::api::QuorSkill::run("skills/demo", "hello");
  }
  return threads == 1 && sockets == 0 ? 0 : 1;
}
