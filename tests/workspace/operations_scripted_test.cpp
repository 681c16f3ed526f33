// The file and command operations over scripted primitive results: every
// malformed or inconsistent result, and which failures end the session.
#include <gtest/gtest.h>

#include <limits>
#include <string>


#include "workspace/fakes.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {
namespace {

using testing::execution_code;
using testing::failure_of;
using testing::FakePrimitives;
using testing::Harness;

// Encodes bytes in padded base64, the form in which listing records carry their paths. For "a",
// the byte 0x61 shifted left by 16 gives the indexes 24 and 16, so the result is "YQ==".
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i, rather than subtracting 2 from size(), matters because size() is unsigned: for an
  // empty or one-byte input the subtraction would wrap to a huge number and the loop would read
  // out of bounds.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  // Here i is a multiple of 3 with zero, one or two bytes left over. One byte yields two
  // characters and "==", two yield three characters and "=", so "ab" becomes "YWI=". With none
  // left, nothing is added.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += ALPHABET[(v >> shift) & 63];
    out += "=";
  }
  return out;
}

// A successful command result whose standard output is `out`, complete.
Json ran(const std::string& out, Json overrides = Json::object()) {
  // The counts are bytes, not characters, and are taken from `out` itself, so the result is
  // consistent until an override breaks it.
  Json result = {{"error", ""},
                 {"exit_code", 0},
                 {"timed_out", false},
                 {"duration_ms", 1.5},
                 {"stdout", out},
                 {"stdout_byte_count", out.size()},
                 {"stdout_captured_byte_count", out.size()},
                 {"stdout_byte_count_complete", true},
                 {"stdout_truncated", false},
                 {"stderr", ""},
                 {"stderr_byte_count", 0},
                 {"stderr_captured_byte_count", 0},
                 {"stderr_byte_count_complete", true},
                 {"stderr_truncated", false}};
  // Overrides go in last and nothing is recomputed. A case that replaces only "stdout" therefore
  // keeps the counts of the original `out`, which is how the tests below build results that
  // contradict themselves.
  for (auto& [key, value] : overrides.items()) result[key] = value;
  return result;
}

// Builds what the listing script prints: one record per file, size, space, encoded path and line
// feed, so {5, "a"} becomes "5 YQ==\n". Order and duplicates are kept, since tests depend on both,
// and no files give an empty string.
std::string listing(const std::vector<std::pair<long long, std::string>>& files) {
  std::string text;
  for (const auto& [size, path] : files) text += std::to_string(size) + " " + base64(path) + "\n";
  return text;
}

// Script calls have the form "python3", "-c", script, arguments, so the script text sits at index
// 2. The size test comes before the index because plain commands such as {"true"} are shorter than
// that.
bool is_script(const FakePrimitives::Call& call, std::string_view script) {
  return !call.is_write && call.argv.size() >= 3 && call.argv[2] == script;
}

// A runtime whose listing script answers `list_output` and whose other
// commands and writes answer from the scripts queue.
struct Ops : Harness {
  // Empty by default, which reads as a workspace without files.
  std::string list_output;
  Json command_result = ran("");
  // An empty object means "report as many bytes as were sent". A test that wants a broken result
  // must assign something else.
  Json write_result = Json::object();

  // The responder reads the members through `this` at the time of each call, so a test may change
  // them after install(). Tests that push onto `scripts` rely on that queue answering ahead of
  // this responder.
  Ops() {
    primitives->responder = [this](const FakePrimitives::Call& call) -> Json {
      // The is_object() test is needed as well as empty(), because an empty array is also empty()
      // and has to reach the runtime unchanged as a malformed result.
      if (call.is_write) return write_result.is_object() && write_result.empty() ? Json{{"bytes_written", call.write.data.size()}} : write_result;
      // The listing is told apart from other commands so that a test can spoil `command_result`
      // while the listing that follows a command still succeeds.
      if (is_script(call, LIST_SCRIPT)) return ran(list_output);
      return command_result;
    };
  }

