/*
 * Checks a bounded store of yes/no verdicts keyed by kind, capability id and exact JSON value,
 * first by itself and then through whole executor runs. A lookup has three outcomes: nullopt for
 * nothing known, or a remembered true or false, so a refusal is remembered just as an approval is.
 * The direct tests cover eviction, what counts as the same value, and use from several threads.
 * The last test builds a new model, tool runtime and executor for each run, so whatever carries
 * over between its steps lives outside those objects, and the steps depend on their order.
 */
#include "executor/engine/verdict_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "executor/run_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using contracts::TerminalStatus;

constexpr VerdictKind DESCRIPTOR = VerdictKind::DESCRIPTOR;

TEST(VerdictMemory, DropsTheLeastRecentlyUsedBeyondItsBounds) {
  const Json value = Json{{"a", 1}};
  // The byte limit of 1048576 is far out of reach here, so the limit of two entries alone decides
  // what is dropped.
  VerdictMemory by_count(2, 1 << 20);
  by_count.remember(DESCRIPTOR, "a", value, true);
  by_count.remember(DESCRIPTOR, "b", value, false);
  // This lookup is a step of the scenario as well as a check: without it "a" would be the oldest
  // entry, and remembering "c" would drop it instead of "b".
  EXPECT_EQ(by_count.find(DESCRIPTOR, "a", value), true);  // now the most recent
  by_count.remember(DESCRIPTOR, "c", value, true);
  EXPECT_EQ(by_count.find(DESCRIPTOR, "b", value), std::nullopt);
  EXPECT_EQ(by_count.find(DESCRIPTOR, "a", value), true);
  EXPECT_EQ(by_count.find(DESCRIPTOR, "c", value), true);
  EXPECT_EQ(by_count.size(), 2u);

  // Keys hold the value's strings: three of 1000 bytes pass 3000 bytes.
  const Json large = Json{{"text", std::string(1000, 'x')}};
  // Here the limit of 100 entries is out of reach and the bytes decide: two entries of a little
  // over 1000 bytes fit into 3000, a third does not.
  VerdictMemory by_bytes(100, 3000);
  by_bytes.remember(DESCRIPTOR, "a", large, true);
  by_bytes.remember(DESCRIPTOR, "b", large, true);
  by_bytes.remember(DESCRIPTOR, "c", large, false);  // over the bytes: the oldest goes
  EXPECT_EQ(by_bytes.find(DESCRIPTOR, "a", large), std::nullopt);
  EXPECT_EQ(by_bytes.find(DESCRIPTOR, "b", large), true);
  EXPECT_EQ(by_bytes.find(DESCRIPTOR, "c", large), false);
  const Json too_large = Json{{"text", std::string(4000, 'x')}};
  // An entry that could not fit even alone must not push the others out in vain: "b" and "c" stay,
  // and the size below is still 2.
  by_bytes.remember(DESCRIPTOR, "d", too_large, true);  // larger than the whole memory
  EXPECT_EQ(by_bytes.find(DESCRIPTOR, "d", too_large), std::nullopt);
  EXPECT_EQ(by_bytes.size(), 2u);
}

