/*
 * Implements a dynamically typed value that follows Python's data model, with scalars stored
 * inline and containers held through shared pointers. Mapping keeps its entries in insertion order
 * and adds an index from string keys to positions; other keys are found by scanning with
 * key_equal. Container destructors pass their children to a per-thread work list, so deep trees
 * are freed by a loop. Reference counts cannot free cycles, so release_graph empties every
 * container reachable from a root.
 */
#include "quor_skill/yaml/value.hpp"
#include "quor_skill/support/numeric.hpp"

#include <stdexcept>
#include <unordered_set>

namespace quor_skill::yaml {

namespace {

// Children of containers being destroyed wait here, so that destroying a
// deep tree loops instead of recursing.
thread_local std::vector<Value>* pending_release = nullptr;

// Moves containers out and leaves scalars behind. The moved-from Value holds a null pointer, so
// clearing its vector afterwards does not descend into the child.
void hand_over(std::vector<Value>& sink, Value& v) {
  if (v.is_container()) sink.push_back(std::move(v));
}

// Runs fill to collect children, then destroys them one by one. For a list nested 100000 deep, the
// outermost call owns the loop and each inner destructor adds its single child to the list and
// returns, so the call stack stays shallow.
template <typename Fill>
void release_children(Fill&& fill) noexcept {
  // A non-null pointer means an outer call on this thread is already draining, so adding to its
  // list is enough.
  if (pending_release != nullptr) {
    fill(*pending_release);
    return;
  }
  std::vector<Value> work;
  pending_release = &work;
  fill(work);
  while (!work.empty()) {
    // Taken out of the vector before it is destroyed, because its destructor may append to work
    // and reallocate it.
    Value v = std::move(work.back());
    work.pop_back();
    // `v` goes out of scope here; if it held the last reference, the
    // container's destructor appends its children to `work`.
  }
  // Reset before work goes out of scope, or the next container destroyed on this thread would
  // append to a dead vector.
  pending_release = nullptr;
}

void release_items(std::vector<Value>& items) noexcept {
  release_children([&](std::vector<Value>& sink) {
    for (auto& v : items) hand_over(sink, v);
    items.clear();
  });
}

[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("yaml::Value is not ") + wanted);
}

}  // namespace

List::~List() { release_items(items); }
Set::~Set() { release_items(items); }
Tuple::~Tuple() { release_items(items); }

Mapping::~Mapping() {
  release_children([&](std::vector<Value>& sink) {
    for (auto& [k, v] : entries_) {
      // Keys are handed over too, since a tuple key is itself a container.
      hand_over(sink, k);
      hand_over(sink, v);
    }
    entries_.clear();
  });
}

Value Value::boolean(bool b) { return Value(Storage(b)); }
Value Value::integer(std::int64_t i) { return Value(Storage(i)); }
// The BigInt wrapper keeps the digits distinct from a string in the variant. They are stored as
// given and key_equal compares them as text, so equal numbers need the same spelling.
Value Value::big_int(std::string decimal) { return Value(Storage(BigInt{std::move(decimal)})); }
Value Value::floating(double d) { return Value(Storage(d)); }
Value Value::str(std::string text) { return Value(Storage(std::move(text))); }
Value Value::bytes(std::string data) { return Value(Storage(Bytes{std::move(data)})); }
Value Value::date(Date d) { return Value(Storage(d)); }
Value Value::datetime(DateTime dt) { return Value(Storage(dt)); }
// Copies of the resulting Value share this one list, so a change made through one copy is seen
// through the others. The same holds for the other containers.
Value Value::new_list() { return Value(Storage(std::make_shared<List>())); }
Value Value::new_mapping() { return Value(Storage(std::make_shared<Mapping>())); }
Value Value::new_set() { return Value(Storage(std::make_shared<Set>())); }
Value Value::new_tuple(std::vector<Value> items) { return Value(Storage(std::make_shared<Tuple>(std::move(items)))); }

ValueKind Value::kind() const noexcept {
  // The numbers are positions in the Storage variant. Reordering or adding an alternative means
  // updating this switch and the bound in is_container().
  switch (storage_.index()) {
    case 0: return ValueKind::NONE;
    case 1: return ValueKind::BOOLEAN;
    case 2: return ValueKind::INTEGER;
    case 3: return ValueKind::BIG_INT;
    case 4: return ValueKind::FLOATING;
    case 5: return ValueKind::STR;
    case 6: return ValueKind::BYTES;
    case 7: return ValueKind::DATE;
    case 8: return ValueKind::DATETIME;
    case 9: return ValueKind::LIST;
    case 10: return ValueKind::MAPPING;
    case 11: return ValueKind::SET;
    default: return ValueKind::TUPLE;
  }
}

