// The pieces of the OpenAI-compatible invoker: the base URL rules, the wire
// forms of a request and a reply, and one HTTP POST over libcurl on asio.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/inference/schema.hpp"

namespace quor_skill::inference::openai_detail {

// "<base_url>/chat/completions" (trailing slashes of the base dropped).
// Throws std::invalid_argument naming the broken rule.
std::string checked_endpoint(std::string_view base_url, bool has_key);

// The "tools" array of a request, or nothing for no tools. Throws
// std::invalid_argument for a non-finite number or text that is not UTF-8.
std::string tools_text(const std::vector<Tool>& tools);

// The request body, with `tools` (from tools_text) when not empty. Throws
// std::invalid_argument for a non-finite number or text that is not UTF-8.
std::string request_body(std::string_view model, const std::vector<Message>& messages, std::string_view tools);

// The output of a 2xx reply body. Throws InvokerError for a malformed reply.
LMOutput parse_reply(std::string_view body);

// At most 200 bytes of the server's error message from a failed reply's
// body, valid UTF-8, with every occurrence of `key` replaced: exactly the
// start of the whole message once redacted, but in time bounded by the
// excerpt and the key, whatever the body's size.
std::string error_excerpt(std::string_view body, std::string_view key);

// Throws std::invalid_argument, without the key, for a key holding a control
// character (CR LF would add header lines).
void check_api_key(std::string_view api_key);

// libcurl's global initialisation, once per process, on first use (never
// from a static initialiser). Throws InvokerError when it fails.
void ensure_curl_initialised();

// One invoker's curl handles and the connections they keep alive across
// calls; safe to use from several threads at once.
class ConnectionPool;

// Throws InvokerError when curl cannot be set up.
std::shared_ptr<ConnectionPool> make_connection_pool(std::string url, const std::string& api_key,
                                                     std::size_t max_response_bytes);

struct HttpReply {
  long status = 0;
  std::string body;
  bool over_limit = false;  // the body passed the pool's limit; `body` is empty
};

// POSTs `body` as JSON on a connection of `pool`, on the awaiting coroutine's
// executor (a strand, or a loop run by one thread). Throws InvokerError for
// a transport failure or headers over their limit; cancellation ends the
// transfer at once and closes its connection.
asio::awaitable<HttpReply> post_json(std::shared_ptr<ConnectionPool> pool, std::string body);

}  // namespace quor_skill::inference::openai_detail
