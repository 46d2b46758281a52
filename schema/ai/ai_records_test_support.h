#pragma once

// What the assistant package's record tests share: the record tables they list their rows in
// (record_table_test_support.h) brought into one namespace with the package's records, and the
// reads of a record its value checks make (hash, description, JSON form). A test file says
// `using namespace ai_records_testing;`.

#include <functional>
#include <sstream>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "record_table_test_support.h"

namespace pandrel::ai::v1 {}

namespace pandrel::ai_records_testing {

using namespace ai::v1;
using schema::TextEquality;
using schema::testing::bytes;
using schema::testing::DecodeCase;
using schema::testing::encoded;
using schema::testing::decodesBinary;
using schema::testing::decodesJson;
using schema::testing::hex;
using schema::testing::refused;
using schema::testing::wireVector;

// The record's hash as hash containers see it.
template <class M>
std::size_t hashOf(const M& message) {
  return std::hash<M>{}(message);
}

// What writing the record to a stream shows.
template <class M>
std::string descriptionOf(const M& message) {
  std::ostringstream description;
  description << message;
  return description.str();
}

// The record's JSON form; a record that cannot be written fails the test.
inline std::string jsonOf(const google::protobuf::Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

}  // namespace pandrel::ai_records_testing
