// quor_skill/support/uuid.hpp
//
// Random request identities: a version 4 UUID drawn from OpenSSL's
// cryptographically secure generator, written as its 32 lower-case
// hexadecimal digits without hyphens (Python's `uuid.uuid4().hex`).
//
//   std::string id = "quor-skill-" + uuid4_hex();  // quor-skill-3f2b...
#pragma once

#include <string>

namespace quor_skill {

// 32 lower-case hexadecimal digits of a fresh version 4 (random) UUID: the
// version nibble is 4 and the variant bits are 10. Throws std::runtime_error
// when the generator cannot supply random bytes.
std::string uuid4_hex();

}  // namespace quor_skill
