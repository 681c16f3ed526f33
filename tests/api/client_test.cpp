// QuorSkillClient: the pre-flight composition and its failure stream, and
// runs through the real executor with in-process model runtimes.
#include "quor_skill/api/client.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/client_run.hpp"
#include "api_fixtures.hpp"
#include "common/capturing_sink.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/workspace/tool_runtime.hpp"

namespace quor_skill::api {
namespace {

using executor::contracts::ModelReplyData;
using executor::contracts::ModelCallOwnership;
using executor::contracts::TerminalStatus;
using executor::contracts::ToolCallData;
using loader::SkillDocumentData;
using loader::SkillLocatorData;
using quor_skill::testing::CapturingSink;
using quor_skill::testing::ScopedEnv;
using quor_skill::testing::TempDir;

// Exercises a client run end to end in memory: each test composes dependencies from fake
// providers, models and workspaces, starts a run and looks at the items its stream yields. Most
// tests go through drain(), which pumps the stream on a private io_context and keeps the items and
// a thrown exception apart. A successful run is a list of events closed by one result. Runs
// expected to fail before the model is called go through failure_result(), which checks the fixed
// three-item shape first. The fakes record what they saw, so tests can also assert on loads,
// bindings, messages and log records.
std::shared_ptr<const SkillDocumentData> document(std::string ref, std::string instructions = "Be brief.") {
  return std::make_shared<const SkillDocumentData>(
      SkillDocumentData{.contract_version = "1.0", .ref = std::move(ref), .name = "demo", .instructions = std::move(instructions)});
}

// A model that answers from a script and records what it was given.
class ScriptedModel final : public executor::contracts::ModelRuntimeProtocol {
 public:
  // Replies are handed out front to back, one for each complete() call, across all runs that share
  // this model.
  explicit ScriptedModel(std::vector<ModelReplyData> replies) : replies_(std::move(replies)) {}

  asio::awaitable<ModelReplyData> complete(JsonList messages, std::string model_id, double,
                                           std::optional<JsonList> tools,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    // All three vectors are pushed before any return, so index i in each of them describes the
    // same call, including calls answered by the fallback below.
    seen_messages.push_back(std::move(messages));
    seen_tools.push_back(std::move(tools));
    seen_model_ids.push_back(std::move(model_id));
    // An exhausted or empty script still answers, with plain text and no tool calls. Tests that do
    // not care about the model pass an empty script and get a run that succeeds in one turn.
    if (replies_.empty()) co_return ModelReplyData{.text = "done"};
    ModelReplyData reply = std::move(replies_.front());
    replies_.erase(replies_.begin());
    co_return reply;
  }

  std::vector<JsonList> seen_messages;
  // The optional is kept as received, so a call made without a tool list stays distinct from one
  // made with an empty list.
  std::vector<std::optional<JsonList>> seen_tools;
  std::vector<std::string> seen_model_ids;

 private:
  std::vector<ModelReplyData> replies_;
};

// Hands out the same shared pointer on each load. The workspace tests depend on that identity: two
// runs through one provider bind the very same document object, not just an equal one.
class FixedSyncProvider final : public SyncSkillProvider {
 public:
  explicit FixedSyncProvider(std::shared_ptr<const SkillDocumentData> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<const SkillDocumentData> load(SkillLocatorData, std::optional<loader::LoadLimits>) override {
    ++loads;
    return doc_;
  }
  // Counts calls to load(), which lets tests show whether the load happened before a later failure
  // or cancellation.
  int loads = 0;

 private:
  std::shared_ptr<const SkillDocumentData> doc_;
};

// An asynchronous provider that returns a document or throws what it is given.
class FixedAsyncProvider final : public AsyncSkillProvider {
 public:
  // The error takes precedence over the document. With both null, load() yields a null document,
  // which is how the invalid-document case is produced.
  explicit FixedAsyncProvider(std::shared_ptr<const SkillDocumentData> doc, std::exception_ptr error = nullptr)
      : doc_(std::move(doc)), error_(std::move(error)) {}
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(SkillLocatorData,
                                                                 std::optional<loader::LoadLimits>) override {
    // The co_return below makes this a coroutine, so the exception surfaces where the awaitable is
    // awaited, not at the call to load().
    if (error_) std::rethrow_exception(error_);
    co_return doc_;
  }

