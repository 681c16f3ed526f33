// Session preparation and resource staging on real skill trees (loaded by
// the LocalSkillProvider) and real sandboxes of both kinds.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/capturing_sink.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/support/async_event.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "sandbox/fixture.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::testing {
namespace {

namespace fs = std::filesystem;
using executor::contracts::CancellationTokenProtocol;
using executor::contracts::CancellationTokenView;
using loader::ResourceEntry;
using loader::SkillDocumentData;
using workspace::SandboxedWorkspaceRuntime;
using workspace::detail::RuntimeAccess;
using workspace::WorkspaceExecutionError;
using workspace::WorkspacePolicy;
using workspace::detail::CallScope;

// The name in the front matter is the same as the skill directory and as the ref that load() asks
// for.
constexpr const char* SKILL_MD =
    "---\n"
    "name: my-skill\n"
    "description: Turns notes into a report.\n"
    "---\n"
    "# Report\n";

// A cancellation token that a test fires by hand. The polled form and the awaited form read the
// same event, so one set() is seen both by code that checks between steps and by code that is
// racing a running step.
class Token : public CancellationTokenProtocol {
 public:
  bool is_set() override { return event_.is_set(); }
  asio::awaitable<bool> wait() override {
    auto op = event_.wait();
    co_return co_await std::move(op);
  }
  void set() { event_.set(); }

