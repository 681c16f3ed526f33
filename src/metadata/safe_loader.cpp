/*
 * Turns YAML text into Values the way PyYAML's SafeLoader does, down to its error texts. While the
 * text is composed, safe_resolve gives each untagged node a tag by matching patterns;
 * SafeConstructor then walks the finished node graph and picks a conversion from the tag alone.
 * Scalars are converted at once, while lists, mappings and sets are first handed out empty and
 * filled in later rounds, so an alias can point back into its own container. Merge keys are
 * expanded just before a mapping is filled, and the changed pairs are kept beside the document,
 * which stays unmodified.
 */
#include "metadata/safe_loader.hpp"

// pcre2.h needs this width before it is included, as it maps the generic pcre2_ names to the 8-bit
// functions. Without it the header stops with an error.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale.h>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quor_skill/support/errors.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "quor_skill/yaml/error.hpp"
#include "quor_skill/support/numeric.hpp"
#include "support/base64.hpp"

namespace quor_skill::metadata::detail {

namespace {

using yaml::ComposedDocument;
using yaml::ConstructorError;
using yaml::Node;
using yaml::NodeId;
using yaml::NodeKind;
using yaml::Value;
using NodePair = std::pair<NodeId, NodeId>;

// ------------------------------------------------------------------ texts

constexpr const char* RECURSIVE_NODE = "found unconstructable recursive node";
// The texts that end in a space are prefixes: the code that throws adds the tag, the node kind, a
// count or a nested message.
constexpr const char* NO_CONSTRUCTOR = "could not determine a constructor for the tag ";
constexpr const char* EXPECTED_SCALAR = "expected a scalar node, but found ";
constexpr const char* EXPECTED_SEQUENCE = "expected a sequence node, but found ";
constexpr const char* EXPECTED_MAPPING = "expected a mapping node, but found ";
constexpr const char* WHILE_MAPPING = "while constructing a mapping";
constexpr const char* UNHASHABLE_KEY = "found unhashable key";
constexpr const char* MERGE_NOT_MAPPING = "expected a mapping for merging, but found ";
constexpr const char* MERGE_BAD_VALUE = "expected a mapping or list of mappings for merging, but found ";
// The count is fixed text and does not follow MAX_MERGED_PAIRS, so a change to that constant needs
// a change here too.
constexpr const char* MERGE_TOO_LARGE = "merged mappings copy more than 1000000 entries";
constexpr const char* WHILE_OMAP = "while constructing an ordered map";
constexpr const char* WHILE_PAIRS = "while constructing pairs";
constexpr const char* EXPECTED_SEQUENCE_SHORT = "expected a sequence, but found ";
constexpr const char* EXPECTED_SINGLE_MAPPING = "expected a mapping of length 1, but found ";
constexpr const char* EXPECTED_SINGLE_ITEM = "expected a single mapping item, but found ";
constexpr const char* ASCII_FAILURE = "failed to convert base64 data into ascii: ";
constexpr const char* BASE64_FAILURE = "failed to decode base64 data: ";
constexpr const char* RECURSION_EXHAUSTED = "maximum recursion depth exceeded";
constexpr const char* INDEX_OUT_OF_RANGE = "string index out of range";
constexpr const char* INT_TO_TEXT_LIMIT =
    "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase "
    "the limit";

// Python refuses to convert decimal text of more digits than this to an int,
// and an int of more digits to text. Integers are kept as decimal text here,
// so the bound holds for every base; it also keeps the conversion linear.
constexpr std::size_t MAX_INT_DIGITS = 4300;

// ------------------------------------------------------------ patterns

// One compiled pattern, matched from the start of a subject. The patterns
// are ASCII, so they run on the UTF-8 bytes; `$` also matches before a final
// line feed, as Python's does.
class Pattern {
 public:
  // No options are passed, so the start anchor comes from the "^" in each pattern, and bytes are
  // compared without UTF handling. A pattern that fails to compile is a programming error, hence
  // logic_error.
  explicit Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("safe loader pattern does not compile");
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns its compiled code, and a copy would free it twice. This also makes
  // ResolverTable uncopyable, which keeps the pattern pointers in its lists valid.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(std::string_view subject) const { return match(subject).has_value(); }

