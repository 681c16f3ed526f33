/*
 * Checks how Skill text is framed between --- lines and how its YAML region is turned into values,
 * errors and source positions. Inputs go first through the strict parser, whose rejections are
 * matched by message, code and position, and then through the lenient one, which accepts more
 * syntax but records what the strict parse refused. Later tests cover a second frontmatter block
 * at the head of the instructions and the repair that quotes a compatibility value after a real
 * parse failure. That repair depends on the position and cause carried by the earlier error, so
 * its tests produce the error first and pass it on.
 */
#include "loader/local/frontmatter_parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor_skill/support/py_json.hpp"
#include "quor_skill/yaml/compose.hpp"

namespace quor_skill::loader::detail {
namespace {

using yaml::Value;

// Runs `fn` and returns the LoadError it throws (fails the test otherwise).
LoadError load_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LoadError& e) {
    return e;
  }
  // Reached only when fn returns normally; an exception of another type passes through to the
  // caller. ADD_FAILURE does not stop the test, so a placeholder with empty fields is returned and
  // the caller's own checks then fail as well.
  ADD_FAILURE() << "no LoadError";
  return LoadError("", {.code = ""});
}

std::string doc(std::string_view region, std::string_view body = "body\n") {
  return "---\n" + std::string(region) + "---\n" + std::string(body);
}

// Comparing JSON text checks key order, nesting and the exact scalar text at once. Normalization
// runs under default limits.
std::string json_of(const Value& v) { return py_json_dumps(normalize_frontmatter(v, LoadLimits{})); }

// Throws on an absent key instead of handing back null, so a wrong result fails the test with the
// key's name. The reference comes from r, which callers must keep alive while they use it.
const Value& at(const FrontmatterParseResult& r, std::string_view key) {
  const Value* v = r.frontmatter.mapping().find(key);
  if (v == nullptr) throw std::logic_error("missing key " + std::string(key));
  return *v;
}

struct ErrorCase {
  std::string content;
  // The full text, including any " at line L, column C" ending. The table of strict failures
  // leaves it empty together with the malformed_yaml code to ask for a check of the code alone.
  std::string message;
  std::string code;
  std::optional<long long> line;
  std::optional<long long> column;
  const char* why;
};

// Uses EXPECT throughout so that one wrong case shows all its differing fields. The content field
// is not read here, which is why some callers leave it empty.
void expect_error(const LoadError& e, const ErrorCase& c) {
  EXPECT_EQ(e.message(), c.message) << c.why;
  EXPECT_EQ(e.code(), c.code) << c.why;
  EXPECT_EQ(e.line(), c.line) << c.why;
  EXPECT_EQ(e.column(), c.column) << c.why;
}

const std::string NP = "Nonportable Skill frontmatter: ";
const std::string TOP = "Nonportable Skill frontmatter: the top level must be a YAML mapping";
const std::string FLOW_SEQ =
    "Flow-style YAML sequence is outside the strict portable profile; use a block-style sequence";
const std::string FLOW_MAP = "Flow-style YAML mapping is outside the strict portable profile; use a block-style mapping";
// Anchor, alias and tag rejections share this wording and differ only in the kind word.
std::string token_message(const char* kind) {
  return std::string("YAML ") + kind + " syntax is outside the strict portable profile; use explicit scalar values";
}
const char* NPF = "nonportable_frontmatter";
const char* INV = "invalid_document";
const char* MAL = "malformed_yaml";

// ------------------------------------------------------------ strict parse

TEST(StrictFrontmatterParse, KeepsEveryScalarAsItsText) {
  // No scalar is resolved to a number, boolean or null: 1, true, null and ~ stay as text, and a
  // key without a value gets the empty string. Quotes are removed, and << is kept as a plain key
  // instead of triggering a merge.
  auto r = default_parse_frontmatter(doc("a: 1\nflag: true\nn: null\nt: ~\nx:\nq: 'quoted'\n<<: plain\n"));
  EXPECT_EQ(json_of(r.frontmatter.mapping_value()),
            R"({"a": "1", "flag": "true", "n": "null", "t": "~", "x": "", "q": "quoted", "<<": "plain"})");
  EXPECT_FALSE(r.frontmatter.relaxation);
  EXPECT_EQ(r.instructions, "body");
}

TEST(StrictFrontmatterParse, LocatesTopLevelKeysInFileCoordinatesAndStripsTheBody) {
  // Mixes CR LF and LF endings to show that a CR neither ends up in the value nor shifts the
  // location. The body loses its blank line, its leading spaces and a trailing ideographic space,
  // so stripping goes beyond ASCII blanks.
  auto r = default_parse_frontmatter("---\r\nname: x\r\n---\r\n\n  word\u3000\r\n");
  EXPECT_EQ(json_of(r.frontmatter.mapping_value()), R"({"name": "x"})");
  EXPECT_EQ(r.frontmatter.field_locations, (FieldLocations{{"name", {1, 0}}}));
  EXPECT_EQ(r.instructions, "word");

  auto nested = default_parse_frontmatter(doc("name: x\nmetadata:\n  owner: y\n"));
  EXPECT_EQ(nested.frontmatter.field_locations, (FieldLocations{{"metadata", {2, 0}}, {"name", {1, 0}}}))
      << "only top-level keys are located";
}

