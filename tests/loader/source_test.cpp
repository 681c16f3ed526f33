/*
 * Checks how a file URI naming a local skill source is refused or turned into a root, and how
 * skill refs and Windows device names are judged. Tables of inputs go through parse_source_uri or
 * validate_ref; success is compared with the expected paths, and refusal with the message, code,
 * raise site or cause of the LoadError. The file system is reached through a backend, so the
 * drive-letter branch runs here against a stub, while link handling runs against real symbolic
 * links. Each fixture test builds its own directory tree, so links made by one test are not seen
 * by another.
 */
#include "loader/local/source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/temp_tree.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

// A root that does not exist, so no link on this machine changes the result.
constexpr const char* MISSING = "/quor-skill-source-test-missing";

// The tail is appended as it stands, so it carries its own slash, or a bare "?" or "#" where the
// row is about an empty query or fragment.
std::string missing(std::string_view tail) { return std::string(MISSING) + std::string(tail); }

// root_str is the decoded URI path and root_path is that path after resolution. They are kept
// apart because they can differ: "/skills/" keeps its slash in root_str and loses it in root_path.
struct AcceptedUri {
  std::string source;
  std::string root_str;
  std::string root_path;
  const char* why;
};

TEST(ParseSourceUriTest, AcceptsPlainAbsoluteFileUris) {
  // Expected paths are in decoded form. The "/a%25" row gives "/a%", which a second decoding pass
  // would refuse as a lone percent sign, so it proves that escapes are decoded exactly once.
  const AcceptedUri cases[] = {
      {"file://" + missing("/skills"), missing("/skills"), missing("/skills"), "plain path"},
      {"file://" + missing("/skills/"), missing("/skills/"), missing("/skills"), "trailing slash kept in root_str only"},
      {"file:///", "/", "/", "the file-system root"},
      {"FILE://" + missing(""), MISSING, MISSING, "scheme compared lower-cased"},
      {"File://" + missing(""), MISSING, MISSING, "mixed-case scheme"},
      {"  file://" + missing(""), MISSING, MISSING, "spaces before the scheme are ignored"},
      {"file://" + missing("/x "), missing("/x "), missing("/x "), "a trailing space is part of the segment"},
      {"file://" + missing("?"), MISSING, MISSING, "empty query dropped"},
      {"file://" + missing("#"), MISSING, MISSING, "empty fragment dropped"},
      {"file://" + missing("?#"), MISSING, MISSING, "empty query and fragment dropped"},
      {"file://" + missing("/%41"), missing("/A"), missing("/A"), "escape decoded"},
      {"file://" + missing("/%C3%A9"), missing("/\u00e9"), missing("/\u00e9"), "escaped UTF-8"},
      {"file://" + missing("/\u00e9%C3%A9"), missing("/\u00e9\u00e9"), missing("/\u00e9\u00e9"),
       "literal and escaped forms mix"},
      {"file://" + missing("/a+b;c"), missing("/a+b;c"), missing("/a+b;c"), "plus and semicolon are plain"},
      {"file://" + missing("/%C2%A0%E2%80%A8"), missing("/\u00a0\u2028"), missing("/\u00a0\u2028"),
       "U+00A0 and U+2028 are not controls"},
      {"file://" + missing("/a%25"), missing("/a%"), missing("/a%"), "an escaped percent is decoded once"},
  };
  for (const AcceptedUri& c : cases) {
    // The trace adds the row's reason to a failure inside the loop, which would otherwise not tell
    // which row broke.
    SCOPED_TRACE(c.why);
    const SourceRoot root = parse_source_uri(c.source);
    EXPECT_EQ(root.root_str, c.root_str);
    EXPECT_EQ(root.root_path, c.root_path);
  }
}

// The message is compared in full, including the quotes around the offending text, so a change of
// wording in the parser has to be matched here.
struct RefusedUri {
  std::string source;
  std::string message;
  std::string code;
  const char* why;
};

