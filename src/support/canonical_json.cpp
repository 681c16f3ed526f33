/*
 * Gives JSON values one number form and one compact text, so that 1 and 1.0, or the same members
 * in another order, produce the same text and digest. A Canonicalizer first rewrites the floats
 * and remembers whether it kept an integral one beyond 64 bits. The dump then sorts the keys, and
 * only if that flag is set does a second pass over the text spell such numbers out in full. The
 * depth walk and the compatibility check stand apart from this path but apply the same nesting
 * limit.
 */
#include "support/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/utf8.hpp"
#include "quor_skill/support/numeric.hpp"

namespace quor_skill {
namespace {

constexpr const char* DEPTH_MESSAGE = "JSON value nested too deeply";
constexpr const char* NOT_OBJECT = "schema must be a JSON object";

// 2**63 and 2**64 as doubles: the bounds of Json's two integer kinds.

const DumpOptions& compact_options(bool ensure_ascii) {
  // Built once, on first use, and handed out by reference. Member order is settled here by
  // sort_keys; the Canonicalizer leaves it as it was.
  static const DumpOptions ascii{.sort_keys = true, .separators = Separators{",", ":"}, .ensure_ascii = true,
                                 .allow_nan = false};
  static const DumpOptions unicode{.sort_keys = true, .separators = Separators{",", ":"}, .ensure_ascii = false,
                                   .allow_nan = false};
  return ensure_ascii ? ascii : unicode;
}

// Holds the state of one canonicalisation. The wide flag is never reset, so one instance may
// convert several values that end up in one text, but a new text needs a new instance.
class Canonicalizer {
 public:
  explicit Canonicalizer(std::string_view non_finite_message) : non_finite_message_(non_finite_message) {}

  Json convert(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::number_float:
        return convert_float(value.get<double>());
      case Json::value_t::object: {
        enter(depth);
        Json out = Json::object();
        out.get_ref<Json::object_t&>().reserve(value.size());
        // Source keys are unique already.
        for (const auto& [key, item] : value.items()) append_new_member(out, key, convert(item, depth + 1));
        return out;
      }
      case Json::value_t::array: {
        enter(depth);
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(value.size());
        for (const Json& item : value) out.push_back(convert(item, depth + 1));
        return out;
      }
      default:
        return value;
    }
  }

  // `convert` done in place, on a value the caller gives up: containers are
  // kept and only the floats that change are replaced.
  void convert_in_place(Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::number_float:
        value = convert_float(value.get<double>());
        return;
      case Json::value_t::object:
        enter(depth);
        for (auto& member : value.get_ref<Json::object_t&>()) convert_in_place(member.second, depth + 1);
        return;
      case Json::value_t::array:
        enter(depth);
        for (Json& item : value.get_ref<Json::array_t&>()) convert_in_place(item, depth + 1);
        return;
      default:
        return;
    }
  }

  // Whether a float too large for Json's integers was kept.
  bool kept_wide_integer() const noexcept { return wide_; }

 private:
  // Called for containers only, with the outermost at depth 0, so exactly MAX_JSON_DEPTH nested
  // containers pass and scalars inside the innermost one add no level.
  static void enter(std::size_t depth) {
    if (depth >= MAX_JSON_DEPTH) throw JsonDepthError();
  }

  // Picks the narrowest exact form: 3.0 becomes the signed 3, 1e19 exceeds the signed range and
  // becomes unsigned, 1.5 stays a float, and 1e300 stays a float but sets the wide flag. The test
  // against 0.0 also matches -0.0, which loses its sign. The range checks must come before the
  // casts, since casting a double outside the target's range is undefined.
  Json convert_float(double d) {
    if (!std::isfinite(d)) throw std::invalid_argument(std::string(non_finite_message_));
    if (d == 0.0) return Json(std::int64_t{0});
    if (std::trunc(d) != d) return Json(d);
    if (double_in_int64_range(d)) return Json(static_cast<std::int64_t>(d));
    if (double_in_uint64_range(d)) return Json(static_cast<std::uint64_t>(d));
    wide_ = true;
    return Json(d);
  }

  // A view, copied only when the error is thrown, so the caller's text must outlive this object.
  std::string_view non_finite_message_;
  bool wide_ = false;
};

