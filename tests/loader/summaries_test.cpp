// Resource summaries: dispatch, plain text, Markdown, comment and Python
// module summaries, each checked through summarize_resource with the suffix
// that selects it, plus the shared line pieces and the escape decoder.
#include "quor_skill/loader/summaries.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "loader/summaries/summaries_internal.hpp"

namespace quor_skill::loader {
namespace {

namespace fs = std::filesystem;

struct SummaryCase {
  std::string path;
  std::string data;
  std::string expected;
  std::string why;
};

void expect_summaries(const std::vector<SummaryCase>& cases) {
  for (const SummaryCase& c : cases) {
    EXPECT_EQ(summarize_resource(c.path, c.data), c.expected) << c.why << " (" << c.path << ")";
  }
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

// ---------------------------------------------------------------- dispatch

TEST(SummarizeResource, RefusesBytesThatAreNotStrictUtf8Text) {
  expect_summaries({
      {"a.txt", "", "", "empty bytes"},
      {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "", "a PNG image"},
      {"a.txt", std::string("H\0i\0 \0t\0h\0e\0r\0e\0", 16), "", "UTF-16 has zero bytes"},
      {"a.md", std::string("# Title\n\0", 9), "", "a zero byte anywhere, whatever the suffix"},
      {"a.txt", "caf\xe9", "", "Latin-1 accented letter"},
      {"a.txt", "Title\n\xff", "", "invalid UTF-8 after the decisive line still fails the decode"},
      {"a.py", "\"\"\"Doc\"\"\"\n\x80", "", "stray continuation byte after the docstring"},
      {"a.txt", "\xc0\xaf", "", "overlong form"},
      {"a.txt", "\xed\xa0\x80", "", "encoded surrogate"},
      {"a.txt", "\xf4\x90\x80\x80", "", "above U+10FFFF"},
      {"a.txt", "ok \xe2\x82", "", "missing continuation byte at the end"},
  });
}

// Text is scanned a block of 32 bytes at a time: a zero or invalid byte is
// found at every offset of a block, and a character across a block edge is
// still one character.
TEST(SummarizeResource, FindsAZeroOrInvalidByteAtEveryOffsetAndCharactersAcrossBlockEdges) {
  const std::string text = "Title\n" + repeat("ordinary words ", 10);  // 156 bytes of ASCII
  for (std::size_t at = 0; at < 100; ++at) {
    for (const char bad : {'\0', '\xff', '\x80'}) {
      std::string data = text;
      data[at] = bad;
      EXPECT_EQ(summarize_resource("a.txt", data), "") << "byte " << int(static_cast<unsigned char>(bad)) << " at "
                                                       << at;
    }
    if (at < 6) continue;  // the title line stays as it is
    std::string accented = text;
    accented.replace(at, 2, "\xc3\xa9");
    EXPECT_EQ(summarize_resource("a.txt", accented), "Title") << "U+00E9 at " << at;
  }
}

TEST(SummarizeResource, PlainTextTakesTheFirstNonBlankLineStripped) {
  expect_summaries({
      {"notes.txt", "\n\n   Hello world   \n", "Hello world", "blank lines and spaces go"},
      {"notes.txt", "\t \n\u3000\r\n\u2028 \x0b\x0c\x1c\x85 \n", "", "whitespace and boundaries only"},
      {"notes.txt", " \xc2\x85 x", "x", "U+0085 is whitespace and a boundary"},
      {"a.txt", "\xef\xbb\xbfTitle", "Title", "one byte order mark is removed"},
      {"a.txt", "\xef\xbb\xbf\xef\xbb\xbfTitle", "\xef\xbb\xbfTitle", "a second one stays: not whitespace"},
      {"a.txt", "\xe2\x80\x8bZero", "\xe2\x80\x8bZero", "U+200B is not whitespace"},
      {"a.txt", "a\r\nb", "a", "CR LF"},
      {"a.txt", "a\xe2\x80\xa8" "b", "a", "U+2028 is a line boundary"},
      {"a.txt", "a\x1f" "b", "a\x1f" "b", "U+001F splits nothing"},
      {"a.txt", repeat("x", 300), repeat("x", 200), "cut to 200 code points"},
      {"a.txt", repeat("x", 199) + " yz", repeat("x", 199) + " ", "the cut is not stripped again"},
      {"a.txt", repeat("\xc3\xa9", 300), repeat("\xc3\xa9", 200), "the cut counts code points, not bytes"},
      {"a.txt", repeat("\xf0\x9f\x98\x80", 201), repeat("\xf0\x9f\x98\x80", 200), "astral code points count once"},
  });
}

TEST(SummarizeResource, DispatchesOnTheLowerCasedSuffixOfTheLastComponent) {
  const std::string markdown = "intro\n# Title\n";
  const std::string script = "#!/bin/sh\n# Deploys\n";
  expect_summaries({
      {"README.MD", markdown, "Title", "suffix compared without case"},
      {"docs/guide.md/", markdown, "Title", "a trailing slash is ignored"},
      {"docs/guide.md/./", markdown, "Title", "and so is a single dot"},
      {"archive.tar.md", markdown, "Title", "the last dot counts"},
      {".md", markdown, "intro", "a leading dot is no suffix"},
      {"notes.md.bak", markdown, "intro", "another suffix"},
      {"name.", markdown, "intro", "a trailing dot is no suffix"},
      {"..", markdown, "intro", "two dots are no suffix"},
      {"docs.md/Makefile", markdown, "intro", "no dot in the last component"},
      {"a.md\\b", markdown, "intro", "a backslash is an ordinary character"},
      {"a.\xef\xbc\xad\xef\xbc\xa4", markdown, "intro", "a non-ASCII suffix matches no key"},
      {"run.SH", script, "Deploys", "shell"},
      {"x.bash", script, "Deploys", "bash"},
      {"x.rb", script, "Deploys", "ruby"},
      {"x.txt", script, "#!/bin/sh", "plain text keeps the interpreter line"},
      {"x.js", "// Bundles\n", "Bundles", "JavaScript"},
      {"x.Ts", "/* Types */\n", "Types", "TypeScript"},
      {"x.PY", "\"\"\"Module\"\"\"\n", "Module", "Python"},
  });
}

TEST(SummarizeResource, AnExtractorValueErrorBecomesTheEmptySummary) {
  auto failing = [](std::string_view) -> std::string { throw std::invalid_argument("bad"); };
  EXPECT_EQ(detail::run_extractor(failing, "text"), "");
  EXPECT_EQ(detail::run_extractor(&detail::text_summary, " text "), "text");
}

TEST(LineCursor, SplitsAtEveryLineBoundaryLazily) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", {}, "an empty text has no line"},
      {"a\n", {"a"}, "no empty last line"},
      {"\n", {""}, "one empty line"},
      {"a\r\nb", {"a", "b"}, "CR LF is one boundary"},
      {"a\n\rb", {"a", "", "b"}, "LF CR is two"},
      {"a\rb\r", {"a", "b"}, "lone CR"},
      {"1\x0b" "2\x0c" "3\x1c" "4\x1d" "5\x1e" "6", {"1", "2", "3", "4", "5", "6"}, "control boundaries"},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"}, "U+0085, U+2028, U+2029"},
      {"a\x1f" "b\xe2\x80\xaa" "c", {"a\x1f" "b\xe2\x80\xaa" "c"}, "U+001F and U+202A are no boundary"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    auto lines = detail::iter_lines(c.text);
    while (auto line = lines.next()) got.emplace_back(*line);
    EXPECT_EQ(got, c.lines) << c.why;
  }
}

TEST(DecorativeSeparator, HoldsOnlyPunctuationOfTheSeparatorSet) {
  struct Case {
    std::string body;
    bool expected;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"----", true, "dashes"},
      {"# === #", true, "hash, equals and spaces"},
      {"#", true, "a single hash"},
      {"\t+~*_/\t", true, "every decorative character"},
      {"", false, "empty"},
      {"   ", false, "strips to empty"},
      {"--- word", false, "a word"},
      {"-\xc2\xa0-", false, "an inner no-break space"},
      {"-\x0c-", false, "an inner form feed"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::is_decorative_separator(c.body), c.expected) << c.why;
}

// ---------------------------------------------------------------- Markdown

TEST(MarkdownSummary, PrefersTheFirstAtxHeadingOutsideFences) {
  expect_summaries({
      {"a.md", "intro text\n# Title\n", "Title", "a heading beats earlier prose"},
      {"a.md", "```\n# Hidden\n```\nProse line\n", "Prose line", "a fenced heading is hidden"},
      {"a.md", "````\n```\n# Hidden\n````\n## Shown\n", "Shown", "a shorter run does not close"},
      {"a.md", "~~~\n~~~a\n# Hidden\n", "", "a closing line holds only the run and blanks"},
      {"a.md", "~~~\n```\n# Hidden\n", "", "a backtick line never closes a tilde fence"},
      {"a.md", "Before\n```python extra ``` text\n# Hidden\n", "Before", "an unclosed fence hides the rest"},
      {"a.md", "  ```\n# Hidden\n   ```\n# Shown\n", "Shown", "indented fences close"},
      {"a.md", "  ```\n    ```\n# Hidden\n", "", "four spaces do not close"},
      {"a.md", "```\n`````  \n# After\n", "After", "a longer run closes"},
      {"a.md", "\t# Tab\n", "Tab", "a tab counts as one blank"},
      {"a.md", "    # Code\n", "# Code", "four spaces make prose"},
      {"a.md", "# #\nProse\n", "Prose", "a heading of a closing sequence only is skipped"},
      {"a.md", "#\n---\n*\t*\t*\n_ _ _\nWord\n", "Word", "bare headings and breaks are skipped"},
      {"a.md", "# Title\t#\t\n", "Title", "closing sequence after a tab"},
      {"a.md", "# Title\xc2\xa0#\n", "Title\xc2\xa0#", "a no-break space is not a blank"},
      {"a.md", "# Title#\n", "Title#", "a closing sequence needs a blank"},
      {"a.md", "# Title # #\n", "Title #", "only the last closing sequence goes"},
      {"a.md", "# # #\n", "#", "a single hash remains"},
      {"a.md", "###   ###  \nx\n", "x", "an all-hash heading text is empty"},
      {"a.md", "===\nTitle\n", "===", "an equals underline is prose"},
      {"a.md", "Title\n---\n", "Title", "a dash underline is a break"},
      {"a.md", "#tag\n####### Seven\n", "#tag", "hashes without a blank, and seven hashes, are prose"},
      {"a.md", "> quote *em*\n", "> quote *em*", "block markers and inline syntax stay"},
      {"a.md", "###### Six\n", "Six", "six hashes"},
      {"a.md", "", "", "empty document"},
      {"a.md", "\n \n\t\n", "", "blank lines only"},
  });
}

// ---------------------------------------------------------- hash comments

TEST(HashCommentSummary, TakesTheFirstDescriptiveLeadingComment) {
  expect_summaries({
      {"a.sh", "#!/bin/bash\n# Deploys the site\nset -e\n", "Deploys the site", "interpreter line skipped"},
      {"a.rb", "#!/usr/bin/env ruby\n# encoding: utf-8\n\n# Parses logs\n", "Parses logs", "encoding line"},
      {"a.rb", "#!/usr/bin/env ruby\n# -*- coding: latin-1 -*-\n# Parses logs\n", "Parses logs", "emacs form"},
      {"a.rb", "#!/usr/bin/env ruby\n# Encoding: UTF-8\n# Parses logs\n", "Parses logs", "any case"},
      {"a.rb", "# vim: set fileencoding=utf-8 :\n# Parses logs\n", "Parses logs", "vim form"},
      {"a.rb", "# frozen_string_literal: true\n", "frozen_string_literal: true", "not a declaration"},
      {"a.sh", "# decoding: x\n", "decoding: x", "a letter before the word"},
      {"a.sh", "# CODING: x\n# Real\n", "Real", "upper case is a declaration"},
      {"a.sh", "#\xc3\xa9" "coding: x\n# Real\n", "Real", "a non-ASCII letter is no letter here"},
      {"a.sh", "\xc2\xa0# coding: utf-8\n", "coding: utf-8", "only blanks and form feeds before the hash"},
      {"a.sh", "\x0c # coding: utf-8\n# Real\n", "Real", "a form feed before the hash"},
      {"a.sh", "#####\n#\n# -*- coding: utf-8 -*-\n", "-*- coding: utf-8 -*-", "third line is a comment"},
      {"a.sh", "\n#!/bin/sh\n", "!/bin/sh", "interpreter line only on line 0"},
      {"a.sh", "#########\n# Backup tool\n#########\n", "Backup tool", "decorative lines"},
      {"a.sh", "#\n# ----\n# === Title ===\n", "=== Title ===", "inner text is not decorative"},
      {"a.sh", "## Usage\n", "# Usage", "one hash is removed"},
      {"a.sh", "   # indented\n", "indented", "indented comment"},
      {"a.sh", "echo hi\n# later\n", "", "code first"},
      {"a.sh", "", "", "empty"},
      {"a.sh", "\n\n\n", "", "blank lines"},
      {"a.sh", "#\n# ---\n#=#=\n", "", "decorative only"},
      {"a.sh", "#!/bin/sh\r\n# CR LF lines\r\n", "CR LF lines", "CR LF"},
  });
}

TEST(HashCommentSummary, EncodingPatternFoldsTheFourNonAsciiCasePartners) {
  struct Case {
    std::string line;
    bool expected;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"# cod\xc4\xb1ng: x", true, "U+0131 as i"},
      {"# cod\xc4\xb0ng: x", true, "U+0130 as i"},
      {"# f\xc4\xb1leencoding= x", true, "in file"},
      {"# coding: \xc5\xbf", true, "U+017F in the value set"},
      {"# coding: \xe2\x84\xaa", true, "U+212A in the value set"},
      {"#\xe2\x84\xaa" "coding: x", false, "U+212A in front is a letter"},
      {"#\xc5\xbf" "coding: x", false, "U+017F in front is a letter"},
      {"# coding: \xc3\xa9", false, "no other non-ASCII letter in the value"},
      {"# fileencoding:utf8", true, "no space needed"},
      {"# xfilecoding: a", false, "letter before file"},
      {"# x-filecoding: a", true, "punctuation before file"},
      {"# coding utf-8", false, "needs : or ="},
      {"# coding: ", false, "needs a value"},
      {"coding: x", false, "needs a hash"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::matches_hash_encoding_line(c.line), c.expected) << c.why;
}

// --------------------------------------------------------- C-style comments

TEST(CStyleCommentSummary, TakesTheFirstDescriptiveLeadingComment) {
  expect_summaries({
      {"a.js", "#!/usr/bin/env node\n// Builds the bundle\n", "Builds the bundle", "interpreter line"},
      {"a.js", "// a\n#!/usr/bin/env node\n", "a", "line comment"},
      {"a.js", "\n#!/usr/bin/env node\n// x\n", "", "a later interpreter line is code"},
      {"a.js", "/**\n * Formats dates\n */\n", "Formats dates", "doc block"},
      {"a.js", "/* Formats dates */\n", "Formats dates", "one-line block"},
      {"a.js", "/* a */ b()\n", "a", "text after the close is dropped"},
      {"a.js", "// ------\n//\n// Title\n", "Title", "decorative and empty line comments"},
      {"a.js", "/* ==== */\nconst x = 1;\n// late\n", "", "block closed, then code"},
      {"a.js", "/*\n\n * ======\n\n * Text\n */\n", "Text", "blank lines inside a block"},
      {"a.js", "/*** Stars\n", "* Stars", "a second asterisk stays"},
      {"a.js", "/// Triple\n", "/ Triple", "a third slash stays"},
      {"a.js", "/*\n// note\n*/\n", "// note", "line markers inside a block are text"},
      {"a.js", "/*/\nInside\n*/\n", "Inside", "/*/ opens a block"},
      {"a.js", "/**/\n// After\n", "After", "/**/ opens and closes"},
      {"a.js", "/*\n * ----\n", "", "an unclosed decorative block"},
      {"a.js", "'use strict';\n// x\n", "", "code first"},
      {"a.ts", "  /*  \n  *   Padded  */\n", "Padded", "stripped lines"},
      {"a.ts", "", "", "empty"},
  });
}

// ------------------------------------------------------------------ Python

TEST(PythonSummary, TakesTheModuleDocstringElseTheLeadingComment) {
  expect_summaries({
      {"m.py", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n\"\"\"Build tools\n\nMore\n\"\"\"\n",
       "Build tools", "docstring after interpreter and coding lines"},
      {"m.py", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n\"\"\"\n    Build tools\n\nMore\n\"\"\"\n",
       "Build tools", "text on the next line, indented"},
      {"m.py", "# Tools for reports\n\"\"\"Formats reports\"\"\"\n", "Formats reports", "docstring beats comment"},
      {"m.py", "# Report tools\nimport os\n", "Report tools", "no docstring"},
      {"m.py", "# Tools\n\"\"\"Doc\"\"\"; import os\n", "Tools", "code after the literal"},
      {"m.py", "\"\"\"Doc\"\"\"; import os\n", "", "and no comment"},
      {"m.py", "# Tools\n\"\"\"Doc\"\"\" + x\n", "Tools", "an operator"},
      {"m.py", "# Tools\n\"\"\"Doc\"\"\".strip()\n", "Tools", "a method call"},
      {"m.py", "# Tools\n\"Doc\" \"more\"\n", "Tools", "a second literal"},
      {"m.py", "\"\"\"Doc\"\"\"   # note\n", "Doc", "a comment after the literal"},
      {"m.py", "\"Doc\"", "Doc", "the end of the text after the literal"},
      {"m.py", "\"Doc\" \\\n\n", "Doc", "a joined empty line"},
      {"m.py", "# Tools\n\"Doc\" \\", "Tools", "a joining backslash before the end of the text"},
      {"m.py", "# Tools\n\"Doc\" \\\n", "Tools", "the text ends right after a joined line end"},
      {"m.py", "\"Doc\" \\\n  ", "Doc", "a joined line of blanks ends the statement"},
      {"m.py", "# Tools\n  \"\"\"Doc\"\"\"\n", "Tools", "indented by two spaces"},
      {"m.py", "# Tools\n\x0c\"\"\"Doc\"\"\"\n", "Doc", "a form feed is no indentation"},
      {"m.py", "# Tools\n \x0c\"\"\"Doc\"\"\"\n", "Doc", "a form feed restarts the count"},
      {"m.py", "# Tools\n\x0c \"\"\"Doc\"\"\"\n", "Tools", "a blank after the form feed indents"},
      {"m.py", "\\\n\"\"\"Doc\"\"\"\n", "Doc", "a joined line before the literal"},
      {"m.py", "\\\n  \"\"\"Doc\"\"\"\n", "Doc", "blanks after a join do not indent"},
      {"m.py", "# Tools\n  \\\n\"\"\"Doc\"\"\"\n", "Tools", "blanks before a join indent"},
      {"m.py", "# Tools\n\"\"\"Doc\n", "Tools", "unterminated triple literal"},
      {"m.py", "# Tools\n\"Doc\nmore\"\n", "Tools", "a line end in a one-quote literal"},
      {"m.py", "# Tools\nf\"\"\"Doc\"\"\"\n", "Tools", "formatted literal"},
      {"m.py", "# Tools\nt\"Doc\"\n", "Tools", "template literal"},
      {"m.py", "# Tools\nb\"\"\"Doc\"\"\"\n", "Tools", "byte literal"},
      {"m.py", "# Tools\nRb'Doc'\n", "Tools", "raw byte literal"},
      {"m.py", "# Tools\nbR'Doc'\n", "Tools", "byte raw literal"},
      {"m.py", "# Tools\nur'Doc'\n", "Tools", "ur is no prefix"},
      {"m.py", "u\"\"\"Unicode\"\"\"\n", "Unicode", "u prefix"},
      {"m.py", "U'Upper'\n", "Upper", "U prefix"},
      {"m.py", "R'''a\\tb'''\n", "a\\tb", "R keeps backslashes"},
      {"m.py", "r'\\\nSummary'\n", "\\", "a raw joined line keeps the backslash"},
      {"m.py", "'\\\nSummary'\n", "Summary", "a non-raw backslash joins lines"},
      {"m.py", "'First\\nSecond'\n", "First", "a two-character newline escape splits"},
      {"m.py", "# Tools\n''\n", "Tools", "empty docstring"},
      {"m.py", "# Tools\n'''   \n\n'''\n", "Tools", "blank docstring"},
      {"m.py", "'''a \\''' b'''\n", "a ''' b", "an escaped quote does not close"},
      {"m.py", "\"\"\"\"a\"\"\"\n", "\"a", "a fourth quote is content"},
      {"m.py", "# CODING: latin-1\n", "CODING: latin-1", "the Python pattern is case-sensitive"},
      {"m.py", "# decoding: x\n# Real\n", "Real", "decoding is a declaration here"},
      {"m.py", "#!/usr/bin/env python3\r\n# -*- coding: utf-8 -*-\r\n\"\"\"Build tools\r\n\r\nMore\r\n\"\"\"\r\n",
       "Build tools", "CR LF lines"},
      {"m.py", "# Report tools\r\nimport os\r\n", "Report tools", "CR LF comment"},
      {"m.py", "\"Doc\"\rimport os\n", "", "a lone CR is no line end"},
      {"m.py", "# One\n# Two\n", "One", "comment lines only"},
      {"m.py", "\xc2\xa0\"Doc\"\n", "", "a no-break space cannot begin a token"},
      {"m.py", "\xef\xbb\xbf\xef\xbb\xbf\"Doc\"\n", "", "nor a second byte order mark"},
      {"m.py", "\xef\xbb\xbf\"Doc\"\n", "Doc", "one byte order mark is removed"},
      {"m.py", "\x0b\"Doc\"\n", "", "nor a vertical tab"},
      {"m.py", "", "", "empty"},
  });
}

TEST(PythonSummary, DecodesEveryEscapeKindOfANonRawDocstring) {
  const auto doc = [](std::string_view value) { return "\"\"\"" + std::string(value) + "\"\"\"\n"; };
  expect_summaries({
      {"m.py", doc("a\\tb"), "a\tb", "tab"},
      {"m.py", doc("\\x41\\101"), "AA", "hex and octal"},
      {"m.py", doc("\\u00e9"), "\xc3\xa9", "four hex digits"},
      {"m.py", doc("\\U0001F600"), "\xf0\x9f\x98\x80", "eight hex digits"},
      {"m.py", doc("\\N{BULLET} x"), "\xe2\x80\xa2 x", "a character name"},
      {"m.py", doc("\\N{bullet}"), "\xe2\x80\xa2", "names compare without case"},
      {"m.py", doc("\\N{LATIN CAPITAL LETTER GHA}"), "\xc6\xa2", "a name alias"},
      {"m.py", doc("First\\N{LF}Second"), "First", "the alias LF is a line feed"},
      {"m.py", doc("\\N{LATIN CAPITAL LETTER A WITH MACRON AND GRAVE}"), "\xc4\x80\xcc\x80", "a named sequence"},
      {"m.py", doc("\\N{HANGUL SYLLABLE GA}\\N{CJK UNIFIED IDEOGRAPH-4E00}"), "\xea\xb0\x80\xe4\xb8\x80",
       "names derived by rule"},
      {"m.py", doc("\\N{NO SUCH NAME}"), "\\N{NO SUCH NAME}", "an unknown name stays"},
      {"m.py", doc("\\N{}"), "\\N{}", "empty braces stay"},
      {"m.py", doc("\\U00110000"), "\\U00110000", "above U+10FFFF stays"},
      {"m.py", doc("\\1234"), "S4", "at most three octal digits"},
      {"m.py", doc("\\777"), "\xc7\xbf", "the largest octal escape"},
      {"m.py", doc("\\q\\8"), "\\q\\8", "unknown escapes stay"},
      {"m.py", doc("\\x4g"), "\\x4g", "a short hex escape stays"},
      {"m.py", doc("\\0a"), std::string("\0a", 2), "U+0000 stays in the summary"},
      {"m.py", doc("\\ud800!"), "\xef\xbf\xbd!", "a surrogate becomes U+FFFD"},
      {"m.py", doc("\\\\t"), "\\t", "an escaped backslash"},
      {"m.py", doc("\\a\\b\\f\\v|"), "\a\b", "bell and backspace are no whitespace; FF and VT split"},
      {"m.py", doc("  \\t x"), "x", "a decoded tab is stripped"},
  });
}

TEST(PythonEscape, DecodesOneSequence) {
  struct Case {
    std::string sequence;
    std::string expected;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"\\\r\n", "", "CR LF continuation"},
      {"\\\n", "", "LF continuation"},
      {"\\\r", "", "CR continuation"},
      {"\\'", "'", "quote"},
      {"\\\"", "\"", "double quote"},
      {"\\r", "\r", "carriage return"},
      {"\\0", std::string(1, '\0'), "octal zero"},
      {"\\uDFFF", "\xef\xbf\xbd", "low surrogate"},
      {"\\U0000D800", "\xef\xbf\xbd", "surrogate by eight digits"},
      {"\\U0010FFFF", "\xf4\x8f\xbf\xbf", "the last code point"},
      {"\\N{KEYCAP NUMBER SIGN}", "#\xef\xb8\x8f\xe2\x83\xa3", "a named sequence of three"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(detail::python_escape_length(c.sequence, 0), c.sequence.size()) << c.why;
    EXPECT_EQ(detail::decode_python_escape(c.sequence), c.expected) << c.why;
  }
  EXPECT_EQ(detail::python_escape_length("\\N{A\nB}", 0), 0U) << "a line feed ends the name";
  EXPECT_EQ(detail::python_escape_length("\\u12", 0), 0U) << "too few digits";
  EXPECT_EQ(detail::python_escape_length("\\", 0), 0U) << "a final backslash";
  EXPECT_EQ(detail::python_escape_length(std::string("\\\0", 2), 0), 0U) << "a zero byte escapes nothing";
}

TEST(PythonEscape, UnclosedNamesStayWhileLaterOnesDecode) {
  struct Case {
    std::string value;
    std::string expected;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"\\N{a \\N{b\n\\N{BULLET} \\N{c", "\\N{a \\N{b\n\xe2\x80\xa2 \\N{c", "a line feed ends the names before it"},
      {"\\N{\\N{BULLET}", "\\N{\\N{BULLET}", "the first name runs to the first closing brace"},
      {repeat("\\N{", 1000) + "BULLET}", repeat("\\N{", 1000) + "BULLET}", "one name of many openings"},
      {repeat("\\N{x", 1000) + "\n\\N{BULLET}", repeat("\\N{x", 1000) + "\n\xe2\x80\xa2", "many unclosed names"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::decode_python_escapes(c.value), c.expected) << c.why;
}

// Python itself decodes every literal that it accepts; the summary of such a
// docstring must be what Python's own value gives.
TEST(PythonSummary, MatchesPythonOnDocstringsItAccepts) {
  const std::vector<std::string> docstrings = {
      R"("""Build tools

More
""")",
      R"('''\tTabbed\x41\101\u00e9\U0001F600''')",
      R"("\N{BULLET} \N{bullet} \N{LATIN CAPITAL LETTER GHA} \N{HANGUL SYLLABLE GAG}")",
      R"(u'\N{EM DASH}\N{NBSP}x\N{ZWSP}')",
      R"("""\
    Continued line""")",
      R"(r"raw \t \N{BULLET}")",
      R"(R'''\
Summary''')",
      R"('a\'b\"c\\d')",
      R"("""\1234\0\777z""")",
      R"('\ud800 and \udfff')",
      R"("""

   \v  \f leading controls split lines
""")",
      "'First\\x85Second'",
      "'''x\\\r\ny'''",
      R"("\a\b bell")",
      R"("""'''inner'''""")",
      R"('''a "quoted" word''')",
  };
  const fs::path dir = fs::temp_directory_path() / ("quor_summaries_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (std::size_t i = 0; i < docstrings.size(); ++i) {
    std::ofstream(dir / (std::to_string(i) + ".case"), std::ios::binary) << docstrings[i] << "\n";
  }
  const std::string script = R"(
import ast, pathlib, sys, warnings
warnings.simplefilter("ignore")
d = pathlib.Path(sys.argv[1])
for p in d.glob("*.case"):
    v = ast.literal_eval(p.read_bytes().decode("utf-8"))
    line = next((l.strip() for l in v.splitlines() if l.strip()), "")
    line = "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in line)[:200]
    (d / (p.stem + ".out")).write_bytes(line.encode("utf-8"))
)";
  std::ofstream(dir / "oracle.py") << script;
  const std::string command = "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (std::size_t i = 0; i < docstrings.size(); ++i) {
    std::ifstream in(dir / (std::to_string(i) + ".out"), std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(summarize_resource("m.py", docstrings[i] + "\n"), expected.str()) << docstrings[i];
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor_skill::loader