TEST(ParseSourceUriTest, RefusesEverySourceWithItsCheckMessageAndCode) {
  const RefusedUri cases[] = {
      {"file://[x/srv", "Invalid file URI", "invalid_uri", "check 1: unbalanced bracket in the authority"},
      {"ftp://x]/srv", "Invalid file URI", "invalid_uri", "check 1 runs before the scheme test"},
      {"file:///\xff", "Invalid file URI", "invalid_uri", "a source that is not UTF-8"},
      {"/srv/skills", "Unsupported scheme: ''; only 'file' is accepted", "unsupported_scheme", "check 2: no scheme"},
      {"C:/skills", "Unsupported scheme: 'c'; only 'file' is accepted", "unsupported_scheme", "a drive is a scheme"},
      {"ftp:///srv", "Unsupported scheme: 'ftp'; only 'file' is accepted", "unsupported_scheme", "another scheme"},
      {"file://server/srv", "Authority component is not allowed: 'server'", "invalid_uri", "check 3"},
      {"file://it's/srv", "Authority component is not allowed: \"it's\"", "invalid_uri", "authority quoted"},
      {"file:///srv?x", "Query and fragment components are not allowed", "invalid_uri", "check 4: query"},
      {"file:///srv#x", "Query and fragment components are not allowed", "invalid_uri", "check 4: fragment"},
      {"\tfile:///srv", "Control characters are not allowed in URI", "invalid_uri", "check 5: tab the split drops"},
      {"file:///sr\nv", "Control characters are not allowed in URI", "invalid_uri", "check 5: line feed"},
      {"file:///srv\x01", "Control characters are not allowed in URI", "invalid_uri", "check 5: C0 control"},
      {"file:///srv\u0085", "Control characters are not allowed in URI", "invalid_uri", "check 5: C1 control"},
      {"file:///srv/%zz", "Malformed percent escape: '%zz'", "invalid_uri", "check 6: not hex"},
      {"file:///srv/%", "Malformed percent escape: '%'", "invalid_uri", "check 6: lone percent at the end"},
      {"file:///srv/%4", "Malformed percent escape: '%4'", "invalid_uri", "check 6: truncated escape"},
      {"file:///srv/%\u00e91", "Malformed percent escape: '%\u00e91'", "invalid_uri", "two characters, not bytes"},
      {"file:///srv/%C3", "URI path is not valid UTF-8", "invalid_uri", "check 6: truncated sequence"},
      {"file:///srv/%FF", "URI path is not valid UTF-8", "invalid_uri", "check 6: invalid start byte"},
      {"file:///srv/%C0%AF", "URI path is not valid UTF-8", "invalid_uri", "check 6: overlong form"},
      {"file:///srv/%ED%A0%80", "URI path is not valid UTF-8", "invalid_uri", "check 6: encoded surrogate"},
      {"file:/srv", "Absolute file URI path is required", "invalid_uri", "check 7: one slash"},
      {"file:srv", "Absolute file URI path is required", "invalid_uri", "check 7: relative"},
      {"file:", "Absolute file URI path is required", "invalid_uri", "check 7: empty"},
      {"file://", "Absolute file URI path is required", "invalid_uri", "check 7: empty authority, no path"},
      {"file:////srv", "Parent-directory segments are not allowed in the source", "path_traversal", "check 8: //"},
      {"file:///srv//x", "Parent-directory segments are not allowed in the source", "path_traversal", "inner //"},
      {"file:///srv/./x", "Parent-directory segments are not allowed in the source", "path_traversal", "dot"},
      {"file:///srv/../x", "Parent-directory segments are not allowed in the source", "path_traversal", "dot-dot"},
      {"file:///srv/%2e%2E/x", "Parent-directory segments are not allowed in the source", "path_traversal",
       "escaped dot-dot"},
      {"file:///srv/a%2F%2Fb", "Parent-directory segments are not allowed in the source", "path_traversal",
       "escaped // is check 8, not check 11"},
      {"file:///srv/%00", "Control characters are not allowed in URI path", "path_traversal", "check 9: NUL"},
      {"file:///srv/%7F", "Control characters are not allowed in URI path", "path_traversal", "check 9: DEL"},
      {"file:///srv/%C2%85", "Control characters are not allowed in URI path", "path_traversal", "check 9: U+0085"},
      {"file:///srv\\x", "Backslash is not allowed in the URI path", "path_traversal", "check 10: literal"},
      {"file:///srv/%5C", "Backslash is not allowed in the URI path", "path_traversal", "check 10: %5C"},
      {"file:///srv/%5c", "Backslash is not allowed in the URI path", "path_traversal", "check 10: %5c"},
      {"file:///srv/a%2Fb", "Encoded separator detected in URI", "path_traversal", "check 11: %2F"},
      {"file:///srv/a%2fb", "Encoded separator detected in URI", "path_traversal", "check 11: %2f"},
  };
  for (const RefusedUri& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      parse_source_uri(c.source);
      // Reached only when nothing was thrown. It is a non-fatal failure, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted " << c.source;
    } catch (const LoadError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), c.code);
      // Refusals of the URI carry this site whichever check failed. They have no line or column,
      // since no position in a document is involved.
      EXPECT_EQ(e.raise_site(), RaiseSite::SOURCE_URI);
      EXPECT_FALSE(e.line().has_value());
      EXPECT_FALSE(e.column().has_value());
    }
  }
}

