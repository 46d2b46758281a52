/*
 * Reads and writes JSON through small cursor objects over a nlohmann document. For reading,
 * readRoot() parses the text within a nesting bound and hands out a value reader, from which
 * object and array readers descend; a failure becomes a JSONDecodingError carrying the path to the
 * value. For writing, encodeRoot() hands out a writer over an empty root, and each slot stays null
 * until something is written to it. Readers and writers refer to the document, so they are usable
 * only while it lives.
 */
#include "core/json_coding.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pandrel::coding {

std::string_view name(JSONDecodingErrorKind kind) {
  switch (kind) {
    case JSONDecodingErrorKind::keyNotFound: return "key not found";
    case JSONDecodingErrorKind::valueNotFound: return "value not found";
    case JSONDecodingErrorKind::typeMismatch: return "type mismatch";
    case JSONDecodingErrorKind::dataCorrupted: return "data corrupted";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "data corrupted";
}

JSONDecodingError::JSONDecodingError(JSONDecodingErrorKind kind, std::string codingPath, std::string debugDescription)
    : kind_(kind), codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {
  // Built from the members, because the parameters have already been moved from.
  what_ = std::string(name(kind_)) + " at " + (codingPath_.empty() ? std::string("the top level") : codingPath_) +
          ": " + debugDescription_;
}

// The nodes link from the innermost step outward, so they are collected and then walked in
// reverse. Key "cards", index 2 and key "title" give "cards[2].title"; a null node gives "".
std::string renderCodingPath(const CodingPathNode* node) {
  std::vector<const CodingPathNode*> steps;
  for (; node != nullptr; node = node->parent) steps.push_back(node);
  std::string path;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const CodingPathNode& step = **it;
    if (step.isIndex) {
      path += '[';
      path += std::to_string(step.index);
      path += ']';
    } else {
      if (!path.empty()) path += '.';
      path += step.key;
    }
  }
  return path;
}

namespace {

// Integers written with a fraction or an exponent ("1.0", "1e3") arrive as doubles; up to 2^53
// every integer is exact there, beyond it the text's digits may already have been rounded away.
constexpr double kTwoTo53 = 9007199254740992.0;

std::string quoted(std::string_view text) {
  std::string result = "\"";
  result += text;
  result += '"';
  return result;
}

}  // namespace

// ---- JSONValueReader ----

bool JSONValueReader::isNull() const { return value_->is_null(); }

// Null is tested first because it also fails the type test; this way it is reported as
// valueNotFound and not as typeMismatch.
void JSONValueReader::require(bool rightType, std::string_view expected) const {
  if (value_->is_null()) {
    throw JSONDecodingError(JSONDecodingErrorKind::valueNotFound, codingPath(),
                            "Expected " + std::string(expected) + " but found null instead.");
  }
  if (!rightType) {
    throw JSONDecodingError(JSONDecodingErrorKind::typeMismatch, codingPath(),
                            "Expected " + std::string(expected) + " but found " + value_->type_name() + " instead.");
  }
}

void JSONValueReader::failDataCorrupted(std::string debugDescription) const {
  throw JSONDecodingError(JSONDecodingErrorKind::dataCorrupted, codingPath(), std::move(debugDescription));
}

std::string JSONValueReader::readString() const {
  require(value_->is_string(), "a string");
  return value_->get_ref<const std::string&>();
}

bool JSONValueReader::readBool() const {
  require(value_->is_boolean(), "a boolean");
  return value_->get<bool>();
}

// The parser stores negative integers as signed and other integers as unsigned, and falls back to
// double for fractions, exponents and integers too large for 64 bits. So 9223372036854775808 is
// refused in the unsigned case, while 1e3 reaches the double case and gives 1000.
std::int64_t JSONValueReader::readInt64() const {
  require(value_->is_number(), "a number");
  switch (value_->type()) {
    case nlohmann::json::value_t::number_integer:
      return value_->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto value = value_->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        failDataCorrupted("Number " + std::to_string(value) + " does not fit in a signed 64-bit integer.");
      }
      return static_cast<std::int64_t>(value);
    }
    default: {
      const double value = value_->get<double>();
      // These tests must come before the cast, since converting a double outside the target's
      // range is undefined. 1.5 fails the trunc test.
      if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > kTwoTo53) {
        failDataCorrupted("Number " + value_->dump() + " is not an integer that fits in a signed 64-bit integer.");
      }
      return static_cast<std::int64_t>(value);
    }
  }
}

// Goes through readInt64(), so whole numbers such as 1.0 are accepted here too. 3000000000 passes
// there and is refused here.
std::int32_t JSONValueReader::readInt32() const {
  const std::int64_t value = readInt64();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    failDataCorrupted("Number " + std::to_string(value) + " does not fit in a signed 32-bit integer.");
  }
  return static_cast<std::int32_t>(value);
}

// Integers are accepted and converted; beyond 2^53 the result may be the nearest double and not
// the exact number.
double JSONValueReader::readDouble() const {
  require(value_->is_number(), "a number");
  const double value = value_->get<double>();
  if (!std::isfinite(value)) failDataCorrupted("Number " + value_->dump() + " is not finite.");
  return value;
}

// The object reader takes over this reader's path node, so errors further down still carry the
// full path.
JSONObjectReader JSONValueReader::readObject() const {
  require(value_->is_object(), "an object");
  return JSONObjectReader(*value_, path_);
}

JSONArrayReader JSONValueReader::readArray() const {
  require(value_->is_array(), "an array");
  return JSONArrayReader(*value_, path_);
}

