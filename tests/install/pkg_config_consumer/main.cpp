// An out-of-tree host built with `pkg-config --cflags --libs quor_skill-loader`:
// loads one skill and prints its status ("ok" when it loaded).
#include <exception>
#include <iostream>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/loader.hpp"
#include "quor_skill/support/percent_encoding.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace loader = quor_skill::loader;
  asio::io_context io;
  loader::LocalSkillProvider provider;
  const loader::SkillLocatorData locator{.source = quor_skill::file_uri(argv[1]), .ref = argv[2]};
  std::optional<loader::SkillLoadResult> result;
  auto load = [&]() -> asio::awaitable<void> { result.emplace(co_await loader::load_skill_result(provider, locator)); };
  std::exception_ptr failure;
  asio::co_spawn(io, load(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure || !result) return 1;
  std::cout << result->status() << "\n";
  return result->status() == "ok" ? 0 : 1;
}
