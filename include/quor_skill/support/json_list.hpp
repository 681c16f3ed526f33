// quor_skill/support/json_list.hpp
//
// A list of JSON values that is cheap to copy and never changes under its
// holder: copies share the elements, and an element, once in a list, is
// never changed or moved again. Appending to a list leaves every copy made
// before with exactly the elements it had, so a list can be handed out at
// each step of a growing sequence (the conversation of a run, turn after
// turn) at the cost of a reference count, not a copy of the sequence.
//
//   JsonList conversation{Json{{"role", "user"}, {"content", "hi"}}};
//   JsonList seen = conversation;        // shares the one element
//   conversation.push_back(Json{{"role", "assistant"}, {"content", "hello"}});
//   seen.size();                          // still 1
//   for (const Json& message : conversation) { ... }
//
// Appending stores the value once: the newest list over a storage appends
// in place, in O(1) amortised; a list that an older copy of itself has
// outgrown (the copy appended first) continues in storage of its own, which
// copies its elements once. Distinct list objects may be used from
// different threads at once, copies of one another included; one object is
// not safe to change while another thread reads it, as with any value.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "quor_skill/support/json.hpp"

namespace quor_skill {

class JsonList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = const Json*;
    using reference = const Json&;

    const_iterator() = default;

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }

    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class JsonList;
    const_iterator(const JsonList* list, std::size_t index) : list_(list), index_(index) {}

    const JsonList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Json;
  using size_type = std::size_t;

  JsonList() noexcept;
  JsonList(std::initializer_list<Json> values);
  JsonList(std::vector<Json> values);  // NOLINT: a vector converts, as it holds the same

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The element at `index`, which must be below size().
  const Json& operator[](std::size_t index) const noexcept;
  // The same; throws std::out_of_range for an index from size() up.
  const Json& at(std::size_t index) const;

  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  // Appends `value`; no copy made before sees it.
  void push_back(Json value);

  // Equal lengths and elements equal by `json_equal_strict`, as the run
  // records compare their JSON.
  friend bool operator==(const JsonList& a, const JsonList& b);

 private:
  // Storage for FIRST_CHUNK << k elements in chunk k: elements never move,
  // and the chunk table never grows, so that readers need no lock.
  static constexpr std::size_t FIRST_CHUNK = 8;
  static constexpr std::size_t CHUNKS = 48;

  struct Storage {
    std::mutex mutex;       // guards `size` and the creation of chunks
    std::size_t size = 0;   // elements stored; each list holds a prefix
    std::array<std::unique_ptr<Json[]>, CHUNKS> chunks;
  };

  std::shared_ptr<Storage> storage_;
  std::size_t size_ = 0;
};

}  // namespace quor_skill