  // Drives the operation on the harness loop until its task is done, then hands back the exception
  // it ended with, for execution_code to turn into "code: message".
  template <class T>
  std::exception_ptr fails(asio::awaitable<T> operation) {
    auto task = start(std::move(operation));
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(run_until([&] { return task->done(); }));
    return failure_of(*task);
  }

  // The counterpart of fails() for operations that should complete: same loop, but it returns the
  // value of the task.
  template <class T>
  T succeeds(asio::awaitable<T> operation) {
    auto task = start(std::move(operation));
    EXPECT_TRUE(run_until([&] { return task->done(); }));
    return task->result();
  }
};

// Expected failures are written as the error code, a colon and a space, then the message, so one
// comparison checks both.
constexpr const char* AMBIGUOUS = "workspace_operation_failed: Workspace filesystem metadata was ambiguous.";

// ---------------------------------------------------------------------------
// Listing

TEST(WorkspaceListScripted, MalformedOutputFailsAndEndsTheSession) {
  // These 501 well-formed records already exceed the 500 entries a listing returns. The bad line
  // appended below is number 502, so it has to be noticed even though it could never be shown.
  std::string many = listing(std::vector<std::pair<long long, std::string>>(501, {1, "f"}));
  struct Case {
    std::string output;
    std::string expected;
    std::string why;
  };
  // "YWI" is the encoding of "ab" without its pad, and 18446744073709551616 is 2^64, one more than
  // an unsigned 64-bit integer holds. The NUL case passes an explicit length of 3, since a string
  // built from the bare literal would stop after "a". Only the output without a final line feed
  // counts as incomplete; the other rows are ambiguous.
  const Case cases[] = {
      {"5\n", AMBIGUOUS, "a line without a space"},
      {"5 \n", AMBIGUOUS, "an empty path part"},
      {"5 YW I=\n", AMBIGUOUS, "base64 with embedded white space"},
      {"5 YWI\n", AMBIGUOUS, "a missing pad"},
      {"x " + base64("a") + "\n", AMBIGUOUS, "a size that is no integer"},
      {"-1 " + base64("a") + "\n", AMBIGUOUS, "a negative size"},
      {"+1 " + base64("a") + "\n", AMBIGUOUS, "a signed size"},
      {"18446744073709551616 " + base64("a") + "\n", AMBIGUOUS, "a size beyond 64 bits"},
      {"1 " + base64("/etc/passwd") + "\n", AMBIGUOUS, "an absolute path"},
      {"1 " + base64(std::string("a\0b", 3)) + "\n", AMBIGUOUS, "a NUL byte"},
      {"1 " + base64("a") + "\n\n", AMBIGUOUS, "an empty line"},
      {"1 " + base64("a"), "workspace_operation_failed: Workspace filesystem metadata was incomplete.",
       "no final line feed"},
      {many + "bad\n", AMBIGUOUS, "a malformed line after the 500th"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh harness, because the failure drops the session and leaves a
    // tombstone behind.
    Ops h;
    auto session = h.install();
    h.list_output = c.output;
    EXPECT_EQ(execution_code(h.fails(h.state->list_files("", h.scope(false)))), c.expected) << c.why;
    EXPECT_EQ(h.state->session, nullptr) << c.why;
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed") << c.why;
  }
}

TEST(WorkspaceListScripted, AFailedListingCommandEndsTheSession) {
  Ops h;
  h.install();
  // The output is empty, which with exit code 0 would be a valid listing of no files, so the exit
  // code alone has to cause the failure.
  h.primitives->scripts.push_back({.result = ran("", {{"exit_code", 1}})});
  EXPECT_EQ(execution_code(h.fails(h.state->list_files("", h.scope(false)))),
            "workspace_operation_failed: Workspace listing failed.");
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
}

TEST(WorkspaceListScripted, EntriesAreTheFirst500EncodedAndSorted) {
  Ops h;
  h.install();
  std::vector<std::pair<long long, std::string>> files = {{1, "b"}, {2, "B"}, {3, "%x"}, {4, "1"}, {5, "d/\u00e9"}};
  // Five named files and 500 fillers make 505 records, five more than the limit, so the result
  // must be marked as truncated. The "z" prefix sorts the fillers behind the named files, which
  // leaves the first five positions predictable.
  for (int i = 0; i < 500; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'z');
    files.emplace_back(0, std::move(name));
  }
  h.list_output = listing(files);
  // A blank path stands for the root: it comes back as "." and is also what the script receives as
  // its last argument, checked at the end.
  const Json listed = h.succeeds(h.state->list_files(" ", h.scope(false)));
  EXPECT_EQ(listed["path"], ".");
  EXPECT_TRUE(listed["truncated"].get<bool>());
  ASSERT_EQ(listed["files"].size(), 500u);
  const Json& first = listed["files"];
  // The order is by byte value: "%" (0x25), "1" (0x31), "B" (0x42), "b" (0x62), "d" (0x64). The
  // percent sign in the name is itself escaped, so "%x" is listed as "%25x" and cannot be mistaken
  // for an escape.
  EXPECT_EQ(first[0], (Json{{"path", "%25x"}, {"size_bytes", 3}}));
  EXPECT_EQ(first[1]["path"], "1");
  EXPECT_EQ(first[2]["path"], "B");
  EXPECT_EQ(first[3]["path"], "b");
  EXPECT_EQ(first[4]["path"], "d/%C3%A9");
  EXPECT_EQ(h.primitives->calls.back().argv, (std::vector<std::string>{"python3", "-c", std::string(LIST_SCRIPT), "."}));
}

