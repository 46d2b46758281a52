/*
 * Compares and hashes protobuf messages by walking their descriptors through reflection, so no
 * code is needed per message type, and derives a display name from a descriptor. Equality and
 * hashing are two parallel walks over the declared fields, split into map, repeated,
 * presence-tracking and plain fields, with both recursing into nested messages and ending with the
 * unknown fields. They have to agree: whatever equality treats as the same (either sign of zero,
 * map entries in another order, canonically equivalent text when that mode is chosen) must feed
 * the same values to the hash. A change to one walk therefore needs its counterpart in the other.
 * The text mode is passed down unchanged through every level.
 */
#include "runtime/message_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <google/protobuf/unknown_field_set.h>

namespace pandrel::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The declared fields in ascending field number (declaration order may differ).
std::vector<const FieldDescriptor*> fieldsByNumber(const Descriptor& descriptor) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(descriptor.field_count()));
  for (int i = 0; i < descriptor.field_count(); ++i) fields.push_back(descriptor.field(i));
  // Hashing folds fields in this order, so the sort fixes the sequence: fields declared as 3, 1, 2
  // are visited as 1, 2, 3. The result of equality does not depend on it.
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* l, const FieldDescriptor* r) { return l->number() < r->number(); });
  return fields;
}

// Unknown fields are compared and hashed as their serialized bytes, so the same unknown fields
// held in a different order count as different. A message without any gives an empty string.
std::string unknownBytes(const Message& message) {
  std::string bytes;
  message.GetReflection()->GetUnknownFields(message).SerializeToString(&bytes);
  return bytes;
}

// The NFC form of valid UTF-8 text; other bytes are returned unchanged (they compare as bytes).
std::string canonicalText(const std::string& bytes) {
  // Decoding replaces malformed sequences with U+FFFD, which is what the round trip below detects:
  // a lone byte FF comes back as EF BF BD, differs from the input, and the input is returned as it
  // was.
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string roundTrip;
  unicode.toUTF8String(roundTrip);
  if (roundTrip != bytes) return bytes;  // not valid UTF-8
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return bytes;
  // Text already in NFC skips the second conversion. Otherwise "e" followed by U+0301 (bytes 65 CC
  // 81) becomes U+00E9 (bytes C3 A9).
  if (nfc->isNormalized(unicode, status) && U_SUCCESS(status)) return bytes;
  // The check above may have left a failure code in status, and ICU calls do nothing when handed
  // one, so it is cleared before normalizing.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfc->normalize(unicode, status);
  if (U_FAILURE(status)) return bytes;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Separates string fields from bytes fields, which share CPPTYPE_STRING. Only string fields are
// ever normalized.
bool isText(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }

// Identical bytes settle the matter before any normalization, and bytes fields or the exact mode
// stop at that comparison. hashText makes the same choice of mode and field type, which keeps
// equal text hashing alike.
bool textEqual(const FieldDescriptor* f, const std::string& a, const std::string& b, TextEquality text) {
  if (a == b) return true;
  if (text != TextEquality::canonicalEquivalence || !isText(f)) return false;
  return canonicalText(a) == canonicalText(b);
}

// ---- equality ----

bool singularEqual(const Message& a, const Message& b, const FieldDescriptor* f, TextEquality text) {
  // Reads the value without looking at presence; fieldEqual settles that first. Map values also
  // come through here, with the map entries passed as the two messages. Floating-point values use
  // ==, so -0.0 equals +0.0 and a NaN equals nothing, itself included.
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(a, f) == rb->GetInt32(b, f);
    case FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(a, f) == rb->GetInt64(b, f);
    case FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(a, f) == rb->GetUInt32(b, f);
    case FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(a, f) == rb->GetUInt64(b, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return ra->GetDouble(a, f) == rb->GetDouble(b, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return ra->GetFloat(a, f) == rb->GetFloat(b, f);
    case FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(a, f) == rb->GetBool(b, f);
    case FieldDescriptor::CPPTYPE_ENUM: return ra->GetEnumValue(a, f) == rb->GetEnumValue(b, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      // GetStringReference may return a reference into the scratch string, so each side needs its
      // own and both must outlive the comparison.
      std::string scratchA;
      std::string scratchB;
      return textEqual(f, ra->GetStringReference(a, f, &scratchA), rb->GetStringReference(b, f, &scratchB), text);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return messagesEqual(ra->GetMessage(a, f), rb->GetMessage(b, f), text);
  }
  // Reached only if cpp_type is none of the cases above; such a field counts as unequal.
  return false;
}

// The index must be valid in both messages; fieldEqual compares the sizes before calling this.
bool elementEqual(const Message& a, const Message& b, const FieldDescriptor* f, int i, TextEquality text) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra->GetRepeatedInt32(a, f, i) == rb->GetRepeatedInt32(b, f, i);
    case FieldDescriptor::CPPTYPE_INT64: return ra->GetRepeatedInt64(a, f, i) == rb->GetRepeatedInt64(b, f, i);
    case FieldDescriptor::CPPTYPE_UINT32: return ra->GetRepeatedUInt32(a, f, i) == rb->GetRepeatedUInt32(b, f, i);
    case FieldDescriptor::CPPTYPE_UINT64: return ra->GetRepeatedUInt64(a, f, i) == rb->GetRepeatedUInt64(b, f, i);
    case FieldDescriptor::CPPTYPE_DOUBLE: return ra->GetRepeatedDouble(a, f, i) == rb->GetRepeatedDouble(b, f, i);
    case FieldDescriptor::CPPTYPE_FLOAT: return ra->GetRepeatedFloat(a, f, i) == rb->GetRepeatedFloat(b, f, i);
    case FieldDescriptor::CPPTYPE_BOOL: return ra->GetRepeatedBool(a, f, i) == rb->GetRepeatedBool(b, f, i);
    case FieldDescriptor::CPPTYPE_ENUM: return ra->GetRepeatedEnumValue(a, f, i) == rb->GetRepeatedEnumValue(b, f, i);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratchA;
      std::string scratchB;
      return textEqual(f, ra->GetRepeatedStringReference(a, f, i, &scratchA),
                       rb->GetRepeatedStringReference(b, f, i, &scratchB), text);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messagesEqual(ra->GetRepeatedMessage(a, f, i), rb->GetRepeatedMessage(b, f, i), text);
  }
  return false;
}

// A map key as text, so entries can be matched whatever their order. Keys are integral, bool or
// string; the type prefix keeps "1" (string) and 1 (integer) apart, though one map never mixes them.
std::string mapKey(const Message& entry) {
  // The prefix also keeps keys unambiguous as text: the integer -5 becomes "i-5", the bool true
  // "b1" and the string "5" "s5". The hash uses this same text for its entries.
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return "i" + std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return "i" + std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32: return "u" + std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return "u" + std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "b1" : "b0";
    default: return "s" + r->GetString(entry, key);
  }
}

