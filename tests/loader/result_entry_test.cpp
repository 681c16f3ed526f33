/*
 * Checks what load_skill_result hands back for a load: a result with document and warnings, a
 * result with an error and suggested skills, or an exception. The fixture builds a skills
 * directory under a temporary one, and its run helper drives one coroutine on a private io_context
 * until it finishes. Tests on real files use LocalSkillProvider, while FakeProvider supplies
 * documents, errors or an endless wait that the file system could not easily give. Further tests
 * pin the names and constants the package headers export, the skill_root path rules, cancellation,
 * asio's completion tokens and the default result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/temp_tree.hpp"
#include "quor_skill/loader.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/utf8.hpp"
#include "loader/result_internal.hpp"

namespace quor_skill::loader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name goes into both frontmatter fields, so tests can predict the description:
// skill_md("alpha") gives "The alpha skill.". The body follows the closing marker directly, which
// lets a test pass a body that itself begins with a second frontmatter block.
std::string skill_md(const std::string& name, const std::string& body = "# Body\n\nDo it.\n") {
  return "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\n" + body;
}

// A provider that is not a LocalSkillProvider: it returns `document` or
// throws `error`, and records the limits it was given.
class FakeProvider : public SkillProvider {
 public:
  // Limits are recorded before anything else, so a call that then waits or throws is still counted
  // in seen_limits. The locator is ignored, and the document is returned as it is, null if a test
  // never set it.
  asio::awaitable<std::shared_ptr<const SkillDocumentData>> load(SkillLocatorData,
                                                                 std::optional<LoadLimits> limits) override {
    seen_limits.push_back(limits);
    if (wait_forever) {
      // The one-hour timer stands in for a load that does not end by itself within a test.
      // Cancelling the wait makes co_await throw, so the lines below it do not run.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A set error wins over a set document. Throwing *error throws a copy, so the same provider
    // can fail again on a later call.
    if (error) throw *error;
    co_return document;
  }

  std::shared_ptr<const SkillDocumentData> document;
  std::optional<LoadError> error;
  bool wait_forever = false;
  std::vector<std::optional<LoadLimits>> seen_limits;
};

class ResultEntryTest : public ::testing::Test {
 protected:
  // The root is made here because some tests write no skill at all. The working directory belongs
  // to the whole process, so it is saved for the test that changes it.
  void SetUp() override {
    testing::make_dirs(root_);
    cwd_ = fs::current_path();
  }
  // GoogleTest calls this before it destroys the fixture, so the process has left the temporary
  // tree by the time tmp_ is destroyed.
  void TearDown() override { fs::current_path(cwd_); }

  void write(const std::string& tail, const std::string& data) const { testing::write_file(root_ + "/" + tail, data); }
  void skill(const std::string& name) const { write(name + "/SKILL.md", skill_md(name)); }
  SkillLocatorData locator(const std::string& ref) const { return {.source = "file://" + root_, .ref = ref}; }

  // Runs one load_skill_result to its end; rethrows what it threw.
  SkillLoadResult run(SkillProvider& provider, const std::string& ref, LoadSkillResultOptions options = {}) {
    asio::io_context io;
    std::optional<SkillLoadResult> result;
    std::exception_ptr error;
    const SkillLocatorData loc = locator(ref);
    // The closure holds its captures by reference and the coroutine reads them through the
    // closure, so body, loc and result must all live until io.run() returns. Calling body() on a
    // temporary lambda would leave the coroutine with a dangling closure.
    auto body = [&]() -> asio::awaitable<void> {
      result.emplace(co_await load_skill_result(provider, loc, options));
    };
    // The handler stores the exception instead of letting it escape from io.run(). The pointer is
    // null after a normal end, so result is sure to hold a value once the check below has passed.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Members are initialised in the order they are declared: base_ reads tmp_ and root_ reads
  // base_, so these three lines must keep their order.
  testing::TempDir tmp_{"quor-result"};
  const std::string base_ = tmp_.path();
  const std::string root_ = base_ + "/skills";
  fs::path cwd_;
};

// ---- package headers -------------------------------------------------------

// The package headers name the very entities the modules define: the Loader
// package all twenty of its names, the top-level package its ten Loader names
// and the two metadata functions.
TEST(PackageHeadersTest, ExportTheLoaderNamesAsTheModulesDefineThem) {
  // Unqualified names here resolve inside quor_skill::loader. These checks run at compile time, so
  // a missing name stops the build instead of failing the test.
  static_assert(std::is_class_v<AvailableSkill> && std::is_class_v<SkillLoadErrorInfo> &&
                std::is_class_v<OmittedResource> && std::is_class_v<SourceInfo> &&
                std::is_enum_v<PublicErrorCode> && std::is_class_v<ZerudeZiredOzevirov>);
  EXPECT_EQ(DEFAULT_MAX_RESOURCES, 50);
  EXPECT_EQ(SKILL_LOAD_RESULT_CONTRACT_VERSION, "2.0");
  EXPECT_EQ(PUBLIC_ERROR_MESSAGES.size(), 6u);
  EXPECT_FALSE(DUPLICATE_FRONTMATTER_WARNING.empty());
  EXPECT_FALSE(SYMLINK_OMITTED_WARNING.empty());

  // Each pair must be one type, not two alike: a separate definition in the top-level namespace
  // would fail here even with identical members.
  static_assert(std::is_same_v<quor_skill::ZerudeZiredOzevirov, ZerudeZiredOzevirov>);
  static_assert(std::is_same_v<quor_skill::LoadError, LoadError>);
  static_assert(std::is_same_v<quor_skill::LoadLimits, LoadLimits>);
  static_assert(std::is_same_v<quor_skill::LocalSkillProvider, LocalSkillProvider>);
  static_assert(std::is_same_v<quor_skill::ResourceEntry, ResourceEntry>);
  static_assert(std::is_same_v<quor_skill::SkillDocumentData, SkillDocumentData>);
  static_assert(std::is_same_v<quor_skill::SkillLoadResult, SkillLoadResult>);
  static_assert(std::is_same_v<quor_skill::SkillLocatorData, SkillLocatorData>);
  static_assert(std::is_same_v<quor_skill::SkillProvider, SkillProvider>);
  EXPECT_EQ(&quor_skill::load_skill_result, &load_skill_result);
  // The cast names the full signature, which picks one function if the name is overloaded.
  // Comparing addresses then shows that both namespaces lead to the same function.
  EXPECT_EQ(static_cast<metadata::ParsedFrontmatter (*)(std::string_view)>(&quor_skill::parse_frontmatter),
            static_cast<metadata::ParsedFrontmatter (*)(std::string_view)>(&metadata::parse_frontmatter));
  EXPECT_EQ(static_cast<bool (*)(const Json&)>(&quor_skill::skill_matches_platform),
            static_cast<bool (*)(const Json&)>(&metadata::skill_matches_platform));
}

// ---- skill_root -------------------------------------------------------------

TEST_F(ResultEntryTest, SkillRootIsRelativeUnderTheWorkspaceElseAbsolute) {
  fs::create_directories(base_ + "/ws/skills/a");
  fs::create_directories(base_ + "/elsewhere/b");
  fs::create_directory_symlink(base_ + "/ws", base_ + "/ws-link");
  // Gives the cases with a relative, empty or absent workspace root a known base: "ws" then means
  // base_/ws, and no root at all turns base_/ws/skills/a into "ws/skills/a". TearDown restores the
  // old directory.
  fs::current_path(base_);
  // Both paths are resolved before they are compared. For example, ws-link/skills/a becomes
  // ws/skills/a, which lies outside elsewhere and so is shown absolute. In the last row wsx begins
  // with the letters of ws but is another component, so it counts as outside.
  struct Case {
    std::string skill_dir;
    std::optional<std::string> workspace_root;
    std::string expected;
    const char* why;
  } cases[] = {
      {base_ + "/ws/skills/a", base_ + "/ws", "skills/a", "under the workspace: relative, POSIX form"},
      {base_ + "/ws/skills/a", base_ + "/ws/skills/a", ".", "equal to the workspace"},
      {base_ + "/elsewhere/b", base_ + "/ws", base_ + "/elsewhere/b", "outside: absolute"},
      {base_ + "/ws-link/skills/a", base_ + "/elsewhere", base_ + "/ws/skills/a", "outside: links resolved"},
      {base_ + "/ws/skills/a", "ws", "skills/a", "a relative workspace root is taken from the cwd"},
      {base_ + "/ws/skills/a", base_ + "/ws-link", "skills/a", "a workspace reached through a link"},
      {base_ + "/ws/skills/a", "", "ws/skills/a", "an empty workspace root is the cwd"},
      {base_ + "/ws/skills/a", std::nullopt, "ws/skills/a", "no workspace root: the cwd"},
      {base_ + "/ws/skills/missing/../a", base_ + "/ws", "skills/a", "a missing part is resolved lexically"},
      {base_ + "/wsx/a", base_ + "/ws", base_ + "/wsx/a", "compared by component, not by prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::skill_root_for(c.skill_dir, c.workspace_root), c.expected) << c.why;
}

// ---- success ----------------------------------------------------------------

TEST_F(ResultEntryTest, SuccessCarriesTheDocumentAndWarningsInOrder) {
  // The body starts with a second frontmatter block, which causes the first warning; the link made
  // below is left out of the resources and causes the second. The expected vector fixes that
  // order.
  write("both/SKILL.md", skill_md("both", "---\nname: second\n---\nBody\n"));
  write("both/real.txt", "x");
  fs::create_symlink(root_ + "/both/real.txt", root_ + "/both/linked.txt");
  skill("plain");
  LocalSkillProvider provider;

  // With base_ as the workspace, the skill at base_/skills/both is reported as "skills/both".
  const SkillLoadResult both = run(provider, "both", {.workspace_root = base_});
  EXPECT_EQ(both.status(), "ok");
  EXPECT_EQ(both.warnings(), (std::vector<std::string>{std::string(DUPLICATE_FRONTMATTER_WARNING),
                                                        std::string(SYMLINK_OMITTED_WARNING)}));
  EXPECT_EQ(both.skill_root(), "skills/both");
  ASSERT_TRUE(both.document());
  EXPECT_EQ(both.resources(), both.document()->resources);
  EXPECT_EQ(both.provenance(), both.document()->provenance);

  const SkillLoadResult plain = run(provider, "plain", {.workspace_root = base_});
  EXPECT_TRUE(plain.warnings().empty());
  // The file's body ends in a newline and the wire instructions do not.
  EXPECT_EQ(plain.to_wire()["instructions"], "# Body\n\nDo it.");
}

// The document calls itself "published" but the result must carry the ref that was asked for.
// Options without limits must reach the provider as nullopt, not as a default LoadLimits. The
// limit of 7 bytes rejects nothing here, since the fake reads no file.
TEST_F(ResultEntryTest, NameIsTheRequestedRefAndLimitsPassUnchanged) {
  auto document = std::make_shared<SkillDocumentData>();
  document->name = "published";
  document->source.skill_path = root_ + "/x";
  document->provenance = ProvenanceInfo{.provider = "p", .provider_version = "1", .content_sha256 = "00"};
  FakeProvider provider;
  provider.document = document;
  EXPECT_EQ(run(provider, "requested").name(), "requested");
  const LoadLimits limits{.max_skill_md_bytes = 7};
  run(provider, "requested", {.limits = limits});
  ASSERT_EQ(provider.seen_limits.size(), 2u);
  EXPECT_EQ(provider.seen_limits[0], std::nullopt);
  EXPECT_EQ(provider.seen_limits[1], limits);
}

// A document without provenance is not turned into an error result: the exception leaves
// load_skill_result and run rethrows it to the caller.
TEST_F(ResultEntryTest, DocumentWithoutProvenanceIsRefused) {
  FakeProvider provider;
  provider.document = std::make_shared<SkillDocumentData>();
  try {
    run(provider, "x");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SkillDocumentData provenance is required for a v2 result");
  }
}

// ---- failures ---------------------------------------------------------------

TEST_F(ResultEntryTest, FailedLookupOnALocalProviderSuggestsTheOtherSkills) {
  // Two loadable skills and one without frontmatter: the suggestions must list alpha and beta and
  // leave out broken. The workspace is the skills root itself, so each skill_root is just the
  // directory name.
  skill("alpha");
  skill("beta");
  write("broken/SKILL.md", "no frontmatter\n");
  LocalSkillProvider provider;
  const SkillLoadResult missing = run(provider, "gamma", {.workspace_root = root_});
  EXPECT_EQ(missing.status(), "error");
  EXPECT_EQ(missing.name(), "gamma");
  ASSERT_TRUE(missing.error());
  EXPECT_EQ(missing.error()->code, "skill_not_found");
  EXPECT_EQ(missing.error()->message, "Skill not found.");
  EXPECT_EQ(missing.error()->loader_code, "missing_file");
  EXPECT_EQ(missing.error()->detail, "Skill directory not found: " + root_ + "/gamma");
  EXPECT_EQ(missing.available_skills(),
            (std::vector<AvailableSkill>{{.name = "alpha", .description = "The alpha skill.", .skill_root = "alpha"},
                                         {.name = "beta", .description = "The beta skill.", .skill_root = "beta"}}));

  // A ref that is refused as a name still brings the two suggestions, as a missing skill does.
  const SkillLoadResult bad_name = run(provider, "a/b", {.workspace_root = root_});
  EXPECT_EQ(bad_name.error()->code, "invalid_name");
  EXPECT_EQ(bad_name.available_skills().size(), 2u);
}

// Bytes of the file system or of the caller that are not UTF-8 never reach
// a text of the result: a resource name is shown by its escapes, a ref is
// refused and named by its escapes, a root reached through a link to a
// directory whose name is not UTF-8 is refused; the wire form and the model
// text can always be written.
TEST_F(ResultEntryTest, BytesThatAreNotUtf8AreEscapedOrRefusedNeverWritten) {
  LocalSkillProvider provider;
  struct Case {
    std::string ref;
    std::string source;  // empty: the usual root
    std::string loader_code;
    std::string detail;
    std::string name;
  };
  // The skill itself is sound, and only the resource added next spoils it. In the expected detail
  // the byte E9 appears as the four characters \xe9 and the real backslash is doubled, so the two
  // cannot be confused.
  skill("latin");
  write("latin/caf\xe9\\.txt", "x");
  write("other/d\xe9r/sk/SKILL.md", skill_md("sk"));
  // The link's own name is plain ASCII, so the source URI is valid text. The bad byte appears only
  // when the link is resolved.
  fs::create_directory_symlink(root_ + "/other/d\xe9r", base_ + "/linked");
  const std::vector<Case> cases = {
      {"latin", "", "path_traversal", "Resource path contains invalid component: caf\\xe9\\\\.txt", "latin"},
      {"s\xe9k", "", "invalid_ref", "Invalid skill ref: 's\\xe9k'", "s\\xe9k"},
      {"sk", "file://" + base_ + "/linked", "invalid_uri", "Invalid file URI path", "sk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::optional<SkillLoadResult> result;
    if (c.source.empty()) {
      result.emplace(run(provider, c.ref, {.workspace_root = root_}));
    } else {
      // The run helper builds its locator from root_, so a case with its own source needs its own
      // loop. The detached token drops an exception, and a throw would then show up as an empty
      // result in the assertion below.
      asio::io_context io;
      const SkillLocatorData loc{.source = c.source, .ref = c.ref};
      auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await load_skill_result(provider, loc)); };
      asio::co_spawn(io, body(), asio::detached);
      io.run();
    }
    ASSERT_TRUE(result && result->error());
    EXPECT_EQ(result->error()->loader_code, c.loader_code);
    EXPECT_EQ(result->error()->detail, c.detail);
    EXPECT_EQ(result->name(), c.name);
    EXPECT_NO_THROW(py_json_dumps(result->to_wire()));
    EXPECT_NO_THROW(validate_utf8(result->to_model_text()));
  }
}

// Three ways to get no suggestions: a code that does not call for them although alpha could be
// offered, a provider that is not local, and a root with no other loadable skill.
TEST_F(ResultEntryTest, SuggestionsOnlyForRetryableCodesOnALocalProvider) {
  skill("alpha");
  write("unreadable/SKILL.md", "no frontmatter\n");
  LocalSkillProvider local;
  const SkillLoadResult unreadable = run(local, "unreadable");
  EXPECT_EQ(unreadable.error()->code, "skill_unreadable");
  EXPECT_TRUE(unreadable.available_skills().empty());

  FakeProvider fake;
  LoadError not_found("Skill directory not found: x", {.code = "missing_file"});
  // With this raise site and the code missing_file, the fake's error maps to skill_not_found, the
  // same public code the local provider gives for gamma below. The empty list while alpha still
  // exists therefore comes from the kind of provider, not from the error.
  not_found.set_raise_site(RaiseSite::SKILL_DIRECTORY);
  fake.error = not_found;
  const SkillLoadResult other = run(fake, "gamma");
  EXPECT_EQ(other.error()->code, "skill_not_found");
  EXPECT_TRUE(other.available_skills().empty()) << "no scan for a provider that is not local";

  // Only the skill without frontmatter is left, so the scan succeeds and finds nothing to offer.
  // That keeps skill_not_found, unlike a scan that itself fails.
  fs::remove_all(root_ + "/alpha");
  const SkillLoadResult alone = run(local, "gamma");
  EXPECT_EQ(alone.error()->code, "skill_not_found") << "no other skill: the code stays";
  EXPECT_TRUE(alone.available_skills().empty());
}

// The root holds two entries and the limit allows one. The public code and message change to
// load_failed, while loader_code and detail still describe the original failure, not the limit the
// scan ran into.
TEST_F(ResultEntryTest, FailedSuggestionScanGivesLoadFailedWithTheLoadersCode) {
  skill("alpha");
  skill("beta");
  LocalSkillProvider provider;
  // The load fails before it lists the root; the scan then exceeds the limit.
  const SkillLoadResult result = run(provider, "gamma", {.limits = LoadLimits{.max_skill_root_scan_entries = 1}});
  ASSERT_TRUE(result.error());
  EXPECT_EQ(result.error()->code, "load_failed");
  EXPECT_EQ(result.error()->message, "Skill loading failed.");
  EXPECT_EQ(result.error()->loader_code, "missing_file");
  EXPECT_EQ(result.error()->detail, "Skill directory not found: " + root_ + "/gamma");
  EXPECT_TRUE(result.available_skills().empty());
}

TEST_F(ResultEntryTest, CancellationPropagatesInsteadOfAResult) {
  FakeProvider provider;
  provider.wait_forever = true;
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool produced = false;
  const SkillLocatorData loc = locator("x");
  auto body = [&]() -> asio::awaitable<void> {
    SkillLoadResult r = co_await load_skill_result(provider, loc);
    produced = true;
  };
  // Binding the slot links the signal to the spawned coroutine and so to the operation it is
  // waiting on. The signal is declared before the spawn and must outlive it.
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { error = e; }));
  // Runs the coroutine up to its timer without blocking, so that the signal finds a wait to
  // cancel. The pending timer keeps the context from stopping, which is why run() below needs no
  // restart().
  io.poll();
  // Coroutines started with co_spawn react only to terminal cancellation unless they change their
  // cancellation state, so a weaker type would leave the timer running for its hour.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_FALSE(produced);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// ---- completion tokens -------------------------------------------------------

// The awaitable works with asio's standard completion tokens as it stands:
// they build a default result beside the exception of a load that failed.
TEST_F(ResultEntryTest, WorksWithAsiosStandardCompletionTokens) {
  skill("alpha");
  LocalSkillProvider provider;
  const SkillLocatorData loc = locator("alpha");
  asio::io_context io;
  // Nothing runs until io.run(). The future must be read after it, because get() on this same
  // thread would otherwise block for good.
  std::future<SkillLoadResult> future = asio::co_spawn(io, load_skill_result(provider, loc), asio::use_future);
  std::optional<SkillLoadResult> called;
  asio::co_spawn(io, load_skill_result(provider, loc), [&](std::exception_ptr error, SkillLoadResult result) {
    EXPECT_FALSE(error);
    called.emplace(std::move(result));
  });
  asio::co_spawn(io, load_skill_result(provider, loc), asio::detached);
  io.run();
  EXPECT_EQ(future.get().status(), "ok");
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ(called->name(), "alpha");

  FakeProvider refused;
  refused.document = std::make_shared<SkillDocumentData>();  // no provenance: load_skill_result throws
  std::future<SkillLoadResult> failing = asio::co_spawn(io, load_skill_result(refused, loc), asio::use_future);
  std::optional<SkillLoadResult> beside;
  asio::co_spawn(io, load_skill_result(refused, loc), [&](std::exception_ptr error, SkillLoadResult result) {
    EXPECT_TRUE(error);
    beside.emplace(std::move(result));
  });
  // The first run() ended for lack of work and left the context stopped. Without restart() the
  // next run() would return at once and failing.get() would wait forever.
  io.restart();
  io.run();
  EXPECT_THROW(failing.get(), std::invalid_argument);
  // The handler is called on failure too, with an error and a value together, so a caller has to
  // test the error before using the result.
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(*beside, SkillLoadResult()) << "the value beside a failure is the default one";
}

// What the default result is: a failed load that names no skill, whose wire
// form and model text are those of any failed load.
TEST(SkillLoadResultTest, DefaultIsAFailedLoadThatNamesNoSkill) {
  const SkillLoadResult result;
  EXPECT_EQ(result.status(), "error");
  EXPECT_EQ(result.contract_version(), "2.0");
  EXPECT_EQ(result.name(), "");
  ASSERT_TRUE(result.error().has_value());
  // The expected value sets only code and message, leaving loader_code and detail at their
  // defaults, as no loader has run.
  EXPECT_EQ(*result.error(), (SkillLoadErrorInfo{.code = "load_failed", .message = "Skill loading failed."}));
  EXPECT_EQ(result.document(), nullptr);
  // Builds a second result from the first one's fields through the ordinary constructor. The
  // default one must survive that and give the same wire form.
  EXPECT_EQ(result.to_wire(), SkillLoadResult(result.fields()).to_wire()) << "it passes the constructor's checks";
  EXPECT_EQ(result.to_wire()["error"]["code"], "load_failed");
}

}  // namespace
}  // namespace quor_skill::loader