  // The groups of a match (an unset group is empty), or none.
  std::optional<std::vector<std::string_view>> match(std::string_view subject) const {
    // The match data is sized from the pattern, so there is room for every group and pcre2_match
    // does not return 0 for too small a vector.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                               nullptr);
    std::optional<std::vector<std::string_view>> groups;
    // A positive result is the highest group that took part, plus one. No match and matching
    // errors are both negative, and both end as "none".
    if (rc > 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      const std::uint32_t count = pcre2_get_ovector_count(data);
      groups.emplace();
      for (std::uint32_t i = 0; i < count; ++i) {
        const PCRE2_SIZE begin = ovector[2 * i];
        const PCRE2_SIZE end = ovector[2 * i + 1];
        // Groups past the last one that took part are filled in as empty, so callers may index any
        // group of the pattern. For "2001-12-14", timestamp_pattern gives rc 4, and groups 4 to 11
        // become empty views.
        if (begin == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc)) {
          groups->emplace_back();
        } else {
          // The views point into the subject, which must outlive the returned groups.
          groups->push_back(subject.substr(begin, end - begin));
        }
      }
    }
    pcre2_match_data_free(data);
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct ImplicitResolver {
  std::string_view tag;
  const Pattern* pattern;
};

// The SafeLoader's implicit resolvers, in the order PyYAML registers them
// (bool, float, int, merge, null, timestamp, value, yaml), indexed by the
// first character they may start with.
struct ResolverTable {
  Pattern boolean{
      "^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$"};
  // An exponent needs both a point before it and a sign: "1.5e+3" is a float, but "1.5e3" and
  // "1e+3" stay strings. The form that starts with the point takes no sign, so "-.5" is a string
  // as well. The third form is base 60 with a fraction, such as "1:30.5".
  Pattern floating{
      "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN))$"};
  // A leading 0 means octal, so "010" is an int, while "08" and "0o17" match no form and stay
  // strings. The last form is base 60, such as "1:30".
  Pattern integer{
      "^(?:[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$"};
  Pattern merge{"^(?:<<)$"};
  // The empty alternative at the end serves for_empty, through which an empty plain scalar becomes
  // null.
  Pattern null{"^(?:~|null|Null|NULL|)$"};
  // A date alone needs two-digit months and days, so "2001-1-1" stays a string; with a time after
  // it, as in "2001-1-1 1:00:00", single digits are accepted.
  Pattern timestamp{
      "^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
      ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$"};
  Pattern value{"^(?:=)$"};
  Pattern yaml{"^(?:!|&|\\*)$"};

  // Indexed by the first byte of the scalar, which must be ASCII; safe_resolve checks that before
  // the lookup. Each list keeps the order of the add calls below, and the first pattern that
  // matches decides the tag.
  std::array<std::vector<ImplicitResolver>, 128> by_first;
  std::vector<ImplicitResolver> for_empty;

  // The lists store the addresses of the pattern members above, so the table must stay where it
  // was built. When a pattern gains a new possible first character, the string passed here must
  // gain it too, or the pattern is not tried for such text.
  ResolverTable() {
    auto add = [this](std::string_view tag, const Pattern& pattern, std::string_view first) {
      for (char c : first) by_first[static_cast<unsigned char>(c)].push_back({tag, &pattern});
    };
    add(BOOL_TAG, boolean, "yYnNtTfFoO");
    add(FLOAT_TAG, floating, "-+0123456789.");
    add(INT_TAG, integer, "-+0123456789");
    add(MERGE_TAG, merge, "<");
    add(NULL_TAG, null, "~nN");
    for_empty.push_back({NULL_TAG, &null});
    add(TIMESTAMP_TAG, timestamp, "0123456789");
    add(VALUE_TAG, value, "=");
    add(YAML_TAG, yaml, "!&*");
  }
};

const ResolverTable& resolver_table() {
  // Built on first use and then shared, so the patterns are compiled once for the whole process.
  static const ResolverTable table;
  return table;
}

// The constructor's own timestamp pattern: groups 1 year, 2 month, 3 day,
// 4 hour, 5 minute, 6 second, 7 fraction, 8 tz, 9 tz sign, 10 tz hour,
// 11 tz minute.
const Pattern& timestamp_pattern() {
  // Looser than the resolver's pattern: one-digit months and days are accepted without a time.
  // Such text, for example "2001-1-1", gets here through an explicit timestamp tag.
  static const Pattern pattern{
      "^([0-9][0-9][0-9][0-9])-([0-9][0-9]?)-([0-9][0-9]?)"
      "(?:(?:[Tt]|[ \\t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])"
      "(?:\\.([0-9]*))?"
      "(?:[ \\t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?$"};
  return pattern;
}

// ------------------------------------------------------ arbitrary ints

// A signed integer of any size (Python's int), enough for the constructors:
// multiply by a small factor, add another.
class BigInt {
 public:
  BigInt() = default;
  explicit BigInt(std::uint32_t small) {
    if (small != 0) limbs_.push_back(small);
  }

  // Works on the magnitude and leaves the sign alone, so python_int collects its digits first and
  // negates last. With 12 stored, mul_add(10, 3) gives 123. Zero has no limbs, so the loop does
  // nothing and the addend becomes the first limb.
  void mul_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    // A limb is below 10^9 and the factor below 2^32, so the product plus carry fits in 64 bits.
    for (auto& limb : limbs_) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(v % BASE);
      carry = v / BASE;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
      carry /= BASE;
    }
    trim();
  }

  void negate() {
    // Zero carries no sign, so "-0" ends as plain 0.
    if (!limbs_.empty()) negative_ = !negative_;
  }

  // With equal signs the magnitudes add up; otherwise the smaller is taken from the larger, and
  // the result has the sign of the larger. Mixed signs can come from base 60 text with a sign
  // inside: "1:-2" gives 60 + -2 = 58.
  void add(const BigInt& other) {
    if (negative_ == other.negative_) {
      add_magnitude(other);
    } else if (compare_magnitude(other) >= 0) {
      sub_magnitude(other);
    } else {
      // The subtraction needs the larger magnitude on the left, so it runs on a copy of the other
      // number, which also brings the right sign.
      BigInt result = other;
      result.sub_magnitude(*this);
      *this = std::move(result);
    }
    if (limbs_.empty()) negative_ = false;
  }

  // Decimal digits of the magnitude (1 for zero).
  std::size_t digit_count() const noexcept {
    if (limbs_.empty()) return 1;
    // Each limb below the top one stands for exactly nine digits. The limbs {5, 12} are
    // 12000000005: 9 + 2 = 11 digits.
    return 9 * (limbs_.size() - 1) + std::to_string(limbs_.back()).size();
  }

  // Python's ValueError for an int whose decimal text would be too long.
  void check_digit_limit() const {
    // The limb test keeps the common case cheap, as this runs after each digit read. 4300 / 9 is
    // 477, and 477 limbs hold at most 4293 digits, so smaller numbers cannot exceed the limit and
    // need no exact count.
    if (limbs_.size() >= MAX_INT_DIGITS / 9 && digit_count() > MAX_INT_DIGITS) {
      throw std::invalid_argument(INT_TO_TEXT_LIMIT);
    }
  }