// Later entries with a key already seen replace the earlier one, as decoding a map does.
std::map<std::string, const Message*> mapEntries(const Message& m, const FieldDescriptor* f) {
  // The pointers refer to entries owned by the message, so the result is usable only while that
  // message lives and is not modified.
  std::map<std::string, const Message*> entries;
  const Reflection* r = m.GetReflection();
  const int size = r->FieldSize(m, f);
  for (int i = 0; i < size; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    // Assignment rather than insertion makes the last duplicate win: entries (a,1), (b,2), (a,3)
    // leave a at 3 and b at 2, a size of two.
    entries[mapKey(entry)] = &entry;
  }
  return entries;
}

bool mapsEqual(const Message& a, const Message& b, const FieldDescriptor* f, TextEquality text) {
  const auto left = mapEntries(a, f);
  const auto right = mapEntries(b, f);
  // Sizes count distinct keys. Once they match, finding every left key on the right proves the key
  // sets identical, so no pass in the other direction is needed.
  if (left.size() != right.size()) return false;
  const FieldDescriptor* value = f->message_type()->map_value();
  for (const auto& [key, entry] : left) {
    const auto it = right.find(key);
    if (it == right.end()) return false;
    if (!singularEqual(*entry, *it->second, value, text)) return false;
  }
  return true;
}

bool fieldEqual(const Message& a, const Message& b, const FieldDescriptor* f, TextEquality text) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  // Maps are also repeated fields to the descriptor, so this test must come first; otherwise
  // entries would be compared by position.
  if (f->is_map()) return mapsEqual(a, b, f, text);
  if (f->is_repeated()) {
    const int size = ra->FieldSize(a, f);
    if (size != rb->FieldSize(b, f)) return false;
    for (int i = 0; i < size; ++i) {
      if (!elementEqual(a, b, f, i, text)) return false;
    }
    return true;
  }
  // For fields that track presence, unset differs from explicitly set to the default. When both
  // are unset, the values need not be read.
  if (f->has_presence()) {
    const bool hasA = ra->HasField(a, f);
    if (hasA != rb->HasField(b, f)) return false;
    if (!hasA) return true;
  }
  return singularEqual(a, b, f, text);
}

