// HTTP POSTs through libcurl's multi interface, driven by asio, over
// connections kept alive from one call to the next.
//
// An invoker's ConnectionPool holds channels: a channel is one curl multi
// handle with one easy handle, and the multi handle's connection cache keeps
// the channel's connection open after a transfer. A call takes an idle
// channel (or makes one), runs its transfer on it and gives it back, so calls
// one after the other reuse one connection, and concurrent calls (from any
// thread) take different channels: a channel serves one transfer at a time,
// and only the pool's list of idle channels is shared, under its mutex. curl
// itself notices a kept connection that the server has closed and opens a
// new one.
//
// While a transfer runs, curl asks for readiness on its sockets
// (CURLMOPT_SOCKETFUNCTION) and for one timer (CURLMOPT_TIMERFUNCTION); asio
// waits for both on the awaiting coroutine's executor and hands each event
// back to curl_multi_socket_action. When the transfer ends, every watched
// descriptor is released from asio (curl keeps it) and the timer cancelled,
// so no asio object refers to an idle channel: its next call may run on
// another executor, thread or io_context, and it may outlive the io_context
// it last ran on. Sockets are opened here (close-on-exec) and closed here
// when curl lets them go; asio never closes a descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "inference_openai/internal.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/async_event.hpp"
#include "support/cancellation.hpp"

namespace quor_skill::inference::openai_detail {
namespace {

constexpr const char* SETUP_FAILED = "chat completions request could not be set up";
constexpr const char* TRANSFER_FAILED = "chat completions request failed: ";
constexpr const char* HEADERS_TOO_LARGE = "chat completions reply headers exceed the limit of ";
constexpr const char* INTERNAL_ABORT = "chat completions request was aborted";

// The reply's status line and headers together; curl's own limit of one
// header line is the same (CURL_MAX_HTTP_HEADER).
constexpr std::size_t MAX_HEADER_BYTES = 100 * 1024;

// Idle channels an invoker keeps; one more than that is closed when its call ends.
constexpr std::size_t MAX_IDLE_CHANNELS = 16;

class Transfer;

// One curl multi handle with its one easy handle, set up once for the
// invoker's endpoint and headers. The callbacks' data is the channel, which
// passes each call on to the transfer it is serving.
class Channel {
 public:
  Channel(const std::string& url, curl_slist* headers, std::size_t limit) {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) throw InvokerError(SETUP_FAILED);
    bool ok = true;
    const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"));
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit)));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Channel::on_write));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Channel::on_header));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Channel::on_open));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Channel::on_close));
    set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this));
    if (curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Channel::on_socket) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Channel::on_timer) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) != CURLM_OK) {
      ok = false;
    }
    if (!ok) throw InvokerError(SETUP_FAILED);
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Closes the kept connection (curl calls on_close for it). Serves no
  // transfer by then.
  ~Channel() {
    remove();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  void add() {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw InvokerError(SETUP_FAILED);
    added_ = true;
  }

  // Takes the easy handle out of the multi handle; the connection stays in
  // the multi handle's cache when curl may reuse it.
  void remove() noexcept {
    if (added_) curl_multi_remove_handle(multi, easy);
    added_ = false;
  }

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Transfer* current = nullptr;  // the transfer served now, if any

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* clientp, curl_socket_t fd);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp);

  bool added_ = false;
};

}  // namespace

class ConnectionPool {
 public:
  ConnectionPool(std::string url, const std::string& api_key, std::size_t max_response_bytes)
      : url_(std::move(url)), limit_(max_response_bytes) {
    append_header("Content-Type: application/json");
    append_header("Accept: application/json");
    append_header("Expect:");  // no 100-continue round trip for larger bodies
    if (!api_key.empty()) append_header("Authorization: Bearer " + api_key);
  }

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  ~ConnectionPool() {
    idle_.clear();  // closes the kept connections
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  std::size_t max_response_bytes() const noexcept { return limit_; }

  // An idle channel, the most recently used first, or a new one. Throws
  // InvokerError when curl cannot make one.
  std::unique_ptr<Channel> acquire() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Channel> channel = std::move(idle_.back());
        idle_.pop_back();
        return channel;
      }
    }
    return std::make_unique<Channel>(url_, headers_, limit_);
  }

  // Keeps a channel whose transfer has ended, or closes it when enough are kept.
  void release(std::unique_ptr<Channel> channel) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE_CHANNELS) idle_.push_back(std::move(channel));
    // else `channel` closes once the lock is released
  }

 private:
  void append_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next == nullptr) throw InvokerError(SETUP_FAILED);
    headers_ = next;
  }

  const std::string url_;
  const std::size_t limit_;
  curl_slist* headers_ = nullptr;  // read by every channel, changed by none
  std::mutex mutex_;
  std::vector<std::unique_ptr<Channel>> idle_;
};

