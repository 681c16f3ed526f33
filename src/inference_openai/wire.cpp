#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "inference_openai/internal.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/utf8.hpp"

namespace quor_skill::inference::openai_detail {
namespace {

constexpr std::string_view ENDPOINT_PATH = "/chat/completions";
constexpr const char* URL_NOT_HTTP = "base_url must be an absolute http or https URL";
constexpr const char* URL_USER_INFO = "base_url must not contain user info";
constexpr const char* URL_QUERY = "base_url must not contain a query or fragment";
constexpr const char* URL_PLAIN_HTTP =
    "base_url must use https when an API key is set, unless it names a loopback host";
constexpr const char* KEY_CONTROL = "api_key must not contain control characters";
constexpr const char* MALFORMED = "malformed chat completions reply: ";
constexpr std::size_t EXCERPT_BYTES = 200;
constexpr std::string_view REDACTED = "[redacted]";
constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD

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

const DumpOptions& compact() {
  static const DumpOptions options{.separators = Separators{",", ":"}, .ensure_ascii = false, .allow_nan = false};
  return options;
}

// The request is written straight from the records, in the order and with the
// text `json.dumps` gives the equivalent tree; only the dynamic values (tool
// call arguments, input schemas) go through the general writer.
void append_text(std::string& out, std::string_view text) { out += py_json_quote(text, false); }

void append_value(std::string& out, const Json& value) { out += py_json_dumps(value, compact()); }

void append_separator(std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
}

void append_tool_call(std::string& out, const ToolCall& call) {
  out += R"({"id":)";
  append_text(out, call.id);
  out += R"(,"type":"function","function":{"name":)";
  append_text(out, call.name);
  out += R"(,"arguments":)";
  append_text(out, py_json_dumps(call.args, compact()));
  out += "}}";
}

// A message's tool results first, each as a "tool" message, then the message
// itself unless it held tool results only. Its content is its texts joined by
// line feeds, or null when it holds tool calls and no text.
void append_chat_messages(std::string& out, const Message& message, bool& first) {
  std::size_t texts = 0;
  const std::string* only_text = nullptr;
  bool has_calls = false;
  bool has_results = false;
  for (const MessageContent& content : message.contents) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      ++texts;
      only_text = text;
    } else if (std::holds_alternative<ToolCall>(content)) {
      has_calls = true;
    } else {
      const auto& result = std::get<ToolResult>(content);
      append_separator(out, first);
      out += R"({"role":"tool","tool_call_id":)";
      append_text(out, result.id);
      out += R"(,"content":)";
      append_text(out, result.output);
      out += '}';
      has_results = true;
    }
  }
  if (has_results && texts == 0 && !has_calls) return;
  append_separator(out, first);
  out += R"({"role":)";
  append_text(out, message.role);
  out += R"(,"content":)";
  if (texts == 0 && has_calls) {
    out += "null";
  } else if (texts <= 1) {
    append_text(out, texts == 0 ? std::string_view() : std::string_view(*only_text));
  } else {
    std::string joined;
    bool first_text = true;
    for (const MessageContent& content : message.contents) {
      if (const auto* text = std::get_if<std::string>(&content)) {
        if (!first_text) joined += '\n';
        first_text = false;
        joined += *text;
      }
    }
    append_text(out, joined);
  }
  if (has_calls) {
    out += R"(,"tool_calls":[)";
    bool first_call = true;
    for (const MessageContent& content : message.contents) {
      if (const auto* call = std::get_if<ToolCall>(&content)) {
        append_separator(out, first_call);
        append_tool_call(out, *call);
      }
    }
    out += ']';
  }
  out += '}';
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

// Appends valid UTF-8 of `text` to `out`, each invalid byte as U+FFFD, until
// `out` holds more than `enough` bytes.
void append_valid_utf8(std::string& out, std::string_view text, std::size_t enough) {
  std::size_t pos = 0;
  while (pos < text.size() && out.size() <= enough) {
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
      out += REPLACEMENT;
      len = 1;
    }
    pos += len;
  }
}

