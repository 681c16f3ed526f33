/*
 * Turns workspace limits, given either as C++ fields or as a JSON mapping, into a policy whose
 * values have passed one shared list of checks. Both routes hand their values over as JSON to the
 * same validation step, which throws a WorkspaceError at the first broken rule or returns the
 * checked values for a second constructor to take in. The order of the checks therefore decides
 * which message a caller sees when several rules are broken. Converting a policy back to JSON uses
 * the same seven keys that parsing demands.
 */
#include "quor_skill/workspace/contracts.hpp"

#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::workspace::contracts {

namespace {

constexpr const char* POLICY_DENIED = "workspace_policy_denied";
constexpr const char* EXACT_FIELDS = "Workspace policy must contain exactly the supported fields.";
constexpr const char* NOT_A_SEQUENCE = "Environment allowlist must be a sequence.";
constexpr const char* EXCEEDS_BOUNDS = "Workspace policy exceeds supported bounds.";
constexpr const char* TIMEOUT_BOUNDS = "command_timeout_seconds is outside supported bounds.";
constexpr const char* NAMES_INVALID = "Environment allowlist names are invalid.";
constexpr const char* NAMES_NOT_UNIQUE = "Environment allowlist names must be unique.";
constexpr const char* NETWORK_DISABLED = "Network access is disabled in this MVP.";

// The complete key set of a mapping. A new policy field has to be added here, in validate() and in
// to_mapping() together, or parsing and writing stop matching.
constexpr std::string_view POLICY_FIELDS[] = {
    "max_files",           "max_total_bytes",           "max_file_bytes",     "command_timeout_seconds",
    "max_command_output_bytes", "environment_allowlist", "network_access",
};

[[noreturn]] void deny(const std::string& message) { throw WorkspaceError(POLICY_DENIED, message); }

// A positive JSON integer (never a boolean or a float).
bool is_positive_integer(const Json& value) {
  // Unsigned is tested first because is_number_integer() is true for unsigned values too. Reading
  // 2^63 as signed would turn it negative and report it as not positive instead of out of bounds.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

// A valid JSON integer that does not fit the signed 64-bit range.
bool beyond_int64(const Json& value) {
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Takes an integer or a float above zero, up to and including MAX_TIMEOUT_SECONDS: 0.5 passes, 0
// does not. Booleans, strings and null fall through to false.
bool timeout_in_bounds(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > 0 && v <= static_cast<std::uint64_t>(MAX_TIMEOUT_SECONDS);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 && v <= MAX_TIMEOUT_SECONDS;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) && v > 0.0 && v <= static_cast<double>(MAX_TIMEOUT_SECONDS);
  }
  return false;
}

// str.isidentifier() and str.isupper() of a string entry.
bool is_valid_environment_name(const Json& entry) {
  if (!entry.is_string()) return false;
  const auto& name = entry.get_ref<const std::string&>();
  // "PATH" passes, "Path" fails is_upper and "1A" fails is_identifier. Encoding is checked first,
  // so the other two tests run on well-formed text only.
  return is_valid_utf8(name) && is_identifier(name) && is_upper(name);
}

}  // namespace

WorkspaceError::WorkspaceError(std::string code_, std::string message_)
    : code(std::move(code_)), message(std::move(message_)) {}

double PolicyNumber::as_double() const noexcept {
  if (const auto* integer = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*integer);
  return std::get<double>(value_);
}

// Keeps the stored kind, which validate() later reads back through is_number_float() to rebuild
// the same alternative.
Json PolicyNumber::to_json() const {
  if (const auto* integer = std::get_if<std::int64_t>(&value_)) return Json(*integer);
  return Json(std::get<double>(value_));
}

bool PolicyNumber::operator==(const PolicyNumber& other) const noexcept {
  const auto* a = std::get_if<std::int64_t>(&value_);
  const auto* b = std::get_if<std::int64_t>(&other.value_);
  // Two integers are compared exactly, since large ones can lose digits as doubles. A mixed pair
  // is compared as doubles, so 30 equals 30.0.
  if (a && b) return *a == *b;
  return as_double() == other.as_double();
}

// The checked values, in field order; only validate() makes one.
struct WorkspacePolicy::Validated {
  std::int64_t max_files;
  std::int64_t max_total_bytes;
  std::int64_t max_file_bytes;
  PolicyNumber command_timeout_seconds;
  std::int64_t max_command_output_bytes;
  std::vector<std::string> environment_allowlist;

