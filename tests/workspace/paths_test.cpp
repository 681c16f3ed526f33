/*
 * Runs tables of raw values through the path gate, normalize_relative_path, and through the
 * encoder, encoded_path. The gate either returns one canonical relative path or throws, and each
 * row records the outcome as a single string. Rows with two faults at once fix the order in which
 * the gate applies its tests, because the message shows which test came first. The encoder works
 * on any bytes and refuses nothing. Its output is not meant as input to the gate, which denies the
 * percent sign.
 */
#include <gtest/gtest.h>

#include <string>

#include "workspace/fakes.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {
namespace {

constexpr const char* NOT_A_STRING = "Workspace path must be a string.";
constexpr const char* EMPTY = "Workspace path must not be empty.";
constexpr const char* BACKSLASH = "Backslash and NUL are not allowed.";
constexpr const char* TRAVERSAL = "Absolute and traversal paths are denied.";
constexpr const char* RESERVED = "Reserved path characters are denied.";
constexpr const char* CONTROL = "Control characters are denied.";
constexpr const char* MALFORMED = "Malformed workspace path.";
constexpr const char* TOO_LONG = "Overlong paths are denied.";
constexpr const char* COMPONENT_TOO_LONG = "Overlong path components are denied.";

// `count` components of `length` bytes each, joined by "/".
std::string path_of(std::size_t count, std::size_t length) {
  // The length is count * (length + 1) - 1, as the first component has no slash before it:
  // path_of(2, 126) is 253 bytes.
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + std::string(length, 'd');
  return path;
}

TEST(WorkspacePaths, TheGateAcceptsOneCanonicalFormAndDeniesTheRest) {
  // One runtime serves all rows, as the gate needs neither a session nor a sandbox.
  SandboxedWorkspaceRuntime runtime(std::make_shared<testing::FakeBackend>());
  struct Case {
    Json raw;
    bool allow_missing;
    std::string expected;  // the path, or "!" and the denial
    std::string why;
  };
  // No accepted path in the table starts with "!", so a denial cannot be confused with a result.
  auto denied = [](const char* message) { return std::string("!") + message; };
  // The order shows in rows with two faults. "a:b/.." is denied for traversal, so that test covers
  // the whole path before the components are examined one by one. "a//b:c" is denied as reserved,
  // so the form is judged after the characters. Sixteen components of 255 bytes plus "x" break
  // both length rules, and the total of 4096 bytes is reported. The literal "a\x1f" "b" is split
  // because the hex escape would otherwise take in the "b".
  const Case cases[] = {
      {"", true, ".", "empty stands for the root when allowed"},
      {" \t\u3000", true, ".", "blank too"},
      {"", false, denied(EMPTY), "empty"},
      {" \n", false, denied(EMPTY), "blank"},
      {".", false, ".", "the root"},
      {".", true, ".", "the root either way"},
      {"a/b.txt", false, "a/b.txt", "plain"},
      {"\t a/b \n", false, "a/b", "outer white space stripped"},
      {"a b/c d", false, "a b/c d", "inner spaces kept"},
      {"a\tb", false, denied(CONTROL), "inner tab"},
      {"a\nb", false, denied(CONTROL), "inner line feed"},
      {5, false, denied(NOT_A_STRING), "a number"},
      {Json::array({"a"}), true, denied(NOT_A_STRING), "a list"},
      {Json::object(), true, denied(NOT_A_STRING), "a mapping"},
      {Json(), true, denied(NOT_A_STRING), "absent"},
      {"/", false, denied(TRAVERSAL), "the root slash"},
      {"/a", false, denied(TRAVERSAL), "absolute"},
      {"//a", false, denied(TRAVERSAL), "two slashes"},
      {"..", false, denied(TRAVERSAL), "parent"},
      {"a/../b", false, denied(TRAVERSAL), "inner parent"},
      {".../x", false, ".../x", "three dots are a name"},
      {"/a\\b", false, denied(BACKSLASH), "backslash before absolute"},
      {std::string("a\0b", 3), false, denied(BACKSLASH), "NUL"},
      {"/a:b", false, denied(TRAVERSAL), "absolute before reserved"},
      {"a:b/..", false, denied(TRAVERSAL), "traversal anywhere before reserved"},
      {"a\x01/b:c", false, denied(CONTROL), "first offending component decides"},
      {"a%/b\x01", false, denied(RESERVED), "first offending component decides"},
      {"a%25b", false, denied(RESERVED), "an encoded listing path"},
      {"a//b", false, denied(MALFORMED), "double slash"},
      {"a/", false, denied(MALFORMED), "trailing slash"},
      {"./a", false, denied(MALFORMED), "leading ./"},
      {"a/./b", false, denied(MALFORMED), "inner ."},
      {"a//b:c", false, denied(RESERVED), "reserved wins over malformed"},
      {"a\x7f", false, denied(CONTROL), "DEL"},
      {"a\x1f" "b", false, denied(CONTROL), "U+001F inside (at the ends it is white space)"},
      {"a\x1f", false, "a", "U+001F at the end is stripped"},
      {"a\u0085b", false, "a\u0085b", "C1 controls are allowed inside"},
      {"\u00e9t\u00e9", false, "\u00e9t\u00e9", "non-ASCII letters"},
      {"a\xff", false, denied(MALFORMED), "not UTF-8"},
      // 4095 bytes is the longest path the kernel opens (PATH_MAX counts the NUL).
      {path_of(16, 255), false, path_of(16, 255), "16 * 256 - 1 = 4095 bytes"},
      {path_of(16, 255) + "x", false, denied(TOO_LONG), "4096 bytes"},
      {path_of(2, 255) + "x", false, denied(COMPONENT_TOO_LONG), "a second component of 256 bytes"},
      {path_of(15, 255) + "/" + path_of(2, 126), false, path_of(15, 255) + "/" + path_of(2, 126),
       "4093 bytes in short components"},
      {path_of(17, 255), false, denied(TOO_LONG), "4351 bytes"},
      {path_of(1024, 4), false, denied(TOO_LONG), "5119 bytes in short components"},
      {path_of(1, 256), true, denied(COMPONENT_TOO_LONG), "one name of 256 bytes"},
      {path_of(1024, 4) + ":", false, denied(RESERVED), "the character tests come first"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // A row passes through exactly one branch: either this assigns the path, or the handler
      // below stores the marked message after checking the code that all denials share.
      got = runtime.normalize_relative_path(c.raw, c.allow_missing);
    } catch (const WorkspaceExecutionError& error) {
      EXPECT_EQ(error.code, "workspace_path_denied") << c.why;
      got = "!" + error.message;
    }
    EXPECT_EQ(got, c.expected) << c.why;
  }
}

TEST(WorkspacePaths, EncodingIsReversibleAndEscapesEverythingOutsideTheSafeSet) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"abc/XYZ 09_.-~", "abc/XYZ 09_.-~"},
      {"100%", "100%25"},
      {"a:b+c", "a%3Ab%2Bc"},
      {"\u00e9", "%C3%A9"},
      {std::string("\x01\x7f\xff", 3), "%01%7F%FF"},
      {"a\\b?#", "a%5Cb%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::encoded_path(c.raw), c.encoded) << c.raw;
}

}  // namespace
}  // namespace quor_skill::workspace
