/*
 * Removes old settings and state folders first, ignoring folder errors, and then the login item,
 * whose outcome alone decides whether the completion flag is written. Finding nothing to remove
 * counts as success at each step, so an interrupted or failed run can be repeated from the start.
 * Nothing here reads the flag before working; runLegacyCleanup does the full pass whenever it is
 * called.
 */
#include "legacy_cleanup.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "runtime/app_folders.h"

namespace pandrel::shell {

namespace {

const Logger& legacyCleanupLogger() {
  static const Logger logger = PandrelLog::logger(PandrelLogCategory::app);
  return logger;
}

}  // namespace

std::filesystem::path XdgAutostartLoginItem::standardEntry() {
  std::filesystem::path config;
  // An empty value fails the slash test too, since its first character is the terminator.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
    config = value;
  } else {
    config = runtime::AppFolders::home() / ".config";
  }
  return config / "autostart" / "com.pandrel.Pandrel.desktop";
}

LegacyLoginItem::Status XdgAutostartLoginItem::status() {
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined counts as
  // notRegistered.
  const auto state = std::filesystem::symlink_status(entry_, error);
  return std::filesystem::exists(state) ? Status::enabled : Status::notRegistered;
}

std::optional<LegacyLoginItem::Failure> XdgAutostartLoginItem::unregister() {
  try {
    // An entry that is already gone makes remove() return false without throwing, so it still
    // counts as success. For a link, the link goes and its target stays.
    std::filesystem::remove(entry_);
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& error) {
    return Failure{"std::filesystem::filesystem_error", static_cast<long>(error.code().value())};
  }
}

void removeLegacySyncState(runtime::SettingsStore& defaults, const std::optional<std::filesystem::path>& supportFolder) {
  std::vector<std::string> keys;
  // Matches are gathered before anything is removed, so the store does not change during the walk.
  for (const std::string& key : defaults.keys()) {
    for (std::string_view prefix : kLegacySyncKeyPrefixes) {
      if (key.starts_with(prefix)) {
        keys.push_back(key);
        break;
      }
    }
  }
  for (std::string_view key : kLegacyFixedKeys) keys.emplace_back(key);
  for (const std::string& key : keys) defaults.remove(key);

  if (!supportFolder) return;
  for (std::string_view folder : kLegacyStateFolders) {
    std::error_code ignored;
    // An absent folder or a failed deletion does not keep the remaining folders from being tried.
    std::filesystem::remove_all(*supportFolder / folder, ignored);
  }
}

bool unregisterLegacyLoginItem(LegacyLoginItem& loginItem) {
  const LegacyLoginItem::Status status = loginItem.status();
  if (status != LegacyLoginItem::Status::enabled && status != LegacyLoginItem::Status::requiresApproval) return true;
  if (const auto failure = loginItem.unregister()) {
    legacyCleanupLogger().error("legacy_login_item_unregister_failed error_type=%{public}s code=%{public}ld",
                                failure->typeName, failure->code);
    return false;
  }
  legacyCleanupLogger().log("legacy_login_item_unregistered");
  return true;
}

void runLegacyCleanup(runtime::SettingsStore& defaults, const std::optional<std::filesystem::path>& supportFolder,
                      LegacyLoginItem& loginItem) {
  removeLegacySyncState(defaults, supportFolder);
  // Leaving before the flag is written keeps the clean-up pending.
  if (!unregisterLegacyLoginItem(loginItem)) return;
  defaults.set(std::string(kLegacyCleanupCompletedKey), true);
  legacyCleanupLogger().log("legacy_background_sync_cleanup_completed");
}

}  // namespace pandrel::shell
