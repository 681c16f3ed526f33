/*
 * These tests pin down the value types of skill loading and the coroutine interface that produces
 * documents. Errors, limits and records are checked as plain values: text, defaults, equality,
 * hashing and key order. Several document tests start from sample_document, whose wire form keeps
 * declared key order while its JSON text is sorted; both forms need provenance. Provider tests
 * call load through a base reference: co_spawn queues the coroutine, io.run executes it, and the
 * future yields the document or rethrows the error.
 */
#include "quor_skill/loader/contracts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader {
namespace {

// SHA-256 of the three bytes "abc" in lowercase hex, the digest expected when a document with
// those instructions has no provenance to answer from.
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(LoadErrorTest, TextIsExactlyTheMessageAndSiteStartsEmpty) {
  LoadError e("x", {.code = "oversize", .line = 3, .column = 1});
  EXPECT_STREQ(e.what(), "x");
  EXPECT_EQ(e.code(), "oversize");
  EXPECT_EQ(e.line(), 3);
  EXPECT_EQ(e.column(), 1);
  EXPECT_FALSE(e.raise_site().has_value());
}

TEST(LoadErrorTest, CancelledCarriesNoPositionAndCanCarryTheFailureItReplaces) {
  LoadError e("Skill loading cancelled", {.code = "cancelled"});
  EXPECT_STREQ(e.what(), "Skill loading cancelled");
  EXPECT_FALSE(e.line().has_value());
  EXPECT_FALSE(e.column().has_value());
  EXPECT_FALSE(e.cause());

  e.set_cause(std::make_exception_ptr(OsError(OsErrorKind::GENERAL, std::nullopt, "boom")));
  ASSERT_TRUE(e.cause());
  EXPECT_THROW(std::rethrow_exception(e.cause()), OsError);
  EXPECT_STREQ(e.what(), "Skill loading cancelled");  // the cause never changes the text
}

TEST(LoadLimitsTest, DefaultsInFieldOrder) {
  LoadLimits limits;
  EXPECT_EQ(limits.max_skill_md_bytes, 100000);
  EXPECT_EQ(limits.max_frontmatter_nodes, 10000);
  EXPECT_EQ(limits.max_frontmatter_depth, 100);
  EXPECT_EQ(limits.max_resource_bytes, 10000000);
  EXPECT_EQ(limits.max_total_resources_bytes, 50000000);
  EXPECT_EQ(limits.max_resource_count, 1000);
  EXPECT_EQ(limits.max_resource_scan_entries, 10000);
  EXPECT_EQ(limits.max_skill_root_scan_entries, 10000);
}

TEST(LoadLimitsTest, KeepsZeroAndNegativeValuesUnchanged) {
  // A designated initialiser leaves the other members at their defaults, and zero is stored as
  // zero rather than read as "use the default".
  LoadLimits limits{.max_resource_count = 0};
  EXPECT_EQ(limits.max_resource_count, 0);
  EXPECT_EQ(limits.max_skill_md_bytes, 100000);
  // No range check runs at construction, so code that applies a limit must expect negative values.
  LoadLimits negative{.max_skill_md_bytes = -1};
  EXPECT_EQ(negative.max_skill_md_bytes, -1);
  EXPECT_NE(limits, LoadLimits{});
}

TEST(RecordsTest, LocatorKeepsAnyRefUnchecked) {
  SkillLocatorData locator{.source = "file:///skills", .ref = "../etc"};
  EXPECT_EQ(locator.ref, "../etc");  // refusal belongs to loading
  EXPECT_EQ(locator, (SkillLocatorData{"file:///skills", "../etc"}));
}

TEST(RecordsTest, ResourceEntryEqualityAndHashIgnoreSummary) {
  ResourceEntry a{.path = "scripts/run.sh",
                  .kind = "script",
                  .size_bytes = 10,
                  .sha256 = "aa",
                  .summary = "Runs it"};
  ResourceEntry b = a;
  b.summary = "Something else";
  EXPECT_EQ(a, b);
  // Equal entries must hash alike, or an unordered container could keep both; summary therefore
  // has to stay out of the hash as well as out of the comparison.
  EXPECT_EQ(std::hash<ResourceEntry>{}(a), std::hash<ResourceEntry>{}(b));
  EXPECT_EQ(a.to_dict(), b.to_dict());

  ResourceEntry bigger = a;
  bigger.size_bytes = 11;
  EXPECT_NE(a, bigger);

  std::unordered_set<ResourceEntry> set{a, b, bigger};
  // b is dropped as a duplicate of a, while bigger differs in size_bytes (11 against 10), which
  // leaves two of the three.
  EXPECT_EQ(set.size(), 2u);
}

TEST(RecordsTest, ProjectionsHaveTheirKeysInOrderAndNoSummary) {
  ResourceEntry entry{.path = "a/b.md",
                      .kind = "reference",
                      .size_bytes = 3,
                      .sha256 = "ff",
                      .summary = "not written"};
  EXPECT_EQ(entry.to_dict().dump(),
            R"({"path":"a/b.md","kind":"reference","size_bytes":3,"sha256":"ff"})");
  EXPECT_EQ((OmittedResource{"a/link", "symlink"}).to_dict().dump(),
            R"({"path":"a/link","reason":"symlink"})");
  EXPECT_EQ((ProvenanceInfo{"p", "1.0", "cd"}).to_dict().dump(),
            R"({"provider":"p","provider_version":"1.0","content_sha256":"cd"})");
}

// Builds a new document per call, so tests may alter theirs freely. Its values exercise the
// serialisers: a non-ASCII name, quotes and angle brackets, a NaN, empty containers, a float of
// 1e16, and frontmatter keys in the order name, z, a, big, which sorting must change to a, big,
// name, z. The summary and the omitted resources are there to be absent from the output.
SkillDocumentData sample_document() {
  return SkillDocumentData{
      .contract_version = std::string(CONTRACT_VERSION),
      .ref = "pdf",
      .name = "\u00e9",
      .instructions = "Do <it> & \"go\"\n",
      .source = {.uri = "file:///s", .root = "/s", .skill_path = "/s/pdf"},
      .frontmatter = {{"name", "\u00e9"},
                      {"z",
                       {1, 2.5, std::numeric_limits<double>::quiet_NaN(), true, nullptr,
                        Json::object()}},
                      {"a", {{"b", Json::array()}}},
                      {"big", 1e16}},
      .resources = {{.path = "scripts/a.py",
                     .kind = "script",
                     .size_bytes = 12,
                     .sha256 = "ab",
                     .summary = "kept out of the wire"}},
      .provenance = ProvenanceInfo{"quor-skill-local", "1.0", "cd"},
      .omitted_resources = {{"scripts/link", "symlink"}, {"z", "symlink"}},
  };
}

TEST(SkillDocumentTest, DefaultsAreEmpty) {
  SkillDocumentData doc{.contract_version = "1.0", .ref = "r", .name = "n", .instructions = "i"};
  EXPECT_TRUE(doc.frontmatter.is_object());
  EXPECT_TRUE(doc.frontmatter.empty());
  EXPECT_TRUE(doc.resources.empty());
  EXPECT_TRUE(doc.omitted_resources.empty());
  EXPECT_FALSE(doc.provenance.has_value());
  EXPECT_EQ(doc, (SkillDocumentData{
                     .contract_version = "1.0", .ref = "r", .name = "n", .instructions = "i"}));
}

TEST(SkillDocumentTest, ContentShaIsTheStoredProvenanceHashElseTheInstructionsHash) {
  SkillDocumentData doc{.contract_version = "1.0",
                        .instructions = "abc",
                        .provenance = ProvenanceInfo{"p", "1", "not-the-body-hash"}};
  // A stored hash wins without being compared with the instructions; only when provenance is gone
  // is the digest computed from "abc".
  EXPECT_EQ(doc.content_sha256(), "not-the-body-hash");
  doc.provenance.reset();
  EXPECT_EQ(doc.content_sha256(), ABC_SHA256);
}

TEST(SkillDocumentTest, WireFormRequiresProvenance) {
  SkillDocumentData doc = sample_document();
  doc.provenance.reset();
  // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
  // different types, so the braced list could not deduce one element type without it.
  for (auto write : {+[](const SkillDocumentData& d) { (void)d.to_wire(); },
                     +[](const SkillDocumentData& d) { (void)d.to_json(); }}) {
    try {
      write(doc);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "SkillDocumentData provenance is required for wire serialization");
    }
  }
}

