// The adapter's translations: neutral messages and tool schemas into what an
// invoker takes, provider tool calls back into capability calls, structured
// output into reply text; and the recognition of invoker kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/quorlm/internal.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using detail::project_message;
using detail::project_tool;
using detail::provider_messages;
using detail::resolve_call;
using detail::structured_text;
using inference::Message;
using inference::ToolCall;
using inference::ToolResult;

// Fixtures are written as JSON text, so a case shows exactly which keys are present and in what
// order. Both matter to the projections tested here.
Json parse(const char* text) { return Json::parse(text); }

// Supplies only invoke() and reports no name of its own, so whatever makes it native has to come
// from its C++ base class.
class Native : public inference::BaseLMInvoker {
 public:
  asio::awaitable<inference::LMOutput> invoke(std::vector<Message>, int) override { co_return inference::LMOutput{}; }
};
// Inherits from the Tessera class but reports another name, so a check that went by name alone
// would miss it.
class AppTessera : public inference::TesseraLMInvoker {
 public:
  std::string class_name() const override { return "AppTessera"; }
  asio::awaitable<inference::LMOutput> invoke(std::vector<Message>, int) override { co_return inference::LMOutput{}; }
};
// A plain invoker takes JSON mappings instead of library messages. Since the reported name is a
// constructor argument, one C++ type can stand on either side of the Tessera check.
class NamedPlain : public PlainLMInvoker {
 public:
  explicit NamedPlain(std::string name) : name_(std::move(name)) {}
  std::string class_name() const override { return name_; }
  asio::awaitable<inference::LMOutput> invoke(std::vector<Json>, int) override { co_return inference::LMOutput{}; }

 private:
  std::string name_;
};

// The two questions are independent: AppTessera answers yes to both, while a plain invoker named
// "TesseraLMInvoker" is Tessera without being native. Code that inferred one answer from the other
// would fail one of these rows.
TEST(Recognition, TellsNativeAndTesseraInvokersApart) {
  struct Case {
    Invoker invoker;
    bool native;
    bool tessera;
    const char* why;
  };
  const Case cases[] = {
      {std::make_shared<Native>(), true, false, "an application subclass of the base is native"},
      {std::make_shared<AppTessera>(), true, true, "a Tessera subclass with another name is Tessera"},
      {std::make_shared<NamedPlain>("TesseraLMInvoker"), false, true, "a plain invoker with the class name"},
      {std::make_shared<NamedPlain>("tesseraLMInvoker"), false, false, "the name compares case-sensitively"},
      {std::make_shared<NamedPlain>("BaseLMInvoker"), false, false, "a plain invoker is never native"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::is_native_invoker(c.invoker), c.native) << c.why;
    EXPECT_EQ(detail::is_tessera_invoker(c.invoker), c.tessera) << c.why;
  }
}

// Each row pairs a neutral message with the mapping expected from it. The second row gives its
// keys in the order tool_call_id, content, role and expects role, content, name, tool_call_id, so
// the output order is fixed and not inherited from the input.
TEST(ProjectMessage, BuildsTheIntermediateMappings) {
  struct Case {
    const char* message;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {R"({"role": "tool", "content": "{}", "name": "lookup", "tool_call_id": "c1", "extra": 1})",
       R"({"role": "tool", "content": "{}", "name": "lookup", "tool_call_id": "c1"})", "tool message keys only"},
      {R"({"tool_call_id": "c1", "content": "{}", "role": "tool"})",
       R"({"role": "tool", "content": "{}", "name": "", "tool_call_id": "c1"})", "name defaults to empty text"},
      {R"({"role": "user"})", R"({"role": "user", "content": ""})", "only the role"},
      {R"({"role": "assistant", "content": "x", "tool_calls": []})", R"({"role": "assistant", "content": "x"})",
       "empty tool_calls are dropped"},
      {R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c1"}]})",
       R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c1"}]})", "truthy tool_calls carried over"},
      {R"({"role": "critic", "content": 5})", R"({"role": "critic", "content": 5})", "unknown role kept unchanged"},
  };
  for (const Case& c : cases) {
    const Json projected = project_message(parse(c.message));
    // The expected text is parsed and dumped as well, so the spacing in the literals drops out and
    // only keys, values and their order are compared.
    EXPECT_EQ(projected.dump(), parse(c.expected).dump()) << c.why;  // member order matters here
  }
}

