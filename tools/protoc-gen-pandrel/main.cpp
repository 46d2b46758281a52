#include <google/protobuf/compiler/plugin.h>

#include "generator.h"

int main(int argc, char* argv[]) {
  pandrel::codegen::PandrelGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
