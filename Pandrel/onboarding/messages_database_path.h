// Which Messages database the onboarding's engine calls (the statistics, the deck harvest) read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pandrel::onboarding {

// The database `locate` finds (syncrun::locateMessagesDatabase()), else the engine's own idea of it
// from `effectivePath` (engine::getEffectiveChatDbPath()), which is empty when it knows none. Any thread.
std::string chooseMessagesDatabasePath(const std::function<std::optional<std::filesystem::path>()>& locate,
                                       const std::function<std::string()>& effectivePath);

}  // namespace pandrel::onboarding
