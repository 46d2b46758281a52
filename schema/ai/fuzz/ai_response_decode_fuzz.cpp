// Decodes arbitrary bytes as one of the assistant services' response types (the first byte picks
// which), then checks what every decoded record must keep: its encoding decodes again to the same
// bytes, the two records are equal (unless a NaN makes equality false by rule) and hash alike, and
// the description names the type without any field value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "ai/v1/agent_run.pandrel.h"
#include "ai/v1/summary.pandrel.h"
#include "ai/v1/title.pandrel.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const std::vector<const Message*>& responseTypes() {
  static const std::vector<const Message*> types = {
      &pandrel::ai::v1::StartRunResponse::default_instance(),
      &pandrel::ai::v1::ContinueRunResponse::default_instance(),
      &pandrel::ai::v1::ReportToolProgressResponse::default_instance(),
      &pandrel::ai::v1::CancelRunResponse::default_instance(),
      &pandrel::ai::v1::CancelRunByKeyResponse::default_instance(),
      &pandrel::ai::v1::StreamRunEventsResponse::default_instance(),
      &pandrel::ai::v1::SummarizeResponse::default_instance(),
      &pandrel::ai::v1::GenerateTitleResponse::default_instance(),
  };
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = responseTypes();
  const Message& prototype = *types[data[0] % types.size()];
  const auto text = pandrel::schema::TextEquality::canonicalEquivalence;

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
