/*
 * Builds small skill trees in a temporary directory and checks which entries are offered as
 * candidates, which SKILL.md files get read, and what a failed scan reports. Lower-level tests
 * open the root themselves and pass its descriptor to enumeration, probing or a single candidate
 * read. Scan tests pass a file URI together with rules from a recording reader, whose hooks can
 * request a stop at an exact read. The reader's list of refs is the evidence for read order, the
 * read cap and skipped spellings. Descriptor counts taken before and after a call show that
 * nothing stays open.
 */
#include "loader/local/inventory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "loader/local/cancel.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {
namespace {

namespace fs = std::filesystem;

using quor_skill::testing::open_descriptor_count;

// A test reader: the SKILL.md text becomes the description; a text starting
// with "bad" is refused as a provider's validation would refuse it.
struct RecordingReader {
  std::vector<std::string> reads;
  // Runs after the ref is recorded and before the reader checks the token, so a stop requested
  // here cancels that same read.
  std::function<void(std::size_t)> on_read;     // before a read, with its 1-based number
  // A refused text skips this hook. A stop requested here is not seen by the reader itself, so the
  // scan has to notice it once the read has returned.
  std::function<void(std::size_t)> after_read;  // after a successful read

  // The returned callback captures this reader by pointer, so the reader must outlive the rules
  // and must not be moved while they are in use.
  CandidateRules rules(std::function<bool(const Json&)> matcher = {}) {
    return CandidateRules{
        .read_frontmatter =
            [this](int skill_fd, const std::string&, const std::string& ref, const LoadLimits&,
                   const std::stop_token* cancel) {
              // Recording comes first, so refused and cancelled reads count too.
              reads.push_back(ref);
              if (on_read) on_read(reads.size());
              check_cancelled(cancel);
              // Opens relative to the descriptor the scan hands over, which ties the read to the
              // directory already held and not to a path.
              UniqueFd file = default_backend().open_child(skill_fd, "SKILL.md", ChildKind::FILE);
              // One read of at most 4096 bytes is enough for the short texts used here; a longer
              // file would be cut off.
              std::string text(4096, '\0');
              text.resize(default_backend().read(file.get(), text.data(), text.size()));
              if (text.rfind("bad", 0) == 0) throw LoadError("refused", {.code = "invalid_document"});
              if (after_read) after_read(reads.size());
              return Json{{"description", text}};
            },
        .platform_matcher = std::move(matcher),
    };
  }
};

class InventoryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& tail) const { return tmp_.path(tail); }
  std::string source() const { return "file://" + root_; }
  void skill(const std::string& name, const std::string& text = "A skill.") const {
    testing::write_file(path(name + "/SKILL.md"), text);
  }
  void file(const std::string& tail) const { testing::write_file(path(tail), "x"); }

  // Opens the root afresh for each call and closes it on return. The names come back in
  // enumeration order, so tests expecting several names compare sets or sizes.
  std::vector<std::string> eligible(const LoadLimits& limits = {}, const std::string& exclude = "") const {
    const UniqueFd root = open_source_root(root_);
    return enumerate_eligible_names(root.get(), limits, exclude, nullptr);
  }
  std::vector<std::string> names(const std::vector<SkillCandidate>& found) const {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.name);
    return out;
  }
  // Returns the error by value so that a test can check several of its fields. A scan that
  // succeeds throws a different type, which fails the test instead of yielding an empty error.
  LoadError scan_failure(const std::string& src, const CandidateRules& rules, const std::stop_token* cancel = nullptr,
                         const std::optional<LoadLimits>& limits = std::nullopt) const {
    try {
      scan_available_skills(src, "", limits, cancel, rules);
    } catch (const LoadError& e) {
      return e;
    }
    throw std::logic_error("scan succeeded");
  }

  testing::TempDir tmp_{"quor-inventory"};
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one reads the directory's path.
  const std::string root_ = tmp_.path();
};

// ---- enumeration and probing ------------------------------------------------

