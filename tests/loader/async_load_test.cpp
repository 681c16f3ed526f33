/*
 * Runs skill loads and scans on worker threads while the test drives an asio loop, and checks how
 * each ends: with a value, with the loader's own LoadError, with asio's operation_aborted, or not
 * at all when the loop is destroyed first. The tests write skills into a temporary tree and start
 * a coroutine with spawn, whose completion handler fills an Outcome that is read once the loop has
 * run. To cancel at a known moment, a parser hook or an overridden load_sync holds the worker
 * until the signal has been emitted. Descriptor counts taken before and after show whether an
 * interrupted load closed what it had opened.
 */
#include "loader/local/provider_async.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_tree.hpp"
#include "loader/local/skill_md.hpp"
#include "support/worker.hpp"

namespace quor_skill::loader::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quor_skill::testing::open_descriptor_count;

// The name goes into the front matter, the heading and the description, so "alpha" yields "The
// alpha skill.", the text the scan test expects back.
std::string skill_md(const std::string& name) {
  return "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\n# " + name + "\n\nDo it.\n";
}

// How a spawned coroutine ended.
template <typename T>
struct Outcome {
  // Stays false if the handler is destroyed without being called, which is how the test that
  // destroys the io_context tells the two apart.
  bool finished = false;
  // True just for an asio::system_error carrying operation_aborted. A LoadError with the code
  // "cancelled" would leave it false, so a test that expects it also proves the worker's own error
  // was replaced.
  bool aborted = false;
  std::exception_ptr error;
  T value{};
};

// Both `signal` and `out` are captured by reference and must outlive the coroutine. A signal has a
// single slot, so concurrent loads need one signal each.
template <typename T>
void spawn(asio::io_context& io, asio::cancellation_signal& signal, asio::awaitable<T> work, Outcome<T>& out) {
  // co_spawn takes the cancellation slot from its completion handler, so binding it here is what
  // lets signal.emit reach whatever the coroutine is awaiting.
  asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, T v) {
                   out.finished = true;
                   // Stored before the error is looked at: on failure this is the default value, a
                   // null document or an empty list, and tests check that nothing partial came
                   // through.
                   out.value = std::move(v);
                   out.error = e;
                   // Rethrowing a null exception_ptr is undefined, so success has to leave here.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     out.aborted = err.code() == asio::error::operation_aborted;
                   } catch (...) {
                   }
                 }));
}

class AsyncLoadTest : public ::testing::Test {
 protected:
  void skill(const std::string& name) const { testing::write_file(root_ + "/" + name + "/SKILL.md", skill_md(name)); }
  std::string source() const { return "file://" + root_; }

  // A provider whose parser runs `hook` (on the worker thread) before parsing.
  LocalSkillProvider provider_with_hook(std::function<void()> hook) const {
    // Copied into the parser so that the hook adds to the normal lenient parse instead of
    // replacing it. Hooks capture test locals by reference, so those locals must live until the
    // load has ended.
    MetadataParser base = lenient_metadata_parser();
    return LocalSkillProvider({.metadata_parser = [hook = std::move(hook), base](std::string_view content) {
      hook();
      return base(content);
    }});
  }

  testing::TempDir tmp_{"quor-async"};
  // Initialised from tmp_, so it has to stay declared after it.
  const std::string root_ = tmp_.path();
};

using Document = std::shared_ptr<const SkillDocumentData>;
using Candidates = std::vector<SkillCandidate>;

TEST_F(AsyncLoadTest, LoadsTheSameDocumentAsTheBlockingLoad) {
  skill("alpha");
  LocalSkillProvider provider;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Document> out;
  spawn(io, signal, provider.load({.source = source(), .ref = "alpha"}, std::nullopt), out);
  io.run();
  ASSERT_FALSE(out.error);
  // Compares the documents themselves, not the pointers, since the two loads build separate
  // objects.
  EXPECT_EQ(*out.value, *provider.load_sync({.source = source(), .ref = "alpha"}));
}

