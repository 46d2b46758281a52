/*
 * Asks `locate` first and calls `effectivePath` only when that gives nothing or an empty path, so
 * the fallback runs only when needed.
 */
#include "onboarding/messages_database_path.h"

namespace pandrel::onboarding {

std::string chooseMessagesDatabasePath(const std::function<std::optional<std::filesystem::path>()>& locate,
                                       const std::function<std::string()>& effectivePath) {
  if (const std::optional<std::filesystem::path> located = locate(); located && !located->empty()) {
    return located->string();
  }
  return effectivePath();
}

}  // namespace pandrel::onboarding
