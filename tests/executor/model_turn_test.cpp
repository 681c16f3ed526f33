/*
 * Exercises the pieces of one model turn: the check on reply text, the list of tool schemas, and
 * the awaited call to the runtime with its deadline and cancellation. The synchronous helpers are
 * checked directly against expected values. For the call itself, a test queues a function on the
 * scripted model's `turns`, adjusts the `Turn` fixture, and drives `Turn::run()` on an
 * `io_context`. The outcome is then read from the reply or the exception type, and from what the
 * model recorded in `calls`.
 */
#include "executor/engine/model_turn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "executor/engine/signals.hpp"

namespace quor_skill::executor::engine {
namespace {

// Each row gives a text, a byte limit and the expected message. Encoding is judged before size:
// the last row holds 9 bytes against a limit of 5, yet must report invalid text. Its literal is
// split because `abcdef` are all hex digits and would otherwise be read as part of the `\x80`
// escape.
TEST(ValidateModelText, ChecksStrictUtf8AndTheByteBudget) {
  struct Case {
    std::optional<std::string> text;
    long long limit;
    const char* failure;  // nullptr: passes
    const char* why;
  } cases[] = {
      {std::nullopt, 5, nullptr, "an absent text (a reply with tool calls)"},
      {"", 5, nullptr, "the empty text; the run loop decides on an empty reply"},
      {"abcde", 5, nullptr, "exactly the budget"},
      {"abcdef", 5, "The model output exceeds its byte budget.", "one byte more"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 5, "The model output exceeds its byte budget.", "bytes, not characters"},
      {"\xc3\xa9\xc3\xa9", 4, nullptr, "two two-byte characters in four bytes"},
      {"ab\xff", 100, "The model adapter returned invalid response text.", "invalid UTF-8"},
      {"\xed\xa0\x80", 100, "The model adapter returned invalid response text.", "an encoded surrogate"},
      {"\xed\xa0\x80" "abcdef", 5, "The model adapter returned invalid response text.",
       "bad text is reported before its size"},
  };
  for (const Case& c : cases) {
    if (c.failure == nullptr) {
      EXPECT_NO_THROW(validate_model_text(c.text, c.limit)) << c.why;
      continue;
    }
    // Only `TerminalFailure` is caught, so an exception of another type escapes the loop and fails
    // the test.
    try {
      validate_model_text(c.text, c.limit);
      ADD_FAILURE() << "passed: " << c.why;
    } catch (const TerminalFailure& failure) {
      EXPECT_EQ(failure.status, contracts::TerminalStatus::MODEL_ERROR) << c.why;
      EXPECT_EQ(failure.error.code, "model_failed") << c.why;
      EXPECT_EQ(failure.error.message, c.failure) << c.why;
      EXPECT_FALSE(failure.error.retryable) << c.why;
      // The expected details follow from the row's message: a budget failure carries the limit,
      // for example `{"limit_bytes": 5}`, while invalid text carries an empty object.
      const Json details = std::string(c.failure).find("budget") != std::string::npos
                               ? Json{{"limit_bytes", c.limit}}
                               : Json::object();
      EXPECT_EQ(failure.error.details, details) << c.why;
    }
  }
}

TEST(SchemaValues, GivesTheSchemasInTheMapsOrder) {
  Json schemas = Json::object();
  // `b` is inserted before `a` on purpose: a map sorted by key would give `a` first, so the
  // expected order proves that insertion order is kept.
  schemas["b.tool@1"] = Json{{"name", "b"}};
  schemas["a.tool@1"] = Json{{"name", "a"}, {"n", 1}};
  const JsonList tools = schema_values(schemas);
  // Stops the test here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (Json{{"name", "b"}}));
  EXPECT_EQ(tools[1], (Json{{"name", "a"}, {"n", 1}}));
  EXPECT_TRUE(schema_values(Json::object()).empty());
}

}  // namespace
}  // namespace quor_skill::executor::engine

#include <asio/io_context.hpp>

#include "common/capturing_sink.hpp"
#include "support/clock.hpp"
#include "executor/run_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using quor_skill::testing::CapturingSink;

// An exception type of the tests' own, so the engine can have no special handling for it and must
// treat it as any runtime error.
class RecordedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Yields first so that the error arises after a suspension, not on the first resume. `text` is
// taken by value because the coroutine frame must own it after the caller's temporary is gone.
asio::awaitable<ModelReplyData> failing_turn(std::string text) {
  co_await yield_once();
  throw RecordedFailure(text);
}

