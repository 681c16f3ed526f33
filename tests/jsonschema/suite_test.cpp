// Runs the official JSON Schema Test Suite (draft 2020-12, without the
// optional folder) from the shared data folder, serving its remote documents
// to the validator by URI as in-memory resources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quor_skill/jsonschema/validator.hpp"

namespace quor_skill::jsonschema {
namespace {

namespace fs = std::filesystem;

const fs::path SUITE = fs::path(QUOR_SKILL_SHARED_DIR) / "json-schema-test-suite";
constexpr const char* REMOTE_BASE = "http://localhost:1234/";

Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Json::parse(in);
}

std::vector<std::string> suite_files() {
  std::vector<std::string> out;
  std::error_code ignored;
  const fs::path dir = SUITE / "tests" / "draft2020-12";
  if (!fs::is_directory(dir, ignored)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path().stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::map<std::string, Json>& remotes() {
  static const std::map<std::string, Json> documents = [] {
    std::map<std::string, Json> out;
    const fs::path dir = SUITE / "remotes";
    std::error_code ignored;
    if (!fs::is_directory(dir, ignored)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      out.emplace(REMOTE_BASE + fs::relative(entry.path(), dir).generic_string(), read_json(entry.path()));
    }
    return out;
  }();
  return documents;
}

class SuiteFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SuiteFile, EveryTestGivesTheExpectedVerdict) {
  const Json cases = read_json(SUITE / "tests" / "draft2020-12" / (GetParam() + ".json"));
  CompileOptions options;
  options.resources = remotes();
  for (const Json& test_case : cases) {
    const std::string description = test_case.at("description").get<std::string>();
    SCOPED_TRACE(description);
    const Json& schema = test_case.at("schema");
    ASSERT_NO_THROW(check_schema(schema));
    CompiledSchema compiled = CompiledSchema::compile(schema, options);
    for (const Json& test : test_case.at("tests")) {
      SCOPED_TRACE(test.at("description").get<std::string>());
      const Json& data = test.at("data");
      const bool expected = test.at("valid").get<bool>();
      EXPECT_EQ(compiled.is_valid(data), expected);
      // The error report must agree with the verdict.
      EXPECT_EQ(compiled.iter_errors(data).empty(), expected);
      if (expected) {
        EXPECT_NO_THROW(compiled.validate(data));
      } else {
        EXPECT_THROW(compiled.validate(data), ValidationError);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Draft202012, SuiteFile, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SuiteFile);

TEST(Suite, IsPresentOrSkipped) {
  if (suite_files().empty()) GTEST_SKIP() << "no test suite at " << SUITE;
  EXPECT_FALSE(remotes().empty());
}

}  // namespace
}  // namespace quor_skill::jsonschema