// Where `key` occurs in `text`: leftmost first, never overlapping, in one
// pass (Knuth-Morris-Pratt), so a hostile text costs no more than its length.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view key) {
  std::vector<std::size_t> found;
  if (key.empty()) return found;
  std::vector<std::size_t> border(key.size(), 0);  // longest proper border of each prefix of the key
  for (std::size_t i = 1, k = 0; i < key.size(); ++i) {
    while (k > 0 && key[i] != key[k]) k = border[k - 1];
    if (key[i] == key[k]) ++k;
    border[i] = k;
  }
  std::size_t matched = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (matched > 0 && text[i] != key[matched]) matched = border[matched - 1];
    if (text[i] == key[matched]) ++matched;
    if (matched == key.size()) {
      found.push_back(i + 1 - key.size());
      matched = 0;
    }
  }
  return found;
}

// The first EXCERPT_BYTES bytes (at a character boundary) of `text` with
// every occurrence of `key` replaced and each invalid UTF-8 byte as U+FFFD:
// the text the whole message would give once redacted, repaired and cut.
// Only a prefix can reach the cut: each byte outside an occurrence gives at
// least one byte and each occurrence gives REDACTED, so the cut lies before
// EXCERPT_BYTES / REDACTED + 1 occurrences and EXCERPT_BYTES other bytes,
// whatever the message's size; a key straddling the cut is still replaced
// (and cut with its replacement), never shown in part.
std::string redacted_excerpt(std::string_view text, std::string_view key) {
  const std::size_t reach =
      EXCERPT_BYTES + 4 + (EXCERPT_BYTES / REDACTED.size() + 2) * key.size();  // 4: one UTF-8 sequence
  text = text.substr(0, std::min(text.size(), reach));
  std::string out;
  std::size_t pos = 0;
  for (const std::size_t at : occurrences(text, key)) {
    append_valid_utf8(out, text.substr(pos, at - pos), EXCERPT_BYTES);
    if (out.size() > EXCERPT_BYTES) break;
    out += REDACTED;
    pos = at + key.size();
  }
  if (out.size() <= EXCERPT_BYTES) append_valid_utf8(out, text.substr(pos), EXCERPT_BYTES);
  if (out.size() > EXCERPT_BYTES) {
    std::size_t cut = EXCERPT_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

void check_api_key(std::string_view api_key) {
  // It goes into a header line: a CR or LF would end that line and add others.
  if (has_control_character(api_key)) throw std::invalid_argument(KEY_CONTROL);
}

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

std::string tools_text(const std::vector<Tool>& tools) {
  std::string out;
  if (tools.empty()) return out;
  out += '[';
  bool first = true;
  for (const Tool& tool : tools) {
    append_separator(out, first);
    out += R"({"type":"function","function":{"name":)";
    append_text(out, tool.name);
    out += R"(,"description":)";
    append_text(out, tool.description);
    out += R"(,"parameters":)";
    append_value(out, tool.input_schema);
    out += "}}";
  }
  out += ']';
  return out;
}

std::string request_body(std::string_view model, const std::vector<Message>& messages, std::string_view tools) {
  // Grown once: the texts and a little for the structure around each.
  std::size_t estimate = 64 + model.size() + tools.size();
  for (const Message& message : messages) {
    estimate += 48;
    for (const MessageContent& content : message.contents) {
      if (const auto* text = std::get_if<std::string>(&content)) {
        estimate += text->size() + 8;
      } else if (const auto* call = std::get_if<ToolCall>(&content)) {
        estimate += call->id.size() + call->name.size() + 128;
      } else {
        const auto& result = std::get<ToolResult>(content);
        estimate += result.id.size() + result.output.size() + 64;
      }
    }
  }
  std::string out;
  out.reserve(estimate + estimate / 8);
  out += R"({"model":)";
  append_text(out, model);
  out += R"(,"messages":[)";
  bool first = true;
  for (const Message& message : messages) append_chat_messages(out, message, first);
  out += ']';
  if (!tools.empty()) {
    out += R"(,"tools":)";
    out += tools;
  }
  out += '}';
  return out;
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
  Json reply;
  std::string_view message = body;
  try {
    reply = parse_json(body);
    const Json* error = reply.is_object() ? member(reply, "error") : nullptr;
    if (error != nullptr && error->is_object()) error = member(*error, "message");
    if (error != nullptr && error->is_string()) message = error->get_ref<const std::string&>();
  } catch (const JsonTextError&) {
  }
  return redacted_excerpt(message, key);
}

}  // namespace quor_skill::inference::openai_detail