  Value to_value() const {
    // Fits in int64 when |v| <= 2^63 (and 2^63 only when negative).
    if (limbs_.size() <= 3) {
      // The largest int64 has 19 digits and so takes three limbs. Three limbs stay below 10^27,
      // which fits easily in 128 bits; a trimmed number with more limbs is too large for int64
      // anyway.
      unsigned __int128 magnitude = 0;
      for (auto it = limbs_.rbegin(); it != limbs_.rend(); ++it) magnitude = magnitude * BASE + *it;
      const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
      if (magnitude <= limit) {
        const auto v = static_cast<std::int64_t>(magnitude);
        return Value::integer(negative_ ? -v : v);
      }
      // 2^63 has no positive int64, so it cannot be made by negating and is returned as the
      // minimum directly.
      if (negative_ && magnitude == limit + 1) return Value::integer(std::numeric_limits<std::int64_t>::min());
    }
    return Value::big_int(decimal());
  }

  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    out += std::to_string(limbs_.back());
    // Limbs below the top one are padded to nine digits. Without the zeros, {5, 12} would print as
    // "125" and not as "12000000005".
    for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
      std::string part = std::to_string(*it);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint32_t BASE = 1'000'000'000;

  // Keeps the top limb nonzero, and zero as an empty list. compare_magnitude, digit_count and the
  // tests for zero all depend on this.
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  int compare_magnitude(const BigInt& other) const {
    // Without leading zero limbs, the number with more limbs is the larger one. For equal lengths
    // the top limb that differs decides.
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size() ? -1 : 1;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
    }
    return 0;
  }
  void add_magnitude(const BigInt& other) {
    if (limbs_.size() < other.limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      // At most 2 * 999999999 + 1, which fits in 32 bits, so the carry is 0 or 1.
      std::uint32_t v = limbs_[i] + carry + (i < other.limbs_.size() ? other.limbs_[i] : 0);
      carry = v >= BASE ? 1 : 0;
      limbs_[i] = v - carry * BASE;
    }
    if (carry != 0) limbs_.push_back(carry);
  }
  // |this| -= |other|, with |this| >= |other|.
  void sub_magnitude(const BigInt& other) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      // Signed 64-bit arithmetic lets the difference go below zero, which is then repaid by
      // borrowing one BASE from the next limb. {0, 1} minus {1} gives 999999999 with a borrow,
      // then 0, which trim removes.
      std::int64_t v = static_cast<std::int64_t>(limbs_[i]) - borrow - (i < other.limbs_.size() ? other.limbs_[i] : 0);
      borrow = v < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(v + borrow * BASE);
    }
    trim();
  }

  std::vector<std::uint32_t> limbs_;  // little-endian, base 10^9
  bool negative_ = false;
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base used here, so the caller's "d >= base" test also rejects characters that
  // are not digits.
  return 99;
}

std::string invalid_int(std::string_view text, int base) {
  return "invalid literal for int() with base " + std::to_string(base) + ": " + quoted(text);
}

// Python's int(text, base) for text without underscores: white space around,
// an optional sign, the base's own prefix (0b, 0o, 0x) when base is not 10,
// then ASCII digits of the base.
BigInt python_int(std::string_view text, int base) {
  std::string_view s = strip_whitespace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base != 10 && s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    // Only the prefix of the given base is dropped. In base 16 "0b1" is the three digits 0, b and
    // 1, and in base 8 the text "017" just has a leading zero. Setting bit 0x20 makes the letter
    // lower case, so "0X" works too.
    if ((base == 2 && p == 'b') || (base == 8 && p == 'o') || (base == 16 && p == 'x')) s.remove_prefix(2);
  }
  // A sign or prefix with nothing after it also ends here, such as the "0b_" that the int pattern
  // accepts: the underscore is removed first and no digit is left. The message quotes the text as
  // it was passed in.
  if (s.empty()) throw std::invalid_argument(invalid_int(text, base));
  if (base == 10) {
    // Python counts the leading run of digits against its limit.
    const std::size_t run = std::min(s.find_first_not_of("0123456789"), s.size());
    // Counted on the text, so leading zeros count as well, and a long number is refused before any
    // arithmetic is done.
    if (run > MAX_INT_DIGITS) {
      throw std::invalid_argument("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                                  std::to_string(run) + " digits; use sys.set_int_max_str_digits() to increase the limit");
    }
  }
  BigInt value;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= base) throw std::invalid_argument(invalid_int(text, base));
    value.mul_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(d));
    // For other bases the length of the text does not tell the number of decimal digits, so the
    // value is checked as it grows. This also stops the loop early on very long input.
    value.check_digit_limit();
  }
  if (negative) value.negate();
  return value;
}

std::string invalid_float(std::string_view text) { return "could not convert string to float: " + quoted(text); }

locale_t c_locale() {
  // A fixed "C" locale makes strtod_l read "." as the decimal point whatever locale the process
  // has set. It is created once and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Python's float(text) for ASCII forms: white space around, an optional
// sign, then "inf", "infinity" or "nan" in any case, or decimal digits with
// an optional point and an optional exponent. Rounds correctly; overflow is
// an infinity.
double python_float(std::string_view text) {
  std::string_view s = strip_whitespace(text);
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i, ++mantissa_digits;
  if (i < lower.size() && lower[i] == '.') {
    ++i;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i, ++mantissa_digits;
  }
  // Digits on both sides of the point are counted together, so "1." and ".5" pass while "." alone
  // fails.
  if (mantissa_digits == 0) throw std::invalid_argument(invalid_float(text));
  if (i < lower.size() && lower[i] == 'e') {
    ++i;
    if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) throw std::invalid_argument(invalid_float(text));
  }
  // The scan above decides what counts as a number; strtod_l alone would also take forms such as
  // "0x1p3". After this check the whole text is known to be a decimal number, so no end pointer is
  // needed below.
  if (i != lower.size()) throw std::invalid_argument(invalid_float(text));
  const std::string number = std::string(negative ? "-" : "") + lower;
  return strtod_l(number.c_str(), nullptr, c_locale());
}

// ------------------------------------------------------------- scalars

