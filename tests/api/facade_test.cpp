/*
 * Takes the facade from a skill path to a built request, and from there to a run whose items are
 * read to the end. Relative paths depend on the working directory, so the request test enters a
 * temporary tree first, while the run tests pass paths built from their own tree. A run can end in
 * two ways, and the drained record keeps them apart: a result as the last item, or an exception
 * thrown out of the stream. OPENAI_API_KEY is fixed for the length of a run test, so the machine's
 * own setting cannot change the outcome.
 */
#include "quor_skill/api/facade.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/scoped_env.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/support/percent_encoding.hpp"

namespace quor_skill::api {
namespace {

using executor::contracts::TerminalStatus;
using quor_skill::testing::ScopedEnv;
using quor_skill::testing::TempDir;
using quor_skill::testing::write_file;

// Declare it after the TempDir it enters: locals are destroyed in reverse order, so the process
// leaves the tree before the TempDir object goes.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

struct OtherRouteSkill : QuorSkillFacade<OtherRouteSkill> {
  static constexpr std::string_view default_model_id = "other/x";
};

struct Drained {
  std::vector<RunItem> items;
  std::exception_ptr error;
};

// Items read before a failure stay in the result beside the error. The coroutine lambda reaches
// its captures through its closure object, so `consume` has to stay alive until io.run() returns.
Drained drain(RunStream stream) {
  Drained out;
  asio::io_context io;
  auto shared = std::make_shared<RunStream>(std::move(stream));
  auto consume = [&out, shared]() -> asio::awaitable<void> {
    for (;;) {
      auto step = shared->next();
      std::optional<RunItem> item = co_await std::move(step);
      if (!item) break;
      out.items.push_back(std::move(*item));
    }
  };
  // A run that ends normally hands over a null exception_ptr, so `error` tests false.
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) { out.error = e; });
  io.run();
  return out;
}

const char* SKILL_TEXT = "---\nname: demo\ndescription: A demo skill.\n---\n# Demo\n";

TEST(QuorSkill, BuildsADirectRequestWithAFreshIdAndNoCapabilities) {
  TempDir tmp("quor-facade");
  write_file(tmp.path("skills/demo/SKILL.md"), SKILL_TEXT);
  std::filesystem::create_directories(tmp.path("skills/..."));
  InDirectory here(tmp.path());

  const PublicRunRequest first = QuorSkill::request("skills/demo/", "Hi");
  const PublicRunRequest second = QuorSkill::request("skills/demo", "Hi");
  EXPECT_EQ(first.skill_ref(), "demo");
  EXPECT_EQ(first.skill_source(), file_uri(tmp.path("skills")));
  EXPECT_EQ(first.caller_kind(), "direct");
  EXPECT_EQ(first.model_id(), "openai/gpt-5.6-luna");
  EXPECT_TRUE(first.allowed_tools().empty());
  EXPECT_EQ(first.query(), "Hi");
  EXPECT_NE(first.request_id(), second.request_id());
  for (const PublicRunRequest* r : {&first, &second}) {
    // The 11 characters of "quor-skill-" and 32 hex digits make 43; the digits alone serve as the
    // correlation id.
    ASSERT_EQ(r->request_id().size(), 11u + 32u);
    EXPECT_EQ(r->request_id().substr(0, 11), "quor-skill-");
    EXPECT_EQ(r->correlation_id(), r->request_id().substr(11));
    EXPECT_EQ(r->correlation_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(QuorSkill::request("skills/...", "Hi").skill_ref(), "...");
  EXPECT_EQ(OtherRouteSkill::request("skills/demo", "Hi").model_id(), "other/x");
  EXPECT_THROW(QuorSkill::request("/", "Hi"), ContractError);  // the empty ref fails the schema
  // The exception leaves the call itself, before there is a stream to drain.
  EXPECT_THROW(QuorSkill::run("./", "Hi"), std::invalid_argument);
  EXPECT_THROW(QuorSkill::run("a/../b", "Hi"), std::invalid_argument);
}

TEST(QuorSkill, RunsOnDefaultDependenciesWithoutAKey) {
  TempDir tmp("quor-facade");
  write_file(tmp.path("skills/demo/SKILL.md"), SKILL_TEXT);
  const ScopedEnv no_key("OPENAI_API_KEY", nullptr);

  // With neither a skill nor a key, the missing skill is what gets reported, as a result and not
  // as an exception.
  RunStream missing = QuorSkill::run(tmp.path("skills/absent"), "Hi");
  const Drained failed = drain(std::move(missing));
  ASSERT_FALSE(failed.error);
  ASSERT_EQ(failed.items.size(), 3u);
  const auto& result = std::get<SkillRunResult>(failed.items[2]);
  EXPECT_EQ(result.status, TerminalStatus::FAILED);
  EXPECT_EQ(result.error->code, "skill_not_found");

  const Drained no_model = drain(QuorSkill::run(tmp.path("skills/demo"), "Hi"));
  EXPECT_TRUE(no_model.items.empty());
  EXPECT_THROW(std::rethrow_exception(no_model.error), MissingModelError);
}

TEST(QuorSkill, ADerivedFacadeWithAnotherProviderGetsProviderUnavailable) {
  TempDir tmp("quor-facade");
  write_file(tmp.path("skills/demo/SKILL.md"), SKILL_TEXT);
  const ScopedEnv key("OPENAI_API_KEY", "sk-test-not-real");
  // A key is present here, so the failure comes from the "other" route and not from a missing key.
  const Drained run = drain(OtherRouteSkill::run(tmp.path("skills/demo"), "Hi"));
  ASSERT_FALSE(run.error);
  ASSERT_EQ(run.items.size(), 3u);
  EXPECT_EQ(std::get<SkillRunResult>(run.items[2]).error->code, "provider_unavailable");
}

}  // namespace
}  // namespace quor_skill::api