// Rethrowing is the way to learn the type held by an exception_ptr. The handler takes a const
// reference, so a type derived from Cause passes too.
template <typename Cause>
void expect_cause(const std::exception_ptr& cause) {
  // Must come first and must be fatal: rethrowing a null exception_ptr is undefined behaviour.
  // ASSERT_TRUE returns from the function, which is why the helper returns void and not a result.
  ASSERT_TRUE(cause);
  try {
    std::rethrow_exception(cause);
  } catch (const Cause&) {
    SUCCEED();
  } catch (...) {
    ADD_FAILURE() << "unexpected cause type";
  }
}

// Hands the error back by value, so a test can inspect several of its properties after the handler
// has ended. The backend defaults to the real one; the drive-letter tests pass their stub.
LoadError refusal(std::string_view source, const FileSystemBackend& fs = default_backend()) {
  try {
    parse_source_uri(source, fs);
  } catch (const LoadError& e) {
    return e;
  }
  // An accepted source has no error to return, so the helper throws a different type, which ends
  // the calling test as failed.
  throw std::logic_error("source accepted");
}

// A cause is present when a lower step failed and its exception was wrapped: the URI split for the
// bracket, the UTF-8 decoder for byte FF. A malformed escape is found by the check itself, so its
// cause stays null.
TEST(ParseSourceUriTest, KeepsTheUnderlyingFailureAsCause) {
  expect_cause<std::invalid_argument>(refusal("file://[x/srv").cause());
  expect_cause<UnicodeDecodeError>(refusal("file:///srv/%FF").cause());
  EXPECT_FALSE(refusal("file:///srv/%zz").cause());
}

TEST(StrictUnquoteTest, DecodesEveryWellFormedEscape) {
  // Hex digits are taken in either case, and a plus sign stays a plus sign instead of becoming a
  // space.
  EXPECT_EQ(strict_unquote("%2F%5c%2E%41a+"), "/\\.Aa+");
  // The expected value is built by length, because the literal "\0" would convert to an empty
  // string.
  EXPECT_EQ(strict_unquote("%00"), std::string(1, '\0'));
  EXPECT_EQ(strict_unquote(""), "");
}

// A stand-in for the NT branch: resolution is the identity, or a failure.
class WindowsLikeBackend final : public FileSystemBackend {
 public:
  // Switches resolve_path from identity to failure. It can be changed between two parses with the
  // same object, as the drive-letter URI test does.
  bool fail_resolution = false;
  bool is_windows() const noexcept override { return true; }
  // Returning the input unchanged leaves the drive conversion as the only visible change in
  // root_path. The failing form throws an OsError, so a caller's wrapping of it can be observed.
  std::string resolve_path(std::string_view path) const override {
    if (fail_resolution) throw OsError::from_errno(ENAMETOOLONG, std::string(path));
    return std::string(path);
  }
  RootComponents root_components(std::string_view) const override { return {}; }
  // This and the overrides below return empty values and touch no descriptor; the tests using this
  // stub look only at path conversion and resolution.
  UniqueFd open_root(std::string_view) const override { return UniqueFd(); }
  UniqueFd open_child(int, std::string_view, ChildKind) const override { return UniqueFd(); }
  DirectoryListing list_directory(int) const override { return DirectoryListing(); }
  UniqueFd duplicate(int) const override { return UniqueFd(); }
  FileStatus fstat(int) const override { return {}; }
  std::size_t read(int, char*, std::size_t) const override { return 0; }
  void close(int) const override {}
};