// A user message without content gets empty text, but a tool message must bring both its content
// and its tool_call_id, and a role is needed in every case. The error text is the key in single
// quotes, as Python prints a KeyError.
TEST(ProjectMessage, MissingRequiredKeysAreLookupErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role": "tool", "tool_call_id": "c1"})", "'content'"},
      {R"({"role": "tool", "content": "{}"})", "'tool_call_id'"},
      {R"({"content": "x"})", "'role'"},
  };
  for (const auto& [message, key] : cases) {
    try {
      project_message(parse(message));
      ADD_FAILURE() << message;
    } catch (const LookupError& e) {
      EXPECT_STREQ(e.what(), key);
    }
  }
}

// Runs each neutral message through project_message first, because provider_messages expects that
// intermediate form and not the neutral one.
std::vector<Json> intermediate(const char* neutral_list) {
  std::vector<Json> out;
  // The range-based for keeps the parsed temporary alive for the whole loop, so the element
  // references stay valid.
  for (const Json& message : parse(neutral_list)) out.push_back(project_message(message));
  return out;
}

// The rows trace the second projection. Tool calls become contents of the assistant message, with
// "arguments" turning into args. Empty text beside tool calls adds no content, while "Checking."
// is placed before its call. A tool message becomes a user message holding a ToolResult, which
// keeps the call id and the raw output text but not the tool's name.
TEST(ProviderMessages, NativeInvokersGetTheLibrarysMessages) {
  const Invoker invoker = std::make_shared<Native>();
  const auto projected = provider_messages(invoker, intermediate(R"([
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "hi"},
      {"role": "assistant", "content": "", "tool_calls": [
          {"id": "c1", "name": "workspace_read", "arguments": {"path": "a"}},
          {"id": "c2", "name": "lookup", "arguments": {}}]},
      {"role": "assistant", "content": "Checking.", "tool_calls": [
          {"id": "c3", "name": "lookup", "arguments": {"q": 1}}]},
      {"role": "tool", "name": "lookup", "content": "{\"ok\":true,\"t\":\"é\"}", "tool_call_id": "c3"},
      {"role": "assistant", "content": "done", "tool_calls": []},
      {"role": "critic", "content": "hm"}])"),
                                           true, false);
  // std::get throws if the variant holds JSON mappings instead, so this line also checks which
  // form was chosen. The reference points into the local variant.
  const auto& messages = std::get<std::vector<Message>>(projected);
  const std::vector<Message> expected = {
      Message{.role = "system", .contents = {std::string("Be brief.")}},
      Message{.role = "user", .contents = {std::string("hi")}},
      Message::assistant({ToolCall{.id = "c1", .name = "workspace_read", .args = {{"path", "a"}}},
                          ToolCall{.id = "c2", .name = "lookup", .args = Json::object()}}),
      Message::assistant({std::string("Checking."), ToolCall{.id = "c3", .name = "lookup", .args = {{"q", 1}}}}),
      Message::user(ToolResult{.id = "c3", .output = "{\"ok\":true,\"t\":\"é\"}"}),
      Message{.role = "assistant", .contents = {std::string("done")}},
      Message{.role = "critic", .contents = {std::string("hm")}},
  };
  EXPECT_EQ(messages, expected);
}

// Nothing is translated for a plain invoker: the list comes back equal to the one given, including
// the empty content that project_message has already filled in for the user message.
TEST(ProviderMessages, PlainInvokersGetTheMappingsThemselves) {
  const Invoker invoker = std::make_shared<NamedPlain>("Plain");
  const std::vector<Json> given = intermediate(R"([{"role": "system", "content": "s"}, {"role": "user"}])");
  const auto projected = provider_messages(invoker, given);
  ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(projected));
  EXPECT_EQ(std::get<std::vector<Json>>(projected), given);
}

