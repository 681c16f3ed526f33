/*
 * Checks LocalSkillProvider end to end: what a loaded document contains, which error each bad
 * input gives, and what is logged. The POSIX tests build a real directory tree under a temporary
 * path, run load_sync on it and compare the document or the LoadError. The NT tests feed the same
 * provider an in-memory volume through a substituted backend. Many tests pass a platform matcher,
 * which runs after parsing but before the load finishes, and use it as a hook into the middle of a
 * load. Counts of open descriptors or handles, taken around a load, show that both success and
 * failure release what they opened.
 */
#include "quor_skill/loader/local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "common/capturing_sink.hpp"
#include "common/temp_tree.hpp"
#include "loader/local/nt_backend.hpp"
#include "loader/local/provider_access.hpp"
#include "loader/nt_fake_volume.hpp"
#include "support/digest.hpp"

namespace quor_skill::loader {
namespace {

namespace fs = std::filesystem;

// The tests use this text as a fully portable skill: its name equals the directory it is written
// to, and it has no unexpected fields. Several expectations depend on its exact bytes, among them
// the content hash and the trimmed instructions.
constexpr const char* SKILL_MD =
    "---\n"
    "name: my-skill\n"
    "description: Turns notes into a report.\n"
    "license: MIT\n"
    "---\n"
    "# Report\n\nRun scripts/build.sh.\n";

using quor_skill::testing::open_descriptor_count;

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary tree
// holding just my-skill/SKILL.md. Tests then add to that tree or overwrite it through the helpers.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { make_skill("my-skill", SKILL_MD); }

  void write(const std::string& tail, const std::string& data) const { testing::write_file(root_ + "/" + tail, data); }
  // Writing to an existing ref replaces its SKILL.md, which lets a test load the same skill
  // several times with different content.
  void make_skill(const std::string& ref, const std::string& skill_md) const { write(ref + "/SKILL.md", skill_md); }
  std::string source() const { return "file://" + root_; }
  SkillLocatorData locator(const std::string& ref = "my-skill") const { return {.source = source(), .ref = ref}; }

  // Runs the load and returns the LoadError by value, so it can be examined after the handler
  // ends. Any other exception type passes through and fails the test.
  static LoadError failure(const std::function<void()>& load) {
    try {
      load();
    } catch (const LoadError& error) {
      return error;
    }
    // Reached only when load() returned normally. The throw sits outside the try block and ends
    // the test, so callers never examine an error that did not happen.
    throw std::logic_error("load succeeded");
  }

