// The pieces of the OpenAI-compatible invoker: the base URL rules, the wire
// forms of a request and a reply, and one HTTP POST over libcurl on asio.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/inference/schema.hpp"

namespace quor_skill::inference::openai_detail {

// "<base_url>/chat/completions" (trailing slashes of the base dropped).
// Throws std::invalid_argument naming the broken rule.
std::string checked_endpoint(std::string_view base_url, bool has_key);

// The request body. Throws std::invalid_argument for a non-finite number or
// text that is not UTF-8.
std::string request_body(const std::string& model, const std::vector<Message>& messages,
                         const std::vector<Tool>& tools);

// The output of a 2xx reply body. Throws InvokerError for a malformed reply.
LMOutput parse_reply(std::string_view body);

// At most 200 bytes of the server's error message from a failed reply's
// body, valid UTF-8, with every occurrence of `key` replaced.
std::string error_excerpt(std::string_view body, std::string_view key);

// libcurl's global initialisation, once per process, on first use (never
// from a static initialiser). Throws InvokerError when it fails.
void ensure_curl_initialised();

struct HttpReply {
  long status = 0;
  std::string body;
};

// POSTs `body` as JSON to `url` on the awaiting coroutine's executor.
// Throws InvokerError for a transport failure or a reply body over
// `max_response_bytes`; cancellation ends the transfer at once.
asio::awaitable<HttpReply> post_json(std::string url, std::string body, std::string api_key,
                                     std::size_t max_response_bytes);

}  // namespace quor_skill::inference::openai_detail