TEST(StrictFrontmatterParse, ReportsEachFailureAtItsMark) {
  const ErrorCase cases[] = {
      {"name: x\n---\n", "SKILL.md must start with YAML frontmatter (---)", INV, {}, {}, "no opening line"},
      {"\xEF\xBB\xBF---\nname: x\n---\nbody", "SKILL.md must start with YAML frontmatter (---)", INV, {}, {},
       "a byte-order mark is not dropped"},
      {"----\nname: x\n---\nbody", "SKILL.md frontmatter is not properly closed with ---", INV, {}, {},
       "four hyphens"},
      {"---\nname: x\nbody\n", "SKILL.md frontmatter is not properly closed with ---", INV, {}, {}, "no closer"},
      {doc(""), TOP, NPF, {}, {}, "empty region: no document, no location"},
      {doc("# only a comment\n"), TOP, NPF, {}, {}, "comments only"},
      {doc("word\n"), TOP + " at line 2, column 1", NPF, 2, 1, "a scalar root"},
      {doc("- a\n- b\n"), TOP + " at line 2, column 1", NPF, 2, 1, "a block list root"},
      {doc("[a, b]\n"), NP + FLOW_SEQ + " at line 2, column 1", NPF, 2, 1, "a flow root is a flow error"},
      {doc("tags: [a, b]\n"), NP + FLOW_SEQ + " at line 2, column 7", NPF, 2, 7, "flow sequence at its ["},
      {doc("meta: {k: v}\n"), NP + FLOW_MAP + " at line 2, column 7", NPF, 2, 7, "flow mapping at its {"},
      {doc("a: &x v\n"), NP + token_message("anchor") + " at line 2, column 4", NPF, 2, 4, "anchor at its &"},
      {doc("a: v\nb: *x\n"), NP + token_message("alias") + " at line 3, column 4", NPF, 3, 4, "alias at its *"},
      {doc("c: !!str 5\n"), NP + token_message("tag") + " at line 2, column 4", NPF, 2, 4, "tag at its first !"},
      {doc("a: 1\nbbbb: &x v\nc: !t w\n"), NP + token_message("anchor") + " at line 3, column 7", NPF, 3, 7,
       "the first forbidden token in text order"},
      {doc("name: a\nname: *x\n"), NP + token_message("alias") + " at line 3, column 7", NPF, 3, 7,
       "tokens come before construction"},
      {doc("name: a\nname: b\n"),
       NP + "Duplicate key 'name'; remove or rename the repeated key at line 3, column 1", NPF, 3, 1,
       "duplicate at the second occurrence"},
      {doc("name: a\ndescription: d\nname: b\n"),
       NP + "Duplicate key 'name'; remove or rename the repeated key at line 4, column 1", NPF, 4, 1,
       "duplicate on the fourth line"},
      {doc("m:\n  \"it's\": 1\n  \"it's\": 2\n"),
       NP + "Duplicate key \"it's\"; remove or rename the repeated key at line 4, column 3", NPF, 4, 3,
       "quoted form of a key holding a single quote, nested"},
      {doc("a:\n  x: 1\nb:\n    y: 2\n"), NP + "Nested mappings use inconsistent indentation at line 5, column 5",
       NPF, 5, 5, "uneven sibling at the first key of the second mapping"},
      {doc("a:\n  x: 1\nb: {y: 2}\n"), NP + "Nested mappings use inconsistent indentation at line 4, column 4",
       NPF, 4, 4, "indentation is compared before a flow child is built"},
      {doc("m: {a: {x: 1}, b:   {y: 2}}\n"), NP + FLOW_MAP + " at line 2, column 4", NPF, 2, 4,
       "a mapping's own flow style before the indentation of its values"},
      {doc("a:\n  x: 1\n  x: 2\nb:\n  {y: 2}\n"),
       NP + "Duplicate key 'x'; remove or rename the repeated key at line 4, column 3", NPF, 4, 3,
       "pairs in order: a repeated key before a later flow value"},
      {doc("? - a\n: v\n"), NP + "Frontmatter keys must be strings at line 2, column 3", NPF, 2, 3,
       "a block sequence as a key"},
      {doc("? x: 1\n: v\n"), NP + "Frontmatter keys must be strings at line 2, column 3", NPF, 2, 3,
       "a block mapping as a key"},
      {doc("a: 1\n--- b\n"), "Malformed YAML in Skill frontmatter: but found another document at line 3, column 1",
       MAL, 3, 1, "a second document in the region fails at load time"},
      {doc("a: !t v\n\tb: 1\n"), "", MAL, {}, {}, "a grammar error wins over a tag"},
  };
  for (const auto& c : cases) {
    LoadError e = load_error_of([&] { default_parse_frontmatter(c.content); });
    // Only the code is compared for this grammar error; its wording and position are left open, so
    // the full comparison is skipped.
    if (c.code == MAL && c.message.empty()) {
      EXPECT_EQ(e.code(), MAL) << c.why;
      continue;
    }
    expect_error(e, c);
  }
}