 private:
  std::shared_ptr<const SkillDocumentData> doc_;
  std::exception_ptr error_;
};

// Baseline request: no tools allowed, an openai/ model ID and the ref "demo", which matches the
// ref most tests give their document. Tests override only the argument they are about.
PublicRunRequest request(std::set<std::string> allowed = {}, std::string model_id = "openai/gpt-5.6-luna",
                         std::string ref = "demo") {
  return PublicRunRequest({.request_id = "run-1",
                           .query = "What now?",
                           .skill_source = "file:///srv/skills",
                           .skill_ref = std::move(ref),
                           .caller_kind = "direct",
                           .correlation_id = "corr-1",
                           .model_id = std::move(model_id),
                           .allowed_tools = std::move(allowed)});
}

// What one stream produced. Items received before an exception are kept beside it, so a test can
// tell an immediate failure from a late one.
struct Drained {
  std::vector<RunItem> items;
  std::exception_ptr error;

  // Needs a non-empty list whose last item is the result; std::get throws std::bad_variant_access
  // if the last item is an event. Check error first where the run may throw.
  const SkillRunResult& result() const { return std::get<SkillRunResult>(items.back()); }
  const SkillRunEvent& event(std::size_t i) const { return std::get<SkillRunEvent>(items.at(i)); }
};

// Runs the stream to its end on an io_context of its own and blocks until then. An exception
// thrown by the stream is stored, not rethrown.
Drained drain(RunStream stream) {
  Drained out;
  asio::io_context io;
  auto shared = std::make_shared<RunStream>(std::move(stream));
  // The coroutine reads its captures through this closure, so the closure has to outlive io.run().
  // Keeping it in a named local ensures that; a temporary lambda would be gone before the first
  // resume.
  auto consume = [&out, shared]() -> asio::awaitable<void> {
    for (;;) {
      auto step = shared->next();
      std::optional<RunItem> item = co_await std::move(step);
      // An empty optional marks the normal end of the stream.
      if (!item) break;
      out.items.push_back(std::move(*item));
    }
  };
  // The completion handler receives a null exception_ptr on a normal end, so out.error is set only
  // when the stream threw.
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) { out.error = e; });
  io.run();
  return out;
}

// Turns a stored exception into text for assertion messages. A null pointer gives an empty string;
// an exception not derived from std::exception passes through to the caller.
std::string error_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A run whose pre-flight fails: its failure stream's result, after checking
// the stream's shape.
SkillRunResult failure_result(const PublicDependencies& deps, const PublicRunRequest& req) {
  const Drained run = drain(QuorSkillClient(deps).run(req));
  EXPECT_FALSE(run.error) << error_text(run.error);
  EXPECT_EQ(run.items.size(), 3u);
  // EXPECT_EQ does not stop the function, so this return keeps the indexed accesses below from
  // running on a list of another length. The caller then gets a default result.
  if (run.items.size() != 3) return {};
  EXPECT_EQ(run.event(0).type, "quor_skill.run_started");
  EXPECT_EQ(run.event(0).sequence, 1);
  EXPECT_FALSE(run.event(0).terminal);
  // The dumps are compared so that the start event carries the model ID and nothing else.
  EXPECT_EQ(run.event(0).value.dump(), Json({{"model_id", req.model_id()}}).dump());
  EXPECT_EQ(run.event(1).type, "quor_skill.error");
  EXPECT_EQ(run.event(1).sequence, 2);
  EXPECT_TRUE(run.event(1).terminal);
  EXPECT_EQ(run.event(1).metadata->skill_ref, req.skill_ref());
  // The terminal error event embeds the same result that follows it as the last item, so consumers
  // of either one see identical data.
  EXPECT_TRUE(json_equal(run.event(1).value["result"], run.result().to_wire()));
  EXPECT_EQ(run.result().evidence.at(0), (executor::contracts::EvidenceData{"skill_ref", req.skill_ref()}));
  // The failure came before the first model turn, so no turn is counted.
  EXPECT_EQ(run.result().turns_used, 0);
  return run.result();
}

// Covers both provider kinds with one model. Its script holds a single reply, so the second run
// gets the "done" fallback, and index 1 in the model's records belongs to that second run.
TEST(QuorSkillClient, RunsWithAnInjectedModelAndEitherProviderKind) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{{.text = "Hello."}});
  auto sync = std::make_shared<FixedSyncProvider>(document("demo", "Skill instructions."));
  const ScopedEnv no_key("OPENAI_API_KEY", "");
  const Drained run = drain(QuorSkillClient({.provider = sync, .model = model}).run(request()));
  ASSERT_FALSE(run.error) << error_text(run.error);
  EXPECT_EQ(run.result().status, TerminalStatus::SUCCEEDED);
  EXPECT_EQ(run.result().output_text, "Hello.");
  EXPECT_EQ(run.event(0).metadata->skill_ref, "demo");
  // The first message carries the Skill document's instructions when the request brings none of
  // its own.
  EXPECT_EQ(model->seen_messages.at(0).at(0)["content"], "Skill instructions.");
  EXPECT_EQ(sync->loads, 1);

  auto async = std::make_shared<FixedAsyncProvider>(document("demo"));
  // The instructions field is set here, while the document keeps its default "Be brief."; the
  // assertion on the second run shows that the request's text takes its place.
  PublicRunRequest::Fields fields{.request_id = "run-2", .query = "q", .skill_source = "file:///s", .skill_ref = "demo",
                                  .caller_kind = "kiv", .correlation_id = "c", .model_id = "any/model",
                                  .instructions = "Request instructions."};
  const Drained second = drain(QuorSkillClient({.provider = async, .model = model}).run(PublicRunRequest(fields)));
  ASSERT_FALSE(second.error) << error_text(second.error);
  EXPECT_EQ(second.result().status, TerminalStatus::SUCCEEDED);
  EXPECT_EQ(model->seen_messages.at(1).at(0)["content"], "Request instructions.");
  // A model ID outside the openai/ route reaches an injected model unchanged. The route
  // restriction applies to the default model, as the build_model test shows.
  EXPECT_EQ(model->seen_model_ids.at(1), "any/model");
}

