/*
 * Applies a compiled schema program to a JSON value in two ways: eval gives a yes or no and can
 * stop at the first failure, while errors walks the same nodes and builds messages with their
 * paths. Both hand each node's keywords to a switch, keyword_ok or keyword_errors, which recurses
 * into subschemas. The error side asks eval or keyword_ok for many of its verdicts. Scratch state
 * (depth, dynamic scope, the exhaustive flag) lives in one Evaluator per call and is restored by
 * scope guards, also when an exception unwinds. Annotations flow upwards through eval so that
 * unevaluated* can see what sibling keywords covered.
 */
#include "jsonschema/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "support/canonical_json.hpp"
#include "support/py_repr.hpp"
#include "support/text.hpp"

namespace quor_skill::jsonschema::detail {
namespace {

constexpr const char* TOO_DEEP = "schema nesting exceeds the depth limit";
constexpr const char* REPR_TOO_DEEP = "value nested too deeply to be shown";

// Python's repr of a value inside a message; a value too deep to show is a
// depth failure of the validation, like a too-deep instance.
std::string repr_of(const Json& value) {
  // Translating the exception here means callers of the evaluator see one depth failure type,
  // whether the schema nesting or the printing of a value ran too deep.
  try {
    return py_repr(value);
  } catch (const JsonDepthError&) {
    throw SchemaDepthError(REPR_TOO_DEEP);
  }
}
constexpr std::string_view FALSE_SCHEMA = "False schema does not allow ";
constexpr std::string_view NOT_OF_TYPE = " is not of type ";
constexpr std::string_view NOT_ONE_OF = " is not one of ";
constexpr std::string_view WAS_EXPECTED = " was expected";
constexpr std::string_view NOT_MULTIPLE = " is not a multiple of ";
constexpr std::string_view BELOW_MINIMUM = " is less than the minimum of ";
constexpr std::string_view ABOVE_MAXIMUM = " is greater than the maximum of ";
constexpr std::string_view AT_OR_BELOW_MINIMUM = " is less than or equal to the minimum of ";
constexpr std::string_view AT_OR_ABOVE_MAXIMUM = " is greater than or equal to the maximum of ";
constexpr std::string_view TOO_SHORT = " is too short";
constexpr std::string_view TOO_LONG = " is too long";
constexpr std::string_view NOT_UNIQUE = " has non-unique elements";
constexpr std::string_view NO_MATCH = " does not match ";
constexpr std::string_view TOO_FEW_PROPERTIES = " does not have enough properties";
constexpr std::string_view TOO_MANY_PROPERTIES = " has too many properties";
constexpr std::string_view REQUIRED = " is a required property";
constexpr std::string_view DEPENDENCY_OF = " is a dependency of ";
constexpr std::string_view CONTAINS_NONE = " does not contain items matching the given schema";
constexpr std::string_view CONTAINS_TOO_FEW = "Too few items match the given schema (expected at least ";
constexpr std::string_view CONTAINS_ONLY = " but only ";
constexpr std::string_view CONTAINS_MATCHED = " matched)";
constexpr std::string_view CONTAINS_TOO_MANY = "Too many items match the given schema (expected at most ";
constexpr std::string_view ITEMS_AT_MOST = "Expected at most ";
constexpr std::string_view ITEMS_BUT_FOUND = " items, but found ";
constexpr std::string_view ADDITIONAL_NOT_ALLOWED = "Additional properties are not allowed (";
constexpr std::string_view NOT_MATCH_REGEXES = " not match any of the regexes: ";
constexpr std::string_view UNEVALUATED_ITEMS = "Unevaluated items are not allowed (";
constexpr std::string_view UNEVALUATED_PROPERTIES = "Unevaluated properties are not allowed (";
constexpr std::string_view NOT_VALID_UNDER_ANY = " is not valid under any of the given schemas";
constexpr std::string_view VALID_UNDER_EACH = " is valid under each of ";
constexpr std::string_view SHOULD_NOT_BE_VALID = " should not be valid under ";
constexpr std::string_view NOT_A_REGEX = " is not a 'regex'";

using Int = __int128;

// ---- numbers, compared exactly across integer and float kinds as Python does

bool as_int(const Json& value, Int& out) {
  // The unsigned test has to come first: the JSON library also reports unsigned values as
  // integers, and reading one above the int64 maximum as int64 would turn it negative. Int holds
  // both 64-bit ranges in full.
  if (value.is_number_unsigned()) {
    out = static_cast<Int>(value.get<std::uint64_t>());
    return true;
  }
  if (value.is_number_integer()) {
    out = static_cast<Int>(value.get<std::int64_t>());
    return true;
  }
  // Floats and booleans end here with out untouched.
  return false;
}

double as_double(const Json& value) { return value.get<double>(); }

// Sign of (integer - d); d finite.
int compare_int_double(Int i, double d) {
  // The two guards keep the cast below within the range of a 128-bit integer. The integers
  // compared here come from 64-bit values, so beyond 1e38 the sign of d alone decides.
  if (d >= 1e38) return -1;
  if (d <= -1e38) return 1;
  // Comparing against the floor avoids rounding the integer to a double. For i = 2 and d = 2.5 the
  // floor is 2, the integers tie, and the fraction left over makes the result -1; for i = -2 and d
  // = -2.5 the floor is -3, so the result is 1.
  double floor = std::floor(d);
  Int whole = static_cast<Int>(floor);
  if (i < whole) return -1;
  if (i > whole) return 1;
  return d == floor ? 0 : -1;
}

// Sign of (a - b), or nullopt when either is NaN.
std::optional<int> compare(const Json& a, const Json& b) {
  Int ia = 0;
  Int ib = 0;
  bool a_int = as_int(a, ia);
  bool b_int = as_int(b, ib);
  // Two integers are compared as integers, so neighbours above 2^53, which could collapse to the
  // same double, stay distinct.
  if (a_int && b_int) return ia < ib ? -1 : (ia > ib ? 1 : 0);
  if (!a_int && !b_int) {
    double x = as_double(a);
    double y = as_double(b);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double d = a_int ? as_double(b) : as_double(a);
  if (std::isnan(d)) return std::nullopt;
  // Infinity must be settled before compare_int_double, which expects a finite value. An integer
  // is below +inf and above -inf, and the sign flips when the integer is b.
  if (std::isinf(d)) return a_int ? (d > 0 ? -1 : 1) : (d > 0 ? 1 : -1);
  // compare_int_double takes the integer first, so the result is negated when the integer is the
  // right-hand operand.
  return a_int ? compare_int_double(ia, d) : -compare_int_double(ib, d);
}

// Both less and less_equal are false when NaN is involved. The bound keywords negate them, so a
// NaN instance passes all four bounds.
bool less(const Json& a, const Json& b) {
  auto c = compare(a, b);
  return c && *c < 0;
}
bool less_equal(const Json& a, const Json& b) {
  auto c = compare(a, b);
  return c && *c <= 0;
}

// A value as odd * 2^exponent, for the exact multiple test.
struct Dyadic {
  // Zero has no odd part, so it gets a flag of its own, and the other two fields then mean
  // nothing.
  bool zero = false;
  Int odd = 0;
  int exponent = 0;
};

// Strips factors of two: 12 becomes 3 * 2^2 and -12 becomes -3 * 2^2. Zero must leave early
// because its lowest bit is never set and the loop would not end.
Dyadic dyadic_of_int(Int value) {
  Dyadic out;
  if (value == 0) {
    out.zero = true;
    return out;
  }
  while ((value & 1) == 0) {
    value >>= 1;
    ++out.exponent;
  }
  out.odd = value;
  return out;
}

Dyadic dyadic_of_double(double value) {
  if (value == 0) return Dyadic{true, 0, 0};
  int exponent = 0;
  double mantissa = std::frexp(value, &exponent);
  // A double has 53 significant bits, so scaling the mantissa by 2^53 yields an exact integer. For
  // 0.75 that is 3 * 2^51 with frexp exponent 0, and subtracting 53 gives 3 * 2^-2. The value must
  // be finite for the cast.
  Dyadic out = dyadic_of_int(static_cast<Int>(std::ldexp(mantissa, 53)));
  out.exponent += exponent - 53;
  return out;
}

// Python's `(Fraction(instance) / Fraction(divisor)).denominator == 1`.
bool exact_multiple(const Json& instance, double divisor) {
  Int i = 0;
  Dyadic a = as_int(instance, i) ? dyadic_of_int(i) : dyadic_of_double(as_double(instance));
  Dyadic b = dyadic_of_double(divisor);
  // A zero instance is a multiple of every divisor here, and this test precedes the one for a zero
  // divisor.
  if (a.zero) return true;
  if (b.zero) return false;
  Int divisor_odd = b.odd < 0 ? -b.odd : b.odd;
  // The quotient is whole exactly when the odd parts divide and no negative power of two is left
  // over. 7.5 is 15 * 2^-1 and 2.5 is 5 * 2^-1, so 15 % 5 == 0 and -1 >= -1 give true. With the
  // divisor 2 (1 * 2^1) the exponent test fails.
  return a.odd % divisor_odd == 0 && a.exponent >= b.exponent;
}

// jsonschema's multipleOf: float division for a float divisor (exact when the
// quotient overflows), the remainder for an integer one.
bool is_multiple(const Json& instance, const Json& divisor) {
  if (divisor.is_number_float()) {
    double d = as_double(divisor);
    // Rounding in this division is part of the result: 0.3 / 0.1 gives 2.9999999999999996, so 0.3
    // does not count as a multiple of 0.1.
    double quotient = as_double(instance) / d;
    // The quotient can overflow although both operands are finite, as in 1e308 / 0.5. A nonzero
    // instance over 0.0 also lands here, and exact_multiple then answers false.
    if (std::isinf(quotient)) return exact_multiple(instance, d);
    if (std::isnan(quotient)) return false;
    return std::trunc(quotient) == quotient;
  }
  Int d = 0;
  as_int(divisor, d);
  // The integer remainder below would be undefined for a zero divisor, so zero is answered with
  // false first.
  if (d == 0) return false;
  Int i = 0;
  if (as_int(instance, i)) return i % d == 0;
  // A float instance against an integer divisor: 6.0 with 2 leaves 0 and passes, 7.5 with 2 leaves
  // 1.5 and fails.
  return std::fmod(as_double(instance), static_cast<double>(d)) == 0;
}

// Limits are compared as doubles, so a schema may write 3 or 3.0 with the same effect.
bool length_below(std::size_t length, const Json& limit) {
  return static_cast<double>(length) < as_double(limit);
}
bool length_above(std::size_t length, const Json& limit) {
  return static_cast<double>(length) > as_double(limit);
}

bool has_member(const Json& object, std::string_view name) { return object.find(name) != object.end(); }

const Json::object_t& members(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// Compares every pair until one is equal, so the cost grows with the square of the array length.
// Arrays of zero or one item are unique.
bool unique(const Json& array) {
  for (std::size_t i = 0; i < array.size(); ++i) {
    for (std::size_t j = i + 1; j < array.size(); ++j) {
      if (json_equal_strict(array[i], array[j])) return false;
    }
  }
  return true;
}

// Python's sorted() on values of one kind (numbers, booleans counting as
// numbers, or strings); other mixes keep their order, where Python would fail.
std::vector<const Json*> py_sorted(std::vector<const Json*> values) {
  // Both tests are true for an empty list, which then takes the number branch and sorts nothing.
  bool numbers = std::all_of(values.begin(), values.end(),
                             [](const Json* v) { return v->is_number() || v->is_boolean(); });
  bool strings = std::all_of(values.begin(), values.end(), [](const Json* v) { return v->is_string(); });
  if (numbers) {
    // compare does not treat booleans as integers, so they are turned into 1 or 0 first. The
    // stable sort then keeps true and 1 in their original order.
    auto as_number = [](const Json* v) { return v->is_boolean() ? Json(v->get<bool>() ? 1 : 0) : *v; };
    std::stable_sort(values.begin(), values.end(),
                     [&](const Json* a, const Json* b) { return less(as_number(a), as_number(b)); });
  } else if (strings) {
    std::stable_sort(values.begin(), values.end(), [](const Json* a, const Json* b) {
      return a->get_ref<const std::string&>() < b->get_ref<const std::string&>();
    });
  }
  return values;
}

// jsonschema's extras_msg: "'a', 'b' were" / "'a' was".
std::string extras_message(const std::vector<std::string>& reprs) {
  std::string out;
  for (std::size_t i = 0; i < reprs.size(); ++i) {
    if (i > 0) out += ", ";
    out += reprs[i];
  }
  // Callers leave before this point when nothing is left over, so the plural stands for two or
  // more names.
  out += reprs.size() == 1 ? " was" : " were";
  return out;
}

// Sorting happens on the raw names before quoting. Duplicates are kept, which
// unevaluated_properties_errors relies on to repeat a name.
std::vector<std::string> sorted_name_reprs(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(quoted(name));
  return out;
}

// Property names and item indexes that successful subschemas evaluated at
// one instance location, for unevaluatedProperties and unevaluatedItems.
struct Annotations {
  // A position is the rank of a member in the iteration order of members(instance). Each place
  // that marks or reads a position must count in that same order. A vector shorter than the
  // instance means the remaining positions are unmarked.
  std::vector<bool> properties;  // by member position
  std::vector<bool> items;

  static void mark(std::vector<bool>& bits, std::size_t index) {
    if (bits.size() <= index) bits.resize(index + 1);
    bits[index] = true;
  }
  static bool marked(const std::vector<bool>& bits, std::size_t index) {
    return index < bits.size() && bits[index];
  }
  // Marks the first count items and leaves later marks alone, so with count 2 and marks on item 4,
  // items 0, 1 and 4 end up marked.
  void mark_items_below(std::size_t count) {
    if (items.size() < count) items.resize(count);
    std::fill(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count), true);
  }
  // Takes the union of both sets; a mark already present is not cleared.
  void merge(const Annotations& other) {
    if (properties.size() < other.properties.size()) properties.resize(other.properties.size());
    for (std::size_t i = 0; i < other.properties.size(); ++i) {
      if (other.properties[i]) properties[i] = true;
    }
    if (items.size() < other.items.size()) items.resize(other.items.size());
    for (std::size_t i = 0; i < other.items.size(); ++i) {
      if (other.items[i]) items[i] = true;
    }
  }
};

bool is_unevaluated_keyword(Kw kind) { return kind == Kw::UNEVALUATED_ITEMS || kind == Kw::UNEVALUATED_PROPERTIES; }

// eval and errors are the two entry points, and both recurse through their keyword functions. The
// Program is held by reference and must outlive the evaluator.
class Evaluator {
 public:
  explicit Evaluator(const Program& program) : program_(program) { scopes_.reserve(16); }

  // Whether `instance` matches node `id`; when `annotations` is given, adds
  // what the node evaluated at this location.
  bool eval(NodeId id, const Json& instance, Annotations* annotations) {
    const Node& node = program_.nodes[id];
    // Boolean schemas are answered before Enter, so they neither count towards the depth limit nor
    // touch the dynamic scope.
    if (node.kind == Node::Kind::TRUE_SCHEMA) return true;
    if (node.kind == Node::Kind::FALSE_SCHEMA) return false;
    Enter enter(*this, node);
    // Exhaustive evaluation only matters to a caller collecting annotations.
    Flag exhaustive(exhaustive_, exhaustive_ && annotations != nullptr);
    // Without unevaluated* keywords the caller's collection is filled directly, and marks made
    // before a failure stay in it. Callers that must drop the marks of a failed branch pass a
    // scratch set and merge it on success.
    if (!node.has_unevaluated) {
      bool ok = true;
      for (const Keyword& kw : node.keywords) {
        if (!keyword_ok(kw, node, instance, annotations)) {
          ok = false;
          // In exhaustive mode the remaining keywords still run after a failure, because their
          // marks are wanted even though the verdict is already false.
          if (!exhaustive_) return false;
        }
      }
      return ok;
    }
    // A fresh set is needed even when the caller wants no annotations: the unevaluated* keywords
    // read it through the pointer, and they must see what this node evaluated, not marks the
    // caller had already gathered.
    Annotations local;
    bool ok = true;
    // unevaluated* look at what every sibling keyword evaluated, so they come last.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Keyword& kw : node.keywords) {
        // Pass 0 runs everything except unevaluated*, pass 1 runs just those, whatever order the
        // keywords have in the node.
        if (is_unevaluated_keyword(kw.kind) != (pass == 1)) continue;
        if (!keyword_ok(kw, node, instance, &local)) {
          ok = false;
          if (!exhaustive_) return false;
        }
      }
    }
    // Reached with ok false only in exhaustive mode, where the marks of a failing node are handed
    // up as well.
    if (annotations != nullptr) annotations->merge(local);
    return ok;
  }

