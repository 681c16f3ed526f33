// The concurrency core of the workspace runtime: backend creation raced
// against the call's token and budget with its late creators, every
// primitive call raced the same way with the rule that decides who tears a
// sandbox down, and the closing of sessions and runs.
//
// No coroutine here awaits inside a handler: a handler captures the
// exception, leaves, and the awaiting happens after it. A step that must
// still await after its coroutine was cancelled resets the cancellation
// state first and raises the original cancellation afterwards.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "support/cancellation.hpp"
#include "quor_skill/support/errors.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {

namespace {

constexpr const char* NO_WRITE_PRIMITIVE = "The workspace write primitive is not available.";
constexpr const char* NO_COMMAND_PRIMITIVE = "The workspace command primitive is not available.";

using TaskList = std::vector<std::shared_ptr<TaskBase>>;

// Tasks are matched by address. A null task matches nothing, so callers may ask about a watcher
// that was not created.
bool contains(const TaskList& tasks, const std::shared_ptr<TaskBase>& task) {
  return task && std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

// Drops the outcome of a detached task; it exists so that the ending is
// observed by someone.
void consume(const std::shared_ptr<TaskBase>&) {}

// Cancels a task that is still running and leaves it detached.
void detach(const std::shared_ptr<TaskBase>& task) {
  if (task && !task->done()) {
    task->cancel();
    task->add_done_callback(&consume);
  }
}

// The parameters are taken by value so that the task's own frame keeps the backend alive, even
// after create_backend has given up on the creation and returned.
asio::awaitable<Transport> run_create(std::shared_ptr<SandboxBackend> backend, std::string request_id,
                                      WorkspacePolicy policy) {
  auto creation = backend->create(std::move(request_id), std::move(policy));
  co_return co_await std::move(creation);
}

// Its ending is the signal: once this task is among the finished ones, the races treat the call as
// cancelled.
asio::awaitable<void> watch_token(std::shared_ptr<executor::contracts::CancellationTokenView> view) {
  auto wait = view->wait();
  co_await std::move(wait);
}

// The wrapper task's body: marks the primitive started, then runs it.
asio::awaitable<Json> begin(std::shared_ptr<bool> started, asio::awaitable<Json> operation) {
  *started = true;
  // The flag was set in the task's first turn. A task cancelled before that turn leaves it false,
  // and abort_primitive reads it to decide whether the primitive or the runtime tears the sandbox
  // down.
  co_return co_await std::move(operation);
}

// The one termination of a session. When it ends normally the session is
// forgotten if it is still current, so a termination that outlived a
// cancelled closer does not leave the runtime holding a dead session.
asio::awaitable<void> terminate_session(std::shared_ptr<RuntimeState> state, std::shared_ptr<Session> session,
                                        std::shared_ptr<SandboxBackend> backend) {
  // If terminate throws, the line that forgets the session is skipped: the session stays current
  // and close_locked can start another attempt. The address comparison below keeps a session
  // installed in the meantime from being dropped.
  auto termination = backend->terminate(session->transport);
  co_await std::move(termination);
  if (state->session == session) state->session = nullptr;
}

asio::awaitable<void> terminate_created_backend(std::shared_ptr<SandboxBackend> backend, Transport transport) {
  auto termination = backend->terminate(std::move(transport));
  co_await std::move(termination);
}

asio::awaitable<void> finalize_late_create(std::shared_ptr<RuntimeState> state, std::shared_ptr<LateCreate> record,
                                           std::shared_ptr<Task<Transport>> creation) {
  // The transport is already set when an earlier finaliser read the outcome but its termination
  // failed. A retry then skips the creation and terminates the same transport again.
  if (!record->transport) {
    Transport delivered;
    if (creation) {
      try {
        delivered = creation->result();
      } catch (const std::exception&) {
        // A creation that failed or ended cancelled has nothing to terminate.
      }
    }
    record->transport = std::move(delivered);
    creation.reset();
  }
  // A null transport means the creation delivered nothing, so the record only has to be removed.
  if (*record->transport) {
    const auto cs = co_await asio::this_coro::cancellation_state;
    std::exception_ptr failure;
    try {
      auto termination = terminate_created_backend(record->backend, *record->transport);
      co_await std::move(termination);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      // Without the reset, taking the lock in a cancelled coroutine would throw before the failure
      // is recorded. The record would keep a finished finaliser, and drain_late_creates would go
      // on waiting for it without ever starting a new one.
      if (cs.cancelled() != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
      auto guard = co_await state->lock.lock();
      // Both fields change under the lock, so a drain sees them together: a failure and no
      // finaliser means the record may be retried. The record stays registered and keeps its
      // transport for that attempt.
      record->failure = failure;
      record->finalizer = nullptr;
      co_return;
    }
  }
  // Removing the record is what lets drain_late_creates finish. Only this record goes, because
  // others may stand under the same run and generation; the map entry is erased with its last
  // record.
  auto guard = co_await state->lock.lock();
  const auto it = state->late_creates.find(LateKey{record->run_key, record->generation});
  if (it != state->late_creates.end()) {
    auto& records = it->second;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
    if (records.empty()) state->late_creates.erase(it);
  }
}

// The failure of a caller's backend or primitive as this runtime passes it
// on: unchanged, except that its own internal `operation_aborted` (a socket or
// process closed under it while this call was not cancelled) becomes an
// ordinary error, which nothing above can take for the caller's cancellation.
// Called while the failure is being handled.
std::exception_ptr own_failure(const std::exception& error) {
  // The unchanged path keeps the exception's dynamic type, so classify_failure can still recognise
  // a TimeoutError or WorkspaceExecutionError. The converted one keeps only the message text.
  if (!is_cancelled_error(error)) return std::current_exception();
  return std::make_exception_ptr(std::runtime_error(error.what()));
}

}  // namespace

void throw_cancelled() { throw RaceCancelled(); }

FailureKind classify_failure(const std::exception& error, asio::cancellation_type cancelled) noexcept {
  // The error decides, not only the coroutine's state: a race below resets
  // that state before it rethrows the caller's cancellation.
  if (is_cancellation(error, cancelled) || is_cancelled_error(error)) return FailureKind::CANCELLATION;
  if (dynamic_cast<const TimeoutError*>(&error)) return FailureKind::TIMEOUT;
  if (dynamic_cast<const WorkspaceExecutionError*>(&error)) return FailureKind::WORKSPACE;
  return FailureKind::OTHER;
}

// ---------------------------------------------------------------------------
// Backend creation and late creators

asio::awaitable<Transport> RuntimeState::create_backend(std::shared_ptr<SandboxBackend> backend,
                                                        std::string request_id, RunOwner owner,
                                                        long long generation, CallScope scope) {
  // Holds the state across suspensions, so the coroutine can finish after the runtime object is
  // gone. The coroutine members below open the same way; the state must therefore be owned by a
  // shared_ptr.
  const auto self = shared_from_this();
  const auto view = scope.cancellation_token;
  // The token and the budget are checked before the creation is spawned, so a call that fails here
  // leaves no late creator and no tombstone.
  if (view && view->is_set()) throw_cancelled();
  const double budget = SandboxedWorkspaceRuntime::timeout(scope);
  const auto executor = co_await asio::this_coro::executor;
  auto creation = spawn_task(executor, run_create(backend, request_id, scope.policy));
  std::shared_ptr<Task<void>> watcher;
  if (view) watcher = spawn_task(executor, watch_token(view));

  bool abandoned = false;
  // The flag keeps the fallback after the try block from registering the same creation a second
  // time.
  auto abandon = [&](std::string_view code) {
    abandon_create(creation, backend, owner, request_id, generation, std::string(code));
    abandoned = true;
  };
  const auto cs = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  bool raise_cancel = false;
  bool raise_timeout = false;
  Transport transport;
  try {
    TaskList racers{creation};
    if (watcher) racers.push_back(watcher);
    auto race = wait_first(racers, budget);
    const TaskList finished = co_await std::move(race);
    // The token is read again because it may have fired before its watcher got a turn.
    const bool cancelled = view && (contains(finished, watcher) || view->is_set());
    if (contains(finished, creation)) {
      if (creation->cancelled()) {
        raise_cancel = true;
      } else {
        // A creation that threw left no transport, so its own error goes out even when the token
        // has fired or the budget has run out, and nothing is abandoned.
        try {
          transport = creation->result();
        } catch (const std::exception& error) {
          failure = own_failure(error);  // its own error; nothing to terminate
        }
        // A transport that arrives together with the cancellation is not returned. The caller will
        // never own it, so it goes to a late finaliser for termination.
        if (!failure && cancelled) {
          abandon(OPERATION_FAILED);
          raise_cancel = true;
          // The finaliser started by the abandonment takes its first turn here.
          co_await yield_once();
        } else if (!failure && scope.remaining() <= 0.0) {
          abandon(COMMAND_TIMEOUT);
          raise_timeout = true;
        }
      }
    } else {
      // The creation is still running. If the watcher ended, the tombstone is OPERATION_FAILED and
      // the caller gets the cancellation; if nothing ended within the budget, it is
      // COMMAND_TIMEOUT and a TimeoutError.
      abandon(cancelled ? OPERATION_FAILED : COMMAND_TIMEOUT);
      (cancelled ? raise_cancel : raise_timeout) = true;
    }
  } catch (const std::exception& error) {
    // Reached when the wait itself throws, as when this coroutine is cancelled from outside.
    // Failure and raise_cancel are then both set: the creation is abandoned below, and the
    // original exception is rethrown rather than a new RaceCancelled.
    failure = std::current_exception();
    raise_cancel = is_cancellation(error, cs.cancelled());
  }
  // Abandoning does not suspend, so it completes even though this coroutine may already be
  // cancelled.
  if (raise_cancel && !abandoned) abandon(OPERATION_FAILED);
  if (watcher && !watcher->done()) watcher->cancel();
  if (failure) std::rethrow_exception(failure);
  if (raise_cancel) throw_cancelled();
  if (raise_timeout) throw TimeoutError("");
  co_return transport;
}

void RuntimeState::abandon_create(const std::shared_ptr<Task<Transport>>& task,
                                  std::shared_ptr<SandboxBackend> backend, RunOwner owner,
                                  const std::string& request_id, long long generation, const std::string& code) {
  RunKey run_key{std::move(owner), request_id};
  invalidated_runs[run_key] = code;
  auto record = std::make_shared<LateCreate>(LateCreate{
      .generation = generation,
      .task = task,
      .backend = std::move(backend),
      .run_key = run_key,
  });
  late_creates[LateKey{std::move(run_key), generation}].push_back(record);
  // A finished creation may have delivered a sandbox, so its finaliser starts at once. For a
  // running one, cancel is only a request and a transport may still arrive; the callback, not the
  // cancel, makes sure the outcome is dealt with.
  if (task->done()) {
    start_late_finalizer(record, task->executor());
  } else {
    task->cancel();
    task->add_done_callback([self = shared_from_this(), record](const std::shared_ptr<TaskBase>& ended) {
      self->start_late_finalizer(record, ended->executor());
    });
  }
}

void RuntimeState::start_late_finalizer(const std::shared_ptr<LateCreate>& record,
                                        const asio::any_io_executor& executor) {
  // A finaliser that has ended still counts as standing. The pointer is cleared only when its
  // termination failed, so this test also prevents a second termination after a success.
  if (record->finalizer) return;
  record->finalizer = spawn_task(executor, finalize_late_create(shared_from_this(), record, record->task.lock()));
}

asio::awaitable<void> RuntimeState::drain_late_creates(RunKey run_key) {
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  // Records that had already failed when this drain began. Each gets one new attempt here; a
  // failure that arises during the drain is raised instead.
  std::optional<std::vector<std::shared_ptr<LateCreate>>> retry;
  for (;;) {
    std::exception_ptr pending;
    TaskList wait_list;
    {
      auto guard = co_await lock.lock();
      std::vector<std::shared_ptr<LateCreate>> collected;
      // Keys sort by run and then by generation, so a run's entries are adjacent. Starting at the
      // smallest possible generation, a run with generations 3 and 7 yields both, and the loop
      // stops at the next run's key.
      for (auto it = late_creates.lower_bound(LateKey{run_key, std::numeric_limits<long long>::min()});
           it != late_creates.end() && it->first.run_key == run_key; ++it) {
        collected.insert(collected.end(), it->second.begin(), it->second.end());
      }
      if (!retry) {
        retry.emplace();
        for (const auto& record : collected) {
          if (record->failure) retry->push_back(record);
        }
      }
      for (const auto& record : collected) {
        // Passes over a record whose finaliser stands and one whose creation is still running, as
        // the creation's callback will start that finaliser.
        if (record->finalizer || !record->creation_finished()) continue;
        // Take a record that failed before cleanup: the first pass finds it in the retry list,
        // removes it, clears the failure and starts a finaliser. If that fails too, the next pass
        // no longer finds it there and raises the new failure, with the record still registered.
        if (record->failure) {
          const auto in_retry = std::find(retry->begin(), retry->end(), record);
          if (in_retry == retry->end()) {
            pending = record->failure;
            break;
          }
          retry->erase(in_retry);
          record->failure = nullptr;
        }
        start_late_finalizer(record, executor);
      }
      // A second pass, so that finalisers started just above are waited for as well. A record
      // without one contributes its running creation; the finaliser that follows is picked up on a
      // later round.
      for (const auto& record : collected) {
        if (record->finalizer) {
          wait_list.push_back(record->finalizer);
        } else if (auto creation = record->task.lock()) {
          wait_list.push_back(std::move(creation));
        }
      }
    }
    // The guard has been released by now. Finalisers need the same lock to remove their records,
    // so waiting with it held would deadlock.
    if (pending) std::rethrow_exception(pending);
    if (wait_list.empty()) co_return;
    auto settle = wait_all_settled(std::move(wait_list));
    co_await std::move(settle);
    co_await yield_once();
  }
}

// ---------------------------------------------------------------------------
// Primitives

asio::awaitable<Json> RuntimeState::write(std::shared_ptr<Session> session, CallScope scope, WriteArgs args) {
  const auto self = shared_from_this();
  const WritePrimitive primitive = primitives().first;
  const double budget = SandboxedWorkspaceRuntime::timeout(scope);
  if (!primitive) throw TypeError(NO_WRITE_PRIMITIVE);
  // An asio coroutine stays suspended until it is awaited, so its body first runs inside the task
  // that await_primitive starts, where the started flag is tracked.
  auto pending = primitive(session->transport, std::move(args));
  auto race = await_primitive(std::move(pending), budget, std::move(scope), std::move(session));
  co_return co_await std::move(race);
}

asio::awaitable<Json> RuntimeState::command(std::shared_ptr<Session> session, CallScope scope,
                                            std::vector<std::string> argv, CommandArgs args) {
  const auto self = shared_from_this();
  const CommandPrimitive primitive = primitives().second;
  const double budget = SandboxedWorkspaceRuntime::timeout(scope);
  if (!primitive) throw TypeError(NO_COMMAND_PRIMITIVE);
  // Only unset arguments are filled in. An explicit timeout of 5 reaches the primitive as 5, while
  // the race around it still uses the scope's budget.
  if (!args.timeout) args.timeout = budget;
  if (!args.max_output_bytes) args.max_output_bytes = scope.policy.max_command_output_bytes();
  if (!args.env_allowlist) args.env_allowlist = scope.policy.environment_allowlist();
  auto pending = primitive(session->transport, std::move(argv), std::move(args));
  auto race = await_primitive(std::move(pending), budget, std::move(scope), std::move(session));
  co_return co_await std::move(race);
}

asio::awaitable<Json> RuntimeState::await_primitive(asio::awaitable<Json> operation, double timeout,
                                                    CallScope scope, std::shared_ptr<Session> session) {
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto started = std::make_shared<bool>(false);
  const auto view = scope.cancellation_token;
  std::shared_ptr<Task<void>> cancellation_task;
  if (view) {
    if (view->is_set()) {
      {
        // Never started: the pending call is discarded unrun.
        auto discarded = std::move(operation);
      }
      // No primitive has started that could tear the sandbox down, so the runtime terminates the
      // session itself before it raises the cancellation.
      auto termination = terminate_runtime_owned(session, std::string(OPERATION_FAILED));
      co_await std::move(termination);
      co_await yield_once();
      throw_cancelled();
    }
    cancellation_task = spawn_task(executor, watch_token(view));
  }
  auto task = start_primitive(executor, started, std::move(operation));

  const auto cs = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  std::exception_ptr cancellation;
  bool own_cancellation = false;
  std::optional<Json> result;
  try {
    TaskList waiting{task};
    if (cancellation_task) waiting.push_back(cancellation_task);
    auto race = wait_first(waiting, timeout);
    const TaskList done = co_await std::move(race);
    // The primitive is tested first: a result that arrives together with the token's firing is
    // still returned, unlike in create_backend. If the primitive threw, result() throws here and
    // the handler below sorts the error.
    if (contains(done, task)) {
      result = std::move(task->result());
    } else if (cancellation_task && cancellation_task->done()) {
      auto aborting = abort_primitive(task, started, session, std::string(OPERATION_FAILED));
      co_await std::move(aborting);
      // Set only after the abort has succeeded, so an error from the termination inside it is not
      // mistaken for the token's cancellation.
      own_cancellation = true;
      throw_cancelled();
    } else {
      auto aborting = abort_primitive(task, started, session, std::string(COMMAND_TIMEOUT));
      co_await std::move(aborting);
      throw TimeoutError("");
    }
  } catch (const std::exception& error) {
    if (own_cancellation || is_cancellation(error, cs.cancelled())) {
      cancellation = std::current_exception();
    } else {
      failure = own_failure(error);
    }
  }
  // Covers a caller cancelled during the wait, when nothing has stopped the primitive yet. After a
  // token cancellation whose task is still running, the abort runs a second time; the session is
  // no longer current then, so only the cancel and the short wait are repeated.
  if (cancellation && !task->done()) {
    try {
      // The abort has to suspend to terminate the session, and in a coroutine still marked
      // cancelled its first await would throw and leave the session standing.
      if (cs.cancelled() != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
      auto aborting = abort_primitive(task, started, session, std::string(OPERATION_FAILED));
      co_await std::move(aborting);
    } catch (const std::exception&) {
      failure = std::current_exception();  // replaces the cancellation
    }
  }
  detach(cancellation_task);
  if (failure) std::rethrow_exception(failure);
  if (cancellation) std::rethrow_exception(cancellation);
  // Every path without a result has thrown by now, so the optional holds a value.
  co_return std::move(*result);
}

asio::awaitable<void> RuntimeState::abort_primitive(std::shared_ptr<Task<Json>> task, std::shared_ptr<bool> started,
                                                   std::shared_ptr<Session> session, std::string code) {
  const auto self = shared_from_this();
  task->cancel();
  // A started primitive reacts to the cancel by tearing its sandbox down; terminating here as well
  // would do the same work twice. The flag is read with no suspension after the cancel, so the
  // choice cannot shift in between.
  if (*started) {
    discard_primitive_owned(session, code);
  } else {
    auto termination = terminate_runtime_owned(session, std::move(code));
    co_await std::move(termination);
  }
  TaskList one{task};
  auto zero_wait = wait_first(std::move(one), 0.0);
  co_await std::move(zero_wait);
  if (!task->done()) task->add_done_callback(&consume);
}

std::shared_ptr<Task<Json>> RuntimeState::start_primitive(const asio::any_io_executor& executor,
                                                          std::shared_ptr<bool> started,
                                                          asio::awaitable<Json> operation) {
  return spawn_task(executor, begin(std::move(started), std::move(operation)));
}

// ---------------------------------------------------------------------------
// Closing

void RuntimeState::discard_primitive_owned(const std::shared_ptr<Session>& target, std::string_view code) {
  // A target that is no longer current changes nothing, so a repeated abort does not overwrite the
  // code of the first one.
  if (!target || target != session) return;
  session = nullptr;
  invalidated_runs[target->run_key()] = std::string(code);
}

asio::awaitable<void> RuntimeState::terminate_runtime_owned(std::shared_ptr<Session> target, std::string code) {
  const auto self = shared_from_this();
  if (!target || target != session) co_return;
  const RunKey run_key = target->run_key();
  // The tombstone and the closing mark are set before the first suspension, so whoever looks at
  // the state while the termination is pending already finds the run invalid. The mark stays until
  // cleanup removes it.
  invalidated_runs[run_key] = std::move(code);
  closing_runs.insert(run_key);
  auto closing = close_locked(std::move(target));
  co_await std::move(closing);
}

asio::awaitable<void> RuntimeState::close_locked(std::shared_ptr<Session> target) {
  const auto self = shared_from_this();
  if (!target || target != session) co_return;
  // Closers that overlap share the recorded task, so the backend is asked to terminate once per
  // attempt. Without a backend there is no task and the session is simply forgotten.
  std::shared_ptr<Task<void>> task = target->termination_task;
  if (!task && backend) {
    const auto executor = co_await asio::this_coro::executor;
    task = spawn_task(executor, terminate_session(self, target, backend));
    target->termination_task = task;
  }
  if (task) {
    // Shielded: cancelling this waiter ends only the wait; the termination
    // goes on, and the session stays current with its task recorded.
    auto wait = task->wait();
    co_await std::move(wait);
    try {
      task->result();
    } catch (const std::exception&) {
      // Clearing the task lets a later close try again, since the session is still current. The
      // comparison leaves alone a newer task that another closer may have recorded while this one
      // was waiting.
      if (target->termination_task == task) target->termination_task = nullptr;
      throw;
    }
  }
  // A normal termination has usually cleared this already; the line serves the case without a
  // backend. The comparison protects a session installed in the meantime.
  if (session == target) session = nullptr;
}

asio::awaitable<void> RuntimeState::invalidate_session(std::shared_ptr<Session> target, std::string code) {
  const auto self = shared_from_this();
  auto guard = co_await lock.lock();
  // The tombstone is written even when the target is no longer the current session, in contrast to
  // terminate_runtime_owned; close_locked then does nothing.
  invalidated_runs[target->run_key()] = std::move(code);
  auto closing = close_locked(std::move(target));
  co_await std::move(closing);
}

asio::awaitable<void> RuntimeState::cleanup(std::string request_id, RunOwner given_owner) {
  const auto self = shared_from_this();
  // A null owner is replaced by the runtime's direct_owner, so calls made without an owner share
  // one identity and differ only by request id.
  const RunKey run_key{owner(std::move(given_owner)), std::move(request_id)};
  {
    auto guard = co_await lock.lock();
    closing_runs.insert(run_key);
    // Another run's session is left untouched; for such a run only the marks and late creators are
    // cleaned up.
    if (session && session->request_id == run_key.request_id && session->owner == run_key.owner) {
      auto closing = close_locked(session);
      co_await std::move(closing);
    }
    // Reached only if the close succeeded. When it throws, the tombstone and the closing mark both
    // remain, and cleanup can be called again.
    invalidated_runs.erase(run_key);
  }
  // Runs after the lock is released, because the drain and the finalisers take it themselves. If
  // the drain throws, the run stays in closing_runs.
  auto drain = drain_late_creates(run_key);
  co_await std::move(drain);
  auto guard = co_await lock.lock();
  closing_runs.erase(run_key);
}

}  // namespace quor_skill::workspace::detail