TEST(ProviderMessages, TesseraRefusesSystemMessagesBeforeProjecting) {
  // The second message cannot be projected natively (content is a number),
  // so reaching the refusal proves that nothing was projected first.
  const std::vector<Json> with_system =
      intermediate(R"([{"role": "user", "content": 5}, {"role": "system", "content": "s"}])");
  // One invoker is Tessera by type and the other by name, so the refusal is shown for the native
  // and for the plain path.
  const Invoker invokers[] = {std::make_shared<AppTessera>(), std::make_shared<NamedPlain>("TesseraLMInvoker")};
  for (const Invoker& invoker : invokers) {
    try {
      provider_messages(invoker, with_system);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), detail::TESSERA_SYSTEM_MESSAGE);
    }
  }
  // The same plain Tessera invoker accepts a list without a system message, so the refusal depends
  // on the messages and not on the invoker alone.
  const auto plain = provider_messages(invokers[1], intermediate(R"([{"role": "user", "content": "hi"}])"));
  EXPECT_EQ(std::get<std::vector<Json>>(plain).size(), 1u);
}

TEST(ProjectTool, NativeToolsUseTextFormsAndPlainToolsKeepValues) {
  // The name is a number, the description is absent and capability_id is an extra key, so one
  // schema exercises text conversion, the default and the dropping of unknown keys.
  const Json schema = parse(R"({"name": 7, "input_schema": {"type": "object"}, "capability_id": "x@1"})");
  const auto native = std::get<inference::Tool>(project_tool(schema, true));
  // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
  EXPECT_EQ(native, (inference::Tool{.name = "7", .description = "", .input_schema = {{"type", "object"}}}));
  const auto described = std::get<inference::Tool>(
      project_tool(parse(R"({"name": "n", "description": ["a"], "input_schema": {}})"), true));
  // A description that is not text takes the form Python's str() gives it, here a list with single
  // quotes.
  EXPECT_EQ(described.description, "['a']");
  const Json plain = std::get<Json>(project_tool(schema, false));
  // The plain form keeps 7 as a number where the native one turned it into "7". Both fill in an
  // empty description, and capability_id reaches neither.
  EXPECT_EQ(plain.dump(), R"({"name":7,"description":"","input_schema":{"type":"object"}})");
  EXPECT_THROW(project_tool(parse(R"({"input_schema": {}})"), false), LookupError);
  EXPECT_THROW(project_tool(parse(R"({"name": "n"})"), true), LookupError);
}