TEST(FilesystemSourcePathTest, IsTheDecodedPathOnPosix) {
  // The same input that the drive-letter branch would rewrite is left alone here: on POSIX "C:" is
  // an ordinary directory name.
  EXPECT_EQ(filesystem_source_path("/C:/srv"), "/C:/srv");
}

TEST(FilesystemSourcePathTest, GivesTheDriveFormForTheNtBranch) {
  const WindowsLikeBackend nt;
  // The leading slash goes and the others become backslashes. In the bare drive case the final
  // separator stays, because "C:" without it would mean the current directory on that drive.
  EXPECT_EQ(filesystem_source_path("/C:/srv/skills", nt), "C:\\srv\\skills");
  EXPECT_EQ(filesystem_source_path("/C:/", nt), "C:\\");
  // Each path misses part of the form slash, letter, colon, slash: "/srv" and "/" have no drive,
  // "/C:" has no slash after the colon, and "/1:/x" has a digit for the letter.
  for (const char* path : {"/srv", "/C:", "/", "/1:/x"}) {
    SCOPED_TRACE(path);
    try {
      filesystem_source_path(path, nt);
      ADD_FAILURE() << "accepted";
    } catch (const LoadError& e) {
      EXPECT_EQ(e.message(), "Absolute Windows drive path is required");
      // The raise site is not compared for this direct call; the next test checks it on the error
      // that comes out of parse_source_uri.
      EXPECT_EQ(e.code(), "invalid_uri");
    }
  }
}

TEST(ParseSourceUriTest, NtBranchKeepsTheUriFormAndTagsDriveFailures) {
  WindowsLikeBackend nt;
  const SourceRoot root = parse_source_uri("file:///C:/srv/skills", nt);
  // root_str keeps the slashes of the URI even on this branch; only root_path takes the native
  // form.
  EXPECT_EQ(root.root_str, "/C:/srv/skills");
  EXPECT_EQ(root.root_path, "C:\\srv\\skills");

  const LoadError no_drive = refusal("file:///srv", nt);
  EXPECT_EQ(no_drive.message(), "Absolute Windows drive path is required");
  EXPECT_EQ(no_drive.raise_site(), RaiseSite::SOURCE_URI);

  // The next source has a valid drive, so it passes the drive check and reaches resolution. The
  // failure there gets its own message and keeps the OsError as cause.
  nt.fail_resolution = true;
  const LoadError unresolved = refusal("file:///C:/srv", nt);
  EXPECT_EQ(unresolved.message(), "Invalid file URI path");
  EXPECT_EQ(unresolved.code(), "invalid_uri");
  EXPECT_EQ(unresolved.raise_site(), RaiseSite::SOURCE_URI);
  expect_cause<OsError>(unresolved.cause());
}

// Real links under a temporary directory (itself resolved first, so that a
// linked /tmp does not show in the expectations).
class RootResolutionTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture. The links are left to each test, since their targets
  // are what differs.
  void SetUp() override {
    testing::make_dirs(base_ + "/real/sub");
    testing::make_dirs(base_ + "/d1/d2");
  }
  // The target is stored as given and need not exist, which allows dangling links and loops. A
  // relative target is read from the directory holding the link, here base_.
  void link(const std::string& target, const std::string& name) {
    std::filesystem::create_symlink(target, base_ + "/" + name);
  }
  // Goes through the whole parser, so the tail is URI text and must pass its checks before any
  // link is followed.
  std::string resolve(const std::string& tail) { return parse_source_uri("file://" + base_ + tail).root_path; }

  // Must stay above base_: members are initialised in declaration order, and base_ takes its value
  // from this one.
  testing::TempDir tmp_{"quor-source"};
  const std::string base_ = tmp_.path();
};

