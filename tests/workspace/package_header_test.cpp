// The package header alone gives a host the six exported names.
#include "quor_skill/workspace.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace ws = quor_skill::workspace;

// A minimal backend that counts how often a sandbox is requested. create() may return null because
// the test requires that it is never called.
class CountingBackend : public ws::SandboxBackend {
 public:
  asio::awaitable<std::shared_ptr<ws::contracts::WorkspaceSandbox>> create(std::string, ws::WorkspacePolicy) override {
    ++creations;
    co_return nullptr;
  }
  asio::awaitable<void> terminate(std::shared_ptr<ws::contracts::WorkspaceSandbox>) override { co_return; }
  std::string backend_name() const override { return "counting"; }
  int creations = 0;
};

TEST(WorkspacePackage, ExportsTheSixNamesAHostComposesWith) {
  const ws::WorkspacePolicy policy;
  const quor_skill::Json mapping = policy.to_mapping();
  // Comparing the whole text fixes every default as well as the key order.
  EXPECT_EQ(mapping.dump(),
            R"({"max_files":100,"max_total_bytes":10000000,"max_file_bytes":1000000,"command_timeout_seconds":20.0,)"
            R"("max_command_output_bytes":100000,"environment_allowlist":[],"network_access":false})");
  // The timeout has to stay a floating-point number even though its default is whole.
  EXPECT_TRUE(mapping["command_timeout_seconds"].is_number_float());

  auto backend = std::make_shared<CountingBackend>();
  auto execution = std::make_shared<ws::SandboxedWorkspaceRuntime>(
      std::static_pointer_cast<ws::SandboxBackend>(backend), ws::SandboxedWorkspaceRuntime::Options{.policy = policy});
  ws::WorkspaceToolRuntime tools(execution);
  EXPECT_FALSE(tools.skill());
  EXPECT_EQ(backend->creations, 0);
  for (const char* id : {"workspace.list@1", "workspace.read@1", "workspace.write@1", "workspace.execute_command@1"}) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(tools.capability(id)->at("capability_id").get<std::string>().rfind("workspace.", 0), 0u);
  }

  auto lazy = ws::lazy_workspace_tool_runtime([backend] { return backend; });
  // No backend name is available yet, since the lazy runtime has only been given the factory.
  EXPECT_FALSE(lazy->execution()->backend_name());
  const ws::PrimitivePair primitives = ws::public_quor_sandbox_primitives();
  EXPECT_TRUE(primitives.first && primitives.second);
  // Building both runtimes, reading the capabilities and fetching the primitives must not create a
  // sandbox.
  EXPECT_EQ(backend->creations, 0);
}

}  // namespace
