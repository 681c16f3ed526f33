// The OpenAI-compatible invoker against the scripted loopback server: real
// HTTP on 127.0.0.1, nothing else is ever contacted.
#include "quor_skill/inference/openai_lm_invoker.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/run_on.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace quor_skill::inference {
namespace {

using quor_skill::testing::ChatReply;
using quor_skill::testing::ScriptedChatServer;
using quor_skill::testing::run_on;

// The failure tests search error messages for this text, so it must stay distinctive enough not to
// turn up in them by chance.
constexpr const char* KEY = "sk-test-secret-key";

// Covers the four message shapes that are written differently: system text, user text, an
// assistant's tool call and a tool's result. The id "c1" ties the result to its call. The exact
// body in the first test depends on every word here.
std::vector<Message> conversation() {
  return {
      Message::model_validate(Json::parse(R"({"role": "system", "contents": ["Be brief."]})")),
      Message::model_validate(Json::parse(R"({"role": "user", "contents": ["Read a.txt"]})")),
      Message::assistant({ToolCall{.id = "c1", .name = "workspace_read", .args = {{"path", "a.txt"}}}}),
      Message::user(ToolResult{.id = "c1", .output = R"({"ok":true,"text":"é"})"}),
  };
}

Tool read_tool() {
  return Tool{.name = "workspace_read",
              .description = "Reads a file.",
              .input_schema = Json::parse(R"({"type": "object", "properties": {"path": {"type": "string"}}})")};
}

class OpenAIInvokerTest : public ::testing::Test {
 protected:
  // Each call builds its own invoker, which lives until the reply is complete.
  LMOutput call(ScriptedChatServer& server, OpenAIOptions options = {.api_key = KEY}) {
    // A base URL left at its default is replaced by the scripted server's, which keeps the tests
    // off the public endpoint. A test that passes its own URL keeps it.
    if (options.base_url == OpenAIOptions{}.base_url) options.base_url = server.base_url();
    OpenAILMInvoker invoker("gpt-test", options);
    return run_on(io_, invoker.invoke(conversation(), 1));
  }

  // Server and invoker share this one loop, so driving a call also drives the server that answers
  // it. As a member it outlives the servers created in the test bodies.
  asio::io_context io_;
};

TEST_F(OpenAIInvokerTest, SendsOneChatCompletionsRequest) {
  ScriptedChatServer server(io_.get_executor(), {ChatReply::completion("Hello.")});
  OpenAILMInvoker invoker("gpt-test", {.api_key = KEY, .base_url = server.base_url()});
  invoker.set_tools({read_tool()});
  const LMOutput output = run_on(io_, invoker.invoke(conversation(), 1));
  EXPECT_EQ(output.text, "Hello.");
  EXPECT_TRUE(output.tool_calls.empty());

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(request.header("expect"), std::nullopt);
  // Compared byte for byte, so member order and spacing count as well. A message with just a tool
  // call has null content, its arguments are JSON text inside a string, and the tool result goes
  // out under the role "tool".
  EXPECT_EQ(request.body,
            R"({"model":"gpt-test","messages":[)"
            R"({"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":"Read a.txt"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"workspace_read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true,\"text\":\"é\"}"}],)"
            R"("tools":[{"type":"function","function":{"name":"workspace_read","description":"Reads a file.",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}]})");
}