// ---- hashing ----

class Hasher {
 public:
  // Each call multiplies the running state, so the order of calls matters: adding 1 then 2
  // generally gives another result than 2 then 1. All arithmetic is unsigned and wraps.
  void add(std::uint64_t value) {
    // 64-bit mix (splitmix finaliser) folded into the running state.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    value ^= value >> 31;
    state_ = (state_ ^ value) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
  }
  void add(std::string_view bytes) {
    add(static_cast<std::uint64_t>(bytes.size()));
    // std::hash is only guaranteed to be consistent within one run of a program, so the resulting
    // hashes must not be stored or compared between processes.
    add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(bytes)));
  }
  void addDouble(double value) {
    // NaNs come with many bit patterns; all of them are folded to one, so the hash does not depend
    // on the payload or sign.
    if (std::isnan(value)) {
      add(0x7ff8000000000000ULL);
      return;
    }
    if (value == 0.0) value = 0.0;  // -0.0 and +0.0 are equal, so they hash alike
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    add(bits);
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Declared ahead because hashSingular and hashElement recurse into it for nested messages.
void hashMessage(Hasher& hasher, const Message& message, TextEquality text);

void hashText(Hasher& h, const FieldDescriptor* f, const std::string& value, TextEquality text) {
  if (text == TextEquality::canonicalEquivalence && isText(f)) {
    h.add(std::string_view(canonicalText(value)));
  } else {
    h.add(std::string_view(value));
  }
}

void hashSingular(Hasher& h, const Message& m, const FieldDescriptor* f, TextEquality text) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    // The cast sign-extends, so -1 as an int32 and -1 as an int64 add the same 64-bit value; the
    // field number added beforehand tells fields apart.
    case FieldDescriptor::CPPTYPE_INT32: h.add(static_cast<std::uint64_t>(r->GetInt32(m, f))); break;
    case FieldDescriptor::CPPTYPE_INT64: h.add(static_cast<std::uint64_t>(r->GetInt64(m, f))); break;
    case FieldDescriptor::CPPTYPE_UINT32: h.add(r->GetUInt32(m, f)); break;
    case FieldDescriptor::CPPTYPE_UINT64: h.add(r->GetUInt64(m, f)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: h.addDouble(r->GetDouble(m, f)); break;
    // Widening a float to double is exact, so equal floats still hash alike, and addDouble deals
    // with zeros and NaN.
    case FieldDescriptor::CPPTYPE_FLOAT: h.addDouble(r->GetFloat(m, f)); break;
    case FieldDescriptor::CPPTYPE_BOOL: h.add(r->GetBool(m, f) ? 1U : 0U); break;
    case FieldDescriptor::CPPTYPE_ENUM: h.add(static_cast<std::uint64_t>(r->GetEnumValue(m, f))); break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      hashText(h, f, r->GetStringReference(m, f, &scratch), text);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: hashMessage(h, r->GetMessage(m, f), text); break;
  }
}

void hashElement(Hasher& h, const Message& m, const FieldDescriptor* f, int i, TextEquality text) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: h.add(static_cast<std::uint64_t>(r->GetRepeatedInt32(m, f, i))); break;
    case FieldDescriptor::CPPTYPE_INT64: h.add(static_cast<std::uint64_t>(r->GetRepeatedInt64(m, f, i))); break;
    case FieldDescriptor::CPPTYPE_UINT32: h.add(r->GetRepeatedUInt32(m, f, i)); break;
    case FieldDescriptor::CPPTYPE_UINT64: h.add(r->GetRepeatedUInt64(m, f, i)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: h.addDouble(r->GetRepeatedDouble(m, f, i)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: h.addDouble(r->GetRepeatedFloat(m, f, i)); break;
    case FieldDescriptor::CPPTYPE_BOOL: h.add(r->GetRepeatedBool(m, f, i) ? 1U : 0U); break;
    case FieldDescriptor::CPPTYPE_ENUM: h.add(static_cast<std::uint64_t>(r->GetRepeatedEnumValue(m, f, i))); break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      hashText(h, f, r->GetRepeatedStringReference(m, f, i, &scratch), text);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: hashMessage(h, r->GetRepeatedMessage(m, f, i), text); break;
  }
}

