// quor_skill/api/caller_tools.hpp
//
// Caller tools: a host's own function offered to a run as a capability.
// A `CallerToolSpec` carries the capability id, the model-visible name, a
// description (never shown to the model), the argument and result schemas,
// the declared effects and the handler. It checks itself at construction
// against `tool-capability.schema.json` and the Draft 2020-12 meta-schema,
// keeps its own copies of the JSON it was given, and derives the schema
// digest and the seven-field descriptor that the executor admits.
//
//   CallerToolSpec add{"math.add@1", "add", "Adds two numbers.",
//                      Json::parse(R"({"type":"object"})"), Json::parse(R"({"type":"object"})"),
//                      Json::parse(R"({"side_effect":"none","idempotency":"intrinsic","retry":"safe",
//                                      "cancellation":"cooperative","sandbox":"not_applicable",
//                                      "network_access":false})"),
//                      [](const Json& args) { return Json{{"sum", args["a"].get<int>() + args["b"].get<int>()}}; }};
//
// A handler has one of four shapes, chosen at compile time from the callable:
//   Json(const Json& arguments)                          runs on a worker thread
//   Json(const Json& arguments, const ToolContext&)      runs on a worker thread
//   asio::awaitable<Json>(Json arguments)                awaited on the loop
//   asio::awaitable<Json>(Json arguments, ToolContext)   awaited on the loop
// A callable that fits more than one shape does not compile. A synchronous
// handler keeps running on its thread when its call is cancelled; it owns
// copies of its arguments and context, never the caller's frame. The
// context's cancellation token belongs to the event loop: a synchronous
// handler must not call it from its worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::api {

using executor::contracts::ToolContext;

// The source id of every caller capability's descriptor and receipts.
inline constexpr const char* CALLER_SOURCE_ID = "quor_skill.public_api.CallerToolSpec";

// A caller tool's handler, held by shared pointer: copies share one function
// and compare equal by identity. A default-built handler is empty; a call of
// an empty handler yields a failed receipt.
class CallerHandler {
 public:
  using SyncPlain = std::function<Json(const Json&)>;
  using SyncWithContext = std::function<Json(const Json&, const ToolContext&)>;
  using AsyncPlain = std::function<asio::awaitable<Json>(Json)>;
  using AsyncWithContext = std::function<asio::awaitable<Json>(Json, ToolContext)>;
  using Shape = std::variant<std::monostate, SyncPlain, SyncWithContext, AsyncPlain, AsyncWithContext>;

  CallerHandler() = default;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CallerHandler>)
  CallerHandler(F&& function)  // NOLINT: implicit, so a lambda is a handler
      : shape_(std::make_shared<const Shape>(make_shape(std::forward<F>(function)))) {}

  // The function, or std::monostate when empty.
  const Shape& shape() const noexcept;
  std::shared_ptr<const Shape> shared() const noexcept { return shape_; }
  bool empty() const noexcept;

  bool operator==(const CallerHandler& other) const noexcept { return shape_ == other.shape_; }

 private:
  template <class F, class... Args>
  static constexpr bool returns_json() {
    if constexpr (std::is_invocable_v<F&, Args...>) {
      using R = std::invoke_result_t<F&, Args...>;
      return std::is_convertible_v<R, Json> && !std::is_same_v<std::remove_cvref_t<R>, asio::awaitable<Json>>;
    } else {
      return false;
    }
  }
  template <class F, class... Args>
  static constexpr bool returns_awaitable() {
    if constexpr (std::is_invocable_v<F&, Args...>) {
      return std::is_same_v<std::remove_cvref_t<std::invoke_result_t<F&, Args...>>, asio::awaitable<Json>>;
    } else {
      return false;
    }
  }

  template <class F>
  static Shape make_shape(F&& function) {
    using Fn = std::decay_t<F>;
    constexpr bool sync_plain = returns_json<Fn, const Json&>();
    constexpr bool sync_context = returns_json<Fn, const Json&, const ToolContext&>();
    constexpr bool async_plain = returns_awaitable<Fn, Json>();
    constexpr bool async_context = returns_awaitable<Fn, Json, ToolContext>();
    static_assert(int(sync_plain) + int(sync_context) + int(async_plain) + int(async_context) == 1,
                  "a caller handler must have exactly one of the four handler shapes");
    if constexpr (sync_plain) {
      return Shape(std::in_place_type<SyncPlain>, std::forward<F>(function));
    } else if constexpr (sync_context) {
      return Shape(std::in_place_type<SyncWithContext>, std::forward<F>(function));
    } else if constexpr (async_plain) {
      return Shape(std::in_place_type<AsyncPlain>, std::forward<F>(function));
    } else {
      return Shape(std::in_place_type<AsyncWithContext>, std::forward<F>(function));
    }
  }

  std::shared_ptr<const Shape> shape_;
};

// One caller capability. Immutable; copies are cheap (the JSON is copied,
// the handler shared). Equality compares the seven constructor fields (JSON
// by value with member order ignored, the handler by identity); the digest
// takes no part.
class CallerToolSpec {
 public:
  // Checks, in this order: the id against ^[a-z][a-z0-9_.-]*@[1-9][0-9]*$
  // (std::invalid_argument "CallerToolSpec capability ID is invalid."), the
  // name against ^[a-z][a-z0-9_]{0,63}$ ("CallerToolSpec model-visible name
  // is invalid."); TypeError when a schema or the effects is not a JSON
  // object; the digest (std::invalid_argument "non-finite JSON number", or a
  // TypeError for other values JSON cannot hold); then the descriptor against
  // the capability schema and each schema against Draft 2020-12, a failure
  // of either being a ContractError "Invalid caller tool specification: "
  // plus the validator's message, caused by it. The capability schema's read
  // and parse errors pass through.
  CallerToolSpec(std::string capability_id, std::string name, std::string description, Json input_schema,
                 Json output_schema, Json effects, CallerHandler handler);

  const std::string& capability_id() const noexcept { return capability_id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& description() const noexcept { return description_; }
  const Json& input_schema() const noexcept { return input_schema_; }
  const Json& output_schema() const noexcept { return output_schema_; }
  const Json& effects() const noexcept { return effects_; }
  const CallerHandler& handler() const noexcept { return handler_; }

  // The schema digest of the two schemas: 64 lower-case hex digits.
  const std::string& schema_sha256() const noexcept { return schema_sha256_; }

  // A new descriptor: {"capability_id", "name", "source": {"kind": "caller",
  // "id": CALLER_SOURCE_ID}, "input_schema", "output_schema",
  // "schema_sha256", "effects"}, and no description.
  Json descriptor() const;

  bool operator==(const CallerToolSpec& other) const;

 private:
  std::string capability_id_;
  std::string name_;
  std::string description_;
  Json input_schema_;
  Json output_schema_;
  Json effects_;
  CallerHandler handler_;
  std::string schema_sha256_;
};

}  // namespace quor_skill::api
