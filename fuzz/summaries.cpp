// The one-line summary of a resource file, for each kind of file: the first
// byte chooses the file name's suffix, the rest is the file's content.
#include "fuzz_common.hpp"
#include "quor_skill/loader/summaries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* NAMES[] = {"a.md", "a.py",  "a.sh",  "a.bash", "a.js",   "a.ts",  "a.rb",
                                          "a.c",  "a.txt", "a.rst", "a.json", "a.yaml", "a.toml", "Makefile",
                                          "a.MD", "a.PY"};
  const char* name = NAMES[data[0] % (sizeof NAMES / sizeof NAMES[0])];
  quor_skill::loader::summarize_resource(name, quor_skill::fuzz::as_text(data + 1, size - 1));
  return 0;
}