TEST_F(RootResolutionTest, FollowsAbsoluteAndRelativeLinks) {
  link(base_ + "/real", "abs");
  link("real", "rel");
  link("sub/../real", "dots");  // "sub" is missing here: it stays, then ".." removes it
  EXPECT_EQ(resolve("/abs/sub"), base_ + "/real/sub");
  EXPECT_EQ(resolve("/rel"), base_ + "/real");
  // The link lies in the middle of the path and the trailing slash is dropped, so both the target
  // and the rest of the path are resolved.
  EXPECT_EQ(resolve("/dots/sub/"), base_ + "/real/sub");
}

TEST_F(RootResolutionTest, KeepsAMissingTail) {
  link("nowhere", "dangling");
  EXPECT_EQ(resolve("/real/missing/deeper"), base_ + "/real/missing/deeper");
  // A link whose target is missing is still followed: "dangling" is replaced by "nowhere", and "x"
  // is kept behind it.
  EXPECT_EQ(resolve("/dangling/x"), base_ + "/nowhere/x");
}

TEST_F(RootResolutionTest, ClimbsFromALinkTargetAfterDotDot) {
  // Only reachable below the URI checks, which refuse "..": a lexical
  // resolution would give base/x.
  link("d1/d2", "l");
  // The link "l" leads to d1/d2, ".." climbs from there to d1, and the missing "x" is kept, giving
  // d1/x.
  EXPECT_EQ(posix_backend().resolve_path(base_ + "/l/../x"), base_ + "/d1/x");
}

// A loop neither throws nor hangs: the path comes back as written, with the rest after the looping
// link kept.
TEST_F(RootResolutionTest, LeavesALoopUnresolved) {
  link("b", "a");
  link("a", "b");
  link("self", "self");
  EXPECT_EQ(resolve("/a/x"), base_ + "/a/x");
  EXPECT_EQ(resolve("/b"), base_ + "/b");
  EXPECT_EQ(resolve("/self/y"), base_ + "/self/y");
}

// Links inside a target are resolved too: "via" leads to r/sub, and "r" in turn leads to real,
// giving real/sub.
TEST_F(RootResolutionTest, FollowsALinkWhoseTargetPassesAnotherLink) {
  link("real", "r");
  link(base_ + "/r/sub", "via");
  EXPECT_EQ(resolve("/via"), base_ + "/real/sub");
}

struct RefCase {
  std::string ref;
  bool accepted;
  const char* why;
};

TEST(ValidateRefTest, AcceptsOnlyOneContainmentSafeComponent) {
  const std::string ligature_ref = "\ufb00" + std::string(127, 'a');  // NFKC "ff" makes 129
  // Rows sit on both sides of each limit, such as 128 and 129 code points, or "com0" and a "com"
  // with superscript one. Compatibility normalisation matters for the length but not for device
  // names: fullwidth CON is accepted although it normalises to "CON", while superscript digits
  // after "com" are refused as written.
  const RefCase cases[] = {
      {"my-skill", true, "hyphenated name"},
      {"a.b_c", true, "dot and underscore inside"},
      {"x..y", true, "inner dots are not traversal"},
      {"console", true, "longer than a device name"},
      {"com0", true, "com0 is no device"},
      {"\u00e9", true, "non-ASCII letter"},
      {"x\u00b2", true, "superscript two is NFKC 2"},
      {"\uff23\uff2f\uff2e", true, "fullwidth CON is not an ASCII device name"},
      {"Skill", true, "upper case is a shape matter only"},
      {std::string(128, 'a'), true, "128 code points"},
      {"", false, "empty"},
      {".", false, "dot"},
      {"..", false, "dot-dot"},
      {".hidden", false, "leading dot"},
      {"_x", false, "leading underscore"},
      {"-x", false, "leading hyphen"},
      {"x.", false, "trailing dot"},
      {"x ", false, "trailing space"},
      {"a/b", false, "slash"},
      {"a b", false, "space"},
      {"a\\b", false, "backslash"},
      {"a\nb", false, "control character"},
      {"con", false, "device name"},
      {"CON", false, "device name in upper case"},
      {"Nul.txt", false, "device name with an extension"},
      {"lpt3.anything", false, "lpt with a digit and extension"},
      {"com\u00b9", false, "com with superscript one"},
      {"COM\u00b2", false, "COM with superscript two"},
      {std::string(129, 'a'), false, "129 code points"},
      {ligature_ref, false, "128 code points, longer under NFKC"},
      {"\xff", false, "not UTF-8"},
      {"a\xc3", false, "truncated UTF-8"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.accepted) {
      EXPECT_NO_THROW(validate_ref(c.ref));
      // Leaves the row here, because the code below treats a call that returns as a failure.
      continue;
    }
    try {
      validate_ref(c.ref);
      ADD_FAILURE() << "accepted";
    } catch (const LoadError& e) {
      // Every refused shape shares one code and one site, so the rows do not name them; the
      // wording is checked in the next test.
      EXPECT_EQ(e.code(), "invalid_ref");
      EXPECT_EQ(e.raise_site(), RaiseSite::REF_SHAPE);
    }
  }
}

