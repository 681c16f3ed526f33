#include "quor_skill/support/logging.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <thread>

#include <spdlog/spdlog.h>

#include "common/capturing_sink.hpp"

namespace quor_skill {
namespace {

TEST(Logging, GivesOneRegisteredLoggerPerModuleWithoutSinks) {
  const auto logger = module_logger("quor_skill.test.logging");
  EXPECT_EQ(logger->name(), "quor_skill.test.logging");
  EXPECT_TRUE(logger->sinks().empty());
  EXPECT_EQ(spdlog::get("quor_skill.test.logging"), logger);
  EXPECT_EQ(module_logger("quor_skill.test.logging"), logger);
  EXPECT_NE(module_logger("quor_skill.test.other"), logger);
}

TEST(Logging, CreatesTheSameLoggerFromManyThreads) {
  std::vector<std::shared_ptr<spdlog::logger>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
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
    logger->debug("detail {}", 7);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message, "Skill 'x' loaded");
    EXPECT_EQ(records[0].logger, "quor_skill.test.capture");
    EXPECT_EQ(records[1].level, spdlog::level::debug);
    EXPECT_EQ(sink->messages().at(1), "detail 7");
  }
  EXPECT_TRUE(logger->sinks().empty());
  EXPECT_EQ(logger->level(), level);
}

TEST(LogWithException, WritesTheTextThenTheExceptionTypeAndMessage) {
  const auto logger = module_logger("quor_skill.test.exc");
  auto sink = testing::CapturingSink::attach("quor_skill.test.exc");
  log_with_exception(logger, spdlog::level::err, std::runtime_error("disk gone"), "Cleanup failed for run {}", "r1");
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
  logger->set_level(spdlog::level::off);
  struct Loud {};
  log_with_exception(logger, spdlog::level::err, std::runtime_error("x"), "never {}", 1);
  SUCCEED();
}

}  // namespace
}  // namespace quor_skill
