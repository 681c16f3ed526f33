/*
 * Sends a conversation to a chat completions endpoint and returns the parsed reply. The
 * constructor checks the URL and the key before it builds the connection pool that the calls
 * share. Assigning tools drops the cached request text for them, and the next invoke builds it
 * again under the mutex. A reply outside 2xx or over the size limit becomes an InvokerError.
 */
#include "quor_skill/inference/openai_lm_invoker.hpp"

#include <utility>

#include "inference_openai/internal.hpp"

namespace quor_skill::inference {
namespace {

constexpr const char* NATIVE_TOOL_REFUSED = "OpenAILMInvoker supports function tools only";
constexpr const char* MAX_CALLS_TOO_LOW = "max_calls must be at least 1";
constexpr const char* STATUS_FAILED = "chat completions request failed with status ";
constexpr const char* REPLY_TOO_LARGE = "chat completions reply exceeds the limit of ";
constexpr const char* ERROR_REPLY_TOO_LARGE = "; the reply exceeds the limit of ";
constexpr const char* TOOL_DICT = "_tool_dict";

}  // namespace

OpenAILMInvoker::OpenAILMInvoker(std::string model_name, OpenAIOptions options)
    : model_name_(std::move(model_name)), options_(std::move(options)) {
  endpoint_ = openai_detail::checked_endpoint(options_.base_url, !options_.api_key.empty());
  openai_detail::check_api_key(options_.api_key);
  connections_ = openai_detail::make_connection_pool(endpoint_, options_.api_key, options_.max_response_bytes);
}

OpenAILMInvoker::~OpenAILMInvoker() = default;

std::optional<std::string> OpenAILMInvoker::model_id() const { return "openai/" + model_name_; }

void OpenAILMInvoker::set_tools(std::vector<AnyTool> tools) {
  std::vector<Tool> functions;
  functions.reserve(tools.size());
  for (AnyTool& tool : tools) {
    // Thrown before anything is assigned, so a refused list leaves the current tools as they were.
    if (!std::holds_alternative<Tool>(tool)) throw std::invalid_argument(NATIVE_TOOL_REFUSED);
    functions.push_back(std::get<Tool>(std::move(tool)));
  }
  StateValue::Mapping by_name;
  by_name.reserve(functions.size());
  for (const Tool& tool : functions) {
    // Copies each tool, and has to run before the list is moved into assign_tools below.
    Json form = {{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
    by_name.push_back(StateMember{tool.name, StateValue{std::move(form)}});
  }
  assign_tools(std::move(functions));
  assign_native_tools({});
  DerivedState derived;
  derived.push_back(DerivedStateEntry{TOOL_DICT, StateValue{std::move(by_name)}});
  set_derived_state(std::move(derived));
}

void OpenAILMInvoker::assign_tools(std::vector<Tool> tools) {
  // The tools are stored before the text is dropped; the other way round, an invoke in between
  // could cache the old tools' text again.
  BaseLMInvoker::assign_tools(std::move(tools));
  const std::lock_guard lock(tools_text_.mutex);
  tools_text_.text.reset();
}

asio::awaitable<LMOutput> OpenAILMInvoker::invoke(std::vector<Message> messages, int max_calls) {
  if (max_calls < 1) throw std::invalid_argument(MAX_CALLS_TOO_LOW);
  std::shared_ptr<const std::string> tools;
  {
    const std::lock_guard lock(tools_text_.mutex);
    // If building the text throws, nothing is cached and the next call tries again.
    if (tools_text_.text == nullptr) {
      tools_text_.text = std::make_shared<const std::string>(openai_detail::tools_text(this->tools()));
    }
    // Sharing ownership keeps the text alive for this call after the lock is released, even if
    // assign_tools resets the cache meanwhile.
    tools = tools_text_.text;
  }
  std::string body = openai_detail::request_body(model_name_, messages, *tools);
  auto post = openai_detail::post_json(connections_, std::move(body));
  openai_detail::HttpReply reply = co_await std::move(post);
  const bool succeeded = reply.status >= 200 && reply.status <= 299;
  // Tested first because an over-limit reply has an empty body, which leaves nothing to parse or
  // quote.
  if (reply.over_limit) {
    const std::string limit = std::to_string(options_.max_response_bytes) + " bytes";
    // Status 0 means no status was received, so none is named. A 500 over the limit takes the next
    // line and reports both the status and the limit.
    if (succeeded || reply.status == 0) throw InvokerError(REPLY_TOO_LARGE + limit);
    throw InvokerError(STATUS_FAILED + std::to_string(reply.status) + ERROR_REPLY_TOO_LARGE + limit);
  }
  if (!succeeded) {
    throw InvokerError(STATUS_FAILED + std::to_string(reply.status) + ": " +
                       openai_detail::error_excerpt(reply.body, options_.api_key));
  }
  co_return openai_detail::parse_reply(reply.body);
}

}  // namespace quor_skill::inference
