// One provider turn over a caller-owned invoker: installation and
// restoration of the invoker's settings, the checks before it, the lock, the
// time bounds and the normalisation of the provider's output.
#include <gtest/gtest.h>

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "adapters/scripted_invokers.hpp"
#include "common/capturing_sink.hpp"
#include "common/run_on.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "support/canonical_json.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using executor::contracts::ModelCallOwnership;
using executor::contracts::ModelReplyData;
using quor_skill::testing::CapturingSink;
using quor_skill::testing::Outcome;
using quor_skill::testing::run_on;
using quor_skill::testing::run_until_done;
using quor_skill::testing::start_on;
using testing::ScriptedNative;
using testing::ScriptedPlain;

// Serves two checks: the first line of the logged record and the text of the InvokerRestoreError.
constexpr const char* RESTORE_FAILED = "failed to restore caller-owned invoker tools";

// The system message is there on purpose: it makes any turn on a Tessera invoker end in a refusal,
// which the restoration test uses.
std::vector<Json> neutral_messages() {
  return {Json::parse(R"({"role": "system", "content": "S"})"), Json::parse(R"({"role": "user", "content": "Q"})")};
}

// The capability id differs from the name, so a reply that carries "workspace.read@1" proves that
// the call was resolved through this schema.
std::vector<Json> read_tools() {
  return {Json::parse(R"({"name": "workspace_read", "capability_id": "workspace.read@1",
                          "input_schema": {"type": "object"}})")};
}

// The arguments of one turn, with defaults so that a test names only what it varies. Designated
// initialisers have to follow the order of these members.
struct Turn {
  // No list and an empty list are separate inputs, and the tests cover both.
  std::optional<std::vector<Json>> tools = read_tools();
  std::string model_id = "";
  double timeout = 30.0;
  // Null makes a direct turn, which limits its own waiting. An ownership that is still active
  // leaves those limits to the executor, and a revoked one counts as direct again.
  std::shared_ptr<const ModelCallOwnership> ownership = nullptr;
};

// Both parameters are taken by value, so the coroutine frame keeps the runtime and the turn's
// settings alive while the call is suspended.
asio::awaitable<ModelReplyData> complete(std::shared_ptr<QuorLMModelRuntime> runtime, Turn turn) {
  auto call = runtime->complete(neutral_messages(), turn.model_id, turn.timeout, turn.tools, turn.ownership);
  co_return co_await std::move(call);
}

std::shared_ptr<ScriptedNative> native_with_own_tools() {
  auto invoker = std::make_shared<ScriptedNative>();
  // The qualified call goes straight to the base class and past any override in ScriptedNative
  // that records events. Tests that expect an empty event list depend on this.
  invoker->BaseLMInvoker::assign_tools({inference::Tool{.name = "kept"}});
  invoker->BaseLMInvoker::assign_native_tools({inference::NativeTool{.kind = "search"}});
  return invoker;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Drives the loop until the turn has ended. A failed turn comes out as an exception, which the
  // EXPECT_THROW checks rely on.
  ModelReplyData turn(const std::shared_ptr<QuorLMModelRuntime>& runtime, Turn options = {}) {
    return run_on(io_, complete(runtime, std::move(options)));
  }
  // One loop serves a whole test, so a turn started in the background moves on whenever another
  // one is being run.
  asio::io_context io_;
};

