// A list of records kept in fixed-size chunks instead of one growing array.
//
// The export holds a million messages or more at once. A growing std::vector copies everything it
// holds each time it runs out of room and, while it does, needs the old and the new array together;
// a chunked list never moves what it holds and never needs more than one chunk of spare room. A
// consumer that turns one list into another can also hand back each chunk as soon as it is done with
// it (`take_chunks`), so the memory of the first list is reused by the second instead of both being
// held in full.
//
// Chunks are blocks of the chunk pool (chunk_pool.h): a freed chunk is taken up again by the next chunk
// of this list or of another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "chunk_pool.h"

namespace engine {

template <typename T>
class ChunkedList {
 public:
  static constexpr std::size_t kChunkSize = std::max<std::size_t>(1, chunk_pool::kBlockBytes / sizeof(T));
  using Chunk = std::vector<T, chunk_pool::Allocator<T>>;

  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using List = std::conditional_t<Const, const ChunkedList, ChunkedList>;

    Iterator() = default;
    Iterator(List* list, std::size_t index) : list_(list), index_(index) {}
    operator Iterator<true>() const { return Iterator<true>(list_, index_); }

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    Iterator& operator--() { --index_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --index_; return old; }
    Iterator& operator+=(difference_type n) { index_ += n; return *this; }
    Iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    List* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ChunkedList() = default;
  ChunkedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  ChunkedList(const ChunkedList& other) {
    for (const T& item : other) push_back(item);
  }
  ChunkedList& operator=(const ChunkedList& other) {
    if (this != &other) {
      ChunkedList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedList(ChunkedList&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {}
  ChunkedList& operator=(ChunkedList&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    other.chunks_.clear();
    return *this;
  }
  ~ChunkedList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](std::size_t i) { return chunks_[i / kChunkSize][i % kChunkSize]; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunkSize][i % kChunkSize]; }
  T& front() { return chunks_.front().front(); }
  const T& front() const { return chunks_.front().front(); }
  T& back() { return chunks_.back().back(); }
  const T& back() const { return chunks_.back().back(); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunkSize);
    }
    ++size_;
    return chunks_.back().emplace_back(std::forward<Args>(args)...);
  }

  // Appends `chunk` as the list's next chunk, whole: the list's last chunk must be full, and `chunk`
  // hold at most kChunkSize items; a chunk that is not full can only be the last one appended.
  void append_chunk(Chunk chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }

  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
  }

  // Removes every item for which `predicate` is true, keeping the order of the rest, and frees the
  // chunks left empty at the end. Returns the number removed.
  template <typename Predicate>
  std::size_t erase_if(Predicate predicate) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T& item = (*this)[i];
      if (predicate(std::as_const(item))) continue;
      if (kept != i) (*this)[kept] = std::move(item);
      ++kept;
    }
    const std::size_t removed = size_ - kept;
    truncate(kept);
    return removed;
  }

  // Empties the list and hands over its chunks, in order; every chunk but the last is full. The
  // caller frees each chunk when done with it.
  std::vector<Chunk> take_chunks() && {
    size_ = 0;
    return std::exchange(chunks_, {});
  }

  friend bool operator==(const ChunkedList& a, const ChunkedList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void truncate(std::size_t count) {
    const std::size_t chunk_count = (count + kChunkSize - 1) / kChunkSize;
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk_count), chunks_.end());
    if (count % kChunkSize != 0) {
      Chunk& last = chunks_.back();
      last.erase(last.begin() + static_cast<std::ptrdiff_t>(count % kChunkSize), last.end());
    }
    size_ = count;
  }

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace engine