TEST(StrictFrontmatterParse, MalformedYamlCarriesTheLibraryErrorAsItsCause) {
  // The second colon is the offending character. It sits at offset 20, after the 13 letters of the
  // key, a colon, a blank and the word needs, so the message says column 21.
  LoadError e = load_error_of([] { default_parse_frontmatter(doc("compatibility: needs: python3\n")); });
  EXPECT_EQ(e.message(),
            "Malformed YAML in Skill frontmatter: mapping values are not allowed in this context at line 2, column 21");
  // Must stop the test on failure, because rethrowing an empty exception pointer is undefined
  // behavior.
  ASSERT_TRUE(e.cause());
  try {
    std::rethrow_exception(e.cause());
  } catch (const yaml::ScannerError& cause) {
    // The problem text is the bare library wording without prefix or position. The compatibility
    // repair tested further down accepts an error only if its cause carries this text, so a change
    // of wording affects both.
    EXPECT_EQ(cause.problem(), "mapping values are not allowed in this context");
  }
}

TEST(StrictFrontmatterParse, ReaderErrorIsLocatedByCountingLineBreaks) {
  // "a: 1\r\nb: " holds one break (CR LF once); the control character is at
  // offset 3 of region line 1.
  LoadError e = load_error_of([] { default_parse_frontmatter("---\na: 1\r\nb: \x01\n---\nbody"); });
  EXPECT_EQ(e.code(), MAL);
  EXPECT_EQ(e.line(), 3);
  EXPECT_EQ(e.column(), 4);
  // Only the beginning is compared, so the rest of the reader's message may change freely.
  EXPECT_TRUE(e.message().starts_with("Malformed YAML in Skill frontmatter: unacceptable character #x0001"))
      << e.message();
}

TEST(StrictFrontmatterParse, NestingPastTheComposerBoundIsInvalidDocument) {
  // The flow brackets alone would make the strict parser report a flow sequence. The expected
  // error shows that the depth bound is hit before that rejection can be raised.
  const std::string deep = "a: " + std::string(1100, '[') + std::string(1100, ']') + "\n";
  // Both parsers must give the same error, without a position. The lenient parser does not treat
  // excessive depth as something it can relax.
  for (auto parse : {default_parse_frontmatter, lenient_parse_frontmatter}) {
    LoadError e = load_error_of([&] { parse(doc(deep)); });
    expect_error(e, {"", "Frontmatter nesting is too deep to construct", INV, {}, {}, "too deep"});
  }
  // Just inside the bound, construction completes (no stack exhaustion).
  const std::string inside = "a: " + std::string(900, '[') + std::string(900, ']') + "\n";
  // Only the lenient parser is used here, since the strict one rejects flow sequences at any
  // depth.
  auto r = lenient_parse_frontmatter(doc(inside));
  EXPECT_EQ(at(r, "a").kind(), yaml::ValueKind::LIST);
}

TEST(StrictFrontmatterParse, TopLevelKeyMarksKeepTheLaterOccurrence) {
  yaml::ComposedDocument d = yaml::compose("name: a\nother: b\nname: c\n");
  KeyMarks marks = top_level_key_marks(d, *d.root());
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks.at("name").line, 2u);
  EXPECT_EQ(marks.at("other").line, 1u);

  StrictSkillLoader loader;
  // The marks are read back from the same loader after load has thrown. They must therefore be
  // stored before the duplicate check runs, and they must survive the exception.
  EXPECT_THROW(loader.load("x: 1\nname: a\nname: c\n"), NonPortableFrontmatterError);
  EXPECT_EQ(loader.top_level_key_marks().at("name").line, 2u) << "written before construction fails";
  // The document starts at the first character of the region, so every part of the mark is zero.
  EXPECT_EQ(loader.document_start_mark(), (yaml::Mark{0, 0, 0}));

  // The first key is a sequence and has no text to be filed under, which leaves a mark for name
  // alone.
  yaml::ComposedDocument complex = yaml::compose("? - k\n: v\nname: x\n");
  EXPECT_EQ(top_level_key_marks(complex, *complex.root()).size(), 1u) << "a key that is no scalar gets no mark";

  // A root that is not a mapping has no keys, and the function answers with an empty result
  // instead of failing.
  yaml::ComposedDocument list = yaml::compose("- a\n");
  EXPECT_TRUE(top_level_key_marks(list, *list.root()).empty());
}

TEST(StrictFrontmatterParse, SiblingMappingsIndentedAlikePass) {
  // The mappings under a and b both start at column 4, which passes because they agree with each
  // other; no fixed width is demanded. The mapping holding deep starts at column 6 but lies inside
  // a list item, so it takes no part in that comparison.
  auto r = default_parse_frontmatter(doc("a:\n    x: 1\nb:\n    y: 2\nl:\n  - k:\n      deep: 1\n"));
  EXPECT_EQ(json_of(r.frontmatter.mapping_value()),
            R"({"a": {"x": "1"}, "b": {"y": "2"}, "l": [{"k": {"deep": "1"}}]})")
      << "a mapping inside a sequence item is not compared with its parent's values";
}