namespace {

// A socket curl asked to have watched during one transfer.
struct Watch {
  Watch(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}

  // Ends the watch and lets go of the descriptor without closing it.
  void release() noexcept {
    if (released) return;
    released = true;
    asio::error_code ignored;
    descriptor.cancel(ignored);
    (void)descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool released = false;
};

// One POST on a channel of the pool, on one executor. Everything here runs
// on that executor: the coroutine that awaits the transfer and every handler.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool, std::string body)
      : executor_(std::move(executor)), timer_(executor_), pool_(std::move(pool)), request_(std::move(body)) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // A transfer that did not finish drops its channel, which closes its
  // connection at once.
  ~Transfer() {
    detach();
    if (channel_ != nullptr) channel_->current = nullptr;
    channel_.reset();
  }

  // Takes a channel and starts the POST. Throws InvokerError when it cannot.
  void start() {
    channel_ = pool_->acquire();
    channel_->current = this;
    channel_->error[0] = '\0';
    CURL* easy = channel_->easy;
    if (curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.size())) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.data()) != CURLE_OK) {
      throw InvokerError(SETUP_FAILED);
    }
    adding_ = true;
    channel_->add();
    adding_ = false;
    action(CURL_SOCKET_TIMEOUT, 0);  // what the zero timeout curl asks for when adding means, without a round
  }

  AsyncEvent& done() noexcept { return done_; }

  // The reply of a finished transfer, whose channel goes back to the pool.
  // Throws InvokerError for a failed transfer.
  HttpReply finish() {
    if (!result_.has_value() || channel_ == nullptr) throw InvokerError(INTERNAL_ABORT);
    const CURLcode result = *result_;
    HttpReply reply;
    curl_easy_getinfo(channel_->easy, CURLINFO_RESPONSE_CODE, &reply.status);
    // curl refuses one header line over its limit as if out of memory.
    const bool headers_over = headers_over_limit_ || (result == CURLE_OUT_OF_MEMORY && !headers_complete_);
    reply.over_limit = body_over_limit_ || result == CURLE_FILESIZE_EXCEEDED;
    const std::string failure = channel_->error[0] != '\0' ? channel_->error : curl_easy_strerror(result);
    channel_->remove();
    detach();
    channel_->current = nullptr;
    pool_->release(std::move(channel_));
    if (headers_over) throw InvokerError(HEADERS_TOO_LARGE + std::to_string(MAX_HEADER_BYTES) + " bytes");
    if (reply.over_limit) return reply;
    if (result != CURLE_OK) throw InvokerError(TRANSFER_FAILED + failure);
    reply.body = std::move(response_);
    return reply;
  }

  // The channel's callbacks, while it serves this transfer.

  int on_socket(curl_socket_t fd, int what) {
    auto found = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != watches_.end()) {
        found->second->release();
        watches_.erase(found);
      }
      return 0;
    }
    if (found == watches_.end()) {
      try {
        found = watches_.emplace(fd, std::make_shared<Watch>(executor_, fd)).first;
      } catch (const std::exception&) {
        return -1;  // curl fails the transfer
      }
    }
    found->second->wanted = what;
    arm(found->second, fd);
    return 0;
  }

  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    if (timeout_ms == 0 && adding_) return;  // start() acts at once
    if (timeout_ms == 0) {  // at once, after the current call into curl has returned
      timer_.cancel();
      asio::post(executor_, [weak = weak_from_this()] {
        const std::shared_ptr<Transfer> self = weak.lock();
        if (self && self->serving()) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (error) return;  // replaced or cancelled
      const std::shared_ptr<Transfer> self = weak.lock();
      if (self && self->serving()) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // A descriptor is about to be closed, or its number was just given to a
  // new socket (curl closed a socket of its own without saying so): stop
  // watching whatever was watched under that number.
  void forget(curl_socket_t fd) noexcept {
    if (const auto found = watches_.find(fd); found != watches_.end()) {
      found->second->release();
      watches_.erase(found);
    }
  }

  std::size_t on_write(const char* data, std::size_t bytes) {
    if (bytes > pool_->max_response_bytes() - std::min(pool_->max_response_bytes(), response_.size())) {
      body_over_limit_ = true;
      return 0;  // aborts the transfer
    }
    response_.append(data, bytes);
    return bytes;
  }

  std::size_t on_header(std::size_t bytes) {
    header_bytes_ += bytes;
    if (header_bytes_ > MAX_HEADER_BYTES) {
      headers_over_limit_ = true;
      return 0;  // aborts the transfer
    }
    if (bytes <= 2) headers_complete_ = true;  // the empty line after a head
    return bytes;
  }

 private:
  bool serving() const noexcept { return channel_ != nullptr && !result_.has_value(); }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(channel_->multi, fd, mask, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(channel_->multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == channel_->easy) {
        result_ = message->data.result;
        done_.set();
      }
    }
  }

  // Starts the waits curl asked for that are not pending yet.
  void arm(const std::shared_ptr<Watch>& watch, int fd) {
    if (!serving() || watch->released) return;
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [weak = weak_from_this(), watch, fd](const asio::error_code& error) {
                                     watch->reading = false;
                                     ready(weak, watch, fd, error, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [weak = weak_from_this(), watch, fd](const asio::error_code& error) {
                                     watch->writing = false;
                                     ready(weak, watch, fd, error, CURL_CSELECT_OUT);
                                   });
    }
  }

  static void ready(const std::weak_ptr<Transfer>& weak, const std::shared_ptr<Watch>& watch, int fd,
                    const asio::error_code& error, int mask) {
    const std::shared_ptr<Transfer> self = weak.lock();
    if (!self || !self->serving() || watch->released) return;
    if (!error) {
      self->action(fd, mask);
    } else if (error != asio::error::operation_aborted) {
      self->action(fd, CURL_CSELECT_ERR);
    }
    self->arm(watch, fd);  // still wanted: wait again
  }

  // Releases every watched descriptor and the timer: from here on no asio
  // object refers to the channel.
  void detach() noexcept {
    for (auto& [fd, watch] : watches_) watch->release();
    watches_.clear();
    timer_.cancel();
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Channel> channel_;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
  std::string request_;
  std::string response_;
  bool adding_ = false;
  std::size_t header_bytes_ = 0;
  bool headers_complete_ = false;
  bool headers_over_limit_ = false;
  bool body_over_limit_ = false;
  std::optional<CURLcode> result_;
  AsyncEvent done_;
};

int Channel::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Channel*>(userp);
  return self->current != nullptr ? self->current->on_socket(fd, what) : 0;
}

int Channel::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Channel*>(userp);
  if (self->current != nullptr) self->current->on_timer(timeout_ms);
  return 0;
}

