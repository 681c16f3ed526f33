/*
 * Drives the Windows file backend against FakeNtVolume, which records native calls and can inject
 * failures, so no Windows system is needed. The tests climb from pure helpers (path splitting,
 * UTF-16 names, status mapping) through opening by path and by parent handle to directory listing
 * and confined skill resolution. Listing is tested at three levels: record parser, pager, and
 * whole listing over a volume. Most volume tests end by counting open handles and descriptors,
 * because each failure point leaves a different owner responsible for closing. Injected failures
 * are armed just before the call they are meant for.
 */
#include "loader/local/nt_backend.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/local/confined.hpp"
#include "loader/local/source.hpp"
#include "nt_fake_volume.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail::nt {
namespace {

using testing::FakeNtVolume;
using Entries = std::vector<DirectoryEntry>;

// The handles checked against this bound are larger than 32 bits can hold, so code that narrows a
// handle on the way would pass on a visibly different value.
constexpr std::uint64_t TWO_TO_THE_32 = std::uint64_t{1} << 32;
constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
// STATUS_ACCESS_DENIED read as a signed 32-bit number is -1073741790; this is that number without
// its sign.
constexpr int ACCESS_DENIED_MAGNITUDE = 1073741790;
constexpr std::uint32_t ATTR_DIR = WINDOWS_FILE_ATTRIBUTE_DIRECTORY;
// Lacks the directory bit 0x10, which is all the listing looks at.
constexpr std::uint32_t ATTR_FILE = 0x20;

// Writes the value in little-endian order over bytes that already exist. It does not grow the
// buffer, so at + 4 must not exceed the size.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes record(std::string_view name, std::uint32_t attributes = ATTR_FILE, std::uint32_t next_offset = 0) {
  return FakeNtVolume::directory_record(name, attributes, next_offset);
}