TEST(SkillDocumentTest, WireFormHasEightKeysInOrderWithoutOmissionsOrSummaries) {
  Json wire = sample_document().to_wire();
  std::vector<std::string> keys;
  // The loop walks the object as stored, so an object type that sorts its keys would give
  // frontmatter second and fail the comparison.
  for (const auto& [key, value] : wire.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "ref", "name", "instructions",
                                            "source", "frontmatter", "resources", "provenance"}));
  EXPECT_EQ(wire["source"].dump(), R"({"uri":"file:///s","root":"/s","skill_path":"/s/pdf"})");
  EXPECT_EQ(wire["resources"].dump(),
            R"([{"path":"scripts/a.py","kind":"script","size_bytes":12,"sha256":"ab"}])");
  EXPECT_EQ(wire["provenance"].dump(),
            R"({"provider":"quor-skill-local","provider_version":"1.0","content_sha256":"cd"})");
}

TEST(SkillDocumentTest, ChangingAWireFormLeavesTheDocumentAndLaterFormsAlone) {
  const SkillDocumentData doc = sample_document();
  Json first = doc.to_wire();
  first["frontmatter"]["name"] = "changed";
  first["resources"].push_back(1);
  Json second = doc.to_wire();
  EXPECT_EQ(second["frontmatter"]["name"], "\u00e9");
  EXPECT_EQ(second["resources"].size(), 1u);
}