TEST_F(OpenAIInvokerTest, EachCallSendsTheToolsLastAssigned) {
  // With repeat set, the single scripted reply serves every call of this test.
  ScriptedChatServer server(io_.get_executor(), {ChatReply::completion("a")}, {.repeat = true});
  OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
  // Makes one call and reads the tool names back from the latest recorded request. A body without
  // "tools" gives an empty list instead of an error.
  const auto sent_names = [&](OpenAILMInvoker& by) {
    run_on(io_, by.invoke(conversation(), 1));
    std::vector<std::string> names;
    const Json body = Json::parse(server.requests().back().body);
    for (const Json& tool : body.value("tools", Json::array())) names.push_back(tool["function"]["name"]);
    return names;
  };
  const auto named = [](const char* name) { return Tool{.name = name, .description = "", .input_schema = Json::object()}; };
  invoker.set_tools({named("one")});
  EXPECT_EQ(sent_names(invoker), std::vector<std::string>{"one"});
  EXPECT_EQ(sent_names(invoker), std::vector<std::string>{"one"});
  invoker.set_tools({named("two"), named("three")});
  EXPECT_EQ(sent_names(invoker), (std::vector<std::string>{"two", "three"}));
  invoker.assign_tools({named("four")});
  EXPECT_EQ(sent_names(invoker), std::vector<std::string>{"four"});
  // The copy starts with the tools assigned so far. The calls after it show that the two lists
  // then change independently.
  OpenAILMInvoker copy = invoker;
  EXPECT_EQ(sent_names(copy), std::vector<std::string>{"four"});
  copy.set_tools({named("five")});
  EXPECT_EQ(sent_names(copy), std::vector<std::string>{"five"});
  EXPECT_EQ(sent_names(invoker), std::vector<std::string>{"four"}) << "a copy's tools are its own";
  // An empty list clears the earlier tools; it does not mean "leave them as they are".
  invoker.set_tools({});
  EXPECT_EQ(sent_names(invoker), std::vector<std::string>{});
  // A single accepted connection across all these calls shows that it is kept open between
  // requests, and that the copy uses it too.
  EXPECT_EQ(server.connections_accepted(), 1u) << "the copy shares the connections";
}

TEST_F(OpenAIInvokerTest, JoinsThePathAndSendsTheKeyOnlyWhenSet) {
  ScriptedChatServer server(io_.get_executor(), {ChatReply::completion("a"), ChatReply::completion("b"),
                                                 ChatReply::completion("c")});
  const std::string root = "http://127.0.0.1:" + std::to_string(server.port());
  // Trailing slashes are dropped before the fixed path is added: "/v1/" becomes
  // "/v1/chat/completions", an empty path becomes "/chat/completions", and "/api/v1//" loses both
  // slashes.
  call(server, {.api_key = KEY, .base_url = root + "/v1/"});
  // An empty key means that no Authorization header is sent at all, rather than one with an empty
  // token.
  call(server, {.api_key = "", .base_url = root});
  call(server, {.api_key = KEY, .base_url = root + "/api/v1//"});
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(server.requests()[1].target, "/chat/completions");
  EXPECT_EQ(server.requests()[2].target, "/api/v1/chat/completions");
  EXPECT_TRUE(server.requests()[0].header("authorization").has_value());
  EXPECT_FALSE(server.requests()[1].header("authorization").has_value());
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(Json::parse(request.body).contains("tools")) << "no tools, no key";
  }
}

TEST_F(OpenAIInvokerTest, MapsContentAndToolCallsIntoTheOutput) {
  // The second call has empty arguments. That is not a JSON document, so it is handed on as the
  // string "" and not turned into an empty object.
  const Json calls = Json::parse(R"([
      {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\": [1, 2.5]}"}},
      {"id": "c2", "type": "function", "function": {"name": "other", "arguments": ""}}])");
  ScriptedChatServer server(io_.get_executor(), {ChatReply::completion(std::nullopt, calls),
                                                 ChatReply::completion("Both.", calls)});
  const LMOutput calls_only = call(server);
  // A reply without content stays nullopt, which keeps it distinct from an empty text.
  EXPECT_EQ(calls_only.text, std::nullopt);
  ASSERT_EQ(calls_only.tool_calls.size(), 2u);
  EXPECT_EQ(calls_only.tool_calls[0], (ToolCall{.id = "c1", .name = "lookup", .args = Json::parse(R"({"q":[1,2.5]})")}));
  EXPECT_EQ(calls_only.tool_calls[1].args, Json(""));
  const LMOutput both = call(server);
  EXPECT_EQ(both.text, "Both.");
  EXPECT_EQ(both.tool_calls.size(), 2u);
}