// Meant for growing: a size below the current one would cut the record instead.
Bytes padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// A record whose name is raw UTF-16 code units.
Bytes raw_name_record(std::vector<char16_t> units) {
  // Starts from a well-formed record and cuts it where the name begins, so the other fixed fields
  // stay valid and the name alone is under test.
  Bytes bytes = record("x");
  bytes.resize(WINDOWS_DIRECTORY_NAME_OFFSET);
  for (char16_t unit : units) {
    // Low byte first, as UTF-16LE requires. Going through raw units allows lone surrogates, which
    // a UTF-8 name could not express.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // The length field at offset 60 counts bytes, so two units give 4. Without this update it would
  // still describe the name "x".
  put_u32(bytes, 60, static_cast<std::uint32_t>(units.size() * 2));
  return bytes;
}

// Returning by value copies just the OsError part, so anything a derived exception adds, such as a
// nested cause, is lost. A test that needs the cause has to catch the error itself.
template <typename F>
OsError os_error_of(F&& action) {
  try {
    action();
  } catch (const OsError& e) {
    return e;
  }
  throw std::logic_error("no OS error");
}

// An OsError passes through uncaught and fails the test, so this also proves that the failure was
// translated into a load error.
template <typename F>
LoadError load_error_of(F&& action) {
  try {
    action();
  } catch (const LoadError& e) {
    return e;
  }
  throw std::logic_error("no load error");
}

// Everything a listing delivers before it ends or fails; the failure's text.
struct Drained {
  Entries entries;
  std::optional<std::string> error;
};

// Takes the listing by value and so releases it on return. Entries delivered before a failure are
// kept, which lets tests check how far a listing got.
Drained drain(DirectoryListing listing) {
  Drained out;
  try {
    while (std::optional<DirectoryEntry> entry = listing.next()) out.entries.push_back(*entry);
  } catch (const OsError& e) {
    out.error = e.what();
  }
  return out;
}

class NtVolumeTest : public ::testing::Test {
 protected:
  FakeNtVolume volume;
  // Holds on to the volume, so it must be declared after it and be destroyed first.
  NtBackend fs{volume};

  void expect_nothing_open() const {
    // Handles and descriptors are counted separately, because a handle can leak before a
    // descriptor has taken ownership of it.
    EXPECT_EQ(volume.open_handle_count(), 0u);
    EXPECT_EQ(volume.open_descriptor_count(), 0u);
  }
};

// ---- drive split --------------------------------------------------------------

TEST(WindowsRootComponents, SplitsDriveAndUncRoots) {
  struct Case {
    std::string path, root;
    std::vector<std::string> components;
    const char* why;
  };
  // The root keeps its trailing backslash and the components carry none. For "C:/Users//me/" the
  // slashes become backslashes, the doubled and trailing ones yield empty pieces that are dropped,
  // and "C:\" with Users and me remains. For UNC paths server and share together form the root, so
  // "skills" is the first component.
  const Case cases[] = {
      {"C:\\Users\\me\\skills", "C:\\", {"Users", "me", "skills"}, "drive path"},
      {"C:/Users//me/", "C:\\", {"Users", "me"}, "slashes count as backslashes; empty pieces vanish"},
      {"C:\\", "C:\\", {}, "a bare drive root"},
      {"C:", "C:\\", {}, "a drive without separator"},
      {"\\\\server\\share\\skills", "\\\\server\\share\\", {"skills"}, "UNC"},
      {"//server/share/skills", "\\\\server\\share\\", {"skills"}, "UNC written with slashes"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\", {"x"}, "extended-length UNC"},
      {"\\\\?\\unc\\server\\share\\x", "\\\\?\\unc\\server\\share\\", {"x"}, "the UNC letters in any case"},
      {"\\\\server\\share", "\\\\server\\share\\", {}, "share root"},
      {"\\\\server", "\\\\server\\", {}, "no share: the whole text is the drive"},
      {"\\\\server\\", "\\\\server\\\\", {}, "empty share: the whole text is the drive"},
      {"C:\\a\\.\\..\\b", "C:\\", {"a", ".", "..", "b"}, "dot names stay (callers never pass them)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RootComponents split = windows_root_components(c.path);
    EXPECT_EQ(split.root, c.root);
    EXPECT_EQ(split.components, c.components);
  }
}

TEST(WindowsRootComponents, RefusesAPathWithoutDriveAsUnsupportedPlatform) {
  // A single leading separator names no drive, and "/C:/skills" starts with one too, so the drive
  // letter behind it does not count.
  for (const char* path : {"\\skills", "skills", "", "/C:/skills", "/srv/skills"}) {
    SCOPED_TRACE(path);
    const LoadError e = load_error_of([&] { windows_root_components(path); });
    EXPECT_STREQ(e.what(), "Windows root path must be absolute");
    EXPECT_EQ(e.code(), "unsupported_platform");
    // The splitter leaves the site empty. The confined tests below show the same message with
    // SOURCE_ROOT, which is added further up.
    EXPECT_FALSE(e.raise_site().has_value());
    EXPECT_FALSE(e.line().has_value());
  }
}

// ---- counted names and status mapping -----------------------------------------

TEST(WindowsUtf16Name, CountsUtf16BytesAndATerminator) {
  struct Case {
    std::string name;
    std::size_t length, maximum;
    const char* why;
  };
  // The length leaves out the terminator and the maximum includes it: "SKILL.md" has 8 units, so
  // 16 bytes and then 18.
  const Case cases[] = {
      {"SKILL.md", 16, 18, "ASCII: two bytes a character"},
      {"caf\xC3\xA9", 8, 10, "a BMP character is two bytes"},
      {"\xF0\x9F\x98\x80", 4, 6, "a character above U+FFFF is a surrogate pair"},
      {"a\xF0\x9F\x98\x80z", 8, 10, "mixed"},
      {"", 0, 2, "empty: only the terminator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(windows_utf16_name_lengths(c.name), std::make_pair(c.length, c.maximum));
    const Utf16Name counted = windows_utf16_buffer(c.name);
    EXPECT_EQ(counted.byte_length, c.length);
    EXPECT_EQ(counted.maximum_length, c.maximum);
    // The buffer is measured in 16-bit units and the lengths in bytes, hence the factor of two.
    ASSERT_EQ(counted.buffer.size() * 2, c.maximum);
    EXPECT_EQ(counted.buffer.back(), u'\0');
  }
  const Utf16Name skill = windows_utf16_buffer("SKILL.md");
  EXPECT_EQ(std::u16string(skill.buffer.data(), 8), u"SKILL.md");
  const Utf16Name astral = windows_utf16_buffer("\xF0\x9F\x98\x80");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten bits,
  // 0x200, give 0xDE00.
  EXPECT_EQ(astral.buffer[0], 0xD83D);
  EXPECT_EQ(astral.buffer[1], 0xDE00);
}

TEST(WindowsUtf16Name, RefusesAnEncodedSurrogate) {
  // These bytes would decode to U+D800 and the next name's to U+DC00. UTF-8 does not allow
  // surrogates, so both helpers must refuse them instead of building a malformed name.
  EXPECT_THROW(windows_utf16_name_lengths("\xED\xA0\x80"), UnicodeDecodeError);
  EXPECT_THROW(windows_utf16_buffer("a\xED\xB0\x80"), UnicodeDecodeError);
}

TEST(WindowsStatusErrno, MapsBothReadingsOfAStatus) {
  struct Case {
    // Wide enough to hold a status both as an unsigned and as a signed 32-bit number.
    std::int64_t status;
    int expected;
    const char* why;
  };
  // 0xC0000034 less 2^32 is -1073741772, so both spellings of that status must give ENOENT.
  // Statuses without an errno of their own become their magnitude: 0x80000005 is -2147483643 when
  // signed and maps to 2147483643, while the non-negative 0x103 stays 259.
  const Case cases[] = {
      {0xC0000034, ENOENT, "name not found, unsigned"},
      {-1073741772, ENOENT, "name not found, signed"},
      {0xC000003A, ENOENT, "path not found"},
      {0xC0000103, ENOTDIR, "not a directory"},
      {-1073741565, ENOTDIR, "not a directory, signed"},
      {0xC0000022, ACCESS_DENIED_MAGNITUDE, "access denied: its magnitude"},
      {-1073741790, ACCESS_DENIED_MAGNITUDE, "access denied, signed"},
      {0x80000005, 2147483643, "a warning"},
      {0x00000103, 259, "an informational status is itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(windows_status_errno(c.status), c.expected);
  }
}

TEST(Win32ErrorKind, CountsFileAndPathNotFoundAsNotFoundOnly) {
  struct Case {
    std::uint32_t code;
    OsErrorKind kind;
    const char* why;
  };
  // Win32 codes and errno values are separate number spaces. Code 20 has the value of ENOTDIR on
  // Linux, so comparing it with errno constants would classify it wrongly.
  const Case cases[] = {
      {2, OsErrorKind::NOT_FOUND, "WINDOWS_ERROR_FILE_NOT_FOUND"},
      {3, OsErrorKind::NOT_FOUND, "WINDOWS_ERROR_PATH_NOT_FOUND: the usual code for a missing path"},
      {20, OsErrorKind::GENERAL, "ERROR_BAD_UNIT is not ENOTDIR"},
      {5, OsErrorKind::GENERAL, "access denied"},
      {267, OsErrorKind::GENERAL, "ERROR_DIRECTORY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(win32_error_kind(c.code), c.kind);
  }
}

// ---- opening by path -----------------------------------------------------------

using OpenWindowsPathTest = NtVolumeTest;

TEST_F(OpenWindowsPathTest, OpensTheDriveRootInReparsePointModeAsADescriptor) {
  UniqueFd root = fs.open_root("C:\\");
  ASSERT_TRUE(root.valid());
  // The descriptor exists only in the fake volume, so it has to be closed through this backend and
  // not by the system's own close.
  EXPECT_EQ(root.closer(), &fs);
  ASSERT_EQ(volume.create_file_calls.size(), 1u);
  const auto& call = volume.create_file_calls[0];
  EXPECT_EQ(call.path, u"C:\\");
  EXPECT_EQ(call.access, 0x001000A1u);
  EXPECT_EQ(call.share, 7u);
  EXPECT_EQ(call.disposition, 3u);
  EXPECT_EQ(call.flags, 0x02200000u);
  ASSERT_EQ(volume.open_osfhandle_calls.size(), 1u);
  EXPECT_EQ(volume.open_osfhandle_calls[0].second, CRT_O_RDONLY | CRT_O_BINARY | CRT_O_NOINHERIT);
  const FileStatus status = fs.fstat(root.get());
  EXPECT_TRUE(status.is_directory());
  EXPECT_EQ(status.inode, testing::ROOT_FILE_ID);
  EXPECT_EQ(status.device, volume.volume_serial());
  // Once wrapped, the descriptor owns the handle. There is one handle, not two, and closing the
  // descriptor below releases both.
  EXPECT_EQ(volume.open_handle_count(), 1u);
  root.close();
  expect_nothing_open();
}

TEST_F(OpenWindowsPathTest, OpensARegularFileWithoutBackupSemantics) {
  volume.add_file("notes.txt", "hi");
  UniqueFd file = open_windows_path(fs, "C:\\notes.txt", false);
  // Compared with the directory open above, the access mask lacks 0x20 and the flags lack
  // 0x02000000. The flag 0x00200000 is common to both, so a link is opened as itself in either
  // mode.
  EXPECT_EQ(volume.create_file_calls[0].access, 0x00100081u);
  EXPECT_EQ(volume.create_file_calls[0].flags, 0x00200000u);
  char buffer[8];
  // Asks for eight bytes of a two-byte file: a short count is a normal result, not an error.
  EXPECT_EQ(fs.read(file.get(), buffer, sizeof buffer), 2u);
}

TEST_F(OpenWindowsPathTest, CreateFileFailureCarriesTheUntranslatedCodeAndItsKind) {
  volume.add_directory("a");
  struct Case {
    std::string path;
    std::optional<std::uint32_t> injected;
    int number;
    OsErrorKind kind;
    const char* why;
  };
  // The number is the raw Win32 code and the kind is the classification. A missing last name gives
  // 2 and a missing inner name gives 3, yet both are NOT_FOUND, so callers should branch on the
  // kind.
  const Case cases[] = {
      {"D:\\", std::nullopt, 3, OsErrorKind::NOT_FOUND, "a drive that does not exist"},
      {"C:\\missing", std::nullopt, 2, OsErrorKind::NOT_FOUND, "a missing last name"},
      {"C:\\a\\missing\\x", std::nullopt, 3, OsErrorKind::NOT_FOUND, "a missing inner name"},
      {"C:\\", 5, 5, OsErrorKind::GENERAL, "access denied"},
      {"C:\\", 20, 20, OsErrorKind::GENERAL, "Win32 code 20 is not ENOTDIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Rows without an injected code rely on the volume's own answer for that path.
    if (c.injected) volume.fail_create_file(*c.injected);
    const OsError e = os_error_of([&] { fs.open_root(c.path); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.error_number(), c.number);
    EXPECT_EQ(e.message(), "CreateFileW failed for " + c.path);
    EXPECT_EQ(e.filename(), c.path);
    expect_nothing_open();
  }
  const OsError e = os_error_of([&] { fs.open_root("D:\\"); });
  // The message shows the path as it is, while the quoted file name at the end has its backslash
  // doubled.
  EXPECT_STREQ(e.what(), "[Errno 3] CreateFileW failed for D:\\: 'D:\\\\'");
}

TEST_F(OpenWindowsPathTest, RefusesReparsePointsAndWrongTypesWithNothingLeftOpen) {
  volume.add_junction("link");
  volume.add_file("file");
  volume.add_device("nul");
  struct Case {
    std::string path;
    bool directory;
    OsErrorKind kind;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"C:\\link", true, OsErrorKind::GENERAL, "Refusing reparse-point path: C:\\link", "a junction, never followed"},
      {"C:\\file", true, OsErrorKind::NOT_A_DIRECTORY, "C:\\file", "a file where a directory is asked"},
      {"C:\\nul", false, OsErrorKind::GENERAL, "Path is not a regular file: C:\\nul", "a device as a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const OsError e = os_error_of([&] { open_windows_path(fs, c.path, c.directory); });
    EXPECT_EQ(e.kind(), c.kind);
    // These refusals are decided after a successful open, by looking at what was opened, so there
    // is no system error number to report.
    EXPECT_FALSE(e.error_number().has_value());
    EXPECT_EQ(e.what(), c.text);
    expect_nothing_open();
  }
}

TEST_F(OpenWindowsPathTest, AHandleAboveTwoToTheThirtyTwoReachesCloseHandleIntact) {
  // Makes the step from handle to descriptor fail. At that moment no descriptor owns the handle,
  // so the opener has to close it directly.
  volume.fail_call(FakeNtVolume::Call::OPEN_OSFHANDLE, 0, EMFILE);
  const OsError e = os_error_of([&] { fs.open_root("C:\\"); });
  EXPECT_EQ(e.error_number(), EMFILE);
  ASSERT_EQ(volume.open_osfhandle_calls.size(), 1u);
  const std::uintptr_t issued = volume.open_osfhandle_calls[0].first;
  EXPECT_GT(issued, TWO_TO_THE_32);
  ASSERT_EQ(volume.close_handle_calls.size(), 1u);
  // Comparing with the value issued shows that the handle went through both calls without losing
  // its upper half.
  EXPECT_EQ(volume.close_handle_calls[0], issued);
  expect_nothing_open();
}

TEST_F(OpenWindowsPathTest, AFailedStatusQueryClosesTheDescriptor) {
  volume.fail_call(FakeNtVolume::Call::FSTAT, 0, EIO);
  const OsError e = os_error_of([&] { fs.open_root("C:\\"); });
  EXPECT_EQ(e.error_number(), EIO);
  // By the time the status is queried the descriptor owns the handle. Closing the handle directly
  // as well would release it twice.
  EXPECT_TRUE(volume.close_handle_calls.empty());  // closed through its descriptor
  expect_nothing_open();
}

// ---- child opening -------------------------------------------------------------

class OpenWindowsChildTest : public NtVolumeTest {
 protected:
  void SetUp() override {
    volume.add_directory("skills");
    volume.add_file("skills\\SKILL.md", "body");
    volume.add_directory("skills\\dir");
    volume.add_junction("skills\\junction");
    volume.add_file_symlink("skills\\filelink");
    volume.add_device("skills\\nul");
    root = fs.open_root("C:\\");
    parent = fs.open_child(root.get(), "skills", ChildKind::DIRECTORY);
    parent_handle = volume.handle_of(parent.get());
    // Opening the parent went through the same native call. Clearing the log makes index 0 the
    // child open under test.
    volume.open_file_calls.clear();
  }

  // The parent stays open, keeps its handle and can still open children.
  void expect_parent_untouched() {
    EXPECT_EQ(volume.handle_of(parent.get()), parent_handle);
    EXPECT_EQ(volume.open_descriptor_count(), 2u);
    EXPECT_EQ(volume.open_handle_count(), 2u);
    // The returned descriptor is dropped and so closed at once, which keeps the counts right when
    // this runs in a loop. It does add an entry to open_file_calls, so tests must check that log
    // first or look at its last entry.
    EXPECT_NO_THROW(fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY));
  }

  UniqueFd root;
  UniqueFd parent;
  std::uintptr_t parent_handle = 0;
};

TEST_F(OpenWindowsChildTest, OpensOneNameRelativeToTheParentHandle) {
  UniqueFd child = fs.open_child(parent.get(), "SKILL.md", ChildKind::FILE);
  ASSERT_EQ(volume.open_file_calls.size(), 1u);
  const auto& call = volume.open_file_calls[0];
  EXPECT_EQ(call.name, u"SKILL.md");
  EXPECT_EQ(call.length, 16);
  EXPECT_EQ(call.maximum_length, 18);
  // The name takes bytes 0 to 15 and the terminator bytes 16 and 17, which matches the length of
  // 16 and the maximum of 18.
  ASSERT_EQ(call.name_buffer.size(), 18u);
  EXPECT_EQ(call.name_buffer[16], 0);
  EXPECT_EQ(call.name_buffer[17], 0);
  EXPECT_EQ(call.object_attributes_length, sizeof(ObjectAttributes));
  EXPECT_EQ(call.attributes, 0x40u);
  EXPECT_GT(call.root_directory, TWO_TO_THE_32);
  // The lookup starts from the handle already held. If the parent's path were renamed or replaced
  // meanwhile, the child would still come from the same directory.
  EXPECT_EQ(call.root_directory, parent_handle);
  EXPECT_TRUE(call.security_null);
  EXPECT_EQ(call.access, 0x00100081u);
  EXPECT_EQ(call.share, 7u);
  EXPECT_EQ(call.options, 0x00200060u);
  EXPECT_EQ(volume.open_osfhandle_calls.back().second, CRT_O_RDONLY | CRT_O_BINARY);
  EXPECT_EQ(fs.fstat(child.get()).inode, volume.file_id("skills\\SKILL.md"));
  // The parent check counts exactly two descriptors, so the child has to be closed before it.
  child.close();
  expect_parent_untouched();
}

TEST_F(OpenWindowsChildTest, OpensDirectoriesAndLooksNamesUpCaseInsensitively) {
  // "DIR" opens the entry stored as "dir". A successful open therefore says nothing about
  // spelling, which is why the confined layer compares names separately.
  UniqueFd child = fs.open_child(parent.get(), "DIR", ChildKind::DIRECTORY);
  EXPECT_EQ(volume.open_file_calls[0].access, 0x001000A1u);
  // File mode above expects 0x00200060: directory mode has bit 0x1 in place of bit 0x40, and the
  // rest is the same.
  EXPECT_EQ(volume.open_file_calls[0].options, 0x00200021u);
  EXPECT_EQ(fs.fstat(child.get()).inode, volume.file_id("skills\\dir"));
}

TEST_F(OpenWindowsChildTest, MapsFailingStatusesToErrorsOfTheirKind) {
  struct Case {
    std::string name;
    ChildKind kind;
    std::optional<std::uint32_t> injected;
    OsErrorKind error_kind;
    int number;
    bool names_file;
    const char* why;
  };
  // Opening "dir" as a file yields a status with no errno equivalent, so its magnitude is reported
  // and the kind is GENERAL. The opposite mismatch has a mapping and becomes NOT_A_DIRECTORY.
  const Case cases[] = {
      {"missing", ChildKind::DIRECTORY, std::nullopt, OsErrorKind::NOT_FOUND, ENOENT, true, "missing child"},
      {"SKILL.md", ChildKind::DIRECTORY, std::nullopt, OsErrorKind::NOT_A_DIRECTORY, ENOTDIR, true,
       "a file in directory mode"},
      {"dir", ChildKind::FILE, std::nullopt, OsErrorKind::GENERAL, 1073741638, false, "a directory in file mode"},
      {"dir", ChildKind::DIRECTORY, STATUS_ACCESS_DENIED, OsErrorKind::GENERAL, ACCESS_DENIED_MAGNITUDE, false,
       "access denied"},
      {"dir", ChildKind::DIRECTORY, WINDOWS_STATUS_OBJECT_PATH_NOT_FOUND, OsErrorKind::NOT_FOUND, ENOENT, true,
       "path not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The injection covers a single open. The parent check at the end of the round opens "dir"
    // again and expects success.
    if (c.injected) volume.fail_open_file(status_of(*c.injected));
    const OsError e = os_error_of([&] { fs.open_child(parent.get(), c.name, c.kind); });
    EXPECT_EQ(e.kind(), c.error_kind);
    EXPECT_EQ(e.error_number(), c.number);
    EXPECT_EQ(e.message(), "NtOpenFile failed for " + c.name);
    // The file name is attached when the kind is not-found or not-a-directory. In the general
    // cases it appears in the message alone.
    EXPECT_EQ(e.filename(), c.names_file ? std::optional<std::string>(c.name) : std::nullopt);
    // A failing status delivers no handle, so there is nothing to close; closing here would pass
    // on a value that was never issued.
    EXPECT_TRUE(volume.nt_close_calls.empty());
    expect_parent_untouched();
  }
  volume.fail_open_file(status_of(STATUS_ACCESS_DENIED));
  const OsError denied = os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); });
  EXPECT_STREQ(denied.what(), "[Errno 1073741790] NtOpenFile failed for dir");
}

TEST_F(OpenWindowsChildTest, ClosesTheHandleOfASuccessClassStatusOtherThanZero) {
  constexpr NtStatus OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
  // The second argument makes the fake deliver a handle along with this status. The status is
  // non-negative, so a test for negative values alone would miss it, and a plain failure path
  // would leak the handle.
  volume.fail_open_file(OPLOCK_BREAK_IN_PROGRESS, true);
  const OsError e = os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); });
  EXPECT_EQ(e.kind(), OsErrorKind::GENERAL);
  // A non-negative status is reported as its own value, here 264.
  EXPECT_EQ(e.error_number(), 0x108);
  ASSERT_EQ(volume.nt_close_calls.size(), 1u);
  EXPECT_GT(volume.nt_close_calls[0], TWO_TO_THE_32);
  expect_parent_untouched();
}

TEST_F(OpenWindowsChildTest, RefusesReparsePointsWithNoHandleLeftOpen) {
  struct Case {
    std::string name;
    ChildKind kind;
  };
  for (const Case& c : {Case{"junction", ChildKind::DIRECTORY}, Case{"filelink", ChildKind::FILE}}) {
    SCOPED_TRACE(c.name);
    const OsError e = os_error_of([&] { fs.open_child(parent.get(), c.name, c.kind); });
    EXPECT_EQ(e.kind(), OsErrorKind::GENERAL);
    EXPECT_FALSE(e.error_number().has_value());
    EXPECT_EQ(e.what(), "Refusing reparse-point path: " + c.name);
    // The link was opened as itself and then refused. Without this option the open could follow
    // it, and the check would see the target instead.
    EXPECT_EQ(volume.open_file_calls.back().options & WINDOWS_OPEN_REPARSE_POINT, WINDOWS_OPEN_REPARSE_POINT);
    expect_parent_untouched();
  }
}

TEST_F(OpenWindowsChildTest, RefusesAnObjectOfTheWrongTypeAfterTheOpen) {
  // The native open succeeds for a device, so file mode alone does not guarantee a regular file;
  // the type check on the opened object does.
  const OsError e = os_error_of([&] { fs.open_child(parent.get(), "nul", ChildKind::FILE); });
  EXPECT_EQ(e.kind(), OsErrorKind::GENERAL);
  EXPECT_FALSE(e.error_number().has_value());
  EXPECT_STREQ(e.what(), "Path is not a regular file: nul");
  expect_parent_untouched();
}

TEST_F(OpenWindowsChildTest, ReleasesWhatIsHeldWhenTheRuntimeFails) {
  volume.fail_call(FakeNtVolume::Call::OPEN_OSFHANDLE, 0, EMFILE);
  EXPECT_EQ(os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); }).error_number(), EMFILE);
  ASSERT_EQ(volume.nt_close_calls.size(), 1u);
  // A child's handle came from the native open and goes back through NtClose, whereas the drive
  // root's goes through CloseHandle. It must be the very handle that was offered to the runtime.
  EXPECT_EQ(volume.nt_close_calls[0], volume.open_osfhandle_calls.back().first);
  EXPECT_GT(volume.nt_close_calls[0], TWO_TO_THE_32);
  expect_parent_untouched();

  // Now the descriptor already exists when the failure comes, so closing it releases the handle
  // too. The count in the parent check would reveal a leak.
  volume.fail_call(FakeNtVolume::Call::FSTAT, 0, EIO);
  EXPECT_EQ(os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); }).error_number(), EIO);
  expect_parent_untouched();
}

