// Keyed JSON reading and writing for the program's record formats, over nlohmann-json.
//
// Reading is strict and typed. A record reads the members it knows, one by one, through a
// `JSONObjectReader`; the first problem stops decoding with a `JSONDecodingError` that says what
// went wrong and where ("events[2].created_at"):
//   - keyNotFound:   a required key is missing;
//   - valueNotFound: a required value is JSON null;
//   - typeMismatch:  the value has another JSON type (booleans are not numbers, numbers are not text);
//   - dataCorrupted: the value has the right type but no valid meaning (an integer out of range or
//                    with a fraction, an unknown enumeration text, text that is not JSON at all).
// Members a record does not ask for are ignored. `decodeIfPresent` reads an optional member
// tolerantly: missing and null both give none, a present value of the wrong type is still an error.
//
// Writing keeps the order in which a record writes its members and never writes null: optional
// values go through `encodeIfPresent`, which leaves an absent value out.
//
// A type takes part by being one of the built-in types (std::string, bool, std::int32_t,
// std::int64_t, double, std::vector<T>, std::map<std::string, T>, a RawValueEnum), or by having
//   static T decode(const pandrel::coding::JSONValueReader&);   // reading
//   void encode(pandrel::coding::JSONValueWriter&) const;       // writing
// or by a specialisation of `JSONCoding<T>`.
//
// Errors while reading travel as a thrown `JSONDecodingError` from the reader functions up to
// `decodeJSON`, which returns them as a value; record decoders simply let them pass. Readers and
// writers are views: they are valid only during the decode or encode call that handed them out,
// and are used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/raw_value_enum.h"
#include "runtime/outcome.h"

namespace pandrel::coding {

// Deepest nesting of arrays and objects that decodeJSON accepts; deeper text is data corrupted.
inline constexpr int kMaxJSONNestingDepth = 64;

enum class JSONDecodingErrorKind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

std::string_view name(JSONDecodingErrorKind kind);  // "key not found", "value not found", ...

class JSONDecodingError : public std::exception {
 public:
  JSONDecodingError(JSONDecodingErrorKind kind, std::string codingPath, std::string debugDescription);

  JSONDecodingErrorKind kind() const { return kind_; }
  // Where the problem is: keys joined by ".", array positions as "[n]" ("events[2].created_at");
  // empty for the top-level value. A missing key's path ends with that key.
  const std::string& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }
  // "<kind> at <path>: <description>"
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const JSONDecodingError& a, const JSONDecodingError& b) {
    return a.kind_ == b.kind_ && a.codingPath_ == b.codingPath_ && a.debugDescription_ == b.debugDescription_;
  }

 private:
  JSONDecodingErrorKind kind_;
  std::string codingPath_;
  std::string debugDescription_;
  std::string what_;
};

// One step of a coding path: a key or an array position, linked to its parent. Nodes live on the
// stack of the reading functions.
struct CodingPathNode {
  const CodingPathNode* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
};
std::string renderCodingPath(const CodingPathNode* node);

template <typename T>
struct JSONCoding;

class JSONObjectReader;
class JSONArrayReader;

// One JSON value at a coding path. Every read checks null first (valueNotFound), then the JSON
// type (typeMismatch), then the range (dataCorrupted).
class JSONValueReader {
 public:
  JSONValueReader(const nlohmann::json& value, const CodingPathNode* path) : value_(&value), path_(path) {}

  bool isNull() const;
  std::string readString() const;
  bool readBool() const;
  // Integral JSON numbers in range. An integer written with a fraction or exponent ("1.0", "1e3")
  // reads as that integer up to 2^53 in magnitude; 1.5, larger ones and out-of-range integers are
  // data corrupted.
  std::int64_t readInt64() const;
  std::int32_t readInt32() const;
  double readDouble() const;
  JSONObjectReader readObject() const;
  JSONArrayReader readArray() const;

  template <typename T>
  T decode() const {
    return JSONCoding<T>::decode(*this);
  }

  std::string codingPath() const { return renderCodingPath(path_); }
  [[noreturn]] void failDataCorrupted(std::string debugDescription) const;

 private:
  friend class JSONObjectReader;
  friend class JSONArrayReader;
  void require(bool rightType, std::string_view expected) const;

  const nlohmann::json* value_;
  const CodingPathNode* path_;
};

// The members of one JSON object.
class JSONObjectReader {
 public:
  // True when the key is present, also when its value is null.
  bool contains(std::string_view key) const;
  // Every key of the object, in sorted order.
  std::vector<std::string> allKeys() const;

