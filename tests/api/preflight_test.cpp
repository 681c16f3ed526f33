/*
 * Checks how an exception becomes the status, code, message and JSON details of a failure. A load
 * error's code goes two ways: one mapping keeps documented loader codes for the details, the other
 * narrows it to skill_not_found or skill_invalid for the public code. preflight_failure brings
 * these together and also handles capability, workspace, provider and unexpected errors. Details
 * are compared as dumped text, so the order of keys counts as well as their values.
 */
#include "api/preflight.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quor_skill/api/errors.hpp"
#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::TerminalStatus;

TEST(LoaderErrorCode, KeepsDocumentedCodesOnly) {
  EXPECT_EQ(loader_error_code("missing_file"), "missing_file");
  EXPECT_EQ(loader_error_code("cancelled"), "cancelled");
  EXPECT_EQ(loader_error_code("unsupported_scheme"), "unsupported_scheme");
  EXPECT_EQ(loader_error_code("invalid_name"), "provider_error");  // a public load code, not a loader code
  EXPECT_EQ(loader_error_code(""), "provider_error");
  EXPECT_EQ(loader_error_code(std::nullopt), "provider_error");
  // Walking the list itself covers a code added to it later without an edit here.
  for (std::string_view code : LOADER_CODES) EXPECT_EQ(loader_error_code(code), code);
}

// The public code tells an absent skill from one that is present but unusable. Even "cancelled"
// and "provider_error" fall on the skill_invalid side.
TEST(PublicSkillErrorCode, OnlyMissingFileAndSkillNotFoundAreNotFound) {
  EXPECT_EQ(public_skill_error_code("missing_file"), "skill_not_found");
  EXPECT_EQ(public_skill_error_code("skill_not_found"), "skill_not_found");
  for (const char* code : {"not_a_directory", "oversize", "cancelled", "provider_error", "malformed_yaml"}) {
    EXPECT_EQ(public_skill_error_code(code), "skill_invalid") << code;
  }
}

// Line and column are judged separately, so a bad one does not take the good one with it: (0, 7)
// keeps column 7, and (-1, 0) keeps neither. A dropped value leaves no key behind, not a null.
TEST(LoaderErrorDetails, KeepsOnlyPositiveLineAndColumn) {
  struct Case {
    std::optional<long long> line, column;
    const char* expected;
  };
  const Case cases[] = {
      {3, 7, R"({"loader_code":"malformed_yaml","line":3,"column":7})"},
      {0, 7, R"({"loader_code":"malformed_yaml","column":7})"},
      {-1, 0, R"({"loader_code":"malformed_yaml"})"},
      {std::nullopt, 2, R"({"loader_code":"malformed_yaml","column":2})"},
      {std::nullopt, std::nullopt, R"({"loader_code":"malformed_yaml"})"},
  };
  for (const Case& c : cases) {
    // dump() shows the key order too.
    EXPECT_EQ(loader_error_details("malformed_yaml", c.line, c.column).dump(), c.expected);
  }
  // Changing a returned object must not show in the next call, which it would if calls handed out
  // one shared object.
  Json first = loader_error_details("x");
  first["loader_code"] = "changed";
  EXPECT_EQ(loader_error_details("x")["loader_code"], "x");
}