TEST_F(OpenWindowsChildTest, SetupFailuresComeBeforeAnyNativeOpen) {
  volume.fail_call(FakeNtVolume::Call::LOAD_NTDLL, 0, 126);
  EXPECT_EQ(os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); }).error_number(), 126);
  volume.fail_call(FakeNtVolume::Call::GET_OSFHANDLE, 0, EBADF);
  EXPECT_EQ(os_error_of([&] { fs.open_child(parent.get(), "dir", ChildKind::DIRECTORY); }).error_number(), EBADF);
  EXPECT_THROW(fs.open_child(parent.get(), "\xED\xA0\x80", ChildKind::FILE), UnicodeDecodeError);
  // Checked before the parent check, which performs an open of its own. An empty log shows that
  // library loading, the handle lookup and the name conversion all come before the native call.
  EXPECT_TRUE(volume.open_file_calls.empty());
  expect_parent_untouched();
}

// ---- listing over the volume ---------------------------------------------------

class WindowsListdirTest : public NtVolumeTest {
 protected:
  void SetUp() override {
    volume.add_directory("root");
    volume.add_directory("root\\Alpha");
    volume.add_file("root\\beta.TXT");
    volume.add_junction("root\\junction");
    volume.add_file_symlink("root\\filelink");
    // The literal is split because 'b' is a hexadecimal digit: written in one piece, the last
    // escape would absorb it and no longer stand for one byte.
    volume.add_directory(
        "root\\\xEF\xBB\xBF"
        "bom");
    volume.add_file("root\\\xF0\x9F\x98\x80");
    drive = fs.open_root("C:\\");
    directory = fs.open_child(drive.get(), "root", ChildKind::DIRECTORY);
  }