// A verdict is found only for a value identical to the one it was given,
// under its kind and capability id.
TEST(VerdictMemory, FindsAVerdictOnlyForTheIdenticalValue) {
  VerdictMemory memory(16, 1 << 20);
  // The member order has to survive parsing. With a JSON type that sorts its members, the first of
  // the variants below would be this same value.
  const Json value = Json::parse(R"({"a":1,"b":"\u00e9","c":[1.5,null]})");
  memory.remember(DESCRIPTOR, "caller.read@1", value, true);
  // The value is parsed a second time, so the match rests on content and not on the same object
  // being passed.
  EXPECT_EQ(memory.find(DESCRIPTOR, "caller.read@1", Json::parse(R"({"a":1,"b":"\u00e9","c":[1.5,null]})")), true);
  // Each variant departs from the value in one respect. Equality of the JSON library is too loose
  // for this, since it takes 1 and 1.0 as equal.
  const std::pair<Json, const char*> others[] = {
      {Json::parse(R"({"b":"\u00e9","a":1,"c":[1.5,null]})"), "member order"},
      {Json::parse(R"({"a":1.0,"b":"\u00e9","c":[1.5,null]})"), "number kind"},
      {Json::parse(R"({"a":true,"b":"\u00e9","c":[1.5,null]})"), "a boolean for a number"},
      {Json::parse(R"({"a":1,"b":"e","c":[1.5,null]})"), "a string"},
      {Json::parse(R"({"a":1,"b":"\u00e9","c":[1.5]})"), "an array's length"},
      {Json::parse(R"({"a":1,"b":"\u00e9","c":[1.5,null],"d":0})"), "one more member"},
      {Json::parse(R"({"a":1,"b":"\u00e9","c":[[1.5],null]})"), "a level deeper"},
  };
  for (const auto& [other, why] : others) EXPECT_EQ(memory.find(DESCRIPTOR, "caller.read@1", other), std::nullopt) << why;
  EXPECT_EQ(memory.find(VerdictKind::ADVERTISED_SCHEMA, "caller.read@1", value), std::nullopt) << "another check";
  EXPECT_EQ(memory.find(DESCRIPTOR, "caller.read@2", value), std::nullopt) << "another capability";
  // The reordered value now gets the opposite verdict under the same kind and id. Both entries
  // must live side by side, or one lookup below would return the other's answer.
  memory.remember(DESCRIPTOR, "caller.read@1", others[0].first, false);
  EXPECT_EQ(memory.find(DESCRIPTOR, "caller.read@1", others[0].first), false);
  EXPECT_EQ(memory.find(DESCRIPTOR, "caller.read@1", value), true) << "each value keeps its own verdict";
  const Json zero = Json{{"a", 0.0}};
  memory.remember(DESCRIPTOR, "z", zero, true);
  // The two zeros compare equal as doubles, so a key built on numeric comparison would mix them
  // up; the sign has to be part of it.
  EXPECT_EQ(memory.find(DESCRIPTOR, "z", Json{{"a", -0.0}}), std::nullopt) << "0.0 and -0.0 are not identical";
  EXPECT_EQ(memory.find(DESCRIPTOR, "z", Json{{"a", 0}}), std::nullopt) << "nor 0.0 and 0";
  // Strings that would run together without their lengths.
  memory.remember(DESCRIPTOR, "s", Json::array({"ab", "c"}), true);
  // Joined without lengths, both arrays would read "abc".
  EXPECT_EQ(memory.find(DESCRIPTOR, "s", Json::array({"a", "bc"})), std::nullopt);
  EXPECT_EQ(memory.find(DESCRIPTOR, "s", Json{{"ab", "c"}}), std::nullopt) << "an object is not an array";
  // A NaN is unequal even to itself. Its verdict is therefore not found again, and such a value
  // would be checked anew each time.
  const Json with_nan = Json{{"a", std::nan("")}};
  memory.remember(DESCRIPTOR, "x", with_nan, true);
  EXPECT_EQ(memory.find(DESCRIPTOR, "x", with_nan), std::nullopt) << "a NaN is identical to nothing";
}

