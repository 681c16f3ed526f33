// load_skill: loads one skill with the Loader and prints its load result.
//
//   load_skill [--text] SOURCE REF
//
// SOURCE is the `file://` URI of a directory of skills, or a path to one
// (made absolute and written as a `file://` URI). REF names one skill
// directory under it. The program prints the load result's contract "2.0"
// wire form as JSON, or with --text the text a host would hand to a model.
// Exit status: 0 when the skill loaded, 1 when it did not, 2 on a usage error.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/loader.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/support/py_json.hpp"

#include "source_uri.hpp"

namespace {

constexpr const char* USAGE = "usage: load_skill [--text] SOURCE REF\n"
                              "  SOURCE  file:// URI or path of a directory of skills\n"
                              "  REF     name of one skill directory under SOURCE\n";

constexpr int EXIT_LOADED = 0;
constexpr int EXIT_NOT_LOADED = 1;
constexpr int EXIT_USAGE = 2;

struct Arguments {
  bool text = false;
  std::string source;
  std::string ref;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--text") {
      args.text = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return std::nullopt;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  args.source = positional[0];
  args.ref = positional[1];
  return args;
}

using quor_skill_examples::source_uri;

int run(int argc, char** argv) {
  const std::optional<Arguments> args = parse_arguments(argc, argv);
  if (!args) {
    std::cerr << USAGE;
    return EXIT_USAGE;
  }

  namespace loader = quor_skill::loader;
  asio::io_context io;
  loader::LocalSkillProvider provider;
  const loader::SkillLocatorData locator{.source = source_uri(args->source), .ref = args->ref};

  std::future<loader::SkillLoadResult> loaded =
      asio::co_spawn(io, loader::load_skill_result(provider, locator), asio::use_future);
  io.run();

  // get() rethrows what escaped the load; main reports it.
  const loader::SkillLoadResult result = loaded.get();
  if (args->text) {
    std::cout << result.to_model_text() << "\n";
  } else {
    std::cout << quor_skill::py_json_dumps(result.to_wire(), {.indent = 2}) << "\n";
  }
  return result.status() == "ok" ? EXIT_LOADED : EXIT_NOT_LOADED;
}

}  // namespace

// Whatever fails on the way (an unreadable working directory, a text the
// writer refuses) ends the program with a message, never with an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "load_skill: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "load_skill: unknown failure\n";
  }
  return EXIT_NOT_LOADED;
}