  // Appends jsonschema's errors for node `id` to `out`, in evaluation order.
  void errors(NodeId id, const Json& instance, std::vector<RawError>& out) {
    const Node& node = program_.nodes[id];
    if (node.kind == Node::Kind::TRUE_SCHEMA) return;
    if (node.kind == Node::Kind::FALSE_SCHEMA) {
      // A false schema has no keyword to blame, so this error is built without fail and gets no
      // keyword name. Its location comes from the callers, which prefix their steps.
      RawError error;
      error.message = std::string(FALSE_SCHEMA) + repr_of(instance);
      out.push_back(std::move(error));
      return;
    }
    Enter enter(*this, node);
    // Plain eval calls made while building errors may stop at the first failure.
    // sibling_annotations switches exhaustive mode on for its own scope.
    Flag exhaustive(exhaustive_, false);
    for (const Keyword& kw : node.keywords) {
      // Errors before this index belong to earlier keywords or siblings and must not receive this
      // keyword's name.
      std::size_t start = out.size();
      keyword_errors(kw, node, instance, out);
      // if_errors supplies "then" or "else" as the step itself, and a plain reference adds no
      // step. A dynamic reference does get its keyword name.
      if (kw.kind == Kw::IF || kw.kind == Kw::REF) continue;
      for (std::size_t i = start; i < out.size(); ++i) {
        // Paths grow from the inside out, hence the insertion at the front. For a type failure
        // under property a, the path is first [type], then descend makes it [a, type], and the
        // outer node makes it [properties, a, type].
        out[i].schema_path.insert(out[i].schema_path.begin(), PathElement(kw.name));
      }
    }
  }

