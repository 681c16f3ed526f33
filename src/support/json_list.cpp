/*
 * Stores JSON values in chunks of doubling size, so growth never moves an element already stored.
 * Lists can share one storage while each keeps its own size; push_back decides under the storage's
 * lock whether to extend the shared chunks or to continue in fresh ones.
 */
#include "quor_skill/support/json_list.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace quor_skill {
namespace {

constexpr const char* OUT_OF_RANGE = "JsonList index out of range";

struct Place {
  std::size_t chunk;
  std::size_t offset;
};

// Chunk k holds the indices from first * (2**k - 1) on, first << k of them.
Place place_of(std::size_t index, std::size_t first) noexcept {
  // With first = 4, index 13 gives 13 / 4 + 1 = 4, whose bit width 3 means chunk 2; that chunk
  // starts at 12, so the offset is 1.
  const std::size_t chunk = static_cast<std::size_t>(std::bit_width(index / first + 1)) - 1;
  return Place{chunk, index - first * ((std::size_t{1} << chunk) - 1)};
}

}  // namespace

JsonList::JsonList() noexcept = default;

JsonList::JsonList(std::initializer_list<Json> values) {
  for (const Json& value : values) push_back(value);
}

JsonList::JsonList(std::vector<Json> values) {
  for (Json& value : values) push_back(std::move(value));
}

const Json& JsonList::operator[](std::size_t index) const noexcept {
  const Place place = place_of(index, FIRST_CHUNK);
  return storage_->chunks[place.chunk][place.offset];
}

const Json& JsonList::at(std::size_t index) const {
  if (index >= size_) throw std::out_of_range(OUT_OF_RANGE);
  return (*this)[index];
}

void JsonList::push_back(Json value) {
  if (storage_) {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    // Equal sizes mean no sharer has appended past this list's end, so the next slot is free to
    // fill.
    if (storage_->size == size_) {
      const Place place = place_of(size_, FIRST_CHUNK);
      auto& chunk = storage_->chunks[place.chunk];
      if (!chunk) chunk = std::make_unique<Json[]>(FIRST_CHUNK << place.chunk);
      chunk[place.offset] = std::move(value);
      ++storage_->size;
      ++size_;
      return;
    }
  }
  // No storage yet, or a copy of this list appended first: continue in
  // storage of this list's own, which no copy shares.
  JsonList own;
  // Set before the loop, so the nested calls append in place instead of coming back here.
  own.storage_ = std::make_shared<Storage>();
  for (const Json& element : *this) own.push_back(element);
  own.push_back(std::move(value));
  *this = std::move(own);
}

bool operator==(const JsonList& a, const JsonList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!json_equal_strict(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace quor_skill