 private:
  AsyncEvent event_;
};

// What the primitives were asked to do, and hooks to slow them down.
struct PrimitiveLog {
  // Counted as the wrapper starts, before the real primitive runs, so a write that later fails is
  // counted too.
  int writes = 0;
  // Staging issues one hash command for each resource, which makes this a count of verified or
  // attempted resources as long as a test only prepares.
  int commands = 0;
  bool slow_commands = false;                 // run a long sleep in place of each command
  // Set at the start of each command and never cleared, so a waiter that arrives late still
  // passes. It is shared because a detached coroutine holds on to it as well.
  std::shared_ptr<AsyncEvent> command_entered = std::make_shared<AsyncEvent>();
  // Runs after the real write has returned and before the runtime receives its result, which is
  // the gap where a test can alter the staged copy or fire a token. A write that throws does not
  // get here.
  std::function<void(const workspace::Transport&, const workspace::WriteArgs&)> after_write;
};

// Each test runs on a real runtime that is built on first use by runtime(). A call goes from
// failure() or prepare() through the runtime to the counting wrappers and on to the real
// primitives, while the backend wrapper counts creations and terminations. Every run that
// prepare() starts is noted in runs_, so that TearDown can clean up and then check that no child
// process or descriptor was left behind.
class Preparation : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    // Counted before the io_context exists, because the context opens descriptors of its own.
    // TearDown destroys the context before it counts again, so the two numbers can be compared.
    descriptors_before_ = open_descriptor_count();
    io_.emplace();
    write_file(skill_dir() + "/SKILL.md", SKILL_MD);
  }

  // The order matters: runs are cleaned up through the runtime first, then each sandbox is torn
  // down directly, then the objects go, and only then are processes and descriptors counted.
  void TearDown() override {
    if (runtime_) {
      for (const auto& [request_id, owner] : runs_) {
        // Tests leave runs in refused, tombstoned or closing states, so a cleanup may throw. The
        // error is dropped so that the remaining runs and sandboxes are still dealt with.
        try {
          auto op = RuntimeAccess::state(*runtime_)->cleanup(request_id, owner);
          run_on(*io_, std::move(op));
        } catch (const std::exception&) {
        }
      }
      // This reaches sandboxes that no session holds any more, for example after a cancelled
      // staging. A sandbox the runtime already closed is torn down a second time here, so teardown
      // has to bear being repeated.
      for (const auto& sandbox : backend_->sandboxes) {
        if (auto own = std::dynamic_pointer_cast<workspace::PrimitiveSandbox>(sandbox)) run_on(*io_, own->teardown());
      }
    }
    // The io_context goes last, so whatever the runtime and the backend still hold is destroyed
    // while the context exists.
    runtime_.reset();
    backend_.reset();
    io_.reset();
    // A skipped test may have left SetUp before the descriptors were counted, and the comparison
    // would then be against the initial 0.
    if (IsSkipped()) return;
    EXPECT_FALSE(has_zombie_child());
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
  }

  std::string skill_dir() const { return tmp_.path("skills/my-skill"); }
  // Writes the host file, not the staged copy. Calling it again after load() makes the file differ
  // from the size and hash in the document, which is how tests simulate a changed skill.
  void resource(const std::string& path, const std::string& data) const { write_file(skill_dir() + "/" + path, data); }

  // Reads the tree as it is at this moment. The returned document keeps the sizes and hashes of
  // that moment, and later staging is checked against them.
  std::shared_ptr<const SkillDocumentData> load() const {
    return loader::LocalSkillProvider().load_sync({.source = "file://" + tmp_.path("skills"), .ref = "my-skill"});
  }

  // A document whose resources are given by hand (sizes and paths the
  // Loader would refuse), over the same skill directory.
  std::shared_ptr<const SkillDocumentData> document(std::vector<ResourceEntry> resources) const {
    // load() hands out a const document, so a copy is made and only its resource list is replaced.
    auto doc = std::make_shared<SkillDocumentData>(*load());
    doc->resources = std::move(resources);
    return doc;
  }

  // Builds the runtime on the first call and returns the same one afterwards. A factory therefore
  // has to be given on the first call; on a later call the argument is ignored.
  SandboxedWorkspaceRuntime& runtime(std::function<std::shared_ptr<workspace::SandboxBackend>()> factory = nullptr) {
    if (runtime_) return *runtime_;
    // Made even when a factory is given, so that TearDown can walk backend_->sandboxes without a
    // null check. In that case the runtime does not use this backend and its counters stay at
    // zero.
    backend_ = std::make_shared<CountingBackend>(make_backend(GetParam()));
    auto [write, command] = workspace::public_quor_sandbox_primitives();
    // The wrappers capture this local copy of the pointer and not the fixture, so the log lives as
    // long as the runtime's primitives do.
    auto log = log_;
    workspace::RuntimeOptions options;
    // The captures of a coroutine lambda live in the closure and not in the coroutine frame. The
    // stored function therefore has to outlive any write it has started.
    options.write_primitive = [log, write](workspace::Transport transport,
                                           workspace::WriteArgs args) -> asio::awaitable<Json> {
      ++log->writes;
      // Transport and arguments are passed on as copies, because after_write needs them once the
      // write is done.
      auto op = write(transport, args);
      Json result = co_await std::move(op);
      if (log->after_write) log->after_write(transport, args);
      co_return result;
    };
    options.command_primitive = [log, command](workspace::Transport transport, std::vector<std::string> argv,
                                               workspace::CommandArgs args) -> asio::awaitable<Json> {
      ++log->commands;
      // Only the argument vector is swapped. The real primitive still starts a real process under
      // the original arguments, so cancelling it takes the same path as cancelling a hash command.
      if (log->slow_commands) argv = {"python3", "-c", "import time; time.sleep(60)"};
      // Set before the real command is started, so a waiter learns that a command is due, not that
      // its process already runs.
      log->command_entered->set();
      auto op = command(transport, std::move(argv), std::move(args));
      co_return co_await std::move(op);
    };
    // With a factory the backend is obtained only when the runtime asks for it; without one the
    // counting backend is known from the start.
    if (factory) {
      runtime_ = std::make_shared<SandboxedWorkspaceRuntime>(std::move(factory), std::move(options));
    } else {
      runtime_ = std::make_shared<SandboxedWorkspaceRuntime>(backend_, std::move(options));
    }
    return *runtime_;
  }

  // The clock starts when the scope is built, so a scope should be made right before its call.
  // Each default argument makes a new policy object, so repeated calls compare equal policies and
  // not the same one. A remaining time of 0.0 stands for a spent budget.
  static CallScope scope(WorkspacePolicy policy = WorkspacePolicy(), double remaining = 60.0,
                         std::shared_ptr<Token> token = nullptr) {
    return CallScope{.policy = std::move(policy),
                     .started = monotonic_seconds(),
                     .remaining_timeout = remaining,
                     .cancellation_token = token ? std::make_shared<CancellationTokenView>(token) : nullptr};
  }

  std::shared_ptr<workspace::detail::Session> prepare(std::shared_ptr<const SkillDocumentData> skill,
                                                     const std::string& request_id = "req-1",
                                                     CallScope call_scope = scope(),
                                                     executor::contracts::RunOwner owner = nullptr) {
    // Noted before the call, so a run whose preparation throws is still cleaned up. The same run
    // may be listed several times.
    runs_.emplace_back(request_id, owner);
    return run_on(*io_, runtime().prepare(std::move(skill), request_id, std::move(call_scope), owner));
  }

  // Runs `prepare` and returns the failure's code and message.
  std::pair<std::string, std::string> failure(std::shared_ptr<const SkillDocumentData> skill,
                                              const std::string& request_id = "req-1", CallScope call_scope = scope(),
                                              executor::contracts::RunOwner owner = nullptr) {
    // Only workspace errors are turned into a pair. A cancellation arrives as asio::system_error
    // and passes through, which is why the cancellation tests call prepare() with EXPECT_THROW.
    try {
      prepare(std::move(skill), request_id, std::move(call_scope), std::move(owner));
    } catch (const WorkspaceExecutionError& error) {
      return {error.code, error.message};
    }
    // An unexpected success gives an empty code, so it cannot match any expected refusal and shows
    // up as a readable mismatch.
    return {"", "prepared"};
  }

  // The index counts sandboxes in the backend's list, with the newest at the end. An index past
  // the end throws from at(). A sandbox that is not plain is taken for bubblewrap, the only other
  // kind the suite runs with.
  std::string sandbox_root(std::size_t index = 0) const {
    const auto& sandbox = backend_->sandboxes.at(index);
    if (auto plain = std::dynamic_pointer_cast<PlainSandbox>(sandbox)) return plain->root_path();
    return std::dynamic_pointer_cast<sandbox::BubblewrapSandbox>(sandbox)->root_path();
  }

  TempDir tmp_{"quor-prepare"};
  // Optional so that SetUp can create it after the first descriptor count and TearDown can destroy
  // it before the second.
  std::optional<asio::io_context> io_;
  std::shared_ptr<CountingBackend> backend_;
  std::shared_ptr<SandboxedWorkspaceRuntime> runtime_;
  std::shared_ptr<PrimitiveLog> log_ = std::make_shared<PrimitiveLog>();
  // Request id and owner together identify a run, and cleanup needs both.
  std::vector<std::pair<std::string, executor::contracts::RunOwner>> runs_;
  int descriptors_before_ = 0;
};

