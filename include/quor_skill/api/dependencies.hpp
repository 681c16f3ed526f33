// quor_skill/api/dependencies.hpp
//
// `PublicDependencies`: what a host injects into a `QuorSkillClient`. Every
// member is optional; what is left unset is composed with defaults for each
// run: a new `LocalSkillProvider`, the default OpenAI model runtime (from
// OPENAI_API_KEY), no workspace unless a sandbox backend or a workspace
// runtime is given, no caller tools and no event sink.
//
//   PublicDependencies deps{.model = my_model,
//                           .backend = std::make_shared<sandbox::BubblewrapBackend>(),
//                           .caller_tools = {lookup_tool},
//                           .event_sink = EventSink([](Json event) { log(event); })};
//
// Components and the sink compare by identity, caller tools by value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/api/caller_tools.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/workspace/contracts.hpp"

namespace quor_skill::api {

// The loader's asynchronous provider protocol, under the client's names.
using AsyncSkillProvider = loader::SkillProvider;
using SkillProvider = loader::SkillProvider;

// A provider whose `load` returns the document directly. The client calls it
// on the event loop's thread, which it holds until the load returns. A null
// document counts as "not a document".
class SyncSkillProvider {
 public:
  virtual ~SyncSkillProvider() = default;
  virtual std::shared_ptr<const loader::SkillDocumentData> load(
      loader::SkillLocatorData locator, std::optional<loader::LoadLimits> limits = std::nullopt) = 0;
};

// None, an asynchronous provider or a synchronous one.
using SkillProviderLike =
    std::variant<std::monostate, std::shared_ptr<AsyncSkillProvider>, std::shared_ptr<SyncSkillProvider>>;

// An observer of every event of a run, given the event's wire form: an
// asynchronous `asio::awaitable<void>(Json)`, awaited on the loop and
// cancelled at its bound, or a synchronous `void(Json)`, run on a worker
// thread that owns the sink and its payload and finishes on its own when it
// outlasts its bound. Its failures are ignored without a log.
class EventSink {
 public:
  using Async = std::function<asio::awaitable<void>(Json)>;
  using Sync = std::function<void(Json)>;
  using Shape = std::variant<Async, Sync>;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EventSink>)
  EventSink(F&& function)  // NOLINT: implicit, so a lambda is a sink
      : shape_(std::make_shared<const Shape>(make_shape(std::forward<F>(function)))) {}

  const Shape& shape() const noexcept { return *shape_; }
  std::shared_ptr<const Shape> shared() const noexcept { return shape_; }

  bool operator==(const EventSink& other) const noexcept { return shape_ == other.shape_; }

 private:
  template <class F>
  static Shape make_shape(F&& function) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn&, Json>, "an event sink takes the event's wire form");
    using R = std::invoke_result_t<Fn&, Json>;
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, asio::awaitable<void>>) {
      return Shape(std::in_place_type<Async>, std::forward<F>(function));
    } else {
      static_assert(std::is_void_v<R>, "an event sink returns nothing or asio::awaitable<void>");
      return Shape(std::in_place_type<Sync>, std::forward<F>(function));
    }
  }

  std::shared_ptr<const Shape> shape_;
};

struct PublicDependencies {
  SkillProviderLike provider{};
  std::shared_ptr<executor::contracts::ModelRuntimeProtocol> model{};
  std::shared_ptr<workspace::contracts::SandboxBackend> backend{};
  std::vector<CallerToolSpec> caller_tools{};
  std::optional<EventSink> event_sink{};
  // Used instead of a runtime built from `backend`; it must be
  // `workspace::SkillBindable`.
  std::shared_ptr<executor::contracts::ToolRuntimeProtocol> workspace_runtime{};

  bool operator==(const PublicDependencies&) const = default;
};

}  // namespace quor_skill::api