// ------------------------------------------------------------ lenient parse

struct RelaxedCase {
  // The YAML between the delimiters only; the test wraps it with doc, so positions below are still
  // file positions.
  std::string region;
  std::string json;  // the constructed frontmatter
  long long line;    // display position of the strict rejection
  long long column;
  const char* why;
};

TEST(LenientFrontmatterParse, RelaxesTheStrictProfileAndRecordsTheRejection) {
  const RelaxedCase cases[] = {
      {"metadata: {owner: x}\n", R"({"metadata": {"owner": "x"}})", 2, 11, "flow mapping"},
      {"tags: [a, b]\n", R"({"tags": ["a", "b"]})", 2, 7, "flow sequence"},
      {"version: !!int 3\nf: !!float 1.0\nn: !custom null\n", R"({"version": "3", "f": "1.0", "n": "null"})", 2, 10,
       "tagged scalars stay their text"},
      {"l: !!seq [a]\nm: !!map {k: v}\n", R"({"l": ["a"], "m": {"k": "v"}})", 2, 4, "tagged collections"},
      {"a: &x v\nb: *x\n", R"({"a": "v", "b": "v"})", 2, 4, "anchor and alias; the first token counts"},
      {"a:\n  x: 1\nb:\n    y: 2\n", R"({"a": {"x": "1"}, "b": {"y": "2"}})", 5, 5, "uneven siblings"},
      {"base: &b {k: v}\n<<: *b\n", R"({"base": {"k": "v"}, "<<": {"k": "v"}})", 2, 7, "<< is an ordinary key"},
      {"a: yes\nb: !!map foo\n", R"({"a": "yes", "b": "foo"})", 3, 4,
       "a collection tag on a scalar is ignored like any other tag"},
  };
  for (const auto& c : cases) {
    auto r = lenient_parse_frontmatter(doc(c.region));
    EXPECT_EQ(json_of(r.frontmatter.mapping_value()), c.json) << c.why;
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(r.frontmatter.relaxation) << c.why;
    EXPECT_EQ(*r.frontmatter.relaxation, (FrontmatterRelaxation{NPF, c.line, c.column})) << c.why;
    EXPECT_EQ(r.instructions, "body") << c.why;
  }
}

// When the strict parse succeeds, the lenient parser must return the same values and locations and
// leave the relaxation unset. An unset relaxation is therefore the sign that a document is
// portable.
TEST(LenientFrontmatterParse, PortableDocumentGivesTheStrictResult) {
  const std::string text = doc("name: x\ndescription: d\nmetadata:\n  a: 1\n");
  auto strict = default_parse_frontmatter(text);
  auto lenient = lenient_parse_frontmatter(text);
  EXPECT_EQ(json_of(lenient.frontmatter.mapping_value()), json_of(strict.frontmatter.mapping_value()));
  EXPECT_EQ(lenient.frontmatter.field_locations, strict.frontmatter.field_locations);
  EXPECT_FALSE(lenient.frontmatter.relaxation);
}

TEST(LenientFrontmatterParse, AliasSharesTheValueBuiltForItsAnchor) {
  // Identity is compared rather than content, because two equal copies would also pass a content
  // check. The << key receives the shared list as an ordinary value; nothing is merged into the
  // root.
  auto r = lenient_parse_frontmatter(doc("a: &x [1, {k: v}]\nb: *x\n<<: *x\n"));
  EXPECT_EQ(at(r, "a").identity(), at(r, "b").identity());
  EXPECT_EQ(at(r, "a").identity(), at(r, "<<").identity());
  // Sharing reaches down to the children: the mapping inside the list is the same object through
  // either key.
  EXPECT_EQ(at(r, "a").list()[1].identity(), at(r, "b").list()[1].identity());
  EXPECT_EQ(r.frontmatter.field_locations, (FieldLocations{{"<<", {3, 0}}, {"a", {1, 0}}, {"b", {2, 0}}}));
}

TEST(LenientFrontmatterParse, KeepsDuplicateAndNonTextKeysFatal) {
  const std::string dup = "Duplicate key 'a'; remove or rename the repeated key";
  const ErrorCase cases[] = {
      {doc("meta: {a: 1, a: 2}\n"), NP + dup + " at line 2, column 14", NPF, 2, 14,
       "located at the second a, past the strict error's {"},
      {doc("m: !custom {a: 1, a: 2}\n"), NP + dup + " at line 2, column 19", NPF, 2, 19, "a custom-tagged mapping"},
      {doc("m: !!map {a: 1, a: 2}\n"), NP + dup + " at line 2, column 17", NPF, 2, 17, "an explicit map tag"},
      {doc("l:\n  - a: 1\n    a: 2\n"), NP + dup + " at line 4, column 5", NPF, 4, 5, "inside a sequence item"},
      {doc("a: [x]\na: y\n"), NP + dup + " at line 3, column 1", NPF, 3, 1, "top level"},
      {doc("? [a]\n: v\n"), NP + "Frontmatter keys must be strings at line 2, column 3", NPF, 2, 3,
       "a flow sequence as a key"},
      {doc("x: &k {a: 1}\n? *k\n: v\n"), NP + "Frontmatter keys must be strings at line 2, column 4", NPF, 2, 4,
       "an alias of a mapping as a key, at its anchor's node"},
  };
  for (const auto& c : cases) expect_error(load_error_of([&] { lenient_parse_frontmatter(c.content); }), c);
}