// Every successful turn calls set_tools twice, once to install the lent tools and once to give the
// saved ones back.
TEST_F(RuntimeTest, LendsTheToolsForOneTurnAndGivesTheInvokerItsOwnBack) {
  // Without requested tools the runtime still installs an empty list; otherwise the provider would
  // be offered the invoker's own tools.
  const std::optional<std::vector<Json>> no_tools[] = {std::nullopt, std::vector<Json>{}};
  for (const auto& tools : no_tools) {
    auto invoker = native_with_own_tools();
    auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);
    EXPECT_EQ(turn(runtime, {.tools = tools}).text, "ok");
    ASSERT_EQ(invoker->set_tools_calls.size(), 2u);
    EXPECT_TRUE(invoker->set_tools_calls[0].empty()) << "the invoker's own tools are never visible";
    const std::vector<inference::AnyTool> saved = {inference::Tool{.name = "kept"}, inference::NativeTool{.kind = "search"}};
    EXPECT_EQ(invoker->set_tools_calls[1], saved) << "saved tools, then saved native tools";
    // The saved tools went back as one mixed list, yet only the ordinary tool shows up here, so
    // the native one has not leaked into tools().
    EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
  }
  auto native = std::make_shared<ScriptedNative>();
  EXPECT_EQ(turn(std::make_shared<QuorLMModelRuntime>(native)).text, "ok");
  const std::vector<inference::AnyTool> installed = {
      inference::Tool{.name = "workspace_read", .description = "", .input_schema = {{"type", "object"}}}};
  // The installed tool has no capability id. That link stays with the runtime, which needs it
  // later to resolve the provider's calls.
  EXPECT_EQ(native->set_tools_calls.at(0), installed);
  // This invoker had no tools before the turn, so restoring means installing an empty list and not
  // leaving the lent tool behind.
  EXPECT_TRUE(native->set_tools_calls.at(1).empty());
  ASSERT_EQ(native->invocations.size(), 1u);
  EXPECT_EQ(native->invocations[0].size(), 2u);

  // The same contract holds for a plain invoker, with JSON mappings in place of tool objects. The
  // messages also arrive as they were given, system message included.
  auto plain = std::make_shared<ScriptedPlain>();
  plain->own_tools = std::vector<Json>{Json{{"name", "kept"}}};
  plain->own_native_tools = std::vector<Json>{Json{{"type", "web"}}};
  EXPECT_EQ(turn(std::make_shared<QuorLMModelRuntime>(plain), {.tools = std::nullopt}).text, "ok");
  ASSERT_EQ(plain->set_tools_calls.size(), 2u);
  EXPECT_TRUE(plain->set_tools_calls[0].empty());
  EXPECT_EQ(plain->set_tools_calls[1], (std::vector<Json>{Json{{"name", "kept"}}, Json{{"type", "web"}}}));
  EXPECT_EQ(plain->invocations.at(0), (std::vector<Json>{Json::parse(R"({"role": "system", "content": "S"})"),
                                                          Json::parse(R"({"role": "user", "content": "Q"})")}));
}

TEST_F(RuntimeTest, SwitchesProviderSettingsOffWhileTheProviderRuns) {
  auto invoker = std::make_shared<ScriptedNative>();
  // Copied before the turn, because the runtime changes the invoker's own member while the
  // provider runs.
  const auto stores = *invoker->stores;
  turn(std::make_shared<QuorLMModelRuntime>(invoker));
  // The stores_seen and image_seen values are what the provider call found, while stores and image
  // below are the state after the turn. The settings must be off in the first pair and back in the
  // second.
  EXPECT_EQ(invoker->stores_seen, 0u);
  EXPECT_EQ(invoker->image_seen, false);
  EXPECT_EQ(invoker->stores, stores) << "the very same objects are back";
  EXPECT_EQ(invoker->image, true);
}