  // Required member: missing is keyNotFound, null valueNotFound, then T's own rules.
  template <typename T>
  T decode(std::string_view key) const {
    const CodingPathNode node{path_, key};
    return JSONCoding<T>::decode(JSONValueReader(requiredMember(key, node), &node));
  }

  // Optional member: missing or null give none; anything else is read with T's rules.
  template <typename T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    const nlohmann::json* value = presentMember(key);
    if (value == nullptr) return std::nullopt;
    const CodingPathNode node{path_, key};
    return JSONCoding<T>::decode(JSONValueReader(*value, &node));
  }

  std::string codingPath() const { return renderCodingPath(path_); }

 private:
  friend class JSONValueReader;
  JSONObjectReader(const nlohmann::json& object, const CodingPathNode* path) : object_(&object), path_(path) {}
  const nlohmann::json& requiredMember(std::string_view key, const CodingPathNode& node) const;
  const nlohmann::json* presentMember(std::string_view key) const;  // null when missing or JSON null

  const nlohmann::json* object_;
  const CodingPathNode* path_;
};

// The elements of one JSON array.
class JSONArrayReader {
 public:
  std::size_t size() const;

  template <typename T>
  T decode(std::size_t index) const {
    const CodingPathNode node{path_, {}, index, true};
    return JSONCoding<T>::decode(JSONValueReader(element(index), &node));
  }

  // Every element, in order; the first bad element fails the whole list.
  template <typename T>
  std::vector<T> decodeAll() const {
    std::vector<T> result;
    const std::size_t count = size();
    result.reserve(count);
    for (std::size_t i = 0; i < count; ++i) result.push_back(decode<T>(i));
    return result;
  }

 private:
  friend class JSONValueReader;
  JSONArrayReader(const nlohmann::json& array, const CodingPathNode* path) : array_(&array), path_(path) {}
  const nlohmann::json& element(std::size_t index) const;  // index < size()

  const nlohmann::json* array_;
  const CodingPathNode* path_;
};

class JSONObjectWriter;
class JSONArrayWriter;

// One slot to write a JSON value into. Writing twice replaces the first value.
class JSONValueWriter {
 public:
  explicit JSONValueWriter(nlohmann::ordered_json& slot) : slot_(&slot) {}

  // Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
  void writeString(std::string_view value);
  void writeBool(bool value);
  void writeInt64(std::int64_t value);
  // `value` must be finite (JSON has no NaN or infinity); otherwise std::domain_error.
  void writeDouble(double value);
  JSONObjectWriter writeObject();  // the slot becomes {} and members follow in writing order
  JSONArrayWriter writeArray();    // the slot becomes [] and elements follow

  template <typename T>
  void encode(const T& value) {
    JSONCoding<T>::encode(*this, value);
  }

 private:
  friend class JSONObjectWriter;
  friend class JSONArrayWriter;
  void checkWritten() const;  // std::logic_error when an encoder wrote nothing (it would be null)

  nlohmann::ordered_json* slot_;
};

class JSONObjectWriter {
 public:
  // Writes `key` after the members written so far.
  template <typename T>
  void encode(std::string_view key, const T& value) {
    JSONValueWriter writer = member(key);
    writer.encode(value);
    writer.checkWritten();
  }

  // Writes `key` only when `value` holds something; an absent value leaves the key out.
  template <typename T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }

 private:
  friend class JSONValueWriter;
  explicit JSONObjectWriter(nlohmann::ordered_json& object) : object_(&object) {}
  JSONValueWriter member(std::string_view key);

  nlohmann::ordered_json* object_;
};

class JSONArrayWriter {
 public:
  template <typename T>
  void encode(const T& value) {
    JSONValueWriter writer = append();
    writer.encode(value);
    writer.checkWritten();
  }

 private:
  friend class JSONValueWriter;
  explicit JSONArrayWriter(nlohmann::ordered_json& array) : array_(&array) {}
  JSONValueWriter append();

  nlohmann::ordered_json* array_;
};

// ---- How each type reads and writes ----

// Records: their own static decode and member encode.
template <typename T>
struct JSONCoding {
  static T decode(const JSONValueReader& reader) { return T::decode(reader); }
  static void encode(JSONValueWriter& writer, const T& value) { value.encode(writer); }
};

template <>
struct JSONCoding<std::string> {
  static std::string decode(const JSONValueReader& reader) { return reader.readString(); }
  static void encode(JSONValueWriter& writer, const std::string& value) { writer.writeString(value); }
};