TEST_F(InventoryTest, OffersOnlyVisiblePortableRealDirectoriesWithARegularSkillMd) {
  skill("alpha");
  skill("empty-md", "");
  skill("excluded");
  skill(".hidden");
  skill("Upper");
  skill("under_score");
  // The name is portable and the target is a valid skill, so being a link is the sole reason to
  // leave it out.
  fs::create_symlink(path("alpha"), path("linked"));
  fs::create_directories(path("no-md"));
  fs::create_directories(path("md-link"));
  fs::create_symlink(path("alpha/SKILL.md"), path("md-link/SKILL.md"));
  fs::create_directories(path("md-dir/SKILL.md"));
  fs::create_directories(path("md-fifo"));
  // A plain read-only open of a FIFO without a writer blocks, so a probe that opened it that way
  // would hang here rather than fail.
  ASSERT_EQ(::mkfifo(path("md-fifo/SKILL.md").c_str(), 0600), 0);
  file("plain-file");

  const std::vector<std::string> found = eligible({}, "excluded");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"alpha", "empty-md"}));
}

TEST_F(InventoryTest, ExcludesTheRefUnderNfkcAndKeepsBothSpellingsOfAPair) {
  skill("data");
  skill("\xEF\xBD\x84\xEF\xBD\x81\xEF\xBD\x94\xEF\xBD\x81");  // fullwidth "data"
  skill("other");
  // Both spellings normalise to "data", so excluding either one removes the pair and leaves
  // "other".
  EXPECT_EQ(eligible({}, "\xEF\xBD\x84\xEF\xBD\x81\xEF\xBD\x94\xEF\xBD\x81"), std::vector<std::string>{"other"});
  EXPECT_EQ(eligible({}, "data").size(), 1u);
  EXPECT_EQ(eligible().size(), 3u) << "both spellings are eligible; the scan collapses them";
}

TEST_F(InventoryTest, RootEntryLimitCountsEveryEntry) {
  skill("alpha");
  file(".hidden-file");
  fs::create_symlink(path("alpha"), path("link"));
  // Three entries against a limit of three still pass, although just one is eligible: the hidden
  // file and the link use up the limit as well. The fourth entry below tips it over.
  EXPECT_EQ(eligible({.max_skill_root_scan_entries = 3}), std::vector<std::string>{"alpha"});

  file("extra");
  try {
    eligible({.max_skill_root_scan_entries = 3});
    FAIL() << "limit not enforced";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(), "Skill root scan exceeds entry limit (3)");
    EXPECT_EQ(e.code(), "oversize");
    EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_ROOT_SCAN);
  }
}

TEST_F(InventoryTest, EnumerationCancelledBeforeStartCarriesNoSite) {
  skill("alpha");
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  const UniqueFd root = open_source_root(root_);
  try {
    enumerate_eligible_names(root.get(), {}, "", &token);
    FAIL() << "not cancelled";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_FALSE(e.raise_site().has_value());
  }
}

