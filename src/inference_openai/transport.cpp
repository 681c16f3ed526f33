// One HTTP POST through libcurl's multi interface, driven by asio: curl asks
// for readiness on its sockets (CURLMOPT_SOCKETFUNCTION) and for one timer
// (CURLMOPT_TIMERFUNCTION); asio waits for both on the awaiting coroutine's
// executor and hands each event back to curl_multi_socket_action. Sockets
// are opened here (close-on-exec) and released from asio before curl closes
// them, so asio never closes a descriptor that curl owns.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "inference_openai/internal.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/cancellation.hpp"

namespace quor_skill::inference::openai_detail {
namespace {

constexpr const char* SETUP_FAILED = "chat completions request could not be set up";
constexpr const char* TRANSFER_FAILED = "chat completions request failed: ";
constexpr const char* REPLY_TOO_LARGE = "chat completions reply exceeds the limit of ";
constexpr const char* INTERNAL_ABORT = "chat completions request was aborted";

struct Socket {
  Socket(const asio::any_io_executor& executor, int fd, bool curls_own)
      : descriptor(executor, fd), foreign(curls_own) {}
  asio::posix::stream_descriptor descriptor;
  bool foreign;  // opened and closed by curl itself (the resolver's wake-up pipe): only watched here
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor executor, std::string body, std::size_t limit)
      : executor_(std::move(executor)), timer_(executor_), request_(std::move(body)), limit_(limit) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Removes the transfer, which closes its connection (through on_close),
  // and frees the handles.
  ~Transfer() {
    closing_ = true;
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    for (auto& [fd, socket] : sockets_) {  // curl closed its connections; only watches may be left
      socket->closed = true;
      asio::error_code ignored;
      socket->descriptor.cancel(ignored);
      if (socket->foreign) {
        (void)socket->descriptor.release();
      } else {
        socket->descriptor.close(ignored);
      }
    }
  }

  void start(const std::string& url, const std::string& api_key) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) throw InvokerError(SETUP_FAILED);
    append_header("Content-Type: application/json");
    append_header("Accept: application/json");
    append_header("Expect:");  // no 100-continue round trip for larger bodies
    if (!api_key.empty()) append_header("Authorization: Bearer " + api_key);