// Each way a provider can fail is mapped twice: to a public error with a fixed message and a small
// details object, and to one log record that names the ref and the cause.
TEST(QuorSkillClient, ProviderFailuresBecomeLoadFailuresWithTheirLog) {
  // An error makes the provider throw; otherwise it returns the given document, which may be null.
  // The code, details and log members are the expected outcome.
  struct Case {
    std::exception_ptr error;
    std::shared_ptr<const SkillDocumentData> returned;
    const char* code;
    const char* details;
    const char* log;
  };
  // Builds a LoadError with an optional position. Absent values are expected to be left out of the
  // details, not written as null.
  auto load_error = [](const char* code, std::optional<long long> line, std::optional<long long> column) {
    return std::make_exception_ptr(loader::LoadError("no", {.code = code, .line = line, .column = column}));
  };
  // An error that is not a LoadError keeps no line, whatever it carries.
  struct Located : std::runtime_error {
    Located() : std::runtime_error("located") {}
    long long line = 4;
  };
  const Case cases[] = {
      {load_error("missing_file", std::nullopt, std::nullopt), nullptr, "skill_not_found",
       R"({"loader_code":"missing_file"})", "Skill provider failed for ref demo with loader code 'missing_file'"},
      {load_error("malformed_yaml", 3, 7), nullptr, "skill_invalid",
       R"({"loader_code":"malformed_yaml","line":3,"column":7})",
       "Skill provider failed for ref demo with loader code 'malformed_yaml'"},
      {load_error("invalid_name", 1, 1), nullptr, "skill_invalid", R"({"loader_code":"provider_error","line":1,"column":1})",
       "Skill provider failed for ref demo with loader code 'invalid_name'"},
      {std::make_exception_ptr(Located()), nullptr, "skill_invalid", R"({"loader_code":"provider_error"})",
       "Skill provider failed for ref demo with loader code 'provider_error'"},
      {nullptr, nullptr, "skill_invalid", R"({"loader_code":"invalid_document"})",
       "Skill provider returned an invalid document type for ref demo"},
      {nullptr, document("Demo"), "skill_invalid", R"({"loader_code":"invalid_ref"})",
       "Skill provider returned ref Demo for requested ref demo"},
  };
  for (const Case& c : cases) {
    // The sink is attached before the run and anew for each case, so the single record expected
    // below is the one this case wrote.
    auto sink = CapturingSink::attach("quor_skill.api");
    auto provider = std::make_shared<FixedAsyncProvider>(c.returned, c.error);
    const SkillRunResult result =
        failure_result({.provider = provider, .model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{})},
                       request());
    EXPECT_EQ(result.status, TerminalStatus::FAILED);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, c.code);
    EXPECT_EQ(result.error->message, "The Skill could not be loaded.");
    EXPECT_EQ(result.error->details.dump(), c.details);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << c.log;
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // Compares only as many characters as the expected text has, so whatever the record appends
    // after that prefix is not checked.
    EXPECT_EQ(records[0].message.substr(0, std::string(c.log).size()), c.log);
  }
}

