// Shared fixtures of the executor validation tests: well-formed descriptors,
// model-visible schemas, requests and a scriptable tool runtime.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "executor/engine/validation.hpp"

namespace quor_skill::executor::engine::testing {

inline Json parse(const std::string& text) { return Json::parse(text); }

// The defaults together make one consistent descriptor, so a test overrides just the fields it
// exercises. Changing source_kind also changes the effects and the source id that make_descriptor
// derives from it; capability_id and name stay as they are.
struct DescriptorSpec {
  std::string capability_id = "workspace.write@1";
  std::string name = "workspace_write";
  std::string source_kind = "builtin_workspace";
  std::string side_effect = "write";
  Json input_schema = parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  Json output_schema = parse(R"({"type":"object"})");
};

// Effects that satisfy the cross-rules of the source kind.
inline Json effects_for(const std::string& source_kind, const std::string& side_effect) {
  // Two effects hang on the kind: builtin_workspace gets a hard deadline and a required sandbox,
  // while any other text gets cooperative cancellation and no sandbox.
  const bool builtin = source_kind == "builtin_workspace";
  return {{"side_effect", side_effect},
          {"idempotency", "none"},
          {"retry", "never"},
          {"cancellation", builtin ? "hard_deadline" : "cooperative"},
          {"sandbox", builtin ? "required" : "not_applicable"},
          {"network_access", false}};
}

// The digest is computed from the same two schemas that go into the descriptor, so a spec with
// other schemas still matches. A test that wants a mismatch has to edit the returned JSON.
inline Json make_descriptor(const DescriptorSpec& spec = {}) {
  return {{"capability_id", spec.capability_id},
          {"name", spec.name},
          {"source", {{"kind", spec.source_kind}, {"id", spec.source_kind + "-source"}}},
          {"input_schema", spec.input_schema},
          {"output_schema", spec.output_schema},
          {"schema_sha256", schema_digest(spec.input_schema, spec.output_schema)},
          {"effects", effects_for(spec.source_kind, spec.side_effect)}};
}

// The model-visible projection of a descriptor.
inline Json advertised(const Json& descriptor) {
  // Source and effects are left out. The descriptor is const, where operator[] may not be used on
  // an absent key, so it must hold all five.
  Json schema = Json::object();
  for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
    schema[key] = descriptor[key];
  }
  return schema;
}

// An array nested `depth` arrays deep around 1, built by moves: no copy
// recurses through it, and destroying it does not recurse either.
inline Json nested_arrays(std::size_t depth) {
  // Depth 0 returns the plain number 1; depth 2 goes from 1 to [1] to [[1]].
  Json deep = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  return deep;
}

// The allowed tool is the default capability id of DescriptorSpec, so a default descriptor fits
// this request.
inline SkillRunRequestData valid_request() {
  return SkillRunRequestData{.request_id = "run-1",
                             .query = "do it",
                             .skill_ref = "demo",
                             .allowed_tools = {"workspace.write@1"},
                             .instructions = "",
                             .model_id = "openai/gpt-4o"};
}

// A tool runtime whose registry and identities the test sets.
class FakeTools : public ToolRuntimeProtocol {
 public:
  // Keyed by the id that is asked for. Nothing compares it with the capability_id inside the
  // descriptor, so a test can make the two disagree.
  std::map<std::string, Json> descriptors;
  std::function<std::optional<std::string>(const ToolCallData&)> identity;
  std::function<std::optional<Json>(const std::string&)> capability_hook;
  int identity_calls = 0;

  std::optional<Json> capability(const std::string& capability_id) override {
    // A hook replaces the map entirely: when it returns nullopt there is no fallback to
    // descriptors.
    if (capability_hook) return capability_hook(capability_id);
    const auto found = descriptors.find(capability_id);
    if (found == descriptors.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> idempotency_identity(const ToolCallData& call) override {
    // Counted before the callback runs, so a callback that throws still counts as a call.
    ++identity_calls;
    return identity ? identity(call) : std::nullopt;
  }

  // This is not a coroutine, so the exception leaves the call itself, before there is an awaitable
  // to wait on.
  asio::awaitable<ToolReceiptData> execute(ToolCallData, contracts::ToolContext) override {
    throw std::logic_error("not dispatched in validation tests");
  }
};

}  // namespace quor_skill::executor::engine::testing
