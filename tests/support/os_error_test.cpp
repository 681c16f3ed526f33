/*
 * Pins the text, kind and accessors of an OsError, whether built from an errno or from its parts,
 * and the errno messages it uses. The expected strings follow Python's OSError, so a filename
 * appears in repr form, and the numbers are those of Linux.
 */
#include "quor_skill/support/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quor_skill {
namespace {

TEST(OsError, RendersPythonsText) {
  EXPECT_STREQ(OsError::from_errno(EACCES, "x").what(), "[Errno 13] Permission denied: 'x'");
  EXPECT_STREQ(OsError::from_errno(ENOENT).what(), "[Errno 2] No such file or directory");
  // A name with a single quote and no double quote is wrapped in double quotes, as repr does.
  EXPECT_STREQ(OsError::from_errno(ENOENT, "it's").what(), "[Errno 2] No such file or directory: \"it's\"");
  // With no errno, what() is the bare message and leaves out the filename.
  EXPECT_STREQ(OsError(OsErrorKind::GENERAL, std::nullopt, "boom", "f").what(), "boom");
  EXPECT_EQ(os_error_text(40, "Too many levels of symbolic links", std::string("a\nb")),
            "[Errno 40] Too many levels of symbolic links: 'a\\nb'");
}

TEST(OsError, DerivesTheKindFromErrno) {
  EXPECT_EQ(OsError::from_errno(ENOENT).kind(), OsErrorKind::NOT_FOUND);
  EXPECT_EQ(OsError::from_errno(ENOTDIR).kind(), OsErrorKind::NOT_A_DIRECTORY);
  EXPECT_EQ(OsError::from_errno(ELOOP).kind(), OsErrorKind::GENERAL);
  const OsError e = OsError::from_errno(EACCES, "x");
  EXPECT_EQ(e.error_number(), EACCES);
  EXPECT_EQ(e.message(), "Permission denied");
  EXPECT_EQ(e.filename(), "x");
}

TEST(OsError, UsesStrerrorTexts) {
  EXPECT_EQ(errno_message(ENOTDIR), "Not a directory");
  EXPECT_EQ(errno_message(EEXIST), "File exists");
  EXPECT_EQ(errno_message(EOVERFLOW), "Value too large for defined data type");
}

}  // namespace
}  // namespace quor_skill