bool Value::is_container() const noexcept { return storage_.index() >= 9; }

bool Value::as_bool() const {
  if (auto* p = std::get_if<bool>(&storage_)) return *p;
  wrong_kind("a bool");
}
// No conversion takes place: a boolean or a big int throws here, although python_type_name() calls
// the latter "int" as well.
std::int64_t Value::as_int() const {
  if (auto* p = std::get_if<std::int64_t>(&storage_)) return *p;
  wrong_kind("an int");
}
const std::string& Value::as_big_int() const {
  if (auto* p = std::get_if<BigInt>(&storage_)) return p->digits;
  wrong_kind("a big int");
}
double Value::as_float() const {
  if (auto* p = std::get_if<double>(&storage_)) return *p;
  wrong_kind("a float");
}
const std::string& Value::as_str() const {
  if (auto* p = std::get_if<std::string>(&storage_)) return *p;
  wrong_kind("a str");
}
const std::string& Value::as_bytes() const {
  if (auto* p = std::get_if<Bytes>(&storage_)) return p->data;
  wrong_kind("bytes");
}
const Date& Value::as_date() const {
  if (auto* p = std::get_if<Date>(&storage_)) return *p;
  wrong_kind("a date");
}
const DateTime& Value::as_datetime() const {
  if (auto* p = std::get_if<DateTime>(&storage_)) return *p;
  wrong_kind("a datetime");
}
// Constness is shallow: a const Value still gives write access to the shared items.
std::vector<Value>& Value::list() const {
  if (auto* p = std::get_if<std::shared_ptr<List>>(&storage_)) return (*p)->items;
  wrong_kind("a list");
}
Mapping& Value::mapping() const {
  if (auto* p = std::get_if<std::shared_ptr<Mapping>>(&storage_)) return **p;
  wrong_kind("a mapping");
}
std::vector<Value>& Value::set() const {
  if (auto* p = std::get_if<std::shared_ptr<Set>>(&storage_)) return (*p)->items;
  wrong_kind("a set");
}
const std::vector<Value>& Value::tuple() const {
  if (auto* p = std::get_if<std::shared_ptr<Tuple>>(&storage_)) return (*p)->items;
  wrong_kind("a tuple");
}

// The container's address, equal for all copies that share it, or null for a scalar. key_equal and
// release_graph use it to recognise the same object.
const void* Value::identity() const noexcept {
  return std::visit(
      [](const auto& v) -> const void* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<List>> || std::is_same_v<T, std::shared_ptr<Mapping>> ||
                      std::is_same_v<T, std::shared_ptr<Set>> || std::is_same_v<T, std::shared_ptr<Tuple>>) {
          return v.get();
        } else {
          return nullptr;
        }
      },
      storage_);
}

std::string_view Value::python_type_name() const noexcept {
  switch (kind()) {
    case ValueKind::NONE: return "NoneType";
    case ValueKind::BOOLEAN: return "bool";
    case ValueKind::INTEGER:
    case ValueKind::BIG_INT: return "int";
    case ValueKind::FLOATING: return "float";
    case ValueKind::STR: return "str";
    case ValueKind::BYTES: return "bytes";
    case ValueKind::DATE: return "date";
    case ValueKind::DATETIME: return "datetime";
    case ValueKind::LIST: return "list";
    case ValueKind::MAPPING: return "dict";
    case ValueKind::SET: return "set";
    case ValueKind::TUPLE: return "tuple";
  }
  return "object";
}

namespace {

// A number as Python compares it: bool and int are ints, floats are floats.
struct Number {
  // Selects which of the next two fields carries the value; number_of sets the other to zero.
  bool is_float;
  std::int64_t i;
  double d;
};

std::optional<Number> number_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::BOOLEAN: return Number{false, v.as_bool() ? 1 : 0, 0};
    case ValueKind::INTEGER: return Number{false, v.as_int(), 0};
    case ValueKind::FLOATING: return Number{true, 0, v.as_float()};
    // Big ints land here as well, and key_equal then compares them by their digits.
    default: return std::nullopt;
  }
}

bool int_equals_float(std::int64_t i, double d) { return int_equals_double(i, d); }

}  // namespace