  // A junction counts as a directory and a file link does not, because the flag reports the
  // entry's own attribute and not its target. Callers still have to open an entry to learn whether
  // it is a link.
  const Entries expected{{"Alpha", true},
                         {"beta.TXT", false},
                         {"junction", true},
                         {"filelink", false},
                         {"\xEF\xBB\xBF"
                          "bom",
                          true},
                         {"\xF0\x9F\x98\x80", false}};
  UniqueFd drive;
  UniqueFd directory;
};

TEST_F(WindowsListdirTest, DeliversStoredNamesAndTheDirectoryAttributeWithoutDotEntries) {
  EXPECT_EQ(windows_listdir(volume, directory.get()), expected);
  // A page with entries does not say whether more follow, so the end is learned from one further
  // query.
  ASSERT_EQ(volume.query_calls.size(), 2u);  // one page, then no more files
  const auto& call = volume.query_calls[0];
  EXPECT_EQ(call.handle, volume.handle_of(directory.get()));
  EXPECT_GT(call.handle, TWO_TO_THE_32);
  EXPECT_TRUE(call.event_null && call.apc_routine_null && call.apc_context_null && call.file_name_null);
  // Directory records contain 8-byte fields, so the buffer has to be aligned for them.
  EXPECT_TRUE(call.buffer_aligned);
  EXPECT_EQ(call.length, 65536u);
  EXPECT_EQ(call.information_class, 37);
  EXPECT_EQ(call.return_single_entry, 0);
  // Restarting on the first query alone makes each listing begin at the first entry, even when the
  // handle was listed before, while the later queries carry on from there.
  EXPECT_EQ(call.restart_scan, 1);
  EXPECT_EQ(volume.query_calls[1].restart_scan, 0);
}