  // Declaration order matters: base_ is initialised from tmp_, and root_ from base_. Tests compare
  // these strings with resolved paths, so the temporary path must not itself run through a link.
  testing::TempDir tmp_{"quor-provider"};
  const std::string base_ = tmp_.path();
  const std::string root_ = base_ + "/skills";
};

TEST_F(ProviderTest, LoadsARealSkillTreeEndToEnd) {
  write("my-skill/scripts/build.sh", "#!/bin/sh\n# Builds the report\n");
  write("my-skill/references/guide.md", "# Guide\n");
  write("my-skill/assets/data.json", "{}");
  // Must turn up in neither list: the checks below expect exactly three resources and one
  // omission, and the omission is the link.
  write("my-skill/.git/HEAD", "ref: x\n");
  // The target is relative to the link's own directory, so it does resolve to guide.md. The link
  // is still reported as omitted, while guide.md is listed under its own path.
  fs::create_symlink("references/guide.md", root_ + "/my-skill/shortcut.md");
  const int before = open_descriptor_count();

  const auto doc = LocalSkillProvider().load_sync(locator());
  // Counted while the document is still alive, so it also shows that the document keeps no
  // descriptor open.
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(doc->contract_version, "1.0");
  EXPECT_EQ(doc->ref, "my-skill");
  EXPECT_EQ(doc->name, "my-skill");
  // The newline that ends SKILL_MD is gone, while the blank line inside the body is kept.
  EXPECT_EQ(doc->instructions, "# Report\n\nRun scripts/build.sh.");
  EXPECT_EQ(doc->source.uri, "file://" + root_);
  EXPECT_EQ(doc->source.root, root_);
  EXPECT_EQ(doc->source.skill_path, root_ + "/my-skill");
  EXPECT_EQ(doc->frontmatter, (Json{{"name", "my-skill"}, {"description", "Turns notes into a report."},
                                    {"license", "MIT"}}));
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list. The indexes also fix the order, which is by path: assets, references, scripts.
  ASSERT_EQ(doc->resources.size(), 3u);
  EXPECT_EQ(doc->resources[0].path, "assets/data.json");
  EXPECT_EQ(doc->resources[0].kind, "asset");
  EXPECT_EQ(doc->resources[1].path, "references/guide.md");
  EXPECT_EQ(doc->resources[1].kind, "reference");
  EXPECT_EQ(doc->resources[2].path, "scripts/build.sh");
  // The summary comes from the comment on the script's second line, not from the "#!" line.
  EXPECT_EQ(doc->resources[2].summary, "Builds the report");
  ASSERT_EQ(doc->omitted_resources.size(), 1u);
  EXPECT_EQ(doc->omitted_resources[0], (OmittedResource{.path = "shortcut.md", .reason = "symlink"}));
  ASSERT_TRUE(doc->provenance.has_value());
  // The hash covers the whole SKILL.md as stored, frontmatter and final newline included, not the
  // trimmed instructions.
  EXPECT_EQ(*doc->provenance, (ProvenanceInfo{.provider = "quor-skill-local", .provider_version = "1.0",
                                              .content_sha256 = sha256_hex(SKILL_MD)}));
}

TEST_F(ProviderTest, AsyncLoadReturnsTheSameDocument) {
  asio::io_context io;
  LocalSkillProvider provider;
  auto future = asio::co_spawn(io, provider.load(locator()), asio::use_future);
  // The coroutine makes progress only inside run(), on this thread. Calling future.get() first
  // would block forever.
  io.run();
  // Both sides are dereferenced so that the documents' contents are compared, not the addresses of
  // two separate loads.
  EXPECT_EQ(*future.get(), *provider.load_sync(locator()));
}

TEST_F(ProviderTest, LimitsDefaultWhenNoneAreGiven) {
  write("my-skill/a.txt", "x");
  write("my-skill/b.txt", "x");
  LocalSkillProvider provider;
  // An explicit nullopt means the default limits. Two resources are found, a.txt and b.txt, so
  // SKILL.md does not count as one.
  EXPECT_EQ(provider.load_sync(locator(), std::nullopt)->resources.size(), 2u);
  LoadLimits tight;
  // With a maximum of 1, the second of the two files breaks the limit, and the load fails instead
  // of returning a shortened list.
  tight.max_resource_count = 1;
  const LoadError error = failure([&] { provider.load_sync(locator(), tight); });
  EXPECT_STREQ(error.what(), "Resource count exceeds limit (1)");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);
}

TEST_F(ProviderTest, SetCancellationFailsBeforeAnythingIsLookedAt) {
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  const int before = open_descriptor_count();
  const LoadError error = failure([&] {
    // Source and ref are both invalid, so either would give its own error if it were checked
    // first. Getting "cancelled" shows that the token is consulted before both.
    LocalSkillProvider().load_sync({.source = "not a uri", .ref = "../bad"}, std::nullopt, &token);
  });
  EXPECT_STREQ(error.what(), "Skill loading cancelled");
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_FALSE(error.raise_site().has_value());
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ProviderTest, SkillMdFailuresCarryTheSkillFileSite) {
  struct Case {
    std::string content;
    const char* message_prefix;
    const char* code;
  };
  // The oversized file holds 108 + 100,000 = 100,108 bytes, yet the message says 100,001. The
  // reported number is the limit plus one, not the file's real size.
  const Case cases[] = {
      {std::string(SKILL_MD) + std::string(100000, 'x'), "SKILL.md exceeds size limit (100,000 bytes): 100,001 bytes",
       "oversize"},
      {"\xff", "SKILL.md is not valid UTF-8: 'utf-8' codec can't decode byte 0xff in position 0", "encoding_error"},
  };
  for (const Case& c : cases) {
    make_skill("my-skill", c.content);
    const LoadError error = failure([&] { LocalSkillProvider().load_sync(locator()); });
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The rest of the message is left unchecked.
    EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u) << error.what();
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.raise_site(), RaiseSite::SKILL_FILE);
  }
  // create_symlink fails if the path exists, so the regular file has to go first.
  fs::remove(root_ + "/my-skill/SKILL.md");
  // The target does not exist. Following the link would give "not found", so errno 40, which is
  // ELOOP on Linux, shows that the link itself is refused.
  fs::create_symlink("elsewhere.md", root_ + "/my-skill/SKILL.md");
  const LoadError link = failure([&] { LocalSkillProvider().load_sync(locator()); });
  EXPECT_EQ(std::string(link.what()).rfind("Cannot safely open SKILL.md: [Errno 40]", 0), 0u) << link.what();
  EXPECT_EQ(link.code(), "invalid_file_type");
  fs::remove(root_ + "/my-skill/SKILL.md");
  const LoadError missing = failure([&] { LocalSkillProvider().load_sync(locator()); });
  EXPECT_STREQ(missing.what(), "SKILL.md not found");
  EXPECT_EQ(missing.raise_site(), RaiseSite::SKILL_FILE);
}

