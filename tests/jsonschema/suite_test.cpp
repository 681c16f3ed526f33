// Runs the official JSON Schema Test Suite (draft 2020-12, and of the
// optional folder the two files on ECMA-262 patterns) from the shared data folder, serving its remote documents
// to the validator by URI as in-memory resources.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "jsonschema/suite_data.hpp"
#include "quor_skill/jsonschema/validator.hpp"

namespace quor_skill::jsonschema {
namespace {

using suite::suite_file;
using suite::suite_files;
using suite::suite_remotes;

// Each parameter names one suite file. A test run loads that file, compiles each case's schema
// once with the shared remote documents as resources, and checks every instance of the case
// through three entry points that must agree. The parameter lists come from looking in the data
// folder before any test runs, so absent data gives no instances, and a separate plain test turns
// that absence into a visible skip.
class SuiteFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SuiteFile, EveryTestGivesTheExpectedVerdict) {
  const Json cases = suite_file(GetParam());
  CompileOptions options;
  options.resources = suite_remotes();
  for (const Json& test_case : cases) {
    const std::string description = test_case.at("description").get<std::string>();
    // One gtest test covers a whole file, so these traces are what tie a failure to its case and
    // instance.
    SCOPED_TRACE(description);
    const Json& schema = test_case.at("schema");
    // A throw here ends the test body, so the remaining cases of the file are not run.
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
                             // gtest accepts only letters, digits and underscores in parameter
                             // names. The cast matters because isalnum is undefined for negative
                             // char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
INSTANTIATE_TEST_SUITE_P(Draft202012Optional, SuiteFile, ::testing::ValuesIn(suite::suite_optional_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             // "optional/non-bmp-regex" becomes "optional_non_bmp_regex".
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
// Without this, gtest reports a failure when both lists above are empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SuiteFile);

TEST(Suite, IsPresentOrSkipped) {
  if (suite_files().empty()) GTEST_SKIP() << "no test suite at " << suite::suite_dir();
  EXPECT_FALSE(suite_remotes().empty());
}

}  // namespace
}  // namespace quor_skill::jsonschema
