#include "quor_skill/support/py_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/utf8.hpp"

namespace quor_skill {
namespace {

constexpr const char* NON_FINITE = "Out of range float values are not JSON compliant";
constexpr char HEX[] = "0123456789abcdef";

using Member = Json::object_t::value_type;

void append_u_escape(std::string& out, unsigned unit) {
  const char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                       HEX[unit & 0xF]};
  out.append(buf, 6);
}

// Appends the JSON string literal of valid UTF-8 `text`.
void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  validate_utf8(text);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const bool plain = c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || (!ensure_ascii));
    if (plain) {
      ++pos;
      continue;
    }
    out.append(text.data() + run, pos - run);
    if (c >= 0x7F) {
      // ensure_ascii: every code point from U+007F up is a \u escape.
      const char32_t cp = next_code_point(text, pos);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      run = pos;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: append_u_escape(out, c); break;
    }
    ++pos;
    run = pos;
  }
  out.append(text.data() + run, pos - run);
  out.push_back('"');
}

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, then Python's 'r' layout around them.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int ndigits = 0;
  while (*p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
  const int decpt = exponent + 1;  // the value is 0.DIGITS * 10**decpt
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
    }
    char ebuf[8];
    const int n = std::snprintf(ebuf, sizeof ebuf, "e%+.02d", exponent);
    out.append(ebuf, static_cast<std::size_t>(n));
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, static_cast<std::size_t>(ndigits));
  } else if (decpt < ndigits) {
    out.append(digits, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, static_cast<std::size_t>(ndigits - decpt));
  } else {
    out.append(digits, static_cast<std::size_t>(ndigits));
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& options) : out_(out), options_(options) {
    if (options.indent) indent_ = static_cast<std::size_t>(std::max(0, *options.indent));
    if (options.separators) {
      item_separator_ = options.separators->item;
      key_separator_ = options.separators->key;
    } else {
      item_separator_ = options.indent ? "," : ", ";
      key_separator_ = ": ";
    }
  }

  // Containers are walked with an explicit stack; the keys of sorted objects
  // share one scratch vector, so a document costs a few allocations in all.
  void write(const Json& root) {
    if (!write_scalar_or_open(root)) return;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.size) {
        close(frame);
        continue;
      }
      const std::size_t i = frame.next++;
      separate(i);
      const Json* child;
      if (frame.container->is_array()) {
        child = &(*frame.container)[i];
      } else {
        const Member& member = frame.sorted ? *keys_[frame.keys_begin + i] : member_at(*frame.container, i);
        append_quoted(out_, member.first, options_.ensure_ascii);
        out_ += key_separator_;
        child = &member.second;
      }
      write_scalar_or_open(*child);
    }
  }

 private:
  struct Frame {
    const Json* container;
    std::size_t size;
    std::size_t next;
    std::size_t keys_begin;
    bool sorted;
  };

  static const Member& member_at(const Json& object, std::size_t i) {
    return *(object.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
  }

  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(indent_ * level, ' ');
  }

  void separate(std::size_t index) {
    if (index != 0) out_ += item_separator_;
    if (options_.indent) newline(stack_.size());
  }

  void close(const Frame& frame) {
    const bool array = frame.container->is_array();
    if (frame.sorted) keys_.resize(frame.keys_begin);
    stack_.pop_back();
    if (options_.indent) newline(stack_.size());
    out_.push_back(array ? ']' : '}');
  }

  // Writes a scalar or an empty container; opens a frame for any other container.
  bool write_scalar_or_open(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        return false;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return false;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<std::int64_t>());
        return false;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<std::uint64_t>());
        return false;
      case Json::value_t::number_float:
        write_float(value.get<double>());
        return false;
      case Json::value_t::string:
        append_quoted(out_, value.get_ref<const std::string&>(), options_.ensure_ascii);
        return false;
      case Json::value_t::array:
      case Json::value_t::object: {
        const bool array = value.is_array();
        if (value.empty()) {
          out_ += array ? "[]" : "{}";
          return false;
        }
        out_.push_back(array ? '[' : '{');
        Frame frame{&value, value.size(), 0, keys_.size(), !array && options_.sort_keys};
        if (frame.sorted) {
          for (const auto& member : value.get_ref<const Json::object_t&>()) keys_.push_back(&member);
          std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys_begin), keys_.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack_.push_back(frame);
        return true;
      }
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      default:
        throw TypeError("Object of type discarded is not JSON serializable");
    }
  }

  void write_float(double value) {
    if (std::isfinite(value)) {
      append_float_repr(out_, value);
      return;
    }
    if (!options_.allow_nan) throw NonFiniteFloatError(NON_FINITE);
    out_ += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
  }

  std::string& out_;
  const DumpOptions& options_;
  std::size_t indent_ = 0;
  std::string item_separator_;
  std::string key_separator_;
  std::vector<Frame> stack_;
  std::vector<const Member*> keys_;
};

}  // namespace

std::string py_json_dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer(out, options).write(value);
  return out;
}

std::string py_float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string py_json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ensure_ascii);
  return out;
}

}  // namespace quor_skill
