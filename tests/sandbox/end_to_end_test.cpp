// The four built-in capabilities end to end with the executor's own
// validation (admission, batch preflight, receipts and provenance), their
// calls running in a real sandbox staged from a real skill tree, without the
// run loop.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "executor/engine/validation.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/workspace/tool_runtime.hpp"
#include "sandbox/fixture.hpp"

namespace quor_skill::testing {
namespace {

namespace fs = std::filesystem;
using executor::contracts::SkillRunRequestData;
using executor::contracts::ToolCallData;
using executor::contracts::ToolContext;
using executor::contracts::ToolReceiptData;
using workspace::SandboxedWorkspaceRuntime;
using workspace::WorkspacePolicy;
using workspace::WorkspaceToolRuntime;
namespace engine = executor::engine;

// The name in the front matter matches the directory the fixture writes it to and the reference it
// loads the skill by.
constexpr const char* SKILL_MD =
    "---\n"
    "name: my-skill\n"
    "description: Turns notes into a report.\n"
    "---\n"
    "# Report\n";

// The list is built on first use and returned by reference, so the iterators taken from two
// separate calls in SetUp belong to the same vector.
const std::vector<std::string>& builtin_ids() {
  static const std::vector<std::string> ids = {"workspace.list@1", "workspace.read@1", "workspace.write@1",
                                               "workspace.execute_command@1"};
  return ids;
}

// Stages a small skill tree, loads it and puts the tool runtime on top of a real sandbox backend
// of the kind under test. The test then plays the part of the run loop by calling the engine's
// functions itself.
class EndToEnd : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    write_file(tmp_.path("skills/my-skill/SKILL.md"), SKILL_MD);
    write_file(tmp_.path("skills/my-skill/scripts/hello.py"), "print('hello from the skill')\n");
    // The source names the directory that holds the skills and the reference picks one below it,
    // so the tree must be written before this call.
    skill_ = loader::LocalSkillProvider().load_sync({.source = "file://" + tmp_.path("skills"), .ref = "my-skill"});
    // The counting wrapper is kept in the fixture as well as handed to the runtime, so the test
    // can see how many sandboxes were created and reach them.
    backend_ = std::make_shared<CountingBackend>(make_backend(GetParam()));
    tools_ = std::make_shared<WorkspaceToolRuntime>(std::make_shared<SandboxedWorkspaceRuntime>(backend_), skill_);
    request_.request_id = "req-e2e";
    request_.query = "Build the report.";
    request_.skill_ref = "my-skill";
    request_.allowed_tools = std::set<std::string>(builtin_ids().begin(), builtin_ids().end());
    request_.instructions = skill_->instructions;
    request_.model_id = "model";
    request_.workspace_policy = WorkspacePolicy().to_mapping();
  }

  // Builds a call as the model would issue it, before admission. The request id is taken from
  // request_, so SetUp must have filled that in.
  ToolCallData raw(const std::string& id, const std::string& capability, Json arguments) const {
    return ToolCallData{.call_id = id,
                        .capability_id = capability,
                        .name = workspace_name(capability),
                        .arguments = std::move(arguments),
                        .request_id = request_.request_id,
                        .turn = 1};
  }
  // Turns a capability id into a tool name: workspace.execute_command@1 loses its version and
  // becomes workspace_execute_command. Only the first dot is replaced, and the id must contain
  // one, since the result of find is used as an index unchecked.
  static std::string workspace_name(const std::string& capability) {
    std::string name = capability.substr(0, capability.find('@'));
    name[name.find('.')] = '_';
    return name;
  }

  // Declared first and so destroyed last, after the runtime and the backend that work with the
  // tree below it.
  TempDir tmp_{"quor-e2e"};
  asio::io_context io_;
  std::shared_ptr<const loader::SkillDocumentData> skill_;
  std::shared_ptr<CountingBackend> backend_;
  std::shared_ptr<WorkspaceToolRuntime> tools_;
  SkillRunRequestData request_;
};

