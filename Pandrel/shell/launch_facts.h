// What start-up asks of the system about this launch: when it began, whether the program's data
// folder predates it, and the region of the user's locale.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pandrel::shell {

// The launch date, taken once as the first thing main() does. Later calls keep the first date.
void recordLaunchDate();
// The recorded launch date; none before recordLaunchDate().
std::optional<runtime::Date> launchDate();

// The marker a folder gets when the file system cannot say when it was made: ".created" inside it,
// whose modification time is the folder's creation date from then on.
inline constexpr std::string_view kFolderCreationMarker = ".created";

// When `folder` was made: its birth time (statx) when the file system records one; else the
// modification time of its creation marker; else none, and the marker is made now (so a later launch
// has a date). None also when the folder does not exist.
std::optional<runtime::Date> folderCreationDate(const std::filesystem::path& folder, bool useBirthTime = true);

// Whether the program's data folder `supportFolder` was made before `reference` (strictly). No
// folder, or no date: false, so an unreadable folder counts as a fresh install.
bool isExistingInstall(const std::optional<std::filesystem::path>& supportFolder, runtime::Date reference,
                       bool useBirthTime = true);

// The region of a POSIX locale name (language[_TERRITORY][.codeset][@modifier]): the territory when
// it is two letters or three digits, upper-cased; none for "C", "POSIX", a language alone or anything
// else. "de_DE.UTF-8" → "DE", "de" → none.
std::optional<std::string> regionOfLocaleName(std::string_view name);
// The region of the user's locale: the first set of LC_ALL, LC_CTYPE and LANG.
std::optional<std::string> currentLocaleRegion();

}  // namespace pandrel::shell