TEST_F(OpenAIInvokerTest, ArgumentsThatAreNotStrictJsonStayText) {
  // The first text is cut short. The second is a complete object of 10 bytes followed by a NUL,
  // and the explicit length of 11 keeps that byte in the string. The third holds 2 to the power of
  // 64, one more than an unsigned 64-bit integer can hold, so parsing would round it to a double.
  const std::string texts[] = {"{\"a\": ", std::string("{\"a\": \"x\"}\0", 11), "{\"n\": 18446744073709551616}"};
  for (const std::string& text : texts) {
    const Json calls = Json::array({{{"id", "c1"}, {"type", "function"},
                                     {"function", {{"name", "lookup"}, {"arguments", text}}}}});
    ScriptedChatServer server(io_.get_executor(), {ChatReply::completion(std::nullopt, calls)});
    const LMOutput output = call(server);
    ASSERT_EQ(output.tool_calls.size(), 1u);
    EXPECT_EQ(output.tool_calls[0].args, Json(text)) << "never parsed loosely or rounded";
  }
}

TEST_F(OpenAIInvokerTest, FailuresAreClearAndNeverCarryTheKey) {
  const std::string big(4096, 'x');
  struct Case {
    ChatReply reply;
    const char* expected;
    const char* why;
  };
  ChatReply redirect = ChatReply::json({{"moved", true}}, 302);
  // Following the redirect would turn the result into whatever happens at this other address. The
  // expected 302 text and the single recorded request show that the call ends at the first reply.
  redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  ChatReply huge_header = ChatReply::completion("never read");
  // One header line of 20 MiB: the limit has to apply while the line is still arriving, not once
  // it is complete.
  huge_header.headers = {{"X-Filler", std::string(20 * 1024 * 1024, 'h')}};
  ChatReply many_headers = ChatReply::completion("never read");
  // Here each line is short and the sum is too large: with name, separator and line end a line
  // takes at least 64 bytes, so 2000 of them make at least 128000 against the limit of 102400.
  for (int i = 0; i < 2000; ++i) many_headers.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(50, 'h'));
  // The body limit is lowered to 1024 bytes at the call below, so the 4096-byte filler passes it.
  // The messages are compared in full, which also shows that the key is replaced where the server
  // echoes it.
  const Case cases[] = {
      {ChatReply::json({{"error", {{"message", std::string("Incorrect API key provided: ") + KEY}}}}, 401),
       "chat completions request failed with status 401: Incorrect API key provided: [redacted]", "401"},
      {ChatReply{.status = 500, .body = "upstream exploded"}, "chat completions request failed with status 500: upstream exploded",
       "500 with a plain body"},
      {redirect, "chat completions request failed with status 302: {\"moved\":true}", "a redirect is not followed"},
      {ChatReply{.body = "{\"choices\": [" + big + "]}"}, "chat completions reply exceeds the limit of 1024 bytes",
       "over the limit"},
      {ChatReply{.status = 500, .body = big},
       "chat completions request failed with status 500; the reply exceeds the limit of 1024 bytes",
       "an error reply over the limit keeps its status"},
      {huge_header, "chat completions reply headers exceed the limit of 102400 bytes", "a 20 MB header line"},
      {many_headers, "chat completions reply headers exceed the limit of 102400 bytes", "headers over the limit"},
      {ChatReply{.body = "{\"choices\": "}, "malformed chat completions reply: the body is not JSON", "malformed"},
      {ChatReply::json({{"choices", Json::array()}}), "malformed chat completions reply: no choices", "no choice"},
      {ChatReply::json({{"choices", {{{"message", {{"tool_calls", {{{"type", "function"}}}}}}}}}}),
       "malformed chat completions reply: a tool call has no id", "a tool call without id"},
  };
  // Each case gets its own server, so the request count below belongs to that case alone.
  for (const Case& c : cases) {
    ScriptedChatServer server(io_.get_executor(), {c.reply});
    try {
      call(server, {.api_key = KEY, .max_response_bytes = 1024});
      ADD_FAILURE() << c.why;
    } catch (const InvokerError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.why;
    }
    // One request per case: a failed reply is not tried again, whatever its kind, when the second
    // argument of invoke is 1.
    EXPECT_EQ(server.requests().size(), 1u) << c.why;
  }
  // With a broken connection the rest of the message depends on the transport, so just the prefix
  // and the absence of the key are checked.
  const ChatReply::Fault faults[] = {ChatReply::Fault::CLOSE_BEFORE_REPLY, ChatReply::Fault::CLOSE_MID_BODY};
  for (const auto fault : faults) {
    ChatReply reply = ChatReply::completion("never whole");
    reply.fault = fault;
    ScriptedChatServer server(io_.get_executor(), {reply});
    try {
      call(server);
      ADD_FAILURE() << "a closed connection";
    } catch (const InvokerError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("chat completions request failed: ", 0), 0u) << text;
      EXPECT_EQ(text.find(KEY), std::string::npos);
    }
  }
}

