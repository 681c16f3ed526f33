// quor_skill/testing/scripted_chat_server.hpp
//
// A small scripted HTTP/1.1 server that plays a chat-completions
// conversation on loopback, for tests and example hosts: it binds
// 127.0.0.1 on a free port, serves the replies of its script in order (one
// per request, on any connection), and records every request it read. It is
// an offline model for a host's own tests, installed as its own library
// (CMake `quor_skill::testing`, pkg-config `quor_skill-testing`), not part of
// `quor_skill::quor_skill`.
//
//   asio::io_context io;
//   ScriptedChatServer server(io.get_executor(), {ChatReply::completion("Hello.")});
//   OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
//   ... run a call on io ...
//   server.requests().at(0).header("authorization");  // none without a key
//
// A reply is a status, headers, a body and a delay, or a fault: close before
// replying, close in the middle of the body, or never reply (the connection
// stays open until the client closes it). A request past the end of the
// script gets a 500 with a JSON error. Connections are kept alive: a client
// may send any number of requests on one. `close_connections()` closes the
// open ones as a server closes idle connections; `stop()` and the destructor
// close the acceptor and every connection.
//
// Threads: the server runs on the executor it was given, which must be a
// single-threaded event loop; its accessors are called on that loop's thread.
// `BackgroundChatServer` runs one on a thread of its own, for clients on
// other threads (or in other processes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quor_skill/support/json.hpp"

namespace quor_skill::testing {

struct ChatReply {
  enum class Fault {
    NONE,
    CLOSE_BEFORE_REPLY,  // close the connection instead of answering
    CLOSE_MID_BODY,      // send the headers and half of the body, then close
    NEVER_REPLY,         // keep the connection open and say nothing
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent after Content-Type and Content-Length
  std::string body{};
  double delay_seconds = 0.0;  // before the reply (or the fault)
  Fault fault = Fault::NONE;

  // A JSON reply with the given status.
  static ChatReply json(const Json& body, int status = 200);

  // A chat completion whose message has `content` (null when none) and, when
  // given, `tool_calls`.
  static ChatReply completion(std::optional<std::string> content, Json tool_calls = nullptr);

  static ChatReply failure(Fault fault);
};

// A script from its JSON form: an array of objects with "status" (200),
// "headers" (an object of texts), "body" (any JSON value, sent as compact
// JSON) or "raw_body" (a text sent as it is), "delay" (seconds) and "fault"
// ("close_before_reply", "close_mid_body", "never_reply"). Throws
// std::invalid_argument for anything else.
std::vector<ChatReply> chat_script_from_json(const Json& script);

// The same from a JSON file.
std::vector<ChatReply> load_chat_script(const std::filesystem::path& path);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of that name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedChatServer {
 public:
  struct Options {
    std::size_t max_request_bytes = 4 * 1024 * 1024;  // head and body; a larger request gets 413
    bool repeat = false;  // start the script over after its last reply (benchmarks)
    // Requests kept in requests(); later ones are answered and counted only
    // (long benchmarks).
    std::size_t record_limit = std::numeric_limits<std::size_t>::max();
  };

  ScriptedChatServer(asio::any_io_executor executor, std::vector<ChatReply> script);
  ScriptedChatServer(asio::any_io_executor executor, std::vector<ChatReply> script, Options options);
  ScriptedChatServer(const ScriptedChatServer&) = delete;
  ScriptedChatServer& operator=(const ScriptedChatServer&) = delete;
  ~ScriptedChatServer();

  unsigned short port() const noexcept;

  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;

  // Every request read so far, in order, up to the record limit.
  const std::vector<RecordedRequest>& requests() const noexcept;

  // Requests read so far, recorded or not.
  std::size_t requests_read() const noexcept;

  // Connections accepted, and those that the peer closed (or that failed,
  // or that close_connections() closed).
  std::size_t connections_accepted() const noexcept;
  std::size_t connections_closed() const noexcept;

  // Completes once at least `count` requests were read / connections were
  // closed by their peer. Cancellation ends the wait with operation_aborted.
  asio::awaitable<void> wait_for_requests(std::size_t count);
  asio::awaitable<void> wait_for_closed(std::size_t count);

  // Closes every open connection; the server goes on accepting new ones.
  void close_connections();

  // Closes the acceptor and every connection. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A ScriptedChatServer on an io_context run by a thread of its own, for
// clients that run elsewhere.
//
//   BackgroundChatServer server({ChatReply::completion("Hello.")});
//   OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
//   ... calls on any thread ...
//   std::size_t read = server.call([](ScriptedChatServer& s) { return s.requests_read(); });
class BackgroundChatServer {
 public:
  explicit BackgroundChatServer(std::vector<ChatReply> script, ScriptedChatServer::Options options = {});
  BackgroundChatServer(const BackgroundChatServer&) = delete;
  BackgroundChatServer& operator=(const BackgroundChatServer&) = delete;
  // Stops the server and joins its thread.
  ~BackgroundChatServer();

  unsigned short port() const noexcept { return port_; }
  std::string base_url() const;

  // Runs `work(server)` on the server's thread and returns its result (or
  // rethrows its exception).
  template <class Work>
  auto call(Work work) -> std::invoke_result_t<Work&, ScriptedChatServer&> {
    using Result = std::invoke_result_t<Work&, ScriptedChatServer&>;
    std::packaged_task<Result()> task([this, &work] { return work(*server_); });
    std::future<Result> result = task.get_future();
    post_to_server([&task] { task(); });
    return result.get();
  }

 private:
  void post_to_server(std::function<void()> work);

  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ScriptedChatServer> server_;
  unsigned short port_ = 0;
};

}  // namespace quor_skill::testing
