/*
 * Checks percent-encoding byte by byte against tables, the file URI built from a path, and the
 * form of generated UUID strings. The first table relies on the default kept set of
 * percent_encode, the second passes the set explicitly.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/support/uuid.hpp"

namespace quor_skill {
namespace {

struct EncodeCase {
  std::string bytes;
  std::string encoded;
  const char* why;
};

TEST(PercentEncoding, KeepsOnlyLettersDigitsAndSlashUnderscoreDotHyphenTilde) {
  // The NUL row gives its length because a plain literal would end at the NUL and leave just "/a".
  const EncodeCase cases[] = {
      {"/srv/skills", "/srv/skills", "plain path"},
      {"/a-b_c.d~e/AZaz09", "/a-b_c.d~e/AZaz09", "the kept set"},
      {"/my skills", "/my%20skills", "space"},
      {"/caf\xC3\xA9", "/caf%C3%A9", "UTF-8 bytes, upper-case hex"},
      {"/a%b", "/a%25b", "percent itself"},
      {"/a?b#c:d@e+f", "/a%3Fb%23c%3Ad%40e%2Bf", "URI delimiters"},
      {std::string("/a\0b", 4), "/a%00b", "NUL byte"},
      {"\xFF", "%FF", "a byte that is not UTF-8"},
      {"", "", "empty"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(percent_encode(c.bytes), c.encoded) << c.why;
  }
  EXPECT_EQ(file_uri("/srv/my skills"), "file:///srv/my%20skills");
}

TEST(PercentEncoding, SafeSetAddsKeptBytesButNeverTakesTheUnreservedOnesOut) {
  struct SafeCase {
    std::string bytes;
    std::string safe;
    std::string encoded;
    const char* why;
  };
  // The same path appears with and without a space in the set, so one byte decides between "%20"
  // and a literal space. The last row gives both bytes and set a length so that the NUL survives
  // in each.
  const SafeCase cases[] = {
      {"/my skills/a", "/", "/my%20skills/a", "the default set: a source URI's path encodes the space"},
      {"/my skills/a", "/ ", "/my skills/a", "a listed workspace path keeps the space"},
      {"a/b c", "", "a%2Fb%20c", "an empty set encodes the slash too"},
      {"100% a:b", "/ ", "100%25 a%3Ab", "only the named bytes join the kept set"},
      {"aZ09_.-~", "", "aZ09_.-~", "letters, digits and _.-~ stay whatever the set"},
      {"\\?#\t\x7F", "/ ", "%5C%3F%23%09%7F", "backslash, delimiters and controls"},
      {"caf\xC3\xA9", "/ ", "caf%C3%A9", "UTF-8 bytes one by one"},
      {std::string("a\0b", 3), std::string("/\0", 2), std::string("a\0b", 3), "a NUL byte is kept only when named"},
  };
  for (const SafeCase& c : cases) {
    EXPECT_EQ(percent_encode(c.bytes, c.safe), c.encoded) << c.why;
  }
}

TEST(Uuid4Hex, IsThirtyTwoLowerHexDigitsWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    for (const char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // Digit 12 holds the version, 4 for random UUIDs.
    EXPECT_EQ(id[12], '4') << id;
    // Digit 16 starts with the variant bits 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would make it smaller.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quor_skill