// Whether a field without presence holds its default. Floating-point zero of either sign counts
// as the default here (encoding writes -0.0, but equality takes it for +0.0).
bool plainAtDefault(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0.0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0.0F;
    // HasField on a field without presence means it differs from its default. The two cases above
    // cannot use it, because it may report -0.0 as set, and then -0.0 would add to the hash while
    // an equal +0.0 would not.
    default: return !r->HasField(m, f);
  }
}

void hashMessage(Hasher& h, const Message& message, TextEquality text) {
  const Reflection* r = message.GetReflection();
  // The type name is added even for a message with no fields set, so a nested message that is
  // present but empty still hashes differently from an absent one, which adds nothing.
  h.add(std::string_view(message.GetDescriptor()->full_name()));
  for (const FieldDescriptor* f : fieldsByNumber(*message.GetDescriptor())) {
    if (f->is_map()) {
      // Empty and default fields are skipped in every branch. Those that do contribute add their
      // number first, so the value 5 in field 1 and the value 5 in field 2 lead to different
      // sequences.
      if (r->FieldSize(message, f) == 0) continue;
      h.add(static_cast<std::uint64_t>(f->number()));
      // Order-independent: the entries' own hashes are summed.
      const FieldDescriptor* value = f->message_type()->map_value();
      std::uint64_t sum = 0;
      std::uint64_t count = 0;
      for (const auto& [key, entry] : mapEntries(message, f)) {
        // A fresh hasher per entry ties each value to its key, so {a:1, b:2} and {a:2, b:1} sum
        // different entry hashes. The sum wraps modulo 2^64.
        Hasher entryHasher;
        entryHasher.add(std::string_view(key));
        hashSingular(entryHasher, *entry, value, text);
        sum += entryHasher.value();
        ++count;
      }
      // This is the number of distinct keys, not FieldSize, matching the way mapsEqual counts
      // after duplicates collapse.
      h.add(count);
      h.add(sum);
    } else if (f->is_repeated()) {
      const int size = r->FieldSize(message, f);
      if (size == 0) continue;
      h.add(static_cast<std::uint64_t>(f->number()));
      // The length marks where the elements end, and the elements are then folded in order, as
      // equality compares them by position.
      h.add(static_cast<std::uint64_t>(size));
      for (int i = 0; i < size; ++i) hashElement(h, message, f, i, text);
    } else if (f->has_presence()) {
      if (!r->HasField(message, f)) continue;
      h.add(static_cast<std::uint64_t>(f->number()));
      hashSingular(h, message, f, text);
    } else {
      if (plainAtDefault(message, f)) continue;
      h.add(static_cast<std::uint64_t>(f->number()));
      hashSingular(h, message, f, text);
    }
  }
  const std::string unknown = unknownBytes(message);
  if (!unknown.empty()) h.add(std::string_view(unknown));
}

}  // namespace

bool messagesEqual(const Message& a, const Message& b, TextEquality text) {
  // Descriptors are compared by address, so two messages match only if they share the same
  // descriptor object; a type of the same name from another pool is unequal. It also lets one
  // field list serve both messages below.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  for (const FieldDescriptor* f : fieldsByNumber(*a.GetDescriptor())) {
    if (!fieldEqual(a, b, f, text)) return false;
  }
  return unknownBytes(a) == unknownBytes(b);
}

std::size_t messageHash(const Message& message, TextEquality text) {
  Hasher h;
  hashMessage(h, message, text);
  return static_cast<std::size_t>(h.value());
}

// Joins the capitalized package words with underscores and appends the type's name: package
// "foo.bar" with message "Baz" gives "Foo_Bar_Baz". Nested types keep their dots, as in
// "Foo_Bar_Outer.Inner".
std::string generatedTypeName(const Descriptor& descriptor) {
  const std::string& package = descriptor.file()->package();
  std::string name = "";
  std::size_t start = 0;
  // An empty package skips the loop, so no leading underscore is produced.
  while (start <= package.size() && !package.empty()) {
    const std::size_t dot = package.find('.', start);
    std::string word = package.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    name += word;
    name += '_';
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::string& full = descriptor.full_name();
  // The full name starts with the package and a dot, and the extra 1 drops that dot. Without a
  // package there is no dot, so the full name is used whole.
  name += package.empty() ? full : full.substr(package.size() + 1);
  return name;
}

// Gives only the type's name; no field values appear in the result.
std::string debugDescription(const Message& message) {
  return "PandrelSchema." + generatedTypeName(*message.GetDescriptor());
}

}  // namespace pandrel::schema