// If set_tools is not implemented, a turn can go on only when there is nothing to install and
// nothing to hide. With requested tools the provider would lack them, and with configured ones it
// would see tools that it should not.
TEST_F(RuntimeTest, NotImplementedSetToolsIsToleratedOnlyWithoutAnyTool) {
  auto sink = CapturingSink::attach("quor_skill.adapters.quorlm");
  auto bare = std::make_shared<ScriptedNative>();
  bare->set_tools_not_implemented = true;
  EXPECT_EQ(turn(std::make_shared<QuorLMModelRuntime>(bare), {.tools = std::nullopt}).text, "ok");
  // The single call is the failed attempt to install. As it changed nothing, there is nothing to
  // undo through set_tools.
  EXPECT_EQ(bare->set_tools_calls.size(), 1u) << "no restoration";
  EXPECT_EQ(bare->image, true) << "provider settings put back";
  EXPECT_TRUE(sink->records().empty());

  auto requested = std::make_shared<ScriptedNative>();
  requested->set_tools_not_implemented = true;
  auto configured = native_with_own_tools();
  configured->set_tools_not_implemented = true;
  const std::pair<std::shared_ptr<ScriptedNative>, Turn> failing[] = {{requested, Turn{}},
                                                                     {configured, Turn{.tools = std::nullopt}}};
  for (const auto& [invoker, options] : failing) {
    // Both failing turns write to the same sink, so it is emptied to make the count of one hold
    // for each of them.
    sink->clear();
    // The restoring set_tools fails here as well, but that failure is only logged and the caller
    // gets the error from the installation.
    EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(invoker), options), NotImplementedError);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // Only the first line is compared, since more text may follow it. Without a newline, find
    // returns npos and substr takes the whole message.
    EXPECT_EQ(records[0].message.substr(0, records[0].message.find('\n')), RESTORE_FAILED);
    EXPECT_EQ(records[0].message.find("kept"), std::string::npos) << "no invoker setting is logged";
  }
  // As set_tools throws each time on this invoker, its tools can only have stayed or come back by
  // another path.
  EXPECT_EQ(configured->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}})) << "fallback";
}

// Ids, names and schemas are checked and the current settings read before the first change, so a
// failure at this stage needs no restoration.
TEST_F(RuntimeTest, ChecksBeforeInstallationLeaveTheInvokerUntouched) {
  struct Case {
    std::optional<std::string> invoker_id;
    Turn turn;
    // The names 1 and "1" collide because uniqueness is judged on the text form, which is what a
    // native tool would carry.
    std::string error;  // empty: the turn succeeds
    const char* why;
  };
  const Case cases[] = {
      {"openai/gpt", Turn{.model_id = ""}, "", "an empty requested id skips the check"},
      {std::nullopt, Turn{.model_id = "openai/gpt"}, "", "an invoker without an id"},
      {"openai/gpt", Turn{.model_id = "openai/gpt"}, "", "equal ids"},
      {"openai/gpt", Turn{.model_id = "openai/GPT"},
       "requested model_id 'openai/GPT' does not match invoker model_id 'openai/gpt'", "case matters"},
      {std::nullopt,
       Turn{.tools = std::vector<Json>{Json::parse(R"({"name": "a", "input_schema": {}})"),
                                       Json::parse(R"({"name": "a", "input_schema": {}})")}},
       "tool names must be unique across the model-visible capability set", "duplicate names"},
      {std::nullopt,
       Turn{.tools = std::vector<Json>{Json::parse(R"({"name": 1, "input_schema": {}})"),
                                       Json::parse(R"({"name": "1", "input_schema": {}})")}},
       "tool names must be unique across the model-visible capability set", "equal text forms"},
      {std::nullopt, Turn{.tools = std::vector<Json>{Json::parse(R"({"name": "a"})")}}, "'input_schema'",
       "a schema that cannot be projected"},
  };
  for (const Case& c : cases) {
    // A fresh invoker for each case keeps the event list of one from hiding or faking a change in
    // the next.
    auto invoker = native_with_own_tools();
    invoker->id = c.invoker_id;
    try {
      turn(std::make_shared<QuorLMModelRuntime>(invoker), c.turn);
      // Reached only when the turn succeeds, so a case that expects an error fails here. A case
      // that expects success but throws fails in the handler, where its empty text matches no
      // message.
      EXPECT_EQ(c.error, "") << c.why;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.why;
      EXPECT_TRUE(invoker->events.empty()) << c.why;
      EXPECT_EQ(invoker->image, true) << c.why;
    }
  }
  auto unreadable = std::make_shared<ScriptedNative>();
  // Reading the current tools is part of saving them. If that fails there is nothing to give back
  // later, so the turn has to stop before it installs anything.
  unreadable->fail_tools_read = true;
  EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(unreadable)), std::runtime_error);
  EXPECT_TRUE(unreadable->events.empty());
  EXPECT_EQ(unreadable->image, true);
}

