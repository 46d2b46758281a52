#pragma once

// Behaviour every generated message shares beyond what libprotobuf gives: value equality and a
// hash that agree with each other, and a debug description that never shows field values (tokens
// and keys travel in these messages, and descriptions end up in logs and test output).
//
// Equality (messagesEqual):
//   - both messages have the same type (descriptor), else they are unequal;
//   - fields are compared in field-number order, presence included: an absent optional field
//     differs from one present at its default, an absent message field from a present empty one;
//   - lists compare element by element in order, maps compare as sets of key/value pairs
//     whatever order their entries arrived in;
//   - floating-point values compare numerically: -0.0 equals +0.0 and NaN equals nothing (so a
//     message holding NaN is unequal even to a copy of itself);
//   - the unknown fields (those read but not declared) compare byte for byte, in arrival order.
// Hashing (messageHash) walks the same fields: equal messages always hash alike. -0.0 and +0.0
// hash alike, every NaN hashes alike, and map entries are combined independently of order.
//
// Text fields (proto `string`) compare byte for byte by default. With
// TextEquality::canonicalEquivalence they compare as Unicode text: canonically equivalent texts
// (a precomposed and a decomposed accented letter) are equal and hash alike; text that is not
// valid UTF-8 still compares by its bytes. Packages whose schema asks for Unicode equality get it
// from their generated operator== and std::hash.
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace pandrel::schema {

enum class TextEquality { exactBytes, canonicalEquivalence };

bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b,
                   TextEquality text = TextEquality::exactBytes);

std::size_t messageHash(const google::protobuf::Message& message, TextEquality text = TextEquality::exactBytes);

// The generated type name of a message or enum from its full proto name:
// "pandrel.auth.v1.Session" gives "Pandrel_Auth_V1_Session";
// "pandrel.ai.v1.SuggestedPromptTrigger.Keywords" gives "Pandrel_Ai_V1_SuggestedPromptTrigger.Keywords".
std::string generatedTypeName(const google::protobuf::Descriptor& descriptor);

// "PandrelSchema." followed by the generated type name. Never contains a field value.
std::string debugDescription(const google::protobuf::Message& message);

// The full proto name of a message type ("pandrel.common.v1.ErrorInfo"): the type of an error
// detail that packs such a message.
template <class M>
const std::string& protoMessageName() {
  return M::descriptor()->full_name();
}

}  // namespace pandrel::schema
