// messages-db-info: prints where the engine finds the Messages database under $HOME, its size and its
// counts, through the engine's own location and count operations. A stand-in for the program's main
// job until the bridge and the command line exist (scripts/run-demo runs it over the demo home).
#include <cstdio>
#include <optional>
#include <string>

#include "api/metrics/location.h"
#include "logging.h"

namespace {

std::string count_text(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : std::string("unavailable");
}

}  // namespace

int main() {
  engine::logging::init_engine_logging();
  namespace metrics = engine::api::metrics;
  const std::string path = metrics::get_effective_chat_db_path();
  if (path.empty()) {
    std::printf("Messages database: not found under $HOME\n");
    return 1;
  }
  std::printf("Messages database: %s\n", path.c_str());
  std::printf("Size: %.3f MiB\n", metrics::get_chat_db_size());
  std::printf("Conversations: %s\n", count_text(metrics::get_total_conversations_for_path(path)).c_str());
  std::printf("Counted messages: %s\n",
              count_text(metrics::get_anonymous_metric_message_count_for_path(path)).c_str());
  return 0;
}
