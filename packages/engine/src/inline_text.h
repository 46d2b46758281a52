// A text kept inside the object when it is short, and in a heap block of its own otherwise.
//
// The export holds a million message records or more at once, each with its message GUID: 36 bytes of
// text, which as a std::string took 32 bytes in the record and a 48-byte heap block beside it. Up to 39
// bytes, this keeps the text in its own 40 bytes; a longer text goes to the heap as a std::string's
// would. It reads as a std::string_view of its text (`view()`, `*this` converted, `size()`, `data()`,
// equality with another or with a text) and is copied and moved like a std::string. One InlineText is
// not to be used on two threads at once while one of them changes it.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace engine {

class InlineText {
 public:
  // The longest text kept inside the object.
  static constexpr std::size_t kInlineBytes = 39;

  InlineText() noexcept { bytes_[kTag] = 0; }
  InlineText(std::string_view text) { set(text); }
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const char* text) : InlineText(std::string_view(text)) {}

  InlineText(const InlineText& other) : InlineText(other.view()) {}
  InlineText(InlineText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kTag] = 0;
  }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) *this = InlineText(other);
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[kTag] = 0;
    }
    return *this;
  }
  ~InlineText() { release(); }

  std::string_view view() const noexcept {
    if (!on_heap()) return {bytes_, static_cast<unsigned char>(bytes_[kTag])};
    const Heap h = heap();
    return {h.bytes, h.size};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  bool operator==(const InlineText& other) const noexcept { return view() == other.view(); }
  bool operator==(std::string_view text) const noexcept { return view() == text; }
  bool operator==(const std::string& text) const noexcept { return view() == std::string_view(text); }
  bool operator==(const char* text) const noexcept { return view() == std::string_view(text); }

  friend std::ostream& operator<<(std::ostream& out, const InlineText& text) { return out << text.view(); }

 private:
  // The last byte says where the text is: its length when inside, kOnHeap when on the heap (then the
  // first bytes hold a Heap).
  static constexpr std::size_t kTag = kInlineBytes;
  static constexpr unsigned char kOnHeap = 0xff;
  struct Heap {
    char* bytes;
    std::size_t size;
  };
  static_assert(sizeof(Heap) <= kInlineBytes && kInlineBytes < kOnHeap);

  bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
  Heap heap() const noexcept {
    Heap h;
    std::memcpy(&h, bytes_, sizeof h);
    return h;
  }

  void set(std::string_view text) {
    if (text.size() <= kInlineBytes) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[kTag] = static_cast<char>(text.size());
      return;
    }
    const Heap h{new char[text.size()], text.size()};
    std::memcpy(h.bytes, text.data(), text.size());
    std::memcpy(bytes_, &h, sizeof h);
    bytes_[kTag] = static_cast<char>(kOnHeap);
  }

  void release() noexcept {
    if (on_heap()) delete[] heap().bytes;
  }

  alignas(8) char bytes_[kInlineBytes + 1];
};

}  // namespace engine
