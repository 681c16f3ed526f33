/*
 * Runs a model call on an invoker that the caller owns, lending it the turn's tools and putting
 * its own back afterwards. complete starts bounded_turn, which fixes the deadline; turn picks the
 * borrow class for the kind of invoker; borrowed_turn does the work under the state's lock: check,
 * snapshot, install, project, invoke, normalise, restore. The shared state holds the invoker and
 * that lock, so turns of one runtime follow each other and a snapshot is taken only after the
 * previous turn's restore. Failures after the snapshot are held until the restore has been tried.
 */
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "adapters/quorlm/internal.hpp"
#include "support/async_mutex.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/logging.hpp"
#include "support/py_repr.hpp"
#include "quor_skill/support/task.hpp"
#include "support/text.hpp"
#include "support/timeout.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using executor::contracts::ModelCallOwnership;
using executor::contracts::ModelReplyData;
using executor::contracts::ToolCallData;
using inference::AnyTool;
using inference::BaseLMInvoker;
using inference::LMOutput;
using steady = std::chrono::steady_clock;

constexpr const char* LOGGER = "quor_skill.adapters.quorlm";
constexpr const char* NULL_INVOKER = "QuorLMModelRuntime needs an invoker";
constexpr const char* MODEL_ID_MISMATCH = "requested model_id ";
constexpr const char* MODEL_ID_MISMATCH_TAIL = " does not match invoker model_id ";
constexpr const char* DUPLICATE_NAMES = "tool names must be unique across the model-visible capability set";
constexpr const char* SCHEMA_NOT_MAPPING = "a tool schema must be a mapping";
constexpr const char* RESTORE_FAILED = "failed to restore caller-owned invoker tools";
constexpr const char* INVOKE_NOT_AWAITABLE = "the invoker's invoke() returned no awaitable";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger(LOGGER);
  return log;
}

// Borrowing a library invoker for one turn: what is saved before the turn's
// tools go in, and how it is put back.
class NativeBorrow {
 public:
  using Projected = inference::Tool;
  using Messages = std::vector<inference::Message>;

  explicit NativeBorrow(std::shared_ptr<BaseLMInvoker> invoker) : invoker_(std::move(invoker)) {}

  std::optional<std::string> model_id() const { return invoker_->model_id(); }

  // Reads everything before anything changes; the derived-state copy may
  // refuse state nested too deeply, which fails the turn here.
  void snapshot() {
    tools_ = invoker_->tools();
    native_tools_ = invoker_->native_tools();
    // Copied into new containers, so changes made to the invoker's containers during the turn do
    // not reach the saved ones. The loop appends, so snapshot is meant to run once per borrow.
    const inference::DerivedState& derived = invoker_->derived_state();
    derived_.reserve(derived.size());
    for (const inference::DerivedStateEntry& entry : derived) {
      derived_.push_back(inference::DerivedStateEntry{entry.name, detail::copy_restore_value(entry.value)});
    }
    data_stores_ = invoker_->data_stores();
    image_generation_ = invoker_->image_generation();
  }

  bool had_no_tools() const { return tools_.empty() && native_tools_.empty(); }

  // Takes data stores and image generation away only where the invoker had a setting. These
  // setters run before set_tools, so a set_tools that throws leaves them changed and borrowed_turn
  // has to put them back.
  void install(std::vector<Projected> projected) {
    if (data_stores_.has_value()) invoker_->set_data_stores({});
    if (image_generation_.has_value()) invoker_->set_image_generation(false);
    std::vector<AnyTool> tools(std::make_move_iterator(projected.begin()), std::make_move_iterator(projected.end()));
    invoker_->set_tools(std::move(tools));
  }

  void put_back_native_state() {
    if (data_stores_.has_value()) invoker_->set_data_stores(*data_stores_);
    if (image_generation_.has_value()) invoker_->set_image_generation(*image_generation_);
  }

  // The setter takes one list, so the two saved ones are joined, with tools_ first. They are
  // copied, not moved, because fall_back needs them if this throws.
  void restore() {
    put_back_native_state();
    std::vector<AnyTool> saved;
    saved.reserve(tools_.size() + native_tools_.size());
    saved.insert(saved.end(), tools_.begin(), tools_.end());
    saved.insert(saved.end(), native_tools_.begin(), native_tools_.end());
    invoker_->set_tools(std::move(saved));
  }

