/*
 * Checks the YAML event and token streams: positions, decoded fields, error texts, and what
 * happens after the end or after an error. Several tests drain an EventParser through all_events
 * and index into the result, so the expected indexes also count the stream, document and mapping
 * start events. A parse error leaves all_events as an exception, which the error tests catch and
 * compare. TokenScanner is driven directly through next().
 */
#include "quor_skill/yaml/stream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quor_skill::yaml {
namespace {

// STREAM_END is kept as the last element, and the loop must stop there because one more next()
// throws. On a parse error the events gathered so far are lost with the exception.
std::vector<Event> all_events(std::string_view text) {
  EventParser p(text);
  std::vector<Event> out;
  for (;;) {
    out.push_back(p.next());
    if (out.back().kind == EventKind::STREAM_END) return out;
  }
}

TEST(YamlStream, EventMarksCountCodePoints) {
  // U+1F600 is four bytes, U+00E9 two: marks count each as one.
  auto ev = all_events("\xF0\x9F\x98\x80\xC3\xA9: \xC3\xBC\nb: [c]");
  // Three start events, the scalars for both keys and the first value, then sequence start, c, and
  // the four ends of sequence, mapping, document and stream.
  ASSERT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev[3].kind, EventKind::SCALAR);
  EXPECT_EQ(ev[3].value, "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(ev[3].end_mark, (Mark{2, 0, 2}));
  EXPECT_EQ(ev[4].start_mark, (Mark{4, 0, 4}));
  EXPECT_EQ(ev[5].start_mark, (Mark{6, 1, 0}));
  EXPECT_EQ(ev[6].kind, EventKind::SEQUENCE_START);
  EXPECT_TRUE(ev[6].flow_style);
  EXPECT_EQ(ev[6].start_mark, (Mark{9, 1, 3}));
  EXPECT_EQ(ev[2].kind, EventKind::MAPPING_START);
  EXPECT_FALSE(ev[2].flow_style);
}

TEST(YamlStream, EventsCarryAnchorsTagsAndImplicitFlags) {
  auto ev = all_events("a: &x !!str 'v'\nb: *x\nc: plain");
  EXPECT_EQ(ev[4].anchor, "x");
  EXPECT_EQ(ev[4].tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(ev[4].style, ScalarStyle::SINGLE_QUOTED);
  EXPECT_FALSE(ev[4].plain_implicit);
  EXPECT_EQ(ev[6].kind, EventKind::ALIAS);
  EXPECT_EQ(ev[6].anchor, "x");
  EXPECT_EQ(ev[8].style, ScalarStyle::PLAIN);
  EXPECT_TRUE(ev[8].plain_implicit);
  EXPECT_FALSE(ev[8].tag.has_value());
}

TEST(YamlStream, TokensStartAtTheirIndicator) {
  TokenScanner s("k: &a v\nj: *a\nt: !x 1");
  std::vector<Token> interesting;
  for (Token t = s.next(); t.kind != TokenKind::STREAM_END; t = s.next()) {
    if (t.kind == TokenKind::ALIAS || t.kind == TokenKind::ANCHOR || t.kind == TokenKind::TAG) {
      interesting.push_back(t);
    }
  }
  ASSERT_EQ(interesting.size(), 3u);
  EXPECT_EQ(to_text(interesting[0].kind), "anchor");
  EXPECT_EQ(interesting[0].start_mark, (Mark{3, 0, 3}));
  EXPECT_EQ(interesting[0].value, "a");
  EXPECT_EQ(to_text(interesting[1].kind), "alias");
  EXPECT_EQ(interesting[1].start_mark, (Mark{11, 1, 3}));
  EXPECT_EQ(to_text(interesting[2].kind), "tag");
  // The first line takes 8 code points with its newline and the second 6, so t is at 14 and the
  // tag three further on.
  EXPECT_EQ(interesting[2].start_mark, (Mark{17, 2, 3}));
  EXPECT_EQ(interesting[2].value, "!x");
}

TEST(YamlStream, ParserErrorsCarryLibyamlTextsAndMarks) {
  // Expected texts are what PyYAML's libyaml-backed loader reports.
  struct Case {
    std::string_view text;
    std::string_view what;
  } cases[] = {
      {"a: b: c", "mapping values are not allowed in this context\n  in \"<unicode string>\", line 1, column 5"},
      {"a: [b",
       "while parsing a flow sequence\n  in \"<unicode string>\", line 1, column 4\n"
       "did not find expected ',' or ']'\n  in \"<unicode string>\", line 2, column 1"},
      {"\ta: b",
       "while scanning for the next token\nfound character that cannot start any token\n"
       "  in \"<unicode string>\", line 1, column 1"},
      {"a: 'b",
       "while scanning a quoted scalar\n  in \"<unicode string>\", line 1, column 4\n"
       "found unexpected end of stream\n  in \"<unicode string>\", line 1, column 6"},
  };
  for (const auto& c : cases) {
    try {
      all_events(c.text);
      // Reached only if nothing was thrown. The failure is non-fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << c.text;
    } catch (const YamlError& e) {
      EXPECT_EQ(e.what(), c.what) << c.text;
    }
  }
}

TEST(YamlStream, ReaderErrorPositionIsInCodePoints) {
  // libyaml reports byte offset 7; the character is the seventh code point.
  try {
    all_events("\xC3\xA9\r\nb: \x01");
    FAIL();
  } catch (const ReaderError& e) {
    // Counted from zero, with CR and LF as separate code points: six come before the control
    // character.
    EXPECT_EQ(e.position(), 6u);
    EXPECT_EQ(e.character(), 1);
    EXPECT_EQ(e.reason(), "control characters are not allowed");
    EXPECT_STREQ(e.what(),
                 "unacceptable character #x0001: control characters are not allowed\n"
                 "  in \"<unicode string>\", position 6");
  }
}

TEST(YamlStream, ReadingPastTheEndIsALogicError) {
  EventParser p("");
  while (p.next().kind != EventKind::STREAM_END) {
  }
  EXPECT_THROW(p.next(), std::logic_error);
}

// After an error, every later call throws that error again instead of
// reporting a clean end of the stream.
TEST(YamlStream, AnErrorIsStickyForEventsAndTokens) {
  // The loop ends only by an exception, so the input must be faulty. The text is returned as a
  // std::string because the exception is gone once the handler ends.
  auto first_error = [](auto& stream) -> std::string {
    try {
      for (;;) stream.next();
    } catch (const YamlError& e) {
      return e.what();
    }
  };
  EventParser events("a: b: c");
  TokenScanner tokens("a: 'b");
  const std::string event_error = first_error(events);
  const std::string token_error = first_error(tokens);
  // Two rounds show that rethrowing the error does not clear it either.
  for (int again = 0; again < 2; ++again) {
    try {
      events.next();
      ADD_FAILURE() << "events went on after an error";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.what(), event_error);
    }
    try {
      tokens.next();
      ADD_FAILURE() << "tokens went on after an error";
    } catch (const YamlError& e) {
      EXPECT_EQ(e.what(), token_error);
    }
  }
}

}  // namespace
}  // namespace quor_skill::yaml
