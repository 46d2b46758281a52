// make-demo-home [--long-history-mib N] <dir>: writes a demo home with realistic data under <dir>;
// with --long-history-mib, also about N MiB of long texts in an older history, so that the home's
// snapshot bundle has many parts (about one per 4 MiB).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "testing/demo_home.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: make-demo-home [--long-history-mib N] <dir>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pandrel::fixtures::DemoHomeOptions options;
  int next = 1;
  if (argc == 4 && std::string(argv[1]) == "--long-history-mib") {
    const std::string mib = argv[2];
    std::size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(mib, &used);
    } catch (const std::exception&) {
      return usage();
    }
    if (used != mib.size() || value > 4096) return usage();
    options.long_history_bytes = static_cast<std::uint64_t>(value) * 1024 * 1024;
    next = 3;
  } else if (argc != 2) {
    return usage();
  }
  try {
    pandrel::fixtures::DemoHome home = pandrel::fixtures::write_demo_home(argv[next], options);
    for (const auto& store : home.stores) std::printf("%s: %s\n", store.name.c_str(), store.path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-demo-home: %s\n", e.what());
    return 1;
  }
  return 0;
}