TEST_F(ProviderTest, EmptyInstructionsAreAnInvalidDocument) {
  // The body after the frontmatter is only spaces and newlines, which counts as empty once
  // trimmed.
  make_skill("my-skill", "---\nname: my-skill\ndescription: d\n---\n  \n\n");
  const LoadError error = failure([&] { LocalSkillProvider().load_sync(locator()); });
  EXPECT_STREQ(error.what(), "SKILL.md instructions cannot be empty");
  EXPECT_EQ(error.code(), "invalid_document");
}

TEST_F(ProviderTest, NonPortableRefWarnsOnDefaultRefusesOnStrict) {
  // The directory is My_Skill while the frontmatter says my-skill. The default mode accepts this
  // pair and publishes the ref as the caller spelled it.
  make_skill("My_Skill", "---\nname: my-skill\ndescription: d\n---\nbody\n");
  {
    auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
    const auto doc = LocalSkillProvider().load_sync(locator("My_Skill"));
    EXPECT_EQ(doc->ref, "My_Skill");
    const auto records = sink->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message,
              "Skill 'My_Skill' loaded with relaxed portability (nonportable_identity: ref is not a portable skill name)");
  }
  // The strict refusal comes before the source is parsed.
  const LoadError error = failure([&] {
    LocalSkillProvider({.strict_portability = true}).load_sync({.source = "http://nowhere", .ref = "My_Skill"});
  });
  EXPECT_STREQ(error.what(), "Invalid portable skill ref: 'My_Skill'");
  EXPECT_EQ(error.code(), "invalid_ref");
  EXPECT_EQ(error.raise_site(), RaiseSite::REF_SHAPE);
}

TEST_F(ProviderTest, RelaxationsAreLoggedOnlyAfterASuccessfulLoad) {
  make_skill("my-skill", "---\nname: my-skill\ndescription: d\nauthor: someone\n---\nbody\n");
  auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
  bool matcher_saw_no_log = false;
  // Records the state of the log in the middle of the load. The frontmatter has already been
  // parsed by then, so a warning written straight away would show up here.
  LocalSkillProvider watching({.platform_matcher = [&](const Json&) {
    matcher_saw_no_log = sink->records().empty();
    return true;
  }});
  watching.load_sync(locator());
  EXPECT_TRUE(matcher_saw_no_log);
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].message,
            "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: unexpected top-level "
            "fields) at line 4, column 1");

  // Emptied so that the checks below see only what the refused loads write. They expect nothing,
  // although the file still has the same unexpected field.
  sink->clear();
  LocalSkillProvider refusing({.platform_matcher = [](const Json&) { return false; }});
  EXPECT_EQ(failure([&] { refusing.load_sync(locator()); }).code(), "platform_mismatch");
  EXPECT_TRUE(sink->records().empty());

  // In strict mode the field that only caused a warning above becomes the error itself, under the
  // same code.
  const LoadError strict = failure([&] { LocalSkillProvider({.strict_portability = true}).load_sync(locator()); });
  EXPECT_EQ(strict.code(), "nonportable_frontmatter");
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(ProviderTest, PlatformMatcherRefusalAndOrder) {
  int calls = 0;
  Json seen;
  LocalSkillProvider provider({.platform_matcher = [&](const Json& frontmatter) {
    ++calls;
    seen = frontmatter;
    return false;
  }});
  const LoadError error = failure([&] { provider.load_sync(locator()); });
  EXPECT_STREQ(error.what(), "Skill 'my-skill' is not compatible with this platform");
  EXPECT_EQ(error.code(), "platform_mismatch");
  EXPECT_FALSE(error.raise_site().has_value());
  EXPECT_EQ(seen.at("name"), "my-skill");  // the normalised frontmatter
  EXPECT_EQ(calls, 1);

  make_skill("my-skill", "no frontmatter");
  EXPECT_NE(failure([&] { provider.load_sync(locator()); }).code(), "platform_mismatch");
  EXPECT_EQ(calls, 1);  // an earlier failure never reaches the matcher

  // The valid file has to be restored first. With the broken one, the load would fail before it
  // reached the throwing matcher.
  make_skill("my-skill", SKILL_MD);
  LocalSkillProvider throwing({.platform_matcher = [](const Json&) -> bool { throw std::runtime_error("boom"); }});
  // EXPECT_THROW also accepts types derived from std::runtime_error, so this shows that the load
  // fails but not that the exception arrives unchanged.
  EXPECT_THROW(throwing.load_sync(locator()), std::runtime_error);
}

