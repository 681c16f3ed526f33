/*
 * Follows SKILL.md frontmatter through the helpers that process it. The text is framed into
 * regions, the YAML events of each region are walked against node and depth limits, and the
 * constructed values are copied into Json under the same limits. The walk counts an alias as one
 * node, while the copy counts its contents again at each use, so a text can pass the first and
 * fail the second. Positions start zero-based within the region and end one-based within the file.
 * Several limit tests pair an input that just passes with one a step beyond it.
 */
#include "loader/local/frontmatter_common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>
#include <string>

#include "quor_skill/yaml/compose.hpp"
#include "yaml/plain_construct.hpp"

namespace quor_skill::loader::detail {
namespace {

using yaml::Value;

// Runs `fn` and returns the LoadError it throws (fails the test otherwise).
template <typename Fn>
LoadError load_error_of(Fn&& fn) {
  // Only LoadError is caught; an exception of another type leaves the helper and fails the test
  // through GoogleTest.
  try {
    fn();
  } catch (const LoadError& e) {
    return e;
  }
  // FAIL cannot be used in a function that returns a value. The test therefore goes on with an
  // empty error, and its later checks may fail too.
  ADD_FAILURE() << "no LoadError";
  return LoadError("", {.code = "", .line = std::nullopt, .column = std::nullopt});
}

// Keeps the difference between no region (nullopt) and an empty one (""), which the table below
// relies on, and copies the view so that it compares with the owned strings of the table.
std::optional<std::string> opt(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// ---------------------------------------------------------------- framing

TEST(FrontmatterFraming, FramesBothRegionsAsTheRulesSay) {
  const std::optional<std::string> none;
  struct Case {
    std::string content;
    std::optional<std::string> region;     // split_frontmatter's region
    // Must be set whenever region is, because the loop tests only region before it dereferences
    // both.
    std::optional<std::string> remainder;  // split_frontmatter's remainder
    // In these rows it equals region except after a byte-order mark, which frontmatter_region
    // skips and split_frontmatter refuses.
    std::optional<std::string> anchored;   // frontmatter_region
    // Begins right after the third hyphen, not on the next line, and stops before the newline
    // ahead of the closer: "---\nname: x\n---\nbody\n" gives "\nname: x". In these rows a closer
    // that ends the text without a line break yields no region.
    std::optional<std::string> lantern;    // lantern_frontmatter_region
    const char* why;
  } cases[] = {
      {"---\nname: x\n---\nbody\n", "name: x\n", "body\n", "name: x\n", "\nname: x", "ordinary block"},
      {"--- \t\r\nname: x\r\n---  \t\r\nbody\r\n", "name: x\r\n", "body\r\n", "name: x\r\n", " \t\r\nname: x\r",
       "spaces, tabs and CR LF after both delimiters"},
      {"---\nname: x\n---", "name: x\n", "", "name: x\n", none, "closer at the end of the text"},
      {"---\nname: x\n---  ", "name: x\n", "", "name: x\n", none, "closer with blanks at the end of the text"},
      {"---\n---\n", "", "", "", "", "empty block"},
      {"---\nname: x\n", none, none, none, none, "no closing line"},
      {"\xEF\xBB\xBF---\nname: x\n---\nbody", none, none, "name: x\n", "\nname: x", "byte-order mark"},
      {"---\na: 1\n--- # c\n----\nb: 2\n---\nbody", "a: 1\n--- # c\n----\nb: 2\n", "body",
       "a: 1\n--- # c\n----\nb: 2\n", "\na: 1\n--- # c\n----\nb: 2", "a comment or a fourth hyphen does not close"},
      {"----\na: 1\n---\n", none, none, none, "-\na: 1", "four hyphens open only the Lantern region"},
      {"---x: 1\nb: 2\n---\n", none, none, none, "x: 1\nb: 2", "a word after the opening hyphens"},
      {"---\na: 1\n---\n\n\nbody", "a: 1\n", "\n\nbody", "a: 1\n", "\na: 1", "blank lines stay in the remainder"},
      {"---\na: 1\n---\xE3\x80\x80\nbody", none, none, none, "\na: 1", "Unicode white space closes only the Lantern region"},
      {"---\na\n---\r\r\nx\n---\n", "a\n---\r\r\nx\n", "", "a\n---\r\r\nx\n", "\na", "two CRs do not close the anchored region"},
      {"---\r\na: 1\r\n---\r\n", "a: 1\r\n", "", "a: 1\r\n", "\r\na: 1\r", "CR LF throughout"},
      {"", none, none, none, none, "empty text"},
  };
  for (const auto& c : cases) {
    auto split = split_frontmatter(c.content);
    EXPECT_EQ(split.has_value(), c.region.has_value()) << c.why;
    if (split && c.region) {
      EXPECT_EQ(split->region, *c.region) << c.why;
      EXPECT_EQ(split->remainder, *c.remainder) << c.why;
    }
    EXPECT_EQ(opt(frontmatter_region(c.content)), c.anchored) << c.why;
    EXPECT_EQ(opt(lantern_frontmatter_region(c.content)), c.lantern) << c.why;
  }
}

TEST(FrontmatterFraming, GuardListsDistinctRegionsOnce) {
  // The two framings of this block differ, "a: 1\n" and "\na: 1", so both are listed for walking.
  EXPECT_EQ(frontmatter_guard_regions("---\na: 1\n---\n").size(), 2u);
  EXPECT_EQ(frontmatter_guard_regions("---\n---\n").size(), 1u);  // both empty: walked once
  EXPECT_TRUE(frontmatter_guard_regions("no block").empty());
  auto only_lantern = frontmatter_guard_regions("---x: 1\n---\n");
  ASSERT_EQ(only_lantern.size(), 1u);
  EXPECT_EQ(only_lantern[0], "x: 1");
}

// -------------------------------------------------------------- positions

TEST(FrontmatterPositions, ConvertBetweenTheThreeSystems) {
  // Moves a region position into the file: the line grows by one for the opening delimiter, the
  // column stays, and both remain zero-based.
  EXPECT_EQ(frontmatter_source_location(0, 7), (SourceLocation{1, 7}));
  EXPECT_EQ(frontmatter_source_location(std::nullopt, 3), (SourceLocation{std::nullopt, 3}));
  EXPECT_EQ(one_based(std::nullopt, 2), (SourceLocation{std::nullopt, 3}));
  EXPECT_EQ(one_based(4, 0), (SourceLocation{5, 1}));

  LoadError both = frontmatter_load_error("M", "malformed_yaml", {3, 5});
  EXPECT_EQ(both.message(), "M at line 4, column 6");
  EXPECT_EQ(both.code(), "malformed_yaml");
  EXPECT_EQ(both.line(), 4);
  EXPECT_EQ(both.column(), 6);

  // The position enters the text only when line and column are both known, but a known line is
  // still stored on the error.
  LoadError line_only = frontmatter_load_error("M", "malformed_yaml", {3, std::nullopt});
  EXPECT_EQ(line_only.message(), "M");
  EXPECT_EQ(line_only.line(), 4);
  EXPECT_EQ(line_only.column(), std::nullopt);
}

TEST(FrontmatterPositions, NonPortableErrorKeepsTheRegionPositionOfItsMark) {
  NonPortableFrontmatterError bare("m");
  EXPECT_EQ(bare.line(), std::nullopt);
  EXPECT_EQ(bare.column(), std::nullopt);
  // The mark's line and column come back as they are, relative to the region and zero-based, so
  // the shifts above still have to be applied before they are shown.
  NonPortableFrontmatterError marked("m", yaml::Mark{10, 2, 4});
  EXPECT_EQ(marked.line(), 2);
  EXPECT_EQ(marked.column(), 4);
  EXPECT_STREQ(marked.what(), "m");
}

TEST(FrontmatterPositions, LocatedFrontmatterIsAShallowCopy) {
  Value source = Value::new_mapping();
  Value shared = Value::new_list();
  source.mapping().append(Value::str("name"), Value::str("x"));
  source.mapping().append(Value::str("tags"), shared);
  LocatedFrontmatter fm(source, {{"name", {1, 0}}});
  // The outer mapping is new while the list inside it is the same object, so a change to that list
  // through either side is seen by both.
  EXPECT_NE(fm.mapping_value().identity(), source.identity());
  EXPECT_EQ(fm.mapping().find("tags")->identity(), shared.identity());
  EXPECT_EQ(fm.field_locations.at("name"), (FieldLocation{1, 0}));
  EXPECT_FALSE(fm.relaxation);
  EXPECT_THROW(LocatedFrontmatter(Value::str("x")), std::invalid_argument);
}

// ---------------------------------------------------------- budget guard

LoadLimits with_nodes(long long n) {
  LoadLimits l;
  l.max_frontmatter_nodes = n;
  return l;
}

// The region has to end in a newline; otherwise the closing hyphens join its last line, no block
// is framed, and the guard would pass without checking anything.
std::string framed(const std::string& region) { return "---\n" + region + "---\nbody\n"; }

// The outermost bracket is at depth 0, so a given number of levels reaches depth levels - 1.
std::string nested_flow(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(FrontmatterGuard, NodeLimitHoldsAtItsValueAndFailsOnePast) {
  // One mapping and two values make three nodes, exactly the limit; a third value makes four.
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure(framed("a: 1\nb: 2\n"), with_nodes(3)));
  auto e = load_error_of([] { reject_unbounded_frontmatter_structure(framed("a: 1\nb: 2\nc: 3\n"), with_nodes(3)); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (3)");
  EXPECT_EQ(e.code(), "invalid_document");
  EXPECT_EQ(e.line(), std::nullopt);

  // Default limits: root + sequence + 9998 items = 10000 nodes.
  std::string seq = "v:\n";
  for (int i = 0; i < 9998; ++i) seq += "  - x\n";
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure(framed(seq), LoadLimits{}));
  e = load_error_of([&] { reject_unbounded_frontmatter_structure(framed(seq + "  - x\n"), LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (10000)");
}

TEST(FrontmatterGuard, CountsValuesNotKeysAndAliasesOnce) {
  struct Case {
    std::string region;
    long long nodes;  // the smallest limit that passes
    const char* why;
  } cases[] = {
      {"- {a: 1, b: 2}\n- {c: 3}\n", 6, "sequence of mappings: each mapping and value, no key"},
      {"a: &x [1, 2, 3]\nb: *x\nc: *x\n", 7, "an alias is one node, not expanded"},
      {"? [k1, k2]\n: v\n", 4, "a container in key position is not counted, its contents are"},
      {"a: {}\nb: []\n", 3, "empty containers are one node each"},
  };
  for (const auto& c : cases) {
    // Passing at the count and failing one below pins it exactly. In the first row that is one
    // sequence, two mappings and three values, six in all; in the second, the root, the list, its
    // three items and two aliases, seven.
    EXPECT_NO_THROW(walk_frontmatter_events(c.region, with_nodes(c.nodes), nullptr)) << c.why;
    EXPECT_THROW(walk_frontmatter_events(c.region, with_nodes(c.nodes - 1), nullptr), LoadError) << c.why;
  }
}

TEST(FrontmatterGuard, DepthLimitHoldsAtItsValueAndFailsOnePast) {
  // Containers at depths 0..100 pass, with scalars inside the deepest one.
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure(framed(nested_flow(101, "a, b") + "\n"), LoadLimits{}));
  auto e = load_error_of([] {
    // 102 levels put the last bracket at depth 101. The breach is reported although the text after
    // it is bad YAML, because events are checked as they arrive.
    reject_unbounded_frontmatter_structure(framed(nested_flow(102) + "\nb: c: d\n"), LoadLimits{});
  });
  EXPECT_EQ(e.message(), "Frontmatter exceeds depth limit (100)");
  EXPECT_EQ(e.code(), "invalid_document");
  EXPECT_THROW(check_frontmatter_event_depth(101, LoadLimits{}), LoadError);
  EXPECT_NO_THROW(check_frontmatter_event_depth(100, LoadLimits{}));
}

TEST(FrontmatterGuard, NodeLimitIsTestedBeforeDepth) {
  LoadLimits l;
  l.max_frontmatter_nodes = 2;
  l.max_frontmatter_depth = 1;
  // The third bracket breaks both limits at the same event, as node 3 of 2 and at depth 2 of 1, so
  // the message shows which test runs first.
  auto e = load_error_of([&] { walk_frontmatter_events("[[[]]]", l, nullptr); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (2)");
}

TEST(FrontmatterGuard, GrammarErrorsAreLeftToTheParser) {
  // The error comes before any breach: the guard reports nothing.
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure(framed("a: b: c\nd: 1\ne: 2\n"), with_nodes(2)));
  // The walk itself lets the YAML error out.
  EXPECT_THROW(walk_frontmatter_events("a: b: c", LoadLimits{}, nullptr), yaml::ScannerError);
}

TEST(FrontmatterGuard, WalksTheLanternRegionWhenTheAnchoredOneIsMalformed) {
  // "---\v" closes only the Lantern region; the anchored region then holds a
  // control character and fails to read.
  std::string text = "---\na: [x, y, z]\n---\v\nrest\n---\n";
  // The Lantern region holds a mapping, a list and three scalars, five nodes against a limit of 3.
  // A read error in the other region must not end the guard before this breach is reported.
  ASSERT_EQ(frontmatter_guard_regions(text).size(), 2u);
  auto e = load_error_of([&] { reject_unbounded_frontmatter_structure(text, with_nodes(3)); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (3)");
  // An opening line with a word frames only the Lantern region, which is walked.
  e = load_error_of([] { reject_unbounded_frontmatter_structure("---x: 1\nb: 2\nc: 3\n---\n", with_nodes(3)); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (3)");
}

TEST(FrontmatterGuard, CancellationStopsAtTheFirstEvent) {
  std::stop_source stop;
  stop.request_stop();
  std::stop_token token = stop.get_token();
  // An empty region still produces parser events, so the stop request is noticed even though there
  // is nothing to count.
  auto e = load_error_of([&] { reject_unbounded_frontmatter_structure("---\n---\n", LoadLimits{}, &token); });
  EXPECT_EQ(e.message(), "Skill loading cancelled");
  EXPECT_EQ(e.code(), "cancelled");
  EXPECT_FALSE(e.raise_site());
  // No region: nothing is parsed, nothing polled.
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure("no block", LoadLimits{}, &token));
  std::stop_source idle;
  std::stop_token idle_token = idle.get_token();
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure("---\na: 1\n---\n", LoadLimits{}, &idle_token));
}

TEST(FrontmatterGuard, AMegabyteOfBracketsFailsAtTheDepthLimit) {
  // 1 << 20 is 1048576 brackets. The walk stops at the 102nd, at depth 101, so nesting never gets
  // deeper than that, and 102 nodes are far below the node limit, which leaves depth as the
  // reported cause.
  std::string text = "---\n" + std::string(1 << 20, '[') + "\n---\n";
  auto e = load_error_of([&] { reject_unbounded_frontmatter_structure(text, LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter exceeds depth limit (100)");
}

// ---------------------------------------------------------- normalisation

Value mapping_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m = Value::new_mapping();
  // Appending keeps the identity of a value, so one list given under two keys becomes the shared
  // object that a YAML alias would produce.
  for (const auto& [k, v] : entries) m.mapping().append(Value::str(k), v);
  return m;
}

Value list_of(std::initializer_list<Value> items) {
  Value l = Value::new_list();
  for (const auto& v : items) l.list().push_back(v);
  return l;
}

// A chain of lists: the innermost container sits at depth `levels - 1`.
Value nested_lists(int levels, std::optional<Value> leaf) {
  Value root = Value::new_list();
  Value cur = root;
  for (int i = 1; i < levels; ++i) {
    Value next = Value::new_list();
    cur.list().push_back(next);
    // A Value refers to its container, so this moves cur one level down without changing the list
    // it pointed to, and root keeps the whole chain.
    cur = next;
  }
  if (leaf) cur.list().push_back(*leaf);
  return root;
}

TEST(FrontmatterNormalise, CopiesIntoJsonKeepingKindsAndOrder) {
  Value fm = mapping_of({{"z", Value::str("s")},
                         {"flag", Value::boolean(true)},
                         {"n", Value::integer(3)},
                         {"f", Value::floating(2.0)},
                         {"none", Value()},
                         {"list", list_of({Value::str("a"), Value::new_mapping()})}});
  Json out = normalize_frontmatter(fm, LoadLimits{});
  EXPECT_EQ(out.dump(), R"({"z":"s","flag":true,"n":3,"f":2.0,"none":null,"list":["a",{}]})");
  EXPECT_TRUE(out["flag"].is_boolean());
  EXPECT_TRUE(out["f"].is_number_float());
}

TEST(FrontmatterNormalise, NodeLimitHoldsAtItsValueKeysNeverCount) {
  auto root_with = [](int values) {
    Value m = Value::new_mapping();
    for (int i = 0; i < values; ++i) m.mapping().append(Value::str(std::string("k").append(std::to_string(i))), Value::str("v"));
    return m;
  };
  // The root is a node as well: 9999 values reach 10000 and one more value breaks the limit, while
  // the same number of string keys goes uncounted.
  EXPECT_NO_THROW(normalize_frontmatter(root_with(9999), LoadLimits{}));
  auto e = load_error_of([&] { normalize_frontmatter(root_with(10000), LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (10000)");
  EXPECT_EQ(e.code(), "invalid_document");
}

TEST(FrontmatterNormalise, DepthLimitAppliesToEveryValue) {
  EXPECT_NO_THROW(normalize_frontmatter(nested_lists(101, std::nullopt), LoadLimits{}));  // empty list at 100
  // 101 lists end at depth 100, so the string inside lies at depth 101 and is refused. The event
  // walk accepts the same shape, because it tests the depth of containers only.
  auto e = load_error_of([] { normalize_frontmatter(nested_lists(101, Value::str("x")), LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter exceeds depth limit (100)");
  LoadLimits both;
  both.max_frontmatter_nodes = 2;
  both.max_frontmatter_depth = 1;
  e = load_error_of([&] { normalize_frontmatter(nested_lists(3, std::nullopt), both); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (2)");  // nodes first
}

TEST(FrontmatterNormalise, CopiesEachAliasOccurrenceAndCountsIt) {
  Value shared = list_of({Value::str("x"), Value::str("y")});
  Value fm = mapping_of({{"a", shared}, {"b", shared}});
  // The event walk would count the same data, written with an alias, as five nodes: root, list,
  // two items and the alias.
  Json out = normalize_frontmatter(fm, with_nodes(7));  // 1 + 2 * (1 + 2)
  EXPECT_EQ(out.dump(), R"({"a":["x","y"],"b":["x","y"]})");
  EXPECT_THROW(normalize_frontmatter(fm, with_nodes(6)), LoadError);
}

TEST(FrontmatterNormalise, RefusesARecursiveAlias) {
  Value self = list_of({Value::str("x")});
  self.list().push_back(self);
  // The caller owns the state, so the node count and the containers still open can be read after
  // the exception.
  FrontmatterState state;
  // A container is recursive only when it is met inside itself, while it is still active. The same
  // list met again under a sibling key is simply copied, as in the test above.
  auto e = load_error_of([&] { normalize_frontmatter_value(mapping_of({{"a", self}}), LoadLimits{}, state, 0); });
  EXPECT_EQ(e.message(), "Frontmatter contains a recursive YAML alias");
  EXPECT_EQ(e.code(), "invalid_document");
  EXPECT_EQ(state.nodes, 4);  // root, list, "x", and the alias occurrence
  // Containers are taken off even when the copy fails; one left behind would look like an ancestor
  // if the state were used again.
  EXPECT_TRUE(state.active_containers.empty());
  yaml::release_graph(self);
}

TEST(FrontmatterNormalise, RefusesWhatJsonCannotHold) {
  struct Case {
    Value value;
    // Non-finite floats have a message of their own; the rest name their kind. An integer is
    // refused here for its size: 99999999999999999999 exceeds the unsigned 64-bit maximum of
    // 18446744073709551615.
    std::string message;
    const char* why;
  } cases[] = {
      {Value::floating(std::nan("")), "Frontmatter contains a non-finite number", "NaN"},
      {Value::floating(-std::numeric_limits<double>::infinity()), "Frontmatter contains a non-finite number", "-inf"},
      {Value::date({2024, 5, 1}), "Frontmatter value is not JSON-compatible: date", "date"},
      {Value::datetime({2024, 5, 1, 1, 2, 3, 0, std::nullopt}), "Frontmatter value is not JSON-compatible: datetime",
       "datetime"},
      {Value::bytes("\x01"), "Frontmatter value is not JSON-compatible: bytes", "bytes"},
      {Value::new_set(), "Frontmatter value is not JSON-compatible: set", "set"},
      {Value::new_tuple({}), "Frontmatter value is not JSON-compatible: tuple", "tuple"},
      {Value::big_int("99999999999999999999"), "Frontmatter value is not JSON-compatible: int",
       "an int beyond 64 bits"},
  };
  for (const auto& c : cases) {
    auto e = load_error_of([&] { normalize_frontmatter(mapping_of({{"k", c.value}}), LoadLimits{}); });
    EXPECT_EQ(e.message(), c.message) << c.why;
    EXPECT_EQ(e.code(), "invalid_document") << c.why;
  }
}

TEST(FrontmatterNormalise, RefusesANonStringKeyBeforeItsValue) {
  Value m = Value::new_mapping();
  m.mapping().append(Value::integer(1), Value::date({2024, 1, 1}));
  auto e = load_error_of([&] { normalize_frontmatter(m, LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter mapping keys must be strings");
  EXPECT_EQ(e.code(), "invalid_document");
}

TEST(FrontmatterNormalise, CancellationStopsAtTheRoot) {
  std::stop_source stop;
  stop.request_stop();
  std::stop_token token = stop.get_token();
  // The root is a plain string, so the token is polled before the first value and not only on
  // entering a container.
  auto e = load_error_of([&] { normalize_frontmatter(Value::str("x"), LoadLimits{}, &token); });
  EXPECT_EQ(e.message(), "Skill loading cancelled");
  EXPECT_EQ(e.code(), "cancelled");
}

TEST(FrontmatterNormalise, BillionLaughsFailsAtTheNodeLimit) {
  std::string region = yaml::testing::billion_laughs_region();
  EXPECT_NO_THROW(reject_unbounded_frontmatter_structure(framed(region), LoadLimits{}));  // aliases count once
  Value tree = yaml::testing::plain_construct(yaml::compose(region));
  LocatedFrontmatter fm(tree);
  // The walk let this text through, so this copy is the step that has to stop it: aliased contents
  // are counted again at each use, and the error comes once the count passes 10000.
  auto e = load_error_of([&] { normalize_frontmatter(fm, LoadLimits{}); });
  EXPECT_EQ(e.message(), "Frontmatter expands beyond node limit (10000)");
}

// ------------------------------------------------------- broken inputs

// Each region fails to compose; the Loader reports the problem text and the
// one-based SKILL.md position (the region starts on line 2). Texts of the
// scanner and parser are libyaml's, the composer's PyYAML's; reader errors
// have no problem text and show their whole text with a code-point position.
TEST(FrontmatterBrokenInputs, ReportProblemTextAndDisplayPosition) {
  struct Case {
    // Some literals are closed and reopened after a hex escape, because C++ takes every hex digit
    // that follows into the escape; keep the break when editing next to one.
    std::string_view region;
    std::string_view message;
    long long line;
    long long column;
    const char* why;
  } cases[] = {
      {"a: b: c", "Malformed YAML in Skill frontmatter: mapping values are not allowed in this context at line 2, column 5", 2, 5, "mapping value inside a plain scalar"},
      {"a: [b", "Malformed YAML in Skill frontmatter: did not find expected ',' or ']' at line 3, column 1", 3, 1, "flow sequence not closed"},
      {"a: {b: c", "Malformed YAML in Skill frontmatter: did not find expected ',' or '}' at line 3, column 1", 3, 1, "flow mapping not closed"},
      {"\ta: b", "Malformed YAML in Skill frontmatter: found character that cannot start any token at line 2, column 1", 2, 1, "tab cannot start a token"},
      {"a: 'b", "Malformed YAML in Skill frontmatter: found unexpected end of stream at line 2, column 6", 2, 6, "single-quoted scalar not closed"},
      {"a: \"b", "Malformed YAML in Skill frontmatter: found unexpected end of stream at line 2, column 6", 2, 6, "double-quoted scalar not closed"},
      {"a: \"\\q\"", "Malformed YAML in Skill frontmatter: found unknown escape character at line 2, column 5", 2, 5, "unknown escape"},
      {"- a\nb: c", "Malformed YAML in Skill frontmatter: did not find expected '-' indicator at line 3, column 1", 3, 1, "mapping after a block sequence"},
      {"a:\n  - b\n c: d", "Malformed YAML in Skill frontmatter: did not find expected key at line 4, column 2", 4, 2, "key at an uneven indentation"},
      {"a: b\n  c: d", "Malformed YAML in Skill frontmatter: mapping values are not allowed in this context at line 3, column 4", 3, 4, "mapping value after a scalar"},
      {"!<x y> a", "Malformed YAML in Skill frontmatter: did not find the expected '>' at line 2, column 4", 2, 4, "verbatim tag not closed"},
      {"%YAML 1.1\n%YAML 1.1\n---\na: b", "Malformed YAML in Skill frontmatter: found duplicate %YAML directive at line 3, column 1", 3, 1, "duplicate YAML directive"},
      {"%YAML 2.0\n---\na: b", "Malformed YAML in Skill frontmatter: found incompatible YAML document at line 2, column 1", 2, 1, "incompatible YAML version"},
      {"%TAG !x! a\n%TAG !x! b\n---\na: b", "Malformed YAML in Skill frontmatter: found duplicate %TAG directive at line 3, column 1", 3, 1, "duplicate tag directive"},
      {"a: !x!y b", "Malformed YAML in Skill frontmatter: found undefined tag handle at line 2, column 4", 2, 4, "undefined tag handle"},
      {"a: &", "Malformed YAML in Skill frontmatter: did not find expected alphabetic or numeric character at line 2, column 5", 2, 5, "empty anchor"},
      {"a: *", "Malformed YAML in Skill frontmatter: did not find expected alphabetic or numeric character at line 2, column 5", 2, 5, "empty alias"},
      {"a: @b", "Malformed YAML in Skill frontmatter: found character that cannot start any token at line 2, column 4", 2, 4, "reserved indicator"},
      {"a: `b", "Malformed YAML in Skill frontmatter: found character that cannot start any token at line 2, column 4", 2, 4, "reserved indicator backquote"},
      {"[a, b]]", "Malformed YAML in Skill frontmatter: did not find expected <document start> at line 2, column 7", 2, 7, "extra closing bracket"},
      {"a: b\n]", "Malformed YAML in Skill frontmatter: did not find expected key at line 3, column 1", 3, 1, "closing bracket in block context"},
      {"a: |x\n  b", "Malformed YAML in Skill frontmatter: did not find expected comment or line break at line 2, column 5", 2, 5, "bad block scalar header"},
      {"? a\n? b\n- c", "Malformed YAML in Skill frontmatter: did not find expected key at line 4, column 1", 4, 1, "sequence entry in a mapping"},
      {"{a: b}}", "Malformed YAML in Skill frontmatter: did not find expected <document start> at line 2, column 7", 2, 7, "extra closing brace"},
      {"a: b\n--- x\n", "Malformed YAML in Skill frontmatter: but found another document at line 3, column 1", 3, 1, "second document"},
      {"a: *nope", "Malformed YAML in Skill frontmatter: found undefined alias 'nope' at line 2, column 4", 2, 4, "undefined alias"},
      {"a: &x 1\nb: &x 2", "Malformed YAML in Skill frontmatter: second occurrence at line 3, column 4", 3, 4, "duplicate anchor"},
      {"- &x a\n- *y", "Malformed YAML in Skill frontmatter: found undefined alias 'y' at line 3, column 3", 3, 3, "undefined alias in a sequence"},
      {"key: \"a\\x4\"", "Malformed YAML in Skill frontmatter: did not find expected hexdecimal number at line 2, column 10", 2, 10, "short hex escape"},
      {"a: \x01""", "Malformed YAML in Skill frontmatter: unacceptable character #x0001: control characters are not allowed\n  in \"<unicode string>\", position 3 at line 2, column 4", 2, 4, "control character"},
      {"\xC3\xA9"": \xC3\xBC""\r\nb: \x07""", "Malformed YAML in Skill frontmatter: unacceptable character #x0007: control characters are not allowed\n  in \"<unicode string>\", position 9 at line 3, column 4", 3, 4, "control character after CR LF and non-ASCII"},
      {"x: \xE2\x80\xA8""y: \x0E""", "Malformed YAML in Skill frontmatter: unacceptable character #x000e: control characters are not allowed\n  in \"<unicode string>\", position 7 at line 3, column 4", 3, 4, "control character after a line separator"},
      {"a: 1\n\x7F""", "Malformed YAML in Skill frontmatter: unacceptable character #x007f: control characters are not allowed\n  in \"<unicode string>\", position 5 at line 3, column 1", 3, 1, "DEL"},
      {"a: b\n\xEF\xBF\xBE""", "Malformed YAML in Skill frontmatter: unacceptable character #xfffe: control characters are not allowed\n  in \"<unicode string>\", position 5 at line 3, column 1", 3, 1, "non-character U+FFFE"},
      {"a: '\xC2\x85""x\x08""'", "Malformed YAML in Skill frontmatter: unacceptable character #x0008: control characters are not allowed\n  in \"<unicode string>\", position 6 at line 3, column 2", 3, 2, "backspace after NEL"},
      {"...\n]", "Malformed YAML in Skill frontmatter: did not find expected node content at line 2, column 1", 2, 1, "bracket after a document end"},
  };
  for (const auto& c : cases) {
    try {
      yaml::compose(c.region);
      ADD_FAILURE() << c.why;
    } catch (const yaml::Error& e) {
      LoadError err = frontmatter_load_error("Malformed YAML in Skill frontmatter: " + yaml_error_detail(e),
                                             "malformed_yaml", yaml_error_location(e, c.region));
      EXPECT_EQ(err.message(), c.message) << c.why;
      EXPECT_EQ(err.line(), c.line) << c.why;
      EXPECT_EQ(err.column(), c.column) << c.why;
    }
  }
}

}  // namespace
}  // namespace quor_skill::loader::detail