TEST_F(WindowsListdirTest, IsLazyAndLeavesTheDescriptorTheCallers) {
  const std::size_t handles = volume.open_handle_count();
  DirectoryListing listing = fs.list_directory(directory.get());
  EXPECT_EQ(volume.load_ntdll_calls, 1);  // the child open only
  // Creating the listing makes no native call, so a caller that never asks for an entry pays
  // nothing and sees no error.
  EXPECT_TRUE(volume.query_calls.empty());
  EXPECT_EQ(listing.next(), expected[0]);
  EXPECT_EQ(volume.load_ntdll_calls, 2);
  EXPECT_EQ(volume.query_calls.size(), 1u);
  // Closing early neither fetches the rest nor touches the descriptor, which still belongs to the
  // caller.
  listing.close();
  EXPECT_EQ(volume.query_calls.size(), 1u);
  EXPECT_EQ(volume.open_handle_count(), handles);
  // A new listing restarts the enumeration of the same handle.
  EXPECT_EQ(windows_listdir(volume, directory.get()), expected);
  EXPECT_EQ(windows_listdir(volume, directory.get()), expected);
  EXPECT_EQ(volume.open_handle_count(), handles);
}

TEST_F(WindowsListdirTest, FetchesLaterPagesWithoutRestarting) {
  volume.set_records_per_page(3);
  EXPECT_EQ(windows_listdir(volume, directory.get()), expected);
  std::vector<int> restarts;
  for (const auto& call : volume.query_calls) restarts.push_back(call.restart_scan);
  // Six entries and the two dot entries make eight records. At three to a page that is three
  // pages, and a fourth query reports the end.
  EXPECT_EQ(restarts, (std::vector<int>{1, 0, 0, 0}));
}

TEST_F(WindowsListdirTest, SetupAndStatusFailuresSurfaceAtTheirPlace) {
  volume.fail_call(FakeNtVolume::Call::LOAD_NTDLL, 0, 126);
  // Creating the listing happens outside the error handling in drain, so this also shows that the
  // load failure waits for the first request.
  Drained out = drain(fs.list_directory(directory.get()));
  EXPECT_EQ(out.error, "[Errno 126] Cannot load ntdll");
  EXPECT_TRUE(volume.query_calls.empty());

  volume.fail_query(status_of(STATUS_ACCESS_DENIED));
  const OsError e = os_error_of([&] { windows_listdir(volume, directory.get()); });
  // Listing errors carry the signed status, unlike child opens, which report its magnitude for the
  // same refusal.
  EXPECT_EQ(e.error_number(), -1073741790);
  EXPECT_STREQ(e.what(), "[Errno -1073741790] Windows directory enumeration failed");
  EXPECT_EQ(volume.handle_of(directory.get()), volume.query_calls.back().handle);
}

// ---- pages, pager and parser over scripted replies -----------------------------

class ScriptedListingTest : public NtVolumeTest {
 protected:
  void SetUp() override {
    volume.add_directory("root");
    root = fs.open_root("C:\\");
  }
  Drained list(std::vector<FakeNtVolume::ScriptedPage> pages) {
    volume.script_pages(std::move(pages));
    // Clearing the log makes the later length and restart checks cover this listing alone.
    volume.query_calls.clear();
    return drain(fs.list_directory(root.get()));
  }
  std::vector<std::uint32_t> lengths() const {
    std::vector<std::uint32_t> out;
    for (const auto& call : volume.query_calls) out.push_back(call.length);
    return out;
  }
  UniqueFd root;
};

const NtStatus OVERFLOW_STATUS = status_of(WINDOWS_STATUS_BUFFER_OVERFLOW);
const NtStatus NO_MORE = status_of(WINDOWS_STATUS_NO_MORE_FILES);

