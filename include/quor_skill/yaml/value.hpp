// quor_skill/yaml/value.hpp
//
// The dynamic value tree that YAML constructors build: the Python values a
// YAML loader would produce. Scalars are held inline; containers (list,
// mapping, set, tuple) are held by shared pointer, so one anchored collection
// reached through several aliases is one object (same `identity()`), and a
// recursive structure can be represented.
//
//   Value list = Value::new_list();
//   list.list().push_back(Value::str("a"));
//   list.list().push_back(list);          // a cycle: the list holds itself
//   list.python_type_name();              // "list"
//   release_graph(list);                  // break the cycle before dropping it
//
// Destroying a deeply nested tree never recurses: container destructors hand
// their children to an explicit work list. Reference cycles are not collected;
// a tree that may hold one is released with `release_graph`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quor_skill::yaml {

// The kinds of constructed values, named after the Python types they stand for.
enum class ValueKind {
  NONE,       // None
  BOOLEAN,    // bool
  INTEGER,    // int within int64
  BIG_INT,    // int beyond int64, kept as its decimal text
  FLOATING,   // float
  STR,        // str (UTF-8)
  BYTES,      // bytes
  DATE,       // datetime.date
  DATETIME,   // datetime.datetime
  LIST,       // list
  MAPPING,    // dict (any keys, insertion order)
  SET,        // set
  TUPLE,      // tuple
};

struct Date {
  int year = 1;
  int month = 1;
  int day = 1;
  bool operator==(const Date&) const = default;
};

struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset from UTC in seconds for an aware datetime; none for a naive one.
  std::optional<int> utc_offset_seconds;
  bool operator==(const DateTime&) const = default;
};

class Mapping;
struct List;
struct Set;
struct Tuple;

// One constructed value. Copying a Value copies scalars and shares
// containers (Python reference semantics).
class Value {
 public:
  Value() = default;  // None

  static Value none() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  // An integer beyond int64, as its decimal text (an optional '-' and digits).
  static Value big_int(std::string decimal);
  static Value floating(double d);
  static Value str(std::string text);
  static Value bytes(std::string data);
  static Value date(Date d);
  static Value datetime(DateTime dt);
  static Value new_list();
  static Value new_mapping();
  static Value new_set();
  static Value new_tuple(std::vector<Value> items);

  ValueKind kind() const noexcept;
  bool is_none() const noexcept { return kind() == ValueKind::NONE; }
  bool is_str() const noexcept { return kind() == ValueKind::STR; }
  bool is_container() const noexcept;

  // Accessors; each throws std::logic_error when the kind differs.
  bool as_bool() const;
  std::int64_t as_int() const;
  const std::string& as_big_int() const;  // decimal text
  double as_float() const;
  const std::string& as_str() const;
  const std::string& as_bytes() const;
  const Date& as_date() const;
  const DateTime& as_datetime() const;
  std::vector<Value>& list() const;
  Mapping& mapping() const;
  std::vector<Value>& set() const;  // the members, in insertion order
  const std::vector<Value>& tuple() const;

  // The container object's address (the Python `id`), or nullptr for scalars.
  const void* identity() const noexcept;

  // Python's type(value).__name__: "NoneType", "bool", "int", "float", "str",
  // "bytes", "date", "datetime", "list", "dict", "set", "tuple".
  std::string_view python_type_name() const noexcept;

 private:
  struct BigInt {
    std::string digits;
  };
  struct Bytes {
    std::string data;
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Bytes, Date,
                               DateTime, std::shared_ptr<List>, std::shared_ptr<Mapping>, std::shared_ptr<Set>,
                               std::shared_ptr<Tuple>>;
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// Python's == between two hashable scalar values (None, bool, int, float, str,
// bytes, date, datetime, tuple of those): True == 1 == 1.0, like Python dict
// keys. Containers compare by identity.
bool key_equal(const Value& a, const Value& b) noexcept;

// Container payloads. Their destructors release children iteratively.
struct List {
  std::vector<Value> items;
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List();
};

struct Set {
  std::vector<Value> items;
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  ~Set();
};

struct Tuple {
  std::vector<Value> items;
  explicit Tuple(std::vector<Value> v) : items(std::move(v)) {}
  Tuple(const Tuple&) = delete;
  Tuple& operator=(const Tuple&) = delete;
  ~Tuple();
};

// An insertion-ordered dict. Keys may be any value; string keys are indexed.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Python's `d[key] = value`: replaces the value of an equal key (see
  // key_equal) in place, keeping its first position and its first key;
  // otherwise appends.
  void insert_or_assign(Value key, Value value);
  // Appends without looking for an equal non-string key (the caller has
  // checked); string keys are still kept unique, as insert_or_assign does.
  // So the string keys of a mapping are always distinct.
  void append(Value key, Value value);

  // The value under an equal key, or nullptr.
  const Value* find(const Value& key) const noexcept;
  const Value* find(std::string_view str_key) const noexcept;
  bool contains(std::string_view str_key) const noexcept { return find(str_key) != nullptr; }

  void clear() noexcept;

 private:
  friend void release_graph(const Value& root) noexcept;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> str_index_;
};

// Empties every container reachable from `root` (iteratively), so that
// reference cycles among them no longer keep memory alive. Use it on a
// constructed tree that is being dropped and may hold a cycle; every other
// holder of those containers sees them emptied.
void release_graph(const Value& root) noexcept;

}  // namespace quor_skill::yaml
