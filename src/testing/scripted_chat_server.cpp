/*
 * Plays a fixed list of replies over HTTP/1.1 on a loopback port and records what clients send.
 * accept_loop spawns one serve coroutine per connection; it parses requests with read_request,
 * counts them, takes the next reply from the script that all connections share, then writes it or
 * acts out its fault. The coroutines hold State by shared_ptr, so it can outlive the server
 * object. State has no lock, so whatever touches it must run on one thread or strand;
 * BackgroundChatServer supplies an io_context with its own thread for that.
 */
#include "quor_skill/testing/scripted_chat_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/py_json.hpp"

namespace quor_skill::testing {
namespace {

using asio::ip::tcp;

constexpr const char* HEAD_END = "\r\n\r\n";
constexpr const char* CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* SCRIPT_NOT_ARRAY = "a chat script must be an array of reply objects";

// The unsigned char parameter matters: passing a negative char to tolower is undefined behaviour.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text, which must outlive it. A trailing '\r' goes too, because
// getline splits the head at '\n' and leaves it on the line.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string compact(const Json& value) {
  return py_json_dumps(value, DumpOptions{.separators = Separators{",", ":"}, .ensure_ascii = false});
}

// The length is announced as passed in, so a reply cut short on purpose still declares its full
// size. Scripted headers are added after the fixed ones: one with the same name becomes a second
// line and replaces nothing.
std::string response_head(const ChatReply& reply, std::size_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content_length) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

struct ScriptedChatServer::State {
  State(asio::any_io_executor ex, std::vector<ChatReply> replies, Options opts)
      : executor(std::move(ex)), acceptor(executor), script(std::move(replies)), options(opts) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::vector<ChatReply> script;
  Options options;
  // Index of the reply to hand out next; it rests at script.size() once the script is used up.
  std::size_t next = 0;
  bool stopped = false;
  unsigned short port = 0;
  std::vector<RecordedRequest> requests;
  // Counts requests past options.record_limit as well, so it can exceed requests.size().
  std::size_t read = 0;
  std::size_t accepted = 0;
  // Connections that ended while a request was being read, during a NEVER_REPLY wait or in a
  // failed reply write. Those ended by a CLOSE_* fault or by stop() are not counted.
  std::size_t closed = 0;
  // Weak, so that an entry never keeps a socket open after its serve coroutine has returned.
  std::vector<std::weak_ptr<tcp::socket>> connections;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // woken by every change, cancelled by stop()
  std::vector<std::weak_ptr<asio::steady_timer>> delays;   // cancelled by stop() only

  // Wakes every waiter so it looks at the counters again.
  void changed() {
    // Cancelling a timer only queues its completion; no waiter resumes inside this loop, so the
    // vector cannot change while it is walked.
    for (auto& weak : waiters) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    std::erase_if(waiters, [](const auto& weak) { return weak.expired(); });
  }

  // The caller owns the timer and the list only observes it. Expired entries are swept on each
  // call, which keeps the list from growing with every past wait.
  std::shared_ptr<asio::steady_timer> timer(std::vector<std::weak_ptr<asio::steady_timer>>& kind) {
    auto made = std::make_shared<asio::steady_timer>(executor);
    std::erase_if(kind, [](const auto& weak) { return weak.expired(); });
    kind.push_back(made);
    return made;
  }