// Rewrites every number token with a positive exponent ("1e+300") outside
// string literals as its exact integer. After canonicalisation the only
// floats written in that form are integral ones beyond the 64-bit range.
std::string expand_wide_integers(const std::string& text) {
  // Expects well-formed JSON text from the dump: the string scan below has no end check and relies
  // on the closing quote. A float with a fractional part is below 2**53, which is why a large
  // positive exponent implies an integral value.
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // Strings are copied whole, so a text such as "1e+300" inside one is not taken for a number. A
    // backslash skips two characters, which keeps an escaped quote from ending the string.
    if (c == '"') {
      const std::size_t start = pos++;
      while (text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
      ++pos;
      out.append(text, start, pos - start);
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos;
      while (pos < text.size() && std::string_view("0123456789+-.eE").find(text[pos]) != std::string_view::npos) ++pos;
      const std::string_view token(text.data() + start, pos - start);
      // Plain integers, decimals and negative exponents such as 1e-07 are copied unchanged.
      if (token.find("e+") == std::string_view::npos) {
        out.append(token);
        continue;
      }
      double value = 0;
      std::from_chars(token.data(), token.data() + token.size(), value);
      out += detail::exact_integer_text(value);
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  return out;
}

std::string canonical_text(const Canonicalizer& canonicalizer, const Json& canonical, bool ensure_ascii) {
  std::string text = py_json_dumps(canonical, compact_options(ensure_ascii));
  if (canonicalizer.kept_wide_integer()) text = expand_wide_integers(text);
  return text;
}

// Excessive nesting throws instead of returning false, but the first incompatible item ends the
// walk, so a deeper part after it is not examined.
bool compatible(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::string:
      return is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::object:
      if (depth >= MAX_JSON_DEPTH) throw JsonDepthError();
      for (const auto& [key, item] : value.items()) {
        if (!is_valid_utf8(key) || !compatible(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::array:
      if (depth >= MAX_JSON_DEPTH) throw JsonDepthError();
      for (const Json& item : value) {
        if (!compatible(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

JsonDepthError::JsonDepthError() : std::runtime_error(DEPTH_MESSAGE) {}

// Walks with its own stack instead of recursion, so a deeply nested value cannot exhaust the call
// stack before the limit is noticed.
void require_json_depth(const Json& value) {
  if (!value.is_structured()) return;
  // A container of scalars only, the common case, needs no walk.
  const auto structured = [](const Json& item) { return item.is_structured(); };
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (std::none_of(members.begin(), members.end(), [&](const auto& member) { return structured(member.second); }))
      return;
  } else if (std::none_of(value.begin(), value.end(), structured)) {
    return;
  }
  // The containers still to visit, with their nesting (the top one is 1).
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copied out before the pop, because the pushes below may reuse or reallocate the vector's
    // storage.
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > MAX_JSON_DEPTH) throw JsonDepthError();
    if (container->is_object()) {
      for (const auto& member : container->get_ref<const Json::object_t&>()) {
        if (member.second.is_structured()) pending.emplace_back(&member.second, depth + 1);
      }
    } else {
      for (const Json& item : container->get_ref<const Json::array_t&>()) {
        if (item.is_structured()) pending.emplace_back(&item, depth + 1);
      }
    }
  }
}

Json canonical_json(const Json& value, std::string_view non_finite_message) {
  return Canonicalizer(non_finite_message).convert(value, 0);
}

Json canonical_json(Json&& value, std::string_view non_finite_message) {
  // If this throws, the caller's value stays behind with the floats visited so far already
  // replaced.
  Canonicalizer(non_finite_message).convert_in_place(value, 0);
  return std::move(value);
}

std::string canonical_json_text(const Json& value, bool ensure_ascii, std::string_view non_finite_message) {
  Canonicalizer canonicalizer(non_finite_message);
  // The canonicalizer is passed by reference and the conversion finishes before the call begins,
  // so canonical_text reads the final wide flag.
  return canonical_text(canonicalizer, canonicalizer.convert(value, 0), ensure_ascii);
}

std::string schema_digest(const Json& input_schema, const Json& output_schema, std::string_view non_finite_message) {
  if (!input_schema.is_object() || !output_schema.is_object()) throw TypeError(NOT_OBJECT);
  // Canonicalised member by member, so the schemas are copied only once.
  Canonicalizer canonicalizer(non_finite_message);
  Json pair = Json::object();
  // Depth 1, because the pair object itself is the container at depth 0. Each schema may therefore
  // nest one level less than a value given to canonical_json.
  pair["input_schema"] = canonicalizer.convert(input_schema, 1);
  pair["output_schema"] = canonicalizer.convert(output_schema, 1);
  return sha256_hex(canonical_text(canonicalizer, pair, false));
}

bool json_compatible(const Json& value) { return compatible(value, 0); }

namespace detail {

// Needs a finite, integral value. It splits the double into mantissa and power of two, then
// multiplies the power back in on decimal limbs, so no digit is rounded.
std::string exact_integer_text(double integral) {
  // integral == mantissa * 2**shift with a 53-bit mantissa.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(integral), &exponent);
  // Exact, as a double has at most 53 significant bits. For 6.0 the fraction is 0.75 and the
  // exponent 3, so shift is -50 and the right shift below brings the mantissa back to 6.
  std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  if (shift < 0) {
    mantissa >>= -shift;  // exact: the value is integral
    shift = 0;
  }
  // Little-endian limbs of nine decimal digits each.
  constexpr std::uint64_t BASE = 1'000'000'000;
  std::vector<std::uint64_t> limbs;
  for (std::uint64_t m = mantissa; m != 0; m /= BASE) limbs.push_back(m % BASE);
  if (limbs.empty()) limbs.push_back(0);
  // For 2**64 the mantissa is 2**52 and shift is 12: the limbs 627370496 and 4503599 become
  // 709551616, 446744073 and a new top limb 18, which reads 18446744073709551616.
  while (shift > 0) {
    const int step = shift < 28 ? shift : 28;  // limb * 2**28 + carry fits 64 bits
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
      const std::uint64_t v = (limb << step) + carry;
      limb = v % BASE;
      carry = v / BASE;
    }
    for (; carry != 0; carry /= BASE) limbs.push_back(carry % BASE);
    shift -= step;
  }
  // The mantissa test keeps -0.0 from becoming "-0".
  std::string text = integral < 0 && mantissa != 0 ? "-" : "";
  text += std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    // Limbs below the top one need their leading zeros: 73 stands for 000000073, and without the
    // fill the number would lose digits.
    text.append(9 - part.size(), '0');
    text += part;
  }
  return text;
}

}  // namespace detail

}  // namespace quor_skill