// Many threads finding and remembering in one small memory at once (run
// under ThreadSanitizer): every verdict found is the one remembered.
TEST(VerdictMemory, IsSharedByThreads) {
  // There is room for 64 of the 100 ids in use, so entries are evicted while other threads look
  // them up.
  VerdictMemory memory(64, 1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memory, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 100 share no factor, so each thread passes through all 100 ids every 100 rounds,
        // starting at its own offset. Thread 3 in round 10 gets 73, which is odd, so its verdict
        // is false.
        const int n = (i * 7 + t) % 100;
        const std::string id = std::to_string(n);
        const Json value = Json{{"n", n}};
        // The condition tests whether a verdict is known, not what it says: a remembered false
        // also enters this branch.
        if (const auto known = memory.find(DESCRIPTOR, id, value)) {
          EXPECT_EQ(*known, n % 2 == 0);
        } else {
          // Two threads may miss the same id and both remember it. The verdict follows from n
          // alone, so it does not matter who comes last.
          memory.remember(DESCRIPTOR, id, value, n % 2 == 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(memory.size(), 64u);
}

// Runs share their verdicts, keyed by exact content: a descriptor or schema
// that changes between runs is checked anew, so a verdict remembered for one
// content never admits another, and one that becomes valid is admitted.
TEST(VerdictMemory, RunsRememberVerdictsOnlyForTheContentChecked) {
  // Runs the executor once on fresh objects, with setup altering the tools before the run starts,
  // and reduces the result to the error message or "admitted".
  const auto go = [](const std::function<void(ScriptedTools&)>& setup) {
    asio::io_context io;
    auto model = std::make_shared<ScriptedModel>();
    // One text turn is enough for an admitted run to finish without calling a tool.
    model->turns.push_back(ScriptedModel::text("done"));
    auto tools = std::make_shared<ScriptedTools>();
    setup(*tools);
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    const auto items = run_to_end(io, stream);
    const SkillRunResultData& result = result_of(items);
    return result.error ? result.error->message : std::string("admitted");
  };
  const std::string INVALID_DESCRIPTOR = "The capability registry returned an invalid descriptor.";
  const std::string INCOMPLETE = "The capability registry returned incomplete schemas.";
  const auto valid = [](ScriptedTools&) {};
  // A caller capability may not require the sandbox; the digest still holds.
  const auto sandboxed = [](ScriptedTools& tools) {
    tools.descriptors["caller.read@1"]["effects"]["sandbox"] = "required";
  };
  const auto other_id = [](ScriptedTools& tools) {
    // The same content asked for under another id: its capability_id differs.
    Json descriptor = tools.descriptors["caller.read@1"];
    tools.descriptors.clear();
    tools.descriptors["caller.read@1"] = caller_descriptor("other");
    tools.descriptors["caller.read@1"]["name"] = "read";
    // The hook runs after this setup function has returned, so it captures its own copy of the
    // original descriptor. The advertised schema thus stays the valid one, and the refusal comes
    // from the descriptor.
    tools.schemas_hook = [descriptor](const auto&) { return Json{{"caller.read@1", advertised(descriptor)}}; };
  };
  const auto bad_schema_digest = [](ScriptedTools& tools) {
    Json schema = advertised(tools.descriptors["caller.read@1"]);
    // 64 hex digits have the form of a SHA-256 digest, but they do not match the schemas.
    schema["schema_sha256"] = std::string(64, 'a');
    tools.schemas_hook = [schema](const auto&) { return Json{{"caller.read@1", schema}}; };
  };
  struct Step {
    std::function<void(ScriptedTools&)> setup;
    std::string outcome;
    const char* why;
  };
  // The order is part of the test: the valid content comes back after each kind of refusal, to
  // show that a refusal of other content under the same id does not stick to it.
  const Step steps[] = {
      {valid, "admitted", "checked and remembered"},
      {valid, "admitted", "remembered"},
      {sandboxed, INVALID_DESCRIPTOR, "a changed descriptor is checked anew"},
      {sandboxed, INVALID_DESCRIPTOR, "and its own verdict remembered"},
      {valid, "admitted", "the first verdict still stands for the first content"},
      {other_id, INVALID_DESCRIPTOR, "a verdict is the capability id's"},
      {bad_schema_digest, INCOMPLETE, "a changed schema is checked anew"},
      {valid, "admitted", "and the valid schema is still admitted"},
  };
  for (const Step& step : steps) EXPECT_EQ(go(step.setup), step.outcome) << step.why;
}

}  // namespace
}  // namespace quor_skill::executor::engine