  ChatReply take_reply() {
    // The wrap happens when a reply is taken. With two replies and repeat on, the order is 0, 1,
    // 0, 1; with repeat off, the third request gets the 500 below. An empty script gets the 500 in
    // both cases.
    if (options.repeat && next == script.size() && !script.empty()) next = 0;
    if (next < script.size()) return script[next++];
    return ChatReply::json({{"error", {{"message", "the chat script has no more replies"}}}}, 500);
  }
};

namespace {

using State = ScriptedChatServer::State;

// Failures land in `error` instead of being thrown. `bytes` is only a view, so the caller's string
// must live until the write has been awaited.
asio::awaitable<void> write_all(tcp::socket& socket, std::string_view bytes, asio::error_code& error) {
  auto writing = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(writing);
}

void peer_closed(State& state) {
  ++state.closed;
  state.changed();
}

// Reads one request (head and Content-Length body) into `request`. False when
// the connection ended; `too_large` when the request passes the limit.
asio::awaitable<bool> read_request(State& state, tcp::socket& socket, std::string& buffer, RecordedRequest& request,
                                   bool& too_large) {
  asio::error_code error;
  // The limit covers the whole buffer, head and body together. If it fills up before a blank line
  // is seen, async_read_until reports not_found, which is treated below as a request that is too
  // large.
  auto dynamic = asio::dynamic_buffer(buffer, state.options.max_request_bytes);
  auto reading_head = asio::async_read_until(socket, dynamic, HEAD_END, asio::redirect_error(asio::use_awaitable, error));
  const std::size_t head_size = co_await std::move(reading_head);
  if (error == asio::error::not_found) {
    too_large = true;
    co_return false;
  }
  if (error) co_return false;
  // The read may have gone past the blank line, so the buffer can already hold body bytes; only
  // the first head_size bytes are parsed as the head.
  std::istringstream head(buffer.substr(0, head_size));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(std::string(trim(line)));
  std::string version;
  request_line >> request.method >> request.target >> version;
  std::size_t content_length = 0;
  bool expect_continue = false;
  while (std::getline(head, line)) {
    const std::string_view text = trim(line);
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(text.substr(0, colon)));
    std::string value(trim(text.substr(colon + 1)));
    const std::string key = lower(name);
    if (key == "content-length") {
      // The whole value has to be a number that fits: "12x", an empty value or an overflow ends
      // the connection without a reply. If the header is repeated, the last value counts.
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) co_return false;
    }
    if (key == "expect" && lower(value) == "100-continue") expect_continue = true;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Subtracts from the limit because head_size + content_length could overflow. With a limit of
  // 1000 and a head of 200, a body of 800 passes and 801 is refused; the min keeps the difference
  // from wrapping below zero.
  if (content_length > state.options.max_request_bytes - std::min(state.options.max_request_bytes, head_size)) {
    too_large = true;
    co_return false;
  }
  // The interim response is sent only while no body byte has arrived, since a client that already
  // sends its body is not waiting for it.
  if (expect_continue && buffer.size() == head_size) {
    auto continuing = write_all(socket, CONTINUE, error);
    co_await std::move(continuing);
    if (error) co_return false;
  }
  // Does not run when the body came in with the head. The size check above ensures that head and
  // body fit the buffer's limit, so the target can be reached.
  while (buffer.size() < head_size + content_length) {
    auto reading_body = asio::async_read(socket, dynamic, asio::transfer_at_least(1),
                                         asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(reading_body);
    if (error) co_return false;
  }
  request.body = buffer.substr(head_size, content_length);
  // Removes this request only; bytes of a following one stay in the buffer for the next call on
  // the same connection.
  buffer.erase(0, head_size + content_length);
  co_return true;
}

// Handles one connection, request after request. Both pointers are taken by value: the coroutine
// keeps State alive, and it is the lasting owner of the socket, so returning closes the
// connection.
asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
  std::string buffer;
  for (;;) {
    RecordedRequest request;
    bool too_large = false;
    auto reading = read_request(*state, *socket, buffer, request, too_large);
    const bool complete = co_await std::move(reading);
    // Tested before the result is looked at: stop() closes the socket, which makes the read fail,
    // and that must not be counted as a closed connection.
    if (state->stopped) co_return;
    if (!complete) {
      if (too_large) {
        asio::error_code ignored;
        const ChatReply refusal = ChatReply::json({{"error", {{"message", "request too large"}}}}, 413);
        const std::string response = response_head(refusal, refusal.body.size()) + refusal.body;
        auto writing = write_all(*socket, response, ignored);
        co_await std::move(writing);
        // The rest of the oversized request may still be unread, so the next request's start
        // cannot be found and the connection is not reused.
        socket->close(ignored);
      }
      peer_closed(*state);
      co_return;
    }
    // Counting and waking come before the reply, so wait_for_requests can finish while the reply
    // is still delayed or when none is ever sent.
    ++state->read;
    if (state->requests.size() < state->options.record_limit) state->requests.push_back(std::move(request));
    state->changed();
    // Taken before the delay, so replies are assigned in the order requests finish arriving, even
    // if a later request is answered sooner.
    const ChatReply reply = state->take_reply();

    asio::error_code error;
    if (reply.delay_seconds > 0) {
      // Registered under `delays`, not `waiters`; otherwise the next changed() from any connection
      // would cut the delay short.
      const auto timer = state->timer(state->delays);
      timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(reply.delay_seconds)));
      auto delaying = timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
      co_await std::move(delaying);
      if (state->stopped) co_return;
    }
    switch (reply.fault) {
      case ChatReply::Fault::CLOSE_BEFORE_REPLY:
        socket->close(error);
        co_return;
      case ChatReply::Fault::CLOSE_MID_BODY: {
        // A 9-byte body sends 4 bytes under a Content-Length of 9, so the client sees the
        // connection end before the body is complete.
        const std::string partial = response_head(reply, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2);
        auto writing = write_all(*socket, partial, error);
        co_await std::move(writing);
        socket->close(error);
        co_return;
      }
      case ChatReply::Fault::NEVER_REPLY: {
        // Say nothing; the connection ends when the peer closes it.
        char byte;
        // What arrives here is discarded, so further requests on this connection are neither
        // recorded nor counted. Only a read error, end of stream included, leaves the loop.
        for (;;) {
          auto waiting = socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, error));
          co_await std::move(waiting);
          if (error) break;
        }
        if (!state->stopped) peer_closed(*state);
        co_return;
      }
      case ChatReply::Fault::NONE: break;
    }
    const std::string response = response_head(reply, reply.body.size()) + reply.body;
    auto writing = write_all(*socket, response, error);
    co_await std::move(writing);
    if (error) {
      if (!state->stopped) peer_closed(*state);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state->executor);
    asio::error_code error;
    auto accepting = state->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(accepting);
    // stop() ends the loop by closing the acceptor, which fails the pending accept. The flag
    // covers an accept that had already succeeded: its socket is not in `connections` yet, so
    // stop() could not close it, and returning here does.
    if (error || state->stopped) co_return;
    // asio accepts without SOCK_CLOEXEC: no child a host starts may inherit a connection.
    ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
    ++state->accepted;
    // Listed before serve is spawned, so close_connections() and stop() can reach the socket from
    // its first read on.
    state->connections.push_back(socket);
    std::erase_if(state->connections, [](const auto& weak) { return weak.expired(); });
    asio::co_spawn(state->executor, serve(state, socket), asio::detached);
  }
}

