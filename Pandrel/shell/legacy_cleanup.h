// The one-time clean-up of what an earlier version, which synchronised in the background, left
// behind: its sync bookmarks and menu-bar settings, three state folders in Application Support, and
// the program's login item. It runs at every launch until it has fully succeeded once
// ("legacyCleanup.backgroundSyncRemoved"), then never again.
//
// The login item on this system is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/com.pandrel.Pandrel.desktop (default ~/.config/autostart): a file there
// is a registered item, unregistering removes it.
//
// Threads: the clean-up runs on a pool thread beside the rest of start-up; it shares only the
// settings store (safe from any thread) and the file system with the program.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/settings_store.h"

namespace pandrel::shell {

inline constexpr std::string_view kLegacyCleanupCompletedKey = "legacyCleanup.backgroundSyncRemoved";

// Keys of the former background sync, each prefix followed by an identifier.
inline constexpr std::array<std::string_view, 11> kLegacySyncKeyPrefixes = {
    "sync.lastSyncedAt.",     "sync.lastMessageRowID.",          "sync.lastAddressBookMtime.",
    "sync.lastCallHistoryMtime.", "sync.lastServerSeq.",        "sync.lastEditedScanNs.",
    "sync.v5.lastEventHash.", "sync.syncKeyFingerprint.",        "sync.automaticFullSyncAllowedAt.",
    "sync.bootstrapRequiredReason.", "sync.bootstrapRequirementSatisfied."};
// Fixed keys, removed after the prefixed ones; the last is the former update integration's flag that
// suppressed the next launch window.
inline constexpr std::array<std::string_view, 5> kLegacyFixedKeys = {
    "backgroundSync.autoSyncEnabled", "app.showMenuBarItem", "app.menuBarIcon",
    "launchAtLogin.onboardingDefaultApplied", "updates.suppressNextLaunchWindow"};
// Folders inside the program's Application Support folder, removed whole, in this order.
inline constexpr std::array<std::string_view, 3> kLegacyStateFolders = {"SyncState", "SyncDeltaSessions",
                                                                        "SyncInventory"};

// The program's login item, as ServiceManagement's main-application service is on macOS.
class LegacyLoginItem {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  // Why unregistering failed: the error's type name and its system error code.
  struct Failure {
    std::string typeName;
    long code = 0;
  };

  virtual ~LegacyLoginItem() = default;
  virtual Status status() = 0;
  // None on success.
  virtual std::optional<Failure> unregister() = 0;
};

// The XDG autostart entry at `entry`.
class XdgAutostartLoginItem final : public LegacyLoginItem {
 public:
  explicit XdgAutostartLoginItem(std::filesystem::path entry) : entry_(std::move(entry)) {}
  // $XDG_CONFIG_HOME/autostart/com.pandrel.Pandrel.desktop (an unset, empty or relative variable:
  // ~/.config).
  static std::filesystem::path standardEntry();

  // enabled while anything exists at the path (also a broken link), else notRegistered.
  Status status() override;
  // Removes the entry; a failure answers the filesystem error ("std::filesystem::filesystem_error")
  // with its errno.
  std::optional<Failure> unregister() override;

 private:
  std::filesystem::path entry_;
};

// Steps 1 to 3: the prefixed keys (from a snapshot of the keys; a key equal to a prefix without its
// trailing dot stays), then the fixed keys, then the three folders inside `supportFolder` when given.
// Failures are ignored.
void removeLegacySyncState(runtime::SettingsStore& defaults, const std::optional<std::filesystem::path>& supportFolder);

// Step 4: true when nothing is left to do. Enabled or awaiting approval: unregisters, logging
// "legacy_login_item_unregistered", or "legacy_login_item_unregister_failed error_type=... code=..."
// at error level and false. Any other status: true, silently.
bool unregisterLegacyLoginItem(LegacyLoginItem& loginItem);

// The whole clean-up: the state, then the login item; when that answers true, sets the completion
// flag and logs "legacy_background_sync_cleanup_completed".
void runLegacyCleanup(runtime::SettingsStore& defaults, const std::optional<std::filesystem::path>& supportFolder,
                      LegacyLoginItem& loginItem);

}  // namespace pandrel::shell