TEST_F(OpenAIInvokerTest, RefusesRequestsItCannotWrite) {
  // The script is empty because no request may arrive; the server is there to record one if it
  // did.
  ScriptedChatServer server(io_.get_executor(), {});
  OpenAILMInvoker invoker("gpt-test", {.base_url = server.base_url()});
  // The other tests pass 1 as the second argument; 0 is refused before anything is sent.
  EXPECT_THROW(run_on(io_, invoker.invoke(conversation(), 0)), std::invalid_argument);
  std::vector<Message> with_nan = conversation();
  // JSON has no NaN, and the library would write it as null. Refusing the request avoids sending
  // the model an argument that differs from the recorded one.
  with_nan.push_back(Message::assistant({ToolCall{.id = "c2", .name = "x", .args = {{"v", std::nan("")}}}}));
  EXPECT_THROW(run_on(io_, invoker.invoke(with_nan, 1)), std::invalid_argument);
  EXPECT_TRUE(server.requests().empty()) << "nothing was sent";
  // A native tool is refused when it is assigned, so the mistake shows up before any call is made.
  EXPECT_THROW(invoker.set_tools({NativeTool{.kind = "search"}}), std::invalid_argument);
}

struct OpenSockets {
  // Counts every open descriptor of the process, files and pipes included, except the one used for
  // the listing.
  std::size_t descriptors = 0;
  std::vector<int> clients_of;  // sockets connected to the given port
};

// Reads the process's own descriptor table, so a leaked connection shows up whichever object
// opened it.
OpenSockets open_sockets(unsigned short server_port) {
  OpenSockets out;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The directory being read lists its own descriptor, which is gone once this function returns.
    if (fd == ::dirfd(dir)) continue;
    ++out.descriptors;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // This fails for anything that is not a connected socket. The server's accepted sockets are
    // connected too, but their peer port is the client's, so just the client side of a connection
    // matches. The port is stored in network byte order and must be converted before comparing.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server_port) {
      out.clients_of.push_back(fd);
    }
  }
  ::closedir(dir);
  return out;
}

