// A host program that includes the library's package headers with nothing
// but the include path and language level its CMake target hands on.
#include "quor_skill/adapters.hpp"
#include "quor_skill/api.hpp"
#include "quor_skill/executor.hpp"
#include "quor_skill/inference.hpp"
#include "quor_skill/loader.hpp"
#include "quor_skill/metadata.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/workspace.hpp"

#if __has_include("loader/local/fs_backend.hpp") || __has_include("support/worker_internal.hpp")
#error "a header from the library's src/ is visible to the host"
#endif

static_assert(__cplusplus >= 202002L, "the library's target requires C++20 of its host");

int main() { return 0; }