TEST(SkillDocumentTest, JsonTextIsSortedIndentedAsciiWithBareNaN) {
  // The text Python's json.dumps(wire, indent=2, sort_keys=True) gives.
  const std::string expected = R"({
  "contract_version": "1.0",
  "frontmatter": {
    "a": {
      "b": []
    },
    "big": 1e+16,
    "name": "\u00e9",
    "z": [
      1,
      2.5,
      NaN,
      true,
      null,
      {}
    ]
  },
  "instructions": "Do <it> & \"go\"\n",
  "name": "\u00e9",
  "provenance": {
    "content_sha256": "cd",
    "provider": "quor-skill-local",
    "provider_version": "1.0"
  },
  "ref": "pdf",
  "resources": [
    {
      "kind": "script",
      "path": "scripts/a.py",
      "sha256": "ab",
      "size_bytes": 12
    }
  ],
  "source": {
    "root": "/s",
    "skill_path": "/s/pdf",
    "uri": "file:///s"
  }
})";
  // Sorting applies at every level, as in the resource entry, where kind precedes path. The raw
  // literal holds the escape for the name as six ASCII characters, whereas the sample holds the
  // character itself.
  EXPECT_EQ(sample_document().to_json(), expected);
}

TEST(SkillDocumentTest, EqualityComparesFrontmatterByContentAndKeepsBooleansApart) {
  SkillDocumentData a = sample_document();
  a.frontmatter = Json::parse(R"({"x": 1, "y": [true]})");
  SkillDocumentData b = a;
  b.frontmatter = Json::parse(R"({"y": [true], "x": 1})");
  EXPECT_EQ(a, b);  // member order does not count
  b.frontmatter = Json::parse(R"({"x": 1, "y": [1]})");
  EXPECT_NE(a, b);  // true is not 1
  b = a;
  // Omissions count in equality even though the wire form leaves them out, so two unequal
  // documents can serialise alike.
  b.omitted_resources.pop_back();
  EXPECT_NE(a, b);
}

// A provider used through the interface only.
class FixedProvider : public SkillProvider {
 public:
  // As a coroutine, this body does not start when load is called but when the awaitable is run, so
  // the exception for "missing" surfaces there and not at the call.
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(
      SkillLocatorData locator, std::optional<LoadLimits> limits) override {
    if (locator.ref == "missing") throw LoadError("Skill not found", {.code = "missing_file"});
    // Recorded after the throw above: in the test that shares this provider between two loads, the
    // failing one passes limits but does not reach this line, so the empty value from the other
    // stays visible.
    seen_limits = limits;
    auto doc = std::make_shared<SkillDocumentData>(sample_document());
    doc->ref = locator.ref;
    co_return doc;
  }
  std::optional<LoadLimits> seen_limits;
};

// A provider whose load defers to the interface's own body.
class DeferringProvider : public SkillProvider {
 public:
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(
      SkillLocatorData locator, std::optional<LoadLimits> limits) override {
    return SkillProvider::load(std::move(locator), limits);
  }
};

TEST(SkillProviderTest, TheInterfacesOwnLoadCompletesWithNoDocument) {
  asio::io_context io;
  DeferringProvider deferring;
  SkillProvider& provider = deferring;
  const SkillLocatorData locator{"file:///s", "pdf"};
  auto loaded = asio::co_spawn(io, provider.load(locator), asio::use_future);
  // Nothing queued by co_spawn has run before this call, and it returns once no work is left, so
  // the get below does not block.
  io.run();
  EXPECT_EQ(loaded.get(), nullptr);
}

TEST(SkillProviderTest, LoadsAreAwaitedThroughTheInterface) {
  asio::io_context io;
  FixedProvider fixed;
  // The call with one argument needs the base reference, because default arguments come from the
  // static type and the override declares none.
  SkillProvider& provider = fixed;
  // The locators outlive the loads: a load refers to its locator until it ends.
  const SkillLocatorData pdf{"file:///s", "pdf"};
  const SkillLocatorData missing{"file:///s", "missing"};
  auto found = asio::co_spawn(io, provider.load(pdf), asio::use_future);
  auto failed = asio::co_spawn(io, provider.load(missing, LoadLimits{}), asio::use_future);
  io.run();
  EXPECT_EQ(found.get()->ref, "pdf");
  EXPECT_FALSE(fixed.seen_limits.has_value());  // none stands for the defaults
  // The coroutine's exception is kept in its future, so io.run finishes both loads and the error
  // appears only at get.
  EXPECT_THROW(failed.get(), LoadError);
}

}  // namespace
}  // namespace quor_skill::loader