TEST_P(Preparation, StagesAndVerifiesEveryResourceAndReusesTheSession) {
  resource("scripts/build.py", "print('build')\n");
  resource("references/guide.md", "# Guide\n\nnon-ASCII: \xc3\xa9\n");
  const auto doc = load();
  ASSERT_EQ(doc->resources.size(), 2u);
  auto session = prepare(doc);
  EXPECT_TRUE(session->staged);
  // Sizes are in bytes, not characters. The guide has 9 bytes for the heading and blank line, 11
  // for the ASCII text, 2 for the accented letter and 1 for the newline, which makes 23.
  EXPECT_EQ(*session->file_sizes,
            (std::map<std::string, long long>{{"references/guide.md", 23}, {"scripts/build.py", 15}}));
  EXPECT_EQ(log_->writes, 2);
  EXPECT_EQ(log_->commands, 2);  // one hash per resource
  std::ifstream staged(sandbox_root() + "/scripts/build.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "print('build')\n");

  // Calls without an owner share the direct owner's session; an equal policy
  // (another object) reuses it without any sandbox work, even with no time left.
  auto again = prepare(doc, "req-1", scope(WorkspacePolicy(), 0.0));
  EXPECT_EQ(again, session);
  // The two writes and two commands of the first call are still the whole total, so the second
  // call staged and hashed nothing.
  EXPECT_EQ(log_->writes + log_->commands, 4);
  EXPECT_EQ(backend_->creations, 1);
}

TEST_P(Preparation, RefusesForeignClosingAndTombstonedRuns) {
  const auto doc = load();
  // The owner is compared by identity only, so any distinct allocation will do.
  const auto other_owner = std::make_shared<char>();
  prepare(doc, "req-1");
  auto& state = *RuntimeAccess::state(runtime());

  // The same request id under another owner is another run, while the next check keeps the owner
  // and changes the id. Each gets its own message.
  EXPECT_EQ(failure(doc, "req-1", scope(), other_owner),
            std::make_pair(std::string("workspace_busy"), std::string("The workspace is already in use by another run.")));
  EXPECT_EQ(failure(doc, "req-2"),
            std::make_pair(std::string("workspace_busy"), std::string("The workspace is already bound to another request.")));
  WorkspacePolicy changed(WorkspacePolicy::Fields{.max_files = 99});
  EXPECT_EQ(failure(doc, "req-1", scope(changed)),
            std::make_pair(std::string("workspace_policy_denied"), std::string("Workspace policy changed during a run.")));

  // The empty request id is refused before the lock, even while it is held.
  auto empty = [this, doc, &state]() -> asio::awaitable<std::string> {
    // The test holds the state's lock across the call. If the id were checked after taking the
    // lock, the coroutine would wait for itself and run_on would not return.
    auto lock = state.lock.lock();
    auto guard = co_await std::move(lock);
    try {
      auto op = runtime_->prepare(doc, "", scope());
      co_await std::move(op);
    } catch (const WorkspaceExecutionError& error) {
      co_return error.code + " " + error.message;
    }
    co_return "prepared";
  };
  EXPECT_EQ(run_on(*io_, empty()), "workspace_policy_denied Workspace request ID is invalid.");

  // A closing run is reported before its tombstone; a tombstoned run gets
  // its code while another run's session stands.
  const workspace::detail::RunKey closing{other_owner, "req-9"};
  // Both marks are planted by hand, so the order in which they are checked can be seen without
  // staging a real failure. The code stored for the tombstone is the one that the refusal must
  // repeat.
  state.closing_runs.insert(closing);
  state.invalidated_runs[closing] = "workspace_command_timeout";
  EXPECT_EQ(failure(doc, "req-9", scope(), other_owner),
            std::make_pair(std::string("workspace_busy"), std::string("The workspace is still finishing a prior run.")));
  // With the closing mark gone, the same call gets as far as the tombstone.
  state.closing_runs.clear();
  EXPECT_EQ(failure(doc, "req-9", scope(), other_owner),
            std::make_pair(std::string("workspace_command_timeout"),
                           std::string("The workspace session is no longer available.")));
  // failure() has noted req-9 for cleanup, so the planted tombstone is taken out before TearDown
  // gets to that run.
  state.invalidated_runs.clear();
}

TEST_P(Preparation, ASkillWithoutResourcesStagesWithoutACommand) {
  auto session = prepare(load());
  EXPECT_TRUE(session->staged);
  // The map exists even when it is empty, so readers may dereference file_sizes on any staged
  // session.
  EXPECT_TRUE(session->file_sizes->empty());
  EXPECT_EQ(log_->writes + log_->commands, 0);
}

// The files hold 4 and 6 bytes, 10 in total. Each refused row lowers a single limit to one below
// what the skill needs and leaves the others at their defaults, so only that limit can cause the
// refusal.
TEST_P(Preparation, LimitsAreInclusiveAndNothingIsWrittenBeyondThem) {
  resource("assets/a.txt", "aaaa");
  resource("assets/b.txt", "bbbbbb");
  const auto doc = load();
  struct Case {
    WorkspacePolicy::Fields fields;
    bool passes;
    std::string message;
    std::string why;
  };
  const Case cases[] = {
      {{.max_files = 2, .max_total_bytes = 10, .max_file_bytes = 6}, true, "", "exactly at every limit"},
      {{.max_files = 1}, false, "Skill resources exceed workspace policy.", "one resource too many"},
      {{.max_total_bytes = 9}, false, "Skill resources exceed workspace policy.", "one byte too many in total"},
      {{.max_file_bytes = 5}, false, "Staged file exceeds policy: assets/b.txt", "one byte too many in a file"},
  };
  int request = 0;
  for (const auto& c : cases) {
    const std::string id = "req-" + std::to_string(++request);
    // The counter runs on across the cases, so each case is judged by its difference.
    const int writes_before = log_->writes;
    const auto [code, message] = failure(doc, id, scope(WorkspacePolicy(c.fields)));
    if (c.passes) {
      EXPECT_EQ(message, "prepared") << c.why;
      // The session has to be released here, because the runtime is bound to one run at a time and
      // would answer the next id with workspace_busy.
      auto cleanup = RuntimeAccess::state(runtime())->cleanup(id, nullptr);
      run_on(*io_, std::move(cleanup));
    } else {
      EXPECT_EQ(code, "workspace_limit_exceeded") << c.why;
      EXPECT_EQ(message, c.message) << c.why;
      // Counts fail before anything is read; the file limit after a.txt was written.
      EXPECT_EQ(log_->writes - writes_before, c.message.rfind("Staged file", 0) == 0 ? 1 : 0) << c.why;
    }
  }
}

// The document records 8 bytes of "original". The replacements have 13, 4 and 8 bytes, so the last
// one can only be found by comparing content, yet all three must give the same error.
TEST_P(Preparation, AChangedHostFileClosesTheSessionOnce) {
  resource("assets/data.txt", "original");
  const auto doc = load();
  const struct {
    std::string content;
    std::string why;
  } cases[] = {{"original plus", "grown"}, {"orig", "shrunk"}, {"ORIGINAL", "same size, other bytes"}};
  int request = 0;
  for (const auto& c : cases) {
    resource("assets/data.txt", c.content);
    // The backend is created by the first prepare, so before the first case there is nothing to
    // read.
    const int terminations = backend_ ? backend_->terminations : 0;
    EXPECT_EQ(failure(doc, "req-" + std::to_string(++request)),
              std::make_pair(std::string("workspace_hash_mismatch"), std::string("Staged content changed: assets/data.txt")))
        << c.why;
    EXPECT_EQ(backend_->terminations - terminations, 1) << c.why;
    // The newest sandbox belongs to the failed attempt, and its directory on the host must be gone
    // by the time the error arrives.
    EXPECT_FALSE(fs::exists(sandbox_root(backend_->sandboxes.size() - 1))) << c.why;
  }
  // The next call of a run stages a fresh sandbox, a new generation.
  resource("assets/data.txt", "original");
  // A copy of the number, taken before the next call raises it.
  const auto generation = RuntimeAccess::state(runtime())->next_generation;
  // req-1 already failed in the first case. A content mismatch closes the session but does not
  // tombstone the run, so the same id may try again.
  EXPECT_TRUE(prepare(doc, "req-1")->staged);
  EXPECT_EQ(RuntimeAccess::state(runtime())->next_generation, generation + 1);
}

TEST_P(Preparation, ReReadsThroughLinksInsideAndRefusesWhatLeavesTheSkill) {
  resource("assets/data.txt", "payload");
  resource("assets/copy.txt", "payload");
  const auto doc = load();
  TempDir outside("quor-outside");
  // The outside file has the recorded bytes, so its size and hash would match. Only its location
  // can lead to the refusal.
  write_file(outside.path("data.txt"), "payload");

  // A link to another file inside the skill is read through and verified.
  fs::remove(skill_dir() + "/assets/data.txt");
  // The relative target is resolved from the assets directory, so it names copy.txt next to the
  // link, which has the same bytes as the recorded file.
  fs::create_symlink("copy.txt", skill_dir() + "/assets/data.txt");
  EXPECT_TRUE(prepare(doc, "req-1")->staged);
  // Frees the runtime for req-2. The refused runs below need no such step, because a refused
  // preparation leaves no session bound.
  run_on(*io_, runtime().cleanup("req-1"));

  fs::remove(skill_dir() + "/assets/data.txt");
  fs::create_symlink(outside.path("data.txt"), skill_dir() + "/assets/data.txt");
  EXPECT_EQ(failure(doc, "req-2"), std::make_pair(std::string("workspace_path_denied"),
                                                  std::string("Invalid staged path: assets/data.txt")));
  fs::remove(skill_dir() + "/assets/data.txt");
  EXPECT_EQ(failure(doc, "req-3"), std::make_pair(std::string("workspace_path_denied"),
                                                  std::string("Invalid staged path: assets/data.txt")));
  fs::create_directory(skill_dir() + "/assets/data.txt");
  EXPECT_EQ(failure(doc, "req-4"), std::make_pair(std::string("workspace_path_denied"),
                                                  std::string("Invalid staged path: assets/data.txt")));
  // The FIFO mend: a FIFO is refused at once instead of blocking the loop.
  fs::remove(skill_dir() + "/assets/data.txt");
  // Stops the test if the FIFO could not be made. The path would then be missing, which gives the
  // same error, and the check below would pass without testing a FIFO.
  ASSERT_EQ(::mkfifo((skill_dir() + "/assets/data.txt").c_str(), 0644), 0);
  EXPECT_EQ(failure(doc, "req-5"), std::make_pair(std::string("workspace_path_denied"),
                                                  std::string("Invalid staged path: assets/data.txt")));
}

TEST_P(Preparation, AnOversizeRecordedSizeIsReportedOnlyForAFileInside) {
  resource("assets/data.txt", "payload");
  const std::string hash = sha256_hex("payload");
  const WorkspacePolicy small(WorkspacePolicy::Fields{.max_file_bytes = 3});
  // The recorded 7 bytes exceed the limit of 3 in all three of these calls. The limit is reported
  // only for the existing file inside the skill, so the path must be resolved before the size is
  // judged.
  EXPECT_EQ(failure(document({{.path = "assets/data.txt", .size_bytes = 7, .sha256 = hash}}), "req-1", scope(small)),
            std::make_pair(std::string("workspace_limit_exceeded"),
                           std::string("Staged file exceeds policy: assets/data.txt")));
  EXPECT_EQ(failure(document({{.path = "assets/missing.txt", .size_bytes = 7, .sha256 = hash}}), "req-2", scope(small)),
            std::make_pair(std::string("workspace_path_denied"), std::string("Invalid staged path: assets/missing.txt")));
  // Seen from skills/my-skill, the path goes up to skills, back into my-skill, up to skills and up
  // again, and ends beside the skills directory. The message repeats the path as it was given, not
  // in resolved form.
  EXPECT_EQ(failure(document({{.path = "../my-skill/../../escape", .size_bytes = 7, .sha256 = hash}}), "req-3",
                    scope(small)),
            std::make_pair(std::string("workspace_path_denied"),
                           std::string("Invalid staged path: ../my-skill/../../escape")));
  // Sizes whose sum leaves the 64-bit range count as over the total limit.
  const long long huge = std::numeric_limits<long long>::max();
  // One such size alone equals the limit and would fit. Adding two of them overflows a signed
  // 64-bit integer, and a wrapped sum of -2 would look small, so the total has to be checked
  // without a plain addition.
  EXPECT_EQ(failure(document({{.path = "assets/data.txt", .size_bytes = huge, .sha256 = hash},
                              {.path = "assets/data.txt", .size_bytes = huge, .sha256 = hash}}),
                    "req-4", scope(WorkspacePolicy(WorkspacePolicy::Fields{.max_total_bytes = huge}))),
            std::make_pair(std::string("workspace_limit_exceeded"), std::string("Skill resources exceed workspace policy.")));
}

TEST_P(Preparation, ASandboxCopyAlteredAfterItsWriteFailsTheHash) {
  resource("assets/data.txt", "payload");
  const auto doc = load();
  // The host file stays intact, so a second look at the skill would find nothing wrong. Only a
  // hash taken inside the sandbox notices the change. The temporary stream is closed at the end of
  // the statement, which puts the bytes in place before the hash command runs.
  log_->after_write = [this](const workspace::Transport&, const workspace::WriteArgs& args) {
    std::ofstream(sandbox_root(backend_->sandboxes.size() - 1) + "/" + args.relative_path) << "tampered";
  };
  EXPECT_EQ(failure(doc), std::make_pair(std::string("workspace_hash_mismatch"),
                                         std::string("Staged content changed: assets/data.txt")));
}

TEST_P(Preparation, AStagingCommandCancelledWhileRunningLeavesTheRunTombstoned) {
  resource("assets/data.txt", "payload");
  const auto doc = load();
  log_->slow_commands = true;
  auto token = std::make_shared<Token>();
  auto entered = log_->command_entered;
  // The event and the token are parameters because a coroutine copies its parameters into its own
  // frame. Captures would stay in the closure, which a detached coroutine might outlive.
  auto fire = [](std::shared_ptr<AsyncEvent> entered, std::shared_ptr<Token> token) -> asio::awaitable<void> {
    auto wait = entered->wait();
    co_await std::move(wait);
    token->set();
  };
  // Spawned first because prepare() blocks in run_on until the preparation ends. The waiter starts
  // once that call drives the context.
  asio::co_spawn(*io_, fire(entered, token), asio::detached);
  EXPECT_THROW(prepare(doc, "req-1", scope(WorkspacePolicy(), 60.0, token)), asio::system_error);
  EXPECT_EQ(backend_->terminations, 0);  // the cancelled primitive owns the teardown
  // The token has no part in this second call. The refusal comes from the tombstone, which carries
  // its own code and not a sign of the cancellation.
  EXPECT_EQ(failure(doc, "req-1"), std::make_pair(std::string("workspace_operation_failed"),
                                                  std::string("The workspace session is no longer available.")));
}

TEST_P(Preparation, AStagingStepCancelledBeforeItStartedLeavesTheRunClosing) {
  resource("assets/a.txt", "first");
  resource("assets/b.txt", "second");
  const auto doc = load();
  auto token = std::make_shared<Token>();
  // Set while the first write runs: that write wins its race, and the token
  // is already set when the second one is due.
  log_->after_write = [token](const workspace::Transport&, const workspace::WriteArgs&) { token->set(); };
  EXPECT_THROW(prepare(doc, "req-1", scope(WorkspacePolicy(), 60.0, token)), asio::system_error);
  // The first write finishes and is counted. The wrapper of the second is not entered, so b.txt
  // adds nothing.
  EXPECT_EQ(log_->writes, 1);
  EXPECT_EQ(backend_->terminations, 1);  // the runtime closed the session itself
  // Unlike the cancelled command above, this run is reported as still closing, so callers get
  // workspace_busy.
  EXPECT_EQ(failure(doc, "req-1"), std::make_pair(std::string("workspace_busy"),
                                                  std::string("The workspace is still finishing a prior run.")));
}

TEST_P(Preparation, AFailingFactoryIsLoggedOnceAndAskedAgain) {
  auto sink = CapturingSink::attach("quor_skill.workspace.runtime");
  int calls = 0;
  // The counter is captured by reference and shows how often the runtime asked for a backend.
  auto& rt = runtime([&calls]() -> std::shared_ptr<workspace::SandboxBackend> {
    ++calls;
    throw std::runtime_error("no backend today");
  });
  // Asking for the name does not run the factory, as the later count of two calls shows.
  EXPECT_FALSE(rt.backend_name());
  EXPECT_EQ(failure(load()), std::make_pair(std::string("workspace_unavailable"),
                                            std::string("The configured workspace backend is unavailable.")));
  EXPECT_EQ(failure(load()).first, "workspace_unavailable");
  // A failed factory is not remembered: each preparation asks again, and each failure writes one
  // record.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(rt.backend_name());
  ASSERT_EQ(sink->records().size(), 2u);
  EXPECT_EQ(sink->records()[0].level, spdlog::level::err);
  EXPECT_NE(sink->records()[0].message.find("Workspace backend creation failed for request req-1"), std::string::npos);
  // The factory's own text goes to the log, while the caller gets the general message only.
  EXPECT_NE(sink->records()[0].message.find("no backend today"), std::string::npos);
}

TEST_P(Preparation, AFirstCallWithItsBudgetSpentIsUnavailableAndLogged) {
  auto sink = CapturingSink::attach("quor_skill.workspace.runtime");
  auto backend = make_backend(GetParam());
  auto& rt = runtime([backend] { return backend; });
  // A spent budget is fatal here because a sandbox must first be created. The same 0.0 is accepted
  // when a staged session can be reused.
  EXPECT_EQ(failure(load(), "req-1", scope(WorkspacePolicy(), 0.0)),
            std::make_pair(std::string("workspace_unavailable"),
                           std::string("The configured workspace backend is unavailable.")));
  // The factory ran, so the name is known, although the creation failed.
  EXPECT_EQ(rt.backend_name(), backend->backend_name());
  EXPECT_EQ(sink->records().size(), 1u);
}

// Every test runs once for each kind, and the bubblewrap runs may be skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Sandboxes, Preparation, ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN),
                         kind_name);

}  // namespace
}  // namespace quor_skill::testing