TEST_F(InventoryTest, ProbeRefusesLinksAndLeavesNoDescriptorOpen) {
  skill("alpha");
  fs::create_symlink(path("alpha"), path("linked"));
  const UniqueFd root = open_source_root(root_);
  // Counted after the root is open, so a difference at the end can come only from the probes.
  const int before = open_descriptor_count();
  EXPECT_TRUE(probe_regular_skill_md(root.get(), "alpha"));
  EXPECT_FALSE(probe_regular_skill_md(root.get(), "linked")) << "a directory replaced by a link";
  EXPECT_FALSE(probe_regular_skill_md(root.get(), "missing"));
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(CandidateNameTest, JudgesNamesInOrder) {
  // Each rejected name breaks one rule. The last two rows use the same name: "pdf" is dropped when
  // the exclusion is "pdf" but kept when it is "PDF".
  struct Case {
    std::string name;
    std::string exclude;
    bool expected;
    const char* why;
  } cases[] = {
      {"pdf-tools", "", true, "portable"},
      {".git", "", false, "hidden"},
      {"a/b", "", false, "not one component"},
      {"My-Skill", "", false, "uppercase is not portable"},
      {"my_skill", "", false, "underscore is not portable"},
      {"a--b", "", false, "double hyphen"},
      {"pdf", "pdf", false, "the excluded ref"},
      {"pdf", "PDF", true, "exclusion compares exactly, without case folding"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_candidate_name_eligible(c.name, c.exclude), c.expected) << c.why;
}

// ---- the scan ---------------------------------------------------------------

TEST_F(InventoryTest, ReturnsValidCandidatesInNameOrder) {
  skill("data2", "two");
  skill("data", "  spaced\n  description \n");
  skill("data-tools", "tools");
  skill("broken", "bad frontmatter");
  RecordingReader reader;
  const std::vector<SkillCandidate> found = scan_available_skills(source(), "", std::nullopt, nullptr, reader.rules());
  // Order is by character code: "data" is a prefix of the others, and '-' (0x2D) sorts before '2'
  // (0x32), so "data-tools" precedes "data2".
  EXPECT_EQ(names(found), (std::vector<std::string>{"data", "data-tools", "data2"}));
  EXPECT_EQ(found[0].description, "spaced\n  description") << "stripped, inner white space kept";
  EXPECT_EQ(found[0].skill_path, path("data"));
  // The broken skill was read in its turn and then dropped without ending the scan.
  EXPECT_EQ(reader.reads, (std::vector<std::string>{"broken", "data", "data-tools", "data2"}));
}

TEST_F(InventoryTest, NonTextOrMissingDescriptionIsEmpty) {
  skill("alpha");
  skill("beta");
  // This reader touches no file: alpha gets a number as its description and beta gets no
  // description key. The empty matcher means no platform test is applied.
  CandidateRules rules{
      .read_frontmatter = [](int, const std::string&, const std::string& ref, const LoadLimits&,
                             const std::stop_token*) {
        return ref == "alpha" ? Json{{"description", 3}} : Json{{"name", ref}};
      },
      .platform_matcher = {},
  };
  const std::vector<SkillCandidate> found = scan_available_skills(source(), "", std::nullopt, nullptr, rules);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "");
  EXPECT_EQ(found[1].description, "");
}

TEST_F(InventoryTest, NfkcEqualPairIsReadOnceThroughItsSmallestSpelling) {
  const std::string fullwidth = "\xEF\xBD\x84\xEF\xBD\x81\xEF\xBD\x94\xEF\xBD\x81";
  skill("data");
  skill(fullwidth);
  RecordingReader reader;
  EXPECT_EQ(names(scan_available_skills(source(), "", std::nullopt, nullptr, reader.rules())),
            std::vector<std::string>{"data"});
  // The ASCII spelling starts with byte 0x64 and the fullwidth one with 0xEF, so "data" is the
  // smaller and stands for the pair.
  EXPECT_EQ(reader.reads, std::vector<std::string>{"data"});

  // With the chosen spelling now refused, the scan must not fall back to the other one, even
  // though that file would still be accepted.
  std::ofstream(path("data/SKILL.md")) << "bad";
  RecordingReader again;
  EXPECT_TRUE(scan_available_skills(source(), "", std::nullopt, nullptr, again.rules()).empty());
  EXPECT_EQ(again.reads, std::vector<std::string>{"data"}) << "the fullwidth spelling is never read";
}

TEST_F(InventoryTest, ReadsExactlyFiftyOfSixtyCandidates) {
  for (int i = 0; i < 60; ++i) {
    char name[16];
    // Two-digit padding makes name order equal numeric order, so the ten bad skills are among the
    // first fifty read. That gives 50 reads less 10 refusals, or 40 results.
    std::snprintf(name, sizeof name, "skill-%02d", i);
    skill(name, i < 10 ? "bad" : "good");
  }
  RecordingReader reader;
  const std::vector<SkillCandidate> found = scan_available_skills(source(), "", std::nullopt, nullptr, reader.rules());
  EXPECT_EQ(reader.reads.size(), 50u);
  EXPECT_EQ(reader.reads.back(), "skill-49");
  EXPECT_EQ(found.size(), 40u) << "failed reads count against the fifty";
  EXPECT_EQ(found.front().name, "skill-10");
}

TEST_F(InventoryTest, CancellationAfterTheFiftiethReadFailsTheScan) {
  // Starting at 100 keeps the names three digits long and in numeric order. With 51 candidates the
  // read cap is reached while one is left over.
  for (int i = 0; i < 51; ++i) skill("skill-" + std::to_string(100 + i));
  std::stop_source stop;
  const std::stop_token token = stop.get_token();
  RecordingReader reader;
  reader.after_read = [&](std::size_t n) {
    if (n == 50) stop.request_stop();
  };
  // The fiftieth read itself succeeds, so this passes only if the token is checked again after the
  // last permitted read; otherwise the scan would return fifty results.
  EXPECT_EQ(scan_failure(source(), reader.rules(), &token).code(), "cancelled");
  EXPECT_EQ(reader.reads.size(), 50u);
}

TEST_F(InventoryTest, CancellationDuringTheThirdReadClosesEveryDescriptor) {
  for (const char* name : {"a-skill", "b-skill", "c-skill", "d-skill"}) skill(name);
  std::stop_source stop;
  const std::stop_token token = stop.get_token();
  RecordingReader reader;
  int held_during_read = 0;
  reader.on_read = [&](std::size_t n) {
    if (n == 3) {
      // Sampled inside the callback before SKILL.md is opened, hence two descriptors above the
      // starting count and not three.
      held_during_read = open_descriptor_count();
      stop.request_stop();
    }
  };
  const int before = open_descriptor_count();
  const LoadError e = scan_failure(source(), reader.rules(), &token);
  EXPECT_EQ(e.code(), "cancelled");
  EXPECT_FALSE(e.raise_site().has_value());
  EXPECT_EQ(held_during_read, before + 2) << "the root and the candidate were held";
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(reader.reads.size(), 3u);
}

TEST_F(InventoryTest, MatcherThatRefusesOrThrowsDropsTheCandidate) {
  skill("keep");
  skill("refuse");
  skill("throws");
  RecordingReader reader;
  auto matcher = [](const Json& fm) -> bool {
    (void)fm;
    return true;
  };
  int calls = 0;
  CandidateRules rules = reader.rules([&](const Json&) -> bool {
    ++calls;
    // The frontmatter carries no name, so the matcher takes the ref from the latest recorded read.
    // This relies on the matcher running straight after each candidate's read.
    const std::string& ref = reader.reads.back();
    if (ref == "throws") throw std::runtime_error("matcher failed");
    return ref != "refuse";
  });
  EXPECT_EQ(names(scan_available_skills(source(), "", std::nullopt, nullptr, rules)), std::vector<std::string>{"keep"});
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(names(scan_available_skills(source(), "", std::nullopt, nullptr, reader.rules(matcher))).size(), 3u);
}

TEST_F(InventoryTest, CandidateReplacedByALinkIsLeftOut) {
  skill("alpha");
  fs::create_symlink(path("alpha"), path("beta"));
  const UniqueFd root = open_source_root(root_);
  RecordingReader reader;
  // Calling the read step directly with "beta" skips enumeration, which would have filtered the
  // link. It imitates an entry that changed between being listed and being opened.
  EXPECT_FALSE(read_candidate_if_valid(root.get(), root_, "beta", {}, nullptr, reader.rules()).has_value());
  // The link is refused when the candidate directory is opened, before the reader is called.
  EXPECT_TRUE(reader.reads.empty());
  EXPECT_TRUE(read_candidate_if_valid(root.get(), root_, "alpha", {}, nullptr, reader.rules()).has_value());
}

TEST_F(InventoryTest, RootFailuresCarryTheirSites) {
  RecordingReader reader;
  const LoadError bad_uri = scan_failure("http://example.com/skills", reader.rules());
  EXPECT_EQ(bad_uri.raise_site(), RaiseSite::SOURCE_URI);

  const LoadError missing = scan_failure(source() + "/missing", reader.rules());
  EXPECT_EQ(missing.code(), "missing_file");
  EXPECT_EQ(missing.raise_site(), RaiseSite::SOURCE_ROOT);
  // The underlying failure stays attached to the load error as its cause.
  EXPECT_TRUE(missing.cause());

  skill("alpha");
  file("one");
  // The root now holds two entries, one more than the limit, so the scan fails even though alpha
  // is a valid skill.
  const LoadError oversize = scan_failure(source(), reader.rules(), nullptr, LoadLimits{.max_skill_root_scan_entries = 1});
  EXPECT_EQ(oversize.code(), "oversize");
  EXPECT_EQ(oversize.raise_site(), RaiseSite::SKILL_ROOT_SCAN);
}

TEST_F(InventoryTest, EmptyRootMakesNoRead) {
  RecordingReader reader;
  const int before = open_descriptor_count();
  EXPECT_TRUE(scan_available_skills(source(), "", std::nullopt, nullptr, reader.rules()).empty());
  EXPECT_TRUE(reader.reads.empty());
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace quor_skill::loader::detail