TEST_F(RuntimeTest, DerivedStateTooDeepFailsBeforeAnyChange) {
  auto invoker = std::make_shared<ScriptedNative>();
  Json deep = Json::array();
  // Each round wraps the value so far in another one-element array. The first gives [[]], and
  // after the last there are 100001 arrays inside each other.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  inference::DerivedState state;
  state.push_back({"_tool_dict", inference::StateValue{std::move(deep)}});
  // Set through the base class so that the setup leaves no event behind.
  invoker->BaseLMInvoker::set_derived_state(std::move(state));
  // The state has to be saved before the turn may touch the invoker. One too deep to save could
  // not be restored, so the error must come before the first set_tools.
  EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(invoker)), JsonDepthError);
  EXPECT_TRUE(invoker->events.empty());
}

TEST_F(RuntimeTest, FailuresAfterInstallationRestoreTheInvoker) {
  // The refusal of system messages comes after the tools are installed, so this failure needs a
  // full restoration although the provider is never called.
  auto tessera = std::make_shared<ScriptedPlain>();
  tessera->name = "TesseraLMInvoker";
  tessera->own_tools = std::vector<Json>{Json{{"name", "kept"}}};
  try {
    turn(std::make_shared<QuorLMModelRuntime>(tessera));
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "TesseraLMInvoker does not support system messages; remove the system message before invoking");
  }
  EXPECT_EQ(tessera->set_tools_calls.size(), 2u);
  EXPECT_EQ(tessera->own_tools, (std::vector<Json>{Json{{"name", "kept"}}}));
  EXPECT_TRUE(tessera->invocations.empty());

  // Fails at once under a long budget: its own error, not a timeout (a
  // turn that sat on the timer instead would outlast the test's limit).
  auto failing = native_with_own_tools();
  failing->script.failure = std::make_exception_ptr(std::runtime_error("provider down"));
  try {
    turn(std::make_shared<QuorLMModelRuntime>(failing), {.timeout = 1e6});
    // Handlers are tried in order, so a timeout is caught and reported here before the broader
    // runtime_error handler can take it.
    ADD_FAILURE();
  } catch (const TimeoutError&) {
    ADD_FAILURE() << "reported as a timeout";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "provider down");
  }
  // Installation and restoration both took place, although the provider threw in between.
  EXPECT_EQ(failing->set_tools_calls.size(), 2u);
}

// An invoker whose invoke() hands back no awaitable at all.
class NoAwaitablePlain : public ScriptedPlain {
 public:
  // Not a coroutine, since it has no co_return: it hands back a default-constructed awaitable with
  // no frame behind it, which must not be awaited.
  asio::awaitable<inference::LMOutput> invoke(std::vector<Json>, int) override { return {}; }
};

TEST_F(RuntimeTest, AnInvokeWithoutAnAwaitableFailsTheTurnAndRestores) {
  // Direct and executor-owned turns await the provider call differently;
  // neither may await an empty awaitable.
  for (const bool owned : {false, true}) {
    auto invoker = std::make_shared<NoAwaitablePlain>();
    invoker->own_tools = std::vector<Json>{Json{{"name", "kept"}}};
    Turn options;
    // A new ownership that has not been revoked sends the turn down the executor-owned path;
    // without it the turn is direct.
    if (owned) options.ownership = std::make_shared<ModelCallOwnership>();
    EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(invoker), std::move(options)), TypeError) << owned;
    EXPECT_EQ(invoker->set_tools_calls.size(), 2u) << owned;
    EXPECT_EQ(invoker->own_tools, (std::vector<Json>{Json{{"name", "kept"}}})) << owned;
  }
}

// A budget of zero or less is already used up when the turn starts. It ends in TimeoutError
// without an invocation, and the invoker's tools and image setting are as they were.
TEST_F(RuntimeTest, NoTimeLeftNeverReachesTheProvider) {
  for (const double timeout : {0.0, -1.0}) {
    auto invoker = native_with_own_tools();
    EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(invoker), {.timeout = timeout}), TimeoutError);
    EXPECT_TRUE(invoker->invocations.empty());
    EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
    EXPECT_EQ(invoker->image, true);
  }
}