TEST_F(OpenAIInvokerTest, CancellingThePendingCallClosesItsConnectionAtOnce) {
  ScriptedChatServer server(io_.get_executor(), {ChatReply::failure(ChatReply::Fault::NEVER_REPLY)});
  OpenAILMInvoker invoker("gpt-test", {.api_key = KEY, .base_url = server.base_url()});
  // Taken after the server and the invoker exist, so what comes on top of it later belongs to the
  // call.
  const std::size_t before = open_sockets(server.port()).descriptors;

  auto outcome = std::make_shared<quor_skill::testing::Outcome<LMOutput>>();
  asio::cancellation_signal signal;
  // Starts the call without waiting for it; it makes progress whenever the loop is driven below.
  quor_skill::testing::start_on(io_, invoker.invoke(conversation(), 1), outcome, &signal);
  // Waits until the server has the request. The cancellation then hits a call that is waiting for
  // its reply, not one that is still connecting.
  run_on(io_, server.wait_for_requests(1));
  const OpenSockets pending = open_sockets(server.port());
  ASSERT_EQ(pending.clients_of.size(), 1u);
  for (const int fd : pending.clients_of) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";

  // The signal only asks for cancellation; the loop has to run again before the call can end and
  // record its outcome.
  signal.emit(asio::cancellation_type::terminal);
  quor_skill::testing::run_until_done(io_, *outcome);
  ASSERT_TRUE(outcome->done);
  try {
    std::rethrow_exception(outcome->failure);
  } catch (const asio::system_error& e) {
    // Cancellation surfaces as asio's own error code, unlike the failed replies above, which
    // arrive as InvokerError.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The server's end of the connection is a descriptor of this same process. Counting before it is
  // closed would find one too many.
  run_on(io_, server.wait_for_closed(1));
  EXPECT_EQ(open_sockets(server.port()).descriptors, before) << "no descriptor is left";
}

TEST_F(OpenAIInvokerTest, PlaysAScriptReadFromJson) {
  // The script is played in order, one entry per call. "raw_body" carries plain text, while "body"
  // carries JSON, and the last entry closes the connection instead of answering.
  const auto script = quor_skill::testing::chat_script_from_json(Json::parse(R"([
      {"status": 401, "headers": {"X-Trace": "t1"}, "raw_body": "no entry"},
      {"body": {"choices": [{"message": {"content": "From a file."}}]}, "delay": 0.01},
      {"fault": "close_before_reply"}])"));
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(script[2].fault, ChatReply::Fault::CLOSE_BEFORE_REPLY);
  ScriptedChatServer server(io_.get_executor(), script);
  EXPECT_THROW(call(server), InvokerError);
  EXPECT_EQ(call(server).text, "From a file.");
  EXPECT_THROW(call(server), InvokerError);
  try {
    // The fourth call finds the script used up. The server then answers with a 500 that says so,
    // and a test with too few replies fails with a readable message instead of hanging.
    call(server);
    ADD_FAILURE() << "past the end of the script";
  } catch (const InvokerError& e) {
    EXPECT_STREQ(e.what(), "chat completions request failed with status 500: the chat script has no more replies");
  }
  // An unknown fault name is refused when the script is read, so a misspelled one cannot pass as
  // an ordinary reply.
  EXPECT_THROW(quor_skill::testing::chat_script_from_json(Json::parse(R"([{"fault": "explode"}])")),
               std::invalid_argument);
  // A script must be an array, even for a single reply.
  EXPECT_THROW(quor_skill::testing::chat_script_from_json(Json::parse(R"({"status": 200})")), std::invalid_argument);
}

TEST_F(OpenAIInvokerTest, AHugeErrorReplyIsCutWithTheKeyRedacted) {
  // Repeats the key through more than 5 MiB, so it occurs in whatever part of the body the message
  // quotes.
  const std::string body = [] {
    std::string text;
    while (text.size() < 5 * 1024 * 1024) text += std::string("rate limited ") + KEY + " ";
    return text;
  }();
  // The default response limit is in force here. The expected message quotes the body and does not
  // report a limit, so that default must lie above 5 MiB.
  ScriptedChatServer server(io_.get_executor(), {ChatReply{.status = 429, .body = body}});
  try {
    call(server);
    ADD_FAILURE() << "a 429";
  } catch (const InvokerError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("chat completions request failed with status 429: rate limited [redacted] rate limited", 0), 0u)
        << text;
    // Exactly 200 bytes of the body are quoted, counted after the redaction. Cutting first would
    // come out shorter: 200 raw bytes hold six units of 32 bytes, and each loses 8 when the
    // 18-byte key becomes the 10-byte marker, which leaves 152. It could also cut through a key
    // and leave a piece that no longer matches.
    EXPECT_EQ(text.size(), std::string("chat completions request failed with status 429: ").size() + 200);
    EXPECT_EQ(text.find(KEY), std::string::npos);
  }
}

