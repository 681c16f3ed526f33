// quor_skill/api/request.hpp
//
// `PublicRunRequest`: the caller's input and explicit authority for one
// bounded run: which skill (source and ref), what to ask, which model, which
// capabilities the run may call, its limits and workspace policy, and how
// the caller identifies itself. The constructor projects the request into
// its wire form and validates that against `skill-run-request.schema.json`,
// read from the installed package data at that moment, so a request that
// exists has passed the schema. Fields are read through accessors.
//
//   PublicRunRequest request({.request_id = "run-1", .query = "Count the words.",
//                             .skill_source = "file:///srv/skills", .skill_ref = "word-count",
//                             .caller_kind = "direct", .correlation_id = "c-1",
//                             .model_id = "openai/gpt-5.6-luna",
//                             .allowed_tools = {"workspace.read@1"}});
//
// The first eight fields are required (an empty text fails the schema);
// `instructions`, `limits` and `workspace_policy` have their defaults. The
// schema never sees `instructions` or `limits.cleanup_seconds`.
#pragma once

#include <set>
#include <string>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/workspace/contracts.hpp"

namespace quor_skill::api {

class PublicRunRequest {
 public:
  struct Fields {
    std::string request_id{};
    std::string query{};
    std::string skill_source{};    // file:// URI of the directory that holds skills
    std::string skill_ref{};       // the skill's directory name under it
    std::string caller_kind{};     // "direct", "kiv" or "other"
    std::string correlation_id{};
    std::string model_id{};        // provider/name
    std::set<std::string> allowed_tools{};  // capability ids
    std::string instructions{};    // replaces the skill's own instructions when not empty
    executor::contracts::RunLimits limits{};
    workspace::contracts::WorkspacePolicy workspace_policy{};
  };

  // Validates the wire form. Throws ContractError "Invalid public run request
  // at <JSON path>: <validator message>", caused by the validator's error;
  // the schema file's read, decoding and parse errors pass through.
  explicit PublicRunRequest(Fields fields);

  const std::string& request_id() const noexcept { return fields_.request_id; }
  const std::string& query() const noexcept { return fields_.query; }
  const std::string& skill_source() const noexcept { return fields_.skill_source; }
  const std::string& skill_ref() const noexcept { return fields_.skill_ref; }
  const std::string& caller_kind() const noexcept { return fields_.caller_kind; }
  const std::string& correlation_id() const noexcept { return fields_.correlation_id; }
  const std::string& model_id() const noexcept { return fields_.model_id; }
  const std::set<std::string>& allowed_tools() const noexcept { return fields_.allowed_tools; }
  const std::string& instructions() const noexcept { return fields_.instructions; }
  const executor::contracts::RunLimits& limits() const noexcept { return fields_.limits; }
  const workspace::contracts::WorkspacePolicy& workspace_policy() const noexcept { return fields_.workspace_policy; }

  // The eleven fields compare equal.
  bool operator==(const PublicRunRequest& other) const;

 private:
  Fields fields_;
};

}  // namespace quor_skill::api