curl_socket_t Channel::on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Channel*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || self->current == nullptr) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  self->current->forget(fd);
  return fd;
}

int Channel::on_close(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Channel*>(clientp);
  if (self->current != nullptr) self->current->forget(fd);
  return ::close(fd);
}

std::size_t Channel::on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Channel*>(userp);
  return self->current != nullptr ? self->current->on_write(data, size * count) : 0;
}

std::size_t Channel::on_header(char*, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Channel*>(userp);
  return self->current != nullptr ? self->current->on_header(size * count) : 0;
}

}  // namespace

void ensure_curl_initialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw InvokerError(SETUP_FAILED);
}

std::shared_ptr<ConnectionPool> make_connection_pool(std::string url, const std::string& api_key,
                                                     std::size_t max_response_bytes) {
  ensure_curl_initialised();
  return std::make_shared<ConnectionPool>(std::move(url), api_key, max_response_bytes);
}

asio::awaitable<HttpReply> post_json(std::shared_ptr<ConnectionPool> pool, std::string body) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto transfer = std::make_shared<Transfer>(executor, std::move(pool), std::move(body));
  transfer->start();
  try {
    auto waiting = transfer->done().wait();
    co_await std::move(waiting);
  } catch (const std::exception& error) {
    transfer.reset();  // drops the channel at once, which closes its connection
    if (is_cancellation(error, state.cancelled())) throw;
    throw InvokerError(INTERNAL_ABORT);
  }
  co_return transfer->finish();
}

}  // namespace quor_skill::inference::openai_detail