TEST_P(EndToEnd, TheFourCapabilitiesPassAdmissionPreflightAndReceiptValidation) {
  // Both maps are keyed by capability id and passed to each preflight, and the descriptors are
  // used again to validate the receipts.
  Json schemas_by_id = Json::object();
  Json descriptors_by_id = Json::object();
  for (const auto& id : builtin_ids()) {
    auto descriptor = engine::descriptor_for(*tools_, id);
    // Fatal, because the descriptor is dereferenced right below.
    ASSERT_TRUE(descriptor) << id;
    EXPECT_TRUE(engine::descriptor_valid(*descriptor, id)) << id;
    const Json schema = tools_->schemas({id}).at(id);
    EXPECT_TRUE(engine::advertised_schema_valid(id, schema)) << id;
    EXPECT_TRUE(engine::schema_matches_descriptor(schema, *descriptor)) << id;
    schemas_by_id[id] = schema;
    descriptors_by_id[id] = *descriptor;
  }

  // The order matters twice: the calls are executed in this sequence, and the list call at index 1
  // is used again at the end of the test.
  const std::vector<ToolCallData> batch = {
      raw("call-write", "workspace.write@1", Json::parse(R"({"path": "out/report.txt", "content": "done"})")),
      raw("call-list", "workspace.list@1", Json::parse(R"({"path": "."})")),
      raw("call-read", "workspace.read@1", Json::parse(R"({"path": "scripts/hello.py"})")),
      raw("call-run", "workspace.execute_command@1",
          Json::parse(R"({"argv": ["python3", "scripts/hello.py"], "cwd": "."})")),
  };
  // These two sets and the cache live across both preflights. What the first batch leaves in them
  // is what lets the second recognise a write it has already admitted.
  std::set<std::string> seen;
  std::set<std::string> admitted;
  engine::SchemaCache cache;
  auto preflight = engine::preflight_batch(*tools_, batch, request_, 1, schemas_by_id, descriptors_by_id, seen,
                                           admitted, &cache);
  // The whole batch has to pass before any call is executed. The message is evaluated only on
  // failure, when there is a denial to dereference.
  ASSERT_FALSE(preflight.denial) << preflight.denial->error.message;
  ASSERT_EQ(preflight.calls.size(), 4u);

  // The owner serves purely as an identity, so its value is irrelevant. Every call of this run and
  // its cleanup must pass the same pointer.
  const auto owner = std::make_shared<char>();
  for (const auto& admitted_call : preflight.calls) {
    ToolContext context(request_.request_id, request_.workspace_policy, 60.0, nullptr, owner);
    ToolReceiptData receipt = run_on(io_, tools_->execute(admitted_call, std::move(context)));
    ASSERT_TRUE(receipt.success) << admitted_call.capability_id << ": " << receipt.error->code << " "
                                 << receipt.error->message;
    const Json& descriptor = descriptors_by_id[admitted_call.capability_id];
    // A valid receipt must come through validation unchanged, which is checked by comparing the
    // wire forms of both.
    ToolReceiptData checked = engine::validate_receipt(receipt, admitted_call, request_.skill_ref,
                                                       request_.limits.max_output_bytes, &descriptor, &cache);
    EXPECT_EQ(checked.to_wire(), receipt.to_wire()) << admitted_call.capability_id;
    EXPECT_TRUE(engine::validate_provenance(receipt.provenance, request_.skill_ref, &descriptor));
    EXPECT_EQ(receipt.provenance["workspace_id"], request_.request_id);
    if (admitted_call.capability_id == "workspace.read@1") {
      EXPECT_EQ(receipt.output["content"], "print('hello from the skill')\n");
    }
    // This output proves that the skill's script was staged into the sandbox and ran there from
    // the workspace root.
    if (admitted_call.capability_id == "workspace.execute_command@1") {
      EXPECT_EQ(receipt.output["stdout"], "hello from the skill\n");
    }
  }
  // Four calls with one request id and owner shared a single sandbox, so the file written by the
  // first was there for the others.
  EXPECT_EQ(backend_->creations, 1);

  // The same write again in the run is denied as a repeated side effect.
  const std::vector<ToolCallData> again = {
      raw("call-write-2", "workspace.write@1", Json::parse(R"({"path": "out/report.txt", "content": "done"})"))};
  // The call id is new but the path and content are the same, so the denial rests on what the call
  // does and not on its id.
  auto repeated = engine::preflight_batch(*tools_, again, request_, 2, schemas_by_id, descriptors_by_id, seen,
                                          admitted, &cache);
  ASSERT_TRUE(repeated.denial);
  EXPECT_EQ(repeated.denial->error.message, "The side-effectful capability was already admitted in this run.");

  // The run's cleanup tears the sandbox down and frees the run key.
  const std::string root = GetParam() == SandboxKind::PLAIN
                               ? std::dynamic_pointer_cast<PlainSandbox>(backend_->sandboxes.at(0))->root_path()
                               : std::dynamic_pointer_cast<sandbox::BubblewrapSandbox>(backend_->sandboxes.at(0))
                                     ->root_path();
  run_on(io_, tools_->cleanup(request_.request_id, owner));
  EXPECT_FALSE(fs::exists(root));
  // A different owner takes the same request id, as a later run would. The count going from 1 to 2
  // shows that it gets a sandbox of its own and not the one torn down.
  const auto next_owner = std::make_shared<char>();
  ToolContext next(request_.request_id, request_.workspace_policy, 60.0, nullptr, next_owner);
  ToolReceiptData listed = run_on(io_, tools_->execute(preflight.calls[1], std::move(next)));
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(backend_->creations, 2);
  // The second sandbox needs its own cleanup under its own owner, as this fixture has no TearDown
  // to do it.
  run_on(io_, tools_->cleanup(request_.request_id, next_owner));
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, EndToEnd, ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN),
                         kind_name);

}  // namespace
}  // namespace quor_skill::testing
