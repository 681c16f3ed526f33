/*
 * Turns an errno value into an exception that carries both a readable text and its separate parts.
 * from_errno picks the kind and the system's message, and the constructor joins them with the
 * filename into the text for what().
 */
#include "quor_skill/support/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "support/text.hpp"

namespace quor_skill {
namespace {

OsErrorKind kind_of(int error_number) {
  switch (error_number) {
    case ENOENT:
      return OsErrorKind::NOT_FOUND;
    case ENOTDIR:
      return OsErrorKind::NOT_A_DIRECTORY;
    default:
      return OsErrorKind::GENERAL;
  }
}

}  // namespace

std::string errno_message(int error_number) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  return strerror_r(error_number, buf, sizeof buf);
}

std::string os_error_text(std::optional<int> error_number, std::string_view message,
                          const std::optional<std::string>& filename) {
  // Without a number the text is the message alone, and the filename is left out; number 2 with
  // message "gone" and no filename gives "[Errno 2] gone".
  if (!error_number) return std::string(message);
  std::string text = "[Errno " + std::to_string(*error_number) + "] ";
  text += message;
  if (filename) {
    text += ": ";
    text += quoted(*filename);
  }
  return text;
}

// The base is initialised first, so the text is built before message and filename are moved from.
OsError::OsError(OsErrorKind kind, std::optional<int> error_number, std::string message,
                 std::optional<std::string> filename)
    : std::runtime_error(os_error_text(error_number, message, filename)),
      kind_(kind),
      errno_(error_number),
      message_(std::move(message)),
      filename_(std::move(filename)) {}

OsError OsError::from_errno(int error_number, std::optional<std::string> filename) {
  return OsError(kind_of(error_number), error_number, errno_message(error_number), std::move(filename));
}

}  // namespace quor_skill
