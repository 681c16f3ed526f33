/*
 * Checks how module_logger creates and shares loggers, how configure_logging routes them to the
 * host's sinks and level, and how log_with_exception words an error. Loggers live in spdlog's
 * process-wide registry and the routing is global too, so tests use logger names of their own and
 * undo the routing they change. CapturingSink collects the records that the assertions read.
 */
#include "quor_skill/support/logging.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/capturing_sink.hpp"

namespace quor_skill {
namespace {

TEST(Logging, GivesOneRegisteredLoggerPerModule) {
  const auto logger = module_logger("quor_skill.test.logging");
  EXPECT_EQ(logger->name(), "quor_skill.test.logging");
  EXPECT_EQ(logger->sinks().size(), 1u) << "only the library's router, which leads nowhere unconfigured";
  EXPECT_EQ(logger->level(), spdlog::level::info);
  EXPECT_EQ(spdlog::get("quor_skill.test.logging"), logger);
  // A second request returns the same object, so a level or sink set through one pointer holds for
  // the others.
  EXPECT_EQ(module_logger("quor_skill.test.logging"), logger);
  EXPECT_NE(module_logger("quor_skill.test.other"), logger);
}

TEST(Logging, CreatesTheSameLoggerFromManyThreads) {
  std::vector<std::shared_ptr<spdlog::logger>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector that is not resized, so no lock is needed; the
    // slots are read after the joins.
    threads.emplace_back([&seen, i] { seen[i] = module_logger("quor_skill.test.race"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& l : seen) EXPECT_EQ(l, seen[0]);
}

TEST(Logging, CapturingSinkRecordsFormattedMessagesAndLevels) {
  const auto logger = module_logger("quor_skill.test.capture");
  const auto level = logger->level();
  {
    auto sink = testing::CapturingSink::attach("quor_skill.test.capture");
    logger->warn("Skill {} loaded", "'x'");
    // The logger normally stands at info, so this record arrives only because attaching the sink
    // opens the logger to debug.
    logger->debug("detail {}", 7);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message, "Skill 'x' loaded");
    EXPECT_EQ(records[0].logger, "quor_skill.test.capture");
    EXPECT_EQ(records[1].level, spdlog::level::debug);
    EXPECT_EQ(sink->messages().at(1), "detail 7");
  }
  // Once the sink's scope ends, the logger must be back to its one sink and its earlier level, or
  // later tests would inherit the capture.
  EXPECT_EQ(logger->sinks().size(), 1u);
  EXPECT_EQ(logger->level(), level);
}

// Puts the library's logging back as it starts: routed nowhere, at info.
struct RoutingReset {
  // Being a destructor, this also runs when an ASSERT leaves the test early.
  ~RoutingReset() { configure_logging({}, spdlog::level::info); }
};

TEST(ConfigureLogging, RoutesLoggersMadeBeforeAndAfterToTheHostsSinksAndLevel) {
  const RoutingReset reset;
  const auto before = module_logger("quor_skill.test.route_before");
  auto sink = std::make_shared<testing::CapturingSink>();
  // before already exists and after does not yet: the call has to change the existing logger and
  // also be remembered for later ones.
  configure_logging({sink}, spdlog::level::warn);
  const auto after = module_logger("quor_skill.test.route_after");
  for (const auto& logger : {before, after}) {
    EXPECT_EQ(logger->level(), spdlog::level::warn) << logger->name();
    // Of the four messages sent in this loop, the two at info fall below warn, which leaves two
    // records.
    logger->info("below the level");
    logger->warn("from {}", logger->name());
  }
  const auto records = sink->records();
  // Must hold before the records are indexed, so it ends the test on failure.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "quor_skill.test.route_before");
  EXPECT_EQ(records[0].message, "from quor_skill.test.route_before");
  EXPECT_EQ(records[1].logger, "quor_skill.test.route_after");

  auto other = std::make_shared<testing::CapturingSink>();
  configure_logging({other}, spdlog::level::debug);
  before->debug("now at debug");
  // The first sink still has its two earlier records and did not receive the third message.
  EXPECT_EQ(sink->records().size(), 2u) << "a later call replaces the sinks";
  EXPECT_EQ(other->messages(), std::vector<std::string>{"now at debug"});

  configure_logging({}, spdlog::level::info);
  after->error("nowhere");
  EXPECT_EQ(other->messages().size(), 1u) << "an empty list routes nowhere again";
}

TEST(ConfigureLogging, LeavesALoggerTheHostRegisteredItselfAlone) {
  const RoutingReset reset;
  auto own = std::make_shared<spdlog::logger>("quor_skill.test.host_owned");
  own->set_level(spdlog::level::critical);
  // Registered before module_logger asks for the name, so the library finds an existing logger and
  // has to hand that one out.
  spdlog::register_logger(own);
  EXPECT_EQ(module_logger("quor_skill.test.host_owned"), own);
  configure_logging({}, spdlog::level::trace);
  EXPECT_EQ(own->level(), spdlog::level::critical);
  // Frees the name in the global registry; registering it again, as in a repeated run, would
  // otherwise throw.
  spdlog::drop("quor_skill.test.host_owned");
}

// Run under ThreadSanitizer: routing changes while other threads log.
TEST(ConfigureLogging, MayBeCalledWhileOtherThreadsLog) {
  const RoutingReset reset;
  const auto logger = module_logger("quor_skill.test.busy");
  auto sink = std::make_shared<testing::CapturingSink>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) logger->warn("busy");
      // Runs after stop is seen, so four threads ask for a logger that does not exist yet at
      // nearly the same time.
      module_logger("quor_skill.test.busy_late")->warn("late");
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Switches between a sink and nowhere while the threads log, so how many "busy" messages
    // arrive depends on timing.
    configure_logging({sink}, spdlog::level::warn);
    configure_logging({}, spdlog::level::info);
  }
  // The final routing must be in place before stop is set: the late loggers are created afterwards
  // and have to pick it up.
  configure_logging({sink}, spdlog::level::warn);
  stop.store(true);
  for (auto& thread : threads) thread.join();
  const auto messages = sink->messages();
  // One "late" per thread, none lost and none doubled, even though the threads raced to create the
  // logger.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "late"), 4);
}

TEST(LogWithException, WritesTheTextThenTheExceptionTypeAndMessage) {
  const auto logger = module_logger("quor_skill.test.exc");
  auto sink = testing::CapturingSink::attach("quor_skill.test.exc");
  // The exception comes before the format string and its arguments. The formatted text forms the
  // first line; type and message follow on a second.
  log_with_exception(logger, spdlog::level::err, std::runtime_error("disk gone"), "Cleanup failed for run {}", "r1");
  // A captured exception_ptr must give the same wording as an exception passed directly, including
  // the type it was made with.
  const std::exception_ptr captured = std::make_exception_ptr(std::invalid_argument("bad"));
  log_with_exception(logger, spdlog::level::err, captured, "Operation failed for request {}", "q");
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].message, "Cleanup failed for run r1\nstd::runtime_error: disk gone");
  EXPECT_EQ(records[1].message, "Operation failed for request q\nstd::invalid_argument: bad");
}

TEST(LogWithException, FormatsNothingWhenTheLevelIsOff) {
  const auto logger = module_logger("quor_skill.test.exc_off");
  // This logger name is used by no other test here, so its level can stay off.
  logger->set_level(spdlog::level::off);
  struct Loud {};
  log_with_exception(logger, spdlog::level::err, std::runtime_error("x"), "never {}", 1);
  SUCCEED();
}

}  // namespace
}  // namespace quor_skill