template <>
struct JSONCoding<bool> {
  static bool decode(const JSONValueReader& reader) { return reader.readBool(); }
  static void encode(JSONValueWriter& writer, bool value) { writer.writeBool(value); }
};

template <>
struct JSONCoding<std::int64_t> {
  static std::int64_t decode(const JSONValueReader& reader) { return reader.readInt64(); }
  static void encode(JSONValueWriter& writer, std::int64_t value) { writer.writeInt64(value); }
};

template <>
struct JSONCoding<std::int32_t> {
  static std::int32_t decode(const JSONValueReader& reader) { return reader.readInt32(); }
  static void encode(JSONValueWriter& writer, std::int32_t value) { writer.writeInt64(value); }
};

template <>
struct JSONCoding<double> {
  static double decode(const JSONValueReader& reader) { return reader.readDouble(); }
  static void encode(JSONValueWriter& writer, double value) { writer.writeDouble(value); }
};

template <typename T>
struct JSONCoding<std::vector<T>> {
  static std::vector<T> decode(const JSONValueReader& reader) { return reader.readArray().template decodeAll<T>(); }
  static void encode(JSONValueWriter& writer, const std::vector<T>& values) {
    JSONArrayWriter array = writer.writeArray();
    for (const T& value : values) array.encode(value);
  }
};

template <typename T>
struct JSONCoding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JSONValueReader& reader) {
    const JSONObjectReader object = reader.readObject();
    std::map<std::string, T> result;
    for (std::string& key : object.allKeys()) {
      T value = object.template decode<T>(key);
      result.emplace(std::move(key), std::move(value));
    }
    return result;
  }
  static void encode(JSONValueWriter& writer, const std::map<std::string, T>& values) {
    JSONObjectWriter object = writer.writeObject();
    for (const auto& [key, value] : values) object.encode(key, value);
  }
};

// Enumerations with raw values: one string; text that names no case is data corrupted.
template <RawValueEnum E>
struct JSONCoding<E> {
  static E decode(const JSONValueReader& reader) {
    const std::string text = reader.readString();
    if (const std::optional<E> value = fromRawValue<E>(text)) return *value;
    reader.failDataCorrupted("Cannot initialize " + std::string(RawValueTable<E>::typeName) +
                             " from invalid String value " + text);
  }
  static void encode(JSONValueWriter& writer, E value) { writer.writeString(rawValue(value)); }
};

// ---- Entry points ----

// Parses JSON text with the same checks as decodeJSON (one value, at most kMaxJSONNestingDepth
// deep) without decoding a record, for readers that walk a foreign document tolerantly (error
// bodies). nullopt for anything decodeJSON would call data corrupted at the empty path. Parsing
// costs time in proportion to the text: callers bound its length. Nesting past the bound ends the
// parse where it passes it; the rest of the text is not read.
std::optional<nlohmann::json> parseJSON(std::string_view text);

namespace detail {
// Parses JSON text with the nesting bound and runs `read` on the root value; a parse failure
// throws JSONDecodingError (dataCorrupted, empty path).
void readRoot(std::string_view text, const std::function<void(const JSONValueReader&)>& read);
// Runs `write` on a fresh root slot and returns the compact JSON text.
std::string encodeRoot(const std::function<void(JSONValueWriter&)>& write);
}  // namespace detail

// Decodes a T from JSON text (UTF-8). Text that is not one JSON value, or nests deeper than
// kMaxJSONNestingDepth, is data corrupted at the empty path.
template <typename T>
runtime::Outcome<T, JSONDecodingError> decodeJSON(std::string_view text) {
  try {
    std::optional<T> result;
    detail::readRoot(text, [&result](const JSONValueReader& root) { result.emplace(JSONCoding<T>::decode(root)); });
    return runtime::Outcome<T, JSONDecodingError>::success(std::move(*result));
  } catch (const JSONDecodingError& error) {
    return runtime::Outcome<T, JSONDecodingError>::failure(error);
  }
}

// Decodes a T from an already parsed value.
template <typename T>
runtime::Outcome<T, JSONDecodingError> decodeJSONValue(const nlohmann::json& parsed) {
  try {
    return runtime::Outcome<T, JSONDecodingError>::success(JSONCoding<T>::decode(JSONValueReader(parsed, nullptr)));
  } catch (const JSONDecodingError& error) {
    return runtime::Outcome<T, JSONDecodingError>::failure(error);
  }
}

// Encodes a value as compact JSON text (no spaces, members in writing order).
template <typename T>
std::string encodeJSON(const T& value) {
  return detail::encodeRoot([&value](JSONValueWriter& writer) { writer.encode(value); });
}

}  // namespace pandrel::coding
