// The invoker's connections: kept alive from call to call, reopened when the
// server closed them, closed when a call is cancelled or the invoker goes,
// shared safely by calls on several threads and io_contexts.
#include "quor_skill/inference/openai_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/run_on.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace quor_skill::inference {
namespace {

using quor_skill::testing::BackgroundChatServer;
using quor_skill::testing::ChatReply;
using quor_skill::testing::ScriptedChatServer;
using quor_skill::testing::run_on;

// Judges how connections are reused by the server's own counts of connections accepted,
// connections closed and requests read. Where the server runs on the test's io_context, the counts
// are read directly between run_on calls; with the background server they are fetched through
// call(). Scripted replies are handed out in list order, so the order of the invoke calls decides
// which reply each one gets, unless the script repeats. Each invoker is declared after its server
// and is therefore destroyed before it.
std::vector<Message> question() { return {Message::model_validate(Json::parse(R"({"role": "user", "contents": ["Hi"]})"))}; }

std::size_t accepted(BackgroundChatServer& server) {
  return server.call([](ScriptedChatServer& s) { return s.connections_accepted(); });
}

TEST(OpenAIConnections, CallsOneAfterAnotherShareOneConnection) {
  asio::io_context io;
  // The 429 makes the second invoke throw, yet its body arrives complete, so nothing unread is
  // left to spoil the connection for the third call.
  ChatReply refused = ChatReply::json({{"error", {{"message", "slow down"}}}}, 429);
  ScriptedChatServer server(io.get_executor(), {ChatReply::completion("one"), refused, ChatReply::completion("three")});
  OpenAILMInvoker invoker("gpt-test", {.api_key = "sk-test", .base_url = server.base_url()});
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "one");
  EXPECT_THROW(run_on(io, invoker.invoke(question(), 1)), InvokerError);
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "three");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections_accepted(), 1u) << "an error status with its whole body keeps the connection";
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
}

TEST(OpenAIConnections, AConnectionTheServerEndedIsReopened) {
  asio::io_context io;
  ChatReply cut = ChatReply::completion("never whole");
  cut.fault = ChatReply::Fault::CLOSE_MID_BODY;
  ScriptedChatServer server(io.get_executor(), {ChatReply::completion("one"), ChatReply::completion("two"), cut,
                                                ChatReply::completion("four")});
  OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "one");
  server.close_connections();  // as a server ends an idle connection
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "two");
  // The first connection answered "one" and was closed; "two" needed a second, and the caller saw
  // no error from the change.
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_THROW(run_on(io, invoker.invoke(question(), 1)), InvokerError);
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "four") << "a broken transfer spoils no later call";
  EXPECT_EQ(server.connections_accepted(), 3u);
  // Four calls, four requests: neither the closed idle connection nor the cut reply made the
  // server read a request twice.
  EXPECT_EQ(server.requests_read(), 4u);
}

TEST(OpenAIConnections, TheInvokerClosesItsConnectionsWhenItGoes) {
  asio::io_context io;
  ScriptedChatServer server(io.get_executor(), {ChatReply::completion("one")});
  {
    OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
    run_on(io, invoker.invoke(question(), 1));
    EXPECT_EQ(server.connections_closed(), 0u) << "kept alive";
  }
  // The close reaches the server as an event on io, so it cannot be checked right after the brace;
  // io has to run until the server has noticed it.
  run_on(io, server.wait_for_closed(1));
}

TEST(OpenAIConnections, AnIdleConnectionOutlivesTheIoContextItRanOn) {
  BackgroundChatServer server({ChatReply::completion("again")}, {.repeat = true});
  OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
  // Each round destroys its io_context before the next begins, so a kept connection must not stay
  // tied to the one it was opened on.
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "again");
  }
  EXPECT_EQ(accepted(server), 1u) << "the same connection served three io_contexts";
}

// The calls run one after another, so a caller uses at most one connection at a time. An exception
// from invoke, cancellation included, ends the loop, and answered keeps the count reached before
// it; answered must outlive the coroutine.
asio::awaitable<void> call_repeatedly(OpenAILMInvoker& invoker, int calls, std::atomic<int>& answered) {
  for (int call = 0; call < calls; ++call) {
    auto invoking = invoker.invoke(question(), 1);
    const LMOutput output = co_await std::move(invoking);
    if (output.text == "fine") ++answered;
  }
}