TEST(LenientFrontmatterParse, NonMappingRootRaisesTheStrictErrorUnchanged) {
  // No relaxation can turn these roots into a mapping, so the caller gets the strict error. For
  // "[a, b]" that means the flow sequence message, not the one about the top level.
  const char* roots[] = {"[a, b]\n", "word\n", "- a\n- b\n", ""};
  for (const char* root : roots) {
    const std::string text = doc(root);
    LoadError strict = load_error_of([&] { default_parse_frontmatter(text); });
    LoadError lenient = load_error_of([&] { lenient_parse_frontmatter(text); });
    EXPECT_EQ(lenient.message(), strict.message()) << root;
    EXPECT_EQ(lenient.code(), NPF) << root;
    EXPECT_EQ(lenient.line(), strict.line()) << root;
    EXPECT_EQ(lenient.column(), strict.column()) << root;
  }
  // Without an earlier strict error to hand back, the unchecked function falls back to a general
  // invalid_document error that has no position.
  LoadError without = load_error_of([] { lenient_parse_frontmatter_unchecked(doc("- a\n")); });
  expect_error(without, {"", "SKILL.md frontmatter must be a YAML mapping", INV, {}, {}, "no strict error given"});
  LoadError given("given", {.code = NPF, .line = 7, .column = 9});
  expect_error(load_error_of([&] { lenient_parse_frontmatter_unchecked(doc(""), &given); }),
               {"", "given", NPF, 7, 9, "the given error itself"});
}

TEST(LenientFrontmatterParse, ReportsWhatStaysBrokenWithoutARetry) {
  // These inputs fail for reasons outside the portable profile. An undefined alias changes its
  // class between parsers: strict parsing refuses any alias as nonportable, whereas the lenient
  // parse goes on to resolve it and reports malformed YAML. Recursive nodes compose but cannot be
  // built as values, and they carry no position.
  const ErrorCase cases[] = {
      {doc("a: &x [*x]\n"), "Frontmatter is not representable: found unconstructable recursive node", INV, {}, {},
       "an alias inside its own anchor"},
      {doc("m: &m {k: *m}\n"), "Frontmatter is not representable: found unconstructable recursive node", INV, {}, {},
       "a recursive mapping"},
      {doc("a: v\nb: *y\n"), "Malformed YAML in Skill frontmatter: found undefined alias 'y' at line 3, column 4", MAL,
       3, 4, "an undefined alias is malformed YAML at the alias"},
      {doc("a: b: c\n"), "Malformed YAML in Skill frontmatter: mapping values are not allowed in this context at line 2, column 5",
       MAL, 2, 5, "grammar errors come from the strict parse"},
      {"\xEF\xBB\xBF---\na: {b: 1}\n---\nbody", "SKILL.md must start with YAML frontmatter (---)", INV, {}, {},
       "a byte-order mark"},
      {"---\na: {b: 1}\n", "SKILL.md frontmatter is not properly closed with ---", INV, {}, {}, "not closed"},
  };
  for (const auto& c : cases) expect_error(load_error_of([&] { lenient_parse_frontmatter(c.content); }), c);
}