    bool ok = true;
    const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"));
    set(curl_easy_setopt(easy_, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.data()));
    set(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.size())));
    set(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_));
    set(curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit_)));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_));
    set(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open));
    set(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close));
    set(curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this));
    if (curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) != CURLM_OK) {
      ok = false;
    }
    if (!ok) throw InvokerError(SETUP_FAILED);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw InvokerError(SETUP_FAILED);
    added_ = true;
  }

  AsyncEvent& done() noexcept { return done_; }

  // The reply of a finished transfer. Throws InvokerError for a failed one.
  HttpReply finish() {
    if (!result_.has_value()) throw InvokerError(INTERNAL_ABORT);
    if (over_limit_ || *result_ == CURLE_FILESIZE_EXCEEDED) {
      throw InvokerError(REPLY_TOO_LARGE + std::to_string(limit_) + " bytes");
    }
    if (*result_ != CURLE_OK) {
      throw InvokerError(TRANSFER_FAILED + std::string(error_[0] != '\0' ? error_ : curl_easy_strerror(*result_)));
    }
    HttpReply reply;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(response_);
    return reply;
  }

 private:
  void append_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next == nullptr) throw InvokerError(SETUP_FAILED);
    headers_ = next;
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        result_ = message->data.result;
        done_.set();
      }
    }
  }

  // Starts the waits curl asked for that are not pending yet.
  void arm(const std::shared_ptr<Socket>& socket, int fd) {
    if (closing_ || socket->closed) return;
    if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [weak = weak_from_this(), socket, fd](const asio::error_code& error) {
                                      socket->reading = false;
                                      ready(weak, socket, fd, error, CURL_CSELECT_IN);
                                    });
    }
    if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [weak = weak_from_this(), socket, fd](const asio::error_code& error) {
                                      socket->writing = false;
                                      ready(weak, socket, fd, error, CURL_CSELECT_OUT);
                                    });
    }
  }

  static void ready(const std::weak_ptr<Transfer>& weak, const std::shared_ptr<Socket>& socket, int fd,
                    const asio::error_code& error, int mask) {
    const std::shared_ptr<Transfer> self = weak.lock();
    if (!self || self->closing_ || socket->closed) return;
    if (!error) {
      self->action(fd, mask);
    } else if (error != asio::error::operation_aborted) {
      self->action(fd, CURL_CSELECT_ERR);
    }
    self->arm(socket, fd);  // still wanted: wait again (also after a wait cancelled by a REMOVE)
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Transfer*>(userp);
    auto found = self->sockets_.find(fd);
    if (found == self->sockets_.end()) {
      // A descriptor curl made without us (the threaded resolver's wake-up
      // socket): watch it, never close it.
      if (what == CURL_POLL_REMOVE || self->closing_) return 0;
      try {
        found = self->sockets_.emplace(fd, std::make_shared<Socket>(self->executor_, fd, true)).first;
      } catch (const std::exception&) {
        return -1;  // curl fails the transfer
      }
    }
    const std::shared_ptr<Socket> socket = found->second;
    if (what == CURL_POLL_REMOVE) {
      socket->wanted = 0;
      asio::error_code ignored;
      socket->descriptor.cancel(ignored);
      if (socket->foreign) {  // curl closes it itself, after this
        socket->closed = true;
        (void)socket->descriptor.release();
        self->sockets_.erase(found);
      }
      return 0;
    }
    socket->wanted = what;
    self->arm(socket, fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    if (self->closing_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](const asio::error_code& error) {
      if (error) return;  // replaced or cancelled
      const std::shared_ptr<Transfer> transfer = weak.lock();
      if (transfer && !transfer->closing_) transfer->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || self->closing_) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (const auto stale = self->sockets_.find(fd); stale != self->sockets_.end()) {
      // A watched descriptor of curl's that was closed without a REMOVE.
      stale->second->closed = true;
      (void)stale->second->descriptor.release();
      self->sockets_.erase(stale);
    }
    try {
      self->sockets_.emplace(fd, std::make_shared<Socket>(self->executor_, fd, false));
    } catch (const std::exception&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Transfer*>(clientp);
    if (const auto found = self->sockets_.find(fd); found != self->sockets_.end()) {
      const std::shared_ptr<Socket> socket = found->second;
      self->sockets_.erase(found);
      socket->closed = true;
      asio::error_code ignored;
      socket->descriptor.cancel(ignored);
      (void)socket->descriptor.release();  // asio lets go; curl's descriptor is closed below
    }
    return ::close(fd);
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const std::size_t bytes = size * count;
    if (bytes > self->limit_ - std::min(self->limit_, self->response_.size())) {
      self->over_limit_ = true;
      return 0;  // aborts the transfer
    }
    self->response_.append(data, bytes);
    return bytes;
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  bool closing_ = false;
  std::string request_;
  std::string response_;
  std::size_t limit_;
  bool over_limit_ = false;
  char error_[CURL_ERROR_SIZE] = {};
  std::optional<CURLcode> result_;
  AsyncEvent done_;
};

}  // namespace

void ensure_curl_initialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw InvokerError(SETUP_FAILED);
}

asio::awaitable<HttpReply> post_json(std::string url, std::string body, std::string api_key,
                                     std::size_t max_response_bytes) {
  ensure_curl_initialised();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto transfer = std::make_shared<Transfer>(executor, std::move(body), max_response_bytes);
  transfer->start(url, api_key);
  try {
    auto waiting = transfer->done().wait();
    co_await std::move(waiting);
  } catch (const std::exception& error) {
    transfer.reset();  // removes the transfer at once and closes its connection
    if (is_cancellation(error, state.cancelled())) throw;
    throw InvokerError(INTERNAL_ABORT);
  }
  co_return transfer->finish();
}

}  // namespace quor_skill::inference::openai_detail
