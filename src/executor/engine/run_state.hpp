// The state of one run. The run's body creates it when the consumer asks for
// the first item and drops it when the run ends; nothing of it is shared with
// another run or kept by the executor.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "executor/engine/validation.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json_list.hpp"

namespace quor_skill::executor::engine {

struct RunState {
  // The validated request, or an invalid request's safe identity.
  contracts::SkillRunRequestData request;
  std::shared_ptr<contracts::CancellationTokenProtocol> token;
  std::shared_ptr<contracts::ModelRuntimeProtocol> model;
  std::shared_ptr<contracts::ToolRuntimeProtocol> tools;
  // The run's identity towards the tool runtime, carrying no data.
  contracts::RunOwner run_owner;

  double started_monotonic = 0.0;  // base of the deadline and of elapsed_ms
  double started_epoch = 0.0;      // time stamp of the run-started event

  long long sequence = 0;  // incremented before each event is built
  std::vector<contracts::ToolReceiptData> receipts;  // every recorded receipt, in dispatch order
  long long call_count = 0;                          // always receipts.size()
  long long turns_used = 0;  // the last turn that passed its cancellation and deadline checks
  bool cleanup_attempted = false;

  // Batch admission across all turns of the run.
  std::set<std::string> seen_call_ids;
  std::set<std::string> admitted_side_effects;
  std::set<std::string> observed_ids;

  std::optional<contracts::SkillError> request_error;
  contracts::EventMetadata metadata;

  // Admitted capabilities by id, as owned copies, in the registry's order.
  CapabilityMap schemas_by_id = Json::object();
  CapabilityMap descriptors_by_id = Json::object();

  JsonList messages;    // the conversation, shared with every model turn as it stands
  JsonList model_tools;  // the admitted schemas in their order, shared with every model turn
  SchemaCache schema_cache;    // compiled schemas of this run
};

// Records `receipt` for a dispatched call: appends it and counts the call.
inline void record_receipt(RunState& state, contracts::ToolReceiptData receipt) {
  state.receipts.push_back(std::move(receipt));
  ++state.call_count;
}

}  // namespace quor_skill::executor::engine
