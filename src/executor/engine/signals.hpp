// The engine's internal failure signals: exception types by which the steps
// below the run loop end a run with a normalised outcome. None leaves the
// engine; the run loop turns each into a terminal status, one terminal event
// and one result. They derive from std::exception (never from the host's
// task cancellation, `asio::system_error` with `operation_aborted`), so a
// handler for ordinary errors that tests for cancellation first lets task
// cancellation by.
//
//   throw TerminalFailure(TerminalStatus::TOOL_ERROR, SkillError{"capability_output_invalid", "..."});
//   catch (const TerminalFailure& failure) { ... failure.status ... failure.error ... }
//   // a PolicyDenied is caught by every handler of TerminalFailure
#pragma once

#include <exception>
#include <stdexcept>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill::executor::engine {

// The wait budget of one child operation was spent before it completed or
// could start. Empty text.
class OperationDeadline : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The run's elapsed-time budget is spent. `what()` is the error's message.
// The cause, when set, is the failure it replaces (an OperationDeadline); it
// is for diagnostics only and reaches no event, result or log.
class DeadlineExpired : public std::runtime_error, public Caused {
 public:
  DeadlineExpired(contracts::TerminalStatus status, contracts::SkillError error)
      : std::runtime_error(error.message), status(status), error(std::move(error)) {}

  contracts::TerminalStatus status;
  contracts::SkillError error;
};

// A step found an outcome that ends the run with exactly this status and
// error. `what()` is the error's message. The cause, when set, is the failure
// it replaces (say, the model runtime's own error); for diagnostics only.
class TerminalFailure : public std::runtime_error, public Caused {
 public:
  TerminalFailure(contracts::TerminalStatus status, contracts::SkillError error)
      : std::runtime_error(error.message), status(status), error(std::move(error)) {}

  contracts::TerminalStatus status;
  contracts::SkillError error;
};

// The run's capabilities, or a batch of tool calls, failed admission before
// any call of the batch ran. Always carries TerminalStatus::POLICY_DENIED.
class PolicyDenied : public TerminalFailure {
 public:
  explicit PolicyDenied(contracts::SkillError error)
      : TerminalFailure(contracts::TerminalStatus::POLICY_DENIED, std::move(error)) {}
};

// The caller's cancellation token was observed. `scheduled` is true only
// when the token fired while a started child operation was running. Empty
// text.
class RunCancelled : public std::exception {
 public:
  explicit RunCancelled(bool scheduled = false) : scheduled(scheduled) {}
  const char* what() const noexcept override { return ""; }

  bool scheduled;
};

}  // namespace quor_skill::executor::engine
