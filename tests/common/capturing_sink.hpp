// tests/common/capturing_sink.hpp
//
// An spdlog sink that keeps every record, for tests that check what a module
// logs:
//
//   auto sink = quor_skill::testing::CapturingSink::attach("quor_skill.loader.local");
//   ...;
//   EXPECT_EQ(sink->records().at(0).level, spdlog::level::warn);
//   sink.detach();   // or let the guard do it
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "quor_skill/support/logging.hpp"

namespace quor_skill::testing {

struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;  // the formatted message, without pattern decorations
};

class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Adds a new sink to the module's logger and lowers the logger's level to
  // trace, so every record reaches it; the returned guard undoes both.
  class Attachment {
   public:
    Attachment(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<CapturingSink> sink)
        : logger_(std::move(logger)), sink_(std::move(sink)), saved_level_(logger_->level()) {
      logger_->sinks().push_back(sink_);
      logger_->set_level(spdlog::level::trace);
    }
    ~Attachment() { detach(); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    void detach() {
      if (!logger_) return;
      auto& sinks = logger_->sinks();
      std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
      logger_->set_level(saved_level_);
      logger_.reset();
    }
    CapturingSink* operator->() const { return sink_.get(); }
    CapturingSink& operator*() const { return *sink_; }

   private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CapturingSink> sink_;
    spdlog::level::level_enum saved_level_;
  };

  static Attachment attach(std::string_view module) {
    return Attachment(module_logger(module), std::make_shared<CapturingSink>());
  }

  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Just the messages, in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

}  // namespace quor_skill::testing