// A workspace stand-in that counts its bindings; `bindable` says whether it
// offers bind_skill at all.
class CountingWorkspace : public executor::contracts::ToolRuntimeProtocol {
 public:
  // With no co_await or co_return in its body this is an ordinary function: it throws at the call
  // itself, before an awaitable exists.
  asio::awaitable<executor::contracts::ToolReceiptData> execute(ToolCallData, ToolContext) override {
    throw std::logic_error("not used");
  }
};

// Walks the pre-flight's tool checks from the outside: a workspace tool with no workspace,
// unregistered tools, a workspace runtime that cannot be bound, and finally an empty tool set that
// passes.
TEST(QuorSkillClient, ComposesTheToolRuntimeOrFailsThePreflight) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{});
  auto provider = std::make_shared<FixedSyncProvider>(document("demo"));
  const PublicDependencies plain{.provider = provider, .model = model};

  // No workspace: a workspace id fails, ids that only look like one pass to
  // the registration check.
  SkillRunResult result = failure_result(plain, request({"workspace.read@1"}));
  EXPECT_EQ(result.status, TerminalStatus::POLICY_DENIED);
  EXPECT_EQ(result.error->code, "workspace_unavailable");
  EXPECT_EQ(result.error->message, "A workspace backend is required.");
  // "workspacex.read@1" begins with the same letters but is not a workspace ID, so it must reach
  // the registration check. The IDs travel in a std::set, which puts other.read@1 first although
  // it is given second here; the message and details show that order.
  result = failure_result(plain, request({"workspacex.read@1", "other.read@1"}));
  EXPECT_EQ(result.status, TerminalStatus::POLICY_DENIED);
  EXPECT_EQ(result.error->code, "capability_not_found");
  EXPECT_EQ(result.error->message,
            "The allowed capabilities are not registered: other.read@1, workspacex.read@1.");
  EXPECT_EQ(result.error->details.dump(), R"({"capabilities":["other.read@1","workspacex.read@1"]})");

  // A runtime without bind_skill is an internal error.
  result = failure_result({.provider = provider, .model = model,
                           .workspace_runtime = std::make_shared<CountingWorkspace>()},
                          request());
  EXPECT_EQ(result.error->code, "internal_error");
  EXPECT_EQ(result.error->message, "The Quor Skill run failed unexpectedly.");
  // The public error stays generic: the message is fixed and the details are empty, so the reason
  // is not exposed to the caller.
  EXPECT_EQ(result.error->details.dump(), "{}");

  // Nothing at all passes.
  const Drained run = drain(QuorSkillClient(plain).run(request()));
  EXPECT_EQ(run.result().status, TerminalStatus::SUCCEEDED);
}

// A workspace runtime that binds like the built-in one: the same document
// again, never another.
class BindableWorkspace final : public CountingWorkspace, public workspace::SkillBindable {
 public:
  // Compares pointers, not contents, so a second document with the same text is refused. A refusal
  // throws before anything is changed, leaving both the bound document and the count as they were.
  void bind_skill(std::shared_ptr<const SkillDocumentData> skill) override {
    if (bound && bound != skill) throw std::runtime_error("The workspace is already bound to another run.");
    bound = std::move(skill);
    ++bindings;
  }
  std::shared_ptr<const SkillDocumentData> bound;
  // Counts accepted bindings, repeats of the same document included.
  int bindings = 0;
};

