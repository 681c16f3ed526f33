#include "api/schemas.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/support/os_error.hpp"
#include "quor_skill/support/utf8.hpp"

namespace quor_skill::api::detail {
namespace {

using quor_skill::testing::TempDir;
using quor_skill::testing::write_file;

constexpr const char* NAME = "skill-run-request.schema.json";

TEST(LoadSchema, PrefersThePackagedFileAndFallsBackOnlyWhenItIsNotARegularFile) {
  TempDir packaged("quor-schemas-packaged");
  TempDir fallback("quor-schemas-fallback");
  write_file(fallback.path(NAME), R"({"from": "fallback"})");
  EXPECT_EQ(load_schema(NAME, packaged.path(), fallback.path())["from"], "fallback");

  write_file(packaged.path(NAME), R"({"from": "packaged"})");
  EXPECT_EQ(load_schema(NAME, packaged.path(), fallback.path())["from"], "packaged");
  // The fallback is not read at all: a broken one changes nothing.
  write_file(fallback.path(NAME), "not json");
  EXPECT_EQ(load_schema(NAME, packaged.path(), fallback.path())["from"], "packaged");

  // A directory of that name is not a packaged file.
  std::filesystem::remove(packaged.path(NAME));
  std::filesystem::create_directory(packaged.path(NAME));
  write_file(fallback.path(NAME), R"({"from": "fallback"})");
  EXPECT_EQ(load_schema(NAME, packaged.path(), fallback.path())["from"], "fallback");
}

TEST(LoadSchema, ReadsTheFileAnewOnEveryCall) {
  TempDir packaged("quor-schemas-packaged");
  write_file(packaged.path(NAME), R"({"v": 1})");
  EXPECT_EQ(load_schema(NAME, packaged.path(), std::nullopt)["v"], 1);
  write_file(packaged.path(NAME), R"({"v": 2})");
  EXPECT_EQ(load_schema(NAME, packaged.path(), std::nullopt)["v"], 2);
}

TEST(LoadSchema, ReportsTheFallbackReadErrorWhenNeitherFileExists) {
  TempDir packaged("quor-schemas-packaged");
  TempDir fallback("quor-schemas-fallback");
  try {
    load_schema(NAME, packaged.path(), fallback.path());
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), OsErrorKind::not_found);
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: '" + fallback.path(NAME) + "'");
  }
  // Without a fallback the packaged read's own error is the one.
  try {
    load_schema(NAME, packaged.path(), std::nullopt);
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.filename(), packaged.path(NAME));
  }
}

TEST(LoadSchema, InvalidUtf8AndInvalidJsonFailWithTheirOwnErrors) {
  TempDir packaged("quor-schemas-packaged");
  write_file(packaged.path(NAME), "{\"a\": \"\xff\"}");
  EXPECT_THROW(load_schema(NAME, packaged.path(), std::nullopt), UnicodeDecodeError);
  write_file(packaged.path(NAME), "{\"a\": ");
  try {
    load_schema(NAME, packaged.path(), std::nullopt);
    FAIL() << "no error";
  } catch (const OsError&) {
    FAIL() << "a parse error is not a read error";
  } catch (const UnicodeDecodeError&) {
    FAIL() << "a parse error is not a decoding error";
  } catch (const std::exception&) {
  }
}

TEST(LoadSchema, TheShippedSchemasAreFoundFromTheBuildTree) {
  EXPECT_TRUE(load_schema(REQUEST_SCHEMA).is_object());
  EXPECT_TRUE(load_schema(CAPABILITY_SCHEMA).is_object());
}

}  // namespace
}  // namespace quor_skill::api::detail