TEST(LenientFrontmatterParse, ConcurrentParsesKeepTheirOwnLocations) {
  // Builds a region whose flow mappings and anchor force the relaxed path. The two workers use
  // different key names and line counts, so locations leaking from one parse into the other would
  // change the size or the line found.
  auto worker = [](std::string key, int lines, bool* ok) {
    std::string region;
    for (int i = 0; i < lines; ++i) {
      region += 'k';
      region += std::to_string(i);
      region += ": {x: 1}\n";
    }
    region += key + ": &a v\n";
    const std::string text = doc(region);
    // Repeating the parse makes it more likely that the two threads really overlap.
    for (int round = 0; round < 50; ++round) {
      auto r = lenient_parse_frontmatter(text);
      const auto& loc = r.frontmatter.field_locations;
      // The last key follows the numbered ones and the opening delimiter, so its zero-based line
      // is lines + 1: 4 for alpha and 12 for beta. The size is tested first, and a mismatch skips
      // the lookup.
      if (loc.size() != static_cast<std::size_t>(lines) + 1 || loc.at(key) != FieldLocation{lines + 1, 0}) {
        *ok = false;
      }
    }
  };
  // Each thread writes only its own flag, and both are read after the joins, so no further
  // synchronization is needed.
  bool ok1 = true, ok2 = true;
  std::thread a(worker, "alpha", 3, &ok1);
  std::thread b(worker, "beta", 11, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// Constructed values agree with PyYAML's BaseLoader (every scalar its text)
// on documents without repeated keys.
TEST(FrontmatterConstruction, MatchesPyYamlBaseLoader) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // Covers block and flow collections, literal and folded scalars, quoting, escapes, tags and
  // aliases. The regions carry no delimiters, because they go straight to the loader and to
  // PyYAML.
  const std::vector<std::string> regions = {
      "name: x\ndescription: \"quoted: text\"\nmetadata:\n  a: 1\n  b:\n    - yes\n    - ~\n",
      "a: |\n  literal\n  text\nb: >\n  folded\n  text\nc: 'single ''q'''\n",
      "k: 1.5e3\nl:\n- - nested\n  - list\n- x\nnum: 0x1F\n",
      "m: {a: [1, 2], b: {c: d}}\nt: !!int 3\nanchor: &x {k: v}\nalias: *x\n<<: *x\n",
      "u: \"\\u00e9t\\u00e9 \\U0001F600\"\nw: été\nempty:\nq: ''\n",
  };
  // The process id keeps test processes running at the same time from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("fm_oracle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Json input = Json::array();
  for (const auto& r : regions) input.push_back(r);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python reads it. The script below is written the same way.
  std::ofstream(dir / "in.json") << py_json_dumps(input);
  std::ofstream(dir / "oracle.py")
      << "import json, sys, yaml\n"
         "docs = json.load(open(sys.argv[1], encoding='utf-8'))\n"
         "out = [json.dumps(yaml.load(d, Loader=yaml.BaseLoader)) for d in docs]\n"
         "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out))\n";
  const std::string cmd = "/usr/bin/python3 " + (dir / "oracle.py").string() + " " + (dir / "in.json").string() +
                          " " + (dir / "out.json").string();
  // Any non-zero exit, such as a failed import of yaml, skips the comparison instead of failing
  // it. The directory is removed first because GTEST_SKIP returns from the test.
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "python3-yaml unavailable";
  }
  std::stringstream out;
  // The output is copied into memory before the directory is deleted.
  out << std::ifstream(dir / "out.json").rdbuf();
  std::filesystem::remove_all(dir);
  const Json expected = Json::parse(out.str());
  // Guards the indexing in the loop below.
  ASSERT_EQ(expected.size(), regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // A new loader for each region keeps marks and other state from carrying over. The expected
    // entries are strings made by json.dumps, so the comparison also requires the same separators,
    // key order and escaping of non-ASCII letters.
    LenientSkillLoader loader;
    EXPECT_EQ(json_of(loader.load(regions[i])), expected[i].get<std::string>()) << regions[i];
  }
  // The first region has no flow syntax, tags, anchors or uneven siblings, so the strict parser
  // accepts it too and must agree with PyYAML.
  EXPECT_EQ(json_of(default_parse_frontmatter(doc(regions[0])).frontmatter.mapping_value()),
            expected[0].get<std::string>());
}

// ------------------------------------------------------ duplicate frontmatter

TEST(DuplicateFrontmatter, AnswersTrueOnlyForALeadingBlockThatLoadsToAMapping) {
  // Tight budgets for the three checks at the end. A two-item list fits; a five-item list exceeds
  // the five nodes allowed, and three nested lists exceed the depth of two.
  LoadLimits small;
  small.max_frontmatter_nodes = 5;
  small.max_frontmatter_depth = 2;
  // A block counts only if it comes first after blank lines, frames, and loads to a mapping with
  // at least one entry. Blank means spaces, tabs and line ends here, so a form feed or a no-break
  // space keeps the block from being found. Anything that would make a parse throw, such as a
  // repeated key or a recursive alias, gives false.
  const struct {
    std::string instructions;
    bool expected;
    const char* why;
  } cases[] = {
      {"\n\n---\nname: y\n---\nmore text", true, "after two empty lines"},
      {" \t\r\n---\nname: y\n---\n", true, "a blank line of spaces and a tab, CR LF ended"},
      {"\f\n---\nname: y\n---\n", false, "a form feed line is not removed"},
      {"\xC2\xA0\n---\nname: y\n---\n", false, "a no-break space line is not removed"},
      {"---\nProse after a horizontal rule.\n", false, "does not frame"},
      {"---\nJust a line of prose\n---\n", false, "loads to a string"},
      {"---\n---\n", false, "empty block loads to null"},
      {"---\n{}\n---\n", false, "empty flow mapping"},
      {"---\n{a: 1}\n---\n", true, "a flow mapping with one entry is accepted leniently"},
      {"---\n- a\n---\n", false, "a list"},
      {"---\na: 1\na: 2\n---\n", false, "a repeated key"},
      {"---\n? [a]\n: 1\n---\n", false, "a key that is not text"},
      {"---\na: &x [*x]\n---\n", false, "a recursive alias"},
      {"---\na: b: c\n---\n", false, "a grammar error"},
      {"---\na: " + std::string(1100, '[') + std::string(1100, ']') + "\n---\n", false, "nesting too deep"},
      {"Intro text.\n\n---\nname: y\n---\n", false, "a block later in the instructions"},
      {"", false, "empty instructions"},
  };
  for (const auto& c : cases) EXPECT_EQ(has_duplicate_frontmatter(c.instructions, LoadLimits{}), c.expected) << c.why;

  EXPECT_TRUE(has_duplicate_frontmatter("---\na: [1, 2]\n---\n", small));
  EXPECT_FALSE(has_duplicate_frontmatter("---\na: [1, 2, 3, 4, 5]\n---\n", small)) << "node budget";
  EXPECT_FALSE(has_duplicate_frontmatter("---\na: [[[x]]]\n---\n", small)) << "depth budget";
}

