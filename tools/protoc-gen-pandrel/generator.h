#pragma once

// The protoc plugin's generator. For every .proto file it writes, beside protoc's own
// <name>.pb.h/.pb.cc:
//   <name>.pandrel.h   equality, hashing and a value-free debug description for every message,
//                      the declared cases of every enum, per service a client interface and a
//                      client class (one blocking method per RPC, Metadata::Methods descriptors),
//                      and the Pandrel_<Package>_V1_<Name> aliases of the file's messages, enums
//                      and clients;
//   <name>.pandrel.cpp  the client methods.
// Parameter "canonical_text=<package>" (repeatable, comma-separated) makes the equality and hash
// of that package's messages compare text fields as Unicode text (see runtime/message_support.h).

#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace pandrel::codegen {

class PandrelGenerator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace pandrel::codegen