TEST_F(RuntimeTest, RestoreFailureAfterAGoodReplyIsARuntimeError) {
  auto sink = CapturingSink::attach("quor_skill.adapters.quorlm");
  auto invoker = native_with_own_tools();
  // Counted from zero, so call 0, the installation, works and call 1, the restoration, throws.
  invoker->fail_set_tools_at = 1;
  inference::DerivedState state;
  // Gives the invoker some derived state, so the test can show that the fallback puts back this
  // too and not just the tools.
  state.push_back({"_tool_dict", inference::StateValue{Json{{"kept", 1}}}});
  invoker->BaseLMInvoker::set_derived_state(state);
  // A good reply is given up when the invoker cannot be restored normally, even though the
  // fallback then succeeds. The caller has to learn that set_tools failed.
  try {
    turn(std::make_shared<QuorLMModelRuntime>(invoker));
    ADD_FAILURE() << "the reply was not dropped";
  } catch (const InvokerRestoreError& e) {
    EXPECT_STREQ(e.what(), RESTORE_FAILED);
    ASSERT_TRUE(e.cause());
    try {
      // The cause is an exception_ptr, and rethrowing it is the only way to get at its type and
      // text.
      std::rethrow_exception(e.cause());
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "set_tools broke");
    }
  }
  // The third entry is the restoring set_tools that throws. The last two are the fallback, which
  // assigns the saved tools directly and then the derived state.
  EXPECT_EQ(invoker->events, (std::vector<std::string>{"set_tools", "invoke", "set_tools", "assign_tools",
                                                        "set_derived_state"}));
  EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
  EXPECT_EQ(std::get<Json>(invoker->derived_state().at(0).value.value), (Json{{"kept", 1}}));
  EXPECT_EQ(sink->records().size(), 1u);

  // After a failed turn the turn's own error goes on.
  auto failed = native_with_own_tools();
  // The restoration fails again at its second call, but the logic_error from the provider leaves
  // the turn and no InvokerRestoreError replaces it.
  failed->fail_set_tools_at = 1;
  failed->script.failure = std::make_exception_ptr(std::logic_error("bad reply"));
  EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(failed)), std::logic_error);
}

// Texts come first, then the single text. Structured output is read only without text and tool
// calls, and the outputs come last. A texts list hides the single text even when it is empty.
// Blank parts are skipped before joining, so "x", null, "" and "y" give "x\ny".
TEST_F(RuntimeTest, NormalisesTheProviderOutput) {
  using inference::LMOutput;
  const inference::ToolCall call{.id = "c1", .name = "workspace_read", .args = {{"path", "a"}}};
  struct Case {
    LMOutput output;
    std::optional<std::string> text;
    std::size_t calls;
    const char* why;
  };
  const Case cases[] = {
      {LMOutput{.texts = std::vector<std::string>{"a", "", "b"}, .text = "hidden"}, "a\nb", 0, "non-empty texts"},
      {LMOutput{.texts = std::vector<std::string>{}, .text = "hidden"}, std::nullopt, 0, "an empty texts list hides text"},
      {LMOutput{.text = ""}, std::nullopt, 0, "an empty text is no text"},
      {LMOutput{.text = "t", .tool_calls = {call}}, "t", 1, "text and tool calls"},
      {LMOutput{.tool_calls = {call}, .structured_output = Json{{"x", 1}}, .outputs = {"o"}}, std::nullopt, 1,
       "tool calls only: nothing else is read"},
      {LMOutput{.structured_output = Json{{"b", 1}, {"a", 2}}, .outputs = {"o"}}, R"({"a":2,"b":1})", 0,
       "structured output"},
      {LMOutput{.outputs = {"x", std::nullopt, "", "y"}}, "x\ny", 0, "outputs"},
      {LMOutput{}, std::nullopt, 0, "nothing at all"},
  };
  for (const Case& c : cases) {
    auto invoker = std::make_shared<ScriptedPlain>();
    invoker->script.output = c.output;
    const ModelReplyData reply = turn(std::make_shared<QuorLMModelRuntime>(invoker));
    EXPECT_EQ(reply.text, c.text) << c.why;
    ASSERT_EQ(reply.tool_calls.size(), c.calls) << c.why;
    if (c.calls == 1) {
      // The provider only knows the name "workspace_read"; the capability id comes from the schema
      // that the default turn lends.
      EXPECT_EQ(reply.tool_calls[0].capability_id, "workspace.read@1") << c.why;
      EXPECT_EQ(reply.tool_calls[0].call_id, "c1") << c.why;
    }
  }
  auto unresolvable = std::make_shared<ScriptedPlain>();
  // Arguments of 5 are neither a mapping nor pairs, so resolving fails after the provider has
  // answered. The invoker must be restored on this late path too.
  unresolvable->script.output = LMOutput{.tool_calls = {inference::ToolCall{.id = "c1", .name = "x", .args = 5}}};
  EXPECT_THROW(turn(std::make_shared<QuorLMModelRuntime>(unresolvable)), TypeError);
  EXPECT_EQ(unresolvable->set_tools_calls.size(), 2u) << "restored";
}