// Each case alters the tree from inside the matcher, when the load has already opened and read the
// skill, and the checks made afterwards must notice.
TEST_F(ProviderTest, DirectoryChangedDuringTheLoadIsRefusedRootFirst) {
  struct Case {
    const char* why;
    std::function<void(const std::string& root)> change;
    const char* message;
  };
  const Case cases[] = {
      {"skill replaced",
       [](const std::string& root) {
         // The original is moved aside rather than deleted, so it keeps its inode and the new
         // directory cannot be given the same one. The name still matches, so only a comparison of
         // directory identity can tell the two apart.
         fs::rename(root + "/my-skill", root + "/aside");
         fs::create_directory(root + "/my-skill");
       },
       "Skill directory changed during load"},
      {"skill turned into a link to the held directory",
       [](const std::string& root) {
         // The link leads back to the very directory being loaded, so an identity check that
         // followed it would find nothing wrong.
         fs::rename(root + "/my-skill", root + "/aside");
         fs::create_directory_symlink(root + "/aside", root + "/my-skill");
       },
       // A link is no directory entry: the entry check, made first, refuses it.
       "Skill directory entry must match (NFKC) 'my-skill'"},
      {"skill removed", [](const std::string& root) { fs::remove_all(root + "/my-skill"); },
       "Skill directory entry must match (NFKC) 'my-skill'"},
      {"root and skill replaced",
       [](const std::string& root) {
         // Root and skill are both new directories here, so either check could fail. The message
         // names the root, which shows that the root is compared first.
         fs::rename(root, root + "-old");
         fs::create_directories(root + "/my-skill");
       },
       "Skill root directory changed during load"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left behind. The "aside" directory lies inside root_ and goes
    // with it, but the "-old" tree is a sibling and needs its own removal.
    fs::remove_all(root_);
    fs::remove_all(root_ + "-old");
    make_skill("my-skill", SKILL_MD);
    auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
    LocalSkillProvider provider({.platform_matcher = [&](const Json&) {
      // The change comes first and the matcher then accepts, so the failure can only come from a
      // later step of the load.
      c.change(root_);
      return true;
    }});
    const int before = open_descriptor_count();
    const LoadError error = failure([&] { provider.load_sync(locator("my-skill")); });
    EXPECT_STREQ(error.what(), c.message) << c.why;
    EXPECT_EQ(open_descriptor_count(), before) << c.why;
    EXPECT_TRUE(sink->records().empty()) << c.why;
  }
}

TEST_F(ProviderTest, ConstructionChoosesParserAndRecovery) {
  EXPECT_TRUE(LocalSkillProvider().recovers_compatibility_scalar());
  EXPECT_FALSE(LocalSkillProvider().strict_portability());
  EXPECT_FALSE(LocalSkillProvider({.strict_portability = true}).recovers_compatibility_scalar());
  // A caller's parser turns recovery off even in lenient mode. Recovery needs both a non-strict
  // provider and the built-in parser.
  EXPECT_FALSE(LocalSkillProvider({.strict_portability = false, .metadata_parser = [](std::string_view) {
                 return MetadataParseResult{};
               }}).recovers_compatibility_scalar());
  EXPECT_EQ(LocalSkillProvider().provider_id(), "quor-skill-local");
  EXPECT_EQ(LocalSkillProvider().provider_version(), "1.0");
  EXPECT_TRUE(LocalSkillProvider().requires_portable_identity());
}

// Exercises the constructor for derived providers, which takes the class's identity first and the
// caller's options second. The class_name given here is the name that opens the refusal message.
class OptingOut : public LocalSkillProvider {
 public:
  explicit OptingOut(std::optional<bool> strict)
      : LocalSkillProvider({.provider_id = "x", .provider_version = "0", .requires_portable_identity = false,
                            .class_name = "OptingOut"},
                           {.strict_portability = strict}) {}
};

TEST_F(ProviderTest, StrictPortabilityIsRefusedByAClassThatOptsOut) {
  try {
    OptingOut provider(true);
    // Runs only if the constructor wrongly succeeds. The refusal is a std::invalid_argument, not a
    // LoadError, since no load has begun.
    FAIL() << "constructed";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "OptingOut does not support strict_portability=True; it opts out of the portable identity profile");
  }
  // Only an explicit true conflicts with opting out. False and an unset option both construct
  // normally.
  EXPECT_NO_THROW(OptingOut{false});
  EXPECT_NO_THROW(OptingOut{std::nullopt});
}

