// An out-of-tree host built with `pkg-config --cflags --libs quor_skill-loader`
// at a language level of its own choosing (the install test asks for C++23):
// loads one skill with asio's use_future and prints its status ("ok" when it
// loaded).
#include <future>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/loader.hpp"
#include "quor_skill/support/percent_encoding.hpp"

static_assert(__cplusplus > 202002L, "the package's flags left the host's own language level in place");

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace loader = quor_skill::loader;
  asio::io_context io;
  loader::LocalSkillProvider provider;
  const loader::SkillLocatorData locator{.source = quor_skill::file_uri(argv[1]), .ref = argv[2]};
  std::future<loader::SkillLoadResult> loaded =
      asio::co_spawn(io, loader::load_skill_result(provider, locator), asio::use_future);
  io.run();
  const loader::SkillLoadResult result = loaded.get();
  std::cout << result.status() << "\n";
  return result.status() == "ok" ? 0 : 1;
}