Value construct_yaml_int(std::string_view scalar) {
  std::string value;
  for (char c : scalar) {
    if (c != '_') value += c;
  }
  // Python reads value[0] here and raises IndexError on an empty string. Text made only of
  // underscores, under an explicit int tag, ends up here.
  if (value.empty()) throw LookupError(INDEX_OUT_OF_RANGE);
  bool negative = value[0] == '-';
  if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
  if (value == "0") return Value::integer(0);
  // Reached for a sign with nothing after it. The test stands before v[0] is read below.
  if (value.empty()) throw LookupError(INDEX_OUT_OF_RANGE);
  BigInt result;
  std::string_view v = value;
  if (v.starts_with("0b")) {
    result = python_int(v.substr(2), 2);
  } else if (v.starts_with("0x")) {
    result = python_int(v.substr(2), 16);
  } else if (v[0] == '0') {
    // Octal in the YAML 1.1 way: "010" gives 8. An "0o" prefix is accepted by python_int, though
    // the resolver does not recognise it, so it takes an explicit tag.
    result = python_int(v, 8);
  } else if (v.find(':') != std::string_view::npos) {
    // Base 60: each part a decimal int, the last the least significant.
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = v.find(':', start);
      // "1:30:15" gives 1, then 1 * 60 + 30 = 90, then 90 * 60 + 15 = 5415. Each part is added as
      // a BigInt, since it may be larger than a limb or carry its own sign.
      const BigInt part = python_int(v.substr(start, colon == std::string_view::npos ? v.npos : colon - start), 10);
      result.mul_add(60, 0);
      result.add(part);
      result.check_digit_limit();
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    result = python_int(v, 10);
  }
  if (negative) result.negate();
  return result.to_value();
}