// Waits until `reached()` holds, woken by every change of the server.
template <class Reached>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, Reached reached) {
  // The timer never expires by itself and serves as a wake-up signal: changed() cancels it and the
  // condition is tested again. Nothing suspends between the test and the start of the wait, so on
  // one thread no change slips through unseen. A condition that already holds returns without
  // waiting.
  while (!reached(*state)) {
    const auto timer = state->timer(state->waiters);
    timer->expires_at(std::chrono::steady_clock::time_point::max());
    asio::error_code error;
    auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(waiting);
    // A wake-up and a cancelled coroutine both end the wait with an error that redirect_error
    // swallows; only the cancellation state tells them apart.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace

ChatReply ChatReply::json(const Json& body, int status) { return ChatReply{.status = status, .body = compact(body)}; }

// Missing content is sent as an explicit JSON null, while null tool_calls leave the key out
// altogether. finish_reason is "stop" with or without tool calls.
ChatReply ChatReply::completion(std::optional<std::string> content, Json tool_calls) {
  Json message = {{"role", "assistant"}, {"content", content ? Json(*content) : Json(nullptr)}};
  if (!tool_calls.is_null()) message["tool_calls"] = std::move(tool_calls);
  Json body = {{"id", "chatcmpl-test"},
               {"object", "chat.completion"},
               {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}})}};
  return json(body);
}

ChatReply ChatReply::failure(Fault fault) { return ChatReply{.fault = fault}; }

