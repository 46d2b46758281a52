// make-demo-home <dir>: writes a demo home with realistic data under <dir>.
#include <cstdio>
#include <exception>

#include "testing/demo_home.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-demo-home <dir>\n");
    return 2;
  }
  try {
    pandrel::fixtures::DemoHome home = pandrel::fixtures::write_demo_home(argv[1]);
    for (const auto& store : home.stores) std::printf("%s: %s\n", store.name.c_str(), store.path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-demo-home: %s\n", e.what());
    return 1;
  }
  return 0;
}
