// Many runs at once on one io_context run by several threads, each run on a
// strand of its own, with runtimes that answer at once, after a timer, from a
// worker thread, or ignore their cancellation, and each run stopped at a
// random moment: by its token, by cancelling its consumer, or by closing or
// dropping its stream. ThreadSanitizer sees here what a single-threaded loop
// never shows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <gtest/gtest.h>

#include "executor/run_fixtures.hpp"
#include "quor_skill/executor/engine.hpp"
#include "quor_skill/support/task.hpp"
#include "support/worker.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using std::chrono::microseconds;

// How a runtime answers.
enum class Answer { AT_ONCE, AFTER_TIMER, ON_WORKER, DEAF };
// How a run is stopped, if at all.
enum class Stop { NONE, TOKEN, CONSUMER, CLOSE, DROP };

asio::awaitable<void> answer_delay(Answer how, microseconds wait) {
  switch (how) {
    case Answer::AT_ONCE:
      co_return;
    case Answer::AFTER_TIMER:
      co_await sleep_for(wait);
      co_return;
    case Answer::ON_WORKER: {
      // Blocks its worker thread in small steps until done or stopped.
      auto work = [wait](std::stop_token stop) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(50us);
        }
      };
      auto blocking = run_in_thread_cancellable(std::move(work));
      co_await std::move(blocking);
      co_return;
    }
    case Answer::DEAF:
      co_await ignore_cancellation();
      co_await sleep_for(wait);
      co_return;
  }
}

asio::awaitable<ModelReplyData> model_answer(Answer how, microseconds wait, ModelReplyData reply) {
  auto delay = answer_delay(how, wait);
  co_await std::move(delay);
  co_return reply;
}

asio::awaitable<ToolReceiptData> tool_answer(Answer how, microseconds wait, ToolReceiptData receipt) {
  auto delay = answer_delay(how, wait);
  co_await std::move(delay);
  co_return receipt;
}

// One run's script and what became of it. Everything but `ended` is touched
// on the run's strand only, and read once the loop's threads have joined.
struct ScriptedRun {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  EventToken token;
  Stop stop = Stop::NONE;
  std::size_t stop_after_items = 1;  // close or drop after this many items
  microseconds stop_at{0};           // token or consumer: after this long

  std::shared_ptr<Task<void>> consumer;
  std::atomic<int> ended = 0;  // the consumer's done callbacks
  std::vector<RunItem> items;
  bool aborted = false;
  std::string failure;
};

template <class Enum>
Enum pick(std::mt19937& random, std::initializer_list<Enum> values) {
  std::uniform_int_distribution<std::size_t> index(0, values.size() - 1);
  return *(values.begin() + index(random));
}

microseconds some_time(std::mt19937& random, int max_us) {
  return microseconds(std::uniform_int_distribution<int>(0, max_us)(random));
}

void script(ScriptedRun& run, std::mt19937& random, const std::string& request_id) {
  const Answer model_how = pick(random, {Answer::AT_ONCE, Answer::AFTER_TIMER, Answer::ON_WORKER, Answer::DEAF});
  const Answer tool_how = pick(random, {Answer::AT_ONCE, Answer::AFTER_TIMER, Answer::ON_WORKER, Answer::DEAF});
  const Answer cleanup_how = pick(random, {Answer::AT_ONCE, Answer::AFTER_TIMER, Answer::ON_WORKER, Answer::DEAF});
  const microseconds model_wait = some_time(random, 2000);
  const microseconds tool_wait = some_time(random, 2000);
  const microseconds cleanup_wait = some_time(random, 2000);

  std::vector<ToolCallData> calls;
  const int call_count = std::uniform_int_distribution<int>(0, 2)(random);
  for (int i = 0; i < call_count; ++i) calls.push_back(tool_call(request_id + "-c" + std::to_string(i)));
  run.model->turns.push_back([model_how, model_wait, calls](std::shared_ptr<ModelCall>) {
    return model_answer(model_how, model_wait, ModelReplyData{.text = "working", .tool_calls = calls});
  });
  run.model->fallback = [model_how, model_wait](std::shared_ptr<ModelCall>) {
    return model_answer(model_how, model_wait, ModelReplyData{.text = "done"});
  };
  run.tools->handler = [tool_how, tool_wait](const ToolCallData& call, const ToolContext&) {
    return tool_answer(tool_how, tool_wait, ok_receipt(call, "demo", Json{{"echo", call.arguments}}));
  };
  run.tools->cleaning = [cleanup_how, cleanup_wait] { return answer_delay(cleanup_how, cleanup_wait); };

  run.stop = pick(random, {Stop::NONE, Stop::TOKEN, Stop::CONSUMER, Stop::CLOSE, Stop::DROP});
  run.stop_after_items = std::uniform_int_distribution<std::size_t>(1, 4)(random);
  run.stop_at = some_time(random, 4000);
}

SkillRunRequestData request_for(std::mt19937& random, const std::string& request_id) {
  SkillRunRequestData request = run_request();
  request.request_id = request_id;
  // Mostly roomy; sometimes the deadline or the cleanup bound falls inside
  // the run.
  request.limits.timeout_seconds = std::bernoulli_distribution(0.2)(random) ? 0.003 : 30.0;
  request.limits.cleanup_seconds = std::bernoulli_distribution(0.2)(random) ? 0.001 : 5.0;
  return request;
}