// ---------------------------------------------------------------------------
// Reading

TEST(WorkspaceReadScripted, BadReadMetadataEndsTheSession) {
  struct Case {
    Json overrides;
    std::string expected;
    std::string why;
  };
  const std::string invalid = "workspace_operation_failed: Workspace read metadata was invalid.";
  const Case cases[] = {
      {{{"stdout", "abc"}, {"stdout_captured_byte_count", "3"}}, invalid, "a count that is text"},
      {{{"stdout", "a"}, {"stdout_captured_byte_count", true}}, invalid, "a boolean count"},
      {{{"stdout", ""}, {"stdout_captured_byte_count", -1}}, invalid, "a negative count"},
      {{{"stdout", 5}, {"stdout_captured_byte_count", 1}}, invalid, "content that is no text"},
      {{{"stdout", "\xff"}, {"stdout_captured_byte_count", 1}},
       "workspace_operation_failed: Workspace read output was invalid.", "content that is not UTF-8"},
      {{{"stdout", "\u00e9"}, {"stdout_captured_byte_count", 1}},
       "workspace_operation_failed: Workspace read metadata was ambiguous.", "a length other than the count"},
  };
  for (const auto& c : cases) {
    Ops h;
    h.install();
    // A read runs two commands, and the queue answers them in order: the first prints the file
    // size, the second returns the content. Only the second is spoiled here, so the size step has
    // to succeed first.
    h.primitives->scripts.push_back({.result = ran("3\n")});
    h.primitives->scripts.push_back({.result = ran("", c.overrides)});
    EXPECT_EQ(execution_code(h.fails(h.state->read_file("a.txt", h.scope(false)))), c.expected) << c.why;
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed") << c.why;
    EXPECT_EQ(h.state->session, nullptr) << c.why;
  }
}

