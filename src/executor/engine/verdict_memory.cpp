#include "executor/engine/verdict_memory.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace quor_skill::executor::engine {
namespace {

constexpr std::size_t SHARED_ENTRIES = 4096;
constexpr std::size_t SHARED_BYTES = std::size_t{32} << 20;
constexpr std::size_t KEY_ROOM = 2048;  // most descriptors encode in less: one allocation

void put_size(std::string& out, std::size_t size) {
  const std::uint64_t wide = size;
  out.append(reinterpret_cast<const char*>(&wide), sizeof wide);
}

template <class Number>
void put_number(std::string& out, char tag, Number number) {
  out.push_back(tag);
  out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void put_text(std::string& out, std::string_view text) {
  put_size(out, text.size());
  out.append(text);
}

// Appends an encoding of `value` that two values share exactly when they
// are identical: each node as a tag and its content, numbers as their bytes
// (so 1, 1u and 1.0 differ, and 0.0 and -0.0), strings and keys with their
// lengths, containers with their sizes, members in their order. False for a
// value holding a NaN, which is identical to nothing. Walks without
// recursion.
bool put_identity(std::string& out, const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& node = *pending.back();
    pending.pop_back();
    switch (node.type()) {
      case Json::value_t::null:
        out.push_back('n');
        break;
      case Json::value_t::boolean:
        out.push_back(node.get<bool>() ? 't' : 'f');
        break;
      case Json::value_t::number_integer:
        put_number(out, 'i', node.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        put_number(out, 'u', node.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        if (std::isnan(node.get<double>())) return false;
        put_number(out, 'd', node.get<double>());
        break;
      case Json::value_t::string:
        out.push_back('s');
        put_text(out, node.get_ref<const std::string&>());
        break;
      case Json::value_t::array: {
        out.push_back('[');
        put_size(out, node.size());
        const auto& items = node.get_ref<const Json::array_t&>();
        for (auto item = items.rbegin(); item != items.rend(); ++item) pending.push_back(&*item);
        break;
      }
      case Json::value_t::object: {
        // The keys first, so that each member's value follows its key when
        // the values are taken in order.
        out.push_back('{');
        put_size(out, node.size());
        const auto& members = node.get_ref<const Json::object_t&>();
        for (const auto& member : members) put_text(out, member.first);
        for (auto member = members.rbegin(); member != members.rend(); ++member) pending.push_back(&member->second);
        break;
      }
      case Json::value_t::binary: {
        out.push_back('b');
        const auto& bytes = node.get_binary();
        put_number(out, 'y', bytes.has_subtype() ? static_cast<std::int64_t>(bytes.subtype()) : std::int64_t{-1});
        put_text(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
      }
      default:
        out.push_back('x');
        break;
    }
  }
  return true;
}

// The kind, the capability id and the identity of the value; none for a
// value identical to nothing.
std::optional<std::string> key_of(VerdictKind kind, std::string_view capability_id, const Json& value) {
  std::string key;
  key.reserve(KEY_ROOM);
  key.push_back(static_cast<char>(kind));
  put_text(key, capability_id);
  if (!put_identity(key, value)) return std::nullopt;
  return key;
}

}  // namespace

VerdictMemory::VerdictMemory(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::optional<bool> VerdictMemory::find(VerdictKind kind, std::string_view capability_id, const Json& value) {
  const std::optional<std::string> key = key_of(kind, capability_id, value);
  if (!key) return std::nullopt;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(*key);
  if (found == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->valid;
}

void VerdictMemory::remember(VerdictKind kind, std::string_view capability_id, const Json& value, bool valid) {
  std::optional<std::string> key = key_of(kind, capability_id, value);
  if (!key || key->size() > max_bytes_ || max_entries_ == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto found = index_.find(*key); found != index_.end()) drop(found->second);
  while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + key->size() > max_bytes_)) {
    drop(std::prev(entries_.end()));
  }
  bytes_ += key->size();
  entries_.push_front(Entry{std::move(*key), valid});
  index_.emplace(entries_.front().key, entries_.begin());
}

std::size_t VerdictMemory::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void VerdictMemory::drop(std::list<Entry>::iterator entry) {
  index_.erase(entry->key);
  bytes_ -= entry->key.size();
  entries_.erase(entry);
}

VerdictMemory& shared_verdicts() {
  static VerdictMemory memory(SHARED_ENTRIES, SHARED_BYTES);
  return memory;
}

}  // namespace quor_skill::executor::engine