// ------------------------------------------------------ compatibility scalar

TEST(CompatibilityScalarTest, CountsLinesThatBeginWithTheKey) {
  // The count is purely textual: the line must start with the exact lowercase key and its colon,
  // whatever follows. The byte-order mark case splits its literal in two because the letter c is a
  // hexadecimal digit and would otherwise be read as part of the \xBF escape.
  const struct {
    std::string region;
    std::size_t count;
    const char* why;
  } cases[] = {
      {"name: x\ncompatibility: needs: python3\n", 1, "one line"},
      {"compatibility:x\n", 1, "no blank after the colon still counts"},
      {"compatibility: a\ncompatibility: b\n", 2, "two line starts"},
      {"metadata:\n  compatibility: a\n", 0, "indented"},
      {"compatibility : a\n", 0, "a blank before the colon"},
      {"\xEF\xBB\xBF" "compatibility: a\n", 0, "a byte-order mark first"},
      {"Compatibility: a\n", 0, "letter case counts"},
      {"a: 1\rcompatibility: b\r", 1, "lines split at a lone CR too"},
  };
  for (const auto& c : cases) EXPECT_EQ(count_compatibility_lines(c.region), c.count) << c.why;
}

// The LoadError a strict parse of `text` raises.
LoadError strict_error_of(const std::string& text) {
  return load_error_of([&] { default_parse_frontmatter(text); });
}

TEST(CompatibilityScalarRecovery, RewritesTheOneUnquotedValueOfARealFailure) {
  // Each case runs the strict parser to get a real error and compares the complete rewritten file,
  // so any change outside the one value shows up. The value is wrapped in double quotes, with
  // quotes and backslashes inside it escaped: a\b becomes a\\b. Blanks before the value stay
  // outside the quotes, and blanks after it are dropped.
  const struct {
    std::string content;
    std::string expected;
    const char* why;
  } cases[] = {
      {doc("name: x\ncompatibility: needs: python3\n"), doc("name: x\ncompatibility: \"needs: python3\"\n"),
       "the plain value, LF ended"},
      {"---\r\nname: x\r\ncompatibility: Tested on: Linux  \r\n---\r\nbody\r\n",
       "---\r\nname: x\r\ncompatibility: \"Tested on: Linux\"\r\n---\r\nbody\r\n",
       "CR LF kept, trailing blanks dropped"},
      {doc("compatibility: \t  Tested on: Linux\n"), doc("compatibility: \t  \"Tested on: Linux\"\n"),
       "the blanks after the key stay as written"},
      {doc("compatibility: Vérifié sur: Linux\n"), doc("compatibility: \"Vérifié sur: Linux\"\n"),
       "non-ASCII letters are not escaped"},
      {doc("compatibility: 3rd \"party\" a\\b: yes\n"), doc("compatibility: \"3rd \\\"party\\\" a\\\\b: yes\"\n"),
       "quote and backslash escaped; a digit first"},
      {doc("compatibility: os: linux\n\n# note\nname: x\n"), doc("compatibility: \"os: linux\"\n\n# note\nname: x\n"),
       "blank and comment lines are skipped; an unindented line allows it"},
  };
  for (const auto& c : cases) {
    LoadError first = strict_error_of(c.content);
    auto rewritten = recover_compatibility_scalar(c.content, first);
    ASSERT_TRUE(rewritten) << c.why << ": " << first.message();
    EXPECT_EQ(*rewritten, c.expected) << c.why;
  }
}

TEST(CompatibilityScalarRecovery, ReParsedValueIsExactlyTheScalarAsWritten) {
  const std::string value = "3rd \"party\" a\\b: Vérifié: yes";
  const std::string content = doc("name: x\ncompatibility: " + value + "\n");
  // The lenient parser's error serves as well as the strict one, because grammar errors come
  // through it unchanged.
  LoadError first = load_error_of([&] { lenient_parse_frontmatter(content); });
  auto rewritten = recover_compatibility_scalar(content, first);
  ASSERT_TRUE(rewritten);
  auto r = lenient_parse_frontmatter(*rewritten);
  // Parsing the rewritten text undoes the escaping, so the value must equal the original
  // characters exactly.
  EXPECT_EQ(at(r, "compatibility").as_str(), value);
  EXPECT_FALSE(r.frontmatter.relaxation);
  EXPECT_EQ(r.frontmatter.field_locations.at("compatibility"), (FieldLocation{2, 0}));
  EXPECT_EQ(r.instructions, "body");
}

