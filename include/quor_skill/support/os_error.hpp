// quor_skill/support/os_error.hpp
//
// An operating-system failure as the system reports it: a kind, an optional
// errno, a message and an optional file name. Its text is Python's str() of an
// OSError:
//
//   OsError::from_errno(EACCES, "x").what();   // "[Errno 13] Permission denied: 'x'"
//   OsError(OsErrorKind::GENERAL, std::nullopt, "boom").what();  // "boom"
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quor_skill {

enum class OsErrorKind { NOT_FOUND, NOT_A_DIRECTORY, GENERAL };

class OsError : public std::runtime_error {
 public:
  OsError(OsErrorKind kind, std::optional<int> error_number, std::string message,
          std::optional<std::string> filename = std::nullopt);

  // The error for a POSIX errno: the kind follows from the number (ENOENT is
  // not found, ENOTDIR is not a directory), the message is strerror's text.
  static OsError from_errno(int error_number, std::optional<std::string> filename = std::nullopt);

  OsErrorKind kind() const noexcept { return kind_; }
  const std::optional<int>& error_number() const noexcept { return errno_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& filename() const noexcept { return filename_; }

 private:
  OsErrorKind kind_;
  std::optional<int> errno_;
  std::string message_;
  std::optional<std::string> filename_;
};

// The text of an OS error: "[Errno N] message" plus ": " and the quoted file
// name when there is one; the bare message when there is no number.
std::string os_error_text(std::optional<int> error_number, std::string_view message,
                          const std::optional<std::string>& filename);

// strerror's text for a POSIX errno as Python shows it ("No such file or directory").
std::string errno_message(int error_number);

}  // namespace quor_skill