TEST(ValidateRefTest, MessageShowsTheQuotedRef) {
  const auto message = [](std::string_view ref) {
    try {
      validate_ref(ref);
    } catch (const LoadError& e) {
      return e.message();
    }
    // Spelled as a std::string because both returns of a lambda without a declared return type
    // must deduce the same type.
    return std::string("accepted");
  };
  // The ref is quoted so that it stays on one line: a quote inside switches the outer quotes to
  // double ones, and a line feed is shown as a backslash and the letter n.
  EXPECT_EQ(message("ab'c"), "Invalid skill ref: \"ab'c\"");
  EXPECT_EQ(message("a\nb"), "Invalid skill ref: 'a\\nb'");
  EXPECT_EQ(message("a/b"), "Invalid skill ref: 'a/b'");
}

TEST(WindowsDeviceComponentTest, MatchesTheWholeComponent) {
  EXPECT_TRUE(is_windows_device_component("aux"));
  EXPECT_TRUE(is_windows_device_component("PRN.tar.gz"));
  // The name ends at the first dot or at the end of the component, so a bare trailing dot still
  // matches, while the hyphen in "con-x" makes a different name.
  EXPECT_TRUE(is_windows_device_component("con."));
  EXPECT_FALSE(is_windows_device_component("con-x"));
  // The slash means this is no single component, so it does not match even though it starts with
  // "con.".
  EXPECT_FALSE(is_windows_device_component("con.a/b"));
  EXPECT_FALSE(is_windows_device_component("com"));
  // Only some superscript digits count as port numbers: one and two are refused after "com" in the
  // ref table, four is not.
  EXPECT_FALSE(is_windows_device_component("lpt\u2074"));  // superscript four
}

TEST(AtSiteTest, TagsTheSameErrorAndLeavesCancellationUntouched) {
  LoadError error = coded_error("x", "missing_file");
  // Comparing addresses shows that the error is tagged in place and returned by reference, not
  // copied.
  EXPECT_EQ(&at_site(error, RaiseSite::SOURCE_ROOT), &error);
  EXPECT_EQ(error.raise_site(), RaiseSite::SOURCE_ROOT);
  // A later tag replaces the earlier one, so the last caller to tag an error decides its site.
  at_site(error, RaiseSite::SKILL_DIRECTORY);
  EXPECT_EQ(error.raise_site(), RaiseSite::SKILL_DIRECTORY);

  LoadError cancelled = coded_error("Skill loading cancelled", "cancelled");
  // An error with the code "cancelled" passes through without a site, and its message stays the
  // same.
  at_site(cancelled, RaiseSite::RESOURCE);
  EXPECT_FALSE(cancelled.raise_site().has_value());
  EXPECT_EQ(cancelled.message(), "Skill loading cancelled");
}

}  // namespace
}  // namespace quor_skill::loader::detail