Value construct_yaml_float(std::string_view scalar) {
  std::string value;
  for (char c : to_lower(scalar)) {
    if (c != '_') value += c;
  }
  if (value.empty()) throw LookupError(INDEX_OUT_OF_RANGE);
  // The sign is taken off first and applied to the final result, so "-1:30.5" is -(60 + 30.5) and
  // not -60 + 30.5. Multiplying by -1.0 also keeps the sign of "-0.0".
  const double sign = value[0] == '-' ? -1.0 : 1.0;
  if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
  if (value == ".inf") return Value::floating(sign * std::numeric_limits<double>::infinity());
  if (value == ".nan") return Value::floating(std::numeric_limits<double>::quiet_NaN());
  if (value.find(':') != std::string::npos) {
    std::vector<double> digits;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = value.find(':', start);
      digits.push_back(python_float(std::string_view(value).substr(start, colon == std::string::npos
                                                                                ? std::string::npos
                                                                                : colon - start)));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    double base = 1.0;
    double total = 0.0;
    // Runs from the last part, which counts as ones, to the first: "1:30.5" is 30.5 * 1 + 1 * 60 =
    // 90.5.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      total += *it * base;
      base *= 60.0;
    }
    return Value::floating(sign * total);
  }
  return Value::floating(sign * python_float(value));
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be within 1 to 12, as it indexes the table directly; check_date tests it before
  // it calls this.
  return month == 2 && is_leap(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

void check_date(int year, int month, int day) {
  if (year < 1) throw std::invalid_argument("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw std::invalid_argument("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw std::invalid_argument("day is out of range for month");
}

int to_int(std::string_view digits) {
  int v = 0;
  // No checks are made: the callers pass digit groups of the timestamp pattern, at most six digits
  // long, so nothing overflows. An empty group gives 0.
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Python's repr of timedelta(seconds=total).
std::string timedelta_repr(long long total) {
  // Python keeps the seconds within 0 to 86399 and puts the sign into the days, so the division
  // rounds down. For -90000 the days are -2 and the seconds -90000 + 172800 = 82800.
  long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  long long seconds = total - days * 86400;
  std::string out = "datetime.timedelta(";
  if (days == 0 && seconds == 0) return out + "0)";
  if (days != 0) out += "days=" + std::to_string(days);
  if (seconds != 0) out += std::string(days != 0 ? ", " : "") + "seconds=" + std::to_string(seconds);
  return out + ")";
}

Value construct_yaml_timestamp(std::string_view scalar) {
  auto groups = timestamp_pattern().match(scalar);
  // Reached when an explicit timestamp tag stands on text that is no timestamp. The wording is
  // that of the Python error for the same input.
  if (!groups) throw TypeError("'NoneType' object has no attribute 'groupdict'");
  const auto& g = *groups;
  const int year = to_int(g[1]);
  const int month = to_int(g[2]);
  const int day = to_int(g[3]);
  // Hour, minute and second are matched as one unit, so an empty hour means a plain date.
  if (g[4].empty()) {
    check_date(year, month, day);
    return Value::date({year, month, day});
  }
  yaml::DateTime dt{year, month, day, to_int(g[4]), to_int(g[5]), to_int(g[6]), 0, std::nullopt};
  if (!g[7].empty()) {
    // Cut to six digits without rounding, then filled with zeros on the right, because the digits
    // are a fraction: "5" is 500000 microseconds and "1234567" is 123456.
    std::string fraction(g[7].substr(0, 6));
    fraction.append(6 - fraction.size(), '0');
    dt.microsecond = to_int(fraction);
  }
  if (!g[9].empty()) {
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then -19800. The offset's hours and minutes have
    // no limits of their own; only the total is checked.
    long long offset = to_int(g[10]) * 3600LL + (g[11].empty() ? 0 : to_int(g[11])) * 60LL;
    if (g[9] == "-") offset = -offset;
    if (offset <= -86400 || offset >= 86400) {
      throw std::invalid_argument(
          "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
          timedelta_repr(offset) + ".");
    }
    dt.utc_offset_seconds = static_cast<int>(offset);
  } else if (!g[8].empty()) {
    // "Z" means a known offset of zero, which differs from a timestamp without a zone, whose
    // offset stays unset.
    dt.utc_offset_seconds = 0;
  }
  // Comes after the offset check, so when both the offset and the date are bad, the offset is
  // reported.
  check_date(year, month, day);
  if (dt.hour > 23) throw std::invalid_argument("hour must be in 0..23");
  if (dt.minute > 59) throw std::invalid_argument("minute must be in 0..59");
  if (dt.second > 59) throw std::invalid_argument("second must be in 0..59");
  return Value::datetime(dt);
}

// Python's text of the UnicodeEncodeError that str.encode('ascii') raises
// for the first run of non-ASCII characters.
std::string ascii_encode_error(std::string_view text) {
  // Positions in the message count characters, not bytes, hence the decoding. The text must hold
  // at least one non-ASCII character, which construct_binary has tested; otherwise the run would
  // be empty.
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < text.size();) cps.push_back(next_code_point(text, pos));
  std::size_t start = 0;
  while (start < cps.size() && cps[start] < 0x80) ++start;
  std::size_t end = start;
  while (end < cps.size() && cps[end] >= 0x80) ++end;
  std::string out = "'ascii' codec can't encode ";
  // Python words a run of one differently: it shows the escaped character, while a longer run gets
  // a range such as "0-1", with its last position included.
  if (end - start == 1) {
    const char32_t cp = cps[start];
    char buf[16];
    if (cp < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    }
    out += "character '" + std::string(buf) + "' in position " + std::to_string(start);
  } else {
    out += "characters in position " + std::to_string(start) + "-" + std::to_string(end - 1);
  }
  return out + ": ordinal not in range(128)";
}

// ---------------------------------------------------------- constructor

std::string_view node_id(const Node& node) {
  switch (node.kind) {
    case NodeKind::SCALAR: return "scalar";
    case NodeKind::SEQUENCE: return "sequence";
    case NodeKind::MAPPING: return "mapping";
  }
  return "scalar";
}

ConstructorError error_at(const std::string& problem, const Node& node) {
  return ConstructorError(std::nullopt, std::nullopt, problem, node.start_mark);
}

ConstructorError error_in(const char* context, const Node& context_node, const std::string& problem,
                          const Node& problem_node) {
  return ConstructorError(std::string(context), context_node.start_mark, problem, problem_node.start_mark);
}

// The kinds Python refuses as dict keys or set members. The kind alone decides, so the test works
// while the container is still empty.
bool is_unhashable(const Value& v) {
  const auto kind = v.kind();
  return kind == yaml::ValueKind::LIST || kind == yaml::ValueKind::MAPPING || kind == yaml::ValueKind::SET;
}

bool is_nan(const Value& v) { return v.kind() == yaml::ValueKind::FLOATING && std::isnan(v.as_float()); }

// A hash agreeing with yaml::key_equal on the keys the constructor makes
// (None, bool, int, float, str, bytes, date, datetime): equal numbers of any
// kind hash alike.
std::size_t key_hash(const Value& key) {
  const auto combine = hash_combine;
  switch (key.kind()) {
    case yaml::ValueKind::NONE: return 0x6e6f6e65;
    case yaml::ValueKind::BOOLEAN: return std::hash<std::int64_t>{}(key.as_bool() ? 1 : 0);
    case yaml::ValueKind::INTEGER: return std::hash<std::int64_t>{}(key.as_int());
    case yaml::ValueKind::FLOATING: {
      const double d = key.as_float();
      // The range is tested before the cast, which would be undefined for a larger value. Whole
      // floats take the integer's hash, so the keys 1, 1.0 and true share a bucket, where
      // key_equal can find them equal.
      if (double_in_int64_range(d) && d == std::trunc(d)) {
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      }
      return std::hash<double>{}(d);
    }
    case yaml::ValueKind::BIG_INT: return combine(1, std::hash<std::string>{}(key.as_big_int()));
    case yaml::ValueKind::STR: return combine(2, std::hash<std::string>{}(key.as_str()));
    case yaml::ValueKind::BYTES: return combine(3, std::hash<std::string>{}(key.as_bytes()));
    case yaml::ValueKind::DATE: {
      const auto& d = key.as_date();
      return combine(combine(combine(4, d.year), d.month), d.day);
    }
    case yaml::ValueKind::DATETIME: {
      const auto& d = key.as_datetime();
      std::size_t h = 5;
      for (int part : {d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond}) h = combine(h, part);
      return combine(h, d.utc_offset_seconds ? static_cast<std::size_t>(*d.utc_offset_seconds) : 0x7fff);
    }
    default: return 6;  // compared by key_equal within one bucket
  }
}

// `mapping[key] = value` while one mapping is built: string keys are
// indexed by the mapping itself, other keys here, so that a mapping of many
// number keys costs no more than one of many string keys. Every NaN the
// constructor makes is Python's one `nan_value` object, so NaN keys are the
// same key (dict lookup tries identity before equality).
class MappingBuilder {
 public:
  // The mapping should be empty at this point, as only non-string keys added through this builder
  // are indexed here.
  explicit MappingBuilder(yaml::Mapping& out) : out_(out) {}

  void assign(Value key, Value value) {
    if (key.is_str()) {
      out_.insert_or_assign(std::move(key), std::move(value));
      return;
    }
    std::optional<std::size_t>* slot = nullptr;
    std::vector<std::size_t>* bucket = nullptr;
    if (is_nan(key)) {
      slot = &nan_entry_;
      if (nan_entry_) return replace(*nan_entry_, std::move(value));
    } else {
      bucket = &other_keys_[key_hash(key)];
      for (std::size_t at : *bucket) {
        // The first key stays in its place and only the value changes, as in a Python dict:
        // assigning 1 and then true leaves one entry with key 1 and the second value.
        if (yaml::key_equal(out_.entries()[at].first, key)) return replace(at, std::move(value));
      }
    }
    // Entries are appended and not removed while the builder is in use, so the position stays
    // valid as an index.
    const std::size_t at = out_.size();
    out_.append(std::move(key), std::move(value));
    if (slot != nullptr) *slot = at;
    if (bucket != nullptr) bucket->push_back(at);
  }

 private:
  // Only the value is overwritten. The key must stay as it is, since the indexes were made from
  // it.
  void replace(std::size_t at, Value value) { const_cast<Value&>(out_.entries()[at].second) = std::move(value); }

  yaml::Mapping& out_;
  std::optional<std::size_t> nan_entry_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> other_keys_;
};

// Builds the values of one document. It keeps a reference to the document, which must outlive it,
// and uses node ids as indexes into its per-node vectors.
class SafeConstructor {
 public:
  explicit SafeConstructor(const ComposedDocument& document)
      : doc_(document), constructed_(document.size()), in_progress_(document.size(), 0) {}

  Value construct_document(NodeId root) {
    try {
      Value data = construct_object(root);
      while (!pending_.empty()) {
        // Filling a container can queue further ones, so the current batch is moved out before the
        // loop runs over it. Working in rounds keeps deeply nested data from using deep call
        // stacks. The root handed back shares its contents with the queued Values, so it is
        // complete once the queue is empty.
        std::vector<Pending> round = std::move(pending_);
        pending_.clear();
        for (const Pending& p : round) fill(p);
      }
      return data;
    } catch (...) {
      // A partial tree may hold cycles; empty it so nothing leaks.
      for (const auto& v : constructed_) {
        if (v) yaml::release_graph(*v);
      }
      throw;
    }
  }

 private:
  enum class FillKind { SEQ, MAP, SET, OMAP, PAIRS };
  struct Pending {
    NodeId node;
    Value data;
    FillKind kind;
  };

  const Node& node(NodeId id) const { return doc_.node(id); }

  // Merging turns a "=" key into an ordinary string key. The document is const, so this change is
  // kept in a set and must be read through here, not from the node's own tag.
  std::string_view tag_of(NodeId id) const {
    if (str_retagged_.contains(id)) return yaml::STR_TAG;
    return node(id).tag;
  }

  // A mapping's pairs as merging has left them (PyYAML rewrites node.value).
  const std::vector<NodePair>& pairs_of(NodeId id) const {
    auto it = rewritten_pairs_.find(id);
    return it != rewritten_pairs_.end() ? it->second : node(id).pairs;
  }
  std::vector<NodePair>& mutable_pairs(NodeId id) {
    auto it = rewritten_pairs_.find(id);
    // The pairs are copied on the first change only; most lookups can go on using the document's
    // own list. A reference taken from pairs_of before this copy still shows the old pairs.
    if (it == rewritten_pairs_.end()) it = rewritten_pairs_.emplace(id, node(id).pairs).first;
    return it->second;
  }

  Value construct_object(NodeId id) {
    // Each node is built once, and its aliases get the same object. A container is recorded before
    // it is filled, which is how a list can contain itself.
    if (constructed_[id]) return *constructed_[id];
    if (in_progress_[id]) throw error_at(RECURSIVE_NODE, node(id));
    in_progress_[id] = 1;
    Value data = dispatch(id);
    constructed_[id] = data;
    in_progress_[id] = 0;
    return data;
  }

  Value defer(NodeId id, Value data, FillKind kind) {
    // The tag alone chose the container, so a sequence tag on a scalar gets this far; fill
    // compares the tag with the node's kind and reports the mismatch.
    pending_.push_back({id, data, kind});
    return data;
  }

  Value dispatch(NodeId id) {
    const std::string_view tag = tag_of(id);
    if (tag == NULL_TAG) {
      // Called for its check that the node is a scalar; the text itself does not matter.
      construct_scalar(id);
      return Value::none();
    }
    if (tag == BOOL_TAG) return construct_bool(id);
    if (tag == INT_TAG) return construct_yaml_int(construct_scalar(id));
    if (tag == FLOAT_TAG) return construct_yaml_float(construct_scalar(id));
    if (tag == BINARY_TAG) return construct_binary(id);
    if (tag == TIMESTAMP_TAG) {
      const std::string& text = construct_scalar(id);
      // construct_scalar also accepts a mapping with a "=" key, but a timestamp has to be a scalar
      // node itself.
      if (node(id).kind != NodeKind::SCALAR) throw TypeError("expected string or bytes-like object");
      return construct_yaml_timestamp(text);
    }
    if (tag == OMAP_TAG) return defer(id, Value::new_list(), FillKind::OMAP);
    if (tag == PAIRS_TAG) return defer(id, Value::new_list(), FillKind::PAIRS);
    if (tag == SET_TAG) return defer(id, Value::new_set(), FillKind::SET);
    if (tag == yaml::STR_TAG) return Value::str(construct_scalar(id));
    if (tag == yaml::SEQ_TAG) return defer(id, Value::new_list(), FillKind::SEQ);
    if (tag == yaml::MAP_TAG) return defer(id, Value::new_mapping(), FillKind::MAP);
    // Merge, "=" and yaml tags have no constructor either, so a plain "=" or "<<" as a list item
    // fails here. As a mapping key, flatten_mapping deals with them first.
    throw error_at(NO_CONSTRUCTOR + quoted(tag), node(id));
  }

  // SafeConstructor.construct_scalar: a mapping with a `=` key stands for
  // that key's value.
  const std::string& construct_scalar(NodeId id) const {
    NodeId current = id;
    std::size_t steps = 0;
    while (node(current).kind == NodeKind::MAPPING) {
      const std::vector<NodePair>& pairs = pairs_of(current);
      // Tags are read through tag_of, so once flatten_mapping has visited a mapping, its "=" keys
      // are plain strings and are no longer found here.
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const NodePair& p) { return tag_of(p.first) == VALUE_TAG; });
      if (it == pairs.end()) break;
      // More steps than the document has nodes means the "=" values form a loop through an alias.
      // Without this bound the walk would not end.
      if (++steps > doc_.size()) throw yaml::NestingError(RECURSION_EXHAUSTED);
      current = it->second;
    }
    const Node& n = node(current);
    if (n.kind != NodeKind::SCALAR) throw error_at(EXPECTED_SCALAR + std::string(node_id(n)), n);
    return n.value;
  }

  Value construct_bool(NodeId id) const {
    const std::string lower = to_lower(construct_scalar(id));
    if (lower == "yes" || lower == "true" || lower == "on") return Value::boolean(true);
    if (lower == "no" || lower == "false" || lower == "off") return Value::boolean(false);
    // Reached when an explicit bool tag stands on another word. It corresponds to Python's
    // KeyError, which shows the lower-cased text.
    throw LookupError(quoted(lower));
  }

  Value construct_binary(NodeId id) const {
    const std::string& text = construct_scalar(id);
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      throw error_at(ASCII_FAILURE + ascii_encode_error(text), node(id));
    }
    try {
      return Value::bytes(base64_decode_lenient(text));
    } catch (const std::invalid_argument& e) {
      throw error_at(BASE64_FAILURE + std::string(e.what()), node(id));
    }
  }

  void append_merged(std::vector<NodePair>& merge, const std::vector<NodePair>& pairs) {
    // One total for the whole document, raised before the copy is made, so chained merges that
    // double in size at each level are stopped early. Pairs merged from a list count twice, once
    // into the per-mapping copy and once into the result: a mapping of 3 pairs adds 6.
    merged_pairs_ += pairs.size();
    if (merged_pairs_ > MAX_MERGED_PAIRS) throw ConstructorError(std::nullopt, std::nullopt, MERGE_TOO_LARGE, std::nullopt);
    merge.insert(merge.end(), pairs.begin(), pairs.end());
  }

  // A mapping being flattened: its merge keys are dropped by compacting the
  // pairs in place, `kept` pairs before `read` are final, those from `read`
  // on not yet looked at.
  struct Flattening {
    std::size_t kept = 0;
    std::size_t read = 0;
  };

  // Drops the merge pairs passed over so far, so the node's pairs are what
  // PyYAML's one-at-a-time deletes would have left.
  void settle(NodeId id, Flattening& f) {
    if (f.kept == f.read) return;
    auto& pairs = mutable_pairs(id);
    // Removes the gap between the final pairs and the unread ones. With kept 0 and read 1, the
    // first pair goes and both positions are 0 again.
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(f.kept), pairs.begin() + static_cast<std::ptrdiff_t>(f.read));
    f.read = f.kept;
  }

  // SafeConstructor.flatten_mapping: merge keys are removed and the pairs
  // of the merged mappings put in front (of a list of mappings, the last
  // first); `=` keys become str keys. Rewrites the node for good, like
  // PyYAML, so later readers of the node see the merged pairs. A node may
  // merge itself through an alias: it then sees its own pairs as PyYAML's
  // in-place deletes leave them.
  void flatten_mapping(NodeId id, std::size_t depth) {
    if (depth > yaml::DEFAULT_MAX_NESTING) throw yaml::NestingError(RECURSION_EXHAUSTED);
    // Set when this node is already being flattened further up the call stack. Its consumed merge
    // pairs are removed first, so this inner run does not meet the same merge key again, and a
    // self-merge comes to an end.
    Flattening* const outer = flattening_.contains(id) ? flattening_[id] : nullptr;
    if (outer != nullptr) settle(id, *outer);
    Flattening self;
    flattening_[id] = &self;
    std::vector<NodePair> merge;
    // Size and pairs are fetched anew on each turn, because a nested call may rewrite this same
    // node. The pair below is a copy for the same reason.
    while (self.read < pairs_of(id).size()) {
      const auto [key, value] = pairs_of(id)[self.read];
      const std::string_view key_tag = tag_of(key);
      if (key_tag == MERGE_TAG) {
        // Must come before the nested calls: if the value leads back to this node, settle there
        // drops this merge pair only when it already counts as read.
        ++self.read;  // dropped
        const Node& value_node = node(value);
        if (value_node.kind == NodeKind::MAPPING) {
          flatten_mapping(value, depth + 1);
          append_merged(merge, pairs_of(value));
        } else if (value_node.kind == NodeKind::SEQUENCE) {
          std::vector<std::vector<NodePair>> submerge;
          for (NodeId sub : value_node.items) {
            const Node& sub_node = node(sub);
            if (sub_node.kind != NodeKind::MAPPING) {
              throw error_in(WHILE_MAPPING, node(id), MERGE_NOT_MAPPING + std::string(node_id(sub_node)), sub_node);
            }
            flatten_mapping(sub, depth + 1);
            // Copied at once, since flattening a later item of the list may still change this
            // mapping's pairs.
            std::vector<NodePair> copy;
            append_merged(copy, pairs_of(sub));
            submerge.push_back(std::move(copy));
          }
          // Later pairs overwrite earlier ones when the mapping is built. For a merge of [A, B]
          // the order is B, A, then the node's own pairs, so the own keys win over A, and A wins
          // over B.
          for (auto it = submerge.rbegin(); it != submerge.rend(); ++it) append_merged(merge, *it);
        } else {
          throw error_in(WHILE_MAPPING, node(id), MERGE_BAD_VALUE + std::string(node_id(value_node)), value_node);
        }
      } else {
        if (key_tag == VALUE_TAG) str_retagged_.insert(key);
        // Without a merge key there is no gap and nothing is written, so an ordinary mapping is
        // not copied.
        if (self.kept != self.read) {
          auto& pairs = mutable_pairs(id);
          pairs[self.kept] = pairs[self.read];
        }
        ++self.kept;
        ++self.read;
      }
    }
    settle(id, self);
    if (outer != nullptr) {
      // The outer run is still going on and needs its entry back, as a second self-merge will look
      // it up again.
      flattening_[id] = outer;
    } else {
      flattening_.erase(id);
    }
    if (!merge.empty()) {
      auto& pairs = mutable_pairs(id);
      // The merged pairs go first, so a key the mapping sets itself is assigned later and replaces
      // the merged value, while it keeps the place of the merged one.
      merge.insert(merge.end(), pairs.begin(), pairs.end());
      pairs = std::move(merge);
    }
  }

  void construct_mapping(NodeId id, yaml::Mapping& out) {
    const Node& n = node(id);
    if (n.kind == NodeKind::MAPPING) flatten_mapping(id, 0);
    if (n.kind != NodeKind::MAPPING) throw error_at(EXPECTED_MAPPING + std::string(node_id(n)), n);
    MappingBuilder builder(out);
    for (std::size_t i = 0; i < pairs_of(id).size(); ++i) {
      const auto [key_id, value_id] = pairs_of(id)[i];
      Value key = construct_object(key_id);
      // A container used as a key is still empty now, but its kind is known, so it is refused
      // before the value is built.
      if (is_unhashable(key)) throw error_in(WHILE_MAPPING, n, UNHASHABLE_KEY, node(key_id));
      Value value = construct_object(value_id);
      builder.assign(std::move(key), std::move(value));
    }
  }

  void construct_ordered_pairs(NodeId id, std::vector<Value>& out, const char* context) {
    const Node& n = node(id);
    if (n.kind != NodeKind::SEQUENCE) throw error_in(context, n, EXPECTED_SEQUENCE_SHORT + std::string(node_id(n)), n);
    for (NodeId sub : n.items) {
      const Node& sub_node = node(sub);
      if (sub_node.kind != NodeKind::MAPPING) {
        throw error_in(context, n, EXPECTED_SINGLE_MAPPING + std::string(node_id(sub_node)), sub_node);
      }
      // The mapping is not flattened here, so a "<<" key is not expanded and instead fails in
      // construct_object for lack of a constructor.
      const std::vector<NodePair>& pairs = pairs_of(sub);
      if (pairs.size() != 1) {
        throw error_in(context, n, EXPECTED_SINGLE_ITEM + std::to_string(pairs.size()) + " items", sub_node);
      }
      const NodePair pair = pairs[0];
      Value key = construct_object(pair.first);
      Value value = construct_object(pair.second);
      // Pairs are kept in document order and keys are not compared, so duplicates remain.
      out.push_back(Value::new_tuple({std::move(key), std::move(value)}));
    }
  }

  void fill(const Pending& p) {
    const Node& n = node(p.node);
    switch (p.kind) {
      case FillKind::SEQ: {
        if (n.kind != NodeKind::SEQUENCE) throw error_at(EXPECTED_SEQUENCE + std::string(node_id(n)), n);
        for (NodeId item : n.items) {
          Value v = construct_object(item);
          p.data.list().push_back(std::move(v));
        }
        return;
      }
      case FillKind::MAP: construct_mapping(p.node, p.data.mapping()); return;
      case FillKind::SET: {
        // A set is written as a mapping whose values do not matter. Building it as one gives it
        // merge keys, the check for unhashable keys and the removal of duplicates.
        Value keys = Value::new_mapping();
        try {
          construct_mapping(p.node, keys.mapping());
        } catch (...) {
          // This helper mapping is not in constructed_, so the cleanup in construct_document would
          // miss it.
          yaml::release_graph(keys);
          throw;
        }
        // The keys are already distinct under Python's equality (one NaN
        // at most), so they are the members as they stand.
        for (const auto& entry : keys.mapping().entries()) p.data.set().push_back(entry.first);
        return;
      }
      case FillKind::OMAP: construct_ordered_pairs(p.node, p.data.list(), WHILE_OMAP); return;
      case FillKind::PAIRS: construct_ordered_pairs(p.node, p.data.list(), WHILE_PAIRS); return;
    }
  }

  const ComposedDocument& doc_;
  // Indexed by node id. It serves as the memory for aliases and as the list of what to release
  // after a failure.
  std::vector<std::optional<Value>> constructed_;
  std::vector<char> in_progress_;
  std::vector<Pending> pending_;
  std::unordered_map<NodeId, std::vector<NodePair>> rewritten_pairs_;
  std::unordered_set<NodeId> str_retagged_;
  // The innermost flattening of each mapping on the way (a node may merge itself).
  std::unordered_map<NodeId, Flattening*> flattening_;
  std::size_t merged_pairs_ = 0;
};

}  // namespace