// A backend that must not be touched.
class UntouchedBackend final : public workspace::contracts::SandboxBackend {
 public:
  // An asio awaitable starts suspended, so the count rises when the returned awaitable is awaited,
  // not when create() is called. terminate() behaves the same way, while backend_name() counts at
  // once.
  asio::awaitable<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> create(
      std::string, workspace::contracts::WorkspacePolicy) override {
    ++calls;
    co_return nullptr;
  }
  asio::awaitable<void> terminate(std::shared_ptr<workspace::contracts::WorkspaceSandbox>) override {
    ++calls;
    co_return;
  }
  std::string backend_name() const override {
    ++calls;
    return "untouched";
  }
  // Mutable because backend_name() is const and still has to count.
  mutable int calls = 0;
};

// One client is run twice on one document, then a second client brings a different document to the
// same workspace. Binding happens per run, not per client, so the count reaches 2 and the third
// run is refused.
TEST(QuorSkillClient, AnInjectedWorkspaceRuntimeIsBoundEveryRunAndTheBackendIsUnused) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{});
  auto workspace = std::make_shared<BindableWorkspace>();
  auto backend = std::make_shared<UntouchedBackend>();
  const auto doc = document("demo");
  const QuorSkillClient client({.provider = std::make_shared<FixedSyncProvider>(doc), .model = model,
                                .backend = backend, .workspace_runtime = workspace});
  EXPECT_EQ(drain(client.run(request())).result().status, TerminalStatus::SUCCEEDED);
  EXPECT_EQ(drain(client.run(request())).result().status, TerminalStatus::SUCCEEDED);  // the same document again
  EXPECT_EQ(workspace->bound, doc);
  EXPECT_EQ(workspace->bindings, 2);
  // With a workspace runtime injected, not even the backend's name is asked for.
  EXPECT_EQ(backend->calls, 0);

  // A provider that loads a new document per run: the second binding fails.
  const SkillRunResult second = failure_result(
      {.provider = std::make_shared<FixedSyncProvider>(document("demo")), .model = model, .workspace_runtime = workspace},
      request());
  EXPECT_EQ(second.error->code, "internal_error");
  // The refused binding must leave the first document in place.
  EXPECT_EQ(workspace->bound, doc);
}

TEST(QuorSkillClient, AnInjectedWorkspaceToolRuntimeServesOneDocument) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{});
  auto unused = std::make_shared<UntouchedBackend>();
  // This runtime wraps a backend of its own, separate from the one passed to the client, so the
  // count on `unused` speaks for the client's backend option alone.
  auto tools = std::make_shared<workspace::WorkspaceToolRuntime>(
      std::make_shared<workspace::SandboxedWorkspaceRuntime>(std::make_shared<UntouchedBackend>()));
  const auto doc = document("demo");
  // Here workspace.read@1 passes the pre-flight that rejects it when no workspace is given. The
  // model's script is empty, so the tool is allowed but not called.
  EXPECT_EQ(drain(QuorSkillClient({.provider = std::make_shared<FixedSyncProvider>(doc), .model = model,
                                   .backend = unused, .workspace_runtime = tools})
                      .run(request({"workspace.read@1"})))
                .result()
                .status,
            TerminalStatus::SUCCEEDED);
  EXPECT_EQ(unused->calls, 0);
  // The new document has the same ref and text as the first but is another object, and that is
  // enough for the run to fail.
  const SkillRunResult second = failure_result(
      {.provider = std::make_shared<FixedSyncProvider>(document("demo")), .model = model, .workspace_runtime = tools},
      request({"workspace.read@1"}));
  EXPECT_EQ(second.error->code, "internal_error");
}

