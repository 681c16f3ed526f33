// The scripted chat server's own HTTP handling, seen from a plain socket.
#include "quor_skill/testing/scripted_chat_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "common/run_on.hpp"

namespace quor_skill::testing {
namespace {

using asio::ip::tcp;

// Writes `text`, then reads until `until` has arrived; returns what was read.
asio::awaitable<std::string> exchange(tcp::socket& socket, std::string text, std::string until) {
  // The two strings are taken by value so that they live in the coroutine frame while the
  // operations are pending. The socket is a reference and must outlive the exchange.
  auto writing = asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
  co_await std::move(writing);
  std::string received;
  // The read may take in bytes beyond the delimiter, and they stay in the result. A caller that
  // compares the whole text thereby also checks that nothing more came along with it.
  auto reading = asio::async_read_until(socket, asio::dynamic_buffer(received), until, asio::use_awaitable);
  co_await std::move(reading);
  co_return received;
}

// The socket descriptors of this process that a child started now would inherit.
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    // The listing also shows files, pipes and the descriptor that reads the directory itself; only
    // sockets matter here.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  return found;
}

TEST(ScriptedChatServer, ItsListeningAndAcceptedSocketsAreCloseOnExec) {
  asio::io_context io;
  ScriptedChatServer server(io.get_executor(), {ChatReply::completion("fine")});
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // the client's own socket is not the server's
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  // Waiting for the tail of the reply ensures that the server has accepted the connection before
  // the descriptors are listed.
  run_on(io, exchange(socket, request, "\"finish_reason\":\"stop\"}]}"));
  ASSERT_EQ(server.connections_accepted(), 1u);
  // The whole process is scanned, so an inheritable socket opened by anything else in it would
  // fail this test too.
  EXPECT_EQ(inheritable_sockets(), std::vector<int>{});
}

TEST(ScriptedChatServer, AnswersExpectContinueAndRecordsTheRequest) {
  asio::io_context io;
  ScriptedChatServer server(io.get_executor(), {ChatReply::completion("fine")});
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));

  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  // The body is held back until the interim answer is here. A server that waited for the body
  // first would leave both sides waiting.
  EXPECT_EQ(run_on(io, exchange(socket, head, "\r\n\r\n")), "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string reply = run_on(io, exchange(socket, "{}", "\"finish_reason\":\"stop\"}]}"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].target, "/v1/chat/completions");
  // The header was sent as "Expect"; asking in capitals shows that the lookup ignores case.
  EXPECT_EQ(server.requests()[0].header("EXPECT"), "100-continue");
  EXPECT_EQ(server.requests()[0].body, "{}");

  socket.close();
  // The server learns of the close only while the loop runs, so the test drives it until the
  // server has seen the connection end.
  run_on(io, server.wait_for_closed(1));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace quor_skill::testing
