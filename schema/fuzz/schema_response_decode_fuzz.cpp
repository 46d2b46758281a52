// Decodes arbitrary bytes as one of the response types of every service the schema declares (the
// first byte picks which), then checks what every decoded record must keep: its encoding decodes
// again to the same bytes, the two records are equal under their package's text rule (unless a NaN
// makes equality false by rule) and hash alike, and the description names the type without any
// field value.
//
// The build passes the schema's .proto files (PANDREL_SCHEMA_PROTO_FILES) and the packages whose
// text compares as Unicode text (PANDREL_CANONICAL_TEXT_PACKAGES), both ","-separated, and links all
// of the schema, so every service of every package is found in the generated descriptors.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "runtime/message_support.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

struct ResponseType {
  const Message* prototype;
  pandrel::schema::TextEquality text;
};

// The response type of every method of every service in the schema's files, in file order.
const std::vector<ResponseType>& responseTypes() {
  static const std::vector<ResponseType> types = [] {
    const auto canonical = splitList(PANDREL_CANONICAL_TEXT_PACKAGES);
    const std::set<std::string> canonicalPackages(canonical.begin(), canonical.end());
    std::vector<ResponseType> out;
    std::set<const google::protobuf::Descriptor*> seen;
    for (const std::string& name : splitList(PANDREL_SCHEMA_PROTO_FILES)) {
      const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
      if (file == nullptr) std::abort();  // the schema was not linked whole
      const auto text = canonicalPackages.count(file->package()) != 0
                            ? pandrel::schema::TextEquality::canonicalEquivalence
                            : pandrel::schema::TextEquality::exactBytes;
      for (int s = 0; s < file->service_count(); ++s) {
        for (int m = 0; m < file->service(s)->method_count(); ++m) {
          const auto* type = file->service(s)->method(m)->output_type();
          if (!seen.insert(type).second) continue;
          out.push_back({google::protobuf::MessageFactory::generated_factory()->GetPrototype(type), text});
        }
      }
    }
    if (out.empty()) std::abort();
    return out;
  }();
  return types;
}

// Maps (a Struct's fields) are written in key order, so one record always gives one byte string.
std::string deterministicBytes(const Message& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!message.SerializeToCodedStream(&coded)) std::abort();
  coded.Trim();
  return out;
}

bool holdsNaN(const Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (std::isnan(reflection->GetRepeatedDouble(message, field, i))) return true;
        }
      } else if (std::isnan(reflection->GetDouble(message, field))) {
        return true;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (holdsNaN(reflection->GetRepeatedMessage(message, field, i))) return true;
        }
      } else if (holdsNaN(reflection->GetMessage(message, field))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every string that is not UTF-8 would be logged: the fuzzer meets many.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = responseTypes();
  const ResponseType& type = types[data[0] % types.size()];
  const Message& prototype = *type.prototype;
  const auto text = type.text;

  std::unique_ptr<Message> first(prototype.New());
  if (!first->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const std::string encoded = deterministicBytes(*first);

  std::unique_ptr<Message> second(prototype.New());
  if (!second->ParseFromString(encoded)) std::abort();
  if (deterministicBytes(*second) != encoded) std::abort();
  if (!holdsNaN(*first) && !pandrel::schema::messagesEqual(*first, *second, text)) std::abort();
  if (pandrel::schema::messageHash(*first, text) != pandrel::schema::messageHash(*second, text)) std::abort();

  const std::string description = pandrel::schema::debugDescription(*first);
  if (description != "PandrelSchema." + pandrel::schema::generatedTypeName(*first->GetDescriptor())) std::abort();
  return 0;
}
