// quor_skill/inference/lm_invoker.hpp
//
// The invoker interface of the inference library: one object per configured
// model, holding its tool set and provider settings, answering one call of
// `invoke` with an `LMOutput`.
//
// Besides its tools an invoker may hold provider settings that a caller can
// switch off for a call (`data_stores`, `image_generation`) and private
// state derived from its tools (`_builtin_config`, `_tool_dict`,
// `_image_generation`), exposed as an ordered list of named entries so that
// a borrower can save and put it back exactly. Derived state is a tree of
// plain containers whose leaves are JSON values or provider objects; provider
// objects are shared (`std::shared_ptr`), never copied.
//
//   class MyInvoker : public BaseLMInvoker {
//    public:
//     std::string class_name() const override { return "MyInvoker"; }
//     void set_tools(std::vector<AnyTool> tools) override { replace_tools(std::move(tools)); }
//     asio::awaitable<LMOutput> invoke(std::vector<Message> messages, int max_calls) override;
//   };
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/inference/schema.hpp"

namespace quor_skill::inference {

// An invoker's failure to obtain or read a reply (transport, status, a
// malformed answer). Its text never carries credentials.
class InvokerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An object owned by the provider (a data store, a bound callback, a
// client): opaque to everyone else, shared by reference.
class ProviderObject {
 public:
  virtual ~ProviderObject() = default;
};

struct StateMember;

// One node of derived state: a JSON value, a list, an ordered mapping or a
// provider object.
struct StateValue {
  using List = std::vector<StateValue>;
  using Mapping = std::vector<StateMember>;
  using Node = std::variant<Json, List, Mapping, std::shared_ptr<ProviderObject>>;

  // Defined below, once StateMember is complete.
  StateValue();
  StateValue(Node node);  // NOLINT: implicit, so that {json}, {list} and {object} read naturally
  StateValue(const StateValue&);
  StateValue(StateValue&&) noexcept;
  StateValue& operator=(const StateValue&);
  StateValue& operator=(StateValue&&) noexcept;
  ~StateValue();

  Node value;
};

struct StateMember {
  std::string key;
  StateValue value;
};

inline StateValue::StateValue() = default;
inline StateValue::StateValue(Node node) : value(std::move(node)) {}
inline StateValue::StateValue(const StateValue&) = default;
inline StateValue::StateValue(StateValue&&) noexcept = default;
inline StateValue& StateValue::operator=(const StateValue&) = default;
inline StateValue& StateValue::operator=(StateValue&&) noexcept = default;
inline StateValue::~StateValue() = default;

// One entry of an invoker's derived state, e.g. {"_tool_dict", ...}.
struct DerivedStateEntry {
  std::string name;
  StateValue value;
};
using DerivedState = std::vector<DerivedStateEntry>;

using AnyTool = std::variant<Tool, NativeTool>;

// The base of every invoker of the library. The accessors read the
// invoker's current settings; the plain setters assign them directly,
// without re-deriving anything (a borrower uses them only to put saved
// values back). `set_tools` is the one operation that replaces the tool set
// and re-derives the private state.
class BaseLMInvoker {
 public:
  virtual ~BaseLMInvoker() = default;

  // The bare name of the invoker's class ("OpenAILMInvoker"); every
  // subclass reports its own.
  virtual std::string class_name() const { return "BaseLMInvoker"; }

  // The model route this invoker serves, e.g. "openai/gpt-4o"; none when
  // it does not say.
  virtual std::optional<std::string> model_id() const { return std::nullopt; }

  virtual std::vector<Tool> tools() const { return tools_; }
  virtual void assign_tools(std::vector<Tool> tools) { tools_ = std::move(tools); }
  virtual std::vector<NativeTool> native_tools() const { return native_tools_; }
  virtual void assign_native_tools(std::vector<NativeTool> tools) { native_tools_ = std::move(tools); }

  // Provider settings an invoker may have; none when it has no such
  // setting. Assigning one the invoker does not have does nothing.
  virtual std::optional<std::vector<std::shared_ptr<ProviderObject>>> data_stores() const { return std::nullopt; }
  virtual void set_data_stores(std::vector<std::shared_ptr<ProviderObject>>) {}
  virtual std::optional<bool> image_generation() const { return std::nullopt; }
  virtual void set_image_generation(bool) {}

  // The private state derived from the tools, the entries the invoker has,
  // in the order "_builtin_config", "_tool_dict", "_image_generation".
  // Returned by reference: a borrower copies it with its own bounded copy.
  virtual const DerivedState& derived_state() const { return derived_; }
  virtual void set_derived_state(DerivedState state) { derived_ = std::move(state); }

  // Replaces the whole tool set (function and native tools) and re-derives
  // the private state. Throws NotImplementedError here: an invoker whose
  // tools can change says how.
  virtual void set_tools(std::vector<AnyTool> tools);

  // One call of the model with the given conversation. `max_calls` bounds
  // the provider requests the call may make. Failures are thrown.
  virtual asio::awaitable<LMOutput> invoke(std::vector<Message> messages, int max_calls) = 0;

 protected:
  // Splits `tools` into the two lists, in order; for subclasses whose
  // `set_tools` keeps both kinds.
  void replace_tools(std::vector<AnyTool> tools);

 private:
  std::vector<Tool> tools_;
  std::vector<NativeTool> native_tools_;
  DerivedState derived_;
};

// The library's invoker for the Tessera service, which takes no system
// messages. Concrete Tessera invokers derive from it.
class TesseraLMInvoker : public BaseLMInvoker {
 public:
  std::string class_name() const override { return "TesseraLMInvoker"; }
};

}  // namespace quor_skill::inference
