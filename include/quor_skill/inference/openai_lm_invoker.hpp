// quor_skill/inference/openai_lm_invoker.hpp
//
// The inference library's invoker for any server that speaks the OpenAI
// chat-completions protocol, over libcurl, on the awaiting coroutine's asio
// event loop (target quor_skill::inference_openai, the only one that links
// libcurl).
//
//   OpenAILMInvoker invoker("gpt-4o", {.api_key = key});
//   invoker.model_id();  // "openai/gpt-4o"
//   auto call = invoker.invoke(messages, 1);
//   LMOutput output = co_await std::move(call);  // one POST <base_url>/chat/completions
//
// Safety: the base URL comes only from the options and is checked at
// construction (absolute http or https, no user info, query or fragment;
// plain http only for a loopback host or without a key, so the key never
// crosses a network in the clear), and so is the key (no control
// character, which could add header lines). No redirect is followed, TLS
// verification stays on, loopback never goes through a proxy. The key is
// sent only as the Authorization header: no error text carries it, a header
// or the request body, and the invoker logs nothing. A reply's body is
// bounded by `max_response_bytes`, its status line and headers by 100 KiB.
//
// Connections: an invoker keeps its connections alive from call to call (at
// most 16 idle ones), so calls one after another reuse one connection; a
// connection the server has closed is replaced at once. Destroying the
// invoker closes them.
//
// Per-operation cancellation: cancelling the coroutine that awaits `invoke`
// (any cancellation type) removes the transfer at once, which closes its
// connection, and ends the call with asio::system_error `operation_aborted`.
// That is the only way `operation_aborted` leaves `invoke`; every other
// failure is an InvokerError (or std::invalid_argument for a request that
// cannot be written).
//
// Threads: a call runs wholly on the awaiting coroutine's executor, which
// must be a strand or an event loop run by one thread (the cancellation
// emitted from it); nothing blocks it, and no thread is started. Calls of one
// invoker may run at once on several executors, threads and io_contexts; a
// connection left idle by one io_context may serve the next call on
// another, and may outlive the io_context it last served.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quor_skill/inference/lm_invoker.hpp"

namespace quor_skill::inference {

namespace openai_detail {
class ConnectionPool;
}

struct OpenAIOptions {
  std::string api_key{};  // empty: no Authorization header
  std::string base_url = "https://api.openai.com/v1";
  std::size_t max_response_bytes = 8 * 1024 * 1024;  // a larger reply is aborted
};

class OpenAILMInvoker : public BaseLMInvoker {
 public:
  // Throws std::invalid_argument for a base URL or a key that breaks the
  // rules above (the message names the rule, never the key).
  explicit OpenAILMInvoker(std::string model_name, OpenAIOptions options = {});
  ~OpenAILMInvoker() override;

  std::string class_name() const override { return "OpenAILMInvoker"; }

  // "openai/" and the model name: the full route a run names.
  std::optional<std::string> model_id() const override;

  // The model name as sent in requests.
  const std::string& model_name() const noexcept { return model_name_; }

  // The endpoint every call posts to.
  const std::string& endpoint() const noexcept { return endpoint_; }

  // Keeps the function tools and re-derives the "_tool_dict" state. Throws
  // std::invalid_argument for a native tool (the protocol has none), before
  // anything changes.
  void set_tools(std::vector<AnyTool> tools) override;

  // Replaces the function tools (as set_tools does, without re-deriving).
  // Calls send the tools last given here or to set_tools; their request
  // text is written once per change.
  void assign_tools(std::vector<Tool> tools) override;

  // Sends exactly one request. Throws std::invalid_argument for `max_calls`
  // below 1 or a request holding a non-finite number; InvokerError for a
  // transport failure, a status outside 2xx (with at most 200 bytes of the
  // server's message), a reply over `max_response_bytes` (with its status
  // when that is outside 2xx), reply headers over their limit or a
  // malformed reply. A tool call's arguments text that is not strict JSON is
  // passed on as that text.
  asio::awaitable<LMOutput> invoke(std::vector<Message> messages, int max_calls) override;

 private:
  std::string model_name_;
  OpenAIOptions options_;
  std::string endpoint_;
  // The request text of the tools, written at the first call after a change
  // and shared by concurrent calls. A copy of the invoker starts without it.
  struct ToolsText {
    ToolsText() = default;
    ToolsText(const ToolsText&) {}
    ToolsText& operator=(const ToolsText&) {
      const std::lock_guard lock(mutex);
      text.reset();
      return *this;
    }
    std::mutex mutex;
    std::shared_ptr<const std::string> text;  // none: not written since the last change
  };

  std::shared_ptr<openai_detail::ConnectionPool> connections_;  // shared by copies
  mutable ToolsText tools_text_;
};

}  // namespace quor_skill::inference
