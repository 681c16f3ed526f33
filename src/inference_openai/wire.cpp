#include <algorithm>
#include <cctype>
#include <utility>

#include "inference_openai/internal.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/py_json.hpp"
#include "quor_skill/support/utf8.hpp"

namespace quor_skill::inference::openai_detail {
namespace {

constexpr std::string_view ENDPOINT_PATH = "/chat/completions";
constexpr const char* URL_NOT_HTTP = "base_url must be an absolute http or https URL";
constexpr const char* URL_USER_INFO = "base_url must not contain user info";
constexpr const char* URL_QUERY = "base_url must not contain a query or fragment";
constexpr const char* URL_PLAIN_HTTP =
    "base_url must use https when an API key is set, unless it names a loopback host";
constexpr const char* MALFORMED = "malformed chat completions reply: ";
constexpr std::size_t EXCERPT_BYTES = 200;
constexpr const char* REDACTED = "[redacted]";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// 127.0.0.0/8 in dotted-quad form.
bool is_loopback_v4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  bool first_is_127 = false;
  while (pos <= host.size()) {
    const std::size_t end = std::min(host.find('.', pos), host.size());
    const std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    pos = end + 1;
  }
  return parts == 4 && first_is_127;
}

bool is_loopback(std::string_view host) {
  const std::string name = lower(host);
  return name == "localhost" || name == "[::1]" || is_loopback_v4(name);
}

std::string compact_text_of(const Json& value) {
  return py_json_dumps(value, DumpOptions{.separators = Separators{",", ":"}, .ensure_ascii = false, .allow_nan = false});
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += '\n';
    out += texts[i];
  }
  return out;
}

void append_chat_messages(Json& out, const Message& message) {
  std::vector<std::string> texts;
  Json calls = Json::array();
  std::vector<const ToolResult*> results;
  for (const MessageContent& content : message.contents) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      texts.push_back(*text);
    } else if (const auto* call = std::get_if<ToolCall>(&content)) {
      Json function = {{"name", call->name}, {"arguments", compact_text_of(call->args)}};
      calls.push_back({{"id", call->id}, {"type", "function"}, {"function", std::move(function)}});
    } else {
      results.push_back(&std::get<ToolResult>(content));
    }
  }
  for (const ToolResult* result : results) {
    out.push_back({{"role", "tool"}, {"tool_call_id", result->id}, {"content", result->output}});
  }
  if (!results.empty() && texts.empty() && calls.empty()) return;
  Json chat = {{"role", message.role}};
  chat["content"] = texts.empty() && !calls.empty() ? Json(nullptr) : Json(joined(texts));
  if (!calls.empty()) chat["tool_calls"] = std::move(calls);
  out.push_back(std::move(chat));
}

[[noreturn]] void malformed(const std::string& what) { throw InvokerError(MALFORMED + what); }

const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

ToolCall tool_call_of(const Json& entry) {
  if (!entry.is_object()) malformed("a tool call is not an object");
  const Json* type = member(entry, "type");
  if (type == nullptr || *type != "function") malformed("a tool call is not of type \"function\"");
  const Json* id = member(entry, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) malformed("a tool call has no id");
  const Json* function = member(entry, "function");
  if (function == nullptr || !function->is_object()) malformed("a tool call has no function");
  const Json* name = member(*function, "name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    malformed("a tool call has no name");
  }
  ToolCall call{.id = id->get<std::string>(), .name = name->get<std::string>(), .args = Json("")};
  if (const Json* arguments = member(*function, "arguments"); arguments != nullptr && !arguments->is_null()) {
    call.args = *arguments;
    if (arguments->is_string()) {
      // Strict: the whole text, UTF-8, no NUL, no integer beyond 64 bits. A
      // text that does not parse stays text, which call resolution refuses.
      try {
        call.args = parse_json(arguments->get_ref<const std::string&>());
      } catch (const JsonTextError&) {
      }
    }
  }
  return call;
}

// Valid UTF-8 of `text`, each invalid byte as U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    if (len > 1 && pos + len <= text.size() && is_valid_utf8(text.substr(pos, len))) {
      out.append(text.substr(pos, len));
    } else if (len == 1 && lead < 0x80) {
      out.push_back(static_cast<char>(lead));
    } else {
      out += "\xef\xbf\xbd";
      len = 1;
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string checked_endpoint(std::string_view base_url, bool has_key) {
  for (const char c : base_url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw std::invalid_argument(URL_NOT_HTTP);
  }
  const std::size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) throw std::invalid_argument(URL_NOT_HTTP);
  const std::string scheme = lower(base_url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") throw std::invalid_argument(URL_NOT_HTTP);
  if (base_url.find_first_of("?#") != std::string_view::npos) throw std::invalid_argument(URL_QUERY);
  const std::string_view rest = base_url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) throw std::invalid_argument(URL_USER_INFO);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument(URL_NOT_HTTP);
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) throw std::invalid_argument(URL_NOT_HTTP);
  if (scheme == "http" && has_key && !is_loopback(host)) throw std::invalid_argument(URL_PLAIN_HTTP);
  std::string_view base = base_url;
  while (base.size() > scheme_end + 3 + authority.size() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(ENDPOINT_PATH);
}

std::string request_body(const std::string& model, const std::vector<Message>& messages,
                         const std::vector<Tool>& tools) {
  Json body = Json::object();
  body["model"] = model;
  Json chat = Json::array();
  for (const Message& message : messages) append_chat_messages(chat, message);
  body["messages"] = std::move(chat);
  if (!tools.empty()) {
    Json specs = Json::array();
    for (const Tool& tool : tools) {
      Json function = {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}};
      specs.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    body["tools"] = std::move(specs);
  }
  return compact_text_of(body);
}

LMOutput parse_reply(std::string_view body) {
  Json reply;
  try {
    reply = parse_json(body);
  } catch (const JsonTextError&) {
    malformed("the body is not JSON");
  }
  if (!reply.is_object()) malformed("the body is not a JSON object");
  const Json* choices = member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    malformed("no choices");
  }
  const Json* message = member((*choices)[0], "message");
  if (message == nullptr || !message->is_object()) malformed("the first choice has no message");
  LMOutput output;
  if (const Json* content = member(*message, "content"); content != nullptr && !content->is_null()) {
    if (!content->is_string()) malformed("the message content is not text");
    output.text = content->get<std::string>();
  }
  if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) malformed("tool_calls is not a list");
    for (const Json& entry : *calls) output.tool_calls.push_back(tool_call_of(entry));
  }
  return output;
}

std::string error_excerpt(std::string_view body, std::string_view key) {
  std::string message(body);
  try {
    const Json parsed = parse_json(body);
    const Json* error = parsed.is_object() ? member(parsed, "error") : nullptr;
    if (error != nullptr && error->is_object()) error = member(*error, "message");
    if (error != nullptr && error->is_string()) message = error->get<std::string>();
  } catch (const JsonTextError&) {
  }
  if (!key.empty()) {
    for (std::size_t at = message.find(key); at != std::string::npos; at = message.find(key, at + std::string_view(REDACTED).size())) {
      message.replace(at, key.size(), REDACTED);
    }
  }
  message = valid_utf8(message);
  if (message.size() > EXCERPT_BYTES) {
    std::size_t cut = EXCERPT_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xc0) == 0x80) --cut;
    message.resize(cut);
  }
  return message;
}

}  // namespace quor_skill::inference::openai_detail
