/*
 * Checks which copy of a schema is loaded: a regular file in the given directory comes first, and
 * a copy built into the program is the fallback. Once an installed file exists, its decoding and
 * parse errors are reported and the fallback does not hide them. A name with neither copy fails
 * with the read error for the installed path. Tests that pass a temporary directory do not depend
 * on what the machine has installed.
 */
#include "api/schemas.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/utf8.hpp"

namespace quor_skill::api::detail {
namespace {

using quor_skill::testing::TempDir;
using quor_skill::testing::write_file;

constexpr const char* NAME = "skill-run-request.schema.json";

// A shipped schema as the source tree holds it.
Json shipped(std::string_view name) {
  // A file that cannot be opened raises nothing here; parse_json then receives empty text.
  std::ifstream file(std::string(QUOR_SKILL_SOURCE_DIR) + "/src/api/contracts/schemas/" + std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  return parse_json(text.str());
}

TEST(LoadSchema, PrefersTheInstalledFileAndOtherwiseReadsTheBuiltInCopy) {
  TempDir installed("quor-schemas-installed");
  EXPECT_EQ(load_schema(NAME, installed.path()), shipped(NAME)) << "nothing installed";

  // This content is unlike the shipped schema, so the "from" key proves which copy was read.
  write_file(installed.path(NAME), R"({"from": "installed"})");
  EXPECT_EQ(load_schema(NAME, installed.path())["from"], "installed");

  // A directory of that name is not an installed file.
  std::filesystem::remove(installed.path(NAME));
  std::filesystem::create_directory(installed.path(NAME));
  EXPECT_EQ(load_schema(NAME, installed.path()), shipped(NAME));
}

TEST(LoadSchema, TheBuiltInCopiesAreTheShippedSchemas) {
  TempDir empty("quor-schemas-none");
  for (std::string_view name : {REQUEST_SCHEMA, CAPABILITY_SCHEMA}) {
    EXPECT_EQ(load_schema(name, empty.path()), shipped(name)) << name;
  }
}

TEST(LoadSchema, ReadsTheInstalledFileAnewOnEveryCall) {
  TempDir installed("quor-schemas-installed");
  write_file(installed.path(NAME), R"({"v": 1})");
  EXPECT_EQ(load_schema(NAME, installed.path())["v"], 1);
  // Same path, new content: a result cached from the first call would still give 1.
  write_file(installed.path(NAME), R"({"v": 2})");
  EXPECT_EQ(load_schema(NAME, installed.path())["v"], 2);
}

TEST(LoadSchema, ANameWithoutABuiltInCopyFailsWithTheInstalledPathsReadError) {
  TempDir installed("quor-schemas-installed");
  try {
    load_schema("other.schema.json", installed.path());
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), OsErrorKind::NOT_FOUND);
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: '" + installed.path("other.schema.json") + "'");
  }
}

TEST(LoadSchema, AnInstalledFileThatIsNotUtf8OrNotJsonFailsWithItsOwnError) {
  TempDir installed("quor-schemas-installed");
  // The byte FF cannot occur in UTF-8. The text around it is well-formed JSON, so decoding is the
  // step that fails.
  write_file(installed.path(NAME), "{\"a\": \"\xff\"}");
  EXPECT_THROW(load_schema(NAME, installed.path()), UnicodeDecodeError);
  write_file(installed.path(NAME), "{\"a\": ");
  try {
    load_schema(NAME, installed.path());
    FAIL() << "no error";
  } catch (const OsError&) {
    // Handlers are tried in order, so the two specific ones have to stand before std::exception,
    // which accepts the expected parse error whatever its exact type.
    FAIL() << "a parse error is not a read error";
  } catch (const UnicodeDecodeError&) {
    FAIL() << "a parse error is not a decoding error";
  } catch (const std::exception&) {
  }
}

TEST(LoadSchema, TheShippedSchemasAreFoundWithoutAnInstall) {
  // Without a directory argument the default location is used, so this checks for an object and
  // not for one copy's exact content.
  EXPECT_TRUE(load_schema(REQUEST_SCHEMA).is_object());
  EXPECT_TRUE(load_schema(CAPABILITY_SCHEMA).is_object());
}

}  // namespace
}  // namespace quor_skill::api::detail