TEST(CompatibilityScalarRecovery, FiresOnlyForAnEligibleFailure) {
  // Every content here fails to parse, yet must not be rewritten. A value opening with a YAML
  // indicator may be meant as something other than plain text, quoting past a comment would pull
  // the comment into the value, and a continued value cannot be mended by quoting its first line.
  // With two compatibility lines there is no single line to repair.
  const struct {
    std::string content;
    const char* why;
  } cases[] = {
      {doc("compatibility: [a]: b\n"), "a bracket first"},
      {doc("compatibility: {a: b}: c\n"), "a brace first"},
      {doc("compatibility: \"a\": b\n"), "a quote first"},
      {doc("compatibility: *a: b\n"), "an alias indicator first"},
      {doc("compatibility: &a b: c\n"), "an anchor indicator first"},
      {doc("compatibility: !t b: c\n"), "a tag indicator first"},
      {doc("compatibility: - b: c\n"), "a dash first"},
      {doc("compatibility: | b: c\n"), "a block indicator first"},
      {doc("compatibility: > b: c\n"), "a folded indicator first"},
      {doc("compatibility: linux: yes # note\n"), "a trailing comment"},
      {doc("description: a: b\ncompatibility: x\n"), "the failure is on another line"},
      {doc("compatibility: a: b\ncompatibility: c\n"), "two compatibility lines"},
      {doc("metadata:\n  compatibility: a: b\n"), "only an indented compatibility key"},
      {doc("compatibility: a: b\n  more\n"), "the value continues on an indented line"},
      {doc("compatibility: a: b\n\n  # c\n  more\n"), "continuation after blank and comment lines"},
      {doc("compatibility: a\tb: c\n"), "not printable (a tab)"},
      {doc("name: x\ncompatibility: a\tb\n\tc: d\n"), "another problem on the next line"},
      {"---\ncompatibility: a: b\n", "the block does not frame"},
  };
  for (const auto& c : cases) {
    LoadError first = load_error_of([&] { lenient_parse_frontmatter(c.content); });
    EXPECT_FALSE(recover_compatibility_scalar(c.content, first)) << c.why << ": " << first.message();
  }
}

TEST(CompatibilityScalarRecovery, ChecksTheErrorItself) {
  const std::string content = doc("compatibility: needs: python3\n");
  const LoadError real = strict_error_of(content);
  // Establishes that the unmodified error is accepted, since the refusals below mean something
  // only if the starting point works.
  ASSERT_TRUE(recover_compatibility_scalar(content, real));

  // Builds an error whose code, position and cause can be varied one at a time. Its message is
  // just m, so acceptance cannot depend on the message text.
  auto with = [&](std::string code, std::optional<long long> line, std::optional<long long> column,
                  std::exception_ptr cause) {
    LoadError e("m", {.code = std::move(code), .line = line, .column = column});
    e.set_cause(std::move(cause));
    return e;
  };
  auto cause_with = [](const char* problem) {
    return std::make_exception_ptr(yaml::ScannerError(std::nullopt, std::nullopt, std::string(problem), std::nullopt));
  };
  const auto pyyaml_words = cause_with("mapping values are not allowed here");
  const auto other = cause_with("could not find expected ':'");
  // Has the right words but is a plain runtime_error, so matching text in what() is not enough;
  // the cause must be a YAML error that carries a problem.
  const auto plain = std::make_exception_ptr(std::runtime_error("mapping values are not allowed in this context"));
  const struct {
    LoadError error;
    const char* why;
  } cases[] = {
      {with(NPF, 2, 21, real.cause()), "another code"},
      {with(MAL, 2, 21, other), "another problem text"},
      {with(MAL, 2, 21, pyyaml_words), "PyYAML's wording is not the library's"},
      {with(MAL, 2, 21, plain), "a cause without a problem text"},
      {with(MAL, 2, 21, nullptr), "no cause"},
      {with(MAL, std::nullopt, 21, real.cause()), "no line"},
      {with(MAL, 2, std::nullopt, real.cause()), "no column"},
      {with(MAL, 1, 21, real.cause()), "the opening delimiter line"},
      {with(MAL, 3, 21, real.cause()), "past the block"},
      {with(MAL, 2, 15, real.cause()), "before the value starts"},
      {with(MAL, 2, 29, real.cause()), "at the value's last character"},
      {with(MAL, 2, 18, real.cause()), "not at a colon"},
  };
  for (const auto& c : cases) EXPECT_FALSE(recover_compatibility_scalar(content, c.error)) << c.why;
  // The same builder with the real values is accepted, which shows that each refusal above comes
  // from the changed field and not from the way the error was built.
  EXPECT_TRUE(recover_compatibility_scalar(content, with(MAL, 2, 21, real.cause())));
}

}  // namespace
}  // namespace quor_skill::loader::detail