TEST_F(ProviderTest, UnquotedCompatibilityValueIsRecoveredOnlyByTheLenientOwnParser) {
  make_skill("my-skill", "---\nname: my-skill\ndescription: d\ncompatibility: needs: python3\n---\nbody\n");
  auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
  const auto doc = LocalSkillProvider().load_sync(locator());
  EXPECT_EQ(doc->frontmatter.at("compatibility"), "needs: python3");
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].message.rfind("Skill 'my-skill' loaded with relaxed portability "
                                             "(nonportable_frontmatter: compatibility scalar required quoting) at line 4",
                                             0),
            0u)
      << sink->records()[0].message;

  // Strict mode makes no repair, so the same file fails as plain malformed YAML.
  EXPECT_EQ(failure([&] { LocalSkillProvider({.strict_portability = true}).load_sync(locator()); }).code(),
            "malformed_yaml");
  int parses = 0;
  LocalSkillProvider custom({.metadata_parser = [&](std::string_view) -> MetadataParseResult {
    ++parses;
    // Throws the same code that the unquoted value gives in strict mode. The single parse and the
    // unchanged message show that a caller's parser is neither retried nor replaced by the
    // recovery.
    throw LoadError("custom refusal", {.code = "malformed_yaml"});
  }});
  EXPECT_STREQ(failure([&] { custom.load_sync(locator()); }).what(), "custom refusal");
  EXPECT_EQ(parses, 1);
}

TEST_F(ProviderTest, CallerParserResultFeedsTheIdentityCheck) {
  // Without field locations the identity check reports no positions.
  LocalSkillProvider provider({.metadata_parser = [](std::string_view) {
    MetadataParseResult result;
    result.frontmatter.mapping().insert_or_assign(yaml::Value::str("name"), yaml::Value::str("my-skill"));
    result.frontmatter.mapping().insert_or_assign(yaml::Value::str("description"), yaml::Value::str("d"));
    // The SKILL.md on disk has no such field, so the warning below can only come from the parser's
    // result. It also lacks the "at line, column" ending, as no locations were supplied.
    result.frontmatter.mapping().insert_or_assign(yaml::Value::str("extra"), yaml::Value::str("x"));
    result.instructions = "  body  ";
    return result;
  }});
  auto sink = testing::CapturingSink::attach("quor_skill.loader.local");
  const auto doc = provider.load_sync(locator());
  EXPECT_EQ(doc->instructions, "  body  ");  // returned as the parser gave it
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].message,
            "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: unexpected top-level fields)");
}

TEST_F(ProviderTest, SourceThroughALinkPublishesTheResolvedPaths) {
  // The skill is reached through the link, but the root, skill path and URI must all name the real
  // directory.
  fs::create_directory_symlink(root_, base_ + "/via-link");
  const auto doc = LocalSkillProvider().load_sync({.source = "file://" + base_ + "/via-link", .ref = "my-skill"});
  EXPECT_EQ(doc->source.root, root_);
  EXPECT_EQ(doc->source.skill_path, root_ + "/my-skill");
  EXPECT_EQ(doc->source.uri, "file://" + root_);
}

TEST_F(ProviderTest, SourceUriIsPercentEncoded) {
  // The two escaped bytes are the UTF-8 form of one accented letter. In the URI each byte is
  // encoded separately, as %C3%A9, and the space as %20, while source.root keeps the raw bytes.
  const std::string odd = base_ + "/with space \xc3\xa9";
  fs::create_directories(odd + "/my-skill");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load reads it.
  std::ofstream(odd + "/my-skill/SKILL.md") << SKILL_MD;
  const auto doc = LocalSkillProvider().load_sync({.source = "file://" + base_ + "/with%20space%20%C3%A9",
                                                   .ref = "my-skill"});
  EXPECT_EQ(doc->source.uri, "file://" + base_ + "/with%20space%20%C3%A9");
  EXPECT_EQ(doc->source.root, odd);
}