// ---- JSONObjectReader ----

bool JSONObjectReader::contains(std::string_view key) const { return object_->find(key) != object_->end(); }

// nlohmann::json keeps its members sorted by key, so this is sorted order and not the order of the
// text.
std::vector<std::string> JSONObjectReader::allKeys() const {
  std::vector<std::string> keys;
  keys.reserve(object_->size());
  for (const auto& item : object_->items()) keys.push_back(item.key());
  return keys;
}

// A member holding null counts as found here; the read that follows reports it as valueNotFound.
const nlohmann::json& JSONObjectReader::requiredMember(std::string_view key, const CodingPathNode& node) const {
  const auto it = object_->find(key);
  if (it == object_->end()) {
    throw JSONDecodingError(JSONDecodingErrorKind::keyNotFound, renderCodingPath(&node),
                            "No value associated with key " + quoted(key) + ".");
  }
  return *it;
}

// Treats a missing key and an explicit null alike, as suits optional members.
const nlohmann::json* JSONObjectReader::presentMember(std::string_view key) const {
  const auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// ---- JSONArrayReader ----

std::size_t JSONArrayReader::size() const { return array_->size(); }

// The index is not checked, so callers must keep it below size().
const nlohmann::json& JSONArrayReader::element(std::size_t index) const { return (*array_)[index]; }

// ---- Writers ----

void JSONValueWriter::writeString(std::string_view value) { *slot_ = std::string(value); }

void JSONValueWriter::writeBool(bool value) { *slot_ = value; }

void JSONValueWriter::writeInt64(std::int64_t value) { *slot_ = value; }

void JSONValueWriter::writeDouble(double value) {
  // dump() would write NaN or infinity as null, and the null checks would miss it because the slot
  // holds a number.
  if (!std::isfinite(value)) throw std::domain_error("JSON has no representation for a non-finite number");
  *slot_ = value;
}

// The slot becomes an object at once, so one without members is written as {} and does not count
// as unwritten.
JSONObjectWriter JSONValueWriter::writeObject() {
  *slot_ = nlohmann::ordered_json::object();
  return JSONObjectWriter(*slot_);
}

JSONArrayWriter JSONValueWriter::writeArray() {
  *slot_ = nlohmann::ordered_json::array();
  return JSONArrayWriter(*slot_);
}

void JSONValueWriter::checkWritten() const {
  // Null serves as the mark of an untouched slot, which is why no writer may store it as a value.
  if (slot_->is_null()) throw std::logic_error("a JSON encoder wrote no value; null is never written");
}

// ordered_json keeps its members in a vector, so adding a key can move the earlier ones. Finish
// with one member's writer before asking for the next.
JSONValueWriter JSONObjectWriter::member(std::string_view key) {
  // operator[] appends a new key after the existing ones (or reuses the slot of a repeated key).
  return JSONValueWriter((*object_)[std::string(key)]);
}

JSONValueWriter JSONArrayWriter::append() {
  // Starts as null, meaning not yet written. Growing the array can move its elements, so an
  // earlier element's writer must not be used after this.
  array_->push_back(nullptr);
  return JSONValueWriter(array_->back());
}

// ---- Entry points ----

namespace {

// Thrown by the depth check out of the parser: a refusal ends the parse where it happens, instead
// of letting the parser skip the rest of the text (which, for deep nesting, costs as much memory and
// time as parsing it).
struct NestedTooDeep {};

// The root value of JSON text within the nesting bound; a parse failure throws JSONDecodingError
// (dataCorrupted, empty path).
nlohmann::json parseRoot(std::string_view text) {
  // `depth` counts the arrays and objects around the one that starts.
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json&) {
    // The outermost container starts at depth 0, so exactly kMaxJSONNestingDepth levels pass and
    // the next one is refused.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJSONNestingDepth) {
      throw NestedTooDeep{};
    }
    // Returning false would drop the value from the result.
    return true;
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/false);
  } catch (const NestedTooDeep&) {
    throw JSONDecodingError(JSONDecodingErrorKind::dataCorrupted, "",
                            "The given data nests deeper than " + std::to_string(kMaxJSONNestingDepth) + " levels.");
  } catch (const nlohmann::json::exception& error) {
    throw JSONDecodingError(JSONDecodingErrorKind::dataCorrupted, "",
                            std::string("The given data was not valid JSON: ") + error.what());
  }
  // With exceptions turned off, the parser reports a syntax error through a discarded value.
  if (parsed.is_discarded()) {
    throw JSONDecodingError(JSONDecodingErrorKind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  return parsed;
}

}  // namespace

// Gives up the reason for a refusal. The text "null" is valid, so it returns a filled optional
// holding a JSON null.
std::optional<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return parseRoot(text);
  } catch (const JSONDecodingError&) {
    return std::nullopt;
  }
}

namespace detail {

void readRoot(std::string_view text, const std::function<void(const JSONValueReader&)>& read) {
  // The document lives only for this call, so `read` must copy out what it wants to keep. The null
  // path makes errors here name the top level.
  const nlohmann::json parsed = parseRoot(text);
  read(JSONValueReader(parsed, nullptr));
}

std::string encodeRoot(const std::function<void(JSONValueWriter&)>& write) {
  nlohmann::ordered_json root;
  JSONValueWriter writer(root);
  write(writer);
  if (root.is_null()) throw std::logic_error("a JSON encoder wrote no value; null is never written");
  // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD, where
  // the default handler would throw.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace detail

}  // namespace pandrel::coding