 private:
  // One schema application: counts towards the depth bound and enters the
  // node's resource into the dynamic scope.
  class Enter {
   public:
    Enter(Evaluator& e, const Node& node) : e_(e) {
      // The check comes before any change, because a constructor that throws gets no destructor
      // call to undo it. This bound is also what ends a reference cycle that keeps returning to
      // the same instance.
      if (e_.depth_ >= MAX_DEPTH) throw SchemaDepthError(TOO_DEEP);
      ++e_.depth_;
      // Only a change of resource is recorded: entering nodes of resources A, A, B, A leaves A, B,
      // A on the stack. pushed_ remembers whether this guard has an entry to remove.
      pushed_ = e_.scopes_.empty() || e_.scopes_.back() != node.resource;
      if (pushed_) e_.scopes_.push_back(node.resource);
    }
    ~Enter() {
      if (pushed_) e_.scopes_.pop_back();
      --e_.depth_;
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Evaluator& e_;
    bool pushed_ = false;
  };

  class Flag {
   public:
    // saved_ is read from the flag in the initialiser list, before the body overwrites it. Nested
    // guards therefore unwind to the right value in reverse order.
    Flag(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
    ~Flag() { flag_ = saved_; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

   private:
    bool& flag_;
    bool saved_;
  };

  NodeId reference_target(const Keyword& kw) const {
    // A reference that could not be resolved is raised when evaluation reaches it, so a schema
    // with such a reference in a branch that is not visited still gives a result.
    if (!kw.ref_error.empty()) throw ReferenceError(kw.ref_error);
    // Ordinary references, and dynamic ones without an anchor name, use the target fixed in the
    // program.
    if (kw.kind != Kw::DYNAMIC_REF || kw.dynamic_anchor.empty()) return kw.node;
    // The outermost resource of the dynamic scope that declares the anchor.
    for (std::uint32_t resource : scopes_) {
      for (const auto& [name, id] : program_.resources[resource].dynamic_anchors) {
        if (name == kw.dynamic_anchor) return id;
      }
    }
    // When no resource in scope declares the anchor, the fixed target applies here too.
    return kw.node;
  }

  // The instance must be a string; keyword_ok checks that before calling.
  bool matches_pattern(const Keyword& kw, const Json& instance) const {
    return kw.regex->search(instance.get_ref<const std::string&>());
  }

  bool is_additional(const Node& node, const std::string& name) const {
    // The binary search depends on property_names being sorted in string_view order. An unsorted
    // list would make declared properties look additional.
    if (std::binary_search(node.property_names.begin(), node.property_names.end(), std::string_view(name))) {
      return false;
    }
    for (const Regex* regex : node.property_patterns) {
      if (regex->search(name)) return false;
    }
    return true;
  }

  bool contains_bounds_ok(const Keyword& kw, std::size_t matches, std::size_t size) const {
    // Without a minimum one match is required, and an explicit minimum of 0 accepts none. Without
    // a maximum the array size stands in, which the count cannot exceed.
    double min = kw.min_contains != nullptr ? as_double(*kw.min_contains) : 1.0;
    double max = kw.max_contains != nullptr ? as_double(*kw.max_contains) : static_cast<double>(size);
    double count = static_cast<double>(matches);
    return count >= min && count <= max;
  }

  // A keyword that does not apply to the instance's type returns true. Annotations are passed on
  // to subschemas that look at this same instance, while subschemas for members or items get
  // nullptr, since their marks would refer to another location.
  bool keyword_ok(const Keyword& kw, const Node& node, const Json& instance, Annotations* annotations) {
    switch (kw.kind) {
      case Kw::REF:
      case Kw::DYNAMIC_REF: return eval(reference_target(kw), instance, annotations);
      // One shared bit between the instance's types and the allowed ones is enough.
      case Kw::TYPE: return (type_bits_of(instance) & kw.types) != 0;
      case Kw::ENUM:
        return std::any_of(kw.value->begin(), kw.value->end(),
                           [&](const Json& option) { return json_equal_strict(instance, option); });
      case Kw::CONST: return json_equal_strict(instance, *kw.value);
      case Kw::MULTIPLE_OF: return !instance.is_number() || is_multiple(instance, *kw.value);
      // The operands are swapped so that the failing case is "limit below instance". Equal values
      // pass here and fail in the exclusive form, which uses less_equal.
      case Kw::MAXIMUM: return !instance.is_number() || !less(*kw.value, instance);
      case Kw::EXCLUSIVE_MAXIMUM: return !instance.is_number() || !less_equal(*kw.value, instance);
      case Kw::MINIMUM: return !instance.is_number() || !less(instance, *kw.value);
      case Kw::EXCLUSIVE_MINIMUM: return !instance.is_number() || !less_equal(instance, *kw.value);
      case Kw::MAX_LENGTH:
        return !instance.is_string() || !length_above(code_point_length(instance.get_ref<const std::string&>()), *kw.value);
      case Kw::MIN_LENGTH:
        return !instance.is_string() || !length_below(code_point_length(instance.get_ref<const std::string&>()), *kw.value);
      case Kw::PATTERN: return !instance.is_string() || matches_pattern(kw, instance);
      case Kw::MAX_ITEMS: return !instance.is_array() || !length_above(instance.size(), *kw.value);
      case Kw::MIN_ITEMS: return !instance.is_array() || !length_below(instance.size(), *kw.value);
      case Kw::UNIQUE_ITEMS: return !instance.is_array() || unique(instance);
      case Kw::MAX_PROPERTIES: return !instance.is_object() || !length_above(instance.size(), *kw.value);
      case Kw::MIN_PROPERTIES: return !instance.is_object() || !length_below(instance.size(), *kw.value);
      case Kw::REQUIRED:
        if (!instance.is_object()) return true;
        for (const Json& name : *kw.value) {
          // Entries of the list that are not strings are skipped and do not fail the instance.
          if (name.is_string() && !has_member(instance, name.get_ref<const std::string&>())) return false;
        }
        return true;
      case Kw::DEPENDENT_REQUIRED:
        if (!instance.is_object()) return true;
        for (const auto& [name, dependencies] : members(*kw.value)) {
          if (!has_member(instance, name) || !dependencies.is_array()) continue;
          for (const Json& dependency : dependencies) {
            if (dependency.is_string() && !has_member(instance, dependency.get_ref<const std::string&>())) return false;
          }
        }
        return true;
      case Kw::CONTAINS: {
        if (!instance.is_array()) return true;
        std::size_t matches = 0;
        double max = kw.max_contains != nullptr ? as_double(*kw.max_contains) : static_cast<double>(instance.size());
        for (std::size_t i = 0; i < instance.size(); ++i) {
          if (!eval(kw.node, instance[i], nullptr)) continue;
          ++matches;
          // When annotations are collected every matching index has to be marked, so the loop may
          // not stop early. Otherwise it ends at the first match beyond the maximum, for example
          // the third match with a maximum of 2.
          if (annotations != nullptr) {
            Annotations::mark(annotations->items, i);
          } else if (static_cast<double>(matches) > max) {
            return false;
          }
        }
        // Settles the minimum in both modes, and the maximum for the annotating mode, which ran
        // through the whole array.
        return contains_bounds_ok(kw, matches, instance.size());
      }
      case Kw::PREFIX_ITEMS: {
        if (!instance.is_array()) return true;
        bool ok = true;
        std::size_t count = std::min(kw.nodes.size(), instance.size());
        // Every covered position counts as evaluated, whether or not its item passes. The count is
        // the shorter of the two lists, so missing items are not an error and surplus items are
        // left to other keywords.
        if (annotations != nullptr) annotations->mark_items_below(count);
        for (std::size_t i = 0; i < count; ++i) {
          if (!eval(kw.nodes[i], instance[i], nullptr)) {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
      case Kw::ITEMS: {
        if (!instance.is_array()) return true;
        // Marks the whole array, including the prefix positions the loop below does not test. With
        // prefix 2 and five items, items 2, 3 and 4 are checked.
        if (annotations != nullptr) annotations->mark_items_below(instance.size());
        bool ok = true;
        for (std::size_t i = kw.prefix; i < instance.size(); ++i) {
          if (!eval(kw.node, instance[i], nullptr)) {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
      case Kw::ADDITIONAL_PROPERTIES:
      case Kw::UNEVALUATED_PROPERTIES: {
        if (!instance.is_object()) return true;
        bool ok = true;
        std::size_t index = 0;
        for (const auto& [name, value] : members(instance)) {
          // The position is taken before any continue, so skipped members still advance the count
          // and the marks stay aligned.
          std::size_t at = index++;
          // Additional is decided from the node's own names and patterns, unevaluated from the
          // marks gathered in pass 0. The latter dereferences annotations, which eval supplies for
          // nodes that have unevaluated* keywords.
          bool applies = kw.kind == Kw::ADDITIONAL_PROPERTIES ? is_additional(node, name)
                                                             : !Annotations::marked(annotations->properties, at);
          if (!applies) continue;
          if (eval(kw.node, value, nullptr)) {
            if (annotations != nullptr) Annotations::mark(annotations->properties, at);
          } else {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
      case Kw::PROPERTIES: {
        if (!instance.is_object()) return true;
        bool ok = true;
        const Json::object_t& object = members(instance);
        for (const auto& [name, child] : kw.named) {
          std::size_t at = 0;
          // The object is walked instead of searched by key because the member's position is
          // needed for the mark. Names in an object are unique, so the first hit ends the walk.
          for (auto it = object.begin(); it != object.end(); ++it, ++at) {
            if (it->first != name) continue;
            if (eval(child, it->second, nullptr)) {
              if (annotations != nullptr) Annotations::mark(annotations->properties, at);
            } else {
              ok = false;
              if (!exhaustive_) return false;
            }
            break;
          }
        }
        return ok;
      }
      case Kw::PATTERN_PROPERTIES: {
        if (!instance.is_object()) return true;
        bool ok = true;
        // A member is tested against every pattern it matches and has to satisfy all of their
        // schemas.
        for (const auto& [regex, child] : kw.patterns) {
          std::size_t at = 0;
          for (const auto& [name, value] : members(instance)) {
            std::size_t index = at++;
            if (!regex->search(name)) continue;
            if (eval(child, value, nullptr)) {
              if (annotations != nullptr) Annotations::mark(annotations->properties, index);
            } else {
              ok = false;
              if (!exhaustive_) return false;
            }
          }
        }
        return ok;
      }
      case Kw::DEPENDENT_SCHEMAS: {
        if (!instance.is_object()) return true;
        bool ok = true;
        for (const auto& [name, child] : kw.named) {
          if (!has_member(instance, name)) continue;
          // The child applies to the same object, so its marks belong to this location and
          // annotations is passed through.
          if (!eval(child, instance, annotations)) {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
      case Kw::PROPERTY_NAMES: {
        if (!instance.is_object()) return true;
        for (const auto& [name, value] : members(instance)) {
          // The name is wrapped as a JSON string so that ordinary keywords can test it. Returning
          // at once is fine in exhaustive mode too, since names yield no annotations.
          if (!eval(kw.node, Json(name), nullptr)) return false;
        }
        return true;
      }
      case Kw::IF: {
        bool condition = false;
        // A condition that does not hold is no failure, but its marks must be dropped, hence the
        // scratch set merged only on success.
        if (annotations != nullptr) {
          Annotations branch;
          condition = eval(kw.node, instance, &branch);
          if (condition) annotations->merge(branch);
        } else {
          condition = eval(kw.node, instance, nullptr);
        }
        NodeId next = condition ? kw.then_node : kw.else_node;
        // With no branch for the outcome the keyword passes. The chosen branch adds its marks
        // straight to the caller's set.
        return next == NO_NODE || eval(next, instance, annotations);
      }
      case Kw::ALL_OF: {
        bool ok = true;
        for (NodeId child : kw.nodes) {
          bool valid = false;
          // In exhaustive mode a failing child does not end the loop, so its marks are kept apart
          // and dropped. Outside that mode a failure ends the evaluation, and direct marking is
          // enough.
          if (annotations != nullptr && exhaustive_) {
            Annotations branch;
            valid = eval(child, instance, &branch);
            if (valid) annotations->merge(branch);
          } else {
            valid = eval(child, instance, annotations);
          }
          if (!valid) {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
      case Kw::ANY_OF: {
        bool any = false;
        for (NodeId child : kw.nodes) {
          // Without annotations the first match settles the result. With them every child must
          // run, because each matching one contributes marks.
          if (annotations == nullptr) {
            if (eval(child, instance, nullptr)) return true;
            continue;
          }
          Annotations branch;
          if (eval(child, instance, &branch)) {
            any = true;
            annotations->merge(branch);
          }
        }
        return any;
      }
      case Kw::ONE_OF: {
        std::size_t valid = 0;
        for (NodeId child : kw.nodes) {
          if (annotations == nullptr) {
            // The second match already decides the failure, so later children are skipped when no
            // marks are wanted.
            if (eval(child, instance, nullptr) && ++valid > 1) return false;
            continue;
          }
          Annotations branch;
          if (eval(child, instance, &branch)) {
            ++valid;
            annotations->merge(branch);
          }
        }
        return valid == 1;
      }
      // Marks made inside a negated schema are not collected.
      case Kw::NOT: return !eval(kw.node, instance, nullptr);
      case Kw::FORMAT:
        // The check applies only when the program asks for it and the instance is a string;
        // otherwise the keyword passes.
        return !program_.assert_regex_format || !instance.is_string() ||
               is_regex(instance.get_ref<const std::string&>());
      case Kw::UNEVALUATED_ITEMS: {
        if (!instance.is_array()) return true;
        bool ok = true;
        for (std::size_t i = 0; i < instance.size(); ++i) {
          // Items covered by siblings are skipped. The others must match the schema, and those
          // that do are marked so that an enclosing node sees them as evaluated.
          if (Annotations::marked(annotations->items, i)) continue;
          if (eval(kw.node, instance[i], nullptr)) {
            Annotations::mark(annotations->items, i);
          } else {
            ok = false;
            if (!exhaustive_) return false;
          }
        }
        return ok;
      }
    }
    return true;
  }

  // ---- jsonschema's errors

  void fail(std::vector<RawError>& out, const Node& node, const Json& instance, std::string_view keyword,
            std::string message, std::vector<RawError> context = {}) {
    RawError error;
    error.message = std::move(message);
    error.keyword = std::string(keyword);
    // True only when the node declares types and the instance has one of them; a node without
    // declared types gives false.
    error.matches_type = node.declared_types && (type_bits_of(instance) & *node.declared_types) != 0;
    error.context = std::move(context);
    out.push_back(std::move(error));
  }

  // Runs errors on a subschema and prefixes the steps leading to it, touching only the errors
  // added by that call. Pass nullptr for path when the instance location stays the same, and for
  // schema_step when the keyword has no further level below its name.
  void descend(NodeId id, const Json& instance, std::vector<RawError>& out, const PathElement* path,
               const PathElement* schema_step) {
    std::size_t start = out.size();
    errors(id, instance, out);
    for (std::size_t i = start; i < out.size(); ++i) {
      if (path != nullptr) out[i].path.insert(out[i].path.begin(), *path);
      if (schema_step != nullptr) out[i].schema_path.insert(out[i].schema_path.begin(), *schema_step);
    }
  }

  // What the node's keywords other than unevaluated* evaluated, with every
  // keyword applied even after a failure, as jsonschema collects it.
  Annotations sibling_annotations(const Node& node, const Json& instance) {
    Annotations annotations;
    Flag exhaustive(exhaustive_, true);
    for (const Keyword& kw : node.keywords) {
      // The verdict is ignored because only the marks matter here. This runs inside the Enter of
      // the calling errors, so the depth and dynamic scope are already those of this node.
      if (!is_unevaluated_keyword(kw.kind)) keyword_ok(kw, node, instance, &annotations);
    }
    return annotations;
  }

  // The keyword's value may be a single name or a list; a list is joined with ", ".
  std::string type_names(const Json& value) const {
    if (value.is_string()) return quoted(value.get_ref<const std::string&>());
    std::string out;
    for (const Json& name : value) {
      if (!out.empty()) out += ", ";
      out += repr_of(name);
    }
    return out;
  }

  // Small on purpose: it is on the recursive path, so the message-building
  // cases live in functions of their own.
  void keyword_errors(const Keyword& kw, const Node& node, const Json& instance, std::vector<RawError>& out) {
    switch (kw.kind) {
      case Kw::REF:
      // No step is added, so errors from the target appear at the same instance location as the
      // reference.
      case Kw::DYNAMIC_REF: descend(reference_target(kw), instance, out, nullptr, nullptr); return;
      case Kw::CONTAINS: contains_errors(kw, node, instance, out); return;
      case Kw::PREFIX_ITEMS: prefix_items_errors(kw, node, instance, out); return;
      case Kw::ITEMS: items_errors(kw, node, instance, out); return;
      case Kw::ADDITIONAL_PROPERTIES: additional_properties_errors(kw, node, instance, out); return;
      case Kw::PROPERTIES: properties_errors(kw, node, instance, out); return;
      case Kw::PATTERN_PROPERTIES: pattern_properties_errors(kw, node, instance, out); return;
      case Kw::DEPENDENT_SCHEMAS: dependent_schemas_errors(kw, node, instance, out); return;
      case Kw::PROPERTY_NAMES: property_names_errors(kw, node, instance, out); return;
      case Kw::IF: if_errors(kw, node, instance, out); return;
      case Kw::ALL_OF: all_of_errors(kw, node, instance, out); return;
      case Kw::ANY_OF: any_of_errors(kw, node, instance, out); return;
      case Kw::ONE_OF: one_of_errors(kw, node, instance, out); return;
      case Kw::UNEVALUATED_ITEMS: unevaluated_items_errors(kw, node, instance, out); return;
      case Kw::UNEVALUATED_PROPERTIES: unevaluated_properties_errors(kw, node, instance, out); return;
      default: value_errors(kw, node, instance, out); return;
    }
  }

  // Most cases let keyword_ok decide and only build the text, so a change to a rule there changes
  // both modes together. The cases that can report several errors repeat the loop instead.
  [[gnu::noinline]] void value_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    switch (kw.kind) {
      case Kw::TYPE:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NOT_OF_TYPE) + type_names(*kw.value));
        return;
      case Kw::ENUM:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NOT_ONE_OF) + repr_of(*kw.value));
        return;
      case Kw::CONST:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(*kw.value) + std::string(WAS_EXPECTED));
        return;
      case Kw::MULTIPLE_OF:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NOT_MULTIPLE) + repr_of(*kw.value));
        return;
      case Kw::MAXIMUM:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(ABOVE_MAXIMUM) + repr_of(*kw.value));
        return;
      case Kw::EXCLUSIVE_MAXIMUM:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(AT_OR_ABOVE_MAXIMUM) + repr_of(*kw.value));
        return;
      case Kw::MINIMUM:
        // An instance of 5 with a minimum of 10 reads "5 is less than the minimum of 10".
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(BELOW_MINIMUM) + repr_of(*kw.value));
        return;
      case Kw::EXCLUSIVE_MINIMUM:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(AT_OR_BELOW_MINIMUM) + repr_of(*kw.value));
        return;
      case Kw::MAX_LENGTH:
      case Kw::MAX_ITEMS:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(TOO_LONG));
        return;
      case Kw::MIN_LENGTH:
      case Kw::MIN_ITEMS:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(TOO_SHORT));
        return;
      case Kw::UNIQUE_ITEMS:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NOT_UNIQUE));
        return;
      case Kw::PATTERN:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NO_MATCH) + repr_of(*kw.value));
        return;
      case Kw::MAX_PROPERTIES:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(TOO_MANY_PROPERTIES));
        return;
      case Kw::MIN_PROPERTIES:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(TOO_FEW_PROPERTIES));
        return;
      case Kw::FORMAT:
        if (!keyword_ok(kw, node, instance, nullptr)) failed(repr_of(instance) + std::string(NOT_A_REGEX));
        return;
      case Kw::REQUIRED:
        if (!instance.is_object()) return;
        // Gives one error for each missing name, where keyword_ok stops at the first.
        for (const Json& name : *kw.value) {
          if (name.is_string() && !has_member(instance, name.get_ref<const std::string&>())) {
            failed(repr_of(name) + std::string(REQUIRED));
          }
        }
        return;
      case Kw::DEPENDENT_REQUIRED:
        if (!instance.is_object()) return;
        for (const auto& [name, dependencies] : members(*kw.value)) {
          if (!has_member(instance, name) || !dependencies.is_array()) continue;
          // Here too each missing dependency gets its own error, naming both the dependency and
          // the property that demands it.
          for (const Json& dependency : dependencies) {
            if (dependency.is_string() && !has_member(instance, dependency.get_ref<const std::string&>())) {
              failed(repr_of(dependency) + std::string(DEPENDENCY_OF) + quoted(name));
            }
          }
        }
        return;
      case Kw::NOT:
        if (eval(kw.node, instance, nullptr)) {
          failed(repr_of(instance) + std::string(SHOULD_NOT_BE_VALID) + repr_of(*kw.value));
        }
        return;
      default: return;  // the applicators have functions of their own
    }
  }

  [[gnu::noinline]] void contains_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    if (!instance.is_array()) return;
    std::size_t matches = 0;
    double max = kw.max_contains != nullptr ? as_double(*kw.max_contains) : static_cast<double>(instance.size());
    for (const Json& item : instance) {
      if (!eval(kw.node, item, nullptr)) continue;
      // The first match beyond the maximum is reported at once, and the rest of the array is not
      // examined.
      if (static_cast<double>(++matches) > max) {
        std::string shown = kw.max_contains != nullptr ? repr_of(*kw.max_contains) : std::to_string(instance.size());
        // The keyword field names the bound that failed, while errors still puts kw.name into the
        // schema path.
        fail(out, node, instance, "maxContains", std::string(CONTAINS_TOO_MANY) + shown + ")");
        return;
      }
    }
    double min = kw.min_contains != nullptr ? as_double(*kw.min_contains) : 1.0;
    if (static_cast<double>(matches) >= min) return;
    // No match at all is reported under the keyword itself, even with a minimum above 1. One match
    // with a minimum of 3 gives "Too few items match the given schema (expected at least 3 but
    // only 1 matched)".
    if (matches == 0) {
      failed(repr_of(instance) + std::string(CONTAINS_NONE));
    } else {
      std::string shown = kw.min_contains != nullptr ? repr_of(*kw.min_contains) : "1";
      fail(out, node, instance, "minContains",
           std::string(CONTAINS_TOO_FEW) + shown + std::string(CONTAINS_ONLY) + std::to_string(matches) +
               std::string(CONTAINS_MATCHED));
    }
    return;
  }

  [[gnu::noinline]] void prefix_items_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    if (!instance.is_array()) return;
    std::size_t count = std::min(kw.nodes.size(), instance.size());
    for (std::size_t i = 0; i < count; ++i) {
      // The index serves both paths, since item i is checked by schema i.
      PathElement step(i);
      descend(kw.nodes[i], instance[i], out, &step, &step);
    }
    return;
  }

  [[gnu::noinline]] void items_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    if (!instance.is_array()) return;
    // A false schema yields one summary error instead of one per surplus item: prefix 2 and five
    // items give "Expected at most 2 items, but found 5".
    if (kw.value->is_boolean() && !kw.value->get<bool>()) {
      if (instance.size() > kw.prefix) {
        failed(std::string(ITEMS_AT_MOST) + std::to_string(kw.prefix) + std::string(ITEMS_BUT_FOUND) +
               std::to_string(instance.size()));
      }
      return;
    }
    for (std::size_t i = kw.prefix; i < instance.size(); ++i) {
      PathElement step(i);
      // One schema serves all remaining items, so the index goes into the instance path only.
      descend(kw.node, instance[i], out, &step, nullptr);
    }
    return;
  }

  [[gnu::noinline]] void additional_properties_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    if (!instance.is_object()) return;
    // The views point at the member names inside the instance, which is not changed while they are
    // in use.
    std::vector<std::string_view> extras;
    for (const auto& [name, value] : members(instance)) {
      if (is_additional(node, name)) extras.push_back(name);
    }
    // An object schema reports each extra member's own errors at that member. The summary messages
    // further down are for the value false.
    if (kw.value->is_object()) {
      for (std::string_view name : extras) {
        PathElement step{std::string(name)};
        descend(kw.node, instance.find(name).value(), out, &step, nullptr);
      }
      return;
    }
    if (!kw.value->is_boolean() || kw.value->get<bool>() || extras.empty()) return;
    const Json* patterns = nullptr;
    // The wording depends on whether the schema object also has patternProperties, so the raw
    // schema is consulted here.
    if (auto it = node.schema->find("patternProperties"); it != node.schema->end()) patterns = &*it;
    if (patterns != nullptr) {
      std::vector<std::string> names = sorted_name_reprs(extras);
      std::string message;
      // Extras x and y with the pattern ^a read "'x', 'y' do not match any of the regexes: '^a'".
      for (std::size_t i = 0; i < names.size(); ++i) message += (i > 0 ? ", " : "") + names[i];
      message += extras.size() == 1 ? " does" : " do";
      message += NOT_MATCH_REGEXES;
      std::vector<std::string_view> pattern_names;
      if (patterns->is_object()) {
        for (const auto& [pattern, ignored] : members(*patterns)) pattern_names.push_back(pattern);
      }
      std::vector<std::string> pattern_reprs = sorted_name_reprs(pattern_names);
      for (std::size_t i = 0; i < pattern_reprs.size(); ++i) message += (i > 0 ? ", " : "") + pattern_reprs[i];
      failed(std::move(message));
    } else {
      failed(std::string(ADDITIONAL_NOT_ALLOWED) + extras_message(sorted_name_reprs(extras)) + " unexpected)");
    }
    return;
  }

  [[gnu::noinline]] void properties_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    if (!instance.is_object()) return;
    for (const auto& [name, child] : kw.named) {
      auto it = instance.find(name);
      // An absent property is no error here; required handles that.
      if (it == instance.end()) continue;
      PathElement step(name);
      descend(child, *it, out, &step, &step);
    }
    return;
  }

  [[gnu::noinline]] void pattern_properties_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    if (!instance.is_object()) return;
    for (const auto& [regex, child] : kw.patterns) {
      // The schema path shows the pattern's source text, the instance path the name of the member
      // that matched it.
      PathElement pattern_step(regex->source());
      for (const auto& [name, value] : members(instance)) {
        if (!regex->search(name)) continue;
        PathElement step(name);
        descend(child, value, out, &step, &pattern_step);
      }
    }
    return;
  }

  [[gnu::noinline]] void dependent_schemas_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    if (!instance.is_object()) return;
    for (const auto& [name, child] : kw.named) {
      if (!has_member(instance, name)) continue;
      PathElement step(name);
      // The triggering name goes into the schema path only, because the child looks at the same
      // object.
      descend(child, instance, out, nullptr, &step);
    }
    return;
  }

  [[gnu::noinline]] void property_names_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    if (!instance.is_object()) return;
    // Neither path gets a step for the name, so the error is located at the object itself.
    for (const auto& [name, value] : members(instance)) descend(kw.node, Json(name), out, nullptr, nullptr);
    return;
  }

  [[gnu::noinline]] void if_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    // The condition is run through eval, so its own failures are not reported; only those of the
    // chosen branch are.
    if (eval(kw.node, instance, nullptr)) {
      PathElement step(std::string("then"));
      if (kw.then_node != NO_NODE) descend(kw.then_node, instance, out, nullptr, &step);
    } else {
      PathElement step(std::string("else"));
      if (kw.else_node != NO_NODE) descend(kw.else_node, instance, out, nullptr, &step);
    }
    return;
  }

  [[gnu::noinline]] void all_of_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    for (std::size_t i = 0; i < kw.nodes.size(); ++i) {
      PathElement step(i);
      descend(kw.nodes[i], instance, out, nullptr, &step);
    }
    return;
  }

  [[gnu::noinline]] void any_of_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    std::vector<RawError> all;
    for (std::size_t i = 0; i < kw.nodes.size(); ++i) {
      std::vector<RawError> branch;
      PathElement step(i);
      descend(kw.nodes[i], instance, branch, nullptr, &step);
      // A branch without errors has matched, so everything collected from earlier branches is
      // discarded with the local vector.
      if (branch.empty()) return;
      std::move(branch.begin(), branch.end(), std::back_inserter(all));
    }
    // The branch errors become the context of a single error, each already carrying its branch
    // index in the schema path.
    fail(out, node, instance, kw.name, repr_of(instance) + std::string(NOT_VALID_UNDER_ANY), std::move(all));
    return;
  }

  [[gnu::noinline]] void one_of_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    std::vector<RawError> all;
    std::optional<std::size_t> first_valid;
    for (std::size_t i = 0; i < kw.nodes.size(); ++i) {
      std::vector<RawError> branch;
      PathElement step(i);
      descend(kw.nodes[i], instance, branch, nullptr, &step);
      // The search stops at the first match. Full errors are needed only up to that point, for the
      // case that no branch matches.
      if (branch.empty()) {
        first_valid = i;
        break;
      }
      std::move(branch.begin(), branch.end(), std::back_inserter(all));
    }
    if (!first_valid) {
      fail(out, node, instance, kw.name, repr_of(instance) + std::string(NOT_VALID_UNDER_ANY), std::move(all));
      return;
    }
    std::vector<std::size_t> more_valid;
    for (std::size_t j = *first_valid + 1; j < kw.nodes.size(); ++j) {
      // Only validity matters for the remaining branches, so the cheaper eval is used.
      if (eval(kw.nodes[j], instance, nullptr)) more_valid.push_back(j);
    }
    if (more_valid.empty()) return;
    // The first match goes to the end of the list: if branches 0, 2 and 3 match, the message shows
    // 2, 3 and then 0.
    more_valid.push_back(*first_valid);
    std::string reprs;
    for (std::size_t j : more_valid) {
      if (!reprs.empty()) reprs += ", ";
      reprs += repr_of((*kw.value)[j]);
    }
    failed(repr_of(instance) + std::string(VALID_UNDER_EACH) + reprs);
    return;
  }

  [[gnu::noinline]] void unevaluated_items_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    if (!instance.is_array()) return;
    Annotations evaluated = sibling_annotations(node, instance);
    std::vector<const Json*> unevaluated;
    for (std::size_t i = 0; i < instance.size(); ++i) {
      // An item is reported when no sibling covered it and the keyword's own schema rejects it.
      if (!Annotations::marked(evaluated.items, i) && !eval(kw.node, instance[i], nullptr)) {
        unevaluated.push_back(&instance[i]);
      }
    }
    if (unevaluated.empty()) return;
    std::vector<std::string> reprs;
    for (const Json* item : py_sorted(std::move(unevaluated))) reprs.push_back(repr_of(*item));
    failed(std::string(UNEVALUATED_ITEMS) + extras_message(reprs) + " unexpected)");
    return;
  }

  [[gnu::noinline]] void unevaluated_properties_errors(const Keyword& kw, [[maybe_unused]] const Node& node, const Json& instance, std::vector<RawError>& out) {
    auto failed = [&](std::string message) { fail(out, node, instance, kw.name, std::move(message)); };
    if (!instance.is_object()) return;
    Annotations evaluated = sibling_annotations(node, instance);
    std::vector<std::string_view> unevaluated;
    std::size_t index = 0;
    for (const auto& [name, value] : members(instance)) {
      // The index advances inside the condition, so members that are skipped still count and
      // positions match the marks.
      if (Annotations::marked(evaluated.properties, index++)) continue;
      // jsonschema names a property once per error it raises.
      std::vector<RawError> failures;
      errors(kw.node, value, failures);
      // A value that fails in two ways puts its name in twice, giving "'x', 'x' were unexpected".
      // A value without errors adds nothing.
      for (std::size_t i = 0; i < failures.size(); ++i) unevaluated.push_back(name);
    }
    if (unevaluated.empty()) return;
    failed(std::string(UNEVALUATED_PROPERTIES) + extras_message(sorted_name_reprs(unevaluated)) + " unexpected)");
    return;
  }

  const Program& program_;
  // Ordered from the outermost resource to the current one, the order in which reference_target
  // searches.
  std::vector<std::uint32_t> scopes_;
  std::size_t depth_ = 0;
  // While set, a failure does not cut evaluation short, so that all marks are gathered. eval
  // clears it for subschemas whose caller collects none.
  bool exhaustive_ = false;
};

}  // namespace

bool is_valid(const Program& program, const Json& instance) {
  // A new evaluator for each call starts with empty state, and the program is only read.
  Evaluator evaluator(program);
  return evaluator.eval(program.root, instance, nullptr);
}

std::vector<RawError> iter_errors(const Program& program, const Json& instance) {
  Evaluator evaluator(program);
  std::vector<RawError> out;
  // An empty result means the instance is valid. A depth or reference exception leaves the
  // function instead, and the errors found so far are lost with it.
  evaluator.errors(program.root, instance, out);
  return out;
}

}  // namespace quor_skill::jsonschema::detail