// A subclass that replaces the blocking pipeline is what `load` runs.
TEST_F(AsyncLoadTest, LoadRunsASubclassesOwnPipeline) {
  struct Counting : LocalSkillProvider {
    // Atomic because load_sync increments it on a worker thread while the test thread reads it;
    // mutable because load_sync is const.
    mutable std::atomic<int> calls = 0;
    std::shared_ptr<const SkillDocumentData> load_sync(const SkillLocatorData& locator,
                                                       std::optional<LoadLimits> limits,
                                                       const std::stop_token* cancel) const override {
      ++calls;
      return LocalSkillProvider::load_sync(locator, limits, cancel);
    }
  };
  skill("alpha");
  Counting provider;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Document> out;
  spawn(io, signal, provider.load_async({.source = source(), .ref = "alpha"}, std::nullopt), out);
  io.run();
  ASSERT_FALSE(out.error);
  EXPECT_EQ(provider.calls, 1);
}

TEST_F(AsyncLoadTest, LoadErrorPassesThroughUnchanged) {
  skill("alpha");
  LocalSkillProvider provider;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Document> out;
  spawn(io, signal, provider.load_async({.source = source(), .ref = "missing"}, LoadLimits{}), out);
  io.run();
  // Must stop the test on failure, because the rethrow below needs a non-null error. An exception
  // of another type would escape the try block and fail the test as well.
  ASSERT_TRUE(out.error);
  try {
    std::rethrow_exception(out.error);
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "missing_file");
    EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_DIRECTORY);
    EXPECT_EQ(std::string(e.what()), "Skill directory not found: " + root_ + "/missing");
  }
}