TEST(OpenAIConnections, AnIoContextDestroyedInTheMiddleOfACallLeavesTheInvokerWhole) {
  BackgroundChatServer server({ChatReply::failure(ChatReply::Fault::NEVER_REPLY), ChatReply::completion("after")});
  OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
  {
    asio::io_context io;
    auto outcome = std::make_shared<quor_skill::testing::Outcome<LMOutput>>();
    quor_skill::testing::start_on(io, invoker.invoke(question(), 1), outcome);
    while (server.call([](ScriptedChatServer& s) { return s.requests_read(); }) == 0) io.run_one_for(std::chrono::milliseconds(10));
    // The server has read the request and never replies, so the io_context is destroyed while the
    // call waits for its answer, not before anything was sent.
    EXPECT_FALSE(outcome->done);
  }  // the pending call goes with its io_context, and its connection with it
  asio::io_context io;
  EXPECT_EQ(run_on(io, invoker.invoke(question(), 1)).text, "after");
  EXPECT_EQ(accepted(server), 2u);
}

// Calls of one invoker from coroutines on strands of an io_context that four
// threads run. Every third caller is cancelled from its own strand, each at
// another point of its calls, long before it could have finished them.
TEST(OpenAIConnections, ConcurrentCallsOnSeveralThreadsShareTheInvokerSafely) {
  ChatReply slow = ChatReply::completion("fine");
  slow.delay_seconds = 0.05;
  BackgroundChatServer server({slow}, {.repeat = true});
  OpenAILMInvoker invoker("gpt-test", {.api_key = "sk-test", .base_url = server.base_url()});

  constexpr int CALLERS = 24;
  constexpr int CALLS = 6;  // at least 300 ms for each caller
  // Coroutines, handlers and timers hold pointers and references into a Caller, so each lives on
  // the heap and stays put while the vector grows. The plain fields failure and done are read only
  // after the threads are joined.
  struct Caller {
    asio::cancellation_signal signal;
    std::atomic<int> answered = 0;
    std::exception_ptr failure;
    bool done = false;
  };
  std::vector<std::unique_ptr<Caller>> callers;
  asio::io_context io;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (int i = 0; i < CALLERS; ++i) {
    callers.push_back(std::make_unique<Caller>());
    strands.push_back(asio::make_strand(io));
    Caller* caller = callers.back().get();
    asio::co_spawn(strands.back(), call_repeatedly(invoker, CALLS, caller->answered),
                   asio::bind_cancellation_slot(caller->signal.slot(), [caller](std::exception_ptr failure) {
                     caller->failure = failure;
                     caller->done = true;
                   }));
  }
  std::vector<asio::steady_timer> cancellers;
  cancellers.reserve(CALLERS);
  for (int i = 0; i < CALLERS; i += 3) {
    // The timer runs on the caller's own strand, so emit never overlaps the coroutine it cancels.
    // The delays go from 20 ms for caller 0 to 20 + 30 * 7 = 230 ms for caller 21, all below the
    // 300 ms a full run takes.
    cancellers.emplace_back(strands[i], std::chrono::milliseconds(20 + 30 * (i / 3)));
    cancellers.back().async_wait([caller = callers[i].get()](const asio::error_code& error) {
      // A coroutine started by co_spawn reacts only to terminal cancellation by default; a weaker
      // type would be ignored.
      if (!error) caller->signal.emit(asio::cancellation_type::terminal);
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();

  int cancelled = 0;
  for (int i = 0; i < CALLERS; ++i) {
    Caller& caller = *callers[i];
    ASSERT_TRUE(caller.done) << i;
    if (i % 3 != 0) {
      EXPECT_FALSE(caller.failure) << i;
      EXPECT_EQ(caller.answered, CALLS) << i;
      continue;
    }
    ++cancelled;
    EXPECT_LT(caller.answered, CALLS) << i;
    try {
      std::rethrow_exception(caller.failure);
    } catch (const asio::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << i;
    } catch (...) {
      ADD_FAILURE() << "caller " << i << " ended otherwise than cancelled";
    }
  }
  // At most one connection per caller at a time, and one more after each
  // cancelled call; what the pool kept serves on.
  const std::size_t opened = accepted(server);
  // With 8 cancelled callers the bound is 24 + 8 = 32, while the 16 others alone make 96 calls, so
  // opening a connection for each call would fail here.
  EXPECT_LE(opened, static_cast<std::size_t>(CALLERS + cancelled));
  asio::io_context after;
  EXPECT_EQ(run_on(after, invoker.invoke(question(), 1)).text, "fine");
  // The count is unchanged although the last call ran on a new io_context, so it used a connection
  // left over from the threaded part.
  EXPECT_EQ(accepted(server), opened);
}

}  // namespace
}  // namespace quor_skill::inference
