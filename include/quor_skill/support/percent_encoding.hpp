// quor_skill/support/percent_encoding.hpp
//
// Percent-encoding of file-system paths for `file://` URIs, as the facade and
// the example hosts write a skill source: every byte outside ASCII letters,
// digits, "_", ".", "-", "~" and the caller's safe characters (by default
// "/") becomes "%XX" with two upper-case hexadecimal digits. Bytes are
// encoded as they are (the file-system encoding), so a UTF-8 name becomes its
// UTF-8 bytes.
//
//   percent_encode("/srv/my skills");        // "/srv/my%20skills"
//   percent_encode("/srv/my skills", "/ ");  // "/srv/my skills"
//   file_uri("/srv/café");                   // "file:///srv/caf%C3%A9"
#pragma once

#include <string>
#include <string_view>

namespace quor_skill {

// `bytes` with every byte outside [A-Za-z0-9_.~-] and `safe` written as %XX.
// `safe` names further bytes kept as they are; it cannot take a letter, digit
// or one of "_.~-" out of the kept set.
std::string percent_encode(std::string_view bytes, std::string_view safe = "/");

// "file://" followed by `percent_encode(absolute_path)`. The path is not
// checked or normalised; callers pass an absolute path.
std::string file_uri(std::string_view absolute_path);

}  // namespace quor_skill