TEST_F(AsyncLoadTest, CancellationBeforeStartNeverStartsALoad) {
  skill("alpha");
  std::atomic<int> parsed = 0;
  LocalSkillProvider provider = provider_with_hook([&] { ++parsed; });
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Document> out;
  // The captures live in this closure and not in the coroutine frame, so the lambda has to be a
  // named object that outlives the coroutine it returns.
  auto body = [&]() -> asio::awaitable<Document> {
    // Serves just as a place to be suspended when the signal arrives. Cancelling ends the wait at
    // once, so the ten seconds never pass.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
    }
    // A named locator: GCC 12 destroys a braced temporary of a co_await
    // expression twice.
    const SkillLocatorData locator{.source = source(), .ref = "alpha"};
    // The abort swallowed above leaves the coroutine's cancellation state set, so this await must
    // end in operation_aborted without the parser ever running.
    co_return co_await load_in_worker(provider, locator, std::nullopt);
  };
  spawn(io, signal, body(), out);
  // Runs the coroutine up to its timer wait without blocking, so the signal finds that wait in
  // place. The descriptor count comes after it, so that whatever the loop opened for the timer is
  // in the baseline.
  io.poll();
  const int before = open_descriptor_count();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(parsed, 0);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(AsyncLoadTest, CancellationDuringALoadWaitsForItsCleanupAndEndsOnce) {
  skill("alpha");
  asio::io_context io;
  asio::cancellation_signal signal;
  int held = 0;
  LocalSkillProvider provider = provider_with_hook([&] {
    held = open_descriptor_count();
    // Cancel twice from the loop thread while the load holds its descriptors.
    std::promise<void> emitted;
    // The hook runs on the worker, but a cancellation_signal may not be emitted while another
    // thread uses it, so the emission is posted to the thread that runs the loop.
    asio::post(io, [&] {
      signal.emit(asio::cancellation_type::terminal);
      signal.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    // Keeps the worker inside the parser until both emissions are done, so the load cannot finish
    // first. It depends on io.run being active on the test thread; otherwise the worker would wait
    // for good.
    emitted.get_future().wait();
  });
  Outcome<Document> out;
  const int before = open_descriptor_count();
  spawn(io, signal, provider.load({.source = source(), .ref = "alpha"}, std::nullopt), out);
  io.run();
  EXPECT_TRUE(out.finished);
  EXPECT_TRUE(out.aborted) << "the worker's cancelled LoadError never reaches the caller";
  EXPECT_EQ(out.value, nullptr);
  // A difference of two also shows that the descriptor of SKILL.md itself was closed before its
  // content was parsed.
  EXPECT_EQ(held, before + 2) << "the root and the skill directory were held";
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(AsyncLoadTest, ScanCancelledDuringTheThirdReadClosesBothDescriptors) {
  for (const char* name : {"a-skill", "b-skill", "c-skill", "d-skill"}) skill(name);
  asio::io_context io;
  asio::cancellation_signal signal;
  int reads = 0;
  int held = 0;
  LocalSkillProvider provider = provider_with_hook([&] {
    // The first two candidates parse normally, so the scan already has results in hand when the
    // third one cancels it. That is what makes the empty list below meaningful.
    if (++reads != 3) return;
    held = open_descriptor_count();
    std::promise<void> emitted;
    asio::post(io, [&] {
      signal.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  });
  Outcome<Candidates> out;
  const int before = open_descriptor_count();
  // No directory is called "x-skill", so the excluded ref removes nothing and all four skills are
  // due to be read.
  spawn(io, signal, scan_available_skills_async(provider, source(), "x-skill", std::nullopt), out);
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_TRUE(out.value.empty()) << "no partial list";
  // The count stays at three because the stop is noticed before d-skill is read.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(held, before + 2) << "the root and the third candidate were held";
  EXPECT_EQ(open_descriptor_count(), before);
}

// Of five directories one survives: beta is the excluded ref, gamma is refused by the platform
// matcher, broken has front matter that does not parse, and empty-body has nothing after its
// closing dashes.
TEST_F(AsyncLoadTest, ScanUsesTheProvidersValidationAndLeavesOutTheRef) {
  skill("alpha");
  skill("beta");
  skill("gamma");
  fs::create_directories(root_ + "/broken");
  std::ofstream(root_ + "/broken/SKILL.md") << "---\nname: [unclosed\n---\nbody\n";
  fs::create_directories(root_ + "/empty-body");
  std::ofstream(root_ + "/empty-body/SKILL.md") << "---\nname: empty-body\ndescription: x\n---\n";
  LocalSkillProvider provider({.platform_matcher = [](const Json& fm) { return fm.value("name", "") != "gamma"; }});
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Candidates> out;
  spawn(io, signal, scan_available_skills_async(provider, source(), "beta", std::nullopt), out);
  io.run();
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.value.size(), 1u);
  EXPECT_EQ(out.value[0], (SkillCandidate{.name = "alpha", .description = "The alpha skill.",
                                          .skill_path = root_ + "/alpha"}));
}

TEST_F(AsyncLoadTest, DestroyingTheIoContextDuringALoadIsClean) {
  skill("alpha");
  std::atomic<bool> entered = false;
  LocalSkillProvider provider = provider_with_hook([&] {
    entered = true;
    // Keeps the load in progress while the test leaves the scope, so the shutdown meets a busy
    // worker.
    std::this_thread::sleep_for(50ms);
  });
  // Declared outside the scope because the handler refers to it for as long as the io_context
  // exists.
  Outcome<Document> out;
  {
    asio::io_context io;
    asio::cancellation_signal signal;
    spawn(io, signal, provider.load({.source = source(), .ref = "alpha"}, std::nullopt), out);
    while (!entered) io.run_for(1ms);
    // Leaving the scope shuts the pool down: the load is stopped and joined.
  }
  EXPECT_FALSE(out.finished);
}

// A run loop may cancel a load, give it one pass and drop its provider while
// the worker is still inside the provider: the worker keeps it alive.
TEST_F(AsyncLoadTest, AProviderDroppedDuringACancelledLoadLivesUntilItsWorkerEnds) {
  struct Gated : LocalSkillProvider {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool>* destroyed;
    Gated(std::shared_future<void> r, std::atomic<bool>* d) : release(std::move(r)), destroyed(d) {}
    // Writes through a pointer to a flag owned by the test, since the provider's own members are
    // gone by the time the test looks.
    ~Gated() override { *destroyed = true; }
    std::shared_ptr<const SkillDocumentData> load_sync(const SkillLocatorData& locator,
                                                       std::optional<LoadLimits> limits,
                                                       const std::stop_token* cancel) const override {
      // load_sync is const but set_value is not; the cast is valid because the object itself was
      // not created const. A second load on the same Gated would throw here, as a promise can be
      // set once.
      const_cast<std::promise<void>&>(entered).set_value();
      release.wait();  // ignores the stop, as a long blocking step would
      return LocalSkillProvider::load_sync(locator, limits, cancel);
    }
  };
  skill("alpha");
  std::promise<void> release;
  std::atomic<bool> destroyed = false;
  auto provider = std::make_shared<Gated>(release.get_future().share(), &destroyed);
  auto entered = provider->entered.get_future();
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome<Document> out;
  spawn(io, signal, provider->load({.source = source(), .ref = "alpha"}, std::nullopt), out);
  // Starts the coroutine so that it hands the load to a worker. Without this pass nothing would
  // enter load_sync and the wait below would never return.
  io.poll();
  entered.wait();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  // Drops the test's own reference while the worker is still blocked in load_sync, so a provider
  // that is still alive must be held by the load.
  provider.reset();
  EXPECT_FALSE(destroyed) << "the worker still holds the provider";
  // Has to come before io.run, which would otherwise wait for a worker that is itself waiting for
  // this promise.
  release.set_value();
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_TRUE(destroyed);
}


// Lowers this process's descriptor limit while it lives.
class DescriptorLimit {
 public:
  // Lowers the soft limit and leaves the hard one alone, so the destructor may raise it again
  // without privileges. Descriptors already open stay open; just new ones are refused.
  explicit DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when the first of the two is destroyed, too early for the
  // other.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// Descriptors run out while 300 loads run at once on 32 workers, completed
// on an io_context run by four threads: each load still ends with its
// document or exactly one LoadError, and nothing stays open.
TEST_F(AsyncLoadTest, ExhaustedDescriptorsEndEveryLoadWithItsDocumentOrOneLoadError) {
  constexpr int SKILLS = 8;
  constexpr int LOADS = 300;
  for (int i = 0; i < SKILLS; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    skill(name);
    for (int d = 0; d < 12; ++d) testing::write_file(root_ + "/" + name + "/d" + std::to_string(d) + "/e/f.txt", "x");
  }
  auto provider = std::make_shared<LocalSkillProvider>();
  struct Round {
    int loaded = 0;
    int exhausted = 0;  // failures that name "Too many open files"
    std::vector<std::string> not_load_errors;
  };
  auto run_round = [&] {
    asio::io_context io;
    // Set before the first load is spawned. The pool is a service of this io_context, so each
    // round starts with its own.
    asio::use_service<WorkerPool>(io).set_max_threads(32);
    // Both vectors get their full size up front because the handlers keep references to their
    // elements; growing them later would leave those dangling.
    std::vector<Outcome<Document>> outs(LOADS);
    std::vector<asio::cancellation_signal> signals(LOADS);
    for (int i = 0; i < LOADS; ++i) {
      const SkillLocatorData locator{.source = source(), .ref = "skill-" + std::to_string(i % SKILLS)};
      spawn(io, signals[i], provider->load(locator, std::nullopt), outs[i]);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
    // The calling thread is the fourth to run the loop. The outcomes are read after the joins,
    // when no handler can still be writing to them.
    io.run();
    for (std::thread& t : threads) t.join();
    Round round;
    for (const Outcome<Document>& out : outs) {
      if (!out.error) {
        round.loaded += out.finished && out.value != nullptr;
        continue;
      }
      try {
        std::rethrow_exception(out.error);
      } catch (const LoadError& e) {
        const std::string message = e.what();
        // A LoadError about something else is counted nowhere, so it makes loaded plus exhausted
        // fall short of 300 and fails the final sum.
        round.exhausted += message.find("[Errno 24] Too many open files") != std::string::npos;
        // A directory open that fails for any reason but a missing entry or
        // a non-directory is reported as unsafe, exhaustion included.
        if (message.starts_with("Cannot safely open Skill directory: ")) {
          EXPECT_EQ(e.code(), "symlink_escape") << message;
        }
      } catch (const std::exception& e) {
        round.not_load_errors.push_back(e.what());
      }
    }
    return round;
  };
  // The first round, within the usual limit, loads everything; it also lets
  // the sanitizers see every type of these paths before descriptors run out
  // (UBSan's vptr check probes memory through a pipe, and reports a false
  // "invalid vptr" when no descriptor is left for it).
  const Round usual = run_round();
  EXPECT_EQ(usual.loaded, LOADS);
  // Takes the failure path once under the usual limit, so its types have been seen too before
  // descriptors run short.
  EXPECT_THROW(provider->load_sync({.source = source(), .ref = "missing"}), LoadError);

  const int before = open_descriptor_count();
  Round starved;
  {
    // A load holds at least its root and its skill directory, so 32 busy workers want 64
    // descriptors on top of those the process already has open, more than this limit allows.
    const DescriptorLimit limit(64);
    starved = run_round();
  }
  EXPECT_EQ(starved.not_load_errors, std::vector<std::string>{});
  EXPECT_GT(starved.exhausted, 0) << "descriptors never ran out";
  EXPECT_EQ(starved.loaded + starved.exhausted, LOADS) << "every other failure is about descriptors";
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace quor_skill::loader::detail
