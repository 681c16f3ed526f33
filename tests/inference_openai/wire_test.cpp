// The wire forms of the OpenAI-compatible invoker: the excerpt of a failed
// reply, measured against the plain rule it must keep giving.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "inference_openai/internal.hpp"
#include "support/utf8.hpp"

namespace quor_skill::inference::openai_detail {
namespace {

// The plain rule: replace every occurrence in the whole message, repair the
// UTF-8 byte by byte, then cut to 200 bytes at a character boundary.
std::string plain_excerpt(std::string message, std::string_view key) {
  const std::string redacted = "[redacted]";
  // An empty key would be found at every position, so it means that nothing is redacted.
  if (!key.empty()) {
    // The search resumes behind the inserted text. A key that occurs inside "[redacted]" itself,
    // such as "red", is therefore not replaced again, and the loop ends.
    for (std::size_t at = message.find(key); at != std::string::npos; at = message.find(key, at + redacted.size())) {
      message.replace(at, key.size(), redacted);
    }
  }
  std::string out;
  for (std::size_t pos = 0; pos < message.size();) {
    // The lead byte gives the expected length: 0xc3 gives 2, 0xe2 gives 3. A stray continuation
    // byte such as 0x82 keeps length 1 but is not below 0x80, so it ends in the replacement
    // branch.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(message[pos]);
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    if (len > 1 && pos + len <= message.size() && is_valid_utf8(std::string_view(message).substr(pos, len))) {
      out.append(message, pos, len);
    } else if (len == 1 && lead < 0x80) {
      out.push_back(static_cast<char>(lead));
    } else {
      // Only one byte is consumed for each U+FFFD. A broken "\xe2\x82" before an ASCII letter thus
      // gives two replacement characters, and the letter survives.
      out += "\xef\xbf\xbd";
      len = 1;
    }
    pos += len;
  }
  // The cut comes last because redaction and repair both change the length. With 199 ASCII bytes
  // and then a two-byte character, out[200] is a continuation byte, so the cut moves back to 199
  // and drops the whole character.
  if (out.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(RequestBody, WritesEveryShapeOfMessage) {
  // The arguments are JSON text inside a JSON string, so the quote in this value is escaped twice
  // in the expected bodies, while é stays unescaped.
  const ToolCall call{.id = "c1", .name = "look", .args = {{"q", "é\"x"}, {"n", 1.5}}};
  const ToolResult result{.id = "c1", .output = "{\"ok\":true}\n"};
  struct Case {
    Message message;
    const char* expected;
    const char* why;
  };
  // Each expected text is only the inside of the messages array; the loop adds the rest. Whole
  // texts are compared, so the order of the members counts too, and one message may give two
  // entries, as in the last row.
  const Case cases[] = {
      {Message{.role = "assistant", .contents = {std::string("a"), call, std::string("b")}},
       R"({"role":"assistant","content":"a\nb","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"look","arguments":"{\"q\":\"é\\\"x\",\"n\":1.5}"}}]})",
       "texts joined, then the calls"},
      {Message{.role = "assistant", .contents = {call}},
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"look","arguments":"{\"q\":\"é\\\"x\",\"n\":1.5}"}}]})",
       "calls without text: null content"},
      {Message{.role = "user", .contents = {}}, R"({"role":"user","content":""})", "no contents"},
      {Message{.role = "user", .contents = {std::string(""), std::string("")}}, R"({"role":"user","content":"\n"})",
       "empty texts still joined"},
      {Message{.role = "user", .contents = {result}}, R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}\n"})",
       "a tool result alone"},
      {Message{.role = "user", .contents = {std::string("see"), result}},
       R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}\n"},{"role":"user","content":"see"})",
       "results before the message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_body("m", {c.message}, ""), std::string(R"({"model":"m","messages":[)") + c.expected + "]}")
        << c.why;
  }
  // U+2028 is written as it is, as json.dumps does without ensure_ascii.
  const std::string tools = tools_text({Tool{.name = "t", .description = "d\u2028", .input_schema = {{"type", "object"}}}});
  EXPECT_EQ(tools, "[{\"type\":\"function\",\"function\":{\"name\":\"t\",\"description\":\"d\u2028\","
                   "\"parameters\":{\"type\":\"object\"}}}]");
  EXPECT_EQ(request_body("m", {}, tools), R"({"model":"m","messages":[],"tools":)" + tools + "}");
  // No tools give an empty text, and an empty text makes request_body leave out the "tools" member
  // altogether.
  EXPECT_EQ(tools_text({}), "");
  // Invalid UTF-8 and NaN have no JSON form, so both are refused with an exception instead of
  // being written in some altered way.
  EXPECT_THROW(request_body("m", {Message{.role = "user", .contents = {std::string("\xff")}}}, ""), std::invalid_argument);
  EXPECT_THROW(tools_text({Tool{.name = "t", .input_schema = {{"x", std::nan("")}}}}), std::invalid_argument);
}

