// Strict readers of primitive results: sizes, hashes and listings are taken
// only from output that the primitive reports complete, untruncated and typed
// exactly; every doubt is an error rather than a guess.
#include <cstdint>
#include <string>

#include "support/utf8.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {

namespace {

constexpr const char* INVALID_RESULT = "The workspace primitive returned an invalid result.";
constexpr const char* METADATA_INCOMPLETE = "Workspace filesystem metadata was incomplete.";
constexpr const char* METADATA_INVALID = "Workspace filesystem metadata was invalid.";
constexpr const char* METADATA_AMBIGUOUS = "Workspace filesystem metadata was ambiguous.";

// A missing key and an explicit null read the same, since both give a null value, so callers need
// only one type check. The reference points into the mapping or to the static null, so it must not
// outlive the mapping.
const Json& field(const Json& mapping, std::string_view key) {
  static const Json absent;
  const auto it = mapping.find(key);
  return it == mapping.end() ? absent : *it;
}

// A JSON integer (never a boolean), signed or unsigned.
bool is_integer(const Json& value) { return value.is_number_integer(); }

bool is_negative(const Json& value) {
  // Unsigned values are ruled out before the read, since one above the int64 range, such as 2^63,
  // would turn negative in the conversion.
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

// Orders two JSON integers by value, whatever their signedness.
bool integer_less(const Json& a, const Json& b) {
  const bool a_negative = is_negative(a);
  const bool b_negative = is_negative(b);
  // With different signs the negative one is smaller, so -1 against 5 is settled here. Without
  // this step the unsigned read below would turn -1 into the largest value.
  if (a_negative != b_negative) return a_negative;
  if (a_negative) return a.get<std::int64_t>() < b.get<std::int64_t>();
  return a.get<std::uint64_t>() < b.get<std::uint64_t>();
}

bool integer_equal(const Json& a, const Json& b) { return !integer_less(a, b) && !integer_less(b, a); }

}  // namespace

const Json& result_mapping(const Json& result) {
  if (!result.is_object()) throw WorkspaceExecutionError(std::string(OPERATION_FAILED), INVALID_RESULT);
  return result;
}

bool is_success(const Json& result) {
  const Json& mapping = result_mapping(result);
  const Json& error = field(mapping, "error");
  // A missing or null error field counts as failure; success needs a string that is present and
  // empty.
  if (!error.is_string() || !error.get_ref<const std::string&>().empty()) return false;
  const Json& timed_out = field(mapping, "timed_out");
  if (!timed_out.is_boolean() || timed_out.get<bool>()) return false;
  const Json& exit_code = field(mapping, "exit_code");
  if (exit_code.is_boolean()) return !exit_code.get<bool>();
  // A negative code wraps to a large unsigned value, so -1 stays nonzero and means failure.
  if (exit_code.is_number_integer()) return exit_code.get<std::uint64_t>() == 0;
  if (exit_code.is_number_float()) return exit_code.get<double>() == 0.0;
  return false;
}

// An empty return can mean an absent key, a value that is not a string, or a text that is really
// empty. Only a result that is not an object throws.
std::string result_text(const Json& result, std::string_view key) {
  const Json& value = field(result_mapping(result), key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<double> result_number(const Json& result, std::string_view key) {
  const Json& value = field(result_mapping(result), key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Counts that are absent, negative or not integers read as incomplete. With 100 bytes captured of
// 250 the answer is true, with 250 of 250 it is false.
bool incomplete_stream(const Json& mapping, std::string_view stream) {
  const std::string name(stream);
  const Json& total = field(mapping, name + "_byte_count");
  const Json& captured = field(mapping, name + "_captured_byte_count");
  if (!is_integer(total) || !is_integer(captured)) return true;
  if (is_negative(total) || is_negative(captured)) return true;
  return integer_less(captured, total);
}

std::string complete_text(const Json& result, std::string_view stream) {
  const Json& mapping = result_mapping(result);
  const std::string name(stream);
  const Json& text = field(mapping, name);
  const Json& byte_count = field(mapping, name + "_byte_count");
  const Json& captured = field(mapping, name + "_captured_byte_count");
  const Json& complete = field(mapping, name + "_byte_count_complete");
  const Json& truncated = field(mapping, name + "_truncated");
  // The type tests come before the comparison, because reading a string or null as an integer
  // would throw a JSON error instead of the workspace error.
  if (!text.is_string() || !is_integer(byte_count) || !is_integer(captured) || !complete.is_boolean() ||
      !complete.get<bool>() || !truncated.is_boolean() || truncated.get<bool>() || is_negative(byte_count) ||
      !integer_equal(captured, byte_count)) {
    throw WorkspaceExecutionError(std::string(OPERATION_FAILED), METADATA_INCOMPLETE);
  }
  const auto& value = text.get_ref<const std::string&>();
  try {
    validate_utf8(value);
  } catch (const UnicodeDecodeError&) {
    WorkspaceExecutionError error(std::string(OPERATION_FAILED), METADATA_INVALID);
    error.set_cause(std::current_exception());
    throw error;
  }
  // The count is compared with bytes, not characters: a two-byte letter needs a count of 2. A text
  // in which one undecodable byte became the three-byte replacement character would show 3 against
  // 1 and be refused here.
  if (is_negative(captured) || value.size() != captured.get<std::uint64_t>()) {
    throw WorkspaceExecutionError(std::string(OPERATION_FAILED), METADATA_AMBIGUOUS);
  }
  return value;
}

}  // namespace quor_skill::workspace::detail