// Sets `event` (when given) while the turn runs, and replies in the same pass.
asio::awaitable<ModelReplyData> set_then_reply(std::shared_ptr<AsyncEvent> event, ModelReplyData reply) {
  if (event) event->set();
  co_return reply;
}

// One turn over the admitted schemas of `tools`, starting the run's clock
// `elapsed` seconds ago.
struct Turn {
  // The defaults describe a turn that can succeed; a test changes fields before calling `run()`.
  // The object must outlive the run, because the coroutine reads its members.
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  SkillRunRequestData request = run_request();
  JsonList messages{Json{{"role", "system"}, {"content", "s"}}, Json{{"role", "user"}, {"content", "u"}}};
  JsonList tools = schema_values(Json{{"caller.read@1", advertised(caller_descriptor("read"))}});
  // Null unless a test sets it, which gives a turn without cancellation.
  std::shared_ptr<contracts::CancellationTokenProtocol> token;
  // Taken at construction, so the time budget counts from here. Moving it back makes the deadline
  // pass without waiting.
  double started = monotonic_seconds();

  asio::awaitable<ModelReplyData> run() {
    auto turn = complete_model_turn(model, messages, tools, started, request, token);
    co_return co_await std::move(turn);
  }
};

TEST(CompleteModelTurn, AnyFailureOfTheRuntimeIsTheOneFixedModelError) {
  // Three ways to fail: throwing during the call itself, before any awaitable exists; throwing
  // while awaited; and returning a default-constructed awaitable that holds no coroutine.
  std::vector<std::function<asio::awaitable<ModelReplyData>(std::shared_ptr<ModelCall>)>> failures = {
      [](std::shared_ptr<ModelCall>) -> asio::awaitable<ModelReplyData> { throw RecordedFailure("thrown when called"); },
      [](std::shared_ptr<ModelCall>) { return failing_turn("thrown by the awaitable"); },
      [](std::shared_ptr<ModelCall>) { return asio::awaitable<ModelReplyData>{}; },
  };
  for (auto& failure : failures) {
    auto sink = CapturingSink::attach("quor_skill.executor.engine");
    asio::io_context io;
    Turn turn;
    turn.model->turns.push_back(failure);
    try {
      run_until_complete(io, turn.run());
      ADD_FAILURE() << "no failure";
    } catch (const TerminalFailure& failed) {
      EXPECT_EQ(failed.status, contracts::TerminalStatus::MODEL_ERROR);
      // The message is fixed and holds none of the thrown text, which stays reachable only through
      // `cause()`. Unlike the text validation failures, this one is retryable.
      EXPECT_EQ(failed.error, (SkillError{"model_failed", "The model adapter failed.", true, Json::object()}));
      EXPECT_TRUE(failed.cause()) << "the runtime's error stays attached";
    }
    // Nothing may be logged to this logger either; the sink is attached before the run so that it
    // would catch such a record.
    EXPECT_TRUE(sink->records().empty());
  }
}

