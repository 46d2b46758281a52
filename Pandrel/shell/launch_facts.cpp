/*
 * Answers start-up's questions from a mutex-guarded date in memory, from statx on a folder, and
 * from the locale's environment variables. isExistingInstall builds on folderCreationDate and
 * compares its answer with a date the caller passes in; it does not consult the recorded launch
 * date itself. Asking for a folder's date can write to disk, because an absent marker is created
 * on the way.
 */
#include "launch_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

namespace pandrel::shell {

namespace {

std::mutex launchDateMutex;
std::optional<runtime::Date> recordedLaunchDate;

runtime::Date statxTimestampDate(const struct statx_timestamp& stamp) {
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                           std::chrono::nanoseconds(stamp.tv_nsec)));
}

}  // namespace

void recordLaunchDate() {
  std::lock_guard lock(launchDateMutex);
  if (!recordedLaunchDate) recordedLaunchDate = std::chrono::system_clock::now();
}

std::optional<runtime::Date> launchDate() {
  std::lock_guard lock(launchDateMutex);
  return recordedLaunchDate;
}

std::optional<runtime::Date> folderCreationDate(const std::filesystem::path& folder, bool useBirthTime) {
  // Flag 0 follows a symbolic link, so a linked data folder is dated by its target.
  struct statx facts {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_BTIME, &facts) != 0) return std::nullopt;
  if (!S_ISDIR(facts.stx_mode)) return std::nullopt;
  // statx can succeed without a birth time: stx_btime counts only when its bit is set in stx_mask.
  if (useBirthTime && (facts.stx_mask & STATX_BTIME) != 0) return statxTimestampDate(facts.stx_btime);

  const std::filesystem::path marker = folder / kFolderCreationMarker;
  struct statx markerFacts {};
  // The marker itself is examined, not a link's target. A link or folder of that name gives no
  // date and is left alone.
  if (::statx(AT_FDCWD, marker.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME, &markerFacts) == 0) {
    if (S_ISREG(markerFacts.stx_mode)) return statxTimestampDate(markerFacts.stx_mtime);
    return std::nullopt;
  }
  // Append mode creates the file without emptying one that has appeared meanwhile. A failure here
  // is silent, and the next call tries again.
  std::ofstream(marker, std::ios::app).close();
  return std::nullopt;
}

bool isExistingInstall(const std::optional<std::filesystem::path>& supportFolder, runtime::Date reference,
                       bool useBirthTime) {
  if (!supportFolder) return false;
  const std::optional<runtime::Date> created = folderCreationDate(*supportFolder, useBirthTime);
  return created && *created < reference;
}

std::optional<std::string> regionOfLocaleName(std::string_view name) {
  // With neither character present, end is npos and the whole name is kept. "sr_RS@latin" is cut
  // to "sr_RS", whose territory is "RS".
  const std::size_t end = name.find_first_of(".@");
  const std::string_view base = name.substr(0, end);
  const std::size_t underscore = base.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  const std::string_view territory = base.substr(underscore + 1);
  const auto all = [&](auto test) {
    for (char c : territory) {
      if (!test(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  // "es_419" passes as three digits, while "en_USA" fails both tests: three characters, but
  // letters.
  const bool letters = territory.size() == 2 && all([](unsigned char c) { return std::isalpha(c) != 0; });
  const bool digits = territory.size() == 3 && all([](unsigned char c) { return std::isdigit(c) != 0; });
  if (!letters && !digits) return std::nullopt;
  std::string region(territory);
  for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return region;
}

std::optional<std::string> currentLocaleRegion() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable decides even when it names no region: LC_ALL=C with
    // LANG=de_DE.UTF-8 gives none.
    if (value != nullptr && *value != '\0') return regionOfLocaleName(value);
  }
  return std::nullopt;
}

}  // namespace pandrel::shell