TEST(WorkspaceReadScripted, SizeStepFailuresAndTheReadLimit) {
  {
    Ops h;
    auto session = h.install();
    // A non-zero exit of the size step is taken as a missing file. That is an ordinary answer to
    // the caller, so it leaves no tombstone, unlike the unreadable size in the next block.
    h.primitives->scripts.push_back({.result = ran("", {{"exit_code", 1}})});
    EXPECT_EQ(execution_code(h.fails(h.state->read_file("a b.txt", h.scope(false)))),
              "workspace_not_found: Workspace file not found: a b.txt");
    EXPECT_EQ(h.state->session, session) << "a missing file leaves the session usable";
    EXPECT_FALSE(h.tombstone());
  }
  {
    Ops h;
    h.install();
    // A parser that stops at the first non-digit would accept this as 12; the whole text has to be
    // a number.
    h.primitives->scripts.push_back({.result = ran("12abc\n")});
    EXPECT_EQ(execution_code(h.fails(h.state->read_file("a.txt", h.scope(false)))),
              "workspace_operation_failed: Invalid file size metadata.");
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  }
  {
    Ops h;
    // The policy's output limit becomes the last argument of the read script. With a file of 9000
    // bytes and a limit of 4096 the result is truncated, and byte_count reports the 9000 of the
    // size step, not the 3 bytes of content returned.
    h.install("r1", nullptr, WorkspacePolicy({.max_command_output_bytes = 4096}));
    h.primitives->scripts.push_back({.result = ran("9000\n")});
    h.primitives->scripts.push_back({.result = ran("abc")});
    const Json read = h.succeeds(h.state->read_file("big.bin", h.scope(false)));
    EXPECT_EQ(h.primitives->calls.back().argv,
              (std::vector<std::string>{"python3", "-c", std::string(READ_SCRIPT), "big.bin", "4096"}));
    EXPECT_EQ(read, (Json{{"path", "big.bin"}, {"content", "abc"}, {"byte_count", 9000}, {"truncated", true}}));
  }
}