std::vector<ChatReply> chat_script_from_json(const Json& script) {
  if (!script.is_array()) throw std::invalid_argument(SCRIPT_NOT_ARRAY);
  std::vector<ChatReply> replies;
  for (const Json& entry : script) {
    if (!entry.is_object()) throw std::invalid_argument(SCRIPT_NOT_ARRAY);
    ChatReply reply;
    // Each branch tests the key and its value together, so a known key with a bad value, such as a
    // delay of -1 or a status of "200", falls through to the final throw just like an unknown key.
    for (const auto& [key, value] : entry.items()) {
      if (key == "status" && value.is_number_integer()) {
        reply.status = value.get<int>();
      } else if (key == "headers" && value.is_object()) {
        for (const auto& [name, text] : value.items()) {
          if (!text.is_string()) throw std::invalid_argument("a reply header must be text: " + name);
          reply.headers.emplace_back(name, text.get<std::string>());
        }
      } else if (key == "body") {
        // The value is serialized again, so the string hi is sent with its JSON quotes. raw_body
        // sends its text untouched, which allows bodies that are not JSON. If both are given, the
        // one visited later wins.
        reply.body = compact(value);
      } else if (key == "raw_body" && value.is_string()) {
        reply.body = value.get<std::string>();
      } else if (key == "delay" && value.is_number() && value.get<double>() >= 0) {
        reply.delay_seconds = value.get<double>();
      } else if (key == "fault" && value == "close_before_reply") {
        reply.fault = ChatReply::Fault::CLOSE_BEFORE_REPLY;
      } else if (key == "fault" && value == "close_mid_body") {
        reply.fault = ChatReply::Fault::CLOSE_MID_BODY;
      } else if (key == "fault" && value == "never_reply") {
        reply.fault = ChatReply::Fault::NEVER_REPLY;
      } else {
        throw std::invalid_argument("unknown or invalid reply field: " + key);
      }
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

std::vector<ChatReply> load_chat_script(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::invalid_argument("cannot read chat script " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return chat_script_from_json(parse_json(text.str()));
}

// Names are compared without regard to case; for a repeated header the first value received is
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

ScriptedChatServer::ScriptedChatServer(asio::any_io_executor executor, std::vector<ChatReply> script)
    : ScriptedChatServer(std::move(executor), std::move(script), Options{}) {}

ScriptedChatServer::ScriptedChatServer(asio::any_io_executor executor, std::vector<ChatReply> script,
                                       Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(script), options)) {
  // Port 0 lets the system pick a free port, so several servers can run side by side.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Opened close-on-exec, so the listening socket never reaches a child process.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
  asio::error_code assigned;
  state_->acceptor.assign(loopback.protocol(), listener, assigned);
  // The acceptor owns the descriptor only after a successful assign; until then it has to be
  // closed by hand.
  if (assigned) {
    ::close(listener);
    throw std::system_error(assigned, "socket");
  }
  state_->acceptor.bind(loopback);
  // From here the kernel queues incoming connections, so a client may connect as soon as the
  // constructor returns, even before the executor runs accept_loop.
  state_->acceptor.listen();
  // Kept in State because the acceptor can no longer be asked once stop() has closed it.
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->executor, accept_loop(state_), asio::detached);
}

ScriptedChatServer::~ScriptedChatServer() { stop(); }

unsigned short ScriptedChatServer::port() const noexcept { return state_->port; }

std::string ScriptedChatServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1"; }

// Refers to the live vector: recording another request may move the elements, so do not hold
// references to them across a wait.
const std::vector<RecordedRequest>& ScriptedChatServer::requests() const noexcept { return state_->requests; }

std::size_t ScriptedChatServer::requests_read() const noexcept { return state_->read; }

std::size_t ScriptedChatServer::connections_accepted() const noexcept { return state_->accepted; }

std::size_t ScriptedChatServer::connections_closed() const noexcept { return state_->closed; }

asio::awaitable<void> ScriptedChatServer::wait_for_requests(std::size_t count) {
  auto waiting = wait_until(state_, [count](const State& state) { return state.read >= count; });
  co_await std::move(waiting);
}

asio::awaitable<void> ScriptedChatServer::wait_for_closed(std::size_t count) {
  auto waiting = wait_until(state_, [count](const State& state) { return state.closed >= count; });
  co_await std::move(waiting);
}

// The acceptor stays open and `stopped` stays false, so new clients are still served, and a
// connection whose pending read fails through this is counted as closed.
void ScriptedChatServer::close_connections() {
  asio::error_code ignored;
  for (auto& weak : state_->connections) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
}

void ScriptedChatServer::stop() {
  if (state_->stopped) return;
  // Set before anything is closed, because the coroutines use it to tell this shutdown from a
  // peer's close. They resume later on the executor and may still be unfinished when stop()
  // returns. A second call does nothing.
  state_->stopped = true;
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& weak : state_->connections) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  for (auto* timers : {&state_->waiters, &state_->delays}) {
    for (auto& weak : *timers) {
      if (auto timer = weak.lock()) timer->cancel();
    }
  }
}

struct BackgroundChatServer::Loop {
  asio::io_context io;
  // Keeps run() from returning when no operation is pending, so posted work still finds a running
  // loop.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// The server is built before the thread starts, so its setup has State to itself. The copied port
// lets base_url() answer without touching State from another thread.
BackgroundChatServer::BackgroundChatServer(std::vector<ChatReply> script, ScriptedChatServer::Options options)
    : loop_(std::make_unique<Loop>()),
      server_(std::make_unique<ScriptedChatServer>(loop_->io.get_executor(), std::move(script), options)),
      port_(server_->port()) {
  // The raw pointer stays valid because the destructor joins this thread before loop_ is released.
  loop_->thread = std::thread([loop = loop_.get()] { loop->io.run(); });
}

BackgroundChatServer::~BackgroundChatServer() {
  // The server is stopped while the loop still runs. io.stop() then makes run() return without
  // waiting for suspended coroutines, and the join must come before the members go, since
  // destroying a joinable std::thread terminates the program. The server's own destructor calls
  // stop() again, which returns at once.
  call([](ScriptedChatServer& server) { server.stop(); });
  loop_->work.reset();
  loop_->io.stop();
  loop_->thread.join();
}

std::string BackgroundChatServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

// May be called from any thread; it returns before the work has run on the loop thread, so
// whatever the work captures must live until then.
void BackgroundChatServer::post_to_server(std::function<void()> work) { asio::post(loop_->io, std::move(work)); }

}  // namespace quor_skill::testing
