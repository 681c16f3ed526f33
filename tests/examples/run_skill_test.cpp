// The example host run_skill as a program: its usage errors, the failure
// stream of a skill that does not exist, and the exit when bubblewrap cannot
// run, each run from another working directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "host_process.hpp"
#include "quor_skill/sandbox/probe.hpp"
#include "run_output.hpp"

namespace quor_skill::testing {
namespace {

const std::string SKILLS = std::string(QUOR_SKILL_SOURCE_DIR) + "/examples/skills";

// Takes args by value, so putting the program's path in front leaves the caller's table unchanged.
HostProcess::Exit run_host(std::vector<std::string> args, const TempDir& cwd) {
  args.insert(args.begin(), RUN_SKILL_PROGRAM);
  HostProcess host(std::move(args), {.cwd = cwd.path()});
  return host.wait();
}

// Runs each wrong command line and expects exit code 2, an empty stdout and the usage text on
// stderr. The secret stands where a user could misplace a key: after an unknown option, as the
// model name and as the name of the key's variable. In none of these may stderr repeat it.
TEST(RunSkillHost, UsageErrorsExitTwoWithoutEchoingArguments) {
  const TempDir cwd("run-skill-usage");
  const std::string secret = "sk-usage-secret-4711";
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{}, "no SOURCE and REF"},
      {{SKILLS}, "REF missing"},
      {{SKILLS, "word-count", "extra"}, "one positional argument too many"},
      {{"--api-key", secret, SKILLS, "word-count"}, "an unknown option, with a key after it"},
      {{SKILLS, "word-count", "--query"}, "an option without its value"},
      {{"--base-url", "http://127.0.0.1:9/v1", SKILLS, "word-count"}, "--base-url without --model"},
      {{"--model", secret, SKILLS, "word-count"}, "--model without --base-url"},
      {{"--api-key-env", secret, SKILLS, "word-count"}, "--api-key-env without --base-url"},
      {{"--script", "x.json", "--base-url", "http://127.0.0.1:9/v1", "--model", "m", SKILLS, "word-count"},
       "--script with --base-url"},
      {{"--query", "", SKILLS, "word-count"}, "an empty query, which the request schema refuses"},
      {{"--allow", "Not An Id", SKILLS, "word-count"}, "a capability id the request schema refuses"},
  };
  for (const auto& c : cases) {
    const HostProcess::Exit exit = run_host(c.args, cwd);
    EXPECT_EQ(exit.status, 2) << c.why;
    EXPECT_EQ(exit.out, "") << c.why;
    EXPECT_NE(exit.err.find("usage: run_skill"), std::string::npos) << c.why;
    EXPECT_EQ(exit.err.find(secret), std::string::npos) << c.why << ": " << exit.err;
  }
}

TEST(RunSkillHost, MissingSkillGivesTheFailureStreamAndExitOne) {
  // Without a usable sandbox the host exits with 3 before it looks for the skill, so the status 1
  // expected here could not be reached.
  if (const auto probe = sandbox::bubblewrap_usable(); !probe.usable) GTEST_SKIP() << probe.reason;
  const TempDir cwd("run-skill-missing");
  const HostProcess::Exit exit = run_host({SKILLS, "no-such-skill"}, cwd);
  EXPECT_EQ(exit.status, 1) << exit.err;
  const RunOutput run = parse_run_output(exit.out);
  EXPECT_EQ(run.types(), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.error"}));
  // The EXPECT above does not stop the test on a mismatch, so the size is asserted before events
  // are indexed.
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].at("metadata").at("caller_kind"), "other");
  EXPECT_EQ(run.events[1].at("value").at("result"), run.result);
  EXPECT_EQ(run.result.at("status"), "failed");
  EXPECT_EQ(run.result.at("error").at("code"), "skill_not_found");
}

TEST(RunSkillHost, UnusableSandboxExitsThreeWithTheProbesReason) {
  // A private mount namespace in which bwrap is a program that fails.
  const TempDir cwd("run-skill-no-sandbox");
  // Private propagation keeps the bind mount made inside the namespace from spreading to the
  // system's own mounts.
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  std::vector<std::string> probe = unshare;
  probe.insert(probe.end(), {"/bin/sh", "-c", "mount --bind /usr/bin/false /usr/bin/bwrap"});
  // A trial run of the mount alone, so that missing rights lead to a skip. Its mount vanishes with
  // its namespace, which is why the real command below mounts again.
  if (HostProcess(probe, {.cwd = cwd.path()}).wait().status != 0) {
    GTEST_SKIP() << "no private mount namespace here to hide bubblewrap in";
  }
  std::vector<std::string> args = unshare;
  // The words after the script become its $0, $1 and $2: the program, SKILLS and "word-count".
  // exec replaces the shell, so status and streams are the host's own, and && keeps the host from
  // starting when the mount fails.
  args.insert(args.end(), {"/bin/sh", "-c", "mount --bind /usr/bin/false /usr/bin/bwrap && exec \"$0\" \"$@\"",
                           RUN_SKILL_PROGRAM, SKILLS, "word-count"});
  const HostProcess::Exit exit = HostProcess(args, {.cwd = cwd.path()}).wait();
  EXPECT_EQ(exit.status, 3) << exit.err;
  EXPECT_EQ(exit.out, "");
  const std::string said = "run_skill: the bubblewrap sandbox cannot run here: ";
  ASSERT_TRUE(exit.err.starts_with(said)) << exit.err;
  // The extra 1 leaves room for a closing line feed, so a message that ends right after the prefix
  // does not pass.
  EXPECT_GT(exit.err.size(), said.size() + 1) << "the probe's reason is missing";
}

}  // namespace
}  // namespace quor_skill::testing