// Decides whether two values are the same mapping key. True, 1 and 1.0 count as one number,
// whereas 1 and "1" differ. Two NaN floats do not match.
bool key_equal(const Value& a, const Value& b) noexcept {
  auto na = number_of(a);
  auto nb = number_of(b);
  if (na && nb) {
    if (!na->is_float && !nb->is_float) return na->i == nb->i;
    if (na->is_float && nb->is_float) return na->d == nb->d;
    return na->is_float ? int_equals_float(nb->i, na->d) : int_equals_float(na->i, nb->d);
  }
  if (na || nb) {
    // A big int never equals a float or an int64 here (it is beyond int64).
    return false;
  }
  if (a.kind() != b.kind()) {
    // date and datetime never compare equal in Python either.
    return false;
  }
  switch (a.kind()) {
    case ValueKind::NONE: return true;
    case ValueKind::BIG_INT: return a.as_big_int() == b.as_big_int();
    case ValueKind::STR: return a.as_str() == b.as_str();
    case ValueKind::BYTES: return a.as_bytes() == b.as_bytes();
    case ValueKind::DATE: return a.as_date() == b.as_date();
    case ValueKind::DATETIME: return a.as_datetime() == b.as_datetime();
    case ValueKind::TUPLE: {
      if (a.identity() == b.identity()) return true;
      const auto& x = a.tuple();
      const auto& y = b.tuple();
      if (x.size() != y.size()) return false;
      // Tuples used as keys hold scalars (the constructors refuse unhashable
      // members), so this recursion is one level deep in practice.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!key_equal(x[i], y[i])) return false;
      }
      return true;
    }
    // Lists, sets and mappings match by identity: two separate lists with equal items are
    // different keys.
    default: return a.identity() == b.identity();
  }
}

// Replaces the value of an equal key, or adds a new entry. The old key and its position stay:
// assigning True in a mapping that holds 1 changes the value but leaves the key as 1.
void Mapping::insert_or_assign(Value key, Value value) {
  if (key.is_str()) {
    auto it = str_index_.find(key.as_str());
    if (it != str_index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
  } else {
    for (auto& [k, v] : entries_) {
      if (!k.is_str() && key_equal(k, key)) {
        v = std::move(value);
        return;
      }
    }
  }
  append(std::move(key), std::move(value));
}

// Does not look for an equal non-string key, so the caller must know the key is new, as
// insert_or_assign does after its scan.
void Mapping::append(Value key, Value value) {
  if (key.is_str()) {
    // String keys stay unique whatever the caller does.
    auto [it, fresh] = str_index_.emplace(key.as_str(), entries_.size());
    if (!fresh) {
      entries_[it->second].second = std::move(value);
      return;
    }
  }
  // The index recorded entries_.size() before this line, so the entry must land exactly there:
  // with two entries present, the index says 2 and this fills entries_[2].
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into entries_, so adding an entry or clearing the mapping can invalidate it.
const Value* Mapping::find(const Value& key) const noexcept {
  if (key.is_str()) return find(std::string_view(key.as_str()));
  for (const auto& [k, v] : entries_) {
    if (!k.is_str() && key_equal(k, key)) return &v;
  }
  return nullptr;
}

const Value* Mapping::find(std::string_view str_key) const noexcept {
  auto it = str_index_.find(std::string(str_key));
  return it == str_index_.end() ? nullptr : &entries_[it->second].second;
}

void Mapping::clear() noexcept {
  release_children([&](std::vector<Value>& sink) {
    for (auto& [k, v] : entries_) {
      hand_over(sink, k);
      hand_over(sink, v);
    }
    entries_.clear();
  });
  // The index must go too, or a later find would use old positions in an empty vector.
  str_index_.clear();
}

// Empties containers even if other Values still share them, so the caller must be finished with
// the whole graph. The root remains, but empty.
void release_graph(const Value& root) noexcept {
  std::vector<Value> stack;
  std::unordered_set<const void*> seen;
  if (root.is_container()) stack.push_back(root);
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    // Marking each address ends the walk on cycles and skips containers already emptied through
    // another path.
    if (!seen.insert(v.identity()).second) continue;
    auto take = [&](std::vector<Value>& items) {
      for (auto& c : items) {
        // Containers move to the stack before the clear, which then has only scalars and null
        // pointers to destroy.
        if (c.is_container()) stack.push_back(std::move(c));
      }
      items.clear();
    };
    switch (v.kind()) {
      case ValueKind::LIST: take(v.list()); break;
      case ValueKind::SET: take(v.set()); break;
      // Tuples are read-only to callers, but a cycle can pass through a list inside one, so they
      // are emptied as well.
      case ValueKind::TUPLE: take(const_cast<std::vector<Value>&>(v.tuple())); break;
      case ValueKind::MAPPING: {
        auto& m = v.mapping();
        for (auto& [k, x] : m.entries_) {
          if (k.is_container()) stack.push_back(std::move(k));
          if (x.is_container()) stack.push_back(std::move(x));
        }
        m.entries_.clear();
        m.str_index_.clear();
        break;
      }
      default: break;
    }
  }
}

}  // namespace quor_skill::yaml