asio::awaitable<void> consume(RunStream stream, ScriptedRun* run) {
  try {
    for (;;) {
      if ((run->stop == Stop::CLOSE || run->stop == Stop::DROP) && run->items.size() == run->stop_after_items) {
        if (run->stop == Stop::CLOSE) {
          auto closing = stream.close();
          co_await std::move(closing);
        } else {
          RunStream dropped = std::move(stream);
        }
        co_return;
      }
      auto pulling = stream.next();
      std::optional<RunItem> item = co_await std::move(pulling);
      if (!item) co_return;
      run->items.push_back(std::move(*item));
    }
  } catch (const asio::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      run->aborted = true;
    } else {
      run->failure = error.what();
    }
  } catch (const std::exception& error) {
    run->failure = error.what();
  }
}

// Stops the run from its own strand once `stop_at` has passed.
asio::awaitable<void> stop_later(ScriptedRun* run) {
  co_await sleep_for(run->stop_at);
  if (run->stop == Stop::TOKEN) {
    run->token.event->set();
  } else if (!run->consumer->done()) {
    run->consumer->cancel();
  }
}

// What every run's items must show: sequences rising from 1 without gaps,
// and at most one terminal event, directly before the result, which comes
// last. Returns whether the run delivered its result.
bool check_items(const ScriptedRun& run) {
  bool result_seen = false;
  int terminal_events = 0;
  for (std::size_t i = 0; i < run.items.size(); ++i) {
    if (const auto* event = std::get_if<SkillEventData>(&run.items[i])) {
      EXPECT_FALSE(result_seen) << "an event after the result";
      EXPECT_EQ(event->sequence, static_cast<long long>(i) + 1);
      if (event->terminal) {
        ++terminal_events;
        const bool result_follows =
            i + 1 < run.items.size() && std::holds_alternative<SkillRunResultData>(run.items[i + 1]);
        EXPECT_TRUE(result_follows || run.stop == Stop::CLOSE || run.stop == Stop::DROP)
            << "the terminal event is not followed by the result";
      }
    } else {
      EXPECT_FALSE(result_seen) << "a second result";
      EXPECT_EQ(terminal_events, 1) << "a result without its terminal event";
      result_seen = true;
    }
  }
  EXPECT_LE(terminal_events, 1);
  return result_seen;
}

// Runs `runs` on `io` with THREADS threads; fails instead of hanging when the
// loop has not run dry within the bound.
void run_threaded(asio::io_context& io, int threads, std::chrono::seconds bound) {
  std::mutex mutex;
  std::condition_variable all_done;
  int running = threads;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      io.run();
      std::lock_guard lock(mutex);
      if (--running == 0) all_done.notify_one();
    });
  }
  bool finished;
  {
    std::unique_lock lock(mutex);
    finished = all_done.wait_for(lock, bound, [&] { return running == 0; });
  }
  if (!finished) io.stop();
  for (auto& thread : pool) thread.join();
  ASSERT_TRUE(finished) << "the runs did not end within " << bound.count() << " s";
}

TEST(ThreadedRuns, EveryRunEndsOnceWithItsCleanupOnceOnAnIoContextRunByFourThreads) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 4;
  constexpr int RUNS = 100;
  for (int round = 0; round < ROUNDS; ++round) {
    const unsigned seed = 20240 + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    asio::io_context io(THREADS);
    std::vector<std::unique_ptr<ScriptedRun>> runs;
    for (int i = 0; i < RUNS; ++i) {
      auto run = std::make_unique<ScriptedRun>();
      const std::string request_id = "r" + std::to_string(i);
      script(*run, random, request_id);
      SkillExecutor executor(run->model, run->tools);
      RunStream stream = executor.run(request_for(random, request_id), run->token.token);
      const auto strand = asio::make_strand(io);
      run->consumer = spawn_task(strand, consume(std::move(stream), run.get()));
      run->consumer->add_done_callback([raw = run.get()](const std::shared_ptr<TaskBase>&) { ++raw->ended; });
      if (run->stop == Stop::TOKEN || run->stop == Stop::CONSUMER) {
        spawn_task(strand, stop_later(run.get()));
      }
      runs.push_back(std::move(run));
    }
    run_threaded(io, THREADS, std::chrono::seconds(120));

    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ScriptedRun& run = *runs[i];
      SCOPED_TRACE("run r" + std::to_string(i) + ", stop " + std::to_string(static_cast<int>(run.stop)));
      EXPECT_EQ(run.ended, 1) << "the run's consumer ends exactly once";
      EXPECT_EQ(run.failure, "");
      const bool delivered = check_items(run);
      if (run.aborted) {
        EXPECT_EQ(run.stop, Stop::CONSUMER) << "only a cancelled consumer ends without a result";
        EXPECT_FALSE(delivered);
      } else if (run.stop == Stop::NONE || run.stop == Stop::TOKEN || run.stop == Stop::CONSUMER) {
        EXPECT_TRUE(delivered) << "a run that was not closed ends with its result";
      }
      EXPECT_EQ(run.tools->cleanups.size(), 1u) << "the cleanup runs once";
      // Everything the run and its detached children held is gone.
      EXPECT_EQ(run.model.use_count(), 1);
      EXPECT_EQ(run.tools.use_count(), 1);
    }
  }
}

}  // namespace
}  // namespace quor_skill::executor::engine