TEST(ResolveCall, BindsCallsToCapabilitiesAndNormalisesArguments) {
  const Json workspace_read = parse(R"({"name": "workspace_read", "capability_id": "workspace.read@1"})");
  const Json blank = parse(R"({"name": "blank", "capability_id": ""})");
  // The map holds pointers to the two schemas above, so they have to outlive every resolve_call
  // that uses it.
  const detail::SchemasByName schemas = {{"workspace_read", &workspace_read}, {"blank", &blank}};
  struct Case {
    const char* name;
    Json args;
    const char* capability;
    const char* arguments;
    const char* why;
  };
  // In the pairs row "a" is set to 1, "b" to 2 and then "a" to 3. The later value replaces the
  // first one in place, which gives {"a":3,"b":2} with "a" still in front.
  const Case cases[] = {
      {"workspace_read", parse(R"({"path": "a"})"), "workspace.read@1", R"({"path":"a"})", "registered name"},
      {"lookup", parse("{}"), "lookup", "{}", "an unregistered name is its own capability id"},
      {"blank", parse("{}"), "blank", "{}", "an empty capability id falls back to the name"},
      {"lookup", Json(""), "lookup", "{}", "the empty text is no arguments"},
      {"lookup", parse(R"([["a", 1], ["b", 2], ["a", 3]])"), "lookup", R"({"a":3,"b":2})", "pairs; a later pair wins"},
  };
  for (const Case& c : cases) {
    const auto call = resolve_call(ToolCall{.id = "c1", .name = c.name, .args = c.args}, schemas);
    EXPECT_EQ(call.call_id, "c1") << c.why;
    EXPECT_EQ(call.name, c.name) << c.why;
    EXPECT_EQ(call.capability_id, c.capability) << c.why;
    EXPECT_EQ(call.arguments.dump(), c.arguments) << c.why;
  }
  // Returns a closure so that the call runs inside EXPECT_THROW. The arguments are captured by
  // copy because the parameter is gone by then.
  const auto refused = [&](Json args) { return [&schemas, args] { resolve_call(ToolCall{.name = "x", .args = args}, schemas); }; };
  // Json("{}") is a text of two characters, not an empty object, and only the empty text counts as
  // no arguments. Text, a triple or a non-text key give invalid_argument; a number, null or a
  // boolean gives TypeError.
  EXPECT_THROW(refused(Json("{}"))(), std::invalid_argument);
  EXPECT_THROW(refused(parse(R"([["a", 1, 2]])"))(), std::invalid_argument);
  EXPECT_THROW(refused(parse(R"([[1, 2]])"))(), std::invalid_argument);
  EXPECT_THROW(refused(Json(5))(), TypeError);
  EXPECT_THROW(refused(Json(nullptr))(), TypeError);
  EXPECT_THROW(refused(Json(true))(), TypeError);
}

TEST(StructuredText, MatchesPythonsJsonDumps) {
  const std::vector<Json> values = {parse(R"({"b": 1, "a": "é"})"), Json("done"), parse("[1.0, 2]"),
                                    Json(std::numeric_limits<double>::quiet_NaN()),
                                    parse(R"({"z": [{"y": 1, "x": 1e300}]})")};
  std::vector<std::string> ours;
  // Dereferencing without a check relies on each of these values having a text form, NaN included.
  for (const Json& value : values) ours.push_back(*structured_text(inference::LMOutput{.structured_output = value}));
  EXPECT_EQ(ours[0], R"({"a":"\u00e9","b":1})");
  EXPECT_EQ(ours[1], R"("done")");
  EXPECT_EQ(ours[2], "[1.0,2]");
  EXPECT_EQ(ours[3], "NaN");
  // The literal checks come first so that they still run where Python is missing. The fifth value,
  // with its nested keys and 1e300, is compared only through the oracle.
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const auto oracle = testing::run_python(
      "import json, sys\n"
      "for v in json.loads(sys.stdin.read()):\n"
      "    print(json.dumps(v, sort_keys=True, separators=(',', ':')))\n",
      R"([{"b": 1, "a": "é"}, "done", [1.0, 2], NaN, {"z": [{"y": 1, "x": 1e300}]}])");
  ASSERT_TRUE(oracle.has_value());
  std::string expected;
  // Python's print ends each value with a newline, so one is added to each of ours before the
  // comparison.
  for (const std::string& line : ours) expected += line + "\n";
  EXPECT_EQ(*oracle, expected);
}

TEST(StructuredText, AbsentOrUnwritableOutputs) {
  EXPECT_EQ(structured_text(inference::LMOutput{}), std::nullopt);
  // An explicit null counts as no structured output, the same as an absent one.
  EXPECT_EQ(structured_text(inference::LMOutput{.structured_output = Json(nullptr)}), std::nullopt);
  // A list holding text that is not UTF-8 has no JSON form: its text form.
  Json list = Json::array({Json(std::string("a\xff"))});
  // The doubled backslash means the result holds the four characters \xff, Python's escape for the
  // byte, and not the byte itself.
  EXPECT_EQ(structured_text(inference::LMOutput{.structured_output = list}), "['a\\xff']");
  // A mapping has no fallback.
  Json mapping = {{"k", std::string("a\xff")}};
  EXPECT_THROW(structured_text(inference::LMOutput{.structured_output = mapping}), std::invalid_argument);
}

}  // namespace
}  // namespace quor_skill::adapters::quorlm