// Runs the loop for `seconds` of real time: how a test shows that no limit
// cut a wait short.
void let_time_pass(asio::io_context& io, double seconds) {
  // The seconds are a double, which does not convert implicitly to the clock's whole ticks, so the
  // cast is needed.
  asio::steady_timer timer(io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds)));
  bool fired = false;
  timer.async_wait([&fired](const asio::error_code&) { fired = true; });
  // Runs one handler at a time, so waiting turns on the same loop also get to act, and a limit
  // that expires in this period would take effect. A return of 0 means the loop has nothing left
  // to run and ends the wait.
  while (!fired && io.run_one() > 0) {
  }
}

// A revoked ownership gives the queued turn the behaviour of a direct one: its 0.05 seconds run
// while it waits for the lock, and it ends in TimeoutError while the slow turn still holds it.
TEST_F(RuntimeTest, DirectTurnsCountTheLockWaitAgainstTheirTimeout) {
  auto invoker = native_with_own_tools();
  invoker->script.gate = std::make_shared<AsyncEvent>();
  auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);
  auto revoked = std::make_shared<ModelCallOwnership>();
  revoked->revoke();

  auto slow = std::make_shared<Outcome<ModelReplyData>>();
  start_on(io_, complete(runtime, {.timeout = 30.0}), slow);
  // Once the provider call has been entered, the slow turn surely holds the lock and the next turn
  // has to queue.
  run_on(io_, invoker->script.entered->wait());
  // Keeps the gate reachable, because the next line replaces the script that holds it. The new
  // script has no gate, so only the lock can hold up the second turn.
  const auto gate = invoker->script.gate;
  invoker->script = {};
  // The slow turn has installed its tools by now, so the check below compares with this count and
  // not with zero.
  const std::size_t calls_before = invoker->set_tools_calls.size();

  EXPECT_THROW(run_on(io_, complete(runtime, {.timeout = 0.05, .ownership = revoked})), TimeoutError);
  EXPECT_EQ(invoker->set_tools_calls.size(), calls_before) << "the queued turn never touched the invoker";

  gate->set();
  run_until_done(io_, *slow);
  EXPECT_FALSE(slow->failure);
  EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
}

// Both turns have a budget of 0.2 seconds and the loop then runs for 0.3. The first still succeeds
// and the second still gets the lock, since an active ownership puts no limit on either wait.
TEST_F(RuntimeTest, ExecutorOwnedTurnsApplyNoLimitOfTheirOwn) {
  auto invoker = native_with_own_tools();
  invoker->script.gate = std::make_shared<AsyncEvent>();
  auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);
  auto active = std::make_shared<ModelCallOwnership>();

  auto first = std::make_shared<Outcome<ModelReplyData>>();
  start_on(io_, complete(runtime, {.timeout = 0.2, .ownership = active}), first);
  run_on(io_, invoker->script.entered->wait());
  const auto gate = invoker->script.gate;
  // The second turn would meet no gate in the provider, so if it is not done, it is waiting for
  // the lock.
  invoker->script = {};
  auto second = std::make_shared<Outcome<ModelReplyData>>();
  start_on(io_, complete(runtime, {.timeout = 0.2, .ownership = active}), second);

  let_time_pass(io_, 0.3);
  EXPECT_FALSE(first->done) << "the provider call is not cut short";
  EXPECT_FALSE(second->done) << "nor is the wait for the lock";
  gate->set();
  run_until_done(io_, *first);
  EXPECT_FALSE(first->failure);
  run_until_done(io_, *second);
  // Only the final check before the provider call remains: its budget is gone.
  EXPECT_THROW(std::rethrow_exception(second->failure), TimeoutError);
  // Two turns with one installation and one restoration each make four calls, but only the first
  // turn reached the provider.
  EXPECT_EQ(invoker->set_tools_calls.size(), 4u) << "the second turn installed and restored";
  EXPECT_EQ(invoker->invocations.size(), 1u);
}