TEST(OpenAIInvokerKey, RefusesAKeyThatWouldAddHeaderLines) {
  // The key goes into a header line, where a line break would start a new header. The explicit
  // length of 6 keeps the NUL inside the third key, and the last one ends in DEL, which counts as
  // a control character although it lies above the printable range.
  const std::string keys[] = {"sk-x\r\nX-Injected: 1", "sk-x\nX-Injected: 1", std::string("sk-x\0y", 6), "sk-\tx",
                              "sk-x\x7f"};
  for (const std::string& key : keys) {
    try {
      // The constructor itself refuses the key, so the address is not contacted.
      const OpenAILMInvoker invoker("gpt", {.api_key = key, .base_url = "http://127.0.0.1:1/v1"});
      ADD_FAILURE() << "accepted a key with a control character";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "api_key must not contain control characters");
    }
  }
  // Spaces and punctuation are allowed: the rule is about control characters, not about what a key
  // usually looks like.
  EXPECT_NO_THROW(OpenAILMInvoker("gpt", {.api_key = "sk-proj-AZaz09_- .~", .base_url = "http://127.0.0.1:1/v1"}));
}

TEST(OpenAIInvokerUrl, ChecksTheBaseUrlAtConstruction) {
  struct Case {
    const char* url;
    const char* key;
    bool accepted;
    const char* why;
  };
  // Plain http is a matter of host and key together: api.example.com is refused with a key, which
  // would travel unencrypted, and accepted without one. Loopback hosts may have both. User info, a
  // query or a fragment is refused even with https.
  const Case cases[] = {
      {"ftp://127.0.0.1/v1", "", false, "not http"},
      {"http://api.example.com/v1", KEY, false, "plain http off loopback with a key"},
      {"https://user:pw@api.example.com/v1", KEY, false, "user info"},
      {"https://api.example.com/v1?x=1", KEY, false, "query"},
      {"https://api.example.com/v1#f", KEY, false, "fragment"},
      {"api.example.com/v1", "", false, "not absolute"},
      {"https:///v1", "", false, "no host"},
      {"http://127.0.0.1:8080/v1", KEY, true, "loopback with a key"},
      {"http://127.9.9.9/v1", KEY, true, "anywhere in 127/8"},
      {"http://localhost/v1", KEY, true, "localhost"},
      {"http://[::1]:8080/v1", KEY, true, "IPv6 loopback"},
      {"http://api.example.com/v1", "", true, "plain http without a key"},
      {"https://api.example.com/v1", KEY, true, "https"},
  };
  for (const Case& c : cases) {
    try {
      const OpenAILMInvoker invoker("gpt", {.api_key = c.key, .base_url = c.url});
      // Reached only if the constructor did not throw. Together with the check in the handler, a
      // case fails both when a bad URL is accepted and when a good one is refused.
      EXPECT_TRUE(c.accepted) << c.why;
      EXPECT_EQ(invoker.model_id(), "openai/gpt");
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.accepted) << c.why << ": " << e.what();
      // The refusal may describe the URL but must not quote the key passed along with it.
      EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    }
  }
  // Without options the public endpoint applies. Asking for it only reads the joined URL and sends
  // nothing.
  EXPECT_EQ(OpenAILMInvoker("gpt-4o").endpoint(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(OpenAILMInvoker("gpt-4o").class_name(), "OpenAILMInvoker");
}

}  // namespace
}  // namespace quor_skill::inference
