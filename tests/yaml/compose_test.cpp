/*
 * Checks that compose turns YAML text into a document whose nodes are reached by id. Each test
 * composes a short text and, where a tree is expected, starts from root() and follows the ids held
 * in pairs and items back through doc.node(). The remaining tests cover input that yields no root
 * and input that must throw.
 */
#include "quor_skill/yaml/compose.hpp"

#include <gtest/gtest.h>

#include <string>

#include "yaml/plain_construct.hpp"

namespace quor_skill::yaml {
namespace {

TEST(YamlCompose, BuildsTheNodeArenaWithMarksTagsAndStyles) {
  auto doc = compose("a: [x, 'y']\nb:\n  c: d\n");
  // Fatal, because the next line dereferences the root; the size checks below guard the indexing
  // in the same way.
  ASSERT_TRUE(doc.root());
  const Node& root = doc.node(*doc.root());
  EXPECT_EQ(root.kind, NodeKind::MAPPING);
  EXPECT_EQ(root.tag, MAP_TAG);
  EXPECT_FALSE(root.flow_style);
  ASSERT_EQ(root.pairs.size(), 2u);
  const Node& a = doc.node(root.pairs[0].first);
  EXPECT_EQ(a.value, "a");
  EXPECT_EQ(a.start_mark, (Mark{0, 0, 0}));
  const Node& seq = doc.node(root.pairs[0].second);
  EXPECT_EQ(seq.kind, NodeKind::SEQUENCE);
  EXPECT_EQ(seq.tag, SEQ_TAG);
  EXPECT_TRUE(seq.flow_style);
  EXPECT_EQ(seq.start_mark, (Mark{3, 0, 3}));
  // Marks hold index, line and column, all from zero, and an end mark lies one past the last
  // character: the closing bracket is at index 10, so the end is 11.
  EXPECT_EQ(seq.end_mark, (Mark{11, 0, 11}));
  ASSERT_EQ(seq.items.size(), 2u);
  EXPECT_EQ(doc.node(seq.items[1]).style, ScalarStyle::SINGLE_QUOTED);
  EXPECT_EQ(doc.node(seq.items[1]).tag, STR_TAG);
  const Node& inner = doc.node(root.pairs[1].second);
  EXPECT_EQ(inner.start_mark, (Mark{17, 2, 2}));
}

TEST(YamlCompose, ExplicitTagsStayAndTheNonSpecificTagIsResolved) {
  auto doc = compose("a: !!int 3\nb: ! 4\nc: !local x");
  const Node& root = doc.node(*doc.root());
  EXPECT_EQ(doc.node(root.pairs[0].second).tag, "tag:yaml.org,2002:int");
  EXPECT_EQ(doc.node(root.pairs[1].second).tag, STR_TAG);
  EXPECT_EQ(doc.node(root.pairs[2].second).tag, "!local");
}

TEST(YamlCompose, UsesTheCallersResolver) {
  ComposeOptions opts;
  // Only a plain 1 becomes an int here; the quoted '1' arrives with plain false and falls through
  // to base_resolve.
  opts.resolver = [](NodeKind kind, std::string_view value, bool plain, bool) {
    if (kind == NodeKind::SCALAR && plain && value == "1") return std::string("tag:yaml.org,2002:int");
    return base_resolve(kind, value, plain, false);
  };
  auto doc = compose("[1, '1']", opts);
  const Node& root = doc.node(*doc.root());
  EXPECT_EQ(doc.node(root.items[0]).tag, "tag:yaml.org,2002:int");
  EXPECT_EQ(doc.node(root.items[1]).tag, STR_TAG);
}

TEST(YamlCompose, AnAliasIsTheAnchoredNodeItself) {
  auto doc = compose("a: &x [1, 2]\nb: *x\nc: *x\n");
  const Node& root = doc.node(*doc.root());
  // Compares node ids rather than contents, so an equal copy of the sequence would fail.
  EXPECT_EQ(root.pairs[1].second, root.pairs[0].second);
  EXPECT_EQ(root.pairs[2].second, root.pairs[0].second);
  EXPECT_EQ(doc.size(), 7u);  // map, 3 keys, seq, 2 items: nothing copied
  EXPECT_EQ(doc.node(root.pairs[0].second).anchor, "x");
}

TEST(YamlCompose, RepresentsARecursiveStructureAsACycle) {
  auto doc = compose("&a [x, *a]");
  const Node& root = doc.node(*doc.root());
  ASSERT_EQ(root.items.size(), 2u);
  // The alias is met while its own sequence is still open, so the anchor must be registered before
  // the items are composed. Code that walks such a graph needs to track visited nodes or it will
  // not end.
  EXPECT_EQ(root.items[1], *doc.root());
}

TEST(YamlCompose, BillionLaughsCostsMemoryInProportionToItsText) {
  std::string text = testing::billion_laughs_region();
  auto doc = compose(text);
  EXPECT_EQ(doc.size(), 1u + 10u + 10u + 9u);  // root, keys, sequences, the nine "lol"
}

TEST(YamlCompose, NoDocumentGivesNoRoot) {
  EXPECT_FALSE(compose("").root());
  EXPECT_FALSE(compose(std::string_view()).root());
  EXPECT_FALSE(compose("# only a comment\n").root());
}

TEST(YamlCompose, RaisesPyYamlComposerErrors) {
  struct Case {
    std::string_view text;
    std::string_view what;
    Mark problem_mark;
  } cases[] = {
      {"a: *x", "found undefined alias 'x'\n  in \"<unicode string>\", line 1, column 4", {3, 0, 3}},
      {"a: &x 1\nb: &x 2",
       "found duplicate anchor 'x'; first occurrence\n  in \"<unicode string>\", line 1, column 4\n"
       "second occurrence\n  in \"<unicode string>\", line 2, column 4",
       {11, 1, 3}},
      {"a: 1\n--- \nb: 2",
       "expected a single document in the stream\n  in \"<unicode string>\", line 1, column 1\n"
       "but found another document\n  in \"<unicode string>\", line 2, column 1",
       {5, 1, 0}},
  };
  for (const auto& c : cases) {
    try {
      compose(c.text);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const ComposerError& e) {
      EXPECT_EQ(e.what(), c.what);
      EXPECT_EQ(e.problem_mark(), c.problem_mark);
    }
  }
}

TEST(YamlCompose, NestingBeyondTheBoundFailsCleanly) {
  ComposeOptions opts;
  opts.max_depth = 3;
  EXPECT_NO_THROW(compose("[[[[]]]]", opts));  // depths 0..3
  EXPECT_THROW(compose("[[[[[]]]]]", opts), NestingError);
  // A megabyte of brackets stops at the default bound without stack growth.
  std::string deep(1 << 20, '[');
  // The brackets are never closed, so expecting NestingError also requires the depth check to fire
  // on the way down, before the end of input is reached.
  EXPECT_THROW(compose(deep), NestingError);
}

}  // namespace
}  // namespace quor_skill::yaml