  // Runs the construction rules in order over the values as JSON, so that a
  // policy built in C++ and one parsed from a mapping meet the same checks.
  static Validated validate(const Json& max_files, const Json& max_total_bytes, const Json& max_file_bytes,
                            const Json& timeout, const Json& max_command_output_bytes, const Json& allowlist,
                            const Json& network_access) {
    const std::pair<const Json*, const char*> integers[] = {
        {&max_files, "max_files must be positive."},
        {&max_total_bytes, "max_total_bytes must be positive."},
        {&max_file_bytes, "max_file_bytes must be positive."},
        {&max_command_output_bytes, "max_command_output_bytes must be positive."},
    };
    // All four values are checked for sign before any is checked for range: with max_files at 2^63
    // and max_file_bytes at 0, the error names max_file_bytes.
    for (const auto& [value, message] : integers) {
      if (!is_positive_integer(*value)) deny(message);
    }
    // Must come before the signed reads below, where a huge unsigned value could wrap to a
    // negative one and slip under the upper limits.
    for (const auto& [value, message] : integers) {
      if (beyond_int64(*value)) deny(EXCEEDS_BOUNDS);
    }
    if (max_files.get<std::int64_t>() > MAX_FILES ||
        max_command_output_bytes.get<std::int64_t>() > MAX_COMMAND_OUTPUT_BYTES) {
      deny(EXCEEDS_BOUNDS);
    }
    if (!timeout_in_bounds(timeout)) deny(TIMEOUT_BOUNDS);
    if (!allowlist.is_array()) deny(NOT_A_SEQUENCE);
    // Names are checked in a full pass before duplicates are sought, so ["A", "A", "b"] is refused
    // as invalid, not as non-unique.
    for (const Json& entry : allowlist) {
      if (!is_valid_environment_name(entry)) deny(NAMES_INVALID);
    }
    std::set<std::string> seen;
    for (const Json& entry : allowlist) {
      if (!seen.insert(entry.get<std::string>()).second) deny(NAMES_NOT_UNIQUE);
    }
    // The type test comes first because get<bool>() throws the JSON library's own error on other
    // types. Only false is accepted; null and 0 are refused.
    if (!network_access.is_boolean() || network_access.get<bool>()) deny(NETWORK_DISABLED);

    std::vector<std::string> names;
    names.reserve(allowlist.size());
    for (const Json& entry : allowlist) names.push_back(entry.get<std::string>());
    return Validated{
        .max_files = max_files.get<std::int64_t>(),
        .max_total_bytes = max_total_bytes.get<std::int64_t>(),
        .max_file_bytes = max_file_bytes.get<std::int64_t>(),
        .command_timeout_seconds = timeout.is_number_float() ? PolicyNumber(timeout.get<double>())
                                                             : PolicyNumber(timeout.get<std::int64_t>()),
        .max_command_output_bytes = max_command_output_bytes.get<std::int64_t>(),
        .environment_allowlist = std::move(names),
    };
  }
};

namespace {

// An out-of-range integer has to reach validate() as a positive value that beyond_int64() catches.
// This relies on value() being the signed maximum in that case: 9223372036854775807 + 1 still fits
// unsigned 64 bits.
Json integer_json(const PolicyInteger& value) {
  // Beyond range: any unsigned value past the signed maximum stands for it.
  if (value.beyond_range()) return Json(static_cast<std::uint64_t>(value.value()) + 1);
  return Json(value.value());
}

}  // namespace

WorkspacePolicy::WorkspacePolicy() = default;

WorkspacePolicy::WorkspacePolicy(Fields fields)
    : WorkspacePolicy(Validated::validate(
          integer_json(fields.max_files), integer_json(fields.max_total_bytes), integer_json(fields.max_file_bytes),
          fields.command_timeout_seconds.to_json(),
          integer_json(fields.max_command_output_bytes), Json(fields.environment_allowlist),
          Json(fields.network_access))) {}

// Validated carries no network value because validate() lets only false through, so the member is
// set to false here.
WorkspacePolicy::WorkspacePolicy(Validated validated)
    : max_files_(validated.max_files),
      max_total_bytes_(validated.max_total_bytes),
      max_file_bytes_(validated.max_file_bytes),
      command_timeout_seconds_(validated.command_timeout_seconds),
      max_command_output_bytes_(validated.max_command_output_bytes),
      environment_allowlist_(std::move(validated.environment_allowlist)),
      network_access_(false) {}

WorkspacePolicy WorkspacePolicy::from_mapping(const Json& policy) {
  // Object keys are unique, so the right count plus the presence of every listed name proves that
  // there is no extra key.
  if (!policy.is_object() || policy.size() != std::size(POLICY_FIELDS)) {
    throw WorkspaceError(POLICY_DENIED, EXACT_FIELDS);
  }
  for (std::string_view field : POLICY_FIELDS) {
    if (!policy.contains(field)) throw WorkspaceError(POLICY_DENIED, EXACT_FIELDS);
  }
  const Json& allowlist = policy.at("environment_allowlist");
  // validate() makes this test only after the numeric ones. Here it comes first, so a non-array
  // allowlist is reported ahead of a max_files of 0.
  if (!allowlist.is_array()) throw WorkspaceError(POLICY_DENIED, NOT_A_SEQUENCE);
  return WorkspacePolicy(Validated::validate(policy.at("max_files"), policy.at("max_total_bytes"),
                                             policy.at("max_file_bytes"), policy.at("command_timeout_seconds"),
                                             policy.at("max_command_output_bytes"), allowlist,
                                             policy.at("network_access")));
}

Json WorkspacePolicy::to_mapping() const {
  Json mapping = Json::object();
  mapping["max_files"] = max_files_;
  mapping["max_total_bytes"] = max_total_bytes_;
  mapping["max_file_bytes"] = max_file_bytes_;
  mapping["command_timeout_seconds"] = command_timeout_seconds_.to_json();
  mapping["max_command_output_bytes"] = max_command_output_bytes_;
  mapping["environment_allowlist"] = Json(environment_allowlist_);
  mapping["network_access"] = network_access_;
  return mapping;
}

// The allowlist is compared in order: the same names in another order make two policies unequal.
bool WorkspacePolicy::operator==(const WorkspacePolicy& other) const noexcept {
  return max_files_ == other.max_files_ && max_total_bytes_ == other.max_total_bytes_ &&
         max_file_bytes_ == other.max_file_bytes_ && command_timeout_seconds_ == other.command_timeout_seconds_ &&
         max_command_output_bytes_ == other.max_command_output_bytes_ &&
         environment_allowlist_ == other.environment_allowlist_ && network_access_ == other.network_access_;
}

}  // namespace quor_skill::workspace::contracts
