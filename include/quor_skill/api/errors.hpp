// quor_skill/api/errors.hpp
//
// The client API's typed errors. Each carries a fixed English message; none
// adds behaviour beyond its attributes. `MissingModelError` leaves a run
// stream as an exception; the others are raised during a run's pre-flight
// and become its failure stream (a run-started event, an error event and a
// result with status "failed" or "policy_denied").
//
//   try { ... } catch (const quor_skill::api::MissingModelError& e) {
//     // "OPENAI_API_KEY is required when no explicit model runtime is injected."
//   }
//
// `ContractError` is the value error of a public record that fails its
// contract schema (an invalid `PublicRunRequest` or `CallerToolSpec`); its
// cause is the validator's error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quor_skill/support/errors.hpp"

namespace quor_skill::api {

// A public record refused by its contract schema: "Invalid public run request
// at $.limits.max_turns: ..." or "Invalid caller tool specification: ...".
// `cause()` is the jsonschema error.
class ContractError : public std::invalid_argument, public Caused {
 public:
  using std::invalid_argument::invalid_argument;
};

// What `SkillLoadError` carries: the public code ("skill_not_found" or
// "skill_invalid" where the client raises it), the loader code (a documented
// loader code or "provider_error"), and the provider's line and column,
// stored unchanged.
struct SkillLoadErrorFields {
  std::string code;
  std::string loader_code;
  std::optional<long long> line{};
  std::optional<long long> column{};
};

// A skill provider failed, or returned no document or another ref. Message:
// always "The Skill could not be loaded."; `cause()` is the provider's error
// when there was one.
class SkillLoadError : public std::runtime_error, public Caused {
 public:
  explicit SkillLoadError(SkillLoadErrorFields fields);

  const std::string& code() const noexcept { return fields_.code; }
  const std::string& loader_code() const noexcept { return fields_.loader_code; }
  const std::optional<long long>& line() const noexcept { return fields_.line; }
  const std::optional<long long>& column() const noexcept { return fields_.column; }

 private:
  SkillLoadErrorFields fields_;
};

// The request allows a built-in workspace capability but no workspace
// exists: "A workspace backend is required for built-in workspace
// capabilities."
class WorkspaceUnavailableError : public std::runtime_error {
 public:
  WorkspaceUnavailableError();
};

// Allowed capability ids that nothing registers. Message: "Capabilities are
// not registered: " and the ids joined with ", " (no final period).
class UnregisteredCapabilitiesError : public LookupError {
 public:
  explicit UnregisteredCapabilitiesError(std::vector<std::string> missing);

  const std::vector<std::string>& missing() const noexcept { return missing_; }

 private:
  std::vector<std::string> missing_;
};

// No model runtime was injected and OPENAI_API_KEY is absent or empty:
// "OPENAI_API_KEY is required when no explicit model runtime is injected."
class MissingModelError : public std::runtime_error {
 public:
  MissingModelError();
};

// The default model runtime cannot serve the requested provider route.
class UnsupportedModelProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quor_skill::api