TEST(CompleteModelTurn, DeadlinesAndTokens) {
  {
    // Still running at the budget.
    asio::io_context io;
    Turn turn;
    // Ten milliseconds, so a turn that never replies reaches its deadline quickly.
    turn.request.limits.timeout_seconds = 0.01;
    turn.model->turns.push_back([](std::shared_ptr<ModelCall>) { return reply_forever(nullptr); });
    try {
      run_until_complete(io, turn.run());
      ADD_FAILURE() << "no deadline";
    } catch (const DeadlineExpired& expired) {
      EXPECT_EQ(expired.error.code, "run_timeout");
      EXPECT_TRUE(expired.cause());
    }
    ASSERT_EQ(turn.model->calls.size(), 1u);
    EXPECT_FALSE(contracts::owns_call_time(turn.model->calls[0].ownership)) << "revoked once given up on";
  }
  // Runs with and without the token set, to pin the precedence: once the deadline has passed, the
  // timeout wins over both the finished reply and the cancellation.
  for (bool token_set : {false, true}) {
    // A well-formed reply after the deadline is a timeout, also with the token set.
    asio::io_context io;
    Turn turn;
    EventToken token;
    turn.token = token.token;
    turn.request.limits.timeout_seconds = 5.0;
    turn.started = monotonic_seconds() - 5.0;  // the deadline has passed; the child still gets 1 ms
    turn.model->turns.push_back([token_set, event = token.event](std::shared_ptr<ModelCall>) {
      return set_then_reply(token_set ? event : nullptr, ModelReplyData{.text = "fine"});
    });
    EXPECT_THROW(run_until_complete(io, turn.run()), DeadlineExpired) << token_set;
  }
  {
    // A token set while the turn runs.
    asio::io_context io;
    Turn turn;
    EventToken token;
    turn.token = token.token;
    // Shared with the coroutine, so the flag can still be read after the coroutine is gone.
    auto cancelled = std::make_shared<bool>(false);
    turn.model->turns.push_back(
        [cancelled, event = token.event](std::shared_ptr<ModelCall>) { return set_then_reply_forever(event, cancelled); });
    try {
      run_until_complete(io, turn.run());
      ADD_FAILURE() << "no cancellation";
    } catch (const RunCancelled& run_cancelled) {
      // `scheduled` tells the two cancellations apart: true here, where the runtime's turn had
      // begun, and false below, where the token was set beforehand.
      EXPECT_TRUE(run_cancelled.scheduled);
    }
    EXPECT_TRUE(*cancelled);
  }
  {
    // A token already set: the runtime's coroutine never runs.
    asio::io_context io;
    Turn turn;
    EventToken token;
    token.event->set();
    turn.token = token.token;
    auto ran = std::make_shared<bool>(false);
    turn.model->turns.push_back([ran](std::shared_ptr<ModelCall>) {
      // `ran` is passed as a parameter because parameters are copied into the coroutine frame. A
      // capture would live in this temporary lambda, which is destroyed before the coroutine first
      // runs.
      return [](std::shared_ptr<bool> ran) -> asio::awaitable<ModelReplyData> {
        *ran = true;
        co_return ModelReplyData{.text = "x"};
      }(ran);
    });
    try {
      run_until_complete(io, turn.run());
      ADD_FAILURE() << "no cancellation";
    } catch (const RunCancelled& run_cancelled) {
      EXPECT_FALSE(run_cancelled.scheduled);
    }
    EXPECT_FALSE(*ran);
  }
}

// Appends to the list it was given, and reports whether it owned its time.
asio::awaitable<ModelReplyData> meddling_turn(std::shared_ptr<ModelCall> call, std::shared_ptr<bool> owned) {
  // Suspends before reading the ownership, so the value is taken in the middle of the call.
  co_await yield_once();
  *owned = contracts::owns_call_time(call->ownership);
  call->messages.push_back(Json{{"role", "user"}, {"content", "injected"}});
  co_return ModelReplyData{.text = "ok"};
}

// The runtime gets the run's lists as they stand, shared: what it appends
// to its own stays its own, and what the run appends after the call never
// reaches the list the call was given.
TEST(CompleteModelTurn, TheRuntimeSharesTheListsAsTheyStand) {
  asio::io_context io;
  Turn turn;
  auto owned = std::make_shared<bool>(false);
  // Queues one scripted turn for each of the two runs below.
  for (int i = 0; i < 2; ++i) {
    turn.model->turns.push_back([owned](std::shared_ptr<ModelCall> call) {
      return meddling_turn(call, owned);
    });
  }
  // A copy taken before the first run, used to show that neither the injected message nor the
  // later one leaks across.
  const JsonList messages_before = turn.messages;
  EXPECT_EQ(run_until_complete(io, turn.run()).text, "ok");
  EXPECT_EQ(turn.messages, messages_before);
  turn.messages.push_back(Json{{"role", "assistant"}, {"content", "later"}});
  EXPECT_EQ(run_until_complete(io, turn.run()).text, "ok");
  EXPECT_TRUE(*owned) << "the executor owns the call's time while it runs";
  ASSERT_EQ(turn.model->calls.size(), 2u);
  EXPECT_EQ(turn.model->calls[0].messages, messages_before) << "the first call never sees the later message";
  EXPECT_EQ(turn.model->calls[1].messages, turn.messages);
  // The two starting messages plus the one appended between the runs; the injected ones are not
  // counted.
  EXPECT_EQ(turn.model->calls[1].messages.size(), 3u);
  EXPECT_EQ(turn.model->calls[1].tools, turn.tools);
  EXPECT_EQ(turn.model->calls[1].tools, JsonList{advertised(caller_descriptor("read"))});
  // The call is given what is left of the run's budget: more than zero, and at most the full
  // limit.
  EXPECT_GT(turn.model->calls[0].timeout, 0.0);
  EXPECT_LE(turn.model->calls[0].timeout, turn.request.limits.timeout_seconds);
  EXPECT_EQ(turn.model->calls[0].model_id, "openai/gpt-4o");
}

}  // namespace
}  // namespace quor_skill::executor::engine
