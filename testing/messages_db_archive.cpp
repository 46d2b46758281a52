// Encoders for the two foreign formats that chat.db carries in blobs: the typedstream archive of
// message.attributedBody and the binary property list of chat.properties.
#include <cstring>
#include <map>
#include <stdexcept>

#include "testing/messages_db.h"

namespace pandrel::fixtures {
namespace {

// UTF-16 code units of UTF-8 text (attribute runs count in UTF-16, as NSString does). Invalid bytes
// count one unit each, which is what a lossy decoder would produce.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char c = byte(i);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
      len = 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

// A writer of NeXTSTEP/Apple typedstreams ("streamtyped", version 4), the format NSArchiver produces.
//
// Integers are one byte when they fit in -110..127; otherwise the tag 0x81 and 16 bits, or 0x82 and 32
// bits, little-endian. 0x84 introduces a new shared string, class or object, 0x85 is nil and 0x86 ends
// an object. Shared strings (type encodings, class names) and objects (objects and classes) are
// numbered in two tables in the order they first appear; a later use writes a reference, the number
// plus 0x92 in the same integer encoding.
class TypedStreamWriter {
 public:
  TypedStreamWriter() {
    constexpr std::string_view kSignature = "streamtyped";
    out_.reserve(256);
    out_.push_back(0x04);  // streamer version
    out_.push_back(static_cast<std::uint8_t>(kSignature.size()));
    for (char c : kSignature) out_.push_back(static_cast<std::uint8_t>(c));
    integer(1000);  // system version
  }

  void integer(std::int64_t v) {
    if (v >= -110 && v <= 127) {
      out_.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      out_.push_back(0x81);
      auto u = static_cast<std::uint16_t>(v);
      out_.push_back(u & 0xFF);
      out_.push_back(u >> 8);
    } else {
      out_.push_back(0x82);
      auto u = static_cast<std::uint32_t>(v);
      for (int k = 0; k < 4; k++) out_.push_back((u >> (8 * k)) & 0xFF);
    }
  }

