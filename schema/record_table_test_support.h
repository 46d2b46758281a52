#pragma once

// Tables the schema packages' record tests share: wire vectors (a record built in code and the
// exact bytes it encodes to) and decoding cases (bytes or JSON in, the record or a refusal out).
// A package's test lists its rows; the rules every generated record follows are checked here once.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "runtime/message_support.h"
#include "wire_test_support.h"

namespace pandrel::schema::testing {

using RecordFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;

// The record's binary encoding; a failure to encode fails the test.
inline std::string encoded(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

template <class M>
RecordFactory recordOf() {
  return [] { return std::unique_ptr<google::protobuf::Message>(std::make_unique<M>()); };
}

// One row of a table of wire vectors.
struct WireVector {
  std::string name;
  RecordFactory build;
  std::string expected;
};

template <class M>
WireVector wireVector(std::string name, std::function<void(M&)> fill, std::string expected) {
  return {std::move(name),
          [fill] {
            auto m = std::make_unique<M>();
            fill(*m);
            return std::unique_ptr<google::protobuf::Message>(std::move(m));
          },
          std::move(expected)};
}

// Each vector encodes to exactly its bytes; the bytes decode to an equal record with an equal hash,
// which encodes to the same bytes again.
inline void expectWireVectors(const std::vector<WireVector>& vectors,
                              TextEquality text = TextEquality::exactBytes) {
  for (const WireVector& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto message = v.build();
    std::string encoded;
    ASSERT_TRUE(message->SerializeToString(&encoded));
    EXPECT_EQ(hex(encoded), hex(v.expected));

    std::unique_ptr<google::protobuf::Message> decoded(message->New());
    ASSERT_TRUE(decoded->ParseFromString(v.expected));
    EXPECT_TRUE(messagesEqual(*decoded, *message, text));
    EXPECT_EQ(messageHash(*decoded, text), messageHash(*message, text));
    std::string reencoded;
    ASSERT_TRUE(decoded->SerializeToString(&reencoded));
    EXPECT_EQ(hex(reencoded), hex(v.expected));
  }
}

// One row of a decoding table: input in one form, and either a refusal or the record it gives
// (checked by `check`, and in the binary form re-encoded to `reencoded`).
struct DecodeCase {
  enum class Form { binary, json };
  std::string name;
  RecordFactory make;
  Form form = Form::binary;
  std::string input;
  bool accepted = true;
  std::string reencoded;  // binary form only; ignored when refused
  std::function<void(const google::protobuf::Message&)> check;
};

template <class M>
DecodeCase decodesBinary(std::string name, std::string input, std::string reencoded,
                         std::function<void(const M&)> check = {}) {
  return {std::move(name), recordOf<M>(), DecodeCase::Form::binary, std::move(input), true, std::move(reencoded),
          check ? std::function<void(const google::protobuf::Message&)>(
                      [check](const google::protobuf::Message& m) { check(static_cast<const M&>(m)); })
                : nullptr};
}

template <class M>
DecodeCase decodesJson(std::string name, std::string input, std::function<void(const M&)> check) {
  return {std::move(name), recordOf<M>(), DecodeCase::Form::json, std::move(input), true, {},
          [check](const google::protobuf::Message& m) { check(static_cast<const M&>(m)); }};
}

template <class M>
DecodeCase refused(std::string name, DecodeCase::Form form, std::string input) {
  return {std::move(name), recordOf<M>(), form, std::move(input), false, {}, nullptr};
}

inline bool decodeInto(google::protobuf::Message& message, DecodeCase::Form form, const std::string& input) {
  if (form == DecodeCase::Form::binary) return message.ParseFromString(input);
  return google::protobuf::util::JsonStringToMessage(input, &message).ok();
}

inline void expectDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    const bool ok = decodeInto(*message, c.form, c.input);
    EXPECT_EQ(ok, c.accepted) << (c.form == DecodeCase::Form::binary ? hex(c.input) : c.input);
    if (!ok || !c.accepted) continue;
    if (c.check) c.check(*message);
    if (c.form == DecodeCase::Form::binary) {
      std::string encoded;
      ASSERT_TRUE(message->SerializeToString(&encoded));
      EXPECT_EQ(hex(encoded), hex(c.reencoded));
    }
  }
}

}  // namespace pandrel::schema::testing