TEST(PreflightFailure, ConvertsEachErrorKindWithItsStatusCodeMessageAndDetails) {
  // The parser text holds a path on purpose. The expected messages below are the fixed sentence,
  // so this text must not come through.
  auto load_error = [](std::string code, std::optional<long long> line, std::optional<long long> column) {
    return loader::LoadError("Parser said something about /secret/path", {.code = code, .line = line, .column = column});
  };
  // An exception_ptr can hold a thrown value of any type, which lets the table end with a plain
  // int.
  struct Case {
    std::exception_ptr error;
    TerminalStatus status;
    const char* code;
    const char* message;
    const char* details;
  };
  const Case cases[] = {
      {std::make_exception_ptr(SkillLoadError({.code = "skill_not_found", .loader_code = "missing_file"})),
       TerminalStatus::FAILED, "skill_not_found", "The Skill could not be loaded.", R"({"loader_code":"missing_file"})"},
      {std::make_exception_ptr(
           SkillLoadError({.code = "skill_invalid", .loader_code = "malformed_yaml", .line = 3, .column = 7})),
       TerminalStatus::FAILED, "skill_invalid", "The Skill could not be loaded.",
       R"({"loader_code":"malformed_yaml","line":3,"column":7})"},
      {std::make_exception_ptr(load_error("missing_file", 0, 4)), TerminalStatus::FAILED, "skill_not_found",
       "The Skill could not be loaded.", R"({"loader_code":"missing_file","column":4})"},
      {std::make_exception_ptr(load_error("invalid_name", 2, std::nullopt)), TerminalStatus::FAILED,
       "skill_invalid", "The Skill could not be loaded.", R"({"loader_code":"provider_error","line":2})"},
      {std::make_exception_ptr(UnregisteredCapabilitiesError({"a.x@1", "b.y@1"})), TerminalStatus::POLICY_DENIED,
       "capability_not_found", "The allowed capabilities are not registered: a.x@1, b.y@1.",
       R"({"capabilities":["a.x@1","b.y@1"]})"},
      {std::make_exception_ptr(WorkspaceUnavailableError()), TerminalStatus::POLICY_DENIED, "workspace_unavailable",
       "A workspace backend is required.", "{}"},
      {std::make_exception_ptr(UnsupportedModelProviderError("no route for 'other/x'.")), TerminalStatus::FAILED,
       "provider_unavailable", "no route for 'other/x'.", "{}"},
      {std::make_exception_ptr(TypeError("The workspace runtime must support bind_skill().")),
       TerminalStatus::FAILED, "internal_error", "The Quor Skill run failed unexpectedly.", "{}"},
      {std::make_exception_ptr(std::invalid_argument("not enough values to unpack")), TerminalStatus::FAILED,
       "internal_error", "The Quor Skill run failed unexpectedly.", "{}"},
      {std::make_exception_ptr(42), TerminalStatus::FAILED, "internal_error",
       "The Quor Skill run failed unexpectedly.", "{}"},
  };
  for (const Case& c : cases) {
    const PreflightFailure failure = preflight_failure(c.error);
    EXPECT_EQ(failure.status, c.status) << c.message;
    EXPECT_EQ(failure.error.code, c.code);
    EXPECT_EQ(failure.error.message, c.message);
    EXPECT_FALSE(failure.error.retryable);
    EXPECT_EQ(failure.error.details.dump(), c.details) << c.message;
  }
}

TEST(ClientErrors, CarryTheirFixedMessagesAndAttributes) {
  const SkillLoadError load({.code = "skill_invalid", .loader_code = "oversize", .line = 1, .column = 2});
  EXPECT_STREQ(load.what(), "The Skill could not be loaded.");
  EXPECT_EQ(load.loader_code(), "oversize");
  EXPECT_EQ(load.line(), 1);
  EXPECT_EQ(load.column(), 2);
  EXPECT_STREQ(WorkspaceUnavailableError().what(),
               "A workspace backend is required for built-in workspace capabilities.");
  const UnregisteredCapabilitiesError missing({"a.x@1", "b.y@1"});
  // This wording differs from the message preflight_failure builds for the same error, so the two
  // texts have to be kept up separately.
  EXPECT_STREQ(missing.what(), "Capabilities are not registered: a.x@1, b.y@1");
  EXPECT_EQ(missing.missing(), (std::vector<std::string>{"a.x@1", "b.y@1"}));
  // Goes through a base reference to show that code handling LookupError also receives this error
  // and can still recover the exact type.
  const LookupError& as_lookup = missing;
  EXPECT_NE(dynamic_cast<const UnregisteredCapabilitiesError*>(&as_lookup), nullptr);
  EXPECT_STREQ(MissingModelError().what(), "OPENAI_API_KEY is required when no explicit model runtime is injected.");
}

}  // namespace
}  // namespace quor_skill::api::detail
