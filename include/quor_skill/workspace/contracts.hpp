// quor_skill/workspace/contracts.hpp
//
// The workspace's typed contracts: its failure type, the per-run policy that
// bounds one isolated workspace, and the two interfaces through which a caller
// gives the workspace a sandbox. Nothing here depends on a sandbox library.
//
// A policy fails closed: construction refuses every bad value with a
// `WorkspaceError` of code "workspace_policy_denied", so no partly checked
// policy ever exists.
//
//   WorkspacePolicy policy;                              // the seven defaults
//   WorkspacePolicy tight({.max_files = 10, .command_timeout_seconds = 5});
//   auto parsed = WorkspacePolicy::from_mapping(context.workspace_policy);
//   parsed == WorkspacePolicy::from_mapping(parsed.to_mapping());  // true
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/support/json.hpp"

namespace quor_skill::workspace::contracts {

// A workspace failure: a stable snake_case code and a fixed, safe English
// message. `what()` is the message alone.
class WorkspaceError : public std::exception {
 public:
  WorkspaceError(std::string code, std::string message);

  const char* what() const noexcept override { return message.c_str(); }

  std::string code;
  std::string message;
};

// An integer policy field. Only integer types convert to it (a `bool` or a
// floating value does not compile), and an unsigned value beyond the signed
// 64-bit range is kept as "beyond range", which validation refuses instead of
// wrapping.
class PolicyInteger {
 public:
  template <class T>
  constexpr PolicyInteger(T value) noexcept {  // NOLINT: implicit by design
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>,
                  "a workspace policy integer takes integer types only");
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value_ = std::numeric_limits<std::int64_t>::max();
      beyond_range_ = true;
    } else {
      value_ = static_cast<std::int64_t>(value);
    }
  }

  constexpr std::int64_t value() const noexcept { return value_; }
  constexpr bool beyond_range() const noexcept { return beyond_range_; }

 private:
  std::int64_t value_ = 0;
  bool beyond_range_ = false;
};

// A number that keeps its kind: an integer stays an integer (and projects to
// JSON as one), a floating value stays floating. A `bool` does not compile.
// Two numbers are equal when their values are (30 equals 30.0).
class PolicyNumber {
 public:
  template <class T>
  constexpr PolicyNumber(T value) noexcept {  // NOLINT: implicit by design
    static_assert((std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool>,
                  "a workspace policy number takes integer or floating types");
    if constexpr (std::is_floating_point_v<T>) {
      value_ = static_cast<double>(value);
    } else if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value_ = static_cast<double>(value);  // far out of any bound; only its size matters
    } else {
      value_ = static_cast<std::int64_t>(value);
    }
  }

  bool is_integer() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  // The value as a double (an integer converted).
  double as_double() const noexcept;
  // The JSON form: an integer or a float, as given.
  Json to_json() const;

  bool operator==(const PolicyNumber& other) const noexcept;

 private:
  std::variant<std::int64_t, double> value_;
};

// The caller-owned resource and execution limits of one isolated workspace,
// immutable after construction.
class WorkspacePolicy {
 public:
  // The seven fields in their order, with their defaults.
  struct Fields {
    PolicyInteger max_files = 100;                  // 1 to 10000
    PolicyInteger max_total_bytes = 10000000;       // 1 or more
    PolicyInteger max_file_bytes = 1000000;         // 1 or more
    PolicyNumber command_timeout_seconds = 20.0;    // finite, > 0 and <= 3600
    PolicyInteger max_command_output_bytes = 100000;  // 1 to 10000000
    std::vector<std::string> environment_allowlist{};  // upper-case identifiers, no name twice
    bool network_access = false;                    // false only
  };

  // The default policy; valid.
  WorkspacePolicy();

  // Validates `fields` in the documented rule order and throws
  // `WorkspaceError` "workspace_policy_denied" with the first failing rule's
  // message ("max_files must be positive.", "Workspace policy exceeds
  // supported bounds.", "command_timeout_seconds is outside supported
  // bounds.", "Environment allowlist names are invalid.", "Environment
  // allowlist names must be unique.", "Network access is disabled in this
  // MVP.").
  explicit WorkspacePolicy(Fields fields);

  // Parses the seven-key policy mapping that travels with a run. Every key
  // must be present and no other: else "Workspace policy must contain exactly
  // the supported fields."; the allowlist must be an array ("Environment
  // allowlist must be a sequence.", tested before any other value); then the
  // values are validated as at construction, JSON kinds included (a boolean
  // or a float is no integer, a string no number, `network_access` must be
  // the boolean false). An integer beyond the signed 64-bit range fails with
  // "Workspace policy exceeds supported bounds.".
  static WorkspacePolicy from_mapping(const Json& policy);

  // The seven-key mapping in field order; the allowlist as an array and the
  // timeout with its own kind.
  Json to_mapping() const;

  std::int64_t max_files() const noexcept { return max_files_; }
  std::int64_t max_total_bytes() const noexcept { return max_total_bytes_; }
  std::int64_t max_file_bytes() const noexcept { return max_file_bytes_; }
  const PolicyNumber& command_timeout_seconds() const noexcept { return command_timeout_seconds_; }
  std::int64_t max_command_output_bytes() const noexcept { return max_command_output_bytes_; }
  const std::vector<std::string>& environment_allowlist() const noexcept { return environment_allowlist_; }
  bool network_access() const noexcept { return network_access_; }

  // All seven fields equal; the allowlist as an ordered sequence.
  bool operator==(const WorkspacePolicy& other) const noexcept;

 private:
  struct Validated;
  explicit WorkspacePolicy(Validated validated);

  std::int64_t max_files_ = 100;
  std::int64_t max_total_bytes_ = 10000000;
  std::int64_t max_file_bytes_ = 1000000;
  PolicyNumber command_timeout_seconds_ = 20.0;
  std::int64_t max_command_output_bytes_ = 100000;
  std::vector<std::string> environment_allowlist_{};
  bool network_access_ = false;
};

// The upper bounds of the policy.
inline constexpr std::int64_t MAX_FILES = 10000;
inline constexpr std::int64_t MAX_TIMEOUT_SECONDS = 3600;
inline constexpr std::int64_t MAX_COMMAND_OUTPUT_BYTES = 10000000;

// The minimal public surface of a backend's sandbox. The workspace never
// calls `execute_code`: it hands the sandbox object unchanged to the sandbox
// primitives and back to the backend's `terminate`.
class WorkspaceSandbox {
 public:
  virtual ~WorkspaceSandbox() = default;

  // Executes the audited bootstrap source inside the sandbox's interpreter;
  // what it returns is the backend's business.
  virtual asio::awaitable<Json> execute_code(std::string code, std::optional<double> timeout) = 0;
};

// The caller's factory and lifecycle owner of run-isolated sandboxes.
//
// `create` and `terminate` run as independent tasks of the workspace runtime:
// a creation whose race is lost is cancelled, and a sandbox it still delivers
// is terminated by the runtime; a termination may outlive the run. The
// coroutines take their arguments by value and must own what they touch.
class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  // Creates and verifies a sandbox for the run `request_id` under `policy`.
  virtual asio::awaitable<std::shared_ptr<WorkspaceSandbox>> create(std::string request_id,
                                                                     WorkspacePolicy policy) = 0;

  // Terminates a sandbox that `create` returned. Called again after a failure.
  virtual asio::awaitable<void> terminate(std::shared_ptr<WorkspaceSandbox> sandbox) = 0;

  // The non-secret backend identity written into receipt provenance; read at
  // every access.
  virtual std::string backend_name() const = 0;
};

}  // namespace quor_skill::workspace::contracts