TEST(ErrorExcerpt, GivesWhatThePlainRuleGives) {
  // The keys cover no key, a single byte, keys that overlap themselves ("aab", "abab", 64 times
  // a), one with a two-byte character, and one of 301 bytes, longer than the whole excerpt.
  const std::vector<std::string> keys = {"", "k", "sk-1", "sk-test-secret-key", "aab", "abab", std::string(64, 'a'),
                                         "\xc3\xa9-key", std::string(300, 'z') + "!"};
  std::vector<std::string> messages;
  for (const std::string& key : keys) {
    // The key at every offset around the cut, alone and repeated, between
    // ASCII, two- to four-byte characters, invalid bytes and partial keys.
    for (std::size_t offset = 180; offset <= 205; ++offset) {
      messages.push_back(std::string(offset, 'x') + key + "tail");
      messages.push_back(repeated("\xc3\xa9", offset / 2) + key + "\xe2\x82\xac!");
    }
    messages.push_back(repeated(key, 500));
    messages.push_back(repeated("rate limited " + key + " ", 100));
    // Half a key directly before a whole one: for "abab" this gives "ababab", where the leftmost
    // match starts in the half and decides what is left over.
    messages.push_back(repeated(key.substr(0, key.size() / 2) + key, 40));
    messages.push_back(repeated("\xff" + key + "\xe2\x82", 60));
    messages.push_back(repeated("\xf0\x9f\x98\x80" + key, 50));
    messages.push_back(key + "\xf0\x9f");
  }
  messages.push_back(repeated("a", 5000));
  messages.push_back(repeated("aaba", 200));
  // Every key also meets the messages built from the other keys: 9 keys times 524 messages, 4716
  // comparisons.
  for (const std::string& key : keys) {
    for (const std::string& message : messages) {
      ASSERT_EQ(error_excerpt(message, key), plain_excerpt(message, key)) << "key " << key.size() << " bytes";
    }
  }
}

TEST(ErrorExcerpt, ReadsTheServersMessageAndNeverShowsTheKey) {
  const std::string key = "sk-test-secret-key";
  struct Case {
    std::string body;
    std::string expected;
    const char* why;
  };
  // Redaction comes before the cut: after 195 bytes only five of the ten bytes of "[redacted]"
  // fit, giving "[reda". In the last row 190 + 6 * 2 = 202 bytes are cut to 200, which falls
  // exactly after the fifth é.
  const Case cases[] = {
      {R"({"error": {"message": "bad key )" + key + R"("}})", "bad key [redacted]", "the JSON error message"},
      {R"({"error": {"message": "token sk-test-secret-k\u0065y"}})", "token [redacted]", "redacted once decoded"},
      {R"({"error": {"code": 1}})", R"({"error": {"code": 1}})", "no message: the body"},
      {std::string(195, 'x') + key, std::string(195, 'x') + "[reda", "a key straddling the cut"},
      {std::string(199, 'x') + key + key, std::string(199, 'x') + "[", "cut right after the key starts"},
      {repeated(key, 100000), repeated("[redacted]", 20), "the key over and over"},
      {std::string(190, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::string(190, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "cut at a character boundary"},
  };
  for (const Case& c : cases) {
    const std::string excerpt = error_excerpt(c.body, key);
    EXPECT_EQ(excerpt, c.expected) << c.why;
    // Checked apart from the expected text, so a row whose expectation itself held the key would
    // still fail.
    EXPECT_EQ(excerpt.find(key), std::string::npos) << c.why;
  }
}

}  // namespace
}  // namespace quor_skill::inference::openai_detail