  // Direct assignments, in order, up to the first that fails.
  void fall_back() noexcept {
    // Called while a restore error is being handled, so a second error is dropped here and the
    // first stays the one reported. Only this path writes the derived state back.
    try {
      invoker_->assign_tools(tools_);
      invoker_->assign_native_tools(native_tools_);
      put_back_native_state();
      invoker_->set_derived_state(derived_);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<LMOutput> invoke(Messages messages) { return invoker_->invoke(std::move(messages), 1); }

 private:
  std::shared_ptr<BaseLMInvoker> invoker_;
  std::vector<inference::Tool> tools_;
  std::vector<inference::NativeTool> native_tools_;
  inference::DerivedState derived_;
  std::optional<std::vector<std::shared_ptr<inference::ProviderObject>>> data_stores_;
  std::optional<bool> image_generation_;
};

// Borrowing any other invoker: only its two tool lists.
class PlainBorrow {
 public:
  using Projected = Json;
  using Messages = std::vector<Json>;

  explicit PlainBorrow(std::shared_ptr<PlainLMInvoker> invoker) : invoker_(std::move(invoker)) {}

  std::optional<std::string> model_id() const { return invoker_->model_id(); }

  void snapshot() {
    // For tools, an absent list and an empty one are treated alike; for native tools the
    // difference is kept, so that fall_back does not assign a list where there was none.
    tools_ = invoker_->tools().value_or(std::vector<Json>{});
    std::optional<std::vector<Json>> native = invoker_->native_tools();
    has_native_tools_ = native.has_value();
    native_tools_ = std::move(native).value_or(std::vector<Json>{});
  }

  bool had_no_tools() const { return tools_.empty() && native_tools_.empty(); }

  void install(std::vector<Projected> projected) { invoker_->set_tools(std::move(projected)); }

  void put_back_native_state() {}

  void restore() {
    std::vector<Json> saved;
    saved.reserve(tools_.size() + native_tools_.size());
    saved.insert(saved.end(), tools_.begin(), tools_.end());
    saved.insert(saved.end(), native_tools_.begin(), native_tools_.end());
    invoker_->set_tools(std::move(saved));
  }

  void fall_back() noexcept {
    try {
      invoker_->assign_tools(tools_);
      if (has_native_tools_) invoker_->assign_native_tools(native_tools_);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<LMOutput> invoke(Messages messages) { return invoker_->invoke(std::move(messages), 1); }

 private:
  std::shared_ptr<PlainLMInvoker> invoker_;
  std::vector<Json> tools_;
  std::vector<Json> native_tools_;
  bool has_native_tools_ = false;
};

// A schema without a name yields "", so two of them clash as duplicates, while a single one gets
// past that check and fails in project_tool.
std::string tool_name(const Json& schema) {
  if (!schema.is_object()) throw TypeError(SCHEMA_NOT_MAPPING);
  const auto name = schema.find("name");
  return name == schema.end() ? std::string() : py_str(*name);
}

// Passes when either side is unstated: an empty request or no configured id. Otherwise the two
// must be identical, so "m1" against "m2" throws.
void check_model_id(const std::string& requested, const std::optional<std::string>& configured) {
  if (requested.empty() || !configured.has_value() || *configured == requested) return;
  throw std::invalid_argument(MODEL_ID_MISMATCH + quoted(requested) + MODEL_ID_MISMATCH_TAIL + quoted(*configured));
}

void check_unique_names(const JsonList& schemas) {
  std::set<std::string> seen;
  for (const Json& schema : schemas) {
    if (!seen.insert(tool_name(schema)).second) throw std::invalid_argument(DUPLICATE_NAMES);
  }
}

// ["a", "", "b"] gives "a" and "b" on two lines, and [""] gives none, so a result is never an
// empty text.
std::optional<std::string> joined_texts(const std::vector<std::string>& texts) {
  std::optional<std::string> out;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (out) {
      *out += '\n';
      *out += text;
    } else {
      out = text;
    }
  }
  return out;
}

// Text sources are tried in order. A present texts list decides alone, even if its items are all
// empty, and text is read only without it; structured output and then outputs serve only a reply
// with neither text nor tool calls.
ModelReplyData normalise(const LMOutput& output, const detail::SchemasByName& schemas_by_name) {
  ModelReplyData reply;
  if (output.texts.has_value()) {
    reply.text = joined_texts(*output.texts);
  } else if (output.text.has_value() && !output.text->empty()) {
    reply.text = output.text;
  }
  reply.tool_calls.reserve(output.tool_calls.size());
  for (const inference::ToolCall& call : output.tool_calls) {
    reply.tool_calls.push_back(detail::resolve_call(call, schemas_by_name));
  }
  if (reply.tool_calls.empty() && !reply.text) reply.text = detail::structured_text(output);
  if (reply.tool_calls.empty() && !reply.text) {
    std::vector<std::string> texts;
    for (const std::optional<std::string>& item : output.outputs) {
      if (item && !item->empty()) texts.push_back(*item);
    }
    if (auto joined = joined_texts(texts)) reply.text = std::move(joined);
  }
  return reply;
}

double seconds_until(steady::time_point deadline) {
  return std::chrono::duration<double>(deadline - steady::now()).count();
}

}  // namespace

// Shared by the runtime and its pending calls. The flags are set in the constructor from the
// invoker and must keep matching it, because the std::get calls in borrowed_turn rely on native.
struct QuorLMModelRuntime::State {
  Invoker invoker;
  bool native = false;
  bool tessera = false;
  AsyncMutex lock;
};

namespace {

// Steps from the lock to the restored invoker. Runs in a frame that owns
// everything it touches (the state keeps the invoker alive), so a turn that
// its caller abandoned still restores the invoker.
template <class Borrow>
asio::awaitable<ModelReplyData> borrowed_turn(std::shared_ptr<QuorLMModelRuntime::State> state, Borrow borrow,
                                              JsonList messages, std::string model_id, steady::time_point deadline,
                                              JsonList schemas, bool owned) {
  auto locking = state->lock.lock();
  // Held to the end of the frame, past the restore, so no other turn of this runtime can snapshot
  // the invoker while it carries borrowed tools. Time spent waiting here counts against the
  // deadline.
  AsyncMutex::Guard guard = co_await std::move(locking);

  // Checks and the snapshot change nothing on the invoker.
  check_model_id(model_id, borrow.model_id());
  check_unique_names(schemas);
  std::vector<typename Borrow::Projected> projected;
  projected.reserve(schemas.size());
  // Projected before the snapshot, so a bad schema fails the turn with nothing to restore.
  for (const Json& schema : schemas) {
    projected.push_back(std::get<typename Borrow::Projected>(detail::project_tool(schema, state->native)));
  }
  borrow.snapshot();

  bool restore_needed = true;
  std::exception_ptr failure;
  std::optional<ModelReplyData> reply;
  try {
    // Worked out before projected is moved away below.
    const bool no_tools = projected.empty() && borrow.had_no_tools();
    try {
      borrow.install(std::move(projected));
    } catch (const NotImplementedError&) {
      // An unimplemented set_tools is tolerated when neither the turn nor the invoker has tools,
      // as there is nothing to swap. install may have cleared data stores or image generation by
      // then, so these are put back, and the full restore, which would call set_tools again, is
      // skipped.
      if (!no_tools) throw;
      borrow.put_back_native_state();
      restore_needed = false;
    }
    detail::SchemasByName schemas_by_name;
    for (const Json& schema : schemas) schemas_by_name.try_emplace(tool_name(schema), &schema);

    std::vector<Json> intermediate;
    intermediate.reserve(messages.size());
    for (const Json& message : messages) intermediate.push_back(detail::project_message(message));
    auto provider = detail::provider_messages(state->invoker, std::move(intermediate), state->native, state->tessera);

    // Measured after the lock and the projection: with a timeout of 30 s and 12 s spent waiting,
    // about 18 s remain for the invocation.
    const double remaining = seconds_until(deadline);
    if (!(remaining > 0)) {
      // One loop pass lets an expired scope cancel the turn here.
      auto pass = yield_once();
      co_await std::move(pass);
      throw TimeoutError("");
    }
    auto call = borrow.invoke(std::get<typename Borrow::Messages>(std::move(provider)));
    if (!call.valid()) throw TypeError(INVOKE_NOT_AWAITABLE);
    LMOutput output;
    // An owned call is awaited with no bound of its own, though the deadline check above applies
    // to it too. For other calls the bound sits inside the try, so an error it raises still leads
    // to the restore.
    if (owned) {
      output = co_await std::move(call);
    } else {
      auto bounded = with_timeout(remaining, std::move(call));
      output = co_await std::move(bounded);
    }
    reply = normalise(output, schemas_by_name);
  } catch (...) {
    failure = std::current_exception();  // restored below, without suspending, then rethrown
  }

  if (restore_needed) {
    try {
      borrow.restore();
    } catch (const std::exception&) {
      const std::exception_ptr restore_error = std::current_exception();
      borrow.fall_back();
      log_with_exception(logger(), spdlog::level::err, restore_error, RESTORE_FAILED);
      // The turn's own failure takes precedence, and the restore error is then only logged. If the
      // turn had succeeded, its reply is given up and InvokerRestoreError is thrown, even where
      // fall_back worked.
      if (!failure) failure = std::make_exception_ptr(InvokerRestoreError(restore_error));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

asio::awaitable<ModelReplyData> turn(std::shared_ptr<QuorLMModelRuntime::State> state, JsonList messages,
                                     std::string model_id, steady::time_point deadline, JsonList schemas, bool owned) {
  // The kind of invoker is known only at run time, while borrowed_turn needs its borrow class at
  // compile time, so each branch starts its own instantiation. The held pointer is not null, as
  // the constructor refuses that.
  if (auto* native = std::get_if<std::shared_ptr<BaseLMInvoker>>(&state->invoker)) {
    NativeBorrow borrow(*native);
    auto body = borrowed_turn(state, std::move(borrow), std::move(messages), std::move(model_id), deadline,
                              std::move(schemas), owned);
    co_return co_await std::move(body);
  }
  PlainBorrow borrow(std::get<std::shared_ptr<PlainLMInvoker>>(state->invoker));
  auto body = borrowed_turn(state, std::move(borrow), std::move(messages), std::move(model_id), deadline,
                            std::move(schemas), owned);
  co_return co_await std::move(body);
}

}  // namespace

QuorLMModelRuntime::QuorLMModelRuntime(Invoker invoker) : state_(std::make_shared<State>()) {
  const bool null = std::visit([](const auto& held) { return held == nullptr; }, invoker);
  if (null) throw std::invalid_argument(NULL_INVOKER);
  // Both flags are read before the invoker is moved into the state.
  state_->native = detail::is_native_invoker(invoker);
  state_->tessera = detail::is_tessera_invoker(invoker);
  state_->invoker = std::move(invoker);
}

QuorLMModelRuntime::~QuorLMModelRuntime() = default;

const Invoker& QuorLMModelRuntime::invoker() const noexcept { return state_->invoker; }

namespace {

// The whole call. Everything it touches is owned by its frame, so the
// runtime object itself may go while the call is pending.
asio::awaitable<ModelReplyData> bounded_turn(std::shared_ptr<QuorLMModelRuntime::State> state, JsonList messages,
                                             std::string model_id, double timeout, std::optional<JsonList> tools,
                                             std::shared_ptr<const ModelCallOwnership> ownership) {
  // Taken when the coroutine first runs, so the wait for the lock is included but time before the
  // first await is not.
  const steady::time_point deadline = steady_deadline_after(timeout);
  const bool owned = executor::contracts::owns_call_time(ownership);  // decided once, before the lock
  JsonList schemas = std::move(tools).value_or(JsonList{});
  auto body = turn(std::move(state), std::move(messages), std::move(model_id), deadline, std::move(schemas), owned);
  // An owned call skips this outer bound. For other calls it covers the whole turn, the wait for
  // the lock included, while the inner bound in borrowed_turn covers the invocation alone.
  if (owned) co_return co_await std::move(body);
  auto bounded = with_timeout(timeout, std::move(body));
  co_return co_await std::move(bounded);
}

}  // namespace

// Not a coroutine: the arguments move into bounded_turn's frame together with a share of the
// state, and no work starts until the result is awaited.
asio::awaitable<ModelReplyData> QuorLMModelRuntime::complete(JsonList messages, std::string model_id,
                                                             double timeout, std::optional<JsonList> tools,
                                                             std::shared_ptr<const ModelCallOwnership> ownership) {
  return bounded_turn(state_, std::move(messages), std::move(model_id), timeout, std::move(tools),
                      std::move(ownership));
}

}  // namespace quor_skill::adapters::quorlm