TEST_F(RuntimeTest, CancellationRestoresTheInvokerBeforeTheNextTurnGetsTheLock) {
  auto invoker = native_with_own_tools();
  // With a gate that stays closed, the first turn can end only through the cancellation.
  invoker->script.gate = std::make_shared<AsyncEvent>();  // never set
  auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);

  auto first = std::make_shared<Outcome<ModelReplyData>>();
  asio::cancellation_signal signal;
  start_on(io_, complete(runtime, {}), first, &signal);
  run_on(io_, invoker->script.entered->wait());
  invoker->script = {};
  auto second = std::make_shared<Outcome<ModelReplyData>>();
  start_on(io_, complete(runtime, {}), second);
  // Runs what is ready without blocking, which brings the second turn to its wait for the lock
  // before the first one is cancelled.
  io_.poll();

  signal.emit(asio::cancellation_type::terminal);
  run_until_done(io_, *first);
  try {
    std::rethrow_exception(first->failure);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << "cancellation leaves as cancellation";
  }
  run_until_done(io_, *second);
  EXPECT_FALSE(second->failure);
  // Each turn adds an installation, a provider call and a restoration. The cancelled turn has its
  // third entry too, so cancellation does not skip the cleanup.
  EXPECT_EQ(invoker->events,
            (std::vector<std::string>{"set_tools", "invoke", "set_tools", "set_tools", "invoke", "set_tools"}));
  // Also proves the order. Had the second turn saved the tools before the first gave them back, it
  // would have saved and restored the lent workspace_read instead of "kept".
  EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
}

TEST_F(RuntimeTest, AnAbandonedTurnStillRestoresTheInvoker) {
  auto invoker = native_with_own_tools();
  invoker->script.gate = std::make_shared<AsyncEvent>();
  auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);
  auto outcome = std::make_shared<Outcome<ModelReplyData>>();
  // Calls the runtime directly, because the complete() helper would hold a shared pointer to it in
  // its own frame and hide what is tested here.
  start_on(io_, runtime->complete(neutral_messages(), "", 30.0, read_tools(), nullptr), outcome);
  runtime.reset();  // the caller lets go of the runtime as soon as the call is made
  run_on(io_, invoker->script.entered->wait());
  invoker->script.gate->set();
  run_until_done(io_, *outcome);
  EXPECT_FALSE(outcome->failure);
  // The runtime was let go before the provider answered, so the pending call itself must keep
  // alive whatever the restoration needs.
  EXPECT_EQ(invoker->tools(), (std::vector<inference::Tool>{inference::Tool{.name = "kept"}}));
}

TEST(Runtime, RefusesANullInvoker) {
  // The pointer has a concrete type, so the invoker variant does hold an alternative and the null
  // inside it is what gets refused.
  EXPECT_THROW(QuorLMModelRuntime(std::shared_ptr<PlainLMInvoker>()), std::invalid_argument);
  auto invoker = std::make_shared<ScriptedPlain>();
  const QuorLMModelRuntime runtime(invoker);
  // Compares pointers: the runtime hands back the caller's own invoker and not a copy or a
  // wrapper.
  EXPECT_EQ(std::get<std::shared_ptr<PlainLMInvoker>>(runtime.invoker()), invoker);
}

}  // namespace
}  // namespace quor_skill::adapters::quorlm
