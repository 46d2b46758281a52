// An optional text held in one pointer: nothing, or a shared, immutable heap block with the text's
// length and bytes.
//
// The export holds a million message records or more at once, each with nine optional texts, most of
// them absent and the rest mostly the same few thousand chat GUIDs and handles. As
// std::optional<std::string> each took 40 bytes of the record before any text, and every record had
// its own copy of its chat's GUID; this takes 8, a copy shares the block (TextInterner hands out shared
// blocks for texts that repeat), and a present text's block is exactly its size.
//
// It reads as a std::optional<std::string> whose value is a std::string_view: `if (t)`, `*t`,
// `t->size()`, `t.has_value()`, `t.reset()`, assignment from a text, a std::optional<std::string> or
// std::nullopt, and equality with another or with a text (an absent one equals no text). The view `*t`
// is valid while `t` or a copy of it holds the block. Copies and releases of one block may happen on
// any threads at once (its count is atomic); one OptionalText is not to be assigned on two threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace engine {

class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string_view text) : block_(make(text)) {}
  OptionalText(const std::string& text) : OptionalText(std::string_view(text)) {}
  OptionalText(const char* text) : OptionalText(std::string_view(text)) {}
  OptionalText(const std::optional<std::string>& text) {
    if (text) block_ = make(*text);
  }

  OptionalText(const OptionalText& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  OptionalText& operator=(const OptionalText& other) noexcept {
    OptionalText copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  OptionalText(OptionalText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  OptionalText& operator=(OptionalText&& other) noexcept {
    OptionalText taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~OptionalText() { release(); }

  bool has_value() const { return block_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The text; only when there is one.
  std::string_view operator*() const { return {bytes(block_), block_->length}; }
  // `t->size()` and the like: the text's view, through a holder that lives for the expression.
  struct Arrow {
    std::string_view view;
    const std::string_view* operator->() const { return &view; }
  };
  Arrow operator->() const { return {**this}; }
  // A std::optional<std::string> holding a copy of the text.
  explicit operator std::optional<std::string>() const {
    return has_value() ? std::optional<std::string>(**this) : std::nullopt;
  }
  void reset() {
    release();
    block_ = nullptr;
  }

  bool operator==(const OptionalText& other) const {
    return has_value() == other.has_value() && (!has_value() || **this == *other);
  }
  bool operator==(std::string_view text) const { return has_value() && **this == text; }
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  bool operator==(std::nullopt_t) const { return !has_value(); }

 private:
  // The bytes follow the header in the same allocation.
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t length;
  };

  static char* bytes(Block* block) { return reinterpret_cast<char*>(block + 1); }

  static Block* make(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text too long");
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + text.size()));
    new (block) Block{{1}, static_cast<std::uint32_t>(text.size())};
    if (!text.empty()) std::memcpy(bytes(block), text.data(), text.size());
    return block;
  }

  void release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(block_);
    }
  }

  Block* block_ = nullptr;
};

// Hands out one shared OptionalText for each distinct text it is given, up to `capacity` distinct
// texts (past that, new texts get blocks of their own): for the texts that repeat across many
// records, the chat GUIDs and handles. One per thread; the texts it handed out outlive it.
class TextInterner {
 public:
  explicit TextInterner(std::size_t capacity = 16384) : capacity_(capacity) {}

  OptionalText share(std::string_view text) {
    if (auto found = texts_.find(text); found != texts_.end()) return found->second;
    OptionalText made(text);
    // The key views the block the value holds, which moving the value does not move.
    if (texts_.size() < capacity_) texts_.emplace(*made, made);
    return made;
  }

 private:
  std::size_t capacity_;
  std::unordered_map<std::string_view, OptionalText> texts_;
};

}  // namespace engine