std::string safe_resolve(NodeKind kind, std::string_view value, bool plain_implicit, bool /*quoted_implicit*/) {
  // Only plain scalars are matched against the patterns; a quoted "12" goes straight to the string
  // tag below.
  if (kind == NodeKind::SCALAR && plain_implicit) {
    const ResolverTable& table = resolver_table();
    const std::vector<ImplicitResolver>* candidates = nullptr;
    if (value.empty()) {
      candidates = &table.for_empty;
    } else if (static_cast<unsigned char>(value[0]) < 0x80) {
      // Text that starts with a non-ASCII byte keeps no candidates and becomes a string. This test
      // also keeps the index within the table's 128 entries.
      candidates = &table.by_first[static_cast<unsigned char>(value[0])];
    }
    if (candidates != nullptr) {
      for (const ImplicitResolver& r : *candidates) {
        // For "12" the candidates are float, int and timestamp, in that order. Float does not
        // match without a point, so int is chosen.
        if (r.pattern->matches(value)) return std::string(r.tag);
      }
    }
  }
  switch (kind) {
    case NodeKind::SCALAR: return std::string(yaml::STR_TAG);
    case NodeKind::SEQUENCE: return std::string(yaml::SEQ_TAG);
    case NodeKind::MAPPING: return std::string(yaml::MAP_TAG);
  }
  return std::string(yaml::STR_TAG);
}

Value construct_safe_document(const ComposedDocument& document) {
  // A text without any document gives None, as PyYAML does.
  if (!document.root()) return Value::none();
  return SafeConstructor(document).construct_document(*document.root());
}

Value safe_load(std::string_view text) {
  yaml::ComposeOptions options;
  // Tags are decided while composing, so this resolver has to be set first; the constructor does
  // not look at untagged text again.
  options.resolver = safe_resolve;
  // The composed document is a temporary that lives until this statement ends, which is long
  // enough for the constructor that refers to it.
  return construct_safe_document(yaml::compose(text, options));
}

}  // namespace quor_skill::metadata::detail
