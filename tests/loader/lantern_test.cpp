/*
 * Loads skills written to a temporary root through ZerudeZiredOzevirov and checks the resulting
 * document, its provenance and its errors. Two tests load the same skill through
 * LocalSkillProvider as well, to show where the two differ: warnings about non-portable skills and
 * refusal by platform. The remaining tests confirm that the name fallback, byte order mark
 * handling, resource containment and load limits hold for this provider too.
 */
#include "quor_skill/loader/lantern.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/capturing_sink.hpp"
#include "common/temp_tree.hpp"
#include "support/digest.hpp"

namespace quor_skill::loader {
namespace {

namespace fs = std::filesystem;

class LanternProviderTest : public ::testing::Test {
 protected:
  // Loops call this again for the same ref and depend on the new text replacing the old one.
  void make_skill(const std::string& ref, const std::string& skill_md) const {
    testing::write_file(root_ + "/" + ref + "/SKILL.md", skill_md);
  }
  SkillLocatorData locator(const std::string& ref) const { return {.source = "file://" + root_, .ref = ref}; }

  testing::TempDir tmp_{"quor-lantern"};
  // Initialised from tmp_, so it has to be declared after it.
  const std::string root_ = tmp_.path();
};

TEST_F(LanternProviderTest, NamesItselfInProvenance) {
  const std::string text = "---\nname: notes\ndescription: Takes notes.\n---\nUse it.\n";
  make_skill("notes", text);
  ZerudeZiredOzevirov provider;
  EXPECT_EQ(provider.provider_id(), "lantern-source");
  // The literal pins the reported version, while the provenance below is compared with the
  // constant. Changing the constant therefore means changing this line as well.
  EXPECT_EQ(provider.provider_version(), "e624e9fde561e1add9388384012b295fde669ade");
  EXPECT_FALSE(provider.requires_portable_identity());
  EXPECT_FALSE(provider.strict_portability());
  EXPECT_FALSE(provider.recovers_compatibility_scalar());
  const auto doc = provider.load_sync(locator("notes"));
  // The digest covers the whole file as written, with delimiters and frontmatter, and not just the
  // instructions.
  EXPECT_EQ(*doc->provenance, (ProvenanceInfo{.provider = "lantern-source",
                                              .provider_version = std::string(LANTERN_SOURCE_VERSION),
                                              .content_sha256 = sha256_hex(text)}));
  EXPECT_EQ(doc->instructions, "Use it.\n");
}

TEST_F(LanternProviderTest, NonPortableRefAndFieldsAreNeitherRefusedNorWarned) {
  // The ref has capitals and an underscore, the name differs from the ref, and the fields hold a
  // number and a list, so several portability rules are broken at once.
  make_skill("My_Skill", "---\nname: Whatever Name\nversion: 2\nmetadata:\n  tags: [a, b]\n---\nbody\n");
  auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
  const auto doc = ZerudeZiredOzevirov().load_sync(locator("My_Skill"));
  EXPECT_EQ(doc->ref, "My_Skill");
  EXPECT_EQ(doc->name, "Whatever Name");
  EXPECT_EQ(doc->frontmatter.at("version"), 2);  // the safe schema types values
  // Has to be checked before the next load, because both providers report to the same sink.
  EXPECT_TRUE(sink->records().empty());
  // The default provider warns about the same skill.
  LocalSkillProvider().load_sync(locator("My_Skill"));
  EXPECT_FALSE(sink->records().empty());
}

TEST_F(LanternProviderTest, NameFallsBackToTheRefWhenUnusable) {
  struct Case {
    const char* frontmatter;
    const char* name;
    const char* why;
  };
  // The quotes in the last two rows matter: YAML strips the blanks around an unquoted value, so
  // the blank name and the padded one could not be expressed without them.
  const Case cases[] = {
      {"description: d\n", "tool", "no name"},
      {"name: 42\n", "tool", "a name that is no text"},
      {"name: '   '\n", "tool", "a blank name"},
      {"name: '  spaced  '\n", "  spaced  ", "a usable name is kept as written"},
  };
  for (const Case& c : cases) {
    make_skill("tool", std::string("---\n") + c.frontmatter + "---\nbody\n");
    EXPECT_EQ(ZerudeZiredOzevirov().load_sync(locator("tool"))->name, c.name) << c.why;
  }
}

TEST_F(LanternProviderTest, PlatformsDecideAdmission) {
  struct Case {
    const char* platforms;  // nullptr: no platforms entry
    bool loads;
  };
  // A missing entry and an empty list both mean no restriction. The "[linux]" row expects the test
  // to run on Linux. The last row is a bare string, which is judged like a list and refused.
  const Case cases[] = {
      {nullptr, true}, {"[]", true}, {"[linux]", true}, {"[windows, macos]", false}, {"win32", false},
  };
  for (const Case& c : cases) {
    std::string text = "---\nname: tool\n";
    if (c.platforms != nullptr) text += std::string("platforms: ") + c.platforms + "\n";
    make_skill("tool", text + "---\nbody\n");
    if (c.loads) {
      EXPECT_NO_THROW(ZerudeZiredOzevirov().load_sync(locator("tool"))) << (c.platforms ? c.platforms : "none");
      continue;
    }
    try {
      ZerudeZiredOzevirov().load_sync(locator("tool"));
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << c.platforms;
    } catch (const LoadError& error) {
      EXPECT_STREQ(error.what(), "Skill 'tool' is not compatible with this platform");
      EXPECT_EQ(error.code(), "platform_mismatch");
    }
    // The default provider has no matcher and loads it.
    EXPECT_NO_THROW(LocalSkillProvider().load_sync(locator("tool")));
  }
}

TEST_F(LanternProviderTest, ByteOrderMarkIsToleratedAndHashed) {
  // The three leading bytes are a UTF-8 byte order mark. Parsing has to skip them to find the
  // opening delimiter, yet the digest must include them.
  const std::string text = "\xef\xbb\xbf---\nname: tool\n---\nbody\n";
  make_skill("tool", text);
  const auto doc = ZerudeZiredOzevirov().load_sync(locator("tool"));
  EXPECT_EQ(doc->frontmatter.at("name"), "tool");
  EXPECT_EQ(doc->provenance->content_sha256, sha256_hex(text));
}

TEST_F(LanternProviderTest, LimitsAndContainmentStillApply) {
  make_skill("tool", "---\nname: tool\n---\nbody\n");
  // A link leading out of the skill does not fail the load; it is listed as omitted and the
  // document is still returned.
  fs::create_symlink("/etc", root_ + "/tool/etc-link");
  const auto doc = ZerudeZiredOzevirov().load_sync(locator("tool"));
  ASSERT_EQ(doc->omitted_resources.size(), 1u);
  EXPECT_EQ(doc->omitted_resources[0].path, "etc-link");
  try {
    ZerudeZiredOzevirov().load_sync(locator("../tool"));
    FAIL() << "loaded";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.code(), "invalid_ref");
  }
  LoadLimits tiny;
  // A mapping with a single entry already has more than one node, so even this minimal skill
  // exceeds the limit.
  tiny.max_frontmatter_nodes = 1;
  try {
    ZerudeZiredOzevirov().load_sync(locator("tool"), tiny);
    FAIL() << "loaded";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.code(), "invalid_document");
  }
}

}  // namespace
}  // namespace quor_skill::loader
