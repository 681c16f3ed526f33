// The four file and command operations on the prepared session, the quota
// accounting that runs before every write and after every command, and the
// parsers of the scripts' output.
//
// Guarded sections classify a failure as cancellation, the budget's timeout,
// a workspace error or anything else; the handler only records the failure,
// the invalidation is awaited after it, and the same exception object is
// raised again, so codes and messages pass through unchanged.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <asio/this_coro.hpp>

#include "quor_skill/support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/base64.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {

namespace {

// These codes steer control flow as well as reporting: read_file compares them to decide whether
// an error costs the session.
constexpr const char* PATH_DENIED = "workspace_path_denied";
constexpr const char* NOT_FOUND = "workspace_not_found";
constexpr const char* INPUT_INVALID = "workspace_input_invalid";
constexpr const char* LIMIT_EXCEEDED = "workspace_limit_exceeded";
constexpr const char* COMMAND_FAILED = "workspace_command_failed";

constexpr const char* LISTING_FAILED = "Workspace listing failed.";
constexpr const char* FILE_NOT_FOUND = "Workspace file not found: ";
constexpr const char* READ_METADATA_INVALID = "Workspace read metadata was invalid.";
constexpr const char* READ_OUTPUT_INVALID = "Workspace read output was invalid.";
constexpr const char* READ_METADATA_AMBIGUOUS = "Workspace read metadata was ambiguous.";
constexpr const char* METADATA_INCOMPLETE = "Workspace filesystem metadata was incomplete.";
constexpr const char* METADATA_AMBIGUOUS = "Workspace filesystem metadata was ambiguous.";
constexpr const char* SIZE_INVALID = "Invalid file size metadata.";
constexpr const char* OUTPUT_INVALID = "Workspace command output was invalid.";
constexpr const char* CONTENT_NOT_TEXT = "Workspace write content must be text.";
constexpr const char* CONTENT_NOT_UTF8 = "Workspace write content must be valid UTF-8.";
constexpr const char* WRITE_OVER_FILE_LIMIT = "Workspace write exceeds file limit.";
constexpr const char* WRITE_OVER_AGGREGATE = "Workspace aggregate limits would be exceeded.";
constexpr const char* WRITE_FAILED = "Workspace write failed.";
constexpr const char* WRITE_METADATA_INVALID = "Workspace write metadata was invalid.";
constexpr const char* REFRESH_FAILED = "Workspace accounting refresh failed.";
constexpr const char* FILE_OVER_LIMIT = "A workspace file exceeds the file limit.";
constexpr const char* AGGREGATE_EXCEEDED = "Workspace aggregate limits are exceeded.";
constexpr const char* ARGV_INVALID = "Command argv must be a non-empty string sequence.";
constexpr const char* COMMAND_TIMED_OUT = "The workspace command timed out.";
constexpr const char* COMMAND_FAILED_MESSAGE = "The workspace command failed.";

WorkspaceExecutionError error(std::string_view code, const char* message) {
  return WorkspaceExecutionError(std::string(code), message);
}

// Puts the workspace's code and message in front while the original exception stays attached as
// the cause.
WorkspaceExecutionError caused(std::string_view code, const char* message, std::exception_ptr cause) {
  WorkspaceExecutionError failure(std::string(code), message);
  failure.set_cause(std::move(cause));
  return failure;
}

// Returns a shared null for a missing key, so callers treat absent and null alike. Otherwise the
// reference points into the mapping, which must outlive it.
const Json& field(const Json& mapping, std::string_view key) {
  static const Json absent;
  const auto it = mapping.find(key);
  return it == mapping.end() ? absent : *it;
}

// Arguments follow the program text as separate argv items, so a path with spaces arrives whole
// and needs no quoting.
std::vector<std::string> script(std::string_view program, std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(PYTHON_COMMAND), "-c", std::string(program)};
  for (auto& arg : args) argv.push_back(std::move(arg));
  return argv;
}

// A JSON integer (never a boolean) as a signed value, when it fits.
std::optional<long long> as_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

// Unsigned values are excluded before the signed read, because a large one could wrap there and
// look negative.
bool is_negative_integer(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<long long>() < 0;
}

// The sum of the map's sizes, or none when it does not fit 64 bits.
std::optional<long long> checked_total(const std::map<std::string, long long>& sizes) {
  long long total = 0;
  for (const auto& [path, size] : sizes) {
    if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
  }
  return total;
}