// ---- the NT branch, on the fake volume --------------------------------------

TEST(NtProviderTest, LoadsThroughTheNtBranchAndReleasesEveryHandle) {
  detail::nt::testing::FakeNtVolume volume;
  volume.add_directory("skills");
  volume.add_directory("skills\\my-skill");
  volume.add_file("skills\\my-skill\\SKILL.md", SKILL_MD);
  volume.add_directory("skills\\my-skill\\scripts");
  volume.add_file("skills\\my-skill\\scripts\\build.sh", "#!/bin/sh\n# Builds the report\n");
  // An empty directory adds nothing to the resources, so two are expected: notes.md and the
  // script.
  volume.add_directory("skills\\my-skill\\empty");
  volume.add_file("skills\\my-skill\\notes.md", "# Notes\n");
  detail::nt::NtBackend fs(volume);

  // Substituting the backend lets the NT path handling run on a POSIX host. The volume's "skills"
  // directory is addressed as C:/skills in the URI and published as C:\skills.
  const auto doc = detail::ProviderAccess::with_backend({}, fs)->load_sync({.source = "file:///C:/skills", .ref = "my-skill"});
  EXPECT_EQ(doc->source.uri, "file:///C:/skills");
  EXPECT_EQ(doc->source.root, "C:\\skills");
  EXPECT_EQ(doc->source.skill_path, "C:\\skills\\my-skill");
  ASSERT_EQ(doc->resources.size(), 2u);
  EXPECT_EQ(doc->resources[0].path, "notes.md");
  // Resource paths use forward slashes here too, although the root and skill path use backslashes.
  EXPECT_EQ(doc->resources[1].path, "scripts/build.sh");
  EXPECT_EQ(doc->resources[1].kind, "script");
  EXPECT_EQ(doc->provenance->content_sha256, sha256_hex(SKILL_MD));
  // Both counts are taken while the document is alive, so neither the load nor its result may hold
  // anything open.
  EXPECT_EQ(volume.open_handle_count(), 0u);
  EXPECT_EQ(volume.open_descriptor_count(), 0u);
}

// On the POSIX tree a link is listed as omitted and the load goes on. Here a link or device below
// the skill fails the whole load.
TEST(NtProviderTest, ReparsePointsAndDevicesFailTheLoadWithEveryHandleReleased) {
  struct Case {
    const char* why;
    void (*add)(detail::nt::testing::FakeNtVolume&);
    const char* code;
    const char* message_prefix;
  };
  // The junction is refused while directories are scanned, and the checked prefix names no entry.
  // The link and the device are refused when inspected one by one, so their messages contain the
  // entry's name.
  const Case cases[] = {
      {"a junction below the skill",
       [](detail::nt::testing::FakeNtVolume& v) { v.add_junction("skills\\my-skill\\linked"); }, "resolution_error",
       "Cannot scan resource directory: "},
      {"a file symbolic link",
       [](detail::nt::testing::FakeNtVolume& v) { v.add_file_symlink("skills\\my-skill\\link.md"); },
       "resolution_error", "Cannot safely inspect resource link.md: "},
      {"a device", [](detail::nt::testing::FakeNtVolume& v) { v.add_device("skills\\my-skill\\dev"); },
       "resolution_error", "Cannot safely inspect resource dev: "},
  };
  for (const Case& c : cases) {
    detail::nt::testing::FakeNtVolume volume;
    volume.add_directory("skills");
    volume.add_directory("skills\\my-skill");
    volume.add_file("skills\\my-skill\\SKILL.md", SKILL_MD);
    c.add(volume);
    detail::nt::NtBackend fs(volume);
    // The fixture's failure() helper is not available to a plain TEST, so the error is caught here
    // directly.
    try {
      detail::ProviderAccess::with_backend({}, fs)->load_sync({.source = "file:///C:/skills", .ref = "my-skill"});
      // Unlike FAIL(), this does not leave the function, so the handle count below and the
      // remaining cases still run.
      ADD_FAILURE() << c.why;
    } catch (const LoadError& error) {
      EXPECT_EQ(error.code(), c.code) << c.why << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u) << c.why << ": " << error.what();
      EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE) << c.why;
    }
    EXPECT_EQ(volume.open_handle_count(), 0u) << c.why;
  }
}

}  // namespace
}  // namespace quor_skill::loader