TEST_F(ScriptedListingTest, PagerStatusesEndRetryOrFail) {
  const Bytes page_a = FakeNtVolume::directory_page({{"a", ATTR_FILE}});
  const Bytes dots = FakeNtVolume::directory_page({{".", ATTR_DIR}, {"..", ATTR_DIR}});
  struct Case {
    std::vector<FakeNtVolume::ScriptedPage> pages;
    Entries entries;
    std::optional<std::string> error;
    const char* why;
  };
  // Each page is a status, its bytes and optionally the byte count to report. 65537 is one more
  // than the 65536-byte buffer, so trusting it would read past the end; that check comes even
  // before the status is judged. With status 0x105 the page is not parsed, so its entry is not
  // delivered.
  const Case cases[] = {
      {{{NO_MORE, {}}}, {}, std::nullopt, "no more files at once: empty listing"},
      {{{18, {}}}, {}, std::nullopt, "WINDOWS_ERROR_NO_MORE_FILES also ends the listing"},
      {{{0, dots}, {0, page_a}, {NO_MORE, {}}}, {{"a", false}}, std::nullopt, "a page of dot entries only"},
      {{{0, page_a}, {status_of(STATUS_ACCESS_DENIED), {}}},
       {{"a", false}},
       "[Errno -1073741790] Windows directory enumeration failed",
       "an error after a page keeps the page's entries"},
      {{{0x105, page_a}}, {}, "[Errno 261] Windows directory enumeration failed", "any other status fails"},
      {{{0, page_a, 65537}},
       {},
       "Windows directory enumeration returned an invalid byte count",
       "a byte count beyond the buffer"},
      {{{OVERFLOW_STATUS, {}, 65537}},
       {},
       "Windows directory enumeration returned an invalid byte count",
       "whatever the status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Drained out = list(c.pages);
    EXPECT_EQ(out.entries, c.entries);
    EXPECT_EQ(out.error, c.error);
    // Whether the listing ends or fails, the root's handle is still the one open handle.
    EXPECT_EQ(volume.open_handle_count(), 1u);
  }
}

TEST_F(ScriptedListingTest, GrowsTheBufferUpToItsMaximumWhileRestartingAndKeepsTheGrownSize) {
  // Seven overflows double 65536 seven times, which gives 8388608, the largest size. The eighth
  // query fits and later ones keep that size.
  std::vector<FakeNtVolume::ScriptedPage> pages(7, {OVERFLOW_STATUS, {}});
  pages.push_back({0, FakeNtVolume::directory_page({{"a", ATTR_FILE}})});
  pages.push_back({0, FakeNtVolume::directory_page({{"b", ATTR_DIR}})});
  pages.push_back({NO_MORE, {}});
  const Drained out = list(pages);
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_EQ(out.entries, (Entries{{"a", false}, {"b", true}}));
  EXPECT_EQ(lengths(), (std::vector<std::uint32_t>{65536, 131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608,
                                                   8388608, 8388608}));
  for (std::size_t i = 0; i < volume.query_calls.size(); ++i) {
    // An overflowing query delivered nothing usable, so the retry starts over, or entries could be
    // skipped. Queries 0 to 7 restart; after the first good page a restart would deliver it again.
    EXPECT_EQ(volume.query_calls[i].restart_scan, i < 8 ? 1 : 0) << i;
  }
  // A new listing starts again from 64 KiB.
  list({{NO_MORE, {}}});
  EXPECT_EQ(lengths(), (std::vector<std::uint32_t>{65536}));
}

TEST_F(ScriptedListingTest, TheNinthUnproductivePageInARowFails) {
  // Eight calls grow the first fetch to 8 MiB; from then on every fetch is
  // one call, and the pager gives up on the ninth unproductive page.
  const Drained out = list(std::vector<FakeNtVolume::ScriptedPage>(16, {OVERFLOW_STATUS, {}}));
  EXPECT_EQ(out.error, "Windows directory enumeration did not produce a complete batch");
  // The first page costs eight calls and each of the next eight costs one: 8 + 8 = 16 calls for
  // nine unproductive pages.
  EXPECT_EQ(volume.query_calls.size(), 16u);
  for (const auto& call : volume.query_calls) EXPECT_EQ(call.restart_scan, 1);

  // An empty success counts like an overflow, and a productive page resets
  // the count: eight unproductive pages (fifteen calls), a page, eight more.
  std::vector<FakeNtVolume::ScriptedPage> pages(15, {0, {}});
  pages.push_back({0, FakeNtVolume::directory_page({{"a", ATTR_FILE}})});
  // The buffer stays at its largest size after the good page, so each of these is one call and one
  // unproductive page. Eight are still tolerated; a ninth would fail.
  pages.insert(pages.end(), 8, {0, {}});
  pages.push_back({NO_MORE, {}});
  const Drained recovered = list(pages);
  EXPECT_EQ(recovered.error, std::nullopt);
  EXPECT_EQ(recovered.entries, (Entries{{"a", false}}));
}

TEST(WindowsListdirBatches, DrivesAnyPageFetchAndFetchesOnlyOnDemand) {
  std::vector<bool> restarts;
  const PageFetch query = [&](bool restart_scan) {
    restarts.push_back(restart_scan);
    // The recorded calls double as the script's position: two pages of one entry each, then the
    // end.
    if (restarts.size() <= 2) return DirectoryPage{0, FakeNtVolume::directory_page({{"x", ATTR_FILE}})};
    return DirectoryPage{NO_MORE, {}};
  };
  DirectoryListing listing = iter_windows_listdir_batches(query);
  EXPECT_TRUE(restarts.empty());
  EXPECT_EQ(listing.next(), (DirectoryEntry{"x", false}));
  EXPECT_EQ(restarts, (std::vector<bool>{true}));
  EXPECT_EQ(listing.next(), (DirectoryEntry{"x", false}));
  EXPECT_EQ(listing.next(), std::nullopt);
  EXPECT_EQ(restarts, (std::vector<bool>{true, false, false}));
  // Asking again after the end is harmless and causes no further query, as the count below
  // confirms.
  EXPECT_EQ(listing.next(), std::nullopt);
  EXPECT_EQ(restarts.size(), 3u);
  // Rewinds the script, so the eager variant gets the same two pages.
  restarts.clear();
  EXPECT_EQ(windows_listdir_batches(query), (Entries{{"x", false}, {"x", false}}));
}

TEST(WindowsDirectoryBatch, ChecksEveryRecordBeforeDeliveringIt) {
  const Bytes a = record("a");
  const Bytes pair = FakeNtVolume::directory_page({{"a", ATTR_FILE}, {"b", ATTR_FILE}});
  // Both helpers patch one field of a copy: the next offset at byte 0 or the name length at byte
  // 60.
  auto with_next = [](Bytes bytes, std::uint32_t next) {
    put_u32(bytes, 0, next);
    return bytes;
  };
  auto with_name_length = [](Bytes bytes, std::uint32_t length) {
    put_u32(bytes, 60, length);
    return bytes;
  };
  Bytes trailing = padded(a, a.size() + 6);
  trailing.back() = 1;
  struct Case {
    Bytes payload;
    Entries entries;
    std::optional<std::string> error;
    const char* why;
  };
  // The offset rows isolate one check each. The record "a" has its name at bytes 104 to 105. An
  // offset of 12 is not a multiple of 8; 104 is, but lies before the name's end at 106; 112 clears
  // both checks yet equals the payload size, so no record could start there. In the same way, the
  // odd length 3 is given enough padding to fit, so its oddness alone is at fault.
  const Case cases[] = {
      {{}, {}, std::nullopt, "an empty payload"},
      {Bytes(103, 0), {}, "Truncated Windows directory information record", "103 bytes"},
      {with_name_length(a, 0), {}, "Windows directory entry has an empty name", "name length 0"},
      {with_name_length(padded(a, 112), 3), {}, "Truncated Windows directory entry name", "odd name length"},
      {with_name_length(a, 10), {}, "Truncated Windows directory entry name", "the name runs past the payload"},
      {raw_name_record({0xD800, u'a'}), {}, "Windows directory entry has invalid UTF-16", "high surrogate alone"},
      {raw_name_record({0xDC00}), {}, "Windows directory entry has invalid UTF-16", "low surrogate alone"},
      {raw_name_record({u'a', 0xD83D}), {}, "Windows directory entry has invalid UTF-16", "surrogate at the end"},
      {padded(a, a.size() + 6), {{"a", false}}, std::nullopt, "zero padding after the last record"},
      {trailing, {}, "Unexpected bytes after final Windows directory entry", "a non-zero byte after it"},
      {with_next(padded(a, 200), 12),
       {},
       "Windows directory entry offset is not 8-byte aligned",
       "alignment is checked before the other offset checks"},
      {with_next(padded(record("a"), 112), 104),
       {},
       "Windows directory entry offset overlaps its name",
       "next record inside this one's name"},
      {with_next(padded(a, 112), 112),
       {},
       "Invalid Windows directory entry offset",
       "next record exactly at the payload's end"},
      {FakeNtVolume::directory_page({{"a", ATTR_FILE}, {"..", ATTR_DIR}}),
       {{"a", false}},
       std::nullopt,
       "a last record named .. ends the batch undelivered"},
      {FakeNtVolume::directory_page({{".", ATTR_DIR}, {"..", ATTR_DIR}, {"MixedCase", ATTR_DIR}}),
       {{"MixedCase", true}},
       std::nullopt,
       "dot entries are skipped; case is kept"},
      {FakeNtVolume::directory_page({{"\xEF\xBB\xBF"
                                      "x",
                                      0x410},
                                     {"l", 0x400},
                                     {"\xF0\x9F\x98\x80", 0x11}}),
       {{"\xEF\xBB\xBF"
         "x",
         true},
        {"l", false},
        {"\xF0\x9F\x98\x80", true}},
       std::nullopt,
       "a BOM is kept; only bit 0x10 decides, a directory reparse point included"},
      {pair, {{"a", false}, {"b", false}}, std::nullopt, "two records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Draining keeps the entries before a fault apart from the fault itself, so a row can expect
    // either or both.
    const Drained out = drain(iter_windows_directory_batch(c.payload));
    EXPECT_EQ(out.entries, c.entries);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(WindowsDirectoryBatch, InvalidUtf16CarriesTheDecodingFailure) {
  try {
    parse_windows_directory_batch(raw_name_record({0xD800, u'a'}));
    FAIL() << "decoded";
  } catch (const OsError& e) {
    // The error has to be caught by reference here: the cast finds the nested cause in the
    // original exception, which a copy made as a plain OsError would not have.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const std::invalid_argument& cause) {
      // Positions count bytes within the name, so the first unit is bytes 0 to 1.
      EXPECT_STREQ(cause.what(), "'utf-16-le' codec can't decode bytes in position 0-1: illegal UTF-16 surrogate");
    }
  }
}

TEST(WindowsDirectoryBatch, AFaultInTheSecondRecordStillDeliversTheFirstLazily) {
  Bytes payload = FakeNtVolume::directory_page({{"first", ATTR_DIR}, {"second", ATTR_FILE}});
  // The first record ends at 104 + 2 * 5 = 114 bytes and is rounded up to a multiple of 8, so the
  // second one starts at 120.
  put_u32(payload, 120 + 60, 0);  // the second record's name length
  DirectoryListing listing = iter_windows_directory_batch(payload);
  EXPECT_EQ(listing.next(), (DirectoryEntry{"first", true}));
  const OsError e = os_error_of([&] { listing.next(); });
  EXPECT_STREQ(e.what(), "Windows directory entry has an empty name");
  // A failed listing is finished: it does not retry the faulty record or raise the error again.
  EXPECT_EQ(listing.next(), std::nullopt);
  // The eager parser gives all entries or an error, so the valid first entry is not returned here.
  EXPECT_THROW(parse_windows_directory_batch(payload), OsError);
}

TEST_F(ScriptedListingTest, AFaultInTheSecondRecordOfAPageReachesTheConsumerAfterTheFirst) {
  Bytes payload = FakeNtVolume::directory_page({{"first", ATTR_DIR}, {"second", ATTR_FILE}});
  put_u32(payload, 120, 12);  // the second record's next offset
  // A single scripted page is enough, because the fault ends the listing before another query is
  // made.
  const Drained out = list({{0, payload}});
  EXPECT_EQ(out.entries, (Entries{{"first", true}}));
  EXPECT_EQ(out.error, "Windows directory entry offset is not 8-byte aligned");
  EXPECT_EQ(volume.open_handle_count(), 1u);
}

// ---- confined opening and listing on the NT branch -----------------------------

class NtConfinedTest : public NtVolumeTest {
 protected:
  void SetUp() override {
    volume.add_directory("srv");
    // Ends up with five entries, a number the scan limit test depends on.
    volume.add_directory("srv\\skills");
    volume.add_directory("srv\\skills\\my-skill");
    volume.add_directory("srv\\skills\\Other");
    volume.add_file("srv\\skills\\notes.txt", "x");
    volume.add_file("srv\\skills\\my-file");
    volume.add_junction("srv\\skills\\my-link");
    volume.add_file("srv\\plain");
    volume.add_junction("srv\\junction");
  }
};

TEST_F(NtConfinedTest, ResolvesTheSkillDirectoryFromTheDriveRootByHeldHandles) {
  const SourceRoot source = parse_source_uri("file:///C:/srv/skills/", fs);
  EXPECT_EQ(source.root_path, "C:\\srv\\skills");
  {
    // The inner scope releases both descriptors before the final check that nothing is open.
    ResolvedSkillDir dir = resolve_skill_dir(source.root_path, "my-skill", fs);
    EXPECT_EQ(dir.skill_path, "C:\\srv\\skills\\my-skill");
    EXPECT_EQ(fs.fstat(dir.root_fd.get()).inode, volume.file_id("srv\\skills"));
    EXPECT_EQ(fs.fstat(dir.skill_fd.get()).inode, volume.file_id("srv\\skills\\my-skill"));
    // The root and the skill stay open. The drive root and "srv" were needed only to reach the
    // next component and are already closed.
    EXPECT_EQ(volume.open_handle_count(), 2u);
    EXPECT_EQ(volume.open_descriptor_count(), 2u);
    ASSERT_EQ(volume.create_file_calls.size(), 1u);  // only the drive root by path
    EXPECT_EQ(volume.create_file_calls[0].path, u"C:\\");
    std::vector<std::u16string> names;
    for (const auto& call : volume.open_file_calls) names.push_back(call.name);
    // Each component is a separate open relative to the one before, so a link anywhere along the
    // path is met as an entry of its own and can be refused.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"srv", u"skills", u"my-skill"}));

    require_exact_directory_identity(dir.root_fd.get(), "my-skill", LoadLimits{}, nullptr, fs);
    // Repeating the check on the same descriptor works because each listing restarts the
    // enumeration.
    require_exact_directory_identity(dir.root_fd.get(), "my-skill", LoadLimits{}, nullptr, fs);
    EXPECT_EQ(volume.open_handle_count(), 2u);
  }
  expect_nothing_open();
}

TEST_F(NtConfinedTest, ClassifiesEveryFailureAndLeavesNothingOpen) {
  volume.add_directory("srv\\skills\\locked");
  struct Case {
    std::string root, ref;
    std::optional<std::uint32_t> denied_open;
    std::string code;
    RaiseSite site;
    std::string message;
    const char* why;
  };
  // The site tells where the walk stopped: SOURCE_ROOT for the root's components, SKILL_DIRECTORY
  // for the last step. Not-found and not-a-directory keep their own codes, while other open
  // failures, access denied among them, are reported as symlink_escape with the original text
  // appended.
  const Case cases[] = {
      {"C:\\nope", "my-skill", std::nullopt, "missing_file", RaiseSite::SOURCE_ROOT,
       "Skill directory not found: C:\\nope\\my-skill", "a missing root component"},
      {"D:\\skills", "my-skill", std::nullopt, "missing_file", RaiseSite::SOURCE_ROOT,
       "Skill directory not found: D:\\skills\\my-skill", "a drive that does not exist (WINDOWS_ERROR_PATH_NOT_FOUND)"},
      {"C:\\srv\\plain", "my-skill", std::nullopt, "not_a_directory", RaiseSite::SOURCE_ROOT,
       "Skill path is not a directory: C:\\srv\\plain\\my-skill", "a root component that is a file"},
      {"C:\\srv\\junction", "my-skill", std::nullopt, "symlink_escape", RaiseSite::SOURCE_ROOT,
       "Cannot safely open Skill directory: Refusing reparse-point path: junction", "a junction on the root path"},
      {"srv\\skills", "my-skill", std::nullopt, "unsupported_platform", RaiseSite::SOURCE_ROOT,
       "Windows root path must be absolute", "a root without drive"},
      {"C:\\srv\\skills", "missing", std::nullopt, "missing_file", RaiseSite::SKILL_DIRECTORY,
       "Skill directory not found: C:\\srv\\skills\\missing", "a missing skill"},
      {"C:\\srv\\skills", "my-file", std::nullopt, "not_a_directory", RaiseSite::SKILL_DIRECTORY,
       "Skill path is not a directory: C:\\srv\\skills\\my-file", "a skill that is a file"},
      {"C:\\srv\\skills", "my-link", std::nullopt, "symlink_escape", RaiseSite::SKILL_DIRECTORY,
       "Cannot safely open Skill directory: Refusing reparse-point path: my-link", "a skill that is a junction"},
      {"C:\\srv\\skills", "locked", STATUS_ACCESS_DENIED, "symlink_escape", RaiseSite::SKILL_DIRECTORY,
       "Cannot safely open Skill directory: [Errno 1073741790] NtOpenFile failed for locked", "access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The walk opens srv and skills first; the skill's own open is denied.
    if (c.denied_open) volume.fail_open_file(status_of(*c.denied_open), false, 2);
    const LoadError e = load_error_of([&] { resolve_skill_dir(c.root, c.ref, fs); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.raise_site(), c.site);
    EXPECT_EQ(e.message(), c.message);
    // Several rows fail partway along the walk, so this also covers the directories opened before
    // the failure.
    expect_nothing_open();
  }
}

TEST_F(NtConfinedTest, ACaseInsensitiveOpenStillFailsTheExactIdentityCheck) {
  // The open ignores case and succeeds, but the listing returns the stored name "Other", which
  // differs from the requested ref. Normalisation does not fold case, so the check refuses it.
  ResolvedSkillDir dir = resolve_skill_dir("C:\\srv\\skills", "other", fs);
  EXPECT_EQ(fs.fstat(dir.skill_fd.get()).inode, volume.file_id("srv\\skills\\Other"));
  const LoadError e =
      load_error_of([&] { require_exact_directory_identity(dir.root_fd.get(), "other", LoadLimits{}, nullptr, fs); });
  EXPECT_EQ(e.code(), "invalid_ref");
  EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_ENTRY);
  EXPECT_EQ(e.message(), "Skill directory entry must match (NFKC) 'other'");
}

TEST_F(NtConfinedTest, TheIdentityScanIsBoundedAndReportsListingFailures) {
  ResolvedSkillDir dir = resolve_skill_dir("C:\\srv\\skills", "my-skill", fs);
  LoadLimits limits;
  // Entries of any type count towards the limit, so four is one too few, even though the wanted
  // skill is present.
  limits.max_skill_root_scan_entries = 4;  // the root holds five entries
  const LoadError over =
      load_error_of([&] { require_exact_directory_identity(dir.root_fd.get(), "my-skill", limits, nullptr, fs); });
  EXPECT_EQ(over.code(), "oversize");
  EXPECT_EQ(over.message(), "Skill root scan exceeds entry limit (4)");

  volume.fail_query(status_of(STATUS_ACCESS_DENIED));
  const LoadError failed = load_error_of(
      [&] { require_exact_directory_identity(dir.root_fd.get(), "my-skill", LoadLimits{}, nullptr, fs); });
  EXPECT_EQ(failed.code(), "resolution_error");
  EXPECT_EQ(failed.raise_site(), RaiseSite::SKILL_ROOT_SCAN);
  EXPECT_EQ(failed.message(), "Cannot enumerate Skill root: [Errno -1073741790] Windows directory enumeration failed");
  // The checks borrow the root descriptor, so after two failures the root and the skill are still
  // open.
  EXPECT_EQ(volume.open_handle_count(), 2u);
}

TEST_F(NtConfinedTest, ASkillMovedAwayDuringTheLoadFailsTheSecondIdentityCheck) {
  ResolvedSkillDir dir = resolve_skill_dir("C:\\srv\\skills", "my-skill", fs);
  require_exact_directory_identity(dir.root_fd.get(), "my-skill", LoadLimits{}, nullptr, fs);
  // Released first, so that no descriptor refers to the directory about to be removed. The root
  // stays open and its next listing no longer shows the entry.
  dir.skill_fd.reset();
  volume.remove("srv\\skills\\my-skill");
  const LoadError e = load_error_of(
      [&] { require_exact_directory_identity(dir.root_fd.get(), "my-skill", LoadLimits{}, nullptr, fs); });
  EXPECT_EQ(e.code(), "invalid_ref");
}

TEST(NtBackendPaths, ResolvesTheDriveFormLexically) {
  // Left without any of the directories named below: resolving works on the text alone and does
  // not need the path to exist.
  testing::FakeNtVolume volume;
  const NtBackend fs(volume);
  EXPECT_TRUE(fs.is_windows());
  EXPECT_EQ(fs.resolve_path("C:\\srv\\skills\\"), "C:\\srv\\skills");
  EXPECT_EQ(fs.resolve_path("C:/srv//skills"), "C:\\srv\\skills");
  EXPECT_EQ(fs.resolve_path("C:\\"), "C:\\");
  // The drive root already ends in a backslash, so joining must not add another.
  EXPECT_EQ(join_path("C:\\", "x", fs), "C:\\x");
  EXPECT_THROW(fs.resolve_path("\\srv"), std::invalid_argument);
  // The explicit length of six keeps the zero byte and the letter after it. Without it the string
  // would end at "C:\a", which is a valid path.
  EXPECT_THROW(fs.resolve_path(std::string("C:\\a\0b", 6)), std::invalid_argument);
}

}  // namespace
}  // namespace quor_skill::loader::detail::nt
