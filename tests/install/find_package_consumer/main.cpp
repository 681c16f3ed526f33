// An out-of-tree host built with find_package(quor_skill CONFIG): loads one
// skill and declares a caller tool, which reads the installed contract schema.
#include <exception>
#include <iostream>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/api/caller_tools.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/support/percent_encoding.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using quor_skill::Json;
  const quor_skill::api::CallerToolSpec tool(
      "host.echo@1", "echo", "Echoes.", Json{{"type", "object"}}, Json{{"type", "object"}},
      Json{{"side_effect", "none"}, {"idempotency", "intrinsic"}, {"retry", "safe"}, {"cancellation", "cooperative"},
           {"sandbox", "not_applicable"}, {"network_access", false}},
      [](const Json& arguments) { return arguments; });
  asio::io_context io;
  quor_skill::LocalSkillProvider provider;
  const quor_skill::SkillLocatorData locator{.source = quor_skill::file_uri(argv[1]), .ref = argv[2]};
  std::optional<quor_skill::SkillLoadResult> result;
  auto load = [&]() -> asio::awaitable<void> { result.emplace(co_await quor_skill::load_skill_result(provider, locator)); };
  std::exception_ptr failure;
  asio::co_spawn(io, load(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure || !result) return 1;
  std::cout << result->status() << " " << tool.schema_sha256().size() << "\n";
  return result->status() == "ok" ? 0 : 1;
}