// Parses ASCII decimal digits into a non-negative 64-bit value.
std::optional<long long> parse_digits(std::string_view digits) {
  // Empty text is refused here, as the loop would otherwise turn a missing number into 0.
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step is checked for overflow. For 9223372036854775808, multiplying 922337203685477580
    // by ten still fits, but adding the final 8 does not, so there is no result.
    if (__builtin_mul_overflow(value, 10LL, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers

std::vector<SizeRecord> parse_size_records(std::string_view stdout_text) {
  // Each line holds a size, one space and a base64 path: "12 YS50eHQ=" becomes size 12 and path
  // a.txt. Encoding the path keeps spaces and newlines in file names from breaking the line
  // format.
  std::vector<SizeRecord> records;
  if (stdout_text.empty()) return records;
  // A missing final newline means the output may stop inside a record. A size or path cut short
  // could still parse, with a wrong value.
  if (stdout_text.back() != '\n') throw error(OPERATION_FAILED, METADATA_INCOMPLETE);
  for (const std::string_view line : split_lines(stdout_text)) {
    const std::size_t space = line.find(' ');
    // Refuses a line with no space or with nothing after it. A line that starts with the space
    // gets past this test but fails on its empty size.
    if (space == std::string_view::npos || space + 1 == line.size()) throw error(OPERATION_FAILED, METADATA_AMBIGUOUS);
    // Sizes are plain ASCII digits: no sign, no "+", no digit groups; a size
    // beyond 64 bits is ambiguous, never wrapped.
    const std::optional<long long> size = parse_digits(line.substr(0, space));
    if (!size) throw error(OPERATION_FAILED, METADATA_AMBIGUOUS);
    std::string path;
    try {
      path = base64_decode_strict(line.substr(space + 1));
    } catch (const std::invalid_argument&) {
      throw caused(OPERATION_FAILED, METADATA_AMBIGUOUS, std::current_exception());
    }
    // Paths here are relative to the workspace, so an absolute path is refused, as are an empty
    // one and one with an embedded NUL.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
      throw error(OPERATION_FAILED, METADATA_AMBIGUOUS);
    }
    records.push_back(SizeRecord{*size, std::move(path)});
  }
  return records;
}

// More lenient than the sizes in a listing, since whitespace around the number and one leading
// sign are accepted: "+12" gives 12 and "-0" gives 0, while "-5" and empty text throw.
long long parse_byte_count(std::string_view stdout_text) {
  const std::string_view text = strip_whitespace(stdout_text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::optional<long long> magnitude = parse_digits(digits);
  if (!magnitude) {
    // The offending text goes only into the cause; the workspace message itself stays fixed.
    const auto cause = std::make_exception_ptr(
        std::invalid_argument("invalid literal for int() with base 10: " + quoted(std::string(text))));
    throw caused(OPERATION_FAILED, SIZE_INVALID, cause);
  }
  if (negative && *magnitude != 0) throw error(OPERATION_FAILED, SIZE_INVALID);
  return *magnitude;
}

// The whole text is validated before any cut, so the back-off below soon meets the start of a
// character and the result is valid UTF-8 too.
std::pair<std::string, bool> truncate_utf8(std::string_view text, long long limit) {
  try {
    validate_utf8(text);
  } catch (const UnicodeDecodeError&) {
    throw caused(OPERATION_FAILED, OUTPUT_INVALID, std::current_exception());
  }
  // A negative limit would become a huge number in the unsigned comparison and let everything
  // through.
  if (limit < 0) limit = 0;
  // Text of exactly the limit is returned whole. Past this line the text is longer than the limit,
  // so text[cut] is in range.
  if (text.size() <= static_cast<std::uint64_t>(limit)) return {std::string(text), false};
  // Back off from the first byte past the limit to the start of its character.
  std::size_t cut = static_cast<std::size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // With "aé", three bytes, and a limit of 2, the cut first falls on the second byte of "é", steps
  // back to 1, and "a" is returned with true.
  return {std::string(text.substr(0, cut)), true};
}

// ---------------------------------------------------------------------------
// Listing and reading

asio::awaitable<Json> RuntimeState::list_files(Json raw_path, CallScope scope) {
  // Keeps this object alive while the coroutine is suspended.
  const auto self = shared_from_this();
  // A bad path or missing session throws before the guarded section, so nothing is invalidated for
  // it here.
  const std::string path = normalize_relative_path(raw_path, true);
  const auto session = require_session();
  // C++ does not allow co_await inside a catch handler, so the handler stores what it needs in
  // these two variables and the awaiting happens after it.
  std::exception_ptr failure;
  std::optional<std::string> invalidate_with;
  try {
    auto listing = command(session, scope, script(LIST_SCRIPT, {path}));
    const Json result = co_await std::move(listing);
    if (!is_success(result)) throw error(OPERATION_FAILED, LISTING_FAILED);
    const std::vector<SizeRecord> records = parse_size_records(complete_text(result, "stdout"));
    // The cut comes before the sort: the first records in the script's order are kept and only
    // those are sorted, so the script's order decides which files are listed.
    const std::size_t kept = std::min(records.size(), LISTING_FILE_LIMIT);
    std::vector<std::pair<std::string, long long>> entries;
    entries.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) entries.emplace_back(encoded_path(records[i].path), records[i].size);
    // Sorts by the encoded path, the form that callers receive. Entries with equal paths keep the
    // script's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json files = Json::array();
    for (auto& [encoded, size] : entries) files.push_back(Json{{"path", std::move(encoded)}, {"size_bytes", size}});
    Json listed = Json::object();
    listed["path"] = path;
    listed["files"] = std::move(files);
    // Compares the full count, so a listing of exactly the limit is not marked as truncated.
    listed["truncated"] = records.size() > LISTING_FILE_LIMIT;
    co_return listed;
  } catch (const std::exception& caught) {
    failure = std::current_exception();
    // Cancellation, timeouts and other exceptions are raised again without invalidating the
    // session here. The cast below depends on WORKSPACE being reported only for
    // WorkspaceExecutionError.
    if (classify_failure(caught) == FailureKind::WORKSPACE) {
      invalidate_with = static_cast<const WorkspaceExecutionError&>(caught).code;
    }
  }
  if (invalidate_with) {
    auto invalidation = invalidate_session(session, *invalidate_with);
    co_await std::move(invalidation);
  }
  // Success has already returned, so this line is reached only through the handler and the pointer
  // is set.
  std::rethrow_exception(failure);
}

// Runs two commands, one for the file's size and one for its content, then checks the content
// against the reported byte count before returning it.
asio::awaitable<Json> RuntimeState::read_file(Json raw_path, CallScope scope) {
  const auto self = shared_from_this();
  const std::string path = normalize_relative_path(raw_path, false);
  const auto session = require_session();
  const std::string not_found = FILE_NOT_FOUND + path;
  std::exception_ptr failure;
  std::optional<std::string> invalidate_with;
  try {
    auto stat = command(session, scope, script(STAT_SCRIPT, {path}));
    const Json size_result = co_await std::move(stat);
    // A failed size or read command is reported as file not found, whatever made it fail.
    if (!is_success(size_result)) throw WorkspaceExecutionError(NOT_FOUND, not_found);
    const long long byte_count = parse_byte_count(complete_text(size_result, "stdout"));
    // The smaller of the two limits is used both for the read script and for the final cut.
    const long long limit = std::min(READ_LIMIT_BYTES, static_cast<long long>(session->policy.max_command_output_bytes()));

    auto read = command(session, scope, script(READ_SCRIPT, {path, std::to_string(limit)}));
    const Json result = co_await std::move(read);
    if (!is_success(result)) throw WorkspaceExecutionError(NOT_FOUND, not_found);
    const Json& mapping = result_mapping(result);
    const Json& captured = field(mapping, "stdout_captured_byte_count");
    const Json& content = field(mapping, "stdout");
    // Establishes a non-negative integer, which the unsigned read of the count below depends on.
    if (!captured.is_number_integer() || is_negative_integer(captured) || !content.is_string()) {
      throw error(OPERATION_FAILED, READ_METADATA_INVALID);
    }
    const auto& text = content.get_ref<const std::string&>();
    try {
      validate_utf8(text);
    } catch (const UnicodeDecodeError&) {
      throw caused(OPERATION_FAILED, READ_OUTPUT_INVALID, std::current_exception());
    }
    const auto captured_count = captured.get<std::uint64_t>();
    // The text must have as many bytes as the runner says it captured. Otherwise it is unclear
    // what was lost, and the truncation test below would rest on a wrong count.
    if (text.size() != captured_count) throw error(OPERATION_FAILED, READ_METADATA_AMBIGUOUS);
    auto [cut_text, cut] = truncate_utf8(text, limit);
    // One of three signs is enough: the runner's flag, the cut made here, or a file larger than
    // what was captured. A 500-byte file with 300 bytes captured counts as truncated even without
    // the flag.
    const bool truncated = json_truthy(field(mapping, "stdout_truncated")) || cut ||
                           static_cast<std::uint64_t>(byte_count) > captured_count;
    Json read_result = Json::object();
    read_result["path"] = path;
    read_result["content"] = std::move(cut_text);
    read_result["byte_count"] = byte_count;
    read_result["truncated"] = truncated;
    co_return read_result;
  } catch (const std::exception& caught) {
    failure = std::current_exception();
    if (classify_failure(caught) == FailureKind::WORKSPACE) {
      const auto& workspace_error = static_cast<const WorkspaceExecutionError&>(caught);
      // A refused path or a missing file is an ordinary answer and leaves the session usable;
      // other workspace errors invalidate it under their own code.
      if (workspace_error.code != PATH_DENIED && workspace_error.code != NOT_FOUND) {
        invalidate_with = workspace_error.code;
      }
    }
  }
  if (invalidate_with) {
    auto invalidation = invalidate_session(session, *invalidate_with);
    co_await std::move(invalidation);
  }
  std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Writing and accounting

asio::awaitable<void> RuntimeState::refresh_file_sizes(std::shared_ptr<Session> session, CallScope scope) {
  const auto self = shared_from_this();
  // The coroutine holds its own shared pointer to the session, which keeps this reference valid
  // across the awaits.
  const WorkspacePolicy& policy = session->policy;
  std::exception_ptr failure;
  std::optional<std::string> invalidate_with;
  try {
    // Recounts the whole workspace from its root, because a command may have changed files
    // anywhere in it.
    auto listing = command(session, scope, script(LIST_SCRIPT, {"."}));
    const Json result = co_await std::move(listing);
    if (!is_success(result)) throw error(OPERATION_FAILED, REFRESH_FAILED);
    std::map<std::string, long long> sizes;
    for (SizeRecord& record : parse_size_records(complete_text(result, "stdout"))) {
      // The map would keep a repeated path only once, and the total would then come out too low.
      if (sizes.count(record.path) != 0) throw error(OPERATION_FAILED, METADATA_AMBIGUOUS);
      if (record.size > policy.max_file_bytes()) throw error(LIMIT_EXCEEDED, FILE_OVER_LIMIT);
      sizes.emplace(std::move(record.path), record.size);
    }
    // A sum beyond 64 bits is over any limit, never a small total.
    const std::optional<long long> total = checked_total(sizes);
    // Both limits are inclusive: a workspace exactly at its file count or byte total passes.
    if (static_cast<long long>(sizes.size()) > policy.max_files() || !total || *total > policy.max_total_bytes()) {
      throw error(LIMIT_EXCEEDED, AGGREGATE_EXCEEDED);
    }
    // Replaced only after every check has passed, so a failed refresh leaves the previous sizes in
    // place.
    session->file_sizes = std::move(sizes);
    co_return;
  } catch (const std::exception& caught) {
    failure = std::current_exception();
    // Stricter than the handlers for listing and reading: an unexpected exception also invalidates
    // the session, and it is wrapped as a refresh failure with the original as its cause.
    // Cancellation and timeout pass through unwrapped.
    switch (classify_failure(caught)) {
      case FailureKind::CANCELLATION:
      case FailureKind::TIMEOUT:
        break;
      case FailureKind::WORKSPACE:
        invalidate_with = static_cast<const WorkspaceExecutionError&>(caught).code;
        break;
      case FailureKind::OTHER:
        invalidate_with = std::string(OPERATION_FAILED);
        failure = std::make_exception_ptr(caused(OPERATION_FAILED, REFRESH_FAILED, failure));
        break;
    }
  }
  if (invalidate_with) {
    auto invalidation = invalidate_session(session, *invalidate_with);
    co_await std::move(invalidation);
  }
  std::rethrow_exception(failure);
}

// Validates the input, recounts the workspace, projects the totals after the write, writes, and
// then checks the reported byte count. Refusals before the recount leave the session alone.
asio::awaitable<Json> RuntimeState::write_file(Json raw_path, Json raw_content, CallScope scope) {
  const auto self = shared_from_this();
  const std::string relative = normalize_relative_path(raw_path, false);
  if (!raw_content.is_string()) throw error(INPUT_INVALID, CONTENT_NOT_TEXT);
  std::string body = raw_content.get<std::string>();
  try {
    validate_utf8(body);
  } catch (const UnicodeDecodeError&) {
    throw caused(INPUT_INVALID, CONTENT_NOT_UTF8, std::current_exception());
  }
  const auto session = require_session();
  const WorkspacePolicy& policy = session->policy;
  // Counts bytes, not characters, so "é" counts as 2. Taken now because the body is moved into the
  // write step later.
  const auto body_size = static_cast<long long>(body.size());
  if (body_size > policy.max_file_bytes()) throw error(LIMIT_EXCEEDED, WRITE_OVER_FILE_LIMIT);

  // The projection needs current sizes. If this throws, the refresh has already done any
  // invalidation of its own, and nothing has been written.
  auto refresh = refresh_file_sizes(session, scope);
  co_await std::move(refresh);

  // A copy, so the iterator taken from it stays valid whatever happens to the session's map during
  // the write.
  const std::map<std::string, long long> sizes = session->file_sizes.value_or(std::map<std::string, long long>{});
  const auto existing = sizes.find(relative);
  const bool existed = existing != sizes.end();
  const long long old_size = existed ? existing->second : 0;
  const long long projected_files = static_cast<long long>(sizes.size()) + (existed ? 0 : 1);
  // Checked: listed sizes may add up beyond 64 bits, which is over any limit.
  std::optional<long long> projected_bytes = checked_total(sizes);
  // The old size is taken off first because the write replaces the file: a total of 100 with an
  // old size of 30 and a body of 50 gives 120. The subtraction cannot go below zero, as the old
  // size is part of the total.
  if (projected_bytes && __builtin_add_overflow(*projected_bytes - old_size, body_size, &*projected_bytes)) {
    projected_bytes.reset();
  }
  // Nothing has been written at this point, yet going over the limit still invalidates the session
  // before the error is raised.
  if (projected_files > policy.max_files() || !projected_bytes || *projected_bytes > policy.max_total_bytes()) {
    auto invalidation = invalidate_session(session, LIMIT_EXCEEDED);
    co_await std::move(invalidation);
    throw error(LIMIT_EXCEEDED, WRITE_OVER_AGGREGATE);
  }

  std::exception_ptr failure;
  bool write_failed = false;
  Json result;
  try {
    auto write_step = write(session, scope,
                            WriteArgs{.relative_path = relative, .data = std::move(body), .overwrite = true,
                                      .max_bytes = policy.max_file_bytes()});
    result = co_await std::move(write_step);
  } catch (const std::exception& caught) {
    failure = std::current_exception();
    const FailureKind kind = classify_failure(caught);
    // Workspace errors from the write step are included here, so they surface as a general write
    // failure with the original as cause. Only cancellation and timeout are raised again
    // unchanged.
    write_failed = kind != FailureKind::CANCELLATION && kind != FailureKind::TIMEOUT;
  }
  if (write_failed) {
    auto invalidation = invalidate_session(session, std::string(OPERATION_FAILED));
    co_await std::move(invalidation);
    throw caused(OPERATION_FAILED, WRITE_FAILED, failure);
  }
  if (failure) std::rethrow_exception(failure);

  const Json& written = field(result_mapping(result), "bytes_written");
  // A count too large for as_integer gives an empty optional, which never equals the body size and
  // so fails like any other mismatch.
  if (!written.is_number_integer() || as_integer(written) != body_size) {
    auto invalidation = invalidate_session(session, std::string(OPERATION_FAILED));
    co_await std::move(invalidation);
    throw error(OPERATION_FAILED, WRITE_METADATA_INVALID);
  }
  // Assigning through an empty optional is undefined, so a map is created first. The entry then
  // records the new size without another listing.
  if (!session->file_sizes) session->file_sizes.emplace();
  (*session->file_sizes)[relative] = body_size;
  Json written_result = Json::object();
  written_result["path"] = relative;
  written_result["bytes_written"] = written;
  // Reflects the listing taken just before the write, not anything the write step reported.
  written_result["overwritten"] = existed;
  co_return written_result;
}

// ---------------------------------------------------------------------------
// Commands

asio::awaitable<Json> RuntimeState::execute_command(Json arguments, CallScope scope) {
  const auto self = shared_from_this();
  static const Json absent;
  // Arguments that are not an object read as a null argv, so they are refused with the same
  // message as a missing or empty one.
  const Json& raw_argv = arguments.is_object() ? field(arguments, "argv") : absent;
  if (!raw_argv.is_array() || raw_argv.empty() ||
      !std::all_of(raw_argv.begin(), raw_argv.end(), [](const Json& item) { return item.is_string(); })) {
    throw error(INPUT_INVALID, ARGV_INVALID);
  }
  std::vector<std::string> argv;
  argv.reserve(raw_argv.size());
  for (const Json& item : raw_argv) argv.push_back(item.get<std::string>());
  const std::string cwd = normalize_relative_path(arguments.is_object() ? field(arguments, "cwd") : absent, true);
  const auto session = require_session();

  CommandArgs options;
  // "." stands for the workspace root and leaves the components unset. Any other path is split at
  // its slashes: "a/b/c" becomes "a", "b" and "c".
  if (cwd != ".") {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = cwd.find('/', start);
      // For the last component slash is npos, and the resulting length is still at least what
      // remains, so substr stops at the end of the string.
      components.push_back(cwd.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    options.cwd_components = std::move(components);
  }

  std::exception_ptr failure;
  std::optional<std::string> invalidate_with;
  try {
    auto run = command(session, scope, std::move(argv), std::move(options));
    const Json result = co_await std::move(run);
    const Json& mapping = result_mapping(result);
    // Tested before the exit code, so a timed-out run without an integer exit code is reported as
    // a timeout and not as a failed command.
    if (json_truthy(field(mapping, "timed_out"))) throw error(COMMAND_TIMEOUT, COMMAND_TIMED_OUT);
    const Json& exit_code = field(mapping, "exit_code");
    const std::optional<double> duration = result_number(result, "duration_ms");
    // A non-zero exit code is a normal result and goes back to the caller. Only a missing or
    // non-integer code, or a missing duration, counts as failure.
    if (!exit_code.is_number_integer() || !duration) throw error(COMMAND_FAILED, COMMAND_FAILED_MESSAGE);

    // Runs whatever the exit code, since a failing command may have written files too. If the
    // workspace is now over a limit, this throws and the command's output is not returned.
    auto refresh = refresh_file_sizes(session, scope);
    co_await std::move(refresh);

    // Applies to stdout and stderr separately, so together they can reach twice this size.
    const long long limit = session->policy.max_command_output_bytes();
    auto [out, out_cut] = truncate_utf8(result_text(result, "stdout"), limit);
    auto [err, err_cut] = truncate_utf8(result_text(result, "stderr"), limit);
    Json ran = Json::object();
    ran["exit_code"] = exit_code;
    ran["stdout"] = std::move(out);
    ran["stderr"] = std::move(err);
    ran["duration_ms"] = *duration;
    ran["timed_out"] = false;
    // Set by the runner's flag, by the cut made here or by a stream found incomplete; stderr is
    // judged in the same way.
    ran["stdout_truncated"] =
        json_truthy(field(mapping, "stdout_truncated")) || out_cut || incomplete_stream(mapping, "stdout");
    ran["stderr_truncated"] =
        json_truthy(field(mapping, "stderr_truncated")) || err_cut || incomplete_stream(mapping, "stderr");
    co_return ran;
  } catch (const std::exception& caught) {
    failure = std::current_exception();
    // A workspace error from the refresh arrives here after that function has already invalidated
    // the session, so invalidate_session is called again with the same code and has to tolerate
    // it.
    if (classify_failure(caught) == FailureKind::WORKSPACE) {
      invalidate_with = static_cast<const WorkspaceExecutionError&>(caught).code;
    }
  }
  if (invalidate_with) {
    auto invalidation = invalidate_session(session, *invalidate_with);
    co_await std::move(invalidation);
  }
  std::rethrow_exception(failure);
}

}  // namespace quor_skill::workspace::detail