TEST(QuorSkillClient, TheSinkSeesBothFailureEventsRunStartedFirst) {
  auto seen = std::make_shared<std::vector<std::string>>();
  // Capturing the shared pointer by value keeps the vector alive for as long as a copy of the sink
  // exists.
  const EventSink sink = [seen](Json wire) -> asio::awaitable<void> {
    seen->push_back(wire["type"].get<std::string>());
    co_return;
  };
  const SkillRunResult result =
      failure_result({.provider = std::make_shared<FixedSyncProvider>(document("demo")),
                      .model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{}), .event_sink = sink},
                     request({"b.two@1", "a.one@1"}));
  EXPECT_EQ(result.error->message, "The allowed capabilities are not registered: a.one@1, b.two@1.");
  // The stream yields three items but the sink sees two: it receives the events, and the closing
  // result is not sent to it.
  EXPECT_EQ(*seen, (std::vector<std::string>{"quor_skill.run_started", "quor_skill.error"}));
}

// Covers the model the client builds when none is injected: what happens without a key, how the
// model ID is split, and which routes are refused.
TEST(QuorSkillClient, BuildsTheDefaultModelOnlyFromAnOpenAIKeyAndRoute) {
  auto provider = std::make_shared<FixedSyncProvider>(document("demo"));
  {
    // No key: MissingModelError from the first next(), after the load.
    const ScopedEnv key("OPENAI_API_KEY", "");
    // This failure leaves the stream as an exception with no items at all, unlike the pre-flight
    // failures that arrive as events and a result.
    const Drained run = drain(QuorSkillClient({.provider = provider}).run(request()));
    EXPECT_TRUE(run.items.empty());
    EXPECT_THROW(std::rethrow_exception(run.error), MissingModelError);
    // One load shows that the Skill is loaded before the model is built.
    EXPECT_EQ(provider->loads, 1);
  }
  const ScopedEnv key("OPENAI_API_KEY", "sk-test-not-real");
  // Only the leading "openai/" is removed, so "openai/org/name" keeps its second slash and becomes
  // "org/name".
  for (const auto& [id, name] : {std::pair{"openai/gpt-5.6-luna", "gpt-5.6-luna"}, std::pair{"openai/org/name", "org/name"}}) {
    const auto model = detail::build_model({}, request({}, id));
    // The raw pointers taken here and below borrow from `model` and are valid only while it lives,
    // which is to the end of this loop pass.
    auto* runtime = dynamic_cast<adapters::quorlm::QuorLMModelRuntime*>(model.get());
    ASSERT_NE(runtime, nullptr);
    const auto& base = std::get<std::shared_ptr<inference::BaseLMInvoker>>(runtime->invoker());
    auto* invoker = dynamic_cast<inference::OpenAILMInvoker*>(base.get());
    ASSERT_NE(invoker, nullptr);
    EXPECT_EQ(invoker->model_name(), name);
    // The invoker keeps the full ID beside the shortened name.
    EXPECT_EQ(invoker->model_id(), id);
  }
  // The route prefix is case-sensitive: "OpenAI/x" is refused even with a key set. Through run()
  // the refusal becomes a provider_unavailable failure.
  SkillRunResult result = failure_result({.provider = provider}, request({}, "OpenAI/x"));
  EXPECT_EQ(result.error->code, "provider_unavailable");
  EXPECT_EQ(result.error->message,
            "The default QuorLM model runtime supports only openai/... model IDs; inject a model runtime for "
            "'OpenAI/x'.");
  // Called directly, build_model throws; turning the exception into a failure stream is done by
  // the run around it.
  EXPECT_THROW(detail::build_model({}, request({}, "a/b")), UnsupportedModelProviderError);
}