TEST(WorkspaceParsers, ByteCountsAsTheSizeScriptPrintsThem) {
  struct Case {
    std::string text;
    long long expected;  // -1: invalid
  };
  // Outer white space and a sign are accepted as long as the value is not negative, so "-0" is 0
  // but "-3" is refused. The last row has 20 digits, while the largest signed 64-bit value,
  // 9223372036854775807, has 19.
  const Case cases[] = {
      {" 42 \n", 42}, {"0\n", 0}, {"+7", 7}, {"-0", 0}, {"-3\n", -1}, {"", -1}, {" \n", -1},
      {"abc", -1},    {"1.5", -1}, {"1_000", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    // Stays at -1 when the parser throws. This cannot hide a wrong success, because no accepted
    // count is negative.
    long long got = -1;
    try {
      got = parse_byte_count(c.text);
    } catch (const WorkspaceExecutionError& error) {
      EXPECT_EQ(error.message, "Invalid file size metadata.") << c.text;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(WorkspaceParsers, TruncationCutsAtTheLastWholeCharacter) {
  struct Case {
    std::string text;
    long long limit;
    std::string expected;
    bool cut;
  };
  const Case cases[] = {
      {"abc", 3, "abc", false},          {"abc", 10, "abc", false},
      {"abcd", 3, "abc", true},          {"a\u00e9b", 2, "a", true},
      {"a\u00e9b", 3, "a\u00e9", true},  {"\u20ac\u20ac", 5, "\u20ac", true},
      {"x", 0, "", true},                {"", 0, "", false},
  };
  for (const auto& c : cases) {
    const auto [text, cut] = truncate_utf8(c.text, c.limit);
    EXPECT_EQ(text, c.expected) << c.text << " " << c.limit;
    EXPECT_EQ(cut, c.cut) << c.text << " " << c.limit;
  }
  // The single bad byte is well under the limit of 5, so the text is validated even when nothing
  // has to be cut. The error keeps the underlying failure as its cause.
  try {
    truncate_utf8("\xff", 5);
    ADD_FAILURE();
  } catch (const WorkspaceExecutionError& error) {
    EXPECT_EQ(error.message, "Workspace command output was invalid.");
    EXPECT_TRUE(error.cause());
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST(WorkspaceWriteScripted, BadWriteMetadataEndsTheSession) {
  // The content "hello" is 5 bytes, so 5.0 has the right value but the wrong type, and 4 is a
  // short write. The null entry stands for a missing count.
  for (const Json& written : {Json(true), Json(5.0), Json(4), Json()}) {
    Ops h;
    h.install();
    // The missing count needs an object with some other key, because an empty one would make the
    // responder fill in the correct count.
    h.write_result = written.is_null() ? Json{{"other", 1}} : Json{{"bytes_written", written}};
    EXPECT_EQ(execution_code(h.fails(h.state->write_file("a.txt", "hello", h.scope(false)))),
              "workspace_operation_failed: Workspace write metadata was invalid.")
        << written.dump();
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  }
  Ops h;
  auto session = h.install();
  h.write_result = Json::array();
  EXPECT_EQ(execution_code(h.fails(h.state->write_file("a.txt", "hello", h.scope(false)))),
            "workspace_operation_failed: The workspace primitive returned an invalid result.");
  EXPECT_EQ(h.state->session, session) << "an unreadable result does not end the session";
}

TEST(WorkspaceWriteScripted, AccountingRefusesAmbiguousAndWrappingListings) {
  const long long max = std::numeric_limits<long long>::max();
  // Both byte limits are set to the largest value, so in the rows that use this policy only a sum
  // that would overflow can exceed them.
  const WorkspacePolicy unbounded({.max_total_bytes = max, .max_file_bytes = max});
  struct Case {
    std::vector<std::pair<long long, std::string>> files;
    WorkspacePolicy policy;
    std::string content;
    std::string expected;
    std::string tombstone;
    std::string why;
  };
  // The second record of the first row is both a duplicate and over the file limit, and the
  // duplicate must be reported. In the next row max / 2 + 1 is 2^62, and twice that is 2^63, one
  // more than a signed 64-bit integer holds. In the third the listing itself fits, but the one
  // byte of new content does not. The last size is one byte over the default file limit of
  // 1000000.
  const Case cases[] = {
      {{{5, "a"}, {5000000, "a"}}, WorkspacePolicy(), "x", AMBIGUOUS, "workspace_operation_failed",
       "a path twice, before the size test of the same record"},
      {{{max / 2 + 1, "a"}, {max / 2 + 1, "b"}}, unbounded, "x",
       "workspace_limit_exceeded: Workspace aggregate limits are exceeded.", "workspace_limit_exceeded",
       "listed sizes whose sum passes 64 bits"},
      {{{max, "a"}}, unbounded, "x", "workspace_limit_exceeded: Workspace aggregate limits would be exceeded.",
       "workspace_limit_exceeded", "a projection that passes 64 bits"},
      {{{1000001, "a"}}, WorkspacePolicy(), "x", "workspace_limit_exceeded: A workspace file exceeds the file limit.",
       "workspace_limit_exceeded", "a file over the file limit"},
  };
  for (const auto& c : cases) {
    Ops h;
    h.install("r1", nullptr, c.policy);
    h.list_output = listing(c.files);
    EXPECT_EQ(execution_code(h.fails(h.state->write_file("new.txt", c.content, h.scope(false)))), c.expected)
        << c.why;
    EXPECT_EQ(h.tombstone(), c.tombstone) << c.why;
    EXPECT_EQ(h.primitives->calls.size(), 1u) << "no write after a failed accounting: " << c.why;
  }
}

TEST(WorkspaceWriteScripted, ASpentBudgetEndsTheSessionWithTheStepThatMetIt) {
  {
    Ops h;
    h.install();
    // Here the timeout keeps its own code, in contrast to the block below, where the write step
    // reports it as a failed write.
    EXPECT_EQ(execution_code(h.fails(h.state->write_file("a.txt", "x", h.scope(false, 20.0, 0.0)))),
              "workspace_command_timeout: The workspace operation timed out.");
    EXPECT_EQ(h.tombstone(), "workspace_command_timeout");
  }
  {
    // Time that runs out between the listing and the write: the write step
    // meets "workspace_command_timeout" before its primitive runs, and that
    // error, like any other failure of the write step, ends the session as a
    // failed write.
    Ops h;
    h.install();
    // Queued in call order: the first entry answers the listing, the second the write.
    h.primitives->scripts.push_back({.result = ran("")});
    h.primitives->scripts.push_back({.error = std::make_exception_ptr(WorkspaceExecutionError(
                                         "workspace_command_timeout", "The workspace operation timed out."))});
    const std::exception_ptr failure = h.fails(h.state->write_file("a.txt", "x", h.scope(false)));
    EXPECT_EQ(execution_code(failure), "workspace_operation_failed: Workspace write failed.");
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  }
}

TEST(WorkspaceWriteScripted, APrimitivesOwnAbortIsAFailedWriteNotACancellation) {
  Ops h;
  h.install();
  h.primitives->scripts.push_back({.result = ran("")});
  // This is the same error that a cancelled asio operation produces, so the runtime cannot judge
  // by the error alone and has to know whether the caller asked for the cancellation.
  h.primitives->scripts.push_back({.error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted))});
  auto write = h.start(h.state->write_file("a.txt", "x", h.scope(false)));
  ASSERT_TRUE(h.run_until([&] { return write->done(); }));
  EXPECT_FALSE(write->cancelled());
  EXPECT_EQ(execution_code(failure_of(*write)), "workspace_operation_failed: Workspace write failed.");
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
}

TEST(WorkspaceWriteScripted, ACallerCancelledDuringAnyStepGetsTheCancellation) {
  // The race below resets the coroutine's cancellation state before it
  // rethrows; the write and its accounting must still see a cancellation,
  // never a failed write or a failed refresh.
  for (const bool during_listing : {true, false}) {
    Ops h;
    h.install();
    auto gate = std::make_shared<AsyncEvent>();  // never set
    // To block the write step, the listing before it must first be answered without a gate.
    if (!during_listing) h.primitives->scripts.push_back({.result = ran("")});
    h.primitives->scripts.push_back({.result = ran(""), .gate = gate});
    auto write = h.start(h.state->write_file("a.txt", "x", h.scope(false)));
    // The number of recorded calls shows which step is waiting: one for the listing, two for the
    // write. Cancelling before that point would test an operation that had not yet reached the
    // step.
    const std::size_t calls = during_listing ? 1 : 2;
    ASSERT_TRUE(h.run_until([&] { return h.primitives->calls.size() == calls; }));
    write->cancel();
    ASSERT_TRUE(h.run_until([&] { return write->done(); }));
    EXPECT_TRUE(write->cancelled()) << during_listing;
    EXPECT_EQ(execution_code(failure_of(*write)), "") << "no workspace error: " << during_listing;
    EXPECT_EQ(h.tombstone(), "workspace_operation_failed") << "the race forgot the session: " << during_listing;
    // The gate never opens, so the started primitive can only end by being cancelled, and that
    // must happen exactly once.
    EXPECT_EQ(h.primitives->cancelled_after_start, 1);
  }
}

// ---------------------------------------------------------------------------
// Commands

TEST(WorkspaceCommandScripted, BadCommandResultsEndTheSession) {
  struct Case {
    Json overrides;
    std::string expected;
    std::string tombstone;
    std::string why;
  };
  const std::string failed = "workspace_command_failed: The workspace command failed.";
  // Each row spoils a result that is otherwise a success. JSON true must not pass as the number 1,
  // and null must not pass as 0. Output that cannot be decoded carries a different code from the
  // other failures, as it concerns the output and not the run.
  const Case cases[] = {
      {{{"timed_out", true}, {"exit_code", 0}}, "workspace_command_timeout: The workspace command timed out.",
       "workspace_command_timeout", "a timeout wins over an exit code"},
      {{{"exit_code", true}}, failed, "workspace_command_failed", "a boolean exit code"},
      {{{"exit_code", nullptr}}, failed, "workspace_command_failed", "no exit code"},
      {{{"duration_ms", nullptr}}, failed, "workspace_command_failed", "no duration"},
      {{{"duration_ms", true}}, failed, "workspace_command_failed", "a boolean duration"},
      {{{"stdout", "\xff"}}, "workspace_operation_failed: Workspace command output was invalid.",
       "workspace_operation_failed", "output that is not UTF-8"},
  };
  for (const auto& c : cases) {
    Ops h;
    h.install();
    h.command_result = ran("", c.overrides);
    const Json arguments = {{"argv", {"true"}}, {"cwd", ""}};
    EXPECT_EQ(execution_code(h.fails(h.state->execute_command(arguments, h.scope(false)))), c.expected) << c.why;
    EXPECT_EQ(h.tombstone(), c.tombstone) << c.why;
  }
}

TEST(WorkspaceCommandScripted, ResultsKeepTheirKindsAndFlags) {
  Ops h;
  h.install();
  // Exit code 3 is a normal result and not an error. stdout is flagged as truncated although its
  // counts agree, whereas stderr has no flag set but captured 1 byte of 5, so either sign is
  // enough.
  h.command_result = ran("hi", {{"duration_ms", 12}, {"stdout_truncated", true}, {"exit_code", 3},
                                {"stderr", "e"}, {"stderr_byte_count", 5}, {"stderr_captured_byte_count", 1}});
  const Json result =
      h.succeeds(h.state->execute_command({{"argv", {"prog", ""}}, {"cwd", "a/b c"}}, h.scope(false)));
  // Comparing the dumped text also fixes the key order and shows that the integer duration 12
  // comes out as 12.0.
  EXPECT_EQ(result.dump(),
            R"({"exit_code":3,"stdout":"hi","stderr":"e","duration_ms":12.0,"timed_out":false,)"
            R"("stdout_truncated":true,"stderr_truncated":true})");
  // The command is the first call and its accounting listing the last. The empty argument is
  // passed on, and the working directory is split at slashes only, so "b c" stays one component.
  const auto& call = h.primitives->calls.front();
  EXPECT_EQ(call.argv, (std::vector<std::string>{"prog", ""}));
  EXPECT_EQ(call.command.cwd_components, (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(is_script(h.primitives->calls.back(), LIST_SCRIPT)) << "every command pays one listing";
}

TEST(WorkspaceCommandScripted, BadArgumentsAreRefusedBeforeTheSandbox) {
  struct Case {
    Json arguments;
    std::string expected;
  };
  const std::string argv_invalid = "workspace_input_invalid: Command argv must be a non-empty string sequence.";
  // A missing argv is treated like a malformed one. A missing cwd is refused too, although an
  // empty string is accepted as the root.
  const Case cases[] = {
      {{{"argv", "ls"}, {"cwd", ""}}, argv_invalid},
      {{{"argv", Json::array()}, {"cwd", ""}}, argv_invalid},
      {{{"argv", {"ls", 1}}, {"cwd", ""}}, argv_invalid},
      {{{"argv", Json::object()}, {"cwd", ""}}, argv_invalid},
      {{{"cwd", ""}}, argv_invalid},
      {{{"argv", {"ls"}}, {"cwd", "../x"}}, "workspace_path_denied: Absolute and traversal paths are denied."},
      {{{"argv", {"ls"}}}, "workspace_path_denied: Workspace path must be a string."},
  };
  for (const auto& c : cases) {
    Ops h;
    auto session = h.install();
    EXPECT_EQ(execution_code(h.fails(h.state->execute_command(c.arguments, h.scope(false)))), c.expected)
        << c.arguments.dump();
    // No primitives were made, so the refusal came before any contact with the sandbox, and the
    // session stays usable.
    EXPECT_EQ(h.primitives->made, 0) << c.arguments.dump();
    EXPECT_EQ(h.state->session, session);
  }
}

}  // namespace
}  // namespace quor_skill::workspace::detail
