#include "quor_skill/support/json_parse.hpp"

#include <string>
#include <utility>
#include <vector>

#include "support/canonical_json.hpp"

namespace quor_skill {
namespace {

constexpr std::string_view INVALID_JSON_PREFIX = "invalid JSON: ";
constexpr std::string_view NUL_BYTE_REASON = "NUL byte at byte ";
constexpr std::string_view TOO_DEEP_REASON = "nesting deeper than ";
constexpr std::string_view TOO_DEEP_SUFFIX = " levels";
constexpr std::string_view WIDE_INTEGER_REASON = "integer beyond the 64-bit range: ";

std::string too_deep_reason() {
  return std::string(TOO_DEEP_REASON) + std::to_string(MAX_JSON_DEPTH) + std::string(TOO_DEEP_SUFFIX);
}

// nlohmann's messages start with "[json.exception.parse_error.N] ".
std::string library_reason(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Builds the value from the parser's events, counting open containers so a
// text nested too deep is refused before its next level exists. The parser
// itself is iterative, so nothing here recurses.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& text) {
    // The parser falls back to a double for an integer it cannot hold; the
    // literal has no fraction or exponent then.
    if (text.find_first_of(".eE") == string_t::npos) {
      throw JsonTextError(std::string(WIDE_INTEGER_REASON) + text);
    }
    return add(Json(value));
  }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& value) {
    key_ = std::move(value);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    throw JsonTextError(library_reason(error.what()));
  }

 private:
  // Adds `value` to the open container (or as the root); returns where it is.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= MAX_JSON_DEPTH) throw JsonTextError(too_deep_reason());
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  string_t key_;
};

}  // namespace

JsonTextError::JsonTextError(const std::string& reason)
    : std::invalid_argument(std::string(INVALID_JSON_PREFIX) + reason) {}

Json parse_json(std::string_view text) {
  // The parser reads a NUL byte as the end of the input and would accept
  // whatever follows it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw JsonTextError(std::string(NUL_BYTE_REASON) + std::to_string(nul));
  }
  Json result;
  BoundedBuilder builder(result);
  Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                  /*strict=*/true, /*ignore_comments=*/false);
  return result;
}

}  // namespace quor_skill