// Cancels the consumer while the provider is suspended, and expects the cancellation to come out
// as an exception rather than be reported as a provider failure.
TEST(QuorSkillClient, CancellingTheConsumerDuringTheLoadPropagatesUnlogged) {
  TempDir tmp("quor-client-cancel");
  // A provider that waits on an event the test never sets.
  class WaitingProvider final : public AsyncSkillProvider {
   public:
    asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(SkillLocatorData,
                                                                   std::optional<loader::LoadLimits>) override {
      // Set before the wait, so the test can step the io_context until the load has really begun.
      entered = true;
      auto waiting = gate->wait();
      co_await std::move(waiting);
      co_return nullptr;
    }
    std::shared_ptr<AsyncEvent> gate = std::make_shared<AsyncEvent>();
    bool entered = false;
  };
  auto provider = std::make_shared<WaitingProvider>();
  auto sink = CapturingSink::attach("quor_skill.api");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  auto stream = std::make_shared<RunStream>(
      QuorSkillClient({.provider = provider, .model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{})})
          .run(request()));
  auto consume = [stream]() -> asio::awaitable<void> {
    auto step = stream->next();
    co_await std::move(step);
  };
  // Binding the slot to the completion handler lets cancel.emit() reach the whole coroutine chain,
  // down to the wait inside the provider.
  asio::co_spawn(io, consume(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
  while (!provider->entered) io.run_one();
  // run_one() returns after the handler that set `entered` has run on to its next suspension, so
  // the signal arrives while the load is pending and not before it.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), asio::system_error);
  // An ordinary provider failure writes one record to this logger; a cancelled load must write
  // none.
  EXPECT_TRUE(sink->records().empty());
}

// The token is set before run() is called, yet the Skill is still loaded; the cancellation shows
// up afterwards in the run's outcome.
TEST(QuorSkillClient, ATokenSetBeforeTheRunDoesNotStopThePreflight) {
  auto event = std::make_shared<AsyncEvent>();
  event->set();
  auto provider = std::make_shared<FixedSyncProvider>(document("demo"));
  const Drained run = drain(QuorSkillClient({.provider = provider, .model = std::make_shared<ScriptedModel>(
                                                                         std::vector<ModelReplyData>{})})
                                .run(request(), executor::contracts::as_cancellation_token(event)));
  ASSERT_FALSE(run.error) << error_text(run.error);
  EXPECT_EQ(provider->loads, 1);
  EXPECT_EQ(run.result().status, TerminalStatus::CANCELLED);
  // The last item is the result, so the terminal event is the one before it.
  EXPECT_EQ(std::get<SkillRunEvent>(run.items.at(run.items.size() - 2)).type, "quor_skill.cancelled");
}

// Takes a caller tool through a full round: the model asks for it, the handler runs, and the
// second model reply ends the run.
TEST(QuorSkillClient, CallerToolsRunThroughTheExecutorWithCallerProvenance) {
  CallerHandler handler = [](const Json& args) { return Json{{"echo", args["text"]}}; };
  const CallerToolSpec echo("host.echo@1", "echo", "Echoes.",
                            Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"),
                            Json::parse(R"({"type":"object"})"), testing::read_only_effects(), handler);
  // Two replies make two turns. The first has only a tool call, whose capability ID matches the
  // allowed tool; the second has only text, which ends the run.
  auto model = std::make_shared<ScriptedModel>(std::vector<ModelReplyData>{
      {.tool_calls = {ToolCallData{.call_id = "c1", .capability_id = "host.echo@1", .name = "echo",
                                   .arguments = {{"text", "hi"}}}}},
      {.text = "Echoed."}});
  const Drained run = drain(QuorSkillClient({.provider = std::make_shared<FixedSyncProvider>(document("demo")),
                                             .model = model, .caller_tools = {echo}})
                                .run(request({"host.echo@1"})));
  ASSERT_FALSE(run.error) << error_text(run.error);
  ASSERT_EQ(run.result().status, TerminalStatus::SUCCEEDED);
  ASSERT_EQ(run.result().tool_receipts.size(), 1u);
  const auto& receipt = run.result().tool_receipts[0];
  EXPECT_TRUE(receipt.success);
  EXPECT_EQ(receipt.output.dump(), R"({"echo":"hi"})");
  // The receipt records that the tool came from the caller and which Skill was running, so its
  // origin can be traced from the result alone.
  EXPECT_EQ(receipt.provenance["source_kind"], "caller");
  EXPECT_EQ(receipt.provenance["skill_ref"], "demo");
  // Stops the test if no tool list was sent, since the next line dereferences the optional.
  ASSERT_TRUE(model->seen_tools.at(0));
  EXPECT_EQ(model->seen_tools.at(0)->at(0)["name"], "echo");
  // The bound i + 1 < size leaves out the last item, which is the result and would make event()
  // throw. Sequence numbers start at 1, so item 0 has sequence 1.
  for (std::size_t i = 0; i + 1 < run.items.size(); ++i) EXPECT_EQ(run.event(i).sequence, static_cast<long long>(i + 1));
}

}  // namespace
}  // namespace quor_skill::api