  void shared_string(const std::string& s) {
    auto it = strings_.find(s);
    if (it != strings_.end()) {
      reference(it->second);
      return;
    }
    strings_.emplace(s, static_cast<int>(strings_.size()));
    out_.push_back(0x84);
    integer(static_cast<std::int64_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // Type encoding before one or more values ("@" object, "+" byte string, "i" int, "iI" int pair).
  void type(const std::string& encoding) { shared_string(encoding); }

  // A byte string value of type "+": its length, then its bytes.
  void bytes(std::string_view s) {
    integer(static_cast<std::int64_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // Starts a new object of `chain` (the class first, then its superclasses; the last one is the root).
  void begin_object(const std::vector<std::pair<std::string, int>>& chain) {
    out_.push_back(0x84);
    objects_++;
    write_class(chain, 0);
  }
  void end_object() { out_.push_back(0x86); }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void reference(int index) { integer(static_cast<std::int64_t>(index) - 110); }

  void write_class(const std::vector<std::pair<std::string, int>>& chain, std::size_t at) {
    if (at == chain.size()) {
      out_.push_back(0x85);  // no further superclass
      return;
    }
    auto it = classes_.find(chain[at].first);
    if (it != classes_.end()) {
      reference(it->second);
      return;
    }
    classes_.emplace(chain[at].first, objects_++);
    out_.push_back(0x84);
    shared_string(chain[at].first);
    integer(chain[at].second);
    write_class(chain, at + 1);
  }

  std::vector<std::uint8_t> out_;
  std::map<std::string, int> strings_;
  std::map<std::string, int> classes_;
  int objects_ = 0;
};

const std::vector<std::pair<std::string, int>> kNSString = {{"NSString", 1}, {"NSObject", 0}};

void write_ns_string(TypedStreamWriter& w, std::string_view text) {
  w.type("@");
  w.begin_object(kNSString);
  w.type("+");
  w.bytes(text);
  w.end_object();
}

// Binary property list writer: one dictionary with scalar values.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int size) {
  for (int k = size - 1; k >= 0; k--) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void put_marker_length(std::vector<std::uint8_t>& out, std::uint8_t marker, std::size_t length) {
  if (length < 15) {
    out.push_back(static_cast<std::uint8_t>(marker | length));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(marker | 0x0F));
  if (length < 256) {
    out.push_back(0x10);
    put_be(out, length, 1);
  } else if (length < 65536) {
    out.push_back(0x11);
    put_be(out, length, 2);
  } else {
    out.push_back(0x12);
    put_be(out, length, 4);
  }
}

void put_plist_string(std::vector<std::uint8_t>& out, const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    put_marker_length(out, 0x50, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return;
  }
  auto units = utf16_units(s);
  put_marker_length(out, 0x60, units.size());
  for (std::uint16_t u : units) put_be(out, u, 2);
}

void put_plist_int(std::vector<std::uint8_t>& out, std::int64_t v) {
  if (v >= 0 && v < 256) {
    out.push_back(0x10);
    put_be(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= 0 && v < 65536) {
    out.push_back(0x11);
    put_be(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= 0 && v <= UINT32_MAX) {
    out.push_back(0x12);
    put_be(out, static_cast<std::uint64_t>(v), 4);
  } else {
    out.push_back(0x13);
    put_be(out, static_cast<std::uint64_t>(v), 8);
  }
}

}  // namespace

std::vector<std::uint8_t> attributed_body(std::string_view text) {
  TypedStreamWriter w;
  // The root object: an NSAttributedString.
  w.type("@");
  w.begin_object({{"NSAttributedString", 0}, {"NSObject", 0}});
  // Its string.
  write_ns_string(w, text);
  // One attribute run over the whole string: (attribute dictionary number, length in UTF-16 units).
  w.type("iI");
  w.integer(1);
  w.integer(static_cast<std::int64_t>(utf16_units(text).size()));
  // The run's attributes: the message part the text belongs to.
  w.type("@");
  w.begin_object({{"NSDictionary", 0}, {"NSObject", 0}});
  w.type("i");
  w.integer(1);
  write_ns_string(w, "__kIMMessagePartAttributeName");
  w.type("@");
  w.begin_object({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
  w.type("*");
  w.shared_string("i");  // the number's Objective-C type
  w.type("i");
  w.integer(0);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

std::vector<std::uint8_t> binary_plist_dictionary(const std::vector<std::pair<std::string, PlistValue>>& entries) {
  const std::size_t count = entries.size();
  const std::size_t objects = 1 + 2 * count;
  if (objects > 255) throw std::runtime_error("property list too large for the fixture writer");
  std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  offsets.push_back(out.size());
  put_marker_length(out, 0xD0, count);
  for (std::size_t k = 0; k < count; k++) out.push_back(static_cast<std::uint8_t>(1 + k));
  for (std::size_t k = 0; k < count; k++) out.push_back(static_cast<std::uint8_t>(1 + count + k));
  for (const auto& [key, value] : entries) {
    offsets.push_back(out.size());
    put_plist_string(out, key);
  }
  for (const auto& [key, value] : entries) {
    offsets.push_back(out.size());
    if (const auto* s = std::get_if<std::string>(&value)) {
      put_plist_string(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      put_plist_int(out, *i);
    } else {
      const auto& data = std::get<SqlBlob>(value).bytes;
      put_marker_length(out, 0x40, data.size());
      out.insert(out.end(), data.begin(), data.end());
    }
  }
  const std::uint64_t table_offset = out.size();
  const int offset_size = table_offset < 256 ? 1 : table_offset < 65536 ? 2 : 4;
  for (std::uint64_t o : offsets) put_be(out, o, offset_size);
  // Trailer: 6 unused bytes, offset size, reference size, object count, top object, table offset.
  for (int k = 0; k < 6; k++) out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(offset_size));
  out.push_back(1);
  put_be(out, objects, 8);
  put_be(out, 0, 8);
  put_be(out, table_offset, 8);
  return out;
}

std::vector<std::uint8_t> group_photo_properties(std::string_view photo_guid) {
  return binary_plist_dictionary({
      {"shouldForceToSMS", std::int64_t{0}},
      {"groupPhotoGuid", std::string(photo_guid)},
      {"LSMD", std::int64_t{0}},
  });
}

}  // namespace pandrel::fixtures
